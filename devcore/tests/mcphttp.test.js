'use strict';

// The MCP endpoint over streamable HTTP: the SDK's own HTTP client against the core's listener,
// and raw requests for what a well-behaved client never sends.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
    require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const { startCore, makeHome, enableKnobs } = require('./support/CoreHarness');
const { freePort } = require('./support/ProcessSurroundings');

const unlimited = { enabled: false, units: 100, windowSeconds: 60 };
const accept = 'application/json, text/event-stream';

async function until(what, look) {
    for (let tries = 0; tries < 1000; tries += 1) {
        const found = await look();
        if (found) {
            return found;
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`no ${what}`);
}

const pendingOf = (core) => until('pending request', async () =>
    (await core.state()).approvals.find((entry) => entry.status === 'pending'));

function readsNeedApproval(core) {
    return core.result('profile.setRootOperationPolicy', {
        profileId: 'p', rootId: 'sample', deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'], rateLimit: unlimited,
    });
}

async function setUp(t, { knobs } = {}) {
    const home = makeHome(t);
    if (knobs) {
        enableKnobs(home, knobs);
    }
    const core = await startCore(t, home);
    await core.result(
        'setup.readOnly', { profileId: 'p', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await core.result('setup.issueCredential', {
        id: 'p-credential',
        name: 'Agent setup',
        accessProfileId: 'p',
    });
    const port = await freePort();
    await core.result('network.set', {
        update: {
            mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
        },
    });
    const url = `http://127.0.0.1:${port}/mcp`;
    return { home, core, token, port, url };
}

async function connectClient(t, url, token) {
    const client = new Client({ name: 'http-agent', version: '1.0.0' });
    const transport = new StreamableHTTPClientTransport(
        new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
    await client.connect(transport);
    t.after(() => client.close());
    return { client, transport };
}

// One raw request: {status, headers, body}.
function request(url, { method = 'POST', headers = {}, body } = {}) {
    return new Promise((resolve, reject) => {
        const sent = http.request(url, { method, headers, agent: false }, (response) => {
            let text = '';
            response.setEncoding('utf8');
            response.on('data', (part) => (text += part));
            response.on('end', () =>
                resolve({ status: response.statusCode, headers: response.headers, body: text }));
        });
        sent.on('error', reject);
        sent.end(body);
    });
}

test('an SDK client lists the tools and reads a granted file over HTTP', async (t) => {
    const { core, token, url } = await setUp(t);
    const state = await core.state();
    assert.equal(state.localServices.mcpHttp.running, true);
    assert.equal(state.localServices.mcpHttp.url, url);

    const { client } = await connectClient(t, url, token);
    assert.equal(client.getServerVersion().name, 'quorvel');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ['list_folder', 'read_file']);
    const read = await client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    assert.match(read.content[0].text, /^# Welcome to Quorvel/);

    const audit = await core.result('audit.recent', { limit: 50 });
    const call = audit.find((event) => event.action === 'tools/call');
    assert.equal(call.interface, 'mcp');
    assert.equal(call.allowedOrDenied, 'allowed');
    assert.equal(call.metadata.transport, 'http');
});

// A raw session: the initialize request and the initialized notification.
async function rawSession(url, token) {
    const headers = {
        Authorization: `Bearer ${token}`, Accept: accept, 'Content-Type': 'application/json',
    };
    const opened = await request(url, {
        headers,
        body: JSON.stringify({
            jsonrpc: '2.0', id: 1, method: 'initialize',
            params: {
                protocolVersion: '2025-06-18', capabilities: {},
                clientInfo: { name: 'raw', version: '1' },
            },
        }),
    });
    assert.equal(opened.status, 200, opened.body);
    const id = opened.headers['mcp-session-id'];
    assert.match(id, /^[0-9a-f-]{36}$/);
    const sessionHeaders = { ...headers, 'Mcp-Session-Id': id, 'MCP-Protocol-Version': '2025-06-18' };
    const initialized = await request(url, {
        headers: sessionHeaders,
        body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
    });
    assert.equal(initialized.status, 202);
    return { id, headers: sessionHeaders };
}

function readCall(id, file = 'Welcome.md') {
    return JSON.stringify({
        jsonrpc: '2.0', id, method: 'tools/call',
        params: { name: 'read_file', arguments: { rootId: 'sample', path: file } },
    });
}

test('requests the endpoint refuses, each with its status and before what it must not see',
    async (t) => {
        const { core, token, port, url } = await setUp(t);
        const { token: otherToken } = await core.result('setup.issueCredential', {
            id: 'q-credential', name: 'Another', accessProfileId: 'p',
        });
        const session = await rawSession(url, token);
        const good = session.headers;
        const ping = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping' });
        const rows = [
            { name: 'a Host of another name', headers: { ...good, Host: `evil.example:${port}` },
              status: 403, code: 'core_http_host_refused' },
            { name: 'a Host of another port', headers: { ...good, Host: `127.0.0.1:${port + 1}` },
              status: 403, code: 'core_http_host_refused' },
            { name: 'a foreign Host, without a token',
              headers: { Host: `rebound.example:${port}`, Accept: accept },
              status: 403, code: 'core_http_host_refused' },
            { name: 'a web page\'s Origin', headers: { ...good, Origin: 'http://evil.example' },
              status: 403, code: 'core_http_origin_refused' },
            { name: 'a null Origin', headers: { ...good, Origin: 'null' },
              status: 403, code: 'core_http_origin_refused' },
            { name: 'no token', headers: { ...good, Authorization: undefined }, status: 401,
              code: 'core_credential_required' },
            { name: 'a token no credential has', headers: { ...good, Authorization: `Bearer ${token}x` },
              status: 401, code: 'core_credential_invalid' },
            { name: 'a token in another scheme', headers: { ...good, Authorization: `Basic ${token}` },
              status: 401, code: 'core_credential_invalid' },
            { name: 'another path', url: `http://127.0.0.1:${port}/mcpx`, status: 404,
              code: 'core_http_not_found' },
            { name: 'the session with another credential\'s token',
              headers: { ...good, Authorization: `Bearer ${otherToken}` },
              status: 404, code: 'core_mcp_session_missing' },
            { name: 'a session never given',
              headers: { ...good, 'Mcp-Session-Id': '00000000-0000-4000-8000-000000000000' },
              status: 404, code: 'core_mcp_session_missing' },
            { name: 'no session', headers: { ...good, 'Mcp-Session-Id': undefined }, status: 400,
              code: 'core_mcp_session_missing' },
            { name: 'a protocol revision not spoken',
              headers: { ...good, 'MCP-Protocol-Version': '1999-01-01' }, status: 400,
              code: 'core_mcp_protocol_version' },
            { name: 'JSON not accepted', headers: { ...good, Accept: 'text/event-stream' },
              status: 406, code: 'core_http_not_acceptable' },
            { name: 'not JSON', headers: { ...good, 'Content-Type': 'text/plain' }, status: 415,
              code: 'core_http_media_type' },
            { name: 'a body that is not JSON', body: '{"jsonrpc":', status: 400,
              code: 'core_http_parse_error' },
            { name: 'an empty batch', body: '[]', status: 400, code: 'core_http_invalid_message' },
            { name: 'a batch too long', body: JSON.stringify(Array(17).fill(JSON.parse(ping))),
              status: 400, code: 'core_http_invalid_message' },
            // Announced, so that the refusal comes before the body (a client still sending a
            // body the server will not read may lose the answer to the connection's reset).
            // Answered to the id its first bytes show.
            { name: 'a body over 1 MiB',
              headers: { ...good, 'Content-Length': String(1024 * 1024 + 1) },
              body: ping.padEnd(1024, ' ').slice(0, 1024),
              status: 413, code: 'core_message_too_large', id: 7 },
            { name: 'a body over 1 MiB whose id is a text after other members',
              headers: { ...good, 'Content-Length': String(2 * 1024 * 1024) },
              body: '{"jsonrpc":"2.0","method":"tools/call","id":"call \\"9\\"","params":{"name":"read_file","arguments":{"path":"'.padEnd(1024, 'a'),
              status: 413, code: 'core_message_too_large', id: 'call "9"' },
            { name: 'a method the endpoint does not take', method: 'PUT', status: 405,
              code: 'core_http_method_refused' },
            { name: 'a second initialize in the session',
              body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'initialize', params: {} }),
              status: 400, code: 'core_http_invalid_message' },
        ];
        for (const row of rows) {
            const headers = Object.fromEntries(
                Object.entries(row.headers ?? good).filter(([, value]) => value !== undefined));
            const answer = await request(
                row.url ?? url, { method: row.method ?? 'POST', headers, body: row.body ?? ping });
            assert.equal(answer.status, row.status, `${row.name}: ${answer.body}`);
            assert.equal(JSON.parse(answer.body).error.message.split(':')[0], row.code, row.name);
            if (row.id !== undefined) {
                assert.equal(JSON.parse(answer.body).id, row.id, row.name);
            }
            if (row.status === 401) {
                // RFC 6750: an error code only for a token that was sent.
                const challenge = answer.headers['www-authenticate'];
                assert.match(challenge, /^Bearer error(="invalid_token", error)?_description="[^"]+"$/,
                             row.name);
                assert.equal(/invalid_token/.test(challenge), row.name !== 'no token', row.name);
            }
            for (const name of Object.keys(answer.headers)) {
                assert.ok(!name.startsWith('access-control-'), `${row.name}: ${name}`);
            }
        }
        // The session is still there, and "localhost" names a loopback endpoint.
        const answer = await request(url, {
            headers: { ...good, Host: `localhost:${port}`, Origin: `http://localhost:${port}` },
            body: ping,
        });
        assert.equal(answer.status, 200, answer.body);
        assert.deepEqual(JSON.parse(answer.body), { jsonrpc: '2.0', id: 7, result: {} });
    });

test('a body refused before it is read whole is answered to the id its first bytes show', () => {
    const { leadingIdOf, maximumLookBytes } = require('../src/http/LeadingId');
    const rows = [
        ['the id first', '{"id":7,"jsonrpc":"2.0","method":"ping"', 7],
        ['a text id after nested members', '{"params":{"id":1,"a":[{"id":2}]},"id":"x"', 'x'],
        ['an id with escaped quotes and braces', ' {\n "id" : "a\\"}{b" ,', 'a"}{b'],
        ['the last of two ids, as JSON.parse takes it', '{"id":1,"id":2,', 2],
        ['a number cut short by the end of what came', '{"id":12', null],
        ['an id not yet come', '{"jsonrpc":"2.0","params":{"path":"aaaa', null],
        ['an id inside a member\'s text', '{"method":"\\"id\\":3","x":1', null],
        ['a null id', '{"id":null,', null],
        ['an id that is an object', '{"id":{"a":1},', null],
        ['a batch', '[{"id":1}', null],
        ['not JSON', 'id=1', null],
        ['an id past the bytes looked at', `{"p":"${'a'.repeat(maximumLookBytes)}","id":1,`, null],
    ];
    for (const [name, text, id] of rows) {
        assert.equal(leadingIdOf(Buffer.from(text)), id, name);
    }
});

test('a call the owner approves over HTTP runs, and says where it came from', async (t) => {
    const { core, token, url } = await setUp(t);
    await readsNeedApproval(core);
    const { client } = await connectClient(t, url, token);
    const calling = client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    const approval = await pendingOf(core);
    assert.equal(approval.originalInterface, 'mcp');
    assert.match(approval.summary, / \(over HTTP\)$/);
    await core.result('approval.approve', { requestId: approval.id });
    const read = await calling;
    assert.match(read.content[0].text, /^# Welcome to Quorvel/);
    const audit = await core.result('audit.recent', { limit: 100 });
    const asked = audit.find((event) => event.action === 'approval_request_create');
    assert.equal(asked.metadata.transport, 'http');
    const calls = audit.filter((event) => event.action === 'tools/call');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].metadata.transport, 'http');
});

