'use strict';

// The MCP the core serves to quorvel-mcp-stdio: an SDK client talks to the core's server through
// "mcp.open" and "mcp.message", as the bridge relays it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { once } = require('node:events');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
    require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { Server } = require('@modelcontextprotocol/sdk/server/index.js');
const { CallToolRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const { CoreSideTransport } = require('../src/agent/SessionTransport');
const { startCore, makeHome, readJson } = require('./support/CoreHarness');
const { CoreTransport, bridge } = require('./support/McpAgent');
const { freePort } = require('./support/ProcessSurroundings');

async function setUp(t) {
    const home = makeHome(t);
    const core = await startCore(t, home);
    await core.result(
        'setup.readOnly', { profileId: 'p', name: 'Agent', source: { kind: 'sample' } });
    await core.result('setup.enableLocalStdio', {});
    const { credential, token } = await core.result('setup.issueCredential', {
        id: 'p-credential',
        name: 'Agent setup',
        accessProfileId: 'p',
    });
    const sample = (await core.state()).roots.find((root) => root.id === 'sample').path;
    return { home, core, credential, token, sample };
}

async function connectClient(t, core, token) {
    const opened = await core.call('mcp.open', { token }, bridge);
    assert.equal(opened.ok, true, JSON.stringify(opened.error));
    const client = new Client({ name: 'test-agent', version: '1.0.0' });
    await client.connect(new CoreTransport(core));
    t.after(() => client.close());
    return client;
}

test('an agent lists and reads a granted folder and nothing beyond it', async (t) => {
    const { home, core, credential, token, sample } = await setUp(t);
    const outside = path.join(path.dirname(home), `${path.basename(home)}-outside.txt`);
    fs.writeFileSync(outside, 'not for agents');
    t.after(() => fs.rmSync(outside, { force: true }));
    fs.symlinkSync(outside, path.join(sample, 'escape.txt'));
    fs.symlinkSync(home, path.join(sample, 'home'));
    fs.writeFileSync(path.join(sample, 'binary.bin'), Buffer.from([1, 0, 2]));

    const client = await connectClient(t, core, token);
    assert.equal(client.getServerVersion().name, 'quorvel');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ['list_folder', 'read_file']);
    assert.deepEqual(tools[0].inputSchema.properties.rootId.enum, ['sample']);

    const listed = await client.callTool({ name: 'list_folder', arguments: { rootId: 'sample' } });
    assert.equal(listed.isError, undefined);
    assert.ok(listed.content[0].text.split('\n').includes('Welcome.md'));
    const read = await client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    assert.match(read.content[0].text, /^# Welcome to Quorvel/);

    const refusals = [
        [{ rootId: 'sample', path: 'escape.txt' }, 'core_path_outside_root', 'read_file'],
        [{ rootId: 'sample', path: 'home/config.json' }, 'core_path_outside_root', 'read_file'],
        [{ rootId: 'sample', path: '../config.json' }, 'core_path_outside_root', 'read_file'],
        [{ rootId: 'sample', path: '/etc/passwd' }, 'core_invalid_params', 'read_file'],
        [{ rootId: 'sample', path: 'binary.bin' }, 'core_file_not_text', 'read_file'],
        [{ rootId: 'sample', path: 'missing.md' }, 'core_path_not_found', 'read_file'],
        [{ rootId: 'other' }, 'core_root_not_granted', 'list_folder'],
        [{ rootId: 'sample', extra: 1 }, 'core_invalid_params', 'list_folder'],
    ];
    for (const [args, code, name] of refusals) {
        const result = await client.callTool({ name, arguments: args });
        assert.equal(result.isError, true, JSON.stringify(args));
        assert.match(result.content[0].text, new RegExp(`^${code}: `), JSON.stringify(args));
        assert.ok(!result.content[0].text.includes('not for agents'));
    }

    const audit = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8')
                      .trim()
                      .split('\n')
                      .map((line) => JSON.parse(line))
                      .filter((event) => event.interface === 'mcp');
    assert.equal(audit.length, 2 + refusals.length);
    for (const event of audit) {
        assert.equal(event.accessCredentialId, credential.id);
        assert.equal(event.accessProfileId, 'p');
        assert.equal(event.actor, 'mcp-client');
    }
    assert.deepEqual(
        audit.slice(0, 2).map((event) => [event.allowedOrDenied, event.operationId]),
        [['allowed', 'filesystem.list'], ['allowed', 'filesystem.read']]);
    assert.equal(audit[1].resolvedPath, fs.realpathSync(path.join(sample, 'Welcome.md')));
    const escape = audit.find((event) => event.requestedPath === 'escape.txt');
    assert.equal(escape.allowedOrDenied, 'denied');
    assert.equal(escape.metadata.code, 'core_path_outside_root');
    assert.equal(escape.resolvedPath, fs.realpathSync(outside));
    assert.ok(!fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').includes(token));

    // The first allowed read of the source is what onboarding waits for.
    const { event } = await core.result(
        'setup.firstRequest', { profileId: 'p', sourceKind: 'root', sourceId: 'sample' });
    assert.equal(event.eventId, audit[0].eventId);
});

test(
    'a session needs a live credential of a profile, stdio MCP switched on and the bridge',
    async (t) => {
        const { core, credential, token } = await setUp(t);
        const rows = [
            ['a desktop client', { token }, {}, 'core_invalid_request'],
            [
                'a token nobody was issued', { token: 'qv_unknown' }, bridge,
                'core_credential_invalid'
            ],
            ['no token', {}, bridge, 'core_invalid_params'],
        ];
        for (const [name, params, options, code] of rows) {
            const response = await core.call('mcp.open', params, options);
            assert.equal(response.error?.code, code, name);
            assert.ok(!JSON.stringify(response).includes(token), name);
        }
        assert.equal(
            (await core.call(
                 'mcp.message', { message: { jsonrpc: '2.0', id: 1, method: 'ping' } }, bridge))
                .error.code,
            'core_mcp_session_missing');

        const client = await connectClient(t, core, token);
        await core.result('credential.revoke', { credentialId: credential.id });
        const afterRevocation =
            await client.callTool({ name: 'list_folder', arguments: { rootId: 'sample' } });
        assert.equal(afterRevocation.isError, true);
        assert.match(afterRevocation.content[0].text, /^core_credential_revoked: /);
        assert.equal(
            (await core.call('mcp.open', { token }, bridge)).error.code, 'core_credential_invalid');

        const fresh = await core.result(
            'setup.issueCredential', { id: 'p-2', name: 'Again', accessProfileId: 'p' });
        const freshClient = await connectClient(t, core, fresh.token);
        await core.result('network.set', { update: { mcp: { stdio_enabled: false } } });
        const afterSwitchingOff =
            await freshClient.callTool({ name: 'list_folder', arguments: { rootId: 'sample' } });
        assert.match(afterSwitchingOff.content[0].text, /^core_mcp_stdio_disabled: /);
        assert.equal(
            (await core.call('mcp.open', { token: fresh.token }, bridge)).error.code,
            'core_mcp_stdio_disabled');
        assert.equal(readJson(core.home, 'config.json').networkAccess.mcp.stdioEnabled, false);
    });

// The folder is the one the owner granted, walked without following anything out of it.
test('a folder named by its name rather than its id is told apart from one not granted',
     async (t) => {
    const { home, core, token } = await setUp(t);
    const added = await core.result('root.addRead', { path: makeHome(t), name: 'Elsewhere' });
    const sample = (await core.state()).roots.find((root) => root.id === 'sample');
    const client = await connectClient(t, core, token);
    const rows = [
        {
            label: 'the granted folder\'s name',
            rootId: sample.name,
            message: `core_root_not_granted: No granted folder has the id ${
                JSON.stringify(sample.name)}. That is the name of the folder whose id is ` +
                '"sample". The ids of the folders granted to this agent: "sample" (' +
                `${JSON.stringify(sample.name)}).`,
            // The log names no folder for an id that names none.
            audited: { unknownRootId: sample.name },
        },
        {
            label: 'an id of no folder',
            rootId: 'nothing-here',
            message: 'core_root_not_granted: No granted folder has the id "nothing-here". The ' +
                'ids of the folders granted to this agent: "sample" (' +
                `${JSON.stringify(sample.name)}).`,
            audited: { unknownRootId: 'nothing-here' },
        },
        {
            label: 'a folder of the data home not granted to the agent',
            rootId: added.id,
            message: `core_root_not_granted: The folder ${JSON.stringify(added.id)} is not ` +
                'granted to this agent.',
            audited: { rootId: added.id },
        },
    ];
    for (const row of rows) {
        const result = await client.callTool(
            { name: 'read_file', arguments: { rootId: row.rootId, path: 'Welcome.md' } });
        assert.equal(result.isError, true, row.label);
        assert.equal(result.content[0].text, row.message, row.label);
        const event = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n')
            .map((line) => JSON.parse(line)).at(-1);
        assert.equal(event.allowedOrDenied, 'denied', row.label);
        assert.equal(event.rootId, row.audited.rootId, row.label);
        assert.equal(event.metadata.unknownRootId, row.audited.unknownRootId, row.label);
    }
});

test('a granted folder replaced by a link or by another folder is refused', async (t) => {
    const { home, core } = await setUp(t);
    const granted = fs.mkdtempSync(`${home}-granted-`);
    const elsewhere = fs.mkdtempSync(`${home}-elsewhere-`);
    t.after(() => {
        for (const folder of [granted, `${granted}.old`, elsewhere]) {
            fs.rmSync(folder, { recursive: true, force: true });
        }
    });
    fs.writeFileSync(path.join(granted, 'notes.txt'), 'granted notes');
    fs.writeFileSync(path.join(granted, '..notes.txt'), 'dotted notes');
    fs.mkdirSync(path.join(granted, 'inner'));
    fs.symlinkSync('../notes.txt', path.join(granted, 'inner', 'back.txt'));
    fs.writeFileSync(path.join(elsewhere, 'notes.txt'), 'not for agents');
    const root = await core.result('root.addRead', { path: granted, name: 'Granted' });
    await core.result('profile.grantRoot', { profileId: 'p', rootId: root.id });

    const { token } =
        await core.result('setup.issueCredential', { id: 'p-3', accessProfileId: 'p', name: 'A' });
    const client = await connectClient(t, core, token);
    const readText = async (file) => {
        const result = await client.callTool(
            { name: 'read_file', arguments: { rootId: root.id, path: file } });
        return result.content[0].text;
    };

    fs.renameSync(granted, `${granted}.old`);
    const rows = [
        {
            name: 'a link to another folder',
            swap: () => fs.symlinkSync(elsewhere, granted),
            undo: () => fs.unlinkSync(granted),
        },
        {
            name: 'another folder',
            swap: () => fs.renameSync(elsewhere, granted),
            undo: () => fs.renameSync(granted, elsewhere),
        },
    ];
    for (const row of rows) {
        row.swap();
        assert.match(await readText('notes.txt'), /^core_root_changed: /, row.name);
        row.undo();
    }
    fs.renameSync(`${granted}.old`, granted);
    assert.equal(await readText('notes.txt'), 'granted notes');
    assert.equal(await readText('inner/back.txt'), 'granted notes');
    assert.equal(await readText('inner/../notes.txt'), 'granted notes');
    assert.equal(await readText('..notes.txt'), 'dotted notes');
});

// "deep/d1/…/d20/" + "../d20/" as often as fits in `bytes`, padded with empty names, + "f.txt".
function climbingPath(bytes) {
    const down = `deep/${Array.from({ length: 20 }, (_, index) => `d${index + 1}`).join('/')}/`;
    const count = Math.floor((bytes - down.length - 'f.txt'.length) / '../d20/'.length);
    const climbed = `${down}${'../d20/'.repeat(count)}`;
    return `${climbed}${'/'.repeat(bytes - climbed.length - 'f.txt'.length)}f.txt`;
}

test('a path is walked as far as the kernel would, and refused past its bounds before any work',
    async (t) => {
    const { home, core, token, sample } = await setUp(t);
    const deepest = path.join(sample, 'deep', ...Array.from({ length: 20 }, (_, i) => `d${i + 1}`));
    fs.mkdirSync(deepest, { recursive: true });
    fs.writeFileSync(path.join(deepest, 'f.txt'), 'deep');
    const client = await connectClient(t, core, token);
    const descriptors = () => fs.readdirSync(`/proc/${core.child.pid}/fd`).length;
    // The first call opens what every call uses (the audit log, the rate file).
    await client.callTool({ name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    const before = descriptors();
    const rows = [
        { label: 'a climbing path of 4,095 bytes', path: climbingPath(4095), text: 'deep' },
        { label: 'a climbing path of 4,096 bytes', path: climbingPath(4096),
          code: 'core_path_too_long' },
        { label: 'a climbing path of 700 KB', path: climbingPath(700 * 1000),
          code: 'core_path_too_long' },
        { label: 'a name of 255 bytes', path: 'n'.repeat(255), code: 'core_path_not_found' },
        { label: 'a name of 256 bytes', path: 'n'.repeat(256), code: 'core_path_too_long' },
        { label: 'a name of 128 two-byte characters', path: `deep/${'é'.repeat(128)}/f.txt`,
          code: 'core_path_too_long' },
    ];
    for (const row of rows) {
        assert.equal(Buffer.byteLength(row.path) >= 255, true, row.label);
        const result = await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: row.path } });
        if (row.code === undefined) {
            assert.equal(result.isError, undefined, row.label);
            assert.equal(result.content[0].text, row.text, row.label);
        } else {
            assert.match(result.content[0].text, new RegExp(`^${row.code}: `), row.label);
        }
    }
    // Every folder the walks kept open was closed again.
    assert.equal(descriptors(), before);

    const audit = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n')
                      .map((line) => JSON.parse(line))
                      .filter((event) => event.interface === 'mcp');
    const events = audit.slice(-rows.length);
    assert.equal(events[0].resolvedPath, fs.realpathSync(path.join(deepest, 'f.txt')));
    for (const [index, row] of rows.entries()) {
        const event = events[index];
        assert.equal(event.metadata.code, row.code, row.label);
        if (row.code === 'core_path_too_long') {
            // Refused from the text alone: nothing was walked, so nothing was reached.
            assert.equal(event.allowedOrDenied, 'denied', row.label);
            assert.equal(event.resolvedPath, undefined, row.label);
        }
    }
});

test('a path refused for leading out is audited with where the walk went, up to its stop',
    async (t) => {
    const { home, core, token, sample } = await setUp(t);
    const outside = fs.mkdtempSync(`${home}-outside-`);
    t.after(() => fs.rmSync(outside, { recursive: true, force: true }));
    fs.mkdirSync(path.join(outside, 'ro'));
    fs.writeFileSync(path.join(outside, 'ro', 'a.txt'), 'not for agents');
    fs.mkdirSync(path.join(sample, 'ro'));
    fs.writeFileSync(path.join(sample, 'ro', 'a.txt'), 'inside');
    fs.symlinkSync(path.join(outside, 'ro'), path.join(sample, 'dir-out'));
    fs.symlinkSync(`../${path.basename(outside)}/ro`, path.join(sample, 'relative-out'));
    // Absolute, and naming the folder first: the ".." after "dir-out" goes where it leads.
    fs.symlinkSync(`${sample}/dir-out/../ro/a.txt`, path.join(sample, 'through'));
    const parent = path.dirname(sample);
    const rows = [
        ['dir-out/../ro/a.txt', path.join(outside, 'ro')],
        ['dir-out/a.txt', path.join(outside, 'ro')],
        ['through', path.join(outside, 'ro')],
        ['relative-out/../ro/a.txt', parent],
        ['../ro/a.txt', parent],
        ['ro/../../Sample folder/ro/a.txt', parent],
    ];
    const client = await connectClient(t, core, token);
    for (const [requested] of rows) {
        const result = await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: requested } });
        assert.match(result.content[0].text, /^core_path_outside_root: /, requested);
    }
    const audit = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n')
                      .map((line) => JSON.parse(line))
                      .filter((event) => event.interface === 'mcp');
    assert.deepEqual(
        audit.map((event) => [event.requestedPath, event.resolvedPath]), rows);
});

