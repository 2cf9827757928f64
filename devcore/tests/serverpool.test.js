'use strict';

// The owner's local MCP servers as the core runs them for agents: one copy per connector and
// profile, shared by every session and command of that profile and ended when idle, changed,
// taken back and with the core; bounded in what a server may ask of the core, so that one that
// floods stalls no one; and failing without sticking. Real processes throughout: the core, and a
// server of the tests' own that floods, stalls, dies and starts slowly.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Withdrawal } = require('../src/agent/Withdrawal');
const { GuardedTransport } = require('../src/mcp/BoundedClient');
const { ProgramTransport } = require('../src/mcp/ProgramTransport');
const { enableKnobs, makeHome, startCore } = require('./support/CoreHarness');
const { agentCore, connectAgent, outcomeOf } = require('./support/McpAgent');

const unruly = path.join(__dirname, 'support', 'UnrulyMcpServer.js');
const unlimited = { enabled: false, units: 100, windowSeconds: 60 };
const tools = ['note', 'flood', 'slow', 'stall', 'progress', 'crash'];
const cli = { clientKind: 'cli' };

function serverParams(id, options, credential) {
    return {
        connectorId: id,
        name: `Server ${id}`,
        connection: {
            transport: 'stdio',
            command: process.execPath,
            args: [unruly, JSON.stringify(options)],
            ...(credential === undefined ? {} : { token_env: 'UNRULY_TOKEN' }),
        },
        authType: credential === undefined ? 'none' : 'bearerToken',
        ...(credential === undefined ? {} : { credential }),
        displayCategory: 'localApps',
    };
}

async function addServer(core, id, options, credential) {
    await core.result('connector.configureMcp', serverParams(id, options, credential));
    let connector = (await core.state()).connectors.find((entry) => entry.id === id);
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: id,
        fingerprint: connector.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    connector = await core.result('connector.discoverMcp', { connectorId: id });
    await core.result('connector.reviewMcp', {
        connectorId: id,
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: connector.mcp.tools.map(
            (tool) => ({ name: tool.definition.name, fingerprint: tool.fingerprint })),
    });
    await grant(core, 'p', id);
}

async function grant(core, profileId, connectorId) {
    await core.result('profile.grantConnector', { profileId, connectorId });
    await core.result('profile.setConnectorOperationPolicy', {
        profileId,
        connectorId,
        deniedOperations: [],
        approvalRequiredOperations: [],
        rateLimit: unlimited,
    });
}

// The pids of the server's starts (discovery's included), and of their helpers.
function started(file) {
    const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n') : [];
    return {
        servers: lines.filter((line) => /^\d+$/.test(line)).map(Number),
        helpers: lines.filter((line) => line.startsWith('helper ')).map((line) => Number(line.slice(7))),
        orphans:
            lines.filter((line) => line.startsWith('orphan ')).map((line) => Number(line.slice(7))),
    };
}

function alive(pid) {
    try {
        process.kill(pid, 0);
    } catch {
        return false;
    }
    // A process that ended and was not reaped yet is gone for every purpose here.
    try {
        return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
        return false;
    }
}