test('a request asked over HTTP runs only for a call over HTTP, and goes when HTTP is off',
    async (t) => {
    const { core, home, token, url } = await setUp(t, { knobs: { mcpApprovalWaitMilliseconds: 0 } });
    const { bridge, CoreTransport } = require('./support/McpAgent');
    await core.result('setup.enableLocalStdio', {});
    await readsNeedApproval(core);
    const sample = (await core.state()).roots.find((root) => root.id === 'sample').path;
    fs.writeFileSync(path.join(sample, 'other.md'), 'other\n');
    const { client: overHttp } = await connectClient(t, url, token);
    assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true);
    const overStdio = new Client({ name: 'stdio-agent', version: '1.0.0' });
    await overStdio.connect(new CoreTransport(core));
    t.after(() => overStdio.close());
    const read = (client, file) => client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: file } });
    const codeOf = (result) => result.content[0].text.split(':')[0];
    const requests = async () => new Map((await core.state()).approvals.map(
        (entry) => [entry.id, entry]));

    assert.equal(codeOf(await read(overHttp, 'Welcome.md')), 'core_approval_pending');
    const [asked] = (await requests()).values();
    assert.match(asked.summary, / \(over HTTP\)$/);
    // The same call over stdio is another call: the owner is asked about it on its own.
    assert.equal(codeOf(await read(overStdio, 'Welcome.md')), 'core_approval_pending');
    const both = [...(await requests()).values()];
    assert.equal(both.length, 2);
    const other = both.find((entry) => entry.id !== asked.id);
    assert.doesNotMatch(other.summary, /HTTP/);
    await core.result('approval.approve', { requestId: asked.id });
    assert.equal(codeOf(await read(overStdio, 'Welcome.md')), 'core_approval_pending');
    assert.equal((await requests()).get(asked.id).status, 'approved');
    assert.match((await read(overHttp, 'Welcome.md')).content[0].text, /^# Welcome to Quorvel/);

    // Switched off, HTTP's requests are withdrawn, approved or not; stdio's wait on.
    assert.equal(codeOf(await read(overHttp, 'other.md')), 'core_approval_pending');
    const waiting = [...(await requests()).values()].find(
        (entry) => entry.requestedPath === 'other.md');
    await core.result('approval.approve', { requestId: waiting.id });
    await core.result('network.set', { update: { mcp: { http_enabled: false } } });
    const after = await requests();
    assert.equal(after.get(waiting.id).status, 'canceled');
    assert.equal(after.get(other.id).status, 'pending');
    assert.equal(
        (await core.call('approval.approve', { requestId: waiting.id })).ok, false);

    const audit = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n')
                      .map((line) => JSON.parse(line));
    const ran = audit.find((event) => event.action === 'tools/call' &&
        event.metadata.approvalId === asked.id && event.allowedOrDenied === 'allowed');
    assert.equal(ran.metadata.transport, 'http');
    const withdrawn = audit.find((event) => event.action === 'approval_request_withdraw');
    assert.equal(withdrawn.metadata.approvalId, waiting.id);
    assert.equal(withdrawn.metadata.transport, 'http');
});

