'use strict';

// A proxied tool call: an SDK client calls the "echo" tool of the reference MCP server, granted
// to its profile as a local MCP program, through quorvel-mcp-stdio, the broker and the
// development core of a test bundle, against the same call made by the same SDK client to the
// same server directly, in the same run (goal: a median call under 3x the direct one's). In the
// same alternating rounds the core's own CPU time (from /proc) per proxied call, against its CPU
// time per read of a file of its granted folder (goal: at most 1.25x), measured on a warmed core:
// before any round is counted, 2,000 calls of each kind (proxied, direct, folder read) in the
// same alternating rounds, so that both kinds of call run optimised code; and with 50 calls in
// flight on one session, the proxied calls a second against the server's own (goal: at least
// 0.6x). Then ten sessions of the same profile calling the tool side by side, against the one
// session before them: the memory (proportional set size) of every process on the path (the
// bridges, the broker, the core and the servers it runs) at most 1.25x, and at least as many
// calls a second.
//
//     node bench/bench_mcp_proxy.js [bundle]     (default: the release build's Full.app)

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const {
    StdioBench, connect, bareEnvironment, median, elapsedMs, everythingServer: server, memoryKiB,
    withDescendants,
} = require('./support/StdioBench');
const { processesOf } = require('../cli/tests/support/CliHarness');

// The kernel's clock ticks a second, in which /proc counts CPU time.
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

const bench = new StdioBench(process.argv[2]);
const rounds = 5;
// Rounds of `callsPerRound` calls of each kind before any is measured.
const warmUpRounds = 10;
const callsPerRound = 200;
const sessions = 10;
const callsPerSession = 300;
const callsInFlight = 50;
const inFlightRounds = 5;
const inFlightCallsPerRound = 2000;
const echo = { name: 'everything__echo', arguments: { message: 'bench' } };
const folderRead = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };

async function call(client, request) {
    const result = await client.callTool(request);
    if (result.isError) {
        throw new Error(result.content[0].text);
    }
}

async function timedCalls(client, name, count, into) {
    const request = name === echo.name ? echo : { ...echo, name };
    for (let index = 0; index < count; index += 1) {
        into.push(await elapsedMs(() => call(client, request)));
    }
}

// Calls a second of one session keeping `callsInFlight` calls of `request` in flight.
async function inFlightRate(client, request) {
    let left = inFlightCallsPerRound;
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: callsInFlight }, async () => {
        while (left > 0) {
            left -= 1;
            await call(client, request);
        }
    }));
    return inFlightCallsPerRound / (Number(process.hrtime.bigint() - start) / 1e9);
}

// The CPU time `pid` has used so far (user and system), in milliseconds.
function cpuMs(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return ((Number(fields[11]) + Number(fields[12])) * 1000) / clockTicks;
}

// The CPU time of the core (`pid`) while `count` calls of `request` are made one at a time.
async function coreCpuOfCalls(pid, client, request, count) {
    const before = cpuMs(pid);
    for (let index = 0; index < count; index += 1) {
        await call(client, request);
    }
    return cpuMs(pid) - before;
}

// The processes on the path of the bridges' calls, and the memory they take together (KiB).
function pathMemory(bridges) {
    const cores = bench.cores();
    const brokers = processesOf(
        fs.realpathSync(bench.bundle.broker), `QUORVEL_IPC_DIR=${bench.place.ipc}`);
    const parts = {
        bridges: bridges.map((client) => client.transport.pid),
        broker: brokers,
        core: cores,
        servers: cores.flatMap(withDescendants).filter((pid) => !cores.includes(pid)),
    };
    const kib = {};
    const rssKib = {};
    let total = 0;
    let rss = 0;
    for (const [part, pids] of Object.entries(parts)) {
        const memories = pids.map(memoryKiB);
        kib[part] = memories.reduce((sum, memory) => sum + memory.pss, 0);
        rssKib[part] = memories.reduce((sum, memory) => sum + memory.rss, 0);
        total += kib[part];
        rss += rssKib[part];
    }
    const processes = Object.values(parts).reduce((sum, pids) => sum + pids.length, 0);
    const detail = Object.keys(kib).map((part) => `${part} ${(kib[part] / 1024).toFixed(1)}/${
        (rssKib[part] / 1024).toFixed(1)}`).join(', ');
    return { total, rss, kib, processes, servers: parts.servers.length, detail };
}

