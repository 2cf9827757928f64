'use strict';

// The MCP endpoint over HTTP with the real broker and core of a test bundle: an agent host
// configured with the endpoint's address and a credential's token is served whether or not a
// core runs, a core runs only while the endpoint serves (or a client holds it), and switching
// the endpoint off closes it at once, for good.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } =
    require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const { post, readOverHttp } = require('./support/HttpAgent');
const { Surroundings, processesOf, run, testBundle, until } = require('./support/CliHarness');
const { freePort, listeningTcpSockets } =
    require('../../devcore/tests/support/ProcessSurroundings');

const full = testBundle('Full');

async function cli(place, method, params) {
    const outcome = await run(
        full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
        place.environment());
    assert.equal(outcome.status, 0, `${method}: ${outcome.stderr}`);
    return JSON.parse(outcome.stdout);
}

function coresOf(place) {
    return processesOf(full.core, `MARVETH_HOME=${place.dataHome}`);
}

// Whether the broker of `place` holds a listening socket at each of `ports` (on loopback). A core
// that listened by itself has ended a moment before its broker binds the port again: a client
// that comes in that moment is refused, which is not what these tests look at.
function brokerHolds(place, ports) {
    const held = processesOf(full.broker, `QUORVEL_IPC_DIR=${place.ipc}`)
                     .flatMap((pid) => {
                         try {
                             return listeningTcpSockets(pid);
                         } catch {
                             return [];
                         }
                     });
    return ports.every((port) => held.some(
        (address) => address.endsWith(`:${port.toString(16).toUpperCase().padStart(4, '0')}`)));
}

test('the endpoint is served whether or not a core runs, and only while it is on', async (t) => {
    const place = new Surroundings(t, [full]);
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    // Sessions left idle end soon, so that the core the endpoint started ends soon too.
    fs.writeFileSync(path.join(place.dataHome, 'core-test-settings.json'),
                     JSON.stringify({ enabled: true, mcpHttpSessionIdleMilliseconds: 300 }));
    await cli(place, 'setup.readOnly',
              { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await cli(place, 'setup.issueCredential', {
        id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
    });
    const port = await freePort();
    const url = `http://127.0.0.1:${port}/mcp`;
    const access = await cli(place, 'network.set', {
        update: {
            mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
        },
    });
    assert.equal(access.mcp.httpEnabled, true);

    // The command's client has left, and with it the core: the broker holds the socket.
    await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));
    await readOverHttp(t, url, token);
    // Idle again, the core the endpoint started ends; the endpoint stays.
    await until(() => coresOf(place).length === 0);
    await readOverHttp(t, url, token);
    await until(() => coresOf(place).length === 0);

    // Switched off by the owner: closed at once, and nothing listens once the core has ended.
    await cli(place, 'network.set', { update: { mcp: { http_enabled: false } } });
    assert.equal(await post(url), 'ECONNREFUSED');
    await until(() => coresOf(place).length === 0);
    assert.equal(await post(url), 'ECONNREFUSED');
    const state = await cli(place, 'core.state.get');
    assert.equal(state.localServices.mcpHttp.running, false);
});

// A bare GET with a bearer token: {status, body}, or the error's code when nothing answers.
function get(url, token) {
    return new Promise((resolve) => {
        const sent = http.get(url, { headers: { Authorization: `Bearer ${token}` }, agent: false },
                              (response) => {
                                  let body = '';
                                  response.setEncoding('utf8');
                                  response.on('data', (part) => (body += part));
                                  response.on('end', () => resolve({ status: response.statusCode, body }));
                              });
        sent.on('error', (error) => resolve({ status: error.code }));
    });
}

test('the mobile API is served beside the MCP endpoint whether or not a core runs', async (t) => {
    const place = new Surroundings(t, [full]);
    const person = await cli(place, 'humanProfile.create',
                             { name: 'Robin', role: 'viewer', workspaceIds: [] });
    const { token } = await cli(place, 'humanCredential.create',
                                { name: 'Phone', humanProfileId: person.id });
    const [mcpPort, mobilePort] = [await freePort(), await freePort()];
    await cli(place, 'network.set', {
        update: {
            mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port: mcpPort, path: '/mcp' } },
        },
    });
    const started = await cli(place, 'localService.start',
                              { service: 'mobileApi', host: '127.0.0.1', port: mobilePort, path: '/api' });
    assert.equal(started.running, true);
    const me = `http://127.0.0.1:${mobilePort}/api/me`;

    // Both held by the broker once the command's core has ended; a person's request starts one.
    await until(() => coresOf(place).length === 0 && brokerHolds(place, [mcpPort, mobilePort]));
    const answer = await get(me, token);
    assert.equal(answer.status, 200, answer.body);
    assert.equal(JSON.parse(answer.body).person.role, 'viewer');
    await until(() => coresOf(place).length === 0);
    assert.equal((await get(me, token)).status, 200);

    // Switched off: closed at once, the MCP endpoint still served.
    await cli(place, 'localService.stop', { service: 'mobileApi' });
    assert.equal((await get(me, token)).status, 'ECONNREFUSED');
    await until(() => coresOf(place).length === 0);
    assert.equal((await get(me, token)).status, 'ECONNREFUSED');
    assert.equal(await post(`http://127.0.0.1:${mcpPort}/mcp`), 401);
});