// Where process `pid` sleeps in the kernel ("wait_for_partner": opening a FIFO no one reads).
function sleepsIn(pid) {
    try {
        return fs.readFileSync(`/proc/${pid}/wchan`, 'utf8');
    } catch {
        return undefined;
    }
}

test('a FIFO in a folder is refused without being opened, so its writer stays blocked',
    async (t) => {
    const { core, token, sample } = await setUp(t);
    const fifo = path.join(sample, 'pipe');
    execFileSync('mkfifo', ['-m', '600', fifo]);
    fs.symlinkSync('pipe', path.join(sample, 'to-pipe'));
    // A program of the owner's, blocked opening the FIFO to write to it.
    const writer = spawn('sh', ['-c', 'echo kept > "$0"', fifo], { stdio: 'ignore' });
    const ended = once(writer, 'exit');
    t.after(() => writer.kill('SIGKILL'));
    for (let tries = 0; sleepsIn(writer.pid) !== 'wait_for_partner'; tries += 1) {
        assert.ok(tries < 2000, `the writer sleeps in ${sleepsIn(writer.pid)}`);
        await new Promise((resolve) => setTimeout(resolve, 10));
    }

    const client = await connectClient(t, core, token);
    const rows = [
        ['read_file', 'pipe', 'core_not_a_file'],
        ['read_file', 'to-pipe', 'core_not_a_file'],
        ['list_folder', 'pipe', 'core_not_a_folder'],
    ];
    for (const [name, file, code] of rows) {
        const result = await client.callTool({ name, arguments: { rootId: 'sample', path: file } });
        assert.match(result.content[0].text, new RegExp(`^${code}: `), `${name} ${file}`);
    }
    assert.equal(sleepsIn(writer.pid), 'wait_for_partner');

    // Its reader comes after all, and gets what it wrote.
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    try {
        assert.deepEqual(await ended, [0, null]);
        const buffer = Buffer.alloc(64);
        assert.equal(buffer.toString('utf8', 0, fs.readSync(reader, buffer)), 'kept\n');
    } finally {
        fs.closeSync(reader);
    }
});