test('what ends a waiting call: the client leaving, a revocation, the switch, the session',
    async (t) => {
        const rows = [
            {
                name: 'the client goes away',
                end: (_core, sent) => sent.destroy(),
                approval: 'canceled',
            },
            {
                name: 'the credential is revoked',
                end: (core) => core.result('credential.revoke', { credentialId: 'p-credential' }),
                approval: 'canceled',
                answer: true,
            },
            {
                name: 'HTTP is switched off',
                end: (core) => core.result('network.set', { update: { mcp: { http_enabled: false } } }),
                approval: 'canceled',
                answer: true,
                closed: true,
            },
            {
                name: 'the session is ended',
                end: (_core, _sent, url, session) =>
                    request(url, { method: 'DELETE', headers: session.headers }),
                approval: 'canceled',
                answer: true,
            },
        ];
        for (const row of rows) {
            const { core, token, url, home } = await setUp(t);
            await readsNeedApproval(core);
            const session = await rawSession(url, token);
            let sent;
            const answered = new Promise((resolve) => {
                sent = http.request(url, { method: 'POST', headers: session.headers, agent: false },
                    (response) => {
                        let text = '';
                        response.setEncoding('utf8');
                        response.on('data', (part) => (text += part));
                        response.on('end', () => resolve({ status: response.statusCode, body: text }));
                        response.on('error', () => resolve(undefined));
                    });
                sent.on('error', () => resolve(undefined));
                sent.end(readCall(5));
            });
            const approval = await pendingOf(core);
            await row.end(core, sent, url, session);
            const stored = await until('the request withdrawn', async () =>
                (await core.state()).approvals.find(
                    (entry) => entry.id === approval.id && entry.status !== 'pending'));
            assert.equal(stored.status, row.approval, row.name);
            const answer = await answered;
            if (row.answer) {
                assert.equal(answer?.status, 200, row.name);
                const message = answer.body.startsWith('event:') ?
                    JSON.parse(/^data: (.*)$/m.exec(answer.body)[1]) : JSON.parse(answer.body);
                assert.equal(message.id, 5, row.name);
                const text = message.error?.message ?? message.result?.content?.[0]?.text;
                assert.match(text, /^core_[a-z_]+: /, `${row.name}: ${answer.body}`);
            }
            const calls = await until('the call audited', async () => {
                const events = (await core.result('audit.recent', { limit: 100 }))
                    .filter((event) => event.action === 'tools/call');
                return events.length > 0 && events;
            });
            assert.equal(calls.length, 1, row.name);
            assert.equal(calls[0].allowedOrDenied, 'denied', row.name);
            // The request's withdrawal says the way in its call came by.
            const withdrawn = (await core.result('audit.recent', { limit: 100 }))
                .find((event) => event.action === 'approval_request_withdraw');
            assert.equal(withdrawn?.metadata.transport, 'http', row.name);
            if (row.closed) {
                assert.equal((await core.state()).localServices.mcpHttp.running, false, row.name);
                await assert.rejects(request(url, { headers: session.headers, body: readCall(6) }),
                                     /ECONNREFUSED/, row.name);
            }
            await core.close();
            void home;
        }
    });

test('a port in use refuses the change that asks for it, and changes nothing', async (t) => {
    const { core, port } = await setUp(t);
    // A second data home asks for the same port.
    const other = await startCore(t, makeHome(t));
    const error = await other.error('network.set', {
        update: { mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } } },
    });
    assert.equal(error.code, 'core_local_service_port_in_use');
    assert.match(error.message, new RegExp(`Port ${port} on 127\\.0\\.0\\.1 is in use`));
    const state = await other.state();
    assert.equal(state.networkAccess.mcp.httpEnabled, false);
    assert.equal(state.localServices.mcpHttp.running, false);
    // The first still serves.
    assert.equal((await core.state()).localServices.mcpHttp.running, true);
});

test('moving the endpoint closes the old address at once; the path moves with no new socket',
    async (t) => {
        const { core, token, port, url } = await setUp(t);
        const session = await rawSession(url, token);
        await core.result('network.set', {
            update: { mcp: { http: { host: '127.0.0.1', port, path: '/agents' } } },
        });
        const moved = `http://127.0.0.1:${port}/agents`;
        assert.equal((await core.state()).localServices.mcpHttp.url, moved);
        const ping = JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' });
        assert.equal((await request(url, { headers: session.headers, body: ping })).status, 404);
        assert.equal((await request(moved, { headers: session.headers, body: ping })).status, 200);

        const newPort = await freePort();
        await core.result('network.set', {
            update: { mcp: { http: { host: '127.0.0.1', port: newPort, path: '/agents' } } },
        });
        await assert.rejects(request(moved, { headers: session.headers, body: ping }), /ECONNREFUSED/);
        const state = await core.state();
        assert.equal(state.localServices.mcpHttp.running, true);
        assert.equal(state.localServices.mcpHttp.port, newPort);
        // The old session ended with the old listener.
        const fresh = `http://127.0.0.1:${newPort}/agents`;
        assert.equal((await request(fresh, {
            headers: { ...session.headers, Host: `127.0.0.1:${newPort}` }, body: ping,
        })).status, 404);
        await rawSession(fresh, token);
    });