// Waits until `condition()` holds, looking again as the processes change; fails after a limit.
async function eventually(condition, what) {
    for (let attempt = 0; attempt < 300; attempt += 1) {
        if (condition()) {
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.fail(`never: ${what}`);
}

function auditEvents(home, action) {
    return fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8')
        .trim()
        .split('\n')
        .map((line) => JSON.parse(line))
        .filter((event) => event.action === action);
}

function pidOf(result) {
    assert.equal(outcomeOf(result), 'ok', JSON.stringify(result));
    return result.structuredContent.pid;
}

test('one copy of a server per profile serves every session and command, and ends when it should',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         enableKnobs(home, { mcpServerIdleMilliseconds: 600000 });
         const pids = path.join(home, 'pids.txt');
         await addServer(core, 'pool', { pids, helper: true });
         await core.result('network.set', { update: { cli: { enabled: true } } });
         const discovery = started(pids);
         assert.equal(discovery.servers.length, 1);
         await eventually(
             () => [...discovery.servers, ...discovery.helpers].every((pid) => !alive(pid)),
             'the discovery\'s server and what it started end');

         // Four commands, then three sessions, of one profile: one copy.
         const seen = new Set();
         for (let command = 0; command < 4; command += 1) {
             seen.add(pidOf(await core.result('cli.call', {
                 token, connectorId: 'pool', operationId: 'mcp.tools.note', arguments: { command },
             }, cli)));
         }
         const sessions = [];
         for (const clientId of ['agent-1', 'agent-2', 'agent-3']) {
             sessions.push(await connectAgent(t, core, token, clientId));
         }
         for (const session of sessions) {
             seen.add(pidOf(await session.callTool({ name: 'pool__note', arguments: {} })));
         }
         assert.equal(seen.size, 1);
         const [shared] = seen;
         assert.equal(started(pids).servers.filter(alive).length, 1);

         // Calls side by side on the copy each get their own answer.
         const tags = ['a', 'b', 'c', 'd', 'e', 'f'];
         const answers = await Promise.all(tags.map((tag, index) => sessions[index % 3].callTool(
             { name: 'pool__progress', arguments: { steps: 5, tag } })));
         assert.deepEqual(answers.map((answer) => answer.content[0].text), tags);
         assert.ok(answers.every((answer) => answer.structuredContent.pid === shared));

         // Another profile gets a copy of its own.
         await core.result(
             'setup.readOnly', { profileId: 'q', name: 'Other', source: { kind: 'sample' } });
         const other = await core.result('setup.issueCredential',
                                         { id: 'q-credential', name: 'Other', accessProfileId: 'q' });
         await grant(core, 'q', 'pool');
         const otherSession = await connectAgent(t, core, other.token, 'agent-q');
         const otherPid = pidOf(await otherSession.callTool({ name: 'pool__note', arguments: {} }));
         assert.notEqual(otherPid, shared);
         assert.equal(started(pids).servers.filter(alive).length, 2);
         const helperOf = (pid) => started(pids).helpers[started(pids).servers.indexOf(pid)];

         // Taken back from that profile: its copy ends, with what it started; the other stays.
         const otherHelper = helperOf(otherPid);
         await core.result('profile.revokeConnector', { profileId: 'q', connectorId: 'pool' });
         await eventually(() => !alive(otherPid) && !alive(otherHelper), 'the taken copy ends');
         assert.ok(alive(shared));

         // A session that ends leaves the copy to the others.
         await core.result('client.disconnect', {}, { clientKind: 'mcp_stdio', clientId: 'agent-1' });
         assert.equal(pidOf(await sessions[1].callTool({ name: 'pool__note', arguments: {} })),
                      shared);

         // Idle for longer than the owner's setting: it ends, and the next call starts another.
         enableKnobs(home, { mcpServerIdleMilliseconds: 200 });
         assert.equal(pidOf(await sessions[1].callTool({ name: 'pool__note', arguments: {} })),
                      shared);
         await eventually(() => !alive(shared), 'the idle copy ends');
         enableKnobs(home, { mcpServerIdleMilliseconds: 600000 });
         const next = pidOf(await sessions[2].callTool({ name: 'pool__note', arguments: {} }));
         assert.notEqual(next, shared);

         // The owner withdraws the launch approval: the copy ends at once.
         const connector = (await core.state()).connectors.find((entry) => entry.id === 'pool');
         await core.result('connector.reviewLocalMcpLaunch', {
             connectorId: 'pool',
             fingerprint: connector.mcp.localLaunchReview.fingerprint,
             approved: false,
         });
         await eventually(() => !alive(next), 'the changed connector\'s copy ends');
         await core.result('connector.reviewLocalMcpLaunch', {
             connectorId: 'pool',
             fingerprint: connector.mcp.localLaunchReview.fingerprint,
             approved: true,
         });

         // The core ends: so does every copy, with what it started.
         const last = pidOf(await sessions[2].callTool({ name: 'pool__note', arguments: {} }));
         const lastHelper = helperOf(last);
         assert.ok(alive(lastHelper));
         await core.close();
         await eventually(() => !alive(last) && !alive(lastHelper), 'the core\'s copies end');
         const everyStart = started(pids);
         assert.ok([...everyStart.servers, ...everyStart.helpers].every((pid) => !alive(pid)));
         // Discovery, the shared copy, the other profile's, and one each after idle and change.
         assert.equal(everyStart.servers.length, 5);
     });

test('a server that floods the core with requests of its own is stopped; everyone else is answered',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const pids = path.join(home, 'pids.txt');
         await addServer(core, 'flood', { pids });
         await core.result('connector.configureMcp', {
             connectorId: 'calm',
             name: 'Server calm',
             connection: { transport: 'stdio', command: process.execPath,
                           args: [unruly, JSON.stringify({})] },
             authType: 'none',
             displayCategory: 'localApps',
         });
         const calm = (await core.state()).connectors.find((entry) => entry.id === 'calm');
         await core.result('connector.reviewLocalMcpLaunch', {
             connectorId: 'calm',
             fingerprint: calm.mcp.localLaunchReview.fingerprint,
             approved: true,
         });
         const discovered = await core.result('connector.discoverMcp', { connectorId: 'calm' });
         await core.result('connector.reviewMcp', {
             connectorId: 'calm',
             reviewFingerprint: discovered.mcpReviewFingerprint,
             accessMode: 'all',
             tools: [],
         });
         await grant(core, 'p', 'calm');
         const flooded = await connectAgent(t, core, token, 'agent-flooded');
         const bystander = await connectAgent(t, core, token, 'agent-bystander');
         const flooder = pidOf(await flooded.callTool({ name: 'flood__note', arguments: {} }));
         pidOf(await bystander.callTool({ name: 'calm__note', arguments: {} }));
         const memoryBefore = peakMemory(core.child.pid);

         const flooding = flooded.callTool({ name: 'flood__flood', arguments: { count: 100000 } });
         // The owner and another session are answered while the server floods; each wait of the
         // harness is bounded, and the core that answered every ping first took over a minute.
         await core.state();
         pidOf(await bystander.callTool({ name: 'calm__note', arguments: {} }));
         const answer = await flooding;
         assert.equal(outcomeOf(answer), 'core_mcp_unavailable');
         assert.match(answer.content[0].text, /asked more of Quorvel than it answers/);
         await eventually(() => !alive(flooder), 'the flooding server ends');
         // One audit event says so, naming the server, the profile and the bound.
         const stops = auditEvents(home, 'mcp.server_stop');
         assert.equal(stops.length, 1);
         assert.deepEqual(
             [stops[0].connectorId, stops[0].accessProfileId, stops[0].allowedOrDenied,
              stops[0].metadata.refused, stops[0].metadata.processId],
             ['flood', 'p', 'denied', 100, flooder]);
         assert.match(stops[0].denialReason, /at most 16 of its requests at once and 50 messages/);
         // The core held on to nothing of the flood.
         assert.ok(peakMemory(core.child.pid) - memoryBefore < 64 * 1024,
                   `${peakMemory(core.child.pid) - memoryBefore} KiB more at the peak`);
         // The next call starts the server afresh; the calm one was never touched.
         const again = pidOf(await flooded.callTool({ name: 'flood__note', arguments: {} }));
         assert.notEqual(again, flooder);
         assert.equal(started(pids).servers.filter(alive).length, 1);
     });

// The most memory the process has held, in KiB.
function peakMemory(pid) {
    return Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

test('discovery runs a server under the same bounds', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    // A server that floods as it starts: it writes its pings before it reads anything.
    const flooding = path.join(home, 'flooding-server.js');
    fs.writeFileSync(flooding, `
        for (let index = 0; index < 100000; index += 1) {
            process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: index, method: 'ping' }) + '\\n');
        }
        process.stdin.resume();
    `);
    await core.result('connector.configureMcp', {
        connectorId: 'flood',
        name: 'Flood',
        connection: { transport: 'stdio', command: process.execPath, args: [flooding] },
        authType: 'none',
        displayCategory: 'localApps',
    });
    const connector = (await core.state()).connectors.find((entry) => entry.id === 'flood');
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: 'flood',
        fingerprint: connector.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    const error = await core.error('connector.discoverMcp', { connectorId: 'flood' });
    assert.equal(error.code, 'core_mcp_unavailable');
    assert.match(error.message, /asked more of Quorvel than it answers/);
    const stops = auditEvents(home, 'mcp.server_stop');
    assert.deepEqual(stops.map((event) => [event.connectorId, event.metadata.refused]),
                     [['flood', 100]]);
});