// The broker keeps its own copy of a socket it lent a core while that core runs: a core that
// moves the endpoint to another address of the same port must not find the port taken by it.
test('the endpoint moves between the names and addresses of its port', async (t) => {
    const place = new Surroundings(t, [full]);
    await cli(place, 'setup.readOnly',
              { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await cli(place, 'setup.issueCredential', {
        id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
    });
    const port = await freePort();
    const move = (host) => cli(place, 'network.set', {
        update: { mcp: { enabled: true, http_enabled: true, http: { host, port, path: '/mcp' } } },
    });
    await move('127.0.0.1');
    for (const host of ['localhost', '127.0.0.1', '0.0.0.0', 'localhost', '0.0.0.0', '127.0.0.1']) {
        // Each move made by a core the broker started with the socket it held.
        await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));
        await move(host);
        const state = await cli(place, 'core.state.get');
        assert.equal(state.localServices.mcpHttp.running, true, host);
        assert.equal(state.localServices.mcpHttp.host, host);
    }
    // Read once the command's core has ended: one that ends while a session opens loses it.
    await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));
    await readOverHttp(t, `http://127.0.0.1:${port}/mcp`, token);
});

// Only a live token's work keeps a core running: a stranger's requests (each refused) and an
// agent's session left idle without its event stream keep nothing.
test('a core runs for a live token\'s work, not for a stranger or an idle session',
    { timeout: 60000 }, async (t) => {
        const place = new Surroundings(t, [full]);
        await cli(place, 'setup.readOnly',
                  { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        const { token } = await cli(place, 'setup.issueCredential', {
            id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
        });
        const port = await freePort();
        const url = `http://127.0.0.1:${port}/mcp`;
        await cli(place, 'network.set', {
            update: {
                mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
            },
        });
        await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));

        // A stranger asks three times a second; the core it starts ends between its asks.
        let asking = true;
        const stranger = (async () => {
            while (asking) {
                await post(url);
                await new Promise((resolve) => setTimeout(resolve, 300));
            }
        })();
        await until(() => coresOf(place).length > 0);
        await until(() => coresOf(place).length === 0);
        asking = false;
        await stranger;

        // An agent opens a session and leaves it idle, without an event stream.
        await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));
        const opened = await new Promise((resolve, reject) => {
            const sent = http.request(url, {
                method: 'POST', agent: false,
                headers: {
                    Authorization: `Bearer ${token}`, Accept: 'application/json, text/event-stream',
                    'Content-Type': 'application/json',
                },
            }, (response) => {
                response.resume();
                response.on('end', () => resolve(response.statusCode));
            });
            sent.on('error', reject);
            sent.end(JSON.stringify({
                jsonrpc: '2.0', id: 1, method: 'initialize',
                params: { protocolVersion: '2025-06-18', capabilities: {},
                          clientInfo: { name: 'idle', version: '1' } },
            }));
        });
        assert.equal(opened, 200);
        await until(() => coresOf(place).length === 0);
    });

// A bare request on `socket` to the endpoint at `port`, its Host the loopback name (so that
// either address may carry it): the answer's text, or the error's code.
function rawPost(socket, port) {
    return new Promise((resolve) => {
        let text = '';
        socket.setEncoding('utf8');
        socket.on('data', (chunk) => {
            text += chunk;
        });
        socket.on('error', (error) => resolve(error.code));
        socket.on('close', () => resolve(text));
        socket.end(`POST /mcp HTTP/1.1\r\nHost: localhost:${port}\r\nContent-Type: application/json\r\n` +
                   'Content-Length: 2\r\nConnection: close\r\n\r\n{}');
    });
}