test('an idle session expires, and its stream hears the tools change', async (t) => {
    // Idle for long enough that a busy machine's pause between two requests of one step of the
    // test does not end a session the step still uses.
    const { core, token, url } = await setUp(t, { knobs: { mcpHttpSessionIdleMilliseconds: 2000 } });
    const { client } = await connectClient(t, url, token);
    await client.listTools();
    let told;
    const changed = new Promise((resolve) => (told = resolve));
    const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => told());
    // The SDK client opens its GET stream after initializing; a stream keeps a session alive.
    await new Promise((resolve) => setTimeout(resolve, 600));
    await core.result('profile.revokeRoot', { profileId: 'p', rootId: 'sample' });
    await changed;

    // Asked with a revision the endpoint does not speak, a request is refused after its session
    // is looked up and before it counts as the session's use: 400 while the session lives.
    const session = await rawSession(url, token);
    const look = { ...session.headers, 'MCP-Protocol-Version': 'none' };
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping' });
    assert.equal((await request(url, { headers: look, body: ping })).status, 400);
    await until('the idle session to end', async () =>
        (await request(url, { headers: look, body: ping })).status === 404);
    // The client whose stream stayed open still has its session.
    assert.deepEqual((await client.listTools()).tools, []);
});

// A crowd without a live token that asks again as soon as it is answered asks only as fast as
// it is answered: past a few refusals a second the rest wait for the next second, while a
// caller's request on a new connection is served meanwhile; every stranger is answered in time.
test('a stranger crowd is answered a few a second, and a caller goes first', async (t) => {
    const { token, url } = await setUp(t, { knobs: { httpStrangerAnswersPerSecond: 4 } });
    const session = await rawSession(url, token);
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' });
    const wrong = { ...session.headers, Authorization: 'Bearer qv_not-a-token' };
    let strangersAnswered = 0;
    const strangers = Array.from({ length: 16 }, () =>
        request(url, { headers: wrong, body: ping }).then((answer) => {
            strangersAnswered += 1;
            return answer.status;
        }));
    await until('the first strangers answered', async () => strangersAnswered >= 4);
    const owner = await request(url, { headers: session.headers, body: ping });
    assert.equal(owner.status, 200, owner.body);
    assert.ok(strangersAnswered < 16, `${strangersAnswered} strangers answered before the caller`);
    assert.deepEqual(await Promise.all(strangers), Array(16).fill(401));
});

// What a raw connection hears before the server closes it.
function rawExchange(port, text) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write(text));
        let heard = '';
        socket.setEncoding('latin1');
        socket.on('data', (part) => (heard += part));
        socket.on('error', () => {});
        socket.on('close', () => resolve(heard));
    });
}

test('a client that stops sending is cut, and oversized headers are refused', async (t) => {
    const { token, port } = await setUp(t);
    const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
    const [partialHeaders, partialBody, hugeHeaders] = await Promise.all([
        rawExchange(port, head),
        rawExchange(port, `${head}Authorization: Bearer ${token}\r\nAccept: ${accept}\r\n` +
                          'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"jsonrpc"'),
        rawExchange(port, `${head}X-Padding: ${'x'.repeat(20 * 1024)}\r\n\r\n`),
    ]);
    // Cut without an answer to the request, or with the server's own time-out answer.
    assert.ok(partialHeaders === '' || partialHeaders.startsWith('HTTP/1.1 408'), partialHeaders);
    assert.equal(partialBody, '');
    assert.match(hugeHeaders, /^HTTP\/1\.1 431 /);
});

test('one kept-alive connection carries the requests of two credentials in turn', async (t) => {
    const { core, token, url } = await setUp(t);
    const { token: otherToken } = await core.result('setup.issueCredential', {
        id: 'q-credential', name: 'Another', accessProfileId: 'p',
    });
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    t.after(() => agent.destroy());
    const sockets = new Set();
    const initialize = (bearer) => new Promise((resolve, reject) => {
        const sent = http.request(url, {
            method: 'POST',
            agent,
            headers: {
                Authorization: `Bearer ${bearer}`, Accept: accept, 'Content-Type': 'application/json',
            },
        }, (response) => {
            sockets.add(response.socket);
            response.resume();
            response.on('end', () => resolve(response.statusCode));
        });
        sent.on('error', reject);
        sent.end(JSON.stringify({
            jsonrpc: '2.0', id: 1, method: 'initialize',
            params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'pooled', version: '1' } },
        }));
    });
    for (const bearer of [token, otherToken, token]) {
        assert.equal(await initialize(bearer), 200);
    }
    assert.equal(sockets.size, 1);
});

// Never silent for long, and never done: a client that sends its body a byte a second.
test('a client that dribbles its request is cut once the request has taken too long',
    async (t) => {
        const { token, port } = await setUp(t);
        const socket = net.connect({ host: '127.0.0.1', port });
        socket.on('error', () => {});
        let heard = '';
        socket.setEncoding('latin1');
        socket.on('data', (part) => (heard += part));
        const closed = new Promise((resolve) => socket.on('close', resolve));
        socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
                     `Authorization: Bearer ${token}\r\nAccept: ${accept}\r\n` +
                     'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n');
        let isClosed = false;
        closed.then(() => (isClosed = true));
        for (let second = 0; second < 60 && !isClosed; second += 1) {
            socket.write('x');
            await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 1000))]);
        }
        assert.ok(isClosed, 'still connected after a minute');
        assert.ok(heard === '' || heard.startsWith('HTTP/1.1 408'), heard);
    });

// The local test server that answers its calls only once `count` of them wait, all in one write
// (support/TogetherMcpServer.js), as the connector "together" of "p".
async function addTogether(core, count) {
    await core.result('connector.configureMcp', {
        connectorId: 'together',
        name: 'Together',
        connection: {
            transport: 'stdio', command: process.execPath,
            args: [require.resolve('./support/TogetherMcpServer'), String(count)],
        },
        authType: 'none',
        displayCategory: 'localApps',
    });
    let connector = (await core.state()).connectors.find((entry) => entry.id === 'together');
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: 'together', fingerprint: connector.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    connector = await core.result('connector.discoverMcp', { connectorId: 'together' });
    await core.result('connector.reviewMcp', {
        connectorId: 'together',
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: connector.mcp.tools.map((tool) => ({
            name: tool.definition.name, fingerprint: tool.fingerprint,
        })),
    });
    await core.result('profile.grantConnector', { profileId: 'p', connectorId: 'together' });
    await core.result('profile.setConnectorOperationPolicy', {
        profileId: 'p', connectorId: 'together', deniedOperations: [],
        approvalRequiredOperations: [], rateLimit: unlimited,
    });
}