test('a start whose tool list fails is not kept: the next call starts the server afresh',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const pids = path.join(home, 'pids.txt');
         const notReady = path.join(home, 'not-ready');
         await addServer(core, 'late', { pids, listFailsWhile: notReady });
         const agent = await connectAgent(t, core, token);
         fs.writeFileSync(notReady, '');
         const refused = await agent.callTool({ name: 'late__note', arguments: {} });
         assert.equal(outcomeOf(refused), 'core_mcp_tool_error');
         fs.rmSync(notReady);
         const answered = await agent.callTool({ name: 'late__note', arguments: {} });
         assert.equal(outcomeOf(answered), 'ok');
         // The failed start was ended; only the one that answered runs.
         await eventually(() => started(pids).servers.filter(alive).length === 1,
                          'one copy runs');
     });

test('a call not answered in time is core_mcp_timeout; only a server that failed is restarted',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         enableKnobs(home, { mcpRequestLimitMilliseconds: 4000 });
         const pids = path.join(home, 'pids.txt');
         await addServer(core, 'late', { pids });
         const agent = await connectAgent(t, core, token);
         const first = pidOf(await agent.callTool({ name: 'late__note', arguments: {} }));

         // Slow, but still answering: the same server goes on.
         const slow = await agent.callTool({ name: 'late__slow', arguments: { milliseconds: 8000 } });
         assert.equal(outcomeOf(slow), 'core_mcp_timeout');
         assert.equal(pidOf(await agent.callTool({ name: 'late__note', arguments: {} })), first);
         // The command line is answered the same.
         await core.result('network.set', { update: { cli: { enabled: true } } });
         const command = await core.call('cli.call', {
             token, connectorId: 'late', operationId: 'mcp.tools.slow',
             arguments: { milliseconds: 8000 },
         }, cli);
         assert.equal(command.error?.code, 'core_mcp_timeout');
         assert.equal(pidOf(await agent.callTool({ name: 'late__note', arguments: {} })), first);

         // Deaf to everything: it is ended, and a call after it starts it afresh.
         const stalled = await agent.callTool({ name: 'late__stall', arguments: {} });
         assert.equal(outcomeOf(stalled), 'core_mcp_timeout');
         await eventually(() => !alive(first), 'the stalled server ends');
         const outcomes = [];
         let answer;
         do {
             answer = await agent.callTool({ name: 'late__note', arguments: {} });
             outcomes.push(outcomeOf(answer));
         } while (outcomeOf(answer) !== 'ok' && outcomes.length < 5);
         assert.notEqual(pidOf(answer), first, outcomes.join());
         const events = auditEvents(home, 'tools/call')
                            .filter((event) => event.metadata?.code !== undefined);
         assert.ok(events.some((event) => event.metadata.code === 'core_mcp_timeout'));
     });

test('a server that exits while a child of its own holds its output has ended, with the child',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         // Far longer than the test waits: an answer is the server's end, not a time-out.
         enableKnobs(home, { mcpRequestLimitMilliseconds: 60000 });
         const pids = path.join(home, 'pids.txt');
         await addServer(core, 'unruly', { pids });
         const agent = await connectAgent(t, core, token);
         let server = pidOf(await agent.callTool({ name: 'unruly__note', arguments: {} }));
         for (const setsid of [false, true]) {
             const name = setsid ? 'in a session of its own' : 'in the server\'s group';
             const orphaned =
                 await agent.callTool({ name: 'unruly__orphan', arguments: { setsid } });
             assert.equal(outcomeOf(orphaned), 'core_mcp_unavailable', name);
             const orphan = started(pids).orphans.at(-1);
             await eventually(() => !alive(orphan), `${name}: the child holding the output ends`);
             const next = pidOf(await agent.callTool({ name: 'unruly__note', arguments: {} }));
             assert.notEqual(next, server, name);
             server = next;
         }

         // A server that stays, with such a child, at the core's shutdown: both end.
         assert.equal(outcomeOf(await agent.callTool(
             { name: 'unruly__orphan', arguments: { setsid: true, stay: true } })), 'ok');
         const kept = started(pids).orphans.at(-1);
         assert.ok(alive(kept));
         await core.result('core.shutdown');
         await eventually(() => !alive(server) && !alive(kept), 'ended with the core');
     });

// What a server may ask of the core, with a clock of the test's own: a fake link stands for the
// server, which sends what each row says and hears what the core answers.
test('a server\'s own requests and messages are held to their bounds', async () => {
    const ping = (id) => ({ jsonrpc: '2.0', id, method: 'ping' });
    const note = { jsonrpc: '2.0', method: 'notifications/message', params: {} };
    const rows = [
        {
            label: 'at most 16 requests wait for the core at once',
            steps: (link) => {
                for (let id = 0; id < 17; id += 1) {
                    link.fromServer(ping(id));
                }
                // One answered makes room for one more.
                link.guard.send({ jsonrpc: '2.0', id: 0, result: {} });
                link.fromServer(ping(17));
            },
            passed: 17,
            refusedIds: [16],
        },
        {
            label: 'a clock set back an hour costs none of the messages',
            steps: (link) => {
                link.now -= 3600 * 1000;
                for (let index = 0; index < 10; index += 1) {
                    link.fromServer(note);
                }
            },
            passed: 10,
            refusedIds: [],
        },
        {
            label: 'at most 50 messages a second, and more as time passes',
            steps: (link) => {
                for (let index = 0; index < 51; index += 1) {
                    link.fromServer(note);
                }
                link.now += 100;
                for (let index = 0; index < 6; index += 1) {
                    link.fromServer(note);
                }
            },
            passed: 55,
            refusedIds: [],
        },
        {
            label: 'an answer to something the core asked passes; one to nothing is dropped',
            steps: (link) => {
                link.guard.send({ jsonrpc: '2.0', id: 7, method: 'tools/list', params: {} });
                link.fromServer({ jsonrpc: '2.0', id: 7, result: { tools: [] } });
                link.fromServer({ jsonrpc: '2.0', id: 7, result: { tools: [] } });
                link.fromServer({ jsonrpc: '2.0', id: '7', error: { code: 1, message: 'x' } });
            },
            passed: 1,
            refusedIds: [],
        },
        {
            label: 'refusals a second apart are not one flood',
            steps: (link) => {
                for (let round = 0; round < 3; round += 1) {
                    for (let index = 0; index < 149; index += 1) {
                        link.fromServer(note);
                    }
                    link.now += 1001;
                }
            },
            passed: 50 + 2 * 50,
            refusedIds: [],
        },
        {
            label: 'a request id the core has not answered yet is not taken twice',
            steps: (link) => {
                link.fromServer(ping(1));
                link.fromServer(ping(1));
                link.fromServer(ping('1'));
            },
            passed: 2,
            refusedIds: [1],
        },
    ];
    for (const row of rows) {
        const link = fakeLink();
        row.steps(link);
        // Answers reach the client a microtask later (see BoundedClient.js).
        await new Promise((resolve) => setImmediate(resolve));
        assert.equal(link.passed.length, row.passed, row.label);
        assert.deepEqual(link.refusals.map((message) => message.id), row.refusedIds, row.label);
        assert.ok(link.refusals.every((message) => message.error.code === -32005), row.label);
        assert.equal(link.stops.length, 0, row.label);
    }

    // Lines that are no message at all count as refused.
    const garbled = fakeLink();
    for (let line = 0; line < 100; line += 1) {
        garbled.inner.onerror(Object.assign(new Error('not JSON'), { unreadableLine: true }));
    }
    assert.deepEqual(garbled.stops.map((stop) => stop.refused), [100]);

    // Refused 100 times: stopped, told once, and deaf from then on.
    const link = fakeLink();
    for (let id = 0; id < 1000; id += 1) {
        link.fromServer(ping(id));
    }
    assert.equal(link.passed.length, 16);
    assert.equal(link.refusals.length, 99);
    assert.deepEqual(link.stops.map((stop) => stop.refused), [100]);
    assert.equal(link.closed, 1);
    await assert.rejects(link.guard.send(ping(5000)));
});

