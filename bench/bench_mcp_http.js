'use strict';

// The core's MCP endpoint over streamable HTTP as an agent's host meets it: the stock SDK client
// (Client.callTool over the SDK's StreamableHTTPClientTransport and its own fetch, no tuning:
// one connection per call in flight, and one for each session's event stream). Each figure is
// against a baseline measured in the same run, in alternating rounds, so that both sides meet
// the same load of the machine. The baseline for HTTP is the reference filesystem server
// (@modelcontextprotocol/server-filesystem) behind a stdio-to-streamable-HTTP gateway from the
// npm registry (supergateway, stateful), reading the same file:
//   - a folder read (read_file of the sample folder's Welcome.md), one at a time: the median
//     over HTTP against the gateway's (goal: at most 0.5x), and against the same read through
//     quorvel-mcp-stdio and the broker (goal: at most 1x);
//   - 50 reads in flight on one session, and 10 sessions with 5 reads each in flight: every
//     call answered, and calls a second against the gateway's (goal: at least 2x);
//   - 50 reads in flight on one session over HTTP against through quorvel-mcp-stdio (goal: at
//     least 1x);
//   - a call of a local MCP server's tool that the owner connected (the reference server
//     "everything", its echo tool) proxied through the core over HTTP, against the same SDK
//     client calling the same server directly over stdio (goal: a median call at most 2x);
//   - a folder read while 300 connections of a stranger's program (support/silent_crowd.js, a
//     process of its own) say nothing and come back as soon as they are cut, against the same
//     read while none are held (goal: every call answered, at most 3x);
//   - the owner's call on a new connection (a ping of an open session, as a phone or a host that
//     opens a connection per call makes it) while a stranger's program (support/stranger_crowd.js)
//     sends wrong-token requests as fast as they are answered, over 1,000 GET streams reopened
//     when cut, and over 300 POST connections back to back, against the same call while none
//     runs (goal: every call answered, at most 3x);
//   - 64 reads that wait for the owner's approval, 16 on each of four credentials, while
//     another agent lists its tools and reads: that agent's median against its median while
//     nothing waits (goal: at most 2x, none of its calls refused, none of the waiting refused);
//   - 600 reads in flight on one session, and 600 fresh connections each sending one read as
//     it connects: every call answered with its file (goal: none refused, none unanswered);
//   - ten hosts of a stdio-to-HTTP bridge on one credential, each with two sessions that hold
//     their event streams open: every host served (goal: all ten);
//   - memory: the proportional set size of the core with ten HTTP sessions open, less that with
//     one, over nine, from /proc/<pid>/smaps_rollup: what one more session costs (goal: at most
//     1 MiB; no process per session).
// For where the time goes, the read is also timed from the same SDK client over a fetch of ours on
// node:http, and from a bare HTTP client (one JSON-RPC POST on a kept-alive node:http connection,
// no SDK); pings through each way in; and the proxied call through quorvel-mcp-stdio. With calls
// in flight, the processor time the client (this process, the agent's SDK in it) and the core
// spend on a call says which of them the rate is bound by.
//
// The core's data home holds what a month of use leaves (support/SeededHome.js): a million audit
// events and 10,000 finished requests.
//
// Each case's clients present a credential of their own, so that the core's bounds per
// credential count each case's use apart from the others'. A stdio session stays open
// throughout, which keeps the core running.
//
//     node bench/bench_mcp_http.js [bundle]     (default: the release build's Full.app)

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawn } = require('node:child_process');

const {
    StdioBench, connect, bareEnvironment, median, elapsedMs, everythingServer, memoryKiB,
    withDescendants,
} = require('./support/StdioBench');
const {
    BareHttpSession, agentFetch, connectHttp, endHttp, freePort, keptAliveAgent,
    serveReferenceThroughGateway,
} = require('./support/HttpBench');
const { seedMonthOfUse } = require('./support/SeededHome');

const bench = new StdioBench(process.argv[2]);

// The SDK's HTTP transport on node's own fetch leaves an abort listener on the transport's one
// signal for each request until the request is collected, past the threshold at which node warns
// (1,500): counted here and reported once, rather than a warning a call.
let listenerWarnings = 0;
process.removeAllListeners('warning');
process.on('warning', (warning) => {
    if (warning.name === 'MaxListenersExceededWarning') {
        listenerWarnings += 1;
    } else {
        process.stderr.write(`${warning.stack ?? warning}\n`);
    }
});