// Calls a second of `clients`, each calling one after the other, all side by side.
async function throughput(clients) {
    const started = process.hrtime.bigint();
    await Promise.all(clients.map(
        (client) => timedCalls(client, 'everything__echo', callsPerSession, [])));
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    return (clients.length * callsPerSession) / seconds;
}

// One session, then ten of the same profile, on the proxied tool.
async function sessionsCase(token) {
    const first = await bench.connectBridge(token);
    await timedCalls(first, 'everything__echo', 50, []);
    const one = { rate: await throughput([first]), memory: pathMemory([first]) };
    const clients = [first];
    while (clients.length < sessions) {
        const client = await bench.connectBridge(token);
        await timedCalls(client, 'everything__echo', 50, []);
        clients.push(client);
    }
    // Before they call side by side: what the sessions themselves take, apart from what the
    // heaps of the core and the server grow to at ten sessions' call rate.
    const atRest = pathMemory(clients);
    const ten = { rate: await throughput(clients), memory: pathMemory(clients) };
    for (const client of clients) {
        await client.close();
    }
    const line = (what, { rate, memory }) => console.log(`${what}: ${rate.toFixed(0)} calls/s, ${
        (memory.total / 1024).toFixed(1)} MiB PSS, ${(memory.rss / 1024).toFixed(1)} MiB RSS in ${
        memory.processes} processes (${memory.servers} behind the core; PSS/RSS MiB: ${
        memory.detail})`);
    line('one session', one);
    line(`${sessions} sessions`, ten);
    console.log(`${sessions} sessions memory ratio ${
        (ten.memory.total / one.memory.total).toFixed(2)} (goal: at most 1.25)`);
    console.log(`${sessions} sessions: ${
        ((ten.memory.total - one.memory.total) / 1024 / (sessions - 1)).toFixed(1)} MiB PSS, ${
        ((ten.memory.rss - one.memory.rss) / 1024 / (sessions - 1)).toFixed(1)} MiB RSS ` +
        'per extra session');
    console.log(`${sessions} sessions at rest, before calling side by side: ${
        (atRest.total / 1024).toFixed(1)} MiB PSS (${atRest.detail}); ratio ${
        (atRest.total / one.memory.total).toFixed(2)}, ${
        ((atRest.total - one.memory.total) / 1024 / (sessions - 1)).toFixed(1)} MiB PSS per extra session`);
    const shared = (memory) => memory.total - memory.kib.bridges;
    console.log(`${sessions} sessions memory ratio of the broker, core and servers ${
        (shared(ten.memory) / shared(one.memory)).toFixed(2)} (the bridges apart)`);
    // The server is an outside program whose heap grows with the calls it answers, on flags
    // Quorvel does not set: what is Quorvel's own, and what is the server's.
    const own = (memory) => memory.total - memory.kib.servers;
    const mib = (kib) => (kib / 1024).toFixed(1);
    console.log(`${sessions} sessions memory of Quorvel's own processes (bridges, broker, core) ${
        mib(own(one.memory))} -> ${mib(own(ten.memory))} MiB PSS, ratio ${
        (own(ten.memory) / own(one.memory)).toFixed(2)}; of the server behind the core ${
        mib(one.memory.kib.servers)} -> ${mib(ten.memory.kib.servers)} MiB PSS`);
    console.log(`${sessions} sessions calls/s ratio ${
        (ten.rate / one.rate).toFixed(2)} (goal: at least 1)`);
}

