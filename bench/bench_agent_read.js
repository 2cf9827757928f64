'use strict';

// The agent path: an SDK client reads one small file through quorvel-mcp-stdio, the broker and
// the development core of a test bundle, against baselines measured in the same run:
//   - one read at a time, against the same read through a bare stdio MCP server on the same SDK
//     (goal: a median read under 3x the bare server's);
//   - 50 sessions reading at once, with 400 agent profiles in the configuration against 2
//     (goal: at least 80% of the reads per second);
//   - the reference filesystem MCP server (@modelcontextprotocol/server-filesystem, the one
//     most users run) reading the same file over stdio: a median read at most 1.5x its time,
//     and with 50 calls in flight at least its calls per second;
//   - the owner's "core.ping" through quorvel-cli while an agent keeps sending 10 reads at a
//     time, each of a path of ".." steps that fills its 1 MiB message, against the same ping
//     while the agent is idle (goal: a median ping under load at most 2x the idle one).
//
//     node bench/bench_agent_read.js [bundle]     (default: the release build's Full.app)

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const {
    StdioBench, connect, bareEnvironment, median, elapsedMs,
} = require('./support/StdioBench');

const bench = new StdioBench(process.argv[2]);
const place = bench.place;
const sequentialRounds = 5;
const sequentialReadsPerRound = 200;
const sessionCount = 50;
const concurrentReadsPerSession = 40;
const concurrentRounds = 2;
const largeProfileCount = 400;

const referenceServer =
    require.resolve('@modelcontextprotocol/server-filesystem/dist/index.js');
const callsInFlight = 50;
const inFlightRounds = 5;
const inFlightCallsPerRound = 2000;
const climbReadsAtOnce = 10;
const climbPings = 20;
// Under the 1 MiB an agent's message may hold, with room for the rest of the message.
const climbPathBytes = 1024 * 1024 - 4096;

// How each side reads the file: Quorvel's and the bare server's tool by folder and relative
// path; the reference server's by absolute path (set in main()).
const readers = new Map();
const defaultRead = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };

async function read(client) {
    const result = await client.callTool(readers.get(client) ?? defaultRead);
    if (result.isError) {
        throw new Error(result.content[0].text);
    }
}

async function timedReads(client, count, into) {
    for (let index = 0; index < count; index += 1) {
        into.push(await elapsedMs(() => read(client)));
    }
}

// Calls per second of one session keeping `callsInFlight` reads in flight.
async function inFlightRate(client) {
    let left = inFlightCallsPerRound;
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: callsInFlight }, async () => {
        while (left > 0) {
            left -= 1;
            await read(client);
        }
    }));
    return inFlightCallsPerRound / (Number(process.hrtime.bigint() - start) / 1e9);
}

// Reads per second of every session reading at once.
async function concurrentRate(clients) {
    const start = process.hrtime.bigint();
    await Promise.all(clients.map(async (client) => {
        for (let index = 0; index < concurrentReadsPerSession; index += 1) {
            await read(client);
        }
    }));
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    return (clients.length * concurrentReadsPerSession) / seconds;
}

// Replaces the configuration (atomically, as the core writes it) with one holding `count` agent
// profiles, each with a credential: the benchmark's profile and copies of it.
function writeProfiles(original, count) {
    const config = structuredClone(original);
    const profile = config.accessProfiles.find((entry) => entry.id === 'agent');
    const credential = config.accessCredentials.find((entry) => entry.accessProfileId === 'agent');
    for (let index = config.accessProfiles.length; index < count; index += 1) {
        const id = `bench-${index}`;
        config.accessProfiles.push({...structuredClone(profile), id, name: `Bench ${index}` });
        config.accessCredentials.push(
            {...structuredClone(credential), id: `${id}-credential`, accessProfileId: id });
        config.credentialDigests[`${id}-credential`] =
            crypto.randomBytes(32).toString('hex');
    }
    const file = path.join(place.dataHome, 'config.json');
    fs.writeFileSync(`${file}.bench`, `${JSON.stringify(config, null, 1)}\n`, { mode: 0o600 });
    fs.renameSync(`${file}.bench`, file);
    return config.accessProfiles.length;
}