test('a folder holding a data home whose name begins with ".." cannot be added', async (t) => {
    const parent = makeHome(t);
    const core = await startCore(t, path.join(parent, '..data'));
    const response = await core.call('root.addRead', { path: parent });
    assert.equal(response.error?.code, 'core_root_forbidden');
});

test('messages that are not valid JSON-RPC are answered at once and the session goes on',
    async (t) => {
        const { core, token } = await setUp(t);
        assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true);
        const call = (params) => ({ jsonrpc: '2.0', id: 'call', method: 'tools/call', params });
        const rows = [
            { name: 'no "jsonrpc"', message: { id: 'bad', method: 'ping' }, id: 'bad' },
            {
                name: 'params a text',
                message: { jsonrpc: '2.0', id: 2, method: 'ping', params: 'x' },
                id: 2,
            },
            { name: 'an object id', message: { jsonrpc: '2.0', id: {}, method: 'ping' }, id: null },
            { name: 'version 1.0', message: { jsonrpc: '1.0', id: 3, method: 'ping' }, id: 3 },
            {
                name: 'a method that is no text',
                message: { jsonrpc: '2.0', id: 4, method: 5 },
                id: 4,
            },
            { name: 'neither request nor response', message: { jsonrpc: '2.0', id: 5 }, id: 5 },
            {
                name: 'a tool name that is no text',
                message: call({ name: 5 }),
                id: 'call',
                code: -32602,
                text: /"name"/,
            },
            {
                name: 'arguments that are no object',
                message: call({ name: 'read_file', arguments: ['sample'] }),
                id: 'call',
                code: -32602,
                text: /"arguments"/,
            },
        ];
        for (const row of rows) {
            const response = await core.call('mcp.message', { message: row.message }, bridge);
            assert.equal(response.ok, true, row.name);
            const [answer] = response.result.messages;
            assert.equal(answer?.id, row.id, row.name);
            assert.equal(answer.error.code, row.code ?? -32600, row.name);
            assert.match(answer.error.message, row.text ?? /^Invalid Request/, row.name);
            const after = { jsonrpc: '2.0', id: 'after', method: 'ping' };
            const pong = await core.call('mcp.message', { message: after }, bridge);
            assert.deepEqual(
                pong.result?.messages, [{ jsonrpc: '2.0', id: 'after', result: {} }], row.name);
        }
        const padding = 'x'.repeat(1024 * 1024);
        const large = await core.call(
            'mcp.message',
            { message: { jsonrpc: '2.0', id: 9, method: 'ping', params: { padding } } }, bridge);
        assert.equal(large.error?.code, 'core_message_too_large');
    });