// Rounds of `callsPerRound` calls of each kind before any is counted: a young core runs its
// first thousand or so calls of a kind in code not yet optimised.
const warmUpRounds = 5;
const rounds = 5;
const callsPerRound = 200;
const callsInFlight = 50;
const inFlightRounds = 5;
const inFlightCallsPerRound = 2000;
// The second shape of load: sessions, each with calls in flight.
const loadSessions = 10;
const callsInFlightPerSession = 5;
const sessions = 10;
const crowdConnections = 300;
const crowdRounds = 5;
const memoryRounds = 3;
const callsPerSession = 20;
const settleMilliseconds = 200;
const approvalCredentials = 4;
const approvalsPerCredential = 16;
const approvalRounds = 3;
const burstInFlight = 600;
const burstConnections = 600;
const burstRounds = 3;
const burstCallsPerRound = 6000;
// Longer than the core (5 s) and node's fetch (4 s) keep a connection alive between requests.
const keptAliveMilliseconds = 6000;
const bridgeHosts = 10;
const sessionsPerBridgeHost = 2;

const folderRead = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };
// The same read of the reference server (its tool takes an absolute path).
const referenceReadOf = (sample) => ({
    name: 'read_text_file', arguments: { path: path.join(sample, 'Welcome.md') },
});
const echo = { name: 'everything__echo', arguments: { message: 'bench' } };
const directEcho = { ...echo, name: 'echo' };

async function call(client, request) {
    const result = await client.callTool(request);
    if (result.isError) {
        throw new Error(result.content[0].text);
    }
}

async function timed(action, count, into) {
    for (let index = 0; index < count; index += 1) {
        into.push(await elapsedMs(action));
    }
}

// Processor milliseconds the process `pid` has used (user and system), in the kernel's ticks.
function processorMs(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return (Number(fields[11]) + Number(fields[12])) * 1000 / clockTicksPerSecond;
    } catch {
        return 0;
    }
}
const clockTicksPerSecond = 100;

// Calls a second of `action(client)`, `perClient` of them kept in flight on each of `clients`;
// with the processor time the client (this process) and the core (`core`) spent on them, and the
// calls not answered with a result: {rate, client, core, unanswered, failures}, the processor
// times in microseconds a call, `failures` a few of the reasons.
async function inFlightRate(clients, perClient, action, core, calls = inFlightCallsPerRound) {
    let left = calls;
    let unanswered = 0;
    const failures = new Set();
    const coreBefore = processorMs(core);
    const clientBefore = process.cpuUsage();
    const start = process.hrtime.bigint();
    await Promise.all(clients.flatMap((client) => Array.from({ length: perClient }, async () => {
        while (left > 0) {
            left -= 1;
            try {
                await action(client);
            } catch (error) {
                unanswered += 1;
                if (failures.size < 3) {
                    failures.add(String(error?.message ?? error).slice(0, 200));
                }
            }
        }
    })));
    const rate = calls / (Number(process.hrtime.bigint() - start) / 1e9);
    const client = process.cpuUsage(clientBefore);
    return {
        rate,
        client: (client.user + client.system) / calls,
        core: (processorMs(core) - coreBefore) * 1000 / calls,
        unanswered,
        failures: [...failures],
    };
}

function pause(milliseconds) {
    return new Promise((resolve) => setTimeout(resolve, milliseconds));
}

async function issueCredential(id) {
    const { token } = await bench.cli(
        'setup.issueCredential', { id, name: `Bench ${id}`, accessProfileId: 'agent' });
    return token;
}

// The endpoint switched on at a free loopback port; its URL.
async function serveHttp() {
    const port = await freePort();
    const http = { host: '127.0.0.1', port, path: '/mcp' };
    await bench.cli(
        'network.set', { update: { mcp: { enabled: true, http_enabled: true, http } } });
    return `http://127.0.0.1:${port}/mcp`;
}