async function main() {
    const token = await bench.setUpAgent();
    await bench.grantEverythingServer();

    const quorvel = await bench.connectBridge(token);
    const direct = await connect(process.execPath, [server, 'stdio'], bareEnvironment());
    const timings = { quorvel: [], direct: [] };
    // The first proxied call starts the server behind the core. Then the same warm-up of each
    // kind of call, in alternating rounds, none of it counted: a young core runs its first
    // thousand or so calls of a kind in code not yet optimised, and the proxied call runs more
    // of the core's code than the folder read, so a short warm-up would count its compilation
    // against it.
    await timedCalls(quorvel, 'everything__echo', 1, []);
    const core = bench.corePid();
    for (let round = 0; round < warmUpRounds; round += 1) {
        await timedCalls(quorvel, 'everything__echo', callsPerRound, []);
        await timedCalls(direct, 'echo', callsPerRound, []);
        await coreCpuOfCalls(core, quorvel, folderRead, callsPerRound);
    }
    // Alternating rounds, so every side meets the same load of the machine.
    const coreCpu = { proxied: 0, read: 0 };
    for (let round = 0; round < rounds; round += 1) {
        await timedCalls(quorvel, 'everything__echo', callsPerRound, timings.quorvel);
        await timedCalls(direct, 'echo', callsPerRound, timings.direct);
        coreCpu.proxied += await coreCpuOfCalls(core, quorvel, echo, callsPerRound);
        coreCpu.read += await coreCpuOfCalls(core, quorvel, folderRead, callsPerRound);
    }
    const inFlight = { quorvel: [], direct: [] };
    for (let round = 0; round < inFlightRounds; round += 1) {
        inFlight.quorvel.push(await inFlightRate(quorvel, echo));
        inFlight.direct.push(await inFlightRate(direct, { ...echo, name: 'echo' }));
    }
    // What the hops alone cost: a ping answered by the server in front, without any tool.
    const pings = { quorvel: [], direct: [] };
    for (const [side, client] of [['quorvel', quorvel], ['direct', direct]]) {
        for (let index = 0; index < callsPerRound; index += 1) {
            pings[side].push(await elapsedMs(() => client.ping()));
        }
    }
    await quorvel.close();
    await direct.close();
    const quorvelMedian = median(timings.quorvel);
    const directMedian = median(timings.direct);
    console.log(`echo call, median of ${timings.quorvel.length}: proxied through ${
        'quorvel-mcp-stdio'} ${quorvelMedian.toFixed(3)} ms, direct ${directMedian.toFixed(3)} ms`);
    console.log(`ping, median of ${callsPerRound}: through quorvel-mcp-stdio ${
        median(pings.quorvel).toFixed(3)} ms, direct ${median(pings.direct).toFixed(3)} ms`);
    const ratio = quorvelMedian / directMedian;
    console.log(`proxied call ratio ${ratio.toFixed(2)} (goal: at most 3)`);
    const calls = rounds * callsPerRound;
    console.log(`core CPU, ${calls} calls each: ${(coreCpu.proxied / calls).toFixed(3)} ms per ` +
        `proxied call, ${(coreCpu.read / calls).toFixed(3)} ms per folder read`);
    console.log(`core CPU per proxied call ratio ${
        (coreCpu.proxied / coreCpu.read).toFixed(2)} (goal: at most 1.25)`);
    console.log(`${callsInFlight} calls in flight, median of ${inFlightRounds} rounds: proxied ${
        median(inFlight.quorvel).toFixed(0)} calls/s, direct ${
        median(inFlight.direct).toFixed(0)} calls/s`);
    console.log(`in-flight throughput ratio ${
        (median(inFlight.quorvel) / median(inFlight.direct)).toFixed(2)} (goal: at least 0.60)`);
    await sessionsCase(token);
}

bench.run(main);