test('an agent\'s calls are audited in the log the data home holds now', async (t) => {
    const { home, core, token } = await setUp(t);
    const client = await connectClient(t, core, token);
    const log = path.join(home, 'audit.jsonl');
    const read = async () => {
        const result = await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
        assert.equal(result.isError, undefined);
    };
    const agentEvents = (file) => fs.readFileSync(file, 'utf8')
                                      .trim()
                                      .split('\n')
                                      .filter((line) => line !== '')
                                      .map((line) => JSON.parse(line))
                                      .filter((event) => event.actor === 'mcp-client');
    await read();
    assert.equal(agentEvents(log).length, 1);

    // Replaced (as by a restore from a backup) and then removed: each next event goes to what
    // the path names at that moment, never to a file that is no longer the log.
    const rows = [
        ['replaced', () => {
            fs.writeFileSync(`${log}.new`, '', { mode: 0o600 });
            fs.renameSync(`${log}.new`, log);
        }],
        ['removed', () => fs.rmSync(log)],
    ];
    for (const [label, change] of rows) {
        change();
        await read();
        assert.equal(agentEvents(log).length, 1, label);
        assert.equal(fs.statSync(log).mode & 0o777, 0o600, label);
    }
});

// Whatever tool a call names, a configuration the core cannot read is that call's coded refusal
// and its one audit event, not a protocol error that leaves no trace.
test('a call made while the configuration cannot be read is refused and audited', async (t) => {
    const { home, core, token } = await setUp(t);
    const client = await connectClient(t, core, token);
    const config = path.join(home, 'config.json');
    const kept = fs.readFileSync(config);
    fs.writeFileSync(config, '{"format": 1, "connectors": ');
    const log = path.join(home, 'audit.jsonl');
    const calls = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '')
                            .split('\n')
                            .filter((line) => line !== '')
                            .map((line) => JSON.parse(line))
                            .filter((event) => event.action === 'tools/call');
    for (const name of ['read_file', 'notes__note', 'no_such_tool', 'constructor']) {
        const before = calls().length;
        const result = await client.callTool(
            { name, arguments: { rootId: 'sample', path: 'Welcome.md' } });
        assert.equal(result.isError, true, name);
        assert.match(result.content[0].text, /^core_state_unreadable: /, name);
        const events = calls().slice(before);
        assert.equal(events.length, 1, name);
        assert.equal(events[0].allowedOrDenied, 'denied', name);
        assert.equal(events[0].metadata.code, 'core_state_unreadable', name);
        assert.equal(events[0].metadata.tool, name, name);
    }
    fs.writeFileSync(config, kept);
    assert.equal(
        (await client.callTool(
             { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } }))
            .isError,
        undefined);
});