// A stranger's bare connections to the held port, at either loopback address, every 0.2 s and
// saying nothing, some left open and some closed at once, start no core: the broker starts one
// only once a client has sent its first bytes, and that client is then served, as are the silent
// ones it held on either address once they speak.
test('a connection that sends nothing starts no core', { timeout: 60000 }, async (t) => {
    const place = new Surroundings(t, [full]);
    await cli(place, 'setup.readOnly',
              { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await cli(place, 'setup.issueCredential', {
        id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
    });
    const port = await freePort();
    await cli(place, 'network.set', {
        update: {
            mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
        },
    });
    await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));

    const open = [];
    t.after(() => open.forEach((socket) => socket.destroy()));
    const rows = [
        { name: 'left open', keep: true },
        { name: 'closed at once', keep: false },
        { name: 'closed after a moment', keep: 'moment' },
    ];
    const hosts = ['127.0.0.1', '::1'];
    // The connection left open last, by address.
    const lastOpen = new Map();
    let coresSeen = 0;
    for (let round = 0; round < 20; round += 1) {
        const row = rows[round % rows.length];
        const host = hosts[round % hosts.length];
        const socket = net.connect(port, host);
        socket.on('error', () => {});
        await new Promise((resolve) => socket.once('connect', resolve));
        if (row.keep === true) {
            open.push(socket);
            lastOpen.set(host, socket);
        } else if (row.keep === false) {
            socket.destroy();
        } else {
            setTimeout(() => socket.destroy(), 100);
        }
        for (let look = 0; look < 4; look += 1) {
            coresSeen += coresOf(place).length;
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
    }
    assert.equal(coresSeen, 0, 'a connection that said nothing started a core');
    assert.ok(brokerHolds(place, [port]));
    assert.equal(lastOpen.size, hosts.length);

    // The first to speak does so at ::1; the core started for it serves it, and the silent
    // connections the broker held at each address once they speak.
    assert.match(await rawPost(net.connect(port, '::1'), port), /^HTTP\/1\.1 401 /);
    for (const [host, socket] of lastOpen) {
        assert.match(await rawPost(socket, port), /^HTTP\/1\.1 401 /, `held at ${host}`);
    }

    // A client that speaks is served, beside the silent ones still open.
    await readOverHttp(t, `http://127.0.0.1:${port}/mcp`, token);
    await until(() => coresOf(place).length === 0);
});

// An agent that calls on one data home's endpoint every two seconds, its connection kept alive
// between calls and nothing in flight most of the time, does not keep the owner's command for
// another data home waiting: the broker asks that core to step aside, and it ends as soon as no
// call is in flight, rather than after its last call's kept-alive connection and session have
// lingered out, which the next call would put off for longer than the broker lets another data
// home wait.
test('an agent calling now and then on one data home does not hold up another',
    { timeout: 60000 }, async (t) => {
        const place = new Surroundings(t, [full]);
        await cli(place, 'setup.readOnly',
                  { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        const { token } = await cli(place, 'setup.issueCredential', {
            id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
        });
        const port = await freePort();
        await cli(place, 'network.set', {
            update: {
                mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
            },
        });
        await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));

        const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
        t.after(() => agent.destroy());
        const rpc = (message, session) => new Promise((resolve) => {
            const sent = http.request(`http://127.0.0.1:${port}/mcp`, {
                method: 'POST', agent,
                headers: {
                    Authorization: `Bearer ${token}`, Accept: 'application/json, text/event-stream',
                    'Content-Type': 'application/json',
                    ...(session === undefined ? {} : { 'Mcp-Session-Id': session }),
                },
            }, (response) => {
                response.resume();
                response.on('end', () => resolve(response));
            });
            // A call that meets a core as it ends is the agent's to make again; not looked at.
            sent.on('error', () => resolve(undefined));
            sent.end(JSON.stringify(message));
        });
        const opened = await rpc({
            jsonrpc: '2.0', id: 1, method: 'initialize',
            params: { protocolVersion: '2025-06-18', capabilities: {},
                      clientInfo: { name: 'now-and-then', version: '1' } },
        });
        assert.equal(opened?.statusCode, 200);
        const session = opened.headers['mcp-session-id'];
        let calling = true;
        const calls = (async () => {
            for (let id = 2; calling; id += 1) {
                await new Promise((resolve) => setTimeout(resolve, 2000));
                await rpc({ jsonrpc: '2.0', id, method: 'ping' }, session);
            }
        })();
        t.after(async () => {
            calling = false;
            await calls;
        });

        const other = path.join(path.dirname(place.dataHome), 'other');
        const began = Date.now();
        const ping = await run(full.cli, ['core.ping'], place.environment({ MARVETH_HOME: other }));
        assert.equal(ping.status, 0, ping.stderr);
        // A generous bound only: the figures are bench_core_start's.
        assert.ok(Date.now() - began < 30000);
    });

// One raw request with a body: {status, body}, or the error's code as the status.
function send(url, { method = 'POST', headers = {}, body } = {}) {
    return new Promise((resolve) => {
        const sent = http.request(url, { method, headers, agent: false }, (response) => {
            let text = '';
            response.setEncoding('utf8');
            response.on('data', (part) => (text += part));
            response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
        });
        sent.on('error', (error) => resolve({ status: error.code }));
        sent.end(body);
    });
}

// A session a client was given is the client's until its idle time, its DELETE or its
// credential's revocation: the core that opened it ending (idle, or killed) ends none of it.
test('an HTTP session outlives its core, and ends only as documented', { timeout: 240000 },
    async (t) => {
        const place = new Surroundings(t, [full]);
        fs.mkdirSync(place.dataHome, { mode: 0o700 });
        const knobs = path.join(place.dataHome, 'core-test-settings.json');
        const idleFor = (milliseconds) => fs.writeFileSync(
            knobs, JSON.stringify({ enabled: true, mcpHttpSessionIdleMilliseconds: milliseconds }));
        idleFor(120000);
        await cli(place, 'setup.readOnly',
                  { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        const { token } = await cli(place, 'setup.issueCredential', {
            id: 'agent-credential', name: 'Agent HTTP', accessProfileId: 'agent',
        });
        const port = await freePort();
        const url = `http://127.0.0.1:${port}/mcp`;
        await cli(place, 'network.set', {
            update: {
                mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
            },
        });
        const headers = {
            Authorization: `Bearer ${token}`, Accept: 'application/json, text/event-stream',
            'Content-Type': 'application/json',
        };
        const open = async () => {
            const opened = await send(url, {
                headers,
                body: JSON.stringify({
                    jsonrpc: '2.0', id: 1, method: 'initialize',
                    params: { protocolVersion: '2025-06-18', capabilities: {},
                              clientInfo: { name: 'agent', version: '1' } },
                }),
            });
            assert.equal(opened.status, 200, opened.body);
            const session = {
                ...headers, 'Mcp-Session-Id': opened.headers['mcp-session-id'],
                'MCP-Protocol-Version': '2025-06-18',
            };
            const told = await send(url, {
                headers: session, body: JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }),
            });
            assert.equal(told.status, 202);
            return session;
        };
        const read = async (session, id) => {
            const answer = await send(url, {
                headers: session,
                body: JSON.stringify({
                    jsonrpc: '2.0', id, method: 'tools/call',
                    params: { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } },
                }),
            });
            if (answer.status !== 200) {
                return `${answer.status}`;
            }
            const text = JSON.parse(answer.body).result?.content?.[0]?.text ?? answer.body;
            return text.startsWith('# Welcome to Quorvel') ? 'read' : text;
        };
        const noCore = () => until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));

        const rows = [
            { name: 'the core ended idle', between: async () => {}, then: 'read' },
            {
                name: 'the core was killed',
                between: async () => {
                    for (const pid of coresOf(place)) {
                        process.kill(pid, 'SIGKILL');
                    }
                },
                then: 'read',
            },
            {
                name: 'the session was deleted',
                between: async (session) => assert.equal(
                    (await send(url, { method: 'DELETE', headers: session })).status, 200),
                then: '404',
            },
            {
                name: 'the session was idle past its time',
                between: async () => idleFor(1000),
                then: '404',
                after: () => idleFor(120000),
            },
        ];
        for (const row of rows) {
            await noCore();
            const session = await open();
            assert.equal(await read(session, 2), 'read', row.name);
            await row.between(session);
            await noCore();
            if (row.then === '404') {
                // Past a second of idleness, however quickly the core ended.
                await new Promise((resolve) => setTimeout(resolve, 1100));
            }
            assert.equal(await read(session, 3), row.then, row.name);
            row.after?.();
        }

        // A credential revoked while no core runs: its sessions are gone with it, from the data
        // home too.
        await noCore();
        const session = await open();
        await noCore();
        await cli(place, 'credential.revoke', { credentialId: 'agent-credential' });
        await noCore();
        assert.equal(await read(session, 4), '401');
        const kept = path.join(place.dataHome, 'mcp-http-sessions.json');
        assert.ok(!fs.existsSync(kept) || !fs.readFileSync(kept, 'utf8').includes('agent-credential'));
    });