// Each POST carries the requests named by their tags (a list of several as one JSON-RPC batch).
test('requests of one session answered in the same turn each reach their own POST', async (t) => {
    const cases = [
        { name: 'two requests, one a POST', posts: [['first'], ['second']] },
        { name: 'a batch and a single request', posts: [['one', 'two'], ['three']] },
        { name: 'three requests, one a POST', posts: [['a'], ['b'], ['c']] },
    ];
    for (const { name, posts } of cases) {
        await t.test(name, async (t) => {
            const { core, token, url } = await setUp(t);
            await addTogether(core, posts.flat().length);
            const session = await rawSession(url, token);
            let nextId = 10;
            const sent = posts.map((tags) => tags.map((tag) => ({
                jsonrpc: '2.0', id: nextId++, method: 'tools/call',
                params: { name: 'together__together', arguments: { tag } },
            })));
            const answers = await Promise.all(sent.map((messages) => request(url, {
                headers: session.headers,
                body: JSON.stringify(messages.length === 1 ? messages[0] : messages),
            })));
            answers.forEach((answer, index) => {
                assert.equal(answer.status, 200, answer.body);
                assert.match(answer.headers['content-type'], /^application\/json/);
                const body = JSON.parse(answer.body);
                const got = Array.isArray(body) ? body : [body];
                assert.deepEqual(
                    got.map((message) => [message.id, message.result?.content[0].text]),
                    sent[index].map((message) => [message.id, message.params.arguments.tag]),
                    answer.body);
            });
        });
    }
});

const folderRead = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };

// The calls of `count` reads in flight at once that were not answered with the file.
async function unansweredOf(client, count) {
    const results = await Promise.allSettled(
        Array.from({ length: count }, () => client.callTool(folderRead)));
    return results
        .map((result) => (result.status === 'fulfilled' ?
            result.value.content[0].text : `${result.reason}`))
        .filter((text) => !text.startsWith('# Welcome to Quorvel'));
}

// As an agent's host runs it: the SDK's own fetch, one connection per call in flight and one
// for each session's event stream.
test('the stock SDK client is served with many calls in flight, on one session or many',
    async (t) => {
        const { token, url } = await setUp(t);
        const { client } = await connectClient(t, url, token);
        for (let round = 0; round < 3; round += 1) {
            assert.deepEqual(await unansweredOf(client, 50), []);
        }
        // As many sessions as a credential may hold, each with its stream open.
        const clients = [client];
        while (clients.length < 16) {
            clients.push((await connectClient(t, url, token)).client);
        }
        const unanswered = await Promise.all(clients.map((each) => unansweredOf(each, 5)));
        assert.deepEqual(unanswered.flat(), []);
    });

// Hosts that open a session or two each, each with its event stream, share one credential;
// past the bound, the least recently used session with nothing running makes room, one without
// a stream first.
test('dozens of sessions with their streams share a credential, the oldest idle one makes room',
    async (t) => {
        const { token, url } = await setUp(t);
        const clients = [];
        while (clients.length < 70) {
            clients.push((await connectClient(t, url, token)).client);
        }
        for (const listed of await Promise.all(clients.map((client) => client.listTools()))) {
            assert.ok(listed.tools.length > 0);
        }
        // Up to the bound of 128 with sessions that hold no stream, the first of them the least
        // recently used; one more session ends that one, and only that one.
        const bare = [];
        while (clients.length + bare.length < 128) {
            bare.push(await rawSession(url, token));
        }
        const ping = JSON.stringify(pingOf(1));
        for (const session of bare.slice(1)) {
            assert.equal((await request(url, { headers: session.headers, body: ping })).status, 200);
        }
        await rawSession(url, token);
        const after = await Promise.all(bare.map((session) =>
            request(url, { headers: session.headers, body: ping })));
        assert.deepEqual(after.map((answer) => answer.status),
                         [404, ...Array(bare.length - 1).fill(200)]);
        for (const listed of await Promise.all(clients.map((client) => client.listTools()))) {
            assert.ok(listed.tools.length > 0);
        }
    });

function pingOf(id) {
    return { jsonrpc: '2.0', id, method: 'ping' };
}

// Each pending request, declined, so that the calls waiting for it end.
async function declineAll(core) {
    for (const entry of (await core.state()).approvals) {
        if (entry.status === 'pending') {
            await core.result('approval.decline', { requestId: entry.id });
        }
    }
}

test('a credential\'s requests past its turns wait for one, and are answered busy when none comes',
    async (t) => {
        const { core, token, url } = await setUp(t, { knobs: { httpWaitMilliseconds: 1500 } });
        // Sixteen calls that run until a seventeenth comes hold every turn of their credential.
        await addTogether(core, 17);
        const { token: otherToken } = await core.result('setup.issueCredential', {
            id: 'q-credential', name: 'Another', accessProfileId: 'p',
        });
        const together = (id, tag) => JSON.stringify({
            jsonrpc: '2.0', id, method: 'tools/call',
            params: { name: 'together__together', arguments: { tag } },
        });
        const session = await rawSession(url, token);
        const held = Array.from({ length: 16 }, (_, index) => request(url, {
            headers: session.headers, body: together(100 + index, `held-${index}`),
        }));

        // Past its wait, a request is refused, answered to each of its own ids.
        const listing = {
            jsonrpc: '2.0', id: 'two', method: 'tools/call',
            params: { name: 'list_folder', arguments: { rootId: 'sample', path: '' } },
        };
        const refused = await request(url, {
            headers: session.headers, body: JSON.stringify([pingOf(1), listing]),
        });
        assert.equal(refused.status, 429, refused.body);
        assert.equal(refused.headers['retry-after'], '1');
        assert.deepEqual(
            JSON.parse(refused.body).map((message) => [message.id, message.error.message.split(':')[0]]),
            [[1, 'core_http_busy'], ['two', 'core_http_busy']]);

        // One whose client leaves while it waits is withdrawn: nothing of it runs.
        const leaving = http.request(url, { method: 'POST', headers: session.headers, agent: false });
        leaving.on('error', () => {});
        leaving.end(JSON.stringify({
            jsonrpc: '2.0', id: 50, method: 'tools/call',
            params: { name: 'list_folder', arguments: { rootId: 'sample', path: '' } },
        }));
        // One that stays has its turn once a running call ends.
        let waitedDone = false;
        const waited = request(url, { headers: session.headers, body: JSON.stringify(pingOf(3)) })
            .finally(() => (waitedDone = true));
        await new Promise((resolve) => setTimeout(resolve, 200));
        leaving.destroy();
        assert.equal(waitedDone, false, 'a request past its turns ran at once');
        // Another credential's turns are its own: its call is the seventeenth, which ends all.
        const other = await rawSession(url, otherToken);
        const last = await request(url, { headers: other.headers, body: together(9, 'last') });
        assert.equal(last.status, 200, last.body);
        const answer = await waited;
        assert.equal(answer.status, 200, answer.body);
        assert.deepEqual(JSON.parse(answer.body), { jsonrpc: '2.0', id: 3, result: {} });
        for (const [index, each] of (await Promise.all(held)).entries()) {
            assert.equal(each.status, 200, each.body);
            assert.equal(JSON.parse(each.body).result.content[0].text, `held-${index}`);
        }
        // Each call audited once, with what it was told: the refused one as refused, the
        // withdrawn one not at all.
        const calls = (await core.result('audit.recent', { limit: 200 }))
            .filter((event) => event.action === 'tools/call');
        assert.equal(calls.filter((event) => event.metadata.tool === 'together__together').length, 17);
        const listings = calls.filter((event) => event.metadata.tool === 'list_folder');
        assert.equal(listings.length, 1);
        assert.equal(listings[0].allowedOrDenied, 'denied');
        assert.equal(listings[0].metadata.code, 'core_http_busy');
        assert.equal(listings[0].metadata.transport, 'http');
    });