// One at a time, in alternating rounds: the reads, the proxied and direct calls, the pings.
async function sequentialCase(stdio, url, token, sample) {
    const http = await connectHttp(url, token);
    const leanAgent = keptAliveAgent(2);
    const lean = await connectHttp(url, token, { fetch: agentFetch(leanAgent) });
    const bare = new BareHttpSession(url, token);
    await bare.open();
    const reference = await serveReferenceThroughGateway(sample, bareEnvironment());
    bench.cleanups.push(reference.stop);
    const referenceClient = await connectHttp(reference.url);
    const referenceRead = referenceReadOf(sample);
    const direct = await connect(process.execPath, [everythingServer, 'stdio'], bareEnvironment());
    const cases = {
        stdioRead: () => call(stdio, folderRead),
        httpRead: () => call(http, folderRead),
        leanRead: () => call(lean, folderRead),
        bareRead: () => bare.request('tools/call', folderRead),
        referenceRead: () => call(referenceClient, referenceRead),
        httpEcho: () => call(http, echo),
        stdioEcho: () => call(stdio, echo),
        directEcho: () => call(direct, directEcho),
        stdioPing: () => stdio.ping(),
        httpPing: () => http.ping(),
        barePing: () => bare.request('ping'),
    };
    // The first proxied call starts the server behind the core.
    await cases.httpEcho();
    const timings = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
    for (let round = 0; round < warmUpRounds + rounds; round += 1) {
        for (const [name, action] of Object.entries(cases)) {
            await timed(action, callsPerRound, round < warmUpRounds ? [] : timings[name]);
        }
    }
    await endHttp(http);
    await endHttp(lean);
    leanAgent.destroy();
    await bare.close();
    await endHttp(referenceClient);
    await reference.stop();
    await direct.close();
    return Object.fromEntries(
        Object.entries(timings).map(([name, values]) => [name, median(values)]));
}

// Reads in flight with the stock SDK client, in alternating rounds (the first of each not
// counted): 50 on one session over HTTP, through the gateway and over stdio; 5 on each of 10
// sessions over HTTP and through the gateway.
async function inFlightCase(stdio, url, sample) {
    const core = bench.corePid();
    const gateway = await serveReferenceThroughGateway(sample, bareEnvironment());
    bench.cleanups.push(gateway.stop);
    const referenceRead = referenceReadOf(sample);
    const read = (client) => call(client, folderRead);
    const readReference = (client) => call(client, referenceRead);
    const one = [await connectHttp(url, await issueCredential('bench-in-flight'))];
    const oneGateway = [await connectHttp(gateway.url)];
    const manyToken = await issueCredential('bench-sessions-in-flight');
    const many = [];
    const manyGateway = [];
    for (let index = 0; index < loadSessions; index += 1) {
        many.push(await connectHttp(url, manyToken));
        manyGateway.push(await connectHttp(gateway.url));
    }
    const cases = {
        http: () => inFlightRate(one, callsInFlight, read, core),
        gateway: () => inFlightRate(oneGateway, callsInFlight, readReference, core),
        stdio: () => inFlightRate([stdio], callsInFlight, read, core),
        sessionsHttp: () => inFlightRate(many, callsInFlightPerSession, read, core),
        sessionsGateway: () => inFlightRate(manyGateway, callsInFlightPerSession, readReference, core),
    };
    const rounds = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
    for (let round = 0; round <= inFlightRounds; round += 1) {
        for (const [name, action] of Object.entries(cases)) {
            const measured = await action();
            if (round > 0) {
                rounds[name].push(measured);
            }
        }
    }
    for (const client of [...one, ...oneGateway, ...many, ...manyGateway]) {
        await endHttp(client).catch(() => {});
    }
    await gateway.stop();
    const summary = (counted) => ({
        ...Object.fromEntries(['rate', 'client', 'core'].map(
            (key) => [key, median(counted.map((entry) => entry[key]))])),
        unanswered: counted.reduce((sum, entry) => sum + entry.unanswered, 0),
        calls: counted.length * inFlightCallsPerRound,
        failures: [...new Set(counted.flatMap((entry) => entry.failures))].slice(0, 3),
    });
    return Object.fromEntries(
        Object.entries(rounds).map(([name, counted]) => [name, summary(counted)]));
}

// Holds a crowd of silent connections at `port` (support/silent_crowd.js); resolves, once they
// are all in place, with what ends it.
function holdCrowd(port) {
    const crowd = spawn(
        process.execPath,
        [path.join(__dirname, 'support', 'silent_crowd.js'), String(port), String(crowdConnections)],
        { stdio: ['pipe', 'pipe', 'ignore'] });
    const ended = new Promise((resolve) => crowd.once('exit', resolve));
    const end = async () => {
        crowd.stdin.end();
        await ended;
    };
    bench.cleanups.push(end);
    return new Promise((resolve, reject) => {
        crowd.stdout.once('data', () => resolve(end));
        crowd.once('exit', () => reject(new Error('the crowd ended before it was in place')));
    });
}