function fakeLink() {
    const link = { passed: [], refusals: [], stops: [], closed: 0, now: 1000 };
    const inner = {
        start: async () => {},
        send: async (message) => {
            if (message.error) {
                link.refusals.push(message);
            }
        },
        close: async () => {
            link.closed += 1;
        },
    };
    link.guard = new GuardedTransport(inner, {
        clock: () => link.now,
        onStopped: (details) => link.stops.push(details),
    });
    link.guard.onmessage = (message) => link.passed.push(message);
    link.guard.start();
    link.fromServer = (message) => inner.onmessage(message);
    link.inner = inner;
    return link;
}

test('what the core writes to a program that reads slowly waits in one queue, in order',
     async (t) => {
         // Reads nothing until it has been written to for a while, then echoes every line.
         const echo = new ProgramTransport({
             command: process.execPath,
             args: ['-e', 'setTimeout(() => process.stdin.pipe(process.stdout), 300)'],
         });
         const received = [];
         const all = new Promise((resolve) => {
             echo.onmessage = (message) => {
                 received.push(message.params.n);
                 if (received.length === 100000) {
                     resolve();
                 }
             };
         });
         await echo.start();
         t.after(() => echo.close());
         const listeners = echo.child.stdin.listenerCount('drain');
         let mostListeners = listeners;
         for (let n = 0; n < 100000; n += 1) {
             await echo.send({ jsonrpc: '2.0', method: 'notifications/test', params: { n } });
             mostListeners = Math.max(mostListeners, echo.child.stdin.listenerCount('drain'));
         }
         assert.ok(echo.queuedBytes > 0, 'the program was behind');
         assert.equal(mostListeners, listeners);
         await all;
         assert.ok(received.every((n, index) => n === index));

         // A program that reads nothing is failed once it is behind by more than the bound.
         const deaf = new ProgramTransport(
             { command: process.execPath, args: ['-e', 'setInterval(() => {}, 1000)'] },
             { maximumQueuedBytes: 1024 * 1024 });
         const errors = [];
         deaf.onerror = (error) => errors.push(error.message);
         const ended = new Promise((resolve) => {
             deaf.onclose = resolve;
         });
         await deaf.start();
         let refused = 0;
         for (let n = 0; n < 100000 && refused === 0; n += 1) {
             await deaf.send({ jsonrpc: '2.0', method: 'notifications/test', params: { n } })
                 .catch(() => {
                     refused += 1;
                 });
         }
         assert.equal(refused, 1);
         assert.deepEqual(errors, ['The MCP program does not read what it is sent.']);
         await ended;
     });

test('what the core sends a program just before ending it reaches the program', async (t) => {
    const file = path.join(makeHome(t), 'heard.txt');
    const program = new ProgramTransport({
        command: process.execPath,
        args: ['-e', `process.stdin.pipe(require('fs').createWriteStream(${JSON.stringify(file)}))`],
    });
    await program.start();
    // The program must be running before it is ended: on a loaded machine a fresh node can take
    // longer to reach its script than the grace the core gives a program to end, and what is
    // checked here is what the core sends, not how fast a program starts.
    while (!fs.existsSync(file)) {
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const sent = [1, 2, 3].map((n) => ({ jsonrpc: '2.0', method: 'notifications/test', params: { n } }));
    for (const message of sent) {
        program.send(message);
    }
    await program.close();
    assert.deepEqual(
        fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line)), sent);
});

test('calls side by side on one copy keep their own progress, cancellation and answer',
     async (t) => {
         const { ServerPool } = require('../src/agent/providers/ServerPool');
         const { digest, toolDefinition } = require('../src/catalogue/McpTools');
         const home = makeHome(t);
         const pids = path.join(home, 'pids.txt');
         const pool = new ServerPool({ definitionOf: { digest, toolDefinition } });
         t.after(() => pool.closeAll());
         const connection = { transport: 'stdio', command: process.execPath,
                              args: [unruly, JSON.stringify({ pids })] };
         const definitions = await pool.listTools({
             target: { profileId: 'p', connectorId: 'c', identity: 'one', connection },
             limit: 10000,
         });
         const target = (tool) => ({
             profileId: 'p', connectorId: 'c', identity: 'one', connection,
             fingerprint: digest(definitions.get(tool)),
         });
         const heard = new Map();
         const progress = (tag) => pool.call({
             target: target('progress'), tool: 'progress', arguments: { steps: 4, tag },
             limit: 10000,
             onProgress: (update) => heard.set(tag, [...(heard.get(tag) ?? []), update.message]),
         });
         const withdrawn = new AbortController();
         const cancelled = pool.call({
             target: target('slow'), tool: 'slow', arguments: { milliseconds: 60000 },
             limit: 10000, signal: withdrawn.signal,
         });
         const answers = Promise.all(['x', 'y', 'z'].map(progress));
         withdrawn.abort();
         await assert.rejects(cancelled);
         assert.deepEqual((await answers).map((answer) => answer.content[0].text), ['x', 'y', 'z']);
         for (const tag of ['x', 'y', 'z']) {
             assert.deepEqual(heard.get(tag), [tag, tag, tag, tag]);
         }
         assert.equal(started(pids).servers.length, 1);
         assert.equal(pool.running.length, 1);
     });