// A core asked to end (SIGTERM, as a person's `kill` sends, or the broker's stop) while the stock
// client has calls in flight: every call is answered, with its result or a coded error to its
// own id, none with a cut connection; a call left waiting for the owner is told that the core
// is ending; and both sessions go on with the next core.
test('calls in flight as a core is asked to end are answered, and the session goes on',
    { timeout: 120000 }, async (t) => {
        const place = new Surroundings(t, [full]);
        fs.mkdirSync(place.dataHome, { mode: 0o700 });
        fs.writeFileSync(path.join(place.dataHome, 'core-test-settings.json'),
                         JSON.stringify({ enabled: true, mcpHttpSessionIdleMilliseconds: 120000 }));
        for (const profileId of ['agent', 'asker']) {
            await cli(place, 'setup.readOnly',
                      { profileId, name: profileId, source: { kind: 'sample' } });
        }
        await cli(place, 'profile.setRootOperationPolicy', {
            profileId: 'asker', rootId: 'sample', deniedOperations: [],
            approvalRequiredOperations: ['filesystem.read'],
            rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
        });
        const tokens = {};
        for (const profileId of ['agent', 'asker']) {
            tokens[profileId] = (await cli(place, 'setup.issueCredential', {
                id: `${profileId}-credential`, name: profileId, accessProfileId: profileId,
            })).token;
        }
        const port = await freePort();
        const url = `http://127.0.0.1:${port}/mcp`;
        await cli(place, 'network.set', {
            update: {
                mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
            },
        });
        // The next core is the broker's, on the socket it holds.
        await until(() => coresOf(place).length === 0 && brokerHolds(place, [port]));
        const connect = async (token) => {
            const client = new Client({ name: 'agent', version: '1.0.0' });
            const transport = new StreamableHTTPClientTransport(
                new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
            await client.connect(transport);
            t.after(() => client.close());
            return { client, transport };
        };
        const agent = await connect(tokens.agent);
        const asker = await connect(tokens.asker);
        const sessions = [agent.transport.sessionId, asker.transport.sessionId];
        const readFile = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };
        const coded = /^(\d+ )?(MCP error -?\d+: |Streamable HTTP error: Error POSTing to endpoint: ).*core_[a-z_]+: /;
        const outcomes = { read: 0, coded: 0, cut: [] };
        const tell = (error) => {
            // The status, for an answer that says nothing more.
            const message = `${error?.code ?? ''} ${String(error?.message ?? error)}`.trim();
            if (coded.test(message)) {
                outcomes.coded += 1;
            } else if (outcomes.cut.length < 5) {
                outcomes.cut.push(message.slice(0, 300));
            } else {
                outcomes.cut.push('');
            }
        };

        const waiting = asker.client.callTool(readFile).then(
            (result) => `answered: ${JSON.stringify(result).slice(0, 200)}`,
            (error) => String(error?.message ?? error));
        while (!(await cli(place, 'core.state.get')).approvals.some(
            (entry) => entry.status === 'pending')) {
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        let reading = true;
        let readsAfter = 0;
        let ended = false;
        const workers = Array.from({ length: 50 }, async () => {
            while (reading) {
                try {
                    const result = await agent.client.callTool(readFile);
                    assert.match(result.content[0].text, /^# Welcome to Quorvel/);
                    outcomes.read += 1;
                    readsAfter += ended ? 1 : 0;
                } catch (error) {
                    tell(error);
                    await new Promise((resolve) => setTimeout(resolve, 50));
                }
            }
        });
        await until(() => outcomes.read >= 200);
        const [core] = coresOf(place);
        process.kill(core, 'SIGTERM');
        await until(() => !coresOf(place).includes(core));
        ended = true;
        await until(() => readsAfter >= 200);
        reading = false;
        await Promise.all(workers);

        assert.deepEqual(outcomes.cut, [], 'calls answered with a cut connection');
        assert.match(await waiting, /core_ending: Quorvel's core is ending; the session goes on/);
        // The same sessions, on the next core.
        assert.deepEqual([agent.transport.sessionId, asker.transport.sessionId], sessions);
        assert.match((await agent.client.callTool(readFile)).content[0].text, /^# Welcome/);
        assert.deepEqual((await asker.client.listTools()).tools.map((tool) => tool.name),
                         ['list_folder', 'read_file']);
    });