// Reads one at a time by the stock SDK client, alternately with no crowd and while one is held
// (the first round of each not counted): the medians, and the calls not answered.
async function crowdCase(url, token) {
    const port = Number(new URL(url).port);
    const client = await connectHttp(url, token);
    const timings = { idle: [], crowded: [] };
    let unanswered = 0;
    const reads = async (into) => {
        for (let index = 0; index < callsPerRound; index += 1) {
            try {
                into.push(await elapsedMs(() => call(client, folderRead)));
            } catch {
                unanswered += 1;
            }
        }
    };
    for (let round = 0; round <= crowdRounds; round += 1) {
        await reads(round === 0 ? [] : timings.idle);
        const end = await holdCrowd(port);
        await reads(round === 0 ? [] : timings.crowded);
        await end();
    }
    await endHttp(client).catch(() => {});
    return { idle: median(timings.idle), crowded: median(timings.crowded), unanswered };
}

const strangerFloods = [
    { name: '1,000 wrong-token GET streams reopened when cut', kind: 'get', count: 1000 },
    { name: '300 wrong-token POST connections back to back', kind: 'post', count: 300 },
];
const strangerFloodRounds = 5;
const strangerFloodCallsPerRound = 100;

// Runs a stranger's crowd (support/stranger_crowd.js) at `url`; resolves, once each of its
// connections has been answered once, with what ends it.
function holdStrangers(url, { kind, count }) {
    const { port, pathname } = new URL(url);
    const crowd = spawn(
        process.execPath,
        [path.join(__dirname, 'support', 'stranger_crowd.js'), port, pathname, kind, String(count)],
        { stdio: ['pipe', 'pipe', 'ignore'] });
    const ended = new Promise((resolve) => crowd.once('exit', resolve));
    const end = async () => {
        crowd.stdin.end();
        await ended;
    };
    bench.cleanups.push(end);
    return new Promise((resolve, reject) => {
        crowd.stdout.once('data', () => resolve(end));
        crowd.once('exit', () => reject(new Error('the crowd ended before it was in place')));
    });
}

// The owner's ping on a new connection each time, alternately with no crowd and while each
// stranger's crowd runs (the first round of each not counted): per crowd, the medians, the
// slowest call in a crowd, and the calls not answered.
async function strangerFloodCase(url, token) {
    const session = new BareHttpSession(url, token);
    await session.open();
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const fresh = () => new Promise((resolve, reject) => {
        const sent = http.request(url, {
            method: 'POST', agent: false, headers: session.headers,
            signal: AbortSignal.timeout(60000),
        }, (response) => {
            response.resume();
            response.on('end', () => (response.statusCode === 200 ? resolve() :
                reject(new Error(`HTTP ${response.statusCode}`))));
        });
        sent.on('error', reject);
        sent.end(ping);
    });
    const results = [];
    for (const flood of strangerFloods) {
        const timings = { idle: [], crowded: [] };
        let unanswered = 0;
        const calls = async (into) => {
            for (let index = 0; index < strangerFloodCallsPerRound; index += 1) {
                try {
                    into.push(await elapsedMs(fresh));
                } catch {
                    unanswered += 1;
                }
            }
        };
        for (let round = 0; round <= strangerFloodRounds; round += 1) {
            await calls(round === 0 ? [] : timings.idle);
            const end = await holdStrangers(url, flood);
            await calls(round === 0 ? [] : timings.crowded);
            await end();
        }
        results.push({
            ...flood, idle: median(timings.idle), crowded: median(timings.crowded),
            slowest: Math.max(...timings.crowded), unanswered,
        });
    }
    await session.close();
    return results;
}

// Prints what strangerFloodCase() found.
function reportStrangerFloods(results) {
    for (const { name, idle, crowded, slowest, unanswered } of results) {
        console.log(`owner's ping on a new connection, median of ${
            strangerFloodRounds * strangerFloodCallsPerRound}: ${idle.toFixed(3)} ms with no crowd, ${
            crowded.toFixed(3)} ms (slowest ${slowest.toFixed(1)} ms) while ${name}`);
        console.log(`new-connection ping while ${name} against idle ratio ${
            (crowded / idle).toFixed(2)} (goal: at most 3.00); calls not answered: ${
            unanswered} (goal: 0)`);
    }
}