test('a new token for the server ends the copies started with the old one', async (t) => {
    const { home, core, token } = await agentCore(t);
    const pids = path.join(home, 'pids.txt');
    await addServer(core, 'keyed', { pids }, 'first-token');
    const agent = await connectAgent(t, core, token);
    const first = pidOf(await agent.callTool({ name: 'keyed__note', arguments: {} }));
    await core.result('connector.configureMcp', serverParams('keyed', { pids }, 'second-token'));
    await eventually(() => !alive(first), 'the copy with the old token ends');
    const second = pidOf(await agent.callTool({ name: 'keyed__note', arguments: {} }));
    assert.notEqual(second, first);
    assert.equal(started(pids).servers.filter(alive).length, 1);
});

test('a server slower to start than a call may wait goes on starting for the next call',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const pids = path.join(home, 'pids.txt');
         const slowStart = path.join(home, 'slow-start');
         await addServer(core, 'sluggish', { pids, startAfterWhile: slowStart, startAfter: 6000 });
         enableKnobs(home, { mcpRequestLimitMilliseconds: 4000 });
         fs.writeFileSync(slowStart, '');
         const agent = await connectAgent(t, core, token);
         const first = await agent.callTool({ name: 'sluggish__note', arguments: {} });
         assert.equal(outcomeOf(first), 'core_mcp_timeout');
         const outcomes = [];
         let answer;
         do {
             answer = await agent.callTool({ name: 'sluggish__note', arguments: {} });
             outcomes.push(outcomeOf(answer));
         } while (outcomeOf(answer) !== 'ok' && outcomes.length < 5);
         // The one start that was begun answered; no other was made.
         assert.equal(outcomeOf(answer), 'ok', outcomes.join());
         assert.equal(started(pids).servers.length, 2, 'discovery\'s and the one start');
     });

test('a copy ends once idle for the whole idle time, counted from its last call\'s end', (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const { ServerPool } = require('../src/agent/providers/ServerPool');
    let now = 0;
    let idle = 1000;
    const pool = new ServerPool({
        definitionOf: {}, idleMilliseconds: () => idle, elapsed: () => now,
    });
    const copy = {
        key: 'copy', calls: 0, retired: false, idleTimer: undefined, client: { close() {} },
    };
    pool.copies.set(copy.key, copy);
    const pass = (milliseconds) => {
        now += milliseconds;
        t.mock.timers.tick(milliseconds);
    };
    const use = () => {
        pool.busy(copy);
        pool.done(copy);
    };

    // Used again and again inside the idle time: it stays, however often its timer runs out.
    use();
    for (let step = 0; step < 5; ++step) {
        pass(600);
        use();
    }
    assert.equal(copy.retired, false);
    // Its timer runs out while a call runs: it stays, and the call's end counts afresh.
    pool.busy(copy);
    pass(3000);
    assert.equal(copy.retired, false);
    pool.done(copy);
    pass(999);
    assert.equal(copy.retired, false);
    pass(1);
    assert.equal(copy.retired, true);

    // A shorter idle time set while a longer one runs counts from the last call's end.
    const next = { ...copy, key: 'next', retired: false, idleTimer: undefined };
    pool.copies.set(next.key, next);
    pool.busy(next);
    pool.done(next);
    pass(100);
    idle = 200;
    pool.busy(next);
    pool.done(next);
    pass(199);
    assert.equal(next.retired, false);
    pass(1);
    assert.equal(next.retired, true);
    assert.equal(pool.copies.size, 0);
});

test('what a program writes is taken as a message only when it is one', async () => {
    // Each line the program writes, and whether the core takes it as a message.
    const rows = [
        ['an answer with a result', { jsonrpc: '2.0', id: 1, result: { content: [] } }, true],
        ['an answer to a text id', { jsonrpc: '2.0', id: 'a', result: {} }, true],
        ['an answer whose result says more of itself', {
            jsonrpc: '2.0', id: 2, result: { _meta: { note: 'x' } },
        }, true],
        ['an error', { jsonrpc: '2.0', id: 3, error: { code: -32601, message: 'No' } }, true],
        ['a notification', { jsonrpc: '2.0', method: 'notifications/test' }, true],
        ['an answer with a member more', { jsonrpc: '2.0', id: 4, result: {}, more: 1 }, false],
        ['an answer of another version', { jsonrpc: '1.0', id: 5, result: {} }, false],
        ['an answer whose id is a fraction', { jsonrpc: '2.0', id: 1.5, result: {} }, false],
        ['an answer whose result is a list', { jsonrpc: '2.0', id: 6, result: [] }, false],
        ['an answer whose result says more of itself wrongly', {
            jsonrpc: '2.0', id: 7, result: { _meta: 'x' },
        }, false],
        ['a list', [{ jsonrpc: '2.0', id: 8, result: {} }], false],
        ['no JSON', 'not json', false],
        ['an answer whose line ends in a carriage return',
         '{"jsonrpc":"2.0","id":9,"result":{"content":[]}}\r', true],
        ['an answer with a carriage return inside its text',
         '{"jsonrpc":"2.0","id":10,"result":{"content":[{"type":"text","text":"a\\r"}]}}\r', true],
    ];
    const lines = rows.map(([, value]) => (typeof value === 'string' ? value : JSON.stringify(value)));
    const program = new ProgramTransport({
        command: process.execPath,
        args: ['-e', `process.stdout.write(${JSON.stringify(`${lines.join('\n')}\n`)})`],
    });
    const taken = [];
    let unreadable = 0;
    program.onmessage = (message) => taken.push(message);
    program.onerror = (error) => {
        if (error.unreadableLine) {
            unreadable += 1;
        }
    };
    const ended = new Promise((resolve) => {
        program.onclose = resolve;
    });
    await program.start();
    await ended;
    const expected = rows.filter(([, , message]) => message)
        .map(([, value]) => (typeof value === 'string' ? JSON.parse(value.slice(0, -1)) : value));
    assert.deepEqual(taken, expected);
    assert.equal(unreadable, rows.length - expected.length);
});