async function main() {
    const token = await bench.setUpAgent();
    const original = JSON.parse(fs.readFileSync(path.join(place.dataHome, 'config.json'), 'utf8'));
    const sample = path.join(place.dataHome, 'Sample folder');

    const quorvel = await bench.connectBridge(token);
    const bare = await connect(
        process.execPath, [path.join(__dirname, 'support', 'bare_mcp_server.js'), sample],
        bareEnvironment());
    const reference = await connect(process.execPath, [referenceServer, sample], bareEnvironment());
    readers.set(reference, {
        name: 'read_text_file', arguments: { path: path.join(sample, 'Welcome.md') },
    });
    const timings = { quorvel: [], bare: [], reference: [] };
    await timedReads(quorvel, 50, []);
    await timedReads(bare, 50, []);
    await timedReads(reference, 50, []);
    // Alternating rounds, so every side meets the same load of the machine.
    for (let round = 0; round < sequentialRounds; round += 1) {
        await timedReads(quorvel, sequentialReadsPerRound, timings.quorvel);
        await timedReads(bare, sequentialReadsPerRound, timings.bare);
        await timedReads(reference, sequentialReadsPerRound, timings.reference);
    }
    const inFlight = { quorvel: [], reference: [] };
    for (let round = 0; round < inFlightRounds; round += 1) {
        inFlight.quorvel.push(await inFlightRate(quorvel));
        inFlight.reference.push(await inFlightRate(reference));
    }
    // What the hops alone cost: a ping answered by the server without any tool.
    const pings = { quorvel: [], bare: [] };
    for (let round = 0; round < sequentialRounds; round += 1) {
        for (const [side, client] of [['quorvel', quorvel], ['bare', bare]]) {
            for (let index = 0; index < sequentialReadsPerRound; index += 1) {
                pings[side].push(await elapsedMs(() => client.ping()));
            }
        }
    }
    await quorvel.close();
    await bare.close();
    await reference.close();
    const quorvelMedian = median(timings.quorvel);
    const bareMedian = median(timings.bare);
    const referenceMedian = median(timings.reference);
    console.log(`agent read, median of ${timings.quorvel.length}: through quorvel-mcp-stdio ${
        quorvelMedian.toFixed(3)} ms, bare stdio server ${bareMedian.toFixed(3)} ms, reference ` +
        `filesystem server ${referenceMedian.toFixed(3)} ms`);
    console.log(`${callsInFlight} calls in flight: through quorvel-mcp-stdio ${
        median(inFlight.quorvel).toFixed(0)} calls/s, reference filesystem server ${
        median(inFlight.reference).toFixed(0)} calls/s`);
    console.log(`ping, median of ${pings.quorvel.length}: through quorvel-mcp-stdio ${
        median(pings.quorvel).toFixed(3)} ms, bare stdio server ${
        median(pings.bare).toFixed(3)} ms`);

    const clients = await Promise.all(
        Array.from({ length: sessionCount }, () => bench.connectBridge(token)));
    await concurrentRate(clients);
    const rates = { small: [], large: [] };
    let profileCounts = {};
    for (let round = 0; round < concurrentRounds; round += 1) {
        profileCounts.small = writeProfiles(original, 0);
        rates.small.push(await concurrentRate(clients));
        profileCounts.large = writeProfiles(original, largeProfileCount);
        rates.large.push(await concurrentRate(clients));
    }
    await Promise.all(clients.map((client) => client.close()));
    const smallRate = median(rates.small);
    const largeRate = median(rates.large);
    console.log(`${sessionCount} sessions x ${concurrentReadsPerSession} reads: ${
        smallRate.toFixed(0)} reads/s with ${profileCounts.small} profiles, ${
        largeRate.toFixed(0)} reads/s with ${profileCounts.large}`);

    console.log(`agent read ratio ${(quorvelMedian / bareMedian).toFixed(2)} (goal: at most 3)`);
    console.log(`reference read ratio ${
        (quorvelMedian / referenceMedian).toFixed(2)} (goal: at most 1.5)`);
    console.log(`reference in-flight ratio ${
        (median(inFlight.quorvel) / median(inFlight.reference)).toFixed(2)} (goal: at least 1.00)`);
    console.log(`${profileCounts.large}-profile throughput ratio ${
        (largeRate / smallRate).toFixed(2)} (goal: at least 0.80)`);
}

// A 20-level tree in the sample folder and a path into it that climbs out of its last level and
// back again until it fills `climbPathBytes`: "deep/d1/…/d20/" + "../d20/" × n + "f.txt".
function climbingPath(sample) {
    const levels = Array.from({ length: 20 }, (_, index) => `d${index + 1}`);
    fs.mkdirSync(path.join(sample, 'deep', ...levels), { recursive: true });
    fs.writeFileSync(path.join(sample, 'deep', ...levels, 'f.txt'), 'deep\n');
    const down = `deep/${levels.join('/')}/`;
    const step = '../d20/';
    const count = Math.floor((climbPathBytes - down.length - 'f.txt'.length) / step.length);
    return `${down}${step.repeat(count)}f.txt`;
}

// The owner's pings through quorvel-cli, in milliseconds, one after another.
async function ownerPings(count) {
    const timings = [];
    for (let index = 0; index < count; index += 1) {
        timings.push(await elapsedMs(() => bench.cli('core.ping')));
    }
    return timings;
}

// The owner's pings while the agent keeps `climbReadsAtOnce` reads of `climbing` under way; the
// pings and how long each batch of reads took.
async function pingsWhileClimbing(client, climbing) {
    let pinging = true;
    const batches = [];
    const agent = (async () => {
        while (pinging) {
            batches.push(await elapsedMs(() => Promise.all(Array.from(
                { length: climbReadsAtOnce },
                () => client.callTool(
                    { name: 'read_file', arguments: { rootId: 'sample', path: climbing } },
                    undefined, { timeout: 600000 })))));
        }
    })();
    try {
        return { pings: await ownerPings(climbPings), batches };
    } finally {
        pinging = false;
        await agent;
    }
}

async function climbingCase(token) {
    const climbing = climbingPath(path.join(place.dataHome, 'Sample folder'));
    const client = await bench.connectBridge(token);
    await ownerPings(3);
    const idle = await ownerPings(climbPings);
    const loaded = await pingsWhileClimbing(client, climbing);
    await client.close();
    const idleMedian = median(idle);
    const loadedMedian = median(loaded.pings);
    console.log(`owner's ping, median of ${climbPings}: idle ${idleMedian.toFixed(1)} ms, while ` +
        `an agent sends ${climbReadsAtOnce} reads of ${climbing.length}-byte paths of ".." ` +
        `${loadedMedian.toFixed(1)} ms (${loaded.batches.length} batches of reads, median ${
        median(loaded.batches).toFixed(1)} ms)`);
    console.log(`climbing-read ping ratio ${
        (loadedMedian / idleMedian).toFixed(2)} (goal: at most 2)`);
}

bench.run(async () => {
    await main();
    await climbingCase(await bench.cli('setup.issueCredential', {
        id: 'climbing-credential', name: 'Climbing', accessProfileId: 'agent',
    }).then((issued) => issued.token));
});