test('what an agent sends is cut to a bound in the audit log', async (t) => {
    const { home, core, token } = await setUp(t);
    const client = await connectClient(t, core, token);
    const long = `${'a/'.repeat(200 * 1024)}missing.md`;
    const refused =
        await client.callTool({ name: 'read_file', arguments: { rootId: 'sample', path: long } });
    assert.match(refused.content[0].text, /^core_path_too_long: /);
    const lines = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n');
    const event = JSON.parse(lines[lines.length - 1]);
    assert.equal(event.allowedOrDenied, 'denied');
    assert.ok(lines[lines.length - 1].length < 16 * 1024, `${lines[lines.length - 1].length}`);
    assert.match(event.requestedPath, /^(a\/)+a?…\[\d+ more characters cut\]$/);
});

// Every name each object inherits, and the one that sets its prototype.
const inheritedNames = Object.getOwnPropertyNames(Object.prototype);
assert.ok(inheritedNames.includes('__proto__') && inheritedNames.includes('constructor'));

// A tools/call as the bridge relays it: built from JSON text, so that "__proto__" is an own key
// of the arguments as it is of what an agent sends, not the object's prototype.
function rawCall(id, name, args) {
    const members = Object.entries(args).map(
        ([key, value]) => `${JSON.stringify(key)}:${JSON.stringify(value)}`);
    return JSON.parse(`{"jsonrpc":"2.0","id":${JSON.stringify(id)},"method":"tools/call",` +
        `"params":{"name":${JSON.stringify(name)},"arguments":{${members.join(',')}}}}`);
}

test('tool names and argument keys an object inherits reach nothing, under every policy',
    async (t) => {
        const { home, core, sample, token } = await setUp(t);
        fs.writeFileSync(
            path.join(home, 'core-test-settings.json'),
            JSON.stringify({ enabled: true, mcpApprovalWaitMilliseconds: 0 }));
        const marker = 'marker text the owner keeps from agents';
        fs.writeFileSync(path.join(sample, 'marker.md'), marker);
        assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true);
        const policies = [
            { label: 'denied', deniedOperations: ['filesystem.read', 'filesystem.list'] },
            { label: 'approval', approvalRequiredOperations: ['filesystem.read', 'filesystem.list'] },
        ];
        let calls = 0;
        for (const policy of policies) {
            await core.result('profile.setRootOperationPolicy', {
                profileId: 'p',
                rootId: 'sample',
                deniedOperations: policy.deniedOperations ?? [],
                approvalRequiredOperations: policy.approvalRequiredOperations ?? [],
                rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
            });
            const rows = [
                ...inheritedNames.map((name) => ({
                    label: `tool "${name}"`,
                    message: rawCall(name, name, { rootId: 'sample', path: 'marker.md' }),
                    code: 'core_unknown_tool',
                })),
                ...inheritedNames.map((key) => ({
                    label: `argument "${key}"`,
                    message: rawCall(
                        key, 'read_file', { rootId: 'sample', path: 'marker.md', [key]: {} }),
                    code: 'core_invalid_params',
                })),
                {
                    label: 'root "constructor"',
                    message: rawCall('root', 'read_file', { rootId: 'constructor', path: 'x' }),
                    code: 'core_root_not_granted',
                },
            ];
            for (const row of rows) {
                const label = `${policy.label}: ${row.label}`;
                const response = await core.call('mcp.message', { message: row.message }, bridge);
                assert.equal(response.ok, true, label);
                calls += 1;
                const [answer] = response.result.messages;
                assert.equal(answer.result?.isError, true, `${label}: ${JSON.stringify(answer)}`);
                assert.match(answer.result.content[0].text, new RegExp(`^${row.code}: `), label);
                assert.ok(!JSON.stringify(answer).includes(marker), label);
            }
        }
        // Nothing was asked of the owner; every call has its one audit event, denied, with its
        // code and a reason the owner can read.
        assert.deepEqual((await core.state()).approvals, []);
        const events = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8')
                           .trim()
                           .split('\n')
                           .map((line) => JSON.parse(line))
                           .filter((event) => event.action === 'tools/call');
        assert.equal(events.length, calls);
        for (const event of events) {
            assert.equal(event.allowedOrDenied, 'denied', event.metadata.tool);
            assert.match(event.metadata.code, /^core_/);
            assert.equal(typeof event.denialReason, 'string');
            assert.notEqual(event.denialReason, '');
        }
        // Method names that every object inherits are no methods of the core.
        for (const name of inheritedNames) {
            assert.equal((await core.error(name)).code, 'core_unknown_method', name);
        }
    });