// A server of the test's own behind a BoundedClient: it greets, lists one tool `checked` with an
// output schema and one `plain` without, and answers each tools/call as `answer(request)` says
// (a message to send back, or nothing). What the core sends it is kept.
async function scriptedClient(answer) {
    const { BoundedClient } = require('../src/mcp/BoundedClient');
    const sent = [];
    const inner = {
        start: async () => {},
        close: async () => {
            inner.onclose?.();
        },
        send: async (message) => {
            sent.push(message);
            const reply = (body) => queueMicrotask(
                () => inner.onmessage?.({ jsonrpc: '2.0', id: message.id, ...body }));
            if (message.method === 'initialize') {
                reply({
                    result: {
                        protocolVersion: message.params.protocolVersion,
                        capabilities: { tools: {} },
                        serverInfo: { name: 'scripted', version: '1.0.0' },
                    },
                });
            } else if (message.method === 'tools/list') {
                const schema = { type: 'object' };
                reply({
                    result: {
                        tools: [
                            { name: 'plain', inputSchema: schema },
                            {
                                name: 'checked',
                                inputSchema: schema,
                                outputSchema: {
                                    type: 'object',
                                    properties: { n: { type: 'number' } },
                                    required: ['n'],
                                },
                            },
                        ],
                    },
                });
            } else if (message.method === 'tools/call') {
                const body = answer(message);
                if (body !== undefined) {
                    reply(body);
                }
            }
        },
    };
    const client = new BoundedClient(undefined, undefined, { transport: inner });
    await client.connect();
    await client.listTools();
    return { client, sent, inner };
}

test('a tool call made past the SDK\'s client ends as the client\'s own call ends', async () => {
    const ok = (result) => () => ({ result });
    const rows = [
        ['an ordinary result', 'plain', ok({ content: [{ type: 'text', text: 'hi' }] })],
        ['a result with a member of its own', 'plain', ok({ content: [], more: { a: 1 } })],
        ['a tool error', 'plain', ok({ content: [{ type: 'text', text: 'no' }], isError: true })],
        ['a result of the wrong shape', 'plain', ok({ content: 'not a list' })],
        // Text results are taken as they are; everything short of one is parsed.
        ['several texts', 'plain',
         ok({ content: [{ type: 'text', text: 'a' }, { type: 'text', text: '' }] })],
        ['a text with a member more', 'plain',
         ok({ content: [{ type: 'text', text: 'a', more: 1 }] })],
        ['a text with annotations', 'plain',
         ok({ content: [{ type: 'text', text: 'a', annotations: { priority: 1 } }] })],
        ['a text with wrong annotations', 'plain',
         ok({ content: [{ type: 'text', text: 'a', annotations: { priority: 'high' } }] })],
        ['a text that is no text', 'plain', ok({ content: [{ type: 'text', text: 1 }] })],
        ['an image', 'plain',
         ok({ content: [{ type: 'image', data: 'AA==', mimeType: 'image/png' }] })],
        ['a block of no kind', 'plain', ok({ content: [{ text: 'a' }] })],
        ['a failure said otherwise than yes or no', 'plain',
         ok({ content: [{ type: 'text', text: 'a' }], isError: 'yes' })],
        ['no content', 'plain', ok({ isError: false })],
        ['a result naming its prototype', 'plain',
         () => ({ result: JSON.parse('{"content":[],"__proto__":{"isError":true}}') })],
        ['a text naming its prototype', 'plain',
         () => ({ result: JSON.parse('{"content":[{"type":"text","text":"a","__proto__":{}}]}') })],
        ['a refusal', 'plain', () => ({ error: { code: -32602, message: 'Bad', data: { x: 1 } } })],
        ['a refusal in the tool\'s own range', 'plain',
         () => ({ error: { code: 7, message: 'Odd' } })],
        ['structured content that fits', 'checked',
         ok({ content: [], structuredContent: { n: 1 } })],
        ['structured content that does not fit', 'checked',
         ok({ content: [], structuredContent: { n: 'one' } })],
        ['no structured content where the tool has a schema', 'checked', ok({ content: [] })],
        ['a failure where the tool has a schema', 'checked', ok({ content: [], isError: true })],
        ['no answer in time', 'plain', () => undefined, { timeout: 30 }],
        ['withdrawn while it runs', 'plain', () => undefined, { withdraw: 'gone' }],
        ['withdrawn before it starts', 'plain', ok({ content: [] }), { withdrawFirst: 'early' }],
        ['the link ends while it runs', 'plain', () => undefined, { closeLink: true }],
    ];
    // How a call ended, as a caller can tell: the result, or what it failed with.
    const outcome = async (call) => {
        try {
            return { result: await call };
        } catch (error) {
            return {
                failed: error?.constructor?.name, code: error?.code, message: error?.message,
                data: error?.data, reason: typeof error === 'string' ? error : undefined,
            };
        }
    };
    // What the core sent the server for the call, its own id left out.
    const toServer = (sent) => sent
        .filter((message) => message.method === 'tools/call' ||
                    message.method === 'notifications/cancelled')
        .map((message) => ({
            method: message.method,
            params: message.method === 'tools/call' ?
                message.params :
                { reason: message.params.reason, samerequest: message.params.requestId ===
                      sent.find((other) => other.method === 'tools/call')?.id },
        }));
    const seen = new Map();
    for (const [label, tool, answer, how = {}] of rows) {
        const ends = [];
        // Past the client, withdrawn by an AbortController and by a call's own Withdrawal;
        // then the client's own call.
        for (const [direct, Controller] of [
            [true, AbortController], [true, Withdrawal], [false, AbortController]]) {
            const { client, sent, inner } = await scriptedClient(answer);
            const controller = new Controller();
            if (how.withdrawFirst) {
                controller.abort(how.withdrawFirst);
            }
            const options = { timeout: how.timeout ?? 5000, signal: controller.signal };
            const args = { text: 'x' };
            const call = direct ?
                client.callTool(tool, args, options) :
                client.client.callTool({ name: tool, arguments: args }, undefined, options);
            if (how.withdraw) {
                setImmediate(() => controller.abort(how.withdraw));
            }
            if (how.closeLink) {
                setImmediate(() => inner.close());
            }
            ends.push({ outcome: await outcome(call), sent: toServer(sent) });
            assert.equal(client.directCalls.size, 0, label);
            assert.equal(client.transport.directAnswers.size, 0, label);
            await client.close();
        }
        assert.deepEqual(ends[0], ends[2], label);
        assert.deepEqual(ends[1], ends[2], label);
        seen.set(label, ends[0]);
    }
    // And they end as a call should.
    const cancelled = (reason) => [
        { method: 'tools/call', params: { name: 'plain', arguments: { text: 'x' } } },
        { method: 'notifications/cancelled', params: { reason, samerequest: true } },
    ];
    assert.deepEqual(seen.get('an ordinary result').outcome.result.content,
                     [{ type: 'text', text: 'hi' }]);
    assert.equal(seen.get('a result of the wrong shape').outcome.result, undefined);
    assert.deepEqual(seen.get('several texts').outcome.result,
                     { content: [{ type: 'text', text: 'a' }, { type: 'text', text: '' }] });
    assert.deepEqual(seen.get('a text with a member more').outcome.result,
                     { content: [{ type: 'text', text: 'a' }] });
    assert.deepEqual(seen.get('no content').outcome.result, { content: [], isError: false });
    for (const label of ['a text with wrong annotations', 'a text that is no text',
                         'a failure said otherwise than yes or no']) {
        assert.equal(seen.get(label).outcome.result, undefined, label);
    }
    assert.deepEqual(seen.get('a refusal').outcome,
                     { failed: 'McpError', code: -32602, message: 'MCP error -32602: Bad',
                       data: { x: 1 }, reason: undefined });
    assert.equal(seen.get('structured content that does not fit').outcome.code, -32602);
    assert.equal(seen.get('no structured content where the tool has a schema').outcome.code,
                 -32600);
    assert.equal(seen.get('no answer in time').outcome.code, -32001);
    assert.deepEqual(seen.get('no answer in time').sent,
                     cancelled('McpError: MCP error -32001: Request timed out'));
    assert.deepEqual(seen.get('withdrawn while it runs').sent, cancelled('gone'));
    assert.deepEqual(seen.get('withdrawn before it starts'),
                     { outcome: { failed: 'String', code: undefined, message: undefined,
                                  data: undefined, reason: 'early' },
                       sent: [] });
    assert.equal(seen.get('the link ends while it runs').outcome.code, -32000);
});