// The core's memory and processes with one HTTP session open, then ten, each session having
// made a few reads; a first round, not counted, warms the core up to it.
async function memoryCase(url) {
    const core = bench.corePid();
    const token = await issueCredential('bench-sessions');
    const open = async () => {
        const client = await connectHttp(url, token);
        for (let index = 0; index < callsPerSession; index += 1) {
            await call(client, folderRead);
        }
        return client;
    };
    const look = async () => {
        await pause(settleMilliseconds);
        return { ...memoryKiB(core), processes: withDescendants(core).length };
    };
    const counted = [];
    for (let round = 0; round <= memoryRounds; round += 1) {
        const clients = [await open()];
        const one = await look();
        while (clients.length < sessions) {
            clients.push(await open());
        }
        const ten = await look();
        for (const client of clients) {
            await endHttp(client);
        }
        if (round > 0) {
            counted.push({ one, ten });
        }
    }
    const perSession = (key) =>
        median(counted.map(({ one, ten }) => (ten[key] - one[key]) / (sessions - 1)));
    return {
        rounds: counted,
        pssPerSession: perSession('pss'),
        rssPerSession: perSession('rss'),
    };
}

// Until `look()` holds, looking every 50 ms; a backstop of a minute.
async function until(what, look) {
    const started = performance.now();
    while (!(await look())) {
        if (performance.now() - started > 60000) {
            throw new Error(`no ${what} within a minute`);
        }
        await pause(50);
    }
}

async function pendingApprovals() {
    const { approvals } = await bench.cli('core.state.get');
    return approvals.filter((entry) => entry.status === 'pending').length;
}

// Another agent lists its tools and reads, alternately, one at a time, with nothing waiting and
// while 16 reads wait for the owner on each of four credentials of a profile whose reads need
// approval (in alternating rounds, the first of each not counted): its medians, its calls
// refused, and the waiting calls answered before they were withdrawn. Each waiting call reads a
// file of its own: the same call made twice waits for the one request.
async function approvalCase(url, sample) {
    const heldFile = (index) => `held-${index}.md`;
    for (let index = 0; index < approvalsPerCredential; index += 1) {
        fs.writeFileSync(path.join(sample, heldFile(index)), `${index}\n`);
    }
    await bench.cli('setup.readOnly',
                    { profileId: 'waiting', name: 'Waiting', source: { kind: 'sample' } });
    await bench.cli('profile.setRootOperationPolicy', {
        profileId: 'waiting', rootId: 'sample', deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'],
        rateLimit: { enabled: false, units: 1000000, windowSeconds: 1 },
    });
    const waitingTokens = [];
    for (let index = 0; index < approvalCredentials; index += 1) {
        const { token } = await bench.cli('setup.issueCredential', {
            id: `bench-waiting-${index}`, name: `Bench waiting ${index}`,
            accessProfileId: 'waiting',
        });
        waitingTokens.push(token);
    }
    const agent = await connectHttp(url, await issueCredential('bench-beside-approvals'));
    const timings = { idle: [], waiting: [] };
    let refused = 0;
    let waitingRefused = 0;
    const failures = new Set();
    const uses = async (into) => {
        for (let index = 0; index < callsPerRound; index += 1) {
            try {
                into.push(await elapsedMs(() => (index % 2 === 0 ? agent.listTools() :
                                                                   call(agent, folderRead))));
            } catch (error) {
                refused += 1;
                failures.add(String(error?.message ?? error).slice(0, 200));
            }
        }
    };
    for (let round = 0; round <= approvalRounds; round += 1) {
        await uses(round === 0 ? [] : timings.idle);
        const waiters = [];
        let withdrawing = false;
        const asked = [];
        for (const token of waitingTokens) {
            const client = await connectHttp(url, token);
            waiters.push(client);
            for (let index = 0; index < approvalsPerCredential; index += 1) {
                const read = { name: 'read_file',
                               arguments: { rootId: 'sample', path: heldFile(index) } };
                asked.push(client.callTool(read).then(() => {
                    waitingRefused += 1;
                }, (error) => {
                    if (!withdrawing) {
                        waitingRefused += 1;
                        failures.add(String(error?.message ?? error).slice(0, 200));
                    }
                }));
            }
        }
        await until('calls waiting for the owner', async () =>
            (await pendingApprovals()) >= approvalCredentials * approvalsPerCredential);
        await uses(round === 0 ? [] : timings.waiting);
        // The waiting calls' clients leave, which withdraws them.
        withdrawing = true;
        for (const client of waiters) {
            await client.close();
        }
        await Promise.all(asked);
        await until('the waiting calls withdrawn', async () => (await pendingApprovals()) === 0);
    }
    await endHttp(agent).catch(() => {});
    return {
        idle: median(timings.idle), waiting: median(timings.waiting), refused, waitingRefused,
        failures: [...failures].slice(0, 3),
    };
}