// Calls that wait for the owner do no work: past the bound of such calls one more is refused at
// once, and every other request of the credential is served meanwhile.
test('calls waiting for the owner hold no turn, and only so many may wait', async (t) => {
    const { core, token, url, home } = await setUp(t, {
        knobs: { httpWaitMilliseconds: 1500, httpParkedPerCaller: 20, httpParkedInAll: 24 },
    });
    for (let index = 0; index < 16; index += 1) {
        fs.writeFileSync(path.join(home, 'Sample folder', `held-${index}.md`), `${index}\n`);
    }
    const { token: otherToken } = await core.result('setup.issueCredential', {
        id: 'q-credential', name: 'Another', accessProfileId: 'p',
    });
    await readsNeedApproval(core);
    const session = await rawSession(url, token);
    const other = await rawSession(url, otherToken);
    // Twenty calls of one credential wait: sixteen requests, four more of the same file.
    const files = [...Array.from({ length: 16 }, (_, index) => `held-${index}.md`),
                   'held-0.md', 'held-0.md', 'held-0.md', 'held-0.md'];
    const held = files.map((file, index) => request(url, {
        headers: session.headers, body: readCall(100 + index, file),
    }));
    const pendingCount = async () => (await core.state()).approvals
        .filter((entry) => entry.status === 'pending').length;
    await until('sixteen pending requests', async () => (await pendingCount()) === 16);

    // The credential's other requests are served at once, a new session included: none waits
    // past the 1.5 s that would answer it busy.
    const listing = JSON.stringify({
        jsonrpc: '2.0', id: 'list', method: 'tools/call',
        params: { name: 'list_folder', arguments: { rootId: 'sample', path: '' } },
    });
    const served = await Promise.all([
        ...Array.from({ length: 20 }, (_, index) =>
            request(url, { headers: session.headers, body: JSON.stringify(pingOf(200 + index)) })),
        request(url, { headers: session.headers, body: listing }),
    ]);
    for (const each of served) {
        assert.equal(each.status, 200, each.body);
    }
    assert.match(JSON.parse(served.at(-1).body).result.content[0].text, /Welcome\.md/);
    await rawSession(url, token);

    // One call more than may wait, of this credential and then of all: refused at once, to
    // its own id, and the owner is not asked.
    const outcomes = [];
    for (const [who, headers, id] of [['the credential', session.headers, 'over'],
                                      ['another', other.headers, 'o1'],
                                      ['another', other.headers, 'o2'],
                                      ['another', other.headers, 'o3'],
                                      ['another', other.headers, 'o4'],
                                      ['another', other.headers, 'o5']]) {
        const sent = request(url, { headers, body: readCall(id, 'held-1.md') });
        const first = await Promise.race([sent, new Promise((resolve) =>
            setTimeout(() => resolve(undefined), 300))]);
        outcomes.push([who, id, first === undefined ? 'waits' :
            JSON.parse(first.body).result?.content?.[0]?.text?.split(':')[0]]);
        if (first === undefined) {
            held.push(sent);
        }
    }
    assert.deepEqual(outcomes, [
        ['the credential', 'over', 'core_approval_waiting_full'],
        ['another', 'o1', 'waits'], ['another', 'o2', 'waits'], ['another', 'o3', 'waits'],
        ['another', 'o4', 'waits'], ['another', 'o5', 'core_approval_waiting_full'],
    ]);

    // An approved call takes a turn again and runs; the rest end as the owner declines them.
    const first = (await core.state()).approvals.find((entry) =>
        entry.status === 'pending' && entry.requestedPath === 'held-5.md');
    await core.result('approval.approve', { requestId: first.id });
    const ran = await held[5];
    assert.equal(ran.status, 200, ran.body);
    assert.equal(JSON.parse(ran.body).result.content[0].text, '5\n');
    await declineAll(core);
    for (const each of await Promise.all(held)) {
        assert.equal(each.status, 200, each.body);
    }
});

test('a call the agent cancels gets no answer, and its session lives on', async (t) => {
    const { core, token, url } = await setUp(t);
    await readsNeedApproval(core);
    const session = await rawSession(url, token);
    const calling = request(url, { headers: session.headers, body: readCall(5) });
    const approval = await pendingOf(core);
    const cancelled = await request(url, {
        headers: session.headers,
        body: JSON.stringify({
            jsonrpc: '2.0', method: 'notifications/cancelled',
            params: { requestId: 5, reason: 'The user stopped it.' },
        }),
    });
    assert.equal(cancelled.status, 202);
    const answer = await calling;
    assert.equal(answer.status, 200);
    assert.match(answer.headers['content-type'], /^text\/event-stream/);
    assert.equal(answer.body, '');
    const stored = await until('the request withdrawn', async () =>
        (await core.state()).approvals.find(
            (entry) => entry.id === approval.id && entry.status !== 'pending'));
    assert.equal(stored.status, 'canceled');
    // The id is free again, and the session answers it.
    const again = await request(url, { headers: session.headers, body: JSON.stringify(pingOf(5)) });
    assert.deepEqual(JSON.parse(again.body), { jsonrpc: '2.0', id: 5, result: {} });
    const calls = (await core.result('audit.recent', { limit: 100 }))
        .filter((event) => event.action === 'tools/call');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].allowedOrDenied, 'denied');
});