// The local test server as the connector "notes", its tool "note" (which answers with the
// arguments it was given) enabled and granted to "p".
async function addNotes(core, home) {
    const described = path.join(home, 'description.txt');
    fs.writeFileSync(described, 'Takes notes.');
    await core.result('connector.configureMcp', {
        connectorId: 'notes',
        name: 'Notes',
        connection: {
            transport: 'stdio', command: process.execPath,
            args: [path.join(__dirname, 'support', 'ProxyTestServer.js'), described],
        },
        authType: 'none',
        displayCategory: 'localApps',
    });
    let connector = (await core.state()).connectors.find((entry) => entry.id === 'notes');
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: 'notes', fingerprint: connector.mcp.localLaunchReview.fingerprint, approved: true,
    });
    connector = await core.result('connector.discoverMcp', { connectorId: 'notes' });
    const note = connector.mcp.tools.find((tool) => tool.definition.name === 'note');
    await core.result('connector.reviewMcp', {
        connectorId: 'notes',
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: [{ name: 'note', fingerprint: note.fingerprint }],
    });
    await core.result('profile.grantConnector', { profileId: 'p', connectorId: 'notes' });
    await core.result('profile.setConnectorOperationPolicy', {
        profileId: 'p', connectorId: 'notes', deniedOperations: [], approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
}

test('arguments that would run as other than what is shown are refused on every way in',
    async (t) => {
    const { home, core, token } = await setUp(t);
    await addNotes(core, home);
    const port = await freePort();
    await core.result('network.set', {
        update: {
            cli: { enabled: true },
            mcp: {
                enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' },
            },
        },
    });
    const http = new Client({ name: 'http-agent', version: '1.0.0' });
    await http.connect(new StreamableHTTPClientTransport(
        new URL(`http://127.0.0.1:${port}/mcp`),
        { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
    t.after(() => http.close());
    assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true);

    // Each way in, handed the arguments as JSON text, so that "__proto__" is an own member as it
    // is of what an agent sends; the tool error's text, or the tool's.
    const ways = {
        stdio: async (text) => {
            const message = JSON.parse(`{"jsonrpc":"2.0","id":1,"method":"tools/call",` +
                `"params":{"name":"notes__note","arguments":${text}}}`);
            const response = await core.call('mcp.message', { message }, bridge);
            return response.result.messages[0].result.content[0].text;
        },
        http: async (text) => (await http.callTool(
            { name: 'notes__note', arguments: JSON.parse(text) })).content[0].text,
        cli: async (text) => {
            const response = await core.call('cli.call', {
                token, connectorId: 'notes', operationId: 'mcp.tools.note',
                arguments: JSON.parse(text),
            }, { clientKind: 'cli' });
            return response.ok ? response.result.content[0].text :
                                 `${response.error.code}: ${response.error.message}`;
        },
    };
    const rows = [
        ['{"__proto__":{"x":1}}', /^core_invalid_params: .*"arguments\.__proto__"/],
        ['{"a":{"__proto__":1}}', /^core_invalid_params: .*"arguments\.a\.__proto__"/],
        ['{"a":[1,{"__proto__":null}]}', /^core_invalid_params: .*"arguments\.a\[1\]\.__proto__"/],
        ['{"s":"x\\ud800y"}', /^core_invalid_params: .*"arguments\.s" is not Unicode text/],
        ['{"k\\udc00":1}', /^core_invalid_params: .*"arguments\.k\\udc00" is not Unicode text/],
        // The character every screen shows for a lone surrogate runs as itself.
        ['{"s":"x\\ufffdy"}', /^\{"s":"x\ufffdy"\}$/],
    ];
    for (const [way, send] of Object.entries(ways)) {
        for (const [text, expected] of rows) {
            assert.match(await send(text), expected, `${way}: ${text}`);
        }
    }
    // Every refusal is the call's one audit event, denied with its code.
    const events = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n')
        .map((line) => JSON.parse(line))
        .filter((event) => event.action === 'tools/call' && event.metadata.tool === 'notes__note');
    assert.deepEqual(
        events.map((event) => event.metadata.code ?? event.allowedOrDenied),
        Object.keys(ways).flatMap(() => [...Array(rows.length - 1).fill('core_invalid_params'),
                                         'allowed']));
});

test('credentials and connectors whose ids an object inherits work as any other', async (t) => {
    const { core } = await setUp(t);
    // Those the ids' own form allows (an id begins with a letter or digit).
    const ids = inheritedNames.filter((id) => /^[A-Za-z0-9]/.test(id));
    for (const id of ids) {
        const { token } = await core.result(
            'setup.issueCredential', { id, name: `Credential ${id}`, accessProfileId: 'p' });
        const opened = await core.call('mcp.open', { token }, bridge);
        assert.equal(opened.ok, true, `${id}: ${JSON.stringify(opened.error)}`);
        assert.equal(opened.result.accessCredentialId, id);
    }
    for (const connectorId of ids) {
        await core.result(
            'connector.configureAppleCalendar', { connectorId, calendarIds: ['local/work'] });
        const settings = await core.result(
            'connector.appleSettings.get', { connectorId });
        assert.deepEqual(settings.resourceIds, ['local/work'], connectorId);
    }
    const { connectors } = await core.state();
    for (const connectorId of ids) {
        assert.equal(
            connectors.find((entry) => entry.id === connectorId)?.hasSecret, false, connectorId);
    }
    // A kind of calendar connection that every object inherits is no kind.
    const refused = await core.error('connector.appleSettings.save', {
        connectorId: 'c',
        kind: 'constructor',
        name: 'C',
        resourceIds: [],
        expectedRevision: 'new',
    });
    assert.equal(refused.code, 'core_invalid_params');
});

// quorvel-cli's token-scoped commands ("cli.call") come only from clients of kind "cli", and
// are governed by the CLI gate, not by the MCP switches (nor those by it).
test('token-scoped commands are for quorvel-cli and its gate alone', async (t) => {
    const { core, token } = await setUp(t);
    const params = {
        token,
        rootId: 'sample',
        operationId: 'filesystem.read',
        arguments: { path: 'Welcome.md' },
    };
    const cli = { clientKind: 'cli' };
    for (const clientKind of ['desktop', 'mcp_stdio']) {
        const refused = await core.call('cli.call', params, { clientKind });
        assert.equal(refused.error?.code, 'core_invalid_request', clientKind);
    }
    assert.equal((await core.call('cli.call', params, cli)).error?.code, 'core_cli_disabled');
    await core.result('network.set', { update: { cli: { enabled: true } } });
    const read = await core.result('cli.call', params, cli);
    assert.match(read.content[0].text, /^# Welcome to Quorvel/);
    await core.result('network.set', { update: { mcp: { enabled: false } } });
    assert.equal((await core.call('mcp.open', { token }, bridge)).error?.code,
                 'core_mcp_stdio_disabled');
    assert.match((await core.result('cli.call', params, cli)).content[0].text, /^# Welcome/);
    await core.result('network.set', { update: { mcp: { enabled: true }, cli: { enabled: false } } });
    assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true);
});

// The session's end as McpSessions.open() wires it, with (`direct`) or without the path that
// runs a plain tools/call past the SDK's server; `tool(name, args, signal)` answers each call,
// and `viaServer` counts the calls the server handed on.
async function sessionEnd(tool, direct, requestLimit) {
    const transport = new CoreSideTransport(() => requestLimit, direct ? tool : undefined);
    const server = new Server(
        { name: 'quorvel', version: '0.1.0' }, { capabilities: { tools: { listChanged: true } } });
    const counts = { viaServer: 0 };
    server.setRequestHandler(CallToolRequestSchema, async (message, extra) => {
        counts.viaServer += 1;
        return tool(
            message.params.name,
            transport.argumentsOf(extra?.requestId) ?? message.params.arguments ?? {},
            extra?.signal);
    });
    await server.connect(transport);
    return { transport, counts };
}

test('a plain tool call run past the SDK\'s server is answered as the server answers it',
    async () => {
        const request = (id, params) => ({ jsonrpc: '2.0', id, method: 'tools/call', params });
        const call = (params, id = 'c') => request(id, { name: 'read_file', ...params });
        const deep = (levels) => (levels === 0 ? 'end' : { inner: deep(levels - 1) });
        const rejected = (error) => () => Promise.reject(error);
        const answer = (value) => () => Promise.resolve(value);
        const textResult = { content: [{ type: 'text', text: 'hello' }] };
        // A call that ends only when it is withdrawn, or when the row lets it go.
        const held = () => {
            let release;
            const run = (name, args, signal) => new Promise((resolve) => {
                release = () => resolve(textResult);
                signal?.addEventListener('abort', () => resolve(textResult));
            });
            return { run, release: () => release?.() };
        };
        const rows = [
            { name: 'a text result', message: call({ arguments: { rootId: 'r' } }),
              tool: answer(textResult), direct: true },
            { name: 'a refusal', message: call({ arguments: {} }, 7),
              tool: answer({ content: [{ type: 'text', text: 'core_x: no' }], isError: true }),
              direct: true },
            { name: 'no arguments, id 0', message: call({}, 0), tool: answer(textResult),
              direct: true },
            { name: 'a progress token', message: call({ _meta: { progressToken: 'p' } }),
              tool: answer(textResult), direct: true },
            { name: '"__proto__" among the arguments',
              message: JSON.parse('{"jsonrpc":"2.0","id":"p","method":"tools/call","params":' +
                  '{"name":"read_file","arguments":{"__proto__":{"path":"x"}}}}'),
              tool: answer(textResult), direct: true },
            { name: 'arguments nested deep', message: call({ arguments: { value: deep(200) } }),
              tool: answer(textResult), direct: true },
            { name: 'a result the schema reads', message: call({}),
              tool: answer({
                  content: [{ type: 'image', data: 'AA==', mimeType: 'image/png' }],
                  structuredContent: { n: 1 }, extra: 'kept',
              }),
              direct: true },
            { name: 'a result nested deep', message: call({}),
              tool: answer({ content: [], structuredContent: deep(200) }), direct: true },
            // Members in another order than the result schema's: the agent gets them in the
            // schema's order, as the server always wrote them.
            { name: 'a refusal whose failure comes first', message: call({}),
              tool: answer({ isError: true, content: [{ type: 'text', text: 'core_x: no' }] }),
              direct: true },
            { name: 'a text block whose text comes first', message: call({}),
              tool: answer({ content: [{ text: 'hello', type: 'text' }] }), direct: true },
            { name: 'a result of the wrong shape', message: call({}),
              tool: answer({ content: 'text' }), direct: true },
            { name: 'a failure with a coded text', message: call({}),
              tool: rejected(Object.assign(new Error('broken'), { code: 'core_x' })),
              direct: true },
            { name: 'a failure with a JSON-RPC code and data', message: call({}),
              tool: rejected(Object.assign(new Error('bad'), { code: -32000, data: { a: 1 } })),
              direct: true },
            { name: 'a failure without a message', message: call({}),
              tool: rejected({ code: 5 }), direct: true },
            { name: 'a thrown failure', message: call({}),
              tool: () => {
                  throw new Error('thrown');
              },
              direct: true },
            // Not of the plainest kind: the server's, on both ends.
            { name: 'a task asked for', message: call({ task: { ttl: 5 } }),
              tool: answer(textResult), direct: false },
            { name: 'a related task', message: call({
                _meta: { 'io.modelcontextprotocol/related-task': { taskId: 't' } },
            }),
              tool: answer(textResult), direct: false },
            { name: 'a progress token that is no integer',
              message: call({ _meta: { progressToken: 1.5 } }), tool: answer(textResult),
              direct: false },
            { name: 'a member beside the request\'s', message: { ...call({}), extra: 1 },
              tool: answer(textResult), direct: false },
            { name: 'an id beyond the safe integers', message: call({}, 2 ** 53 + 2),
              tool: answer(textResult), direct: false },
            { name: 'a name that is no text', message: request('n', { name: 5 }),
              tool: answer(textResult), direct: false },
            { name: 'arguments that are a list', message: call({ arguments: ['x'] }),
              tool: answer(textResult), direct: false },
            { name: 'no params', message: { jsonrpc: '2.0', id: 'x', method: 'tools/call' },
              tool: answer(textResult), direct: false },
        ];
        // What each end answers and what its tool was given.
        const outcome = async (row, direct) => {
            const given = [];
            const tool = (name, args, signal) => {
                given.push({
                    name, args: JSON.stringify(args),
                    plain: Object.getPrototypeOf(args) === Object.prototype,
                    withdrawable: typeof signal?.addEventListener === 'function',
                });
                return row.tool(name, args, signal);
            };
            const { transport, counts } = await sessionEnd(tool, direct, 60000);
            const messages = await transport.deliver(row.message);
            return { messages, given, viaServer: counts.viaServer };
        };
        for (const row of rows) {
            const viaServer = await outcome(row, false);
            const direct = await outcome(row, true);
            assert.deepEqual(direct.messages, viaServer.messages, row.name);
            // The agent reads the text: the same members in the same order.
            assert.equal(
                JSON.stringify(direct.messages), JSON.stringify(viaServer.messages), row.name);
            assert.deepEqual(direct.given, viaServer.given, row.name);
            assert.equal(direct.viaServer, row.direct ? 0 : viaServer.viaServer, row.name);
        }

        // Withdrawn by the agent, by the session's end, and out of time: no answer but the
        // timeout's, the call told to stop (or, out of time, left to end), and a late result
        // never handed out.
        const endings = [
            { name: 'withdrawn', limit: 60000, end: (transport) => transport.deliver({
                jsonrpc: '2.0', method: 'notifications/cancelled',
                params: { requestId: 'w', reason: 'Stopped.' },
            }) },
            // A reason that is no text: withdrawn all the same, and the call is not handed it.
            { name: 'withdrawn for a reason that is no text', limit: 60000, withdraws: true,
              end: (transport) => transport.deliver({
                  jsonrpc: '2.0', method: 'notifications/cancelled',
                  params: { requestId: 'w', reason: { toString: 1 } },
              }) },
            { name: 'session ended', limit: 60000, end: (transport) => transport.close() },
            { name: 'out of time', limit: 1, end: async () => {} },
        ];
        for (const ending of endings) {
            const ends = [];
            for (const direct of [false, true]) {
                const call = held();
                let withdrawal;
                const tool = (name, args, signal) => {
                    withdrawal = signal;
                    return call.run(name, args, signal);
                };
                const { transport } = await sessionEnd(tool, direct, ending.limit);
                const exchange = transport.deliver({
                    jsonrpc: '2.0', id: 'w', method: 'tools/call',
                    params: { name: 'read_file', arguments: {} },
                });
                await ending.end(transport);
                const messages = await exchange;
                call.release();
                const later = ending.name === 'session ended' ?
                    [] :
                    await transport.deliver({ jsonrpc: '2.0', id: 'ping', method: 'ping' });
                const reason = withdrawal.reason;
                ends.push({
                    messages, later, aborted: withdrawal.aborted,
                    reason: reason instanceof Error ? `${reason.name}: ${reason.message}` : reason,
                });
            }
            assert.deepEqual(ends[1], ends[0], ending.name);
            if (ending.withdraws) {
                assert.deepEqual(
                    [ends[0].aborted, ends[0].reason],
                    [true, 'AbortError: This operation was aborted'], ending.name);
            }
        }
    });