test('a call\'s withdrawal is heard as an AbortController\'s abort is', () => {
    // What the listeners of each kind of controller hear, and what the signal says.
    const heardBy = (Controller) => {
        const heard = [];
        const controller = new Controller();
        const { signal } = controller;
        const first = () => heard.push('first');
        const removed = () => heard.push('removed');
        signal.addEventListener('abort', first);
        signal.addEventListener('abort', first);
        signal.addEventListener('abort', removed);
        signal.addEventListener('abort', (event) => heard.push(`event ${event.type}`));
        signal.removeEventListener('abort', removed);
        signal.addEventListener('other', () => heard.push('other'));
        heard.push(`before: ${signal.aborted}`);
        signal.throwIfAborted();
        controller.abort('why');
        controller.abort('again');
        signal.addEventListener('abort', () => heard.push('late'));
        heard.push(`after: ${signal.aborted} ${signal.reason}`);
        try {
            signal.throwIfAborted();
        } catch (reason) {
            heard.push(`thrown: ${reason}`);
        }
        const unexplained = new Controller();
        unexplained.abort();
        heard.push(`unexplained: ${unexplained.signal.reason.name}`);
        return heard;
    };
    assert.deepEqual(heardBy(Withdrawal), heardBy(AbortController));
});

// A client of a scripted server whose tools/list answers `page(cursor)` ({tools, nextCursor}),
// and whose tool "checked" answers with `structured` as its structured content.
async function listingClient(page, structured = { n: 1 }) {
    const { BoundedClient } = require('../src/mcp/BoundedClient');
    const asked = [];
    const inner = {
        start: async () => {},
        close: async () => inner.onclose?.(),
        send: async (message) => {
            const reply = (body) => queueMicrotask(
                () => inner.onmessage?.({ jsonrpc: '2.0', id: message.id, ...body }));
            if (message.method === 'initialize') {
                reply({ result: {
                    protocolVersion: message.params.protocolVersion,
                    capabilities: { tools: {} },
                    serverInfo: { name: 'scripted', version: '1.0.0' },
                } });
            } else if (message.method === 'tools/list') {
                asked.push(message.params?.cursor ?? null);
                reply({ result: page(message.params?.cursor) });
            } else if (message.method === 'tools/call') {
                reply({ result: { content: [], structuredContent: structured } });
            }
        },
    };
    const client = new BoundedClient(undefined, undefined, { transport: inner });
    await client.connect();
    return { client, asked };
}

// Pages of `size` tools named "tool-<n>", `total` in all, each described with `characters`.
function pagesOf(size, total, characters = 10) {
    return (cursor) => {
        const from = Number(cursor ?? 0);
        const to = Math.min(total, from + size);
        return {
            tools: Array.from({ length: to - from }, (unused, index) => ({
                name: `tool-${from + index}`,
                description: 'd'.repeat(characters),
                inputSchema: { type: 'object' },
            })),
            ...(to < total ? { nextCursor: String(to) } : {}),
        };
    };
}

test('what a server lists is read up to the catalogue\'s bounds: 500 tools, 10 MiB', async () => {
    const rows = [
        { name: 'a listing within the bounds', page: pagesOf(100, 250),
          tools: 250, asked: [null, '100', '200'] },
        // The catalogue keeps no more than 500: no page is asked for past them.
        { name: 'pages past the 500th tool', page: pagesOf(300, 6000),
          tools: 500, asked: [null, '300'] },
        { name: 'one page of 100,000 tools', page: pagesOf(100000, 100000),
          tools: 500, asked: [null] },
        // 30 tools of 400,000 characters: past 10 MiB at the 27th.
        { name: 'pages of more than 10 MiB together', page: pagesOf(3, 30, 400000),
          refused: 'core_mcp_tool_list_too_large' },
        { name: 'one page of more than 10 MiB', page: pagesOf(30, 30, 400000),
          refused: 'core_mcp_tool_list_too_large', asked: [null] },
    ];
    for (const row of rows) {
        const { client, asked } = await listingClient(row.page);
        try {
            const tools = await client.listTools();
            assert.equal(row.refused, undefined, row.name);
            assert.equal(tools.length, row.tools, row.name);
            assert.deepEqual(tools.map((tool) => tool.name),
                             Array.from({ length: row.tools }, (unused, index) => `tool-${index}`),
                             row.name);
        } catch (error) {
            assert.equal(error.code, row.refused, `${row.name}: ${error.stack}`);
            assert.match(error.message, /more than 10,485,760 bytes of tools/, row.name);
        }
        if (row.asked) {
            assert.deepEqual(asked, row.asked, row.name);
        }
        await client.close();
    }
    // Discovery asks for fewer, and gets no more.
    const { client } = await listingClient(pagesOf(100000, 100000));
    assert.equal((await client.listTools(20)).length, 20);
    await client.close();
});

