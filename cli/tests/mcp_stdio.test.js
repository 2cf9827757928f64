'use strict';

// quorvel-mcp-stdio end to end: an MCP client (the SDK's, over stdio) starts the bridge with a
// setup credential, which opens an MCP session with the development core through the broker and
// relays the client's messages; what the agent did, and was refused, is in the audit log. Also the
// other direction: quorvel-cli has the core discover the tools of the reference MCP server.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');

const {
    Surroundings, killAndWait, processesOf, run, start, testBundle, until,
} = require('./support/CliHarness');

const full = testBundle('Full');
const token = 'mcp-token-for-the-test-0123456789';

async function issueCredential(place) {
    await cli(
        place, 'setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    await cli(place, 'setup.enableLocalStdio');
    return cli(place, 'setup.issueCredential',
               { id: 'agent-credential', name: 'Agent setup', accessProfileId: 'agent' });
}

async function cli(place, method, params) {
    const outcome = await run(
        full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
        place.environment());
    assert.equal(outcome.status, 0, `${method}: ${outcome.stderr}`);
    return JSON.parse(outcome.stdout);
}

test(
    'an MCP client reads a granted folder through the bridge and is refused outside it',
    async (t) => {
        const place = new Surroundings(t, [full]);
        await cli(
            place, 'setup.readOnly',
            { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        await cli(place, 'setup.enableLocalStdio');
        const issued = await cli(place, 'setup.issueCredential', {
            id: 'agent-credential',
            name: 'Agent setup',
            accessProfileId: 'agent',
        });

        const client = new Client({ name: 'test-agent', version: '1.0.0' });
        const transport = new StdioClientTransport({
            command: full.bridge,
            args: [],
            env: place.environment({ QUORVEL_MCP_TOKEN: issued.token }),
            stderr: 'pipe',
        });
        let stderr = '';
        transport.stderr.on('data', (chunk) => {
            stderr += chunk;
        });
        await client.connect(transport);
        try {
            const { tools } = await client.listTools();
            assert.deepEqual(tools.map((tool) => tool.name), ['list_folder', 'read_file']);
            const listed =
                await client.callTool({ name: 'list_folder', arguments: { rootId: 'sample' } });
            assert.ok(
                listed.content[0].text.split('\n').includes('Welcome.md'), listed.content[0].text);
            const read = await client.callTool({
                name: 'read_file',
                arguments: { rootId: 'sample', path: 'Welcome.md' },
            });
            assert.match(read.content[0].text, /^# Welcome to Quorvel/);
            const refused = await client.callTool({
                name: 'read_file',
                arguments: { rootId: 'sample', path: '../config.json' },
            });
            assert.equal(refused.isError, true);
            assert.match(refused.content[0].text, /^core_path_outside_root: /);
        } finally {
            await client.close();
        }
        assert.ok(!stderr.includes(issued.token), stderr);

        const audit = await cli(place, 'audit.recent', { limit: 50 });
        const mcp = audit.filter((event) => event.interface === 'mcp');
        assert.deepEqual(mcp.map((event) => [event.operationId, event.allowedOrDenied]), [
            ['filesystem.list', 'allowed'],
            ['filesystem.read', 'allowed'],
            ['filesystem.read', 'denied'],
        ]);
        for (const event of mcp) {
            assert.equal(event.accessCredentialId, 'agent-credential');
        }
        const first = await cli(
            place, 'setup.firstRequest',
            { profileId: 'agent', sourceKind: 'root', sourceId: 'sample' });
        assert.equal(first.event.eventId, mcp[0].eventId);
    });

// Whatever its length: a token shorter than the broker takes for a handshake is a credential
// the core does not know, not a broker out of reach.
test('the bridge leaves with the core\'s refusal when its credential is not valid', async (t) => {
    for (const [label, credential] of [
             ['unknown', token],
             ['one character short of a handshake token', 'c'.repeat(31)],
             ['short', 'mcp_x'],
    ]) {
        const place = new Surroundings(t, [full]);
        const outcome =
            await run(full.bridge, [], place.environment({ QUORVEL_MCP_TOKEN: credential }));
        assert.equal(outcome.status, 1, `${label}: ${outcome.stderr}`);
        assert.equal(outcome.stdout, '', label);
        assert.match(outcome.stderr, /^core_credential_invalid: /, label);
        assert.ok(!outcome.stderr.includes(credential), label);
        // The core was started for the data home.
        assert.ok(fs.existsSync(path.join(place.dataHome, 'config.json')), label);
    }
});

// A host shows the answer to its `initialize`, not the bridge's standard error: a refused
// bridge answers it with the code, the reason and what to do, then leaves.
test('a refused bridge tells the host why and what to do', async (t) => {
    const rows = [
        {
            name: 'a revoked credential',
            status: 1,
            code: 'core_credential_invalid',
            fix: /new MCP credential/,
            async prepare(place) {
                const issued = await issueCredential(place);
                await cli(place, 'credential.revoke', { credentialId: 'agent-credential' });
                return { QUORVEL_MCP_TOKEN: issued.token };
            },
        },
        {
            name: 'no token',
            status: 2,
            code: 'core_credential_required',
            fix: /QUORVEL_MCP_TOKEN|MCP configuration/,
            async prepare() {
                return {};
            },
        },
        {
            name: 'no data home named, and none by default',
            status: 2,
            code: 'core_data_home_not_named',
            fix: /Add MARVETH_HOME/,
            // The default is made from the test's own HOME, where none was made.
            async prepare(place) {
                const issued = await issueCredential(place);
                return { QUORVEL_MCP_TOKEN: issued.token, MARVETH_HOME: undefined };
            },
        },
    ];
    for (const row of rows) {
        await t.test(row.name, { skip: row.skip }, async (t) => {
            const place = new Surroundings(t, [full]);
            const environment = place.environment(await row.prepare(place));
            const bridge = start(full.bridge, [], environment, { input: true });
            bridge.child.stdin.write(`${JSON.stringify({
                jsonrpc: '2.0', id: 7, method: 'initialize',
                params: {
                    protocolVersion: '2025-06-18', capabilities: {},
                    clientInfo: { name: 'host', version: '1' },
                },
            })}\n`);
            const outcome = await bridge.finished;
            assert.equal(outcome.status, row.status, `${outcome.stderr}\n${outcome.stdout}`);
            const lines = outcome.stdout.split('\n').filter((line) => line !== '');
            assert.equal(lines.length, 1, outcome.stdout);
            const answer = JSON.parse(lines[0]);
            assert.equal(answer.id, 7);
            assert.equal(answer.error.data.code, row.code);
            assert.match(answer.error.data.fix, row.fix);
            assert.ok(answer.error.message.startsWith(`${row.code}: ${answer.error.data.reason}`),
                      answer.error.message);
            assert.ok(answer.error.message.endsWith(answer.error.data.fix), answer.error.message);
            assert.ok(!outcome.stdout.includes(environment.QUORVEL_MCP_TOKEN ?? token));
            assert.ok(!outcome.stderr.includes(environment.QUORVEL_MCP_TOKEN ?? token));
            // A host built on the SDK shows the same text, not a closed connection.
            const client = new Client({ name: 'host', version: '1.0.0' });
            const transport = new StdioClientTransport(
                { command: full.bridge, args: [], env: environment, stderr: 'pipe' });
            await assert.rejects(client.connect(transport), (error) => {
                assert.match(error.message, new RegExp(`${row.code}: `));
                assert.match(error.message, row.fix);
                return true;
            });
            await client.close();
        });
    }
});

test('quorvel-cli has the core discover the tools of the reference MCP server', async (t) => {
    const place = new Surroundings(t, [full]);
    const server = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
    const saved = await cli(place, 'connector.configureMcp', {
        connectorId: 'everything',
        name: 'Everything',
        authType: 'none',
        displayCategory: null,
        connection: { transport: 'stdio', command: process.execPath, args: [server, 'stdio'] },
    });
    await cli(place, 'connector.reviewLocalMcpLaunch', {
        connectorId: 'everything',
        fingerprint: saved.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    const discovered = await cli(place, 'connector.discoverMcp', { connectorId: 'everything' });
    const names = discovered.mcp.tools.map((tool) => tool.definition.name);
    assert.ok(names.includes('echo'), names.join(', '));
});

test('the bridge needs its token and takes no arguments', async (t) => {
    const place = new Surroundings(t, [full]);
    const rows = [
        { name: 'no token', environment: {}, args: [] },
        { name: 'blank token', environment: { QUORVEL_MCP_TOKEN: ' \t' }, args: [] },
        { name: 'an argument', environment: { QUORVEL_MCP_TOKEN: token }, args: ['serve'] },
    ];
    for (const row of rows) {
        const outcome = await run(full.bridge, row.args, place.environment(row.environment));
        assert.equal(outcome.status, 2, `${row.name}: ${outcome.stderr}`);
        assert.match(outcome.stderr, /^quorvel-mcp-stdio: /, row.name);
        assert.ok(!outcome.stderr.includes(token), row.name);
    }
    assert.equal(fs.existsSync(place.dataHome), false);
});

// The broker's scriptable test core records every line it receives. A request held open by
// quorvel-cli keeps the core running while the bridge comes and goes.
test('the broker tells the core when the bridge has gone', async (t) => {
    const bundle = testBundle('TestCore');
    const place = new Surroundings(t, [bundle]);
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    const received = path.join(place.dataHome, 'test-core-received.jsonl');
    const lines = () => {
        try {
            return fs.readFileSync(received, 'utf8')
                .split('\n')
                .filter((line) => line !== '')
                .map((line) => JSON.parse(line));
        } catch (error) {
            if (error.code === 'ENOENT') {
                return [];
            }
            throw error;
        }
    };
    const holder = start(bundle.cli, ['test.hold'], place.environment());
    await until(() => lines().some((line) => line.method === 'test.hold'), holder);

    // Standard input ends at once, so the bridge opens its session and leaves.
    const bridge = await run(bundle.bridge, [], place.environment({ QUORVEL_MCP_TOKEN: token }));
    assert.equal(bridge.status, 0, bridge.stderr);
    const open = lines().find((line) => line.method === 'mcp.open');
    assert.equal(open?.client_kind, 'mcp_stdio');
    assert.equal(open.params.token, token);
    await until(() => lines().some((line) => line.method === 'client.disconnect'), holder);
    const disconnect = lines().find((line) => line.method === 'client.disconnect');
    assert.equal(disconnect.client_kind, 'mcp_stdio');
    assert.equal(disconnect.client_id, open.client_id);

    const release = await run(bundle.cli, ['test.release'], place.environment());
    assert.equal(release.status, 0, release.stderr);
    const held = await holder.finished;
    assert.equal(held.status, 0, held.stderr);
    assert.equal(JSON.parse(held.stdout), 'released');
});

// A data home with a profile that is granted the sample folder, and a credential of it.
async function agentPlace(t) {
    const place = new Surroundings(t, [full]);
    await cli(
        place, 'setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    await cli(place, 'setup.enableLocalStdio');
    const issued = await cli(
        place, 'setup.issueCredential',
        { id: 'agent-credential', name: 'Agent setup', accessProfileId: 'agent' });
    return { place, token: issued.token };
}

// An MCP SDK client that reaches the core through the bridge with `token`, closed when the test
// ends. `prepare` runs before it connects (to set a notification handler, say).
async function sdkAgent(t, place, token, { name = 'test-agent', prepare } = {}) {
    const client = new Client({ name, version: '1.0.0' });
    prepare?.(client);
    const transport = new StdioClientTransport({
        command: full.bridge,
        args: [],
        env: place.environment({ QUORVEL_MCP_TOKEN: token }),
        stderr: 'pipe',
    });
    // What the bridge said is told with the test's outcome when it left before the test ended,
    // which is otherwise only "Connection closed".
    let said = '';
    let closing = false;
    transport.stderr.on('data', (chunk) => (said += chunk));
    await client.connect(transport);
    client.onclose = () => {
        if (!closing) {
            setTimeout(() => t.diagnostic(`the bridge left early: ${said}`), 100);
        }
    };
    place.beforeEnd(() => {
        closing = true;
        return client.close();
    });
    return client;
}

// The bridge with its output through a shell's pipe, which takes 64 KiB at a time (the
// harness's own pipes are sockets, which take more), unless `direct`: then `closed` is the
// bridge's own exit status rather than the pipe's. `answers` fills as lines come.
function startBridge(t, place, token, { direct = false } = {}) {
    const environment = place.environment({ QUORVEL_MCP_TOKEN: token });
    const bridge = direct ?
        spawn(full.bridge, [], { env: environment, stdio: ['pipe', 'pipe', 'pipe'] }) :
        spawn('/bin/sh', ['-c', '"$0" | cat', full.bridge], {
            env: environment,
            stdio: ['pipe', 'pipe', 'pipe'],
        });
    t.after(() => bridge.stdin.destroy());
    const session =
        { bridge, answers: [], lines: [], stderr: '', waiting: undefined, wakers: new Set() };
    readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
        session.lines.push(line);
        session.answers.push(JSON.parse(line));
        session.waiting?.();
        for (const wake of [...session.wakers]) {
            wake();
        }
    });
    bridge.stderr.on('data', (chunk) => (session.stderr += chunk));
    session.closed = new Promise((resolve) => bridge.on('close', resolve));
    return session;
}

// Lines an agent may send that the protocol cannot carry as they are: each is answered, in turn,
// and the session answers the next request. The limit only tells a hang from an answer (a line
// of 11 MiB takes a while on a loaded machine).
test('the bridge answers hostile lines at once and keeps its session', async (t) => {
    const { place, token } = await agentPlace(t);
    const session = startBridge(t, place, token);
    const exchange = async (line, limitMilliseconds = 60000) => {
        const before = session.answers.length;
        session.bridge.stdin.write(`${line}\n`);
        // Cleared once answered: a pending timer would hold the process for its full minute
        // after the last case.
        let timer;
        const late = new Promise(
            (resolve) => (timer = setTimeout(resolve, limitMilliseconds, 'late')));
        try {
            while (session.answers.length === before) {
                const answered = new Promise((resolve) => (session.waiting = resolve));
                assert.notEqual(
                    await Promise.race([answered, late]), 'late',
                    `${line.slice(0, 60)}: ${session.stderr}`);
            }
        } finally {
            clearTimeout(timer);
        }
        return session.answers[before];
    };
    const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
    assert.deepEqual(await exchange(ping('first')), { jsonrpc: '2.0', id: 'first', result: {} });
    // What comes back is written for a terminal too: DEL and C1 (a lone CSI) escaped, the same
    // JSON for the agent.
    const controls = 'csi\u009b2J del\u007f';
    assert.deepEqual(await exchange(ping(controls)), { jsonrpc: '2.0', id: controls, result: {} });
    assert.doesNotMatch(session.lines.at(-1), /[\u007f-\u009f]/u);

    const deep = (levels) => `{"jsonrpc":"2.0","id":"deep","method":"ping","params":{"a":${
        '['.repeat(levels)}${']'.repeat(levels)}}}`;
    // As the MCP SDK writes a request: the id after the params.
    const deepThenId = (levels, name) => `{"method":"ping","params":{"a":${
        '['.repeat(levels)}${']'.repeat(levels)}},"jsonrpc":"2.0",${name}:"last"}`;
    const rows = [
        { name: 'not JSON', line: '{"jsonrpc":', id: null, code: -32700 },
        { name: 'a batch', line: '[1]', id: null, code: -32600 },
        { name: 'no "jsonrpc"', line: '{"id":"bad","method":"ping"}', id: 'bad', code: -32600 },
        {
            name: 'params a text',
            line: '{"jsonrpc":"2.0","id":2,"method":"ping","params":"x"}',
            id: 2,
            code: -32600,
        },
        {
            name: 'an object id',
            line: '{"jsonrpc":"2.0","id":{},"method":"ping"}',
            id: null,
            code: -32600,
        },
        {
            name: 'version 1.0',
            line: '{"jsonrpc":"1.0","id":3,"method":"ping"}',
            id: 3,
            code: -32600,
        },
        {
            name: 'a method that is no text',
            line: '{"jsonrpc":"2.0","id":4,"method":5}',
            id: 4,
            code: -32600,
        },
        {
            name: 'a tool name that is no text',
            line: '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":5}}',
            id: 5,
            code: -32602,
        },
        {
            name: 'a lone surrogate in an argument',
            line: '{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"read_file",' +
                '"arguments":{"rootId":"sample","path":"a\\ud800b"}}}',
            id: 6,
            code: -32602,
            message: /^Invalid params: "params\.arguments\.path" /,
        },
        {
            name: 'a lone surrogate in a key of the arguments',
            line: '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"read_file",' +
                '"arguments":{"rootId":"sample","\\udc00":"x"}}}',
            id: 7,
            code: -32602,
            message: /^Invalid params: "params\.arguments\.\ufffd" /,
        },
        {
            name: 'a lone surrogate in the method',
            line: '{"jsonrpc":"2.0","id":8,"method":"pi\\udbffng"}',
            id: 8,
            code: -32600,
            message: /^Invalid Request: "method" /,
        },
        {
            name: 'a lone surrogate in an element of an argument',
            line: '{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"read_file",' +
                '"arguments":{"items":["ok","\\ud800"]}}}',
            id: 9,
            code: -32602,
            message: /^Invalid params: "params\.arguments\.items\[1\]" /,
        },
        {
            // Named in the order a reader of the protocol lists the keys: indices first.
            name: 'lone surrogates under two keys',
            line: '{"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"read_file",' +
                '"arguments":{"b":"\\udfff","7":"\\ud800"}}}',
            id: 10,
            code: -32602,
            message: /^Invalid params: "params\.arguments\.7" /,
        },
        { name: 'nested 5,000 deep', line: deep(5000), id: 'deep', code: -32600 },
        // As deep as a line within the size bound can nest.
        { name: 'nested 500,000 deep', line: deep(500000), id: 'deep', code: -32600 },
        {
            name: 'nested 500,000 deep, the id last',
            line: deepThenId(500000, '"id"'),
            id: 'last',
            code: -32600,
        },
        {
            name: 'nested 5,000 deep, the id last and escaped',
            line: deepThenId(5000, '"\\u0069d"'),
            id: 'last',
            code: -32600,
        },
        {
            name: 'a batch nested 5,000 deep',
            line: `${'['.repeat(5000)}${']'.repeat(5000)}`,
            id: null,
            code: -32600,
        },
        // The brackets of the params never close.
        { name: 'nested 5,000 deep, cut short', line: deep(5000).slice(0, -3), id: null, code: -32700 },
        { name: 'nested one level too deep', line: deep(509), id: 'deep', code: -32600 },
        {
            name: 'over 10 MiB',
            line: JSON.stringify({
                jsonrpc: '2.0',
                id: 'large',
                method: 'ping',
                params: { a: 'x'.repeat(11 << 20) },
            }),
            id: 'large',
            code: -32600,
        },
    ];
    for (const [index, row] of rows.entries()) {
        const answer = await exchange(row.line);
        assert.equal(answer.id, row.id, row.name);
        assert.equal(answer.error?.code, row.code, `${row.name}: ${JSON.stringify(answer)}`);
        if (row.message) {
            assert.match(answer.error.message, row.message, row.name);
        }
        assert.deepEqual(
            await exchange(ping(index)), { jsonrpc: '2.0', id: index, result: {} }, row.name);
    }
    assert.deepEqual(
        await exchange(deep(508)), { jsonrpc: '2.0', id: 'deep', result: {} },
        'nested as deep as the protocol reads');
    session.bridge.stdin.end();
    assert.equal(await session.closed, 0, session.stderr);
});

test('a large last answer is written in full before the bridge leaves', async (t) => {
    const { place, token } = await agentPlace(t);
    const text = 'line of text\n'.repeat(8 * 1024);
    fs.writeFileSync(path.join(place.dataHome, 'Sample folder', 'large.md'), text);
    const session = startBridge(t, place, token);
    session.bridge.stdin.end(`${JSON.stringify({
        jsonrpc: '2.0',
        id: 'last',
        method: 'tools/call',
        params: { name: 'read_file', arguments: { rootId: 'sample', path: 'large.md' } },
    })}\n`);
    assert.equal(await session.closed, 0, session.stderr);
    assert.equal(session.answers.length, 1, session.stderr);
    assert.equal(session.answers[0].result.content[0].text, text);
});

// The owner takes a connector and then the folder back while the agent sends nothing: the agent
// is told at once, and once for each change.
test('an idle agent is told at once, once per change, that its tools changed', async (t) => {
    const { place, token } = await agentPlace(t);
    await cli(
        place, 'connector.configureAppleCalendar',
        { connectorId: 'cal', calendarIds: ['local/work'] });
    await cli(place, 'profile.grantConnector', { profileId: 'agent', connectorId: 'cal' });
    let told = 0;
    let wake;
    const client = await sdkAgent(t, place, token, {
        prepare: (unconnected) =>
            unconnected.setNotificationHandler(ToolListChangedNotificationSchema, () => {
                told += 1;
                wake?.();
            }),
    });
    const names = async () => (await client.listTools()).tools.map((tool) => tool.name);
    // Bounded, so that a notification that never comes fails the test rather than hangs it.
    const toldTimes = async (count, label) => {
        let timer;
        const late = new Promise((resolve) => (timer = setTimeout(resolve, 10000, 'late')));
        try {
            while (told < count) {
                const woken = new Promise((resolve) => (wake = resolve));
                assert.notEqual(await Promise.race([woken, late]), 'late', `${label}: not told`);
            }
        } finally {
            clearTimeout(timer);
        }
    };
    assert.ok((await names()).includes('cal__calendar.events.list'));

    const rows = [
        {
            label: 'a connector taken back',
            method: 'profile.revokeConnector',
            params: { profileId: 'agent', connectorId: 'cal' },
            left: ['list_folder', 'read_file'],
        },
        {
            label: 'a change that leaves the tools as they are',
            method: 'profile.setRateLimit',
            params: {
                profileId: 'agent',
                rateLimit: { enabled: false, units: 10, windowSeconds: 60 },
            },
            left: ['list_folder', 'read_file'],
        },
        {
            label: 'the folder taken back',
            method: 'profile.revokeRoot',
            params: { profileId: 'agent', rootId: 'sample' },
            left: [],
        },
    ];
    let expected = 0;
    for (const row of rows) {
        const before = JSON.stringify(await names());
        await cli(place, row.method, row.params);
        expected += JSON.stringify(row.left) === before ? 0 : 1;
        await toldTimes(expected, row.label);
        assert.deepEqual(await names(), row.left, row.label);
        await client.ping();
        assert.equal(told, expected, `${row.label}: told once`);
    }
});

// Resolves with the `nth` answer (from 0) of that id from the bridge of `session` (see
// startBridge), whatever else comes first; rejects if the bridge ends before it.
function answerTo(session, id, nth = 0) {
    const found = () => session.answers.filter((answer) => answer.id === id)[nth];
    const answered = new Promise((resolve) => {
        const look = () => {
            const answer = found();
            if (answer) {
                session.wakers.delete(look);
                resolve(answer);
            }
        };
        session.wakers.add(look);
        look();
    });
    const ended = session.closed.then((status) => {
        // Lines already read are in; one may still be on its way through the pipe.
        const answer = found();
        if (answer) {
            return answer;
        }
        throw new Error(`the bridge ended (${status}) before answering ${id}: ${session.stderr}`);
    });
    return Promise.race([answered, ended]);
}

function send(session, message) {
    session.bridge.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
}

// The sample folder's reads wait for the owner's approval.
function readsNeedApproval(place) {
    return cli(place, 'profile.setRootOperationPolicy', {
        profileId: 'agent',
        rootId: 'sample',
        deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
}

async function pendingApproval(place) {
    for (;;) {
        const state = await cli(place, 'core.state.get');
        const found = state.approvals.find((entry) => entry.status === 'pending');
        if (found) {
            return found;
        }
    }
}

const readWelcome = {
    method: 'tools/call',
    params: { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } },
};

// Messages are relayed as they come: while one call waits for the owner, the session answers
// everything else, and the waiting call's answer comes once the owner decides.
test('a call waiting for approval holds up nothing else of its session', async (t) => {
    const { place, token } = await agentPlace(t);
    await readsNeedApproval(place);
    const session = startBridge(t, place, token);
    send(session, { id: 'first-ping', method: 'ping' });
    await answerTo(session, 'first-ping');

    send(session, { id: 'waiting', ...readWelcome });
    const approval = await pendingApproval(place);
    send(session, { id: 'ping', method: 'ping' });
    send(session, { id: 'list', method: 'tools/list' });
    send(session, {
        id: 'folder',
        method: 'tools/call',
        params: { name: 'list_folder', arguments: { rootId: 'sample' } },
    });
    // The same id again while its request is out cannot be told apart in the answers.
    send(session, { id: 'waiting', method: 'ping' });
    assert.deepEqual(await answerTo(session, 'ping'), { jsonrpc: '2.0', id: 'ping', result: {} });
    const listed = await answerTo(session, 'list');
    assert.deepEqual(listed.result.tools.map((tool) => tool.name), ['list_folder', 'read_file']);
    const folder = await answerTo(session, 'folder');
    assert.ok(folder.result.content[0].text.split('\n').includes('Welcome.md'), session.stderr);
    const duplicate = await answerTo(session, 'waiting');
    assert.equal(duplicate.error?.code, -32600, JSON.stringify(duplicate));
    assert.equal(session.answers.length, 5, JSON.stringify(session.answers));

    await cli(place, 'approval.approve', { requestId: approval.id });
    const approved = await answerTo(session, 'waiting', 1);
    assert.match(approved.result.content[0].text, /^# Welcome to Quorvel/);
    assert.equal(session.answers.length, 6, JSON.stringify(session.answers));
    session.bridge.stdin.end();
    assert.equal(await session.closed, 0, session.stderr);
});

// The core ends mid-session: what is known of its end reaches the bridge once, however it
// arrives, and every request the bridge read and saw no answer to is answered: those it relayed,
// and those it held back while as many as it relays at once were out.
test('a core that ends answers every request out and the bridge leaves', async (t) => {
    const rows = [
        { name: 'a call waiting for approval', calls: 1, held: 0 },
        { name: 'calls as many as are relayed at once, and more read', calls: 32, held: 3 },
        { name: 'an idle agent', calls: 0, held: 0 },
    ];
    for (const row of rows) {
        const { place, token } = await agentPlace(t);
        await readsNeedApproval(place);
        // A short name keeps the lines short (see below).
        fs.writeFileSync(path.join(place.dataHome, 'Sample folder', 'w'), 'text');
        const session = startBridge(t, place, token, { direct: true });
        send(session, { id: 'ping', method: 'ping' });
        await answerTo(session, 'ping');
        const call = {
            method: 'tools/call',
            params: { name: 'read_file', arguments: { rootId: 'sample', path: 'w' } },
        };
        const expected = [];
        const lines = [];
        for (let id = 0; id < row.calls; id += 1) {
            expected.push(id);
            lines.push(JSON.stringify({ jsonrpc: '2.0', id, ...call }));
        }
        for (let held = 0; held < row.held; held += 1) {
            expected.push(`held-${held}`);
            lines.push(JSON.stringify({ jsonrpc: '2.0', id: `held-${held}`, method: 'ping' }));
        }
        if (lines.length > 0) {
            // One write no larger than a pipe passes whole, so the bridge reads it at once.
            const text = `${lines.join('\n')}\n`;
            assert.ok(Buffer.byteLength(text) <= 4096, `${row.name}: ${Buffer.byteLength(text)}`);
            session.bridge.stdin.write(text);
            await pendingApproval(place);
        }
        await killAndWait(processesOf(full.core, `MARVETH_HOME=${place.dataHome}`));
        assert.equal(await session.closed, 3, `${row.name}: ${session.stderr}`);
        assert.match(session.stderr, /^core_process_exited: /m, row.name);
        const answers = session.answers.slice(1);
        assert.deepEqual(
            answers.map((answer) => answer.id).sort(), expected.sort(), row.name);
        for (const answer of answers) {
            assert.equal(answer.error.code, -32603, row.name);
            assert.match(answer.error.message, /^core_process_exited: /, row.name);
        }
    }
});

// An agent that closes the bridge's standard output has left, whether or not it closes standard
// input: the bridge leaves, and what waited for the owner on the session's behalf is withdrawn,
// so nothing runs for nobody. (A second agent keeps the core running: the broker stops a core
// that is left without clients.)
test('a closed standard output ends the session and withdraws what waits', async (t) => {
    const { place, token } = await agentPlace(t);
    await readsNeedApproval(place);
    const other = startBridge(t, place, token, { direct: true });
    send(other, { id: 'other', method: 'ping' });
    await answerTo(other, 'other');
    const session = startBridge(t, place, token, { direct: true });
    send(session, { id: 'first', method: 'ping' });
    await answerTo(session, 'first');
    send(session, { id: 'waiting', ...readWelcome });
    const approval = await pendingApproval(place);
    session.bridge.stdout.destroy();
    // More answers than a pipe holds, so that a bridge waiting for the pipe to drain would wait
    // for ever.
    for (let index = 0; index < 200; index += 1) {
        send(session, { id: index, method: 'tools/list' });
    }
    assert.equal(await session.closed, 0, session.stderr);
    for (;;) {
        const state = await cli(place, 'core.state.get');
        const stored = state.approvals.find((entry) => entry.id === approval.id);
        if (stored.status !== 'pending') {
            assert.equal(stored.status, 'canceled');
            break;
        }
    }
    const refused = await run(
        full.cli, ['approval.approve', JSON.stringify({ requestId: approval.id })],
        place.environment());
    assert.match(refused.stderr, /^core_invalid_transition: /);
    other.bridge.stdin.end();
    assert.equal(await other.closed, 0, other.stderr);
});

// An agent host that ends while its call waits for the owner closes the bridge's standard
// output and writes nothing more (its standard input may stay open in another process): the
// bridge notices at once, not at an answer a minute away, and withdraws what waits.
test('an agent host that ends while its call waits is noticed at once', async (t) => {
    const { place, token } = await agentPlace(t);
    await readsNeedApproval(place);
    const other = startBridge(t, place, token, { direct: true });
    send(other, { id: 'other', method: 'ping' });
    await answerTo(other, 'other');
    const session = startBridge(t, place, token, { direct: true });
    send(session, { id: 'waiting', ...readWelcome });
    const approval = await pendingApproval(place);
    session.bridge.stdout.destroy();
    assert.equal(await session.closed, 0, session.stderr);
    let stored;
    do {
        stored = (await cli(place, 'core.state.get')).approvals
                     .find((entry) => entry.id === approval.id);
    } while (stored.status === 'pending');
    assert.equal(stored.status, 'canceled');
    assert.equal(stored.error.code, 'core_approval_withdrawn');
    other.bridge.stdin.end();
    assert.equal(await other.closed, 0, other.stderr);
});

// The broker stops a core that is left without clients as soon as the last agent leaves; the
// core first finishes that agent's disconnect, so what the agent left waiting for the owner is
// withdrawn and does not stay in the Inbox, asked for by nobody.
test('the last agent leaving withdraws what it left waiting', async (t) => {
    const { place, token } = await agentPlace(t);
    await readsNeedApproval(place);
    const session = startBridge(t, place, token, { direct: true });
    send(session, { id: 'waiting', ...readWelcome });
    const approval = await pendingApproval(place);
    const cores = processesOf(full.core, `MARVETH_HOME=${place.dataHome}`);
    assert.equal(cores.length, 1);
    // The agent goes while its call waits.
    session.bridge.stdout.destroy();
    send(session, { id: 'after', method: 'ping' });
    assert.equal(await session.closed, 0, session.stderr);
    // The core the agent used ends without being killed.
    await until(() => processesOf(full.core, `MARVETH_HOME=${place.dataHome}`).length === 0);
    const stored = (await cli(place, 'core.state.get')).approvals
                       .find((entry) => entry.id === approval.id);
    assert.equal(stored.status, 'canceled');
    assert.equal(stored.error.code, 'core_approval_withdrawn');
});

// A line is refused once it passes the limit and is not kept whole (this one is 512 times the
// limit); its answer names its id.
test('a line of 512 MiB is refused and the session goes on', async (t) => {
    const { place, token } = await agentPlace(t);
    const session = startBridge(t, place, token);
    send(session, { id: 'before', method: 'ping' });
    await answerTo(session, 'before');
    const stdin = session.bridge.stdin;
    let broken;
    stdin.on('error', (error) => (broken = error));
    const write = async (chunk) => {
        if (!stdin.write(chunk)) {
            await new Promise((resolve) => stdin.once('drain', resolve));
        }
        assert.equal(broken, undefined, session.stderr);
    };
    const filler = Buffer.alloc(1 << 20, 'x');
    await write('{"jsonrpc":"2.0","method":"ping","params":{"a":"');
    for (let mebibyte = 0; mebibyte < 512; mebibyte += 1) {
        await write(filler);
    }
    await write('"},"id":"huge"}\n');
    send(session, { id: 'after', method: 'ping' });
    const refused = await answerTo(session, 'huge');
    assert.equal(refused.error?.code, -32600, JSON.stringify(refused));
    assert.match(refused.error.message, /^core_message_too_large: /);
    assert.deepEqual(await answerTo(session, 'after'), { jsonrpc: '2.0', id: 'after', result: {} });
    stdin.end();
    assert.equal(await session.closed, 0, session.stderr);
});

// A local server may answer, or describe its tools, nested deeper than any reader of the core's
// lines takes (the broker's, the addon's and the app's read 512 levels, envelope included). The
// call is refused for itself alone, and the tool is kept as a stand-in that says why it is not
// offered, so neither an agent nor the owner loses an answer to it.
test('a local server\'s answers nested too deep cost only that call and that tool', async (t) => {
    const { place, token } = await agentPlace(t);
    const levels = path.join(place.home, 'levels.txt');
    fs.writeFileSync(levels, '600');
    const saved = await cli(place, 'connector.configureMcp', {
        connectorId: 'deep',
        name: 'Deep server',
        authType: 'none',
        displayCategory: 'localApps',
        connection: {
            transport: 'stdio',
            command: process.execPath,
            args: [path.join(__dirname, 'support', 'DeepMcpServer.js'), levels],
        },
    });
    await cli(place, 'connector.reviewLocalMcpLaunch', {
        connectorId: 'deep',
        fingerprint: saved.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    const discovered = await cli(place, 'connector.discoverMcp', { connectorId: 'deep' });
    const reason = /^Quorvel cannot offer this tool: its definition nests deeper than \d+ levels\.$/;
    const toolsOf = (connector) =>
        new Map(connector.mcp.tools.map((tool) => [tool.definition.name, tool.definition]));
    for (const connector of [
             discovered,
             (await cli(place, 'core.state.get')).connectors.find((entry) => entry.id === 'deep')]) {
        const tools = toolsOf(connector);
        assert.deepEqual([...tools.keys()], ['plain', 'deep', 'schema']);
        const schema = tools.get('schema');
        assert.match(schema.unsupportedReason, reason);
        assert.equal(schema.description, schema.unsupportedReason);
        assert.deepEqual(schema.inputSchema, { type: 'object' });
        assert.equal(schema.outputSchema, undefined);
        assert.equal(tools.get('plain').description, 'Answers plainly.');
    }
    const tools = new Map(discovered.mcp.tools.map((tool) => [tool.definition.name, tool]));
    const named = await run(full.cli, ['connector.reviewMcp', JSON.stringify({
        connectorId: 'deep',
        reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: [{ name: 'schema', fingerprint: tools.get('schema').fingerprint }],
    })], place.environment());
    assert.equal(named.status, 1, named.stderr);
    assert.match(named.stderr, /^core_invalid_params: The tool "schema" cannot be enabled\. Quorvel/);
    await cli(place, 'connector.reviewMcp', {
        connectorId: 'deep',
        reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'all',
        tools: [],
    });
    await cli(place, 'profile.grantConnector', { profileId: 'agent', connectorId: 'deep' });
    await cli(place, 'profile.setConnectorOperationPolicy', {
        profileId: 'agent',
        connectorId: 'deep',
        deniedOperations: [],
        approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });

    const agents = [];
    for (const name of ['first', 'second']) {
        agents.push(await sdkAgent(t, place, token, { name }));
    }
    const [first, second] = agents;
    assert.deepEqual(
        (await first.listTools()).tools.map((tool) => tool.name),
        ['list_folder', 'read_file', 'deep__plain', 'deep__deep']);
    // Too deep for this call only: the other agent's call at the same moment is answered.
    const [tooDeep, plain] = await Promise.all([
        first.callTool({ name: 'deep__deep', arguments: { levels: 600 } }),
        second.callTool({ name: 'deep__plain', arguments: {} }),
    ]);
    assert.equal(tooDeep.isError, true);
    assert.match(tooDeep.content[0].text, /^core_mcp_result_too_deep: /);
    assert.deepEqual(plain.content, [{ type: 'text', text: 'plain' }]);
    const fits = await first.callTool({ name: 'deep__deep', arguments: { levels: 400 } });
    assert.equal(fits.isError, undefined, JSON.stringify(fits).slice(0, 300));
    await first.ping();
    await second.ping();
    assert.equal((await cli(place, 'core.state.get')).connectors.length, 1);
    const calls = fs.readFileSync(path.join(place.dataHome, 'audit.jsonl'), 'utf8').trim()
                      .split('\n').map((line) => JSON.parse(line))
                      .filter((event) => event.action === 'tools/call');
    assert.deepEqual(
        calls.map((event) => [event.operationId, event.allowedOrDenied])
            .sort((a, b) => a.join().localeCompare(b.join())),
        [['mcp.tools.deep', 'allowed'], ['mcp.tools.deep', 'denied'],
         ['mcp.tools.plain', 'allowed']]);
    const denied = calls.find((event) => event.allowedOrDenied === 'denied');
    assert.equal(denied.metadata.code, 'core_mcp_result_too_deep');
});