test('a client without a live token is told to use a Quorvel token, not to sign in', async (t) => {
    const { core, token, port, url } = await setUp(t);
    const origin = `http://127.0.0.1:${port}`;
    const rows = [
        ['GET', '/.well-known/oauth-protected-resource'],
        ['GET', '/.well-known/oauth-protected-resource/mcp'],
        ['GET', '/.well-known/oauth-authorization-server'],
        ['GET', '/.well-known/oauth-authorization-server/mcp'],
        ['GET', '/.well-known/openid-configuration'],
        ['GET', '/mcp/.well-known/openid-configuration'],
        ['POST', '/register'],
        ['GET', '/authorize'],
        ['POST', '/token'],
    ];
    const { token: goneToken } = await core.result('setup.issueCredential', {
        id: 'gone-credential', name: 'Gone', accessProfileId: 'p',
    });
    await core.result('credential.revoke', { credentialId: 'gone-credential' });
    // Why a client that turns to a sign-in was refused comes first: that the token it sent is
    // unknown or revoked, and when it sent none (a client looking for metadata sends none),
    // that a token refused would be.
    const noSignIn = 'This MCP endpoint has no OAuth sign-in: it takes the token of an MCP ' +
        'credential that the Quorvel app creates';
    const tokens = [
        { name: 'no token', authorization: undefined,
          said: `A token this endpoint refused is of an MCP credential that is unknown or revoked (or none was sent). ${noSignIn}` },
        { name: 'a revoked token', authorization: `Bearer ${goneToken}`,
          said: `The MCP credential is unknown or revoked: copy the token of a live credential from the Quorvel app. ${noSignIn}` },
        { name: 'a token never issued', authorization: `Bearer ${token}x`,
          said: `The MCP credential is unknown or revoked: copy the token of a live credential from the Quorvel app. ${noSignIn}` },
        { name: 'a live token', authorization: `Bearer ${token}`, said: noSignIn },
    ];
    for (const [method, where] of rows) {
        for (const sent of tokens) {
            const headers = sent.authorization === undefined ? {} : { Authorization: sent.authorization };
            const answer = await request(
                `${origin}${where}`, { method, headers, body: method === 'POST' ? '{}' : undefined });
            assert.equal(answer.status, 404, `${where}, ${sent.name}: ${answer.body}`);
            const body = JSON.parse(answer.body);
            assert.equal(body.error, 'invalid_request', where);
            assert.ok(body.error_description.startsWith(sent.said),
                      `${where}, ${sent.name}: ${body.error_description}`);
        }
    }
    // Elsewhere, as at the endpoint's own path: the path tells a stranger nothing.
    for (const where of ['/elsewhere', '/mcp']) {
        const answer = await request(`${origin}${where}`, { method: 'GET' });
        assert.equal(answer.status, 401, where);
        assert.equal(JSON.parse(answer.body).error.message.split(':')[0], 'core_credential_required');
    }

    // The SDK's client says why it was refused.
    const unsigned = new Client({ name: 'no-token', version: '1.0.0' });
    await assert.rejects(unsigned.connect(new StreamableHTTPClientTransport(new URL(url))),
                         /core_credential_required: This MCP endpoint has no OAuth sign-in/);
    await core.result('credential.revoke', { credentialId: 'p-credential' });
    const revoked = new Client({ name: 'revoked', version: '1.0.0' });
    await assert.rejects(revoked.connect(new StreamableHTTPClientTransport(
        new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } })),
                         /core_credential_invalid: The MCP credential is unknown or revoked: copy the token of a live credential from the Quorvel app\. This MCP endpoint has no OAuth sign-in/);
    // The challenge says it first too.
    const challenge = (await request(url, {
        headers: { Authorization: `Bearer ${token}`, Accept: accept, 'Content-Type': 'application/json' },
        body: JSON.stringify(pingOf(1)),
    })).headers['www-authenticate'];
    assert.match(challenge, /^Bearer error="invalid_token", error_description="The MCP credential is unknown or revoked: /);
});

test('naming a loopback endpoint "localhost" or by its address keeps its listener', async (t) => {
    const { core, token, port, url } = await setUp(t);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    t.after(() => agent.destroy());
    const session = await rawSession(url, token);
    const sockets = new Set();
    const ping = (host) => new Promise((resolve, reject) => {
        const sent = http.request(url, {
            method: 'POST', agent, headers: { ...session.headers, Host: `${host}:${port}` },
        }, (response) => {
            sockets.add(response.socket);
            response.resume();
            response.on('end', () => resolve(response.statusCode));
        });
        sent.on('error', reject);
        sent.end(JSON.stringify(pingOf(1)));
    });
    for (const host of ['localhost', '127.0.0.1', 'localhost']) {
        await core.result('network.set', { update: { mcp: { http: { host, port, path: '/mcp' } } } });
        const state = (await core.state()).localServices.mcpHttp;
        assert.equal(state.running, true, host);
        assert.equal(state.url, `http://${host}:${port}/mcp`);
        assert.equal(await ping(host), 200, host);
    }
    // One connection throughout, and the session with it.
    assert.equal(sockets.size, 1);
});

// Anyone may open connections and say nothing: the layer cannot tell whose they are, so they
// must cost the agents only a little time. The crowd comes back as fast as it is cut.
test('a crowd of silent connections slows an agent, never keeps it out', async (t) => {
    const { token, port, url } = await setUp(t);
    let crowding = true;
    const crowd = new Set();
    let connected = 0;
    const join = () => {
        if (!crowding) {
            return;
        }
        const socket = net.connect({ host: '127.0.0.1', port }, () => (connected += 1));
        socket.on('error', () => {});
        socket.on('close', () => {
            crowd.delete(socket);
            setImmediate(join);
        });
        crowd.add(socket);
    };
    const stop = () => {
        crowding = false;
        for (const socket of crowd) {
            socket.destroy();
        }
    };
    t.after(stop);
    for (let index = 0; index < 300; index += 1) {
        join();
    }
    await until('the crowd in place', async () => connected >= 300);
    const { client } = await connectClient(t, url, token);
    for (let index = 0; index < 20; index += 1) {
        const read = await client.callTool(folderRead);
        assert.match(read.content[0].text, /^# Welcome to Quorvel/);
    }
    stop();
});

// One request written as its connection opens, and everything heard until the server closes
// it: {status, headers, body} (status 0 when nothing was heard).
function requestAsConnected(port, headers, body) {
    const head = Object.entries({
        Host: `127.0.0.1:${port}`, ...headers, 'Content-Length': Buffer.byteLength(body),
        Connection: 'close',
    }).map(([name, value]) => `${name}: ${value}\r\n`).join('');
    return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port });
        socket.write(`POST /mcp HTTP/1.1\r\n${head}\r\n${body}`);
        let heard = '';
        socket.setEncoding('utf8');
        socket.on('data', (part) => (heard += part));
        socket.on('error', () => {});
        socket.on('close', () => {
            const at = heard.indexOf('\r\n\r\n');
            const lines = heard.slice(0, Math.max(0, at)).split('\r\n');
            resolve({
                status: Number(/^HTTP\/1\.1 (\d{3})/.exec(lines[0] ?? '')?.[1] ?? 0),
                headers: Object.fromEntries(lines.slice(1).map((line) => {
                    const colon = line.indexOf(':');
                    return [line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim()];
                })),
                body: at < 0 ? '' : heard.slice(at + 4),
            });
        });
    });
}