test('a listing is checked as the client checks it, and its output schemas check every call',
     async () => {
         const checkedTool = {
             name: 'checked',
             inputSchema: { type: 'object' },
             outputSchema: { type: 'object', properties: { n: { type: 'number' } },
                             required: ['n'] },
         };
         const twoPages = (cursor) => (cursor === undefined ?
             { tools: [checkedTool], nextCursor: 'next' } :
             { tools: [{ name: 'plain', inputSchema: { type: 'object' } }] });
         const rows = [
             { name: 'a tool whose schema is on the first of two pages, answered to it',
               page: twoPages, structured: { n: 1 }, call: 'ok' },
             { name: 'a tool whose schema is on the first of two pages, answered outside it',
               page: twoPages, structured: { n: 'one' }, call: -32602 },
             { name: 'a tool that needs tasks', structured: { n: 1 },
               page: () => ({ tools: [{ ...checkedTool, execution: { taskSupport: 'required' } }] }),
               call: -32600 },
             { name: 'a page without tools', page: () => ({ nextCursor: 'x' }),
               listing: /ZodError/ },
             { name: 'a tool without its input schema', page: () => ({ tools: [{ name: 'x' }] }),
               listing: /ZodError/ },
         ];
         for (const row of rows) {
             const { client } = await listingClient(row.page, row.structured);
             let listed;
             try {
                 listed = await client.listTools();
             } catch (error) {
                 assert.match(error.name, row.listing, `${row.name}: ${error.stack}`);
                 await client.close();
                 continue;
             }
             assert.equal(row.listing, undefined, row.name);
             assert.ok(listed.length > 0, row.name);
             // Past the client and through it alike.
             for (const call of [
                 () => client.callTool('checked', {}, { timeout: 5000 }),
                 () => client.callTool('checked', {}, { timeout: 5000, onprogress: () => {} }),
             ]) {
                 let outcome = 'ok';
                 try {
                     await call();
                 } catch (error) {
                     outcome = error.code;
                 }
                 assert.equal(outcome, row.call, row.name);
             }
             await client.close();
         }
     });

const listingServer = path.join(__dirname, 'support', 'ListingMcpServer.js');

// The listing server as the connector `id` granted to "p", all its tools enabled.
async function addListingServer(core, id, options) {
    await core.result('connector.configureMcp', {
        connectorId: id,
        name: `Server ${id}`,
        connection: { transport: 'stdio', command: process.execPath,
                      args: [listingServer, JSON.stringify(options)] },
        authType: 'none',
        displayCategory: 'localApps',
    });
    const configured = (await core.state()).connectors.find((entry) => entry.id === id);
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: id,
        fingerprint: configured.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    const discovered = await core.result('connector.discoverMcp', { connectorId: id });
    await core.result('connector.reviewMcp', {
        connectorId: id,
        reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'all',
        tools: [],
    });
    await grant(core, 'p', id);
    return discovered;
}

function listings(file) {
    return fs.existsSync(file) ?
        fs.readFileSync(file, 'utf8').trim().split('\n').filter((line) => line !== '').map(Number) :
        [];
}

test('a server that lists too much costs the core a page at most, or is refused, coded and audited',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const lists = path.join(home, 'lists.txt');
         const listingFile = path.join(home, 'listing.json');
         // 100,000 tools on pages of 5,000: discovery and the pool each ask for one page.
         const discovered = await addListingServer(
             core, 'many', { tools: 100000, pageSize: 5000, lists, listingFile, changeOnCall: true });
         assert.equal(discovered.mcp.tools.length, 500);
         assert.equal(listings(lists).length, 1);
         const agent = await connectAgent(t, core, token);
         const note = () => agent.callTool({ name: 'many__note', arguments: {} });
         assert.equal(outcomeOf(await note()), 'ok');
         assert.equal(listings(lists).length, 2);

         // The server now lists 100 tools of 200,000 characters (20 MB, ten to a page): it said
         // its tools changed, and the next call finds them past the bound.
         fs.writeFileSync(
             listingFile, JSON.stringify({ tools: 100, pageSize: 10, description: 200000 }));
         const refused = await note();
         assert.equal(outcomeOf(refused), 'core_mcp_tool_list_too_large', JSON.stringify(refused));
         assert.match(refused.content[0].text, /more than 10,485,760 bytes of tools/);
         const audited = auditEvents(home, 'tools/call').at(-1);
         assert.deepEqual(
             [audited.connectorId, audited.allowedOrDenied, audited.metadata.code],
             ['many', 'denied', 'core_mcp_tool_list_too_large']);
         // Within the bound again, the server is served again.
         fs.rmSync(listingFile);
         assert.equal(outcomeOf(await note()), 'ok');
     });

test('a server that says its tools changed at every call is listed at most once a second',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const lists = path.join(home, 'lists.txt');
         await addListingServer(core, 'chatty', { tools: 3, lists, changeOnCall: true });
         const agent = await connectAgent(t, core, token);
         for (let call = 0; call < 4; call += 1) {
             assert.equal(
                 outcomeOf(await agent.callTool({ name: 'chatty__note', arguments: {} })), 'ok');
         }
         // Discovery's listing, then the copy's at its start and after each change: every call
         // after a change waited for a listing, which came a second after the one before.
         const times = listings(lists);
         assert.equal(times.length, 5);
         for (let index = 2; index < times.length; index += 1) {
             assert.ok(times[index] - times[index - 1] >= 990,
                       `listings ${times[index] - times[index - 1]} ms apart`);
         }
     });