// One read as a fresh connection's only request (no kept-alive connection), on the session of
// `headers`: 'read' (the file), 'coded' (a coded refusal) or 'unanswered'.
function readOnFreshConnection(url, headers, id) {
    return new Promise((resolve) => {
        const sent = http.request(url, { method: 'POST', headers, agent: false }, (response) => {
            let body = '';
            response.setEncoding('utf8');
            response.on('data', (part) => (body += part));
            response.on('error', () => resolve('unanswered'));
            response.on('end', () => {
                let answer;
                try {
                    answer = JSON.parse(body);
                } catch {
                    resolve('unanswered');
                    return;
                }
                const text = answer?.result?.content?.[0]?.text;
                if (answer?.id === id && typeof text === 'string' &&
                    text.startsWith('# Welcome to Quorvel')) {
                    resolve('read');
                } else {
                    resolve(/^core_[a-z_]+:/.test(answer?.error?.message ?? '') ? 'coded' :
                                                                               'unanswered');
                }
            });
        });
        sent.on('error', () => resolve('unanswered'));
        sent.end(JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: folderRead }));
    });
}

// Bursts: 600 reads in flight on one session of the stock client, then, once its connections
// are closed, 600 connections at once each carrying one read as it connects (rounds of each,
// the first not counted).
async function burstCase(url) {
    const core = bench.corePid();
    const token = await issueCredential('bench-burst');
    const client = await connectHttp(url, token);
    const inFlight = [];
    for (let round = 0; round <= burstRounds; round += 1) {
        const measured = await inFlightRate(
            [client], burstInFlight, (used) => call(used, folderRead), core, burstCallsPerRound);
        if (round > 0) {
            inFlight.push(measured);
        }
    }
    await endHttp(client).catch(() => {});
    // The stock client's connections, kept alive for a few seconds after their last answer, are
    // let go first: each is one of the connections the core takes at once.
    await pause(keptAliveMilliseconds);
    const bare = new BareHttpSession(url, token);
    await bare.open();
    const headers = { ...bare.headers, Connection: 'close' };
    const connections = { read: 0, coded: 0, unanswered: 0, calls: 0 };
    let nextId = 1;
    for (let round = 0; round <= burstRounds; round += 1) {
        const outcomes = await Promise.all(Array.from(
            { length: burstConnections }, () => readOnFreshConnection(url, headers, nextId++)));
        if (round > 0) {
            for (const outcome of outcomes) {
                connections[outcome] += 1;
            }
            connections.calls += outcomes.length;
        }
    }
    await bare.close().catch(() => {});
    return {
        inFlight: {
            rate: median(inFlight.map((entry) => entry.rate)),
            unanswered: inFlight.reduce((sum, entry) => sum + entry.unanswered, 0),
            calls: inFlight.length * burstCallsPerRound,
            failures: [...new Set(inFlight.flatMap((entry) => entry.failures))].slice(0, 3),
        },
        connections,
    };
}

// Ten hosts of a bridge on one credential, as a bridge opens them: two sessions each, each
// holding its event stream open (the stock client opens it once initialized), all open at once;
// then each session lists its tools and reads. A host is served when both of its sessions are.
async function bridgeCase(url) {
    const token = await issueCredential('bench-bridge');
    const hosts = [];
    const failures = new Set();
    for (let host = 0; host < bridgeHosts; host += 1) {
        hosts.push(Promise.all(Array.from({ length: sessionsPerBridgeHost }, async () => {
            try {
                return await connectHttp(url, token);
            } catch (error) {
                failures.add(String(error?.message ?? error).slice(0, 200));
                return undefined;
            }
        })));
    }
    const opened = await Promise.all(hosts);
    // A moment for every stream to be open before the first call.
    await pause(settleMilliseconds);
    const served = await Promise.all(opened.map(async (clients) => {
        for (const client of clients) {
            if (client === undefined) {
                return false;
            }
            try {
                await client.listTools();
                await call(client, folderRead);
            } catch (error) {
                failures.add(String(error?.message ?? error).slice(0, 200));
                return false;
            }
        }
        return true;
    }));
    for (const client of opened.flat()) {
        if (client !== undefined) {
            await endHttp(client).catch(() => {});
        }
    }
    return { served: served.filter(Boolean).length, failures: [...failures].slice(0, 3) };
}