// A burst of fresh connections, each sending its call as it connects: none is taken for a
// silent one and cut. Past the bound of connections (made small here), a request is told to
// try again, to its own id; it is never hung up on.
test('every connection of a burst is answered, past the bounds with a coded 429', async (t) => {
    const rows = [
        { name: 'six hundred within the bounds', knobs: {}, count: 600, busyAllowed: false },
        { name: 'fifty past a bound of a hundred held by half-sent requests',
          knobs: { httpMaximumConnections: 100 }, holding: 100, count: 50, busyAllowed: true },
    ];
    for (const row of rows) {
        await t.test(row.name, async (t) => {
            const { token, port, url } = await setUp(t, { knobs: { enabled: true, ...row.knobs } });
            const session = await rawSession(url, token);
            // Requests begun and not finished: none is silent, and none is cut for a newcomer.
            const holding = Array.from({ length: row.holding ?? 0 }, () => {
                const socket = net.connect({ host: '127.0.0.1', port });
                socket.on('error', () => {});
                socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
                return socket;
            });
            t.after(() => holding.forEach((socket) => socket.destroy()));
            await Promise.all(holding.map((socket) => new Promise((resolve) => socket.once('connect', resolve))));
            const answers = await Promise.all(Array.from({ length: row.count }, (_, index) =>
                requestAsConnected(port, session.headers, readCall(index))));
            const kinds = new Map();
            answers.forEach((answer, index) => {
                let kind = `unanswered ${answer.status}`;
                if (answer.status === 200) {
                    const body = JSON.parse(answer.body);
                    assert.equal(body.id, index);
                    assert.match(body.result.content[0].text, /^# Welcome to Quorvel/);
                    kind = 'read';
                } else if (answer.status === 429) {
                    assert.equal(answer.headers['retry-after'], '1');
                    const body = JSON.parse(answer.body);
                    assert.equal(body.id, index);
                    assert.match(body.error.message, /^core_http_busy: /);
                    kind = 'busy';
                }
                kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
            });
            const allowed = row.busyAllowed ? ['read', 'busy'] : ['read'];
            assert.deepEqual([...kinds.keys()].filter((kind) => !allowed.includes(kind)), [],
                             JSON.stringify([...kinds]));
            assert.equal(kinds.has('busy'), row.busyAllowed, JSON.stringify([...kinds]));
            assert.ok(holding.every((socket) => !socket.destroyed), 'a begun request was cut');
        });
    }
});

// A listener at 127.0.0.1:`port` of another user ("nobody"), once it listens.
async function listenAsNobody(t, port) {
    const listener = require('node:child_process').spawn(process.execPath, [
        '-e', `require('node:net').createServer((s) => s.destroy())
                   .listen(${port}, '127.0.0.1', () => console.log('up'));`,
    ], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'ignore'] });
    t.after(() => listener.kill('SIGKILL'));
    await new Promise((resolve, reject) => {
        listener.stdout.once('data', resolve);
        listener.once('exit', () => reject(new Error('the other user\'s listener ended')));
    });
    return listener;
}

// Loopback has no owner: another user's program that listens first at the endpoint's port gets
// what agents send there. Run where the suite may listen as another user (as root: "nobody").
test('a port another user holds is named with its uid, at a change and at a start', async (t) => {
    if (process.getuid() !== 0) {
        t.skip('listening as another user needs root');
        return;
    }
    const { core, home } = await setUp(t);
    const port = await freePort();
    const squatter = await listenAsNobody(t, port);
    const moved = { update: { mcp: { http: { host: '127.0.0.1', port, path: '/mcp' } } } };
    const error = await core.error('network.set', moved);
    assert.equal(error.code, 'core_local_service_port_held_by_other_user');
    assert.match(error.message, new RegExp(`\\(uid 65534\\) holds port ${port} on 127\\.0\\.0\\.1`));

    // Stored while the port was free, the address is found taken when a core starts.
    squatter.kill('SIGKILL');
    await new Promise((resolve) => squatter.once('exit', resolve));
    await core.result('network.set', moved);
    await core.close();
    await listenAsNobody(t, port);
    const restarted = await startCore(t, home);
    const service = await until('the failure reported', async () => {
        const found = (await restarted.state()).localServices.mcpHttp;
        return found.error !== undefined && found;
    });
    assert.equal(service.running, false);
    assert.equal(service.error.code, 'core_local_service_port_held_by_other_user');
    assert.equal(service.heldByUid, 65534);
});

test('a session\'s stream ends when its credential is revoked', async (t) => {
    const { core, token, url } = await setUp(t);
    const session = await rawSession(url, token);
    const ended = new Promise((resolve, reject) => {
        const sent = http.request(url, {
            method: 'GET', agent: false,
            headers: { ...session.headers, Accept: 'text/event-stream' },
        }, (response) => {
            assert.equal(response.statusCode, 200);
            response.resume();
            response.on('end', resolve);
            response.on('close', resolve);
        });
        sent.on('error', reject);
        sent.end();
    });
    // Open before the revocation: a ping of the session answers once the stream is there.
    await until('the stream open', async () => {
        const answer = await request(url, { headers: session.headers, body: JSON.stringify(pingOf(1)) });
        return answer.status === 200;
    });
    await core.result('credential.revoke', { credentialId: 'p-credential' });
    await ended;
    const again = await request(url, { headers: session.headers, body: JSON.stringify(pingOf(2)) });
    assert.equal(again.status, 401);
});

// MCP forbids an id used again in a session: while the first request waits, a second with its
// id could take its answer, or be withdrawn for it.
test('a request id used again while its request is open is refused at once', async (t) => {
    const { core, token, url, home } = await setUp(t);
    fs.writeFileSync(path.join(home, 'Sample folder', 'Other.md'), 'other\n');
    await readsNeedApproval(core);
    const session = await rawSession(url, token);
    let firstAnswered = false;
    const first = request(url, { headers: session.headers, body: readCall(7) })
        .finally(() => (firstAnswered = true));
    const approval = await pendingOf(core);
    const second = await request(url, { headers: session.headers, body: readCall(7, 'Other.md') });
    assert.equal(second.status, 200);
    const refused = JSON.parse(second.body);
    assert.equal(refused.id, 7);
    assert.equal(refused.error.code, -32600);
    assert.equal(firstAnswered, false);
    assert.equal((await core.state()).approvals.filter((entry) => entry.status === 'pending').length, 1);
    await core.result('approval.approve', { requestId: approval.id });
    const answer = JSON.parse((await first).body);
    assert.equal(answer.id, 7);
    assert.match(answer.result.content[0].text, /^# Welcome to Quorvel/);
});

test('nesting is told before a body is parsed, and brackets inside texts are not nesting',
    async (t) => {
        const { token, url } = await setUp(t);
        const session = await rawSession(url, token);
        const deep = await request(url, {
            headers: session.headers, body: `${'['.repeat(600)}${']'.repeat(600)}`,
        });
        assert.equal(deep.status, 400);
        assert.equal(JSON.parse(deep.body).error.message.split(':')[0], 'core_http_too_deep');
        const texts = await request(url, {
            headers: session.headers,
            body: JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping',
                                   params: { _meta: { note: `${'['.repeat(600)}"\\{` } } }),
        });
        assert.equal(texts.status, 200, texts.body);
        assert.deepEqual(JSON.parse(texts.body), { jsonrpc: '2.0', id: 3, result: {} });
    });