async function main() {
    const month = seedMonthOfUse(bench.place.dataHome);
    const token = await bench.setUpAgent();
    await bench.grantEverythingServer();
    const url = await serveHttp();
    const sample = path.join(bench.place.dataHome, 'Sample folder');
    const stdio = await bench.connectBridge(token);

    const at = await sequentialCase(stdio, url, token, sample);
    const inFlight = await inFlightCase(stdio, url, sample);
    const crowd = await crowdCase(url, await issueCredential('bench-crowd'));
    const approvals = await approvalCase(url, sample);
    const burst = await burstCase(url);
    const bridge = await bridgeCase(url);
    const memory = await memoryCase(url);
    const floods = await strangerFloodCase(url, await issueCredential('bench-floods'));
    await stdio.close();

    console.log(`on a data home a month of use left: ${month.auditEvents.toLocaleString('en-US')} ` +
                `audit events over 30 days, ${month.finishedRequests.toLocaleString('en-US')} ` +
                'finished requests');
    const ms = (value) => `${value.toFixed(3)} ms`;
    const mib = (kib) => `${(kib / 1024).toFixed(2)} MiB`;
    const count = rounds * callsPerRound;
    console.log(`folder read, median of ${count}: over HTTP ${ms(at.httpRead)}, through ` +
                `quorvel-mcp-stdio ${ms(at.stdioRead)}, reference filesystem server through the ` +
                `gateway ${ms(at.referenceRead)}; over HTTP from the SDK client on a node:http ` +
                `fetch ${ms(at.leanRead)}, from a bare client (no SDK) ${ms(at.bareRead)}`);
    console.log(`ping, median of ${count}: over HTTP ${ms(at.httpPing)}, through ` +
                `quorvel-mcp-stdio ${ms(at.stdioPing)}, over HTTP from a bare client ${
                    ms(at.barePing)}`);
    console.log(`echo call, median of ${count}: proxied over HTTP ${ms(at.httpEcho)}, proxied ` +
                `through quorvel-mcp-stdio ${ms(at.stdioEcho)}, direct ${ms(at.directEcho)}`);
    const load = (name) => {
        const { rate, unanswered, calls, failures } = inFlight[name];
        return `${rate.toFixed(0)} calls/s, ${calls - unanswered} of ${calls} answered${
            failures.length > 0 ? ` (${failures.join('; ')})` : ''}`;
    };
    const shapes = [
        [`${callsInFlight} reads in flight on one session`, 'http', 'gateway'],
        [`${loadSessions} sessions with ${callsInFlightPerSession} reads each in flight`,
         'sessionsHttp', 'sessionsGateway'],
    ];
    for (const [shape, http, gateway] of shapes) {
        console.log(`${shape}, median of ${inFlightRounds} rounds of ${inFlightCallsPerRound}: ` +
                    `over HTTP ${load(http)}; reference server through the gateway ${
                        load(gateway)}`);
    }
    console.log(`${callsInFlight} reads in flight through quorvel-mcp-stdio: ${load('stdio')}`);
    // Which side a rate is bound by: a side that spends a call's share of the time (1e6 / rate
    // microseconds) on each call is saturated.
    const spent = ({ rate, client, core }) =>
        `${(1e6 / rate).toFixed(0)} us a call in all, of which the client's processor ${
            client.toFixed(0)} us and the core's ${core.toFixed(0)} us`;
    console.log(`${callsInFlight} reads in flight, processor time: over HTTP ${
        spent(inFlight.http)}; through quorvel-mcp-stdio ${spent(inFlight.stdio)} (the bridge's ` +
                'and the broker\'s not counted)');
    if (listenerWarnings > 0) {
        console.log(`the SDK's HTTP transport on node's fetch passed 1,500 abort listeners on ` +
                    `its signal ${listenerWarnings} times`);
    }
    memory.rounds.forEach(({ one, ten }, index) => {
        console.log(`core with 1 and ${sessions} HTTP sessions, round ${index + 1}: ${
            mib(one.pss)} -> ${mib(ten.pss)} PSS, ${mib(one.rss)} -> ${mib(ten.rss)} RSS, ${
            one.processes} -> ${ten.processes} processes (the core and the servers it runs)`);
    });

    console.log(`HTTP read against the gateway's read ratio ${
        (at.httpRead / at.referenceRead).toFixed(2)} (goal: at most 0.50)`);
    console.log(`HTTP read against stdio ratio ${
        (at.httpRead / at.stdioRead).toFixed(2)} (goal: at most 1.00)`);
    console.log(`bare-client HTTP read against stdio ratio ${
        (at.bareRead / at.stdioRead).toFixed(2)} (no goal: the SDK's HTTP client left out)`);
    console.log(`proxied HTTP call against the direct call ratio ${
        (at.httpEcho / at.directEcho).toFixed(2)} (goal: at most 2)`);
    for (const [shape, http, gateway] of shapes) {
        console.log(`${shape}, HTTP against the gateway calls/s ratio ${
            (inFlight[http].rate / inFlight[gateway].rate).toFixed(2)} (goal: at least 2.00)`);
        console.log(`${shape}, HTTP calls not answered: ${inFlight[http].unanswered} of ${
            inFlight[http].calls} (goal: 0; the gateway ${inFlight[gateway].unanswered})`);
    }
    console.log(`folder read over HTTP, median of ${crowdRounds * callsPerRound}: ${
        ms(crowd.idle)} with no crowd, ${ms(crowd.crowded)} while ${crowdConnections} silent ` +
                'connections of a stranger are held');
    console.log(`read while ${crowdConnections} silent connections are held against idle ratio ${
        (crowd.crowded / crowd.idle).toFixed(2)} (goal: at most 3.00); calls not answered: ${
        crowd.unanswered} (goal: 0)`);
    reportStrangerFloods(floods);
    console.log(`list and read beside ${approvalCredentials * approvalsPerCredential} calls ` +
                `waiting for the owner on ${approvalCredentials} credentials, median of ${
                    approvalRounds * callsPerRound}: ${ms(approvals.waiting)}, with none waiting ${
                    ms(approvals.idle)}`);
    console.log(`list and read beside calls waiting for the owner against none waiting ratio ${
        (approvals.waiting / approvals.idle).toFixed(2)} (goal: at most 2.00); its calls ` +
                `refused: ${approvals.refused}, waiting calls refused: ${
                    approvals.waitingRefused} (goal: 0 and 0)${approvals.failures.length > 0 ?
                        ` (${approvals.failures.join('; ')})` : ''}`);
    console.log(`${burstInFlight} reads in flight on one session, ${burstRounds} rounds of ${
        burstCallsPerRound}: ${burst.inFlight.rate.toFixed(0)} calls/s (median), ${
        burst.inFlight.calls - burst.inFlight.unanswered} of ${burst.inFlight.calls} answered ` +
                `(goal: all)${burst.inFlight.failures.length > 0 ?
                    ` (${burst.inFlight.failures.join('; ')})` : ''}`);
    console.log(`${burstConnections} connections at once, each sending one read, ${
        burstRounds} rounds: ${burst.connections.read} of ${burst.connections.calls} read, ${
        burst.connections.coded} refused with a code, ${burst.connections.unanswered} ` +
                'unanswered (goal: all read)');
    console.log(`${bridgeHosts} bridge hosts on one credential, ${sessionsPerBridgeHost} ` +
                `sessions each with its event stream: ${bridge.served} of ${bridgeHosts} served ` +
                `(goal: all)${bridge.failures.length > 0 ? ` (${bridge.failures.join('; ')})` : ''}`);
    console.log(`${callsInFlight} in flight, HTTP against stdio calls/s ratio ${
        (inFlight.http.rate / inFlight.stdio.rate).toFixed(2)} (goal: at least 1.00)`);
    // In KiB as well: a session costs little enough that two decimals of a MiB say nothing.
    // A figure that rounds to nothing is printed without a sign.
    const fixed = (value, digits) =>
        (Math.abs(value) < 0.5 * 10 ** -digits ? 0 : value).toFixed(digits);
    const perSession = (kib) => `${fixed(kib / 1024, 3)} MiB (${fixed(kib, 0)} KiB)`;
    console.log(`extra HTTP session: ${perSession(memory.pssPerSession)} PSS of the core, ${
        perSession(memory.rssPerSession)} RSS, median of ${memoryRounds} rounds ` +
                '(goal: at most 1 MiB)');
}

bench.run(main);
