'use strict';

// Network access settings and the local services as reported (mcphttp.test.js serves the MCP
// endpoint, mobileapi.test.js the mobile API).

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');

const { startCore, makeHome, expectRefusals } = require('./support/CoreHarness');
const { freePort, listenAsUser } = require('./support/ProcessSurroundings');

// The other user the suite listens as, where it may (as root, as CI runs it): "nobody".
const nobody = 65534;
const otherUserSkip = process.getuid() === 0 ? false : 'listening as another user needs root';

async function until(what, look, milliseconds = 20000) {
    const end = Date.now() + milliseconds;
    for (;;) {
        const found = await look();
        if (found) {
            return found;
        }
        if (Date.now() > end) {
            throw new Error(`no ${what}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// What the listener at `address`:`port` answers a POST without a token that names the endpoint
// "localhost", as a client that resolved that name to `address` sends it: the status, or the
// error's code when nothing answers.
function bareStatus(address, port) {
    return new Promise((resolve) => {
        const sent = http.request({
            host: address, port, path: '/mcp', method: 'POST', agent: false,
            headers: { Host: `localhost:${port}` },
        }, (response) => {
            response.resume();
            response.on('end', () => resolve(response.statusCode));
        });
        sent.on('error', (error) => resolve(error.code));
        sent.end('{}');
    });
}

// Why this process may not listen at `address`:`port` (undefined when it may).
function listenRefusal(address, port) {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.once('error', (error) => resolve(error.code));
        server.listen({ host: address, port, exclusive: true }, () => server.close(() => resolve()));
    });
}

const mcpAt = (host, port) =>
    ({ update: { mcp: { enabled: true, http_enabled: true, http: { host, port, path: '/mcp' } } } });

test('everything starts switched off, with the default endpoints', async (t) => {
    const core = await startCore(t, makeHome(t));
    const state = await core.state();
    assert.deepEqual(state.networkAccess, {
        cli: { enabled: false },
        mcp: {
            enabled: false,
            stdioEnabled: false,
            httpEnabled: false,
            http: { host: '127.0.0.1', port: 37373, path: '/mcp' }
        },
        mobileApi: { enabled: false, http: { host: '127.0.0.1', port: 37374, path: '/api' } },
    });
    assert.deepEqual(state.localServices.mobileApi, {
        running: false,
        host: '127.0.0.1',
        port: 37374,
        path: '/api',
        url: 'http://127.0.0.1:37374/api',
        displayUrl: 'http://127.0.0.1:37374/api',
    });
});

test('network.set changes only the members it names', async (t) => {
    const core = await startCore(t, makeHome(t));
    await core.result('network.set', { update: { mcp: { enabled: true } } });
    await core.result('network.set', { update: { mcp: { stdio_enabled: true } } });
    await core.result('network.set', { update: { cli: { enabled: true } } });
    await core.result('network.set', { update: {} });
    const access = await core.result('network.set', {
        update: { mcp: { http: { host: '::1', port: 8080, path: '/agents' } } }
    });
    assert.deepEqual(access.mcp, {
        enabled: true,
        stdioEnabled: true,
        httpEnabled: false,
        http: { host: '::1', port: 8080, path: '/agents' }
    });
    assert.equal(access.cli.enabled, true);
    const state = await core.state();
    assert.equal(state.localServices.mcpHttp.url, 'http://[::1]:8080/agents');
    assert.equal(state.localServices.mcpHttp.running, false, 'switched off, nothing listens');

    const update = (value) => ({ update: value });
    await expectRefusals(core, [
        {
            name: 'unknown group',
            method: 'network.set',
            params: update({ ssh: { enabled: true } }),
            code: 'core_invalid_params'
        },
        {
            name: 'camel-case member',
            method: 'network.set',
            params: update({ mcp: { stdioEnabled: true } }),
            code: 'core_invalid_params'
        },
        {
            name: 'flag as text',
            method: 'network.set',
            params: update({ cli: { enabled: 'true' } }),
            code: 'core_invalid_params'
        },
        {
            name: 'port zero',
            method: 'network.set',
            params: update({ mobileApi: { http: { host: '127.0.0.1', port: 0, path: '/api' } } }),
            code: 'core_invalid_params',
            message: 'Enter a port from 1 to 65535.'
        },
        {
            name: 'path without slash',
            method: 'network.set',
            params: update({ mobileApi: { http: { host: '127.0.0.1', port: 80, path: 'api' } } }),
            code: 'core_invalid_params',
            message: 'Enter a path that starts with "/" and holds only the characters of a web ' +
                'address, such as /mcp.'
        },
        {
            name: 'host with a space',
            method: 'network.set',
            params: update({ mobileApi: { http: { host: 'my host', port: 80, path: '/api' } } }),
            code: 'core_invalid_params',
            message: 'Enter a host name or an IP address as the host, such as 127.0.0.1.'
        },
        {
            name: 'no host',
            method: 'network.set',
            params: update({ mcp: { http: { host: '', port: 80, path: '/mcp' } } }),
            code: 'core_invalid_params',
            message: 'Enter a host name or an IP address as the host, such as 127.0.0.1.'
        },
        {
            name: 'one good group and one bad',
            method: 'network.set',
            params: update({ cli: { enabled: false }, mcp: { enabled: 1 } }),
            code: 'core_invalid_params'
        },
        { name: 'no update', method: 'network.set', params: {}, code: 'core_invalid_params' },
        {
            name: 'a group named after an object member',
            method: 'network.set',
            params: update({ toString: {} }),
            code: 'core_invalid_params'
        },
    ]);
});

test('the audit says what a change of the network access changed', async (t) => {
    // "Network Set" alone reads the same for switching the CLI on and for moving an endpoint.
    const core = await startCore(t, makeHome(t));
    const rows = [
        { update: { cli: { enabled: true } }, change: 'Allow CLI commands: on' },
        {
            update: { mcp: { enabled: true, stdio_enabled: false } },
            change: 'Allow MCP access: on; MCP stdio: off'
        },
        {
            update: { mcp: { http: { host: '::1', port: 8080, path: '/agents' } } },
            change: 'MCP HTTP endpoint address: [::1]:8080/agents'
        },
        {
            update: { mobileApi: { http: { host: '127.0.0.1', port: 8081, path: '/api' } } },
            change: 'Mobile API endpoint address: 127.0.0.1:8081/api'
        },
    ];
    for (const row of rows) {
        await core.result('network.set', { update: row.update });
    }
    const changes = (await core.state()).audit
        .filter((event) => event.action === 'network.set')
        .map((event) => event.metadata.change);
    assert.deepEqual(changes.sort(), rows.map((row) => row.change).sort());
});

test('the mobile API is recorded as asked for and runs while it is on', async (t) => {
    const core = await startCore(t, makeHome(t));
    const port = await freePort();
    const started = await core.result(
        'localService.start',
        { service: 'mobileApi', host: '127.0.0.1', port, path: '/mobile' });
    assert.deepEqual(started, {
        running: true,
        host: '127.0.0.1',
        port,
        path: '/mobile',
        url: `http://127.0.0.1:${port}/mobile`,
        displayUrl: `http://127.0.0.1:${port}/mobile`
    });
    let state = await core.state();
    assert.deepEqual(
        state.networkAccess.mobileApi,
        { enabled: true, http: { host: '127.0.0.1', port, path: '/mobile' } });
    // The MCP endpoint may not take the mobile API's port, nor the other way round.
    const clash = await core.call('network.set', {
        update: { mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } } },
    });
    assert.equal(clash.error?.code, 'core_local_service_port_in_use');
    assert.equal((await core.state()).networkAccess.mcp.httpEnabled, false);
    const stopped = await core.result('localService.stop', { service: 'mobileApi' });
    assert.equal(stopped.running, false);
    state = await core.state();
    assert.equal(state.networkAccess.mobileApi.enabled, false);
    await expectRefusals(core, [
        {
            name: 'unknown service',
            method: 'localService.start',
            params: { service: 'ssh', host: '127.0.0.1', port: 22, path: '/' },
            code: 'core_invalid_params'
        },
        {
            name: 'port as text',
            method: 'localService.start',
            params: { service: 'mobileApi', host: '127.0.0.1', port: '9000', path: '/api' },
            code: 'core_invalid_params',
            message: 'Enter a port from 1 to 65535.'
        },
        {
            name: 'unknown service to stop',
            method: 'localService.stop',
            params: { service: 'mobile' },
            code: 'core_invalid_params'
        },
        {
            name: 'a service named after an object member',
            method: 'localService.stop',
            params: { service: 'constructor' },
            code: 'core_invalid_params'
        },
    ]);
});

// A client may resolve "localhost" to either loopback address: the port is held on both,
// whatever the owner named, and a client of either reaches the core, never another program.
test('a loopback endpoint holds its port on 127.0.0.1 and ::1 alike', async (t) => {
    const core = await startCore(t, makeHome(t));
    for (const host of ['127.0.0.1', '::1', 'localhost', '0.0.0.0']) {
        const port = await freePort();
        await core.result('network.set', mcpAt(host, port));
        assert.equal((await core.state()).localServices.mcpHttp.running, true, host);
        for (const address of ['127.0.0.1', '::1']) {
            assert.equal(await bareStatus(address, port), 401, `${host}, reached at ${address}`);
            assert.equal(await listenRefusal(address, port), 'EADDRINUSE',
                         `${host}: another program listens at ${address}`);
        }
    }
});

test('another user at either loopback address is named, as at the one named',
    { skip: otherUserSkip }, async (t) => {
        const rows = [
            { name: '127.0.0.1 named, ::1 taken', host: '127.0.0.1', taken: '::1' },
            { name: '::1 named, 127.0.0.1 taken', host: '::1', taken: '127.0.0.1' },
            { name: 'localhost named, ::1 taken', host: 'localhost', taken: '::1' },
        ];
        const core = await startCore(t, makeHome(t));
        for (const row of rows) {
            await t.test(row.name, async (t) => {
                const port = await freePort();
                const squatter = await listenAsUser(t, { uid: nobody, host: row.taken, port });
                const error = await core.error('network.set', mcpAt(row.host, port));
                assert.equal(error.code, 'core_local_service_port_held_by_other_user');
                assert.ok(error.message.includes(`(uid ${nobody}) holds port ${port} on ${row.taken}.`),
                          error.message);
                const state = await core.state();
                assert.equal(state.networkAccess.mcp.http.port === port, false, 'nothing changed');
                await squatter.stop();
            });
        }
    });

// A squat found at a start is named, tried again every few seconds, and the warning goes the
// moment the port is taken.
test('a port held at a start is taken once it is free, and the warning goes', async (t) => {
    const rows = [
        { name: 'a program of the owner\'s', code: 'core_local_service_port_in_use' },
        { name: 'another user\'s program', uid: nobody,
          code: 'core_local_service_port_held_by_other_user', skip: otherUserSkip },
    ];
    for (const row of rows) {
        await t.test(row.name, { skip: row.skip }, async (t) => {
            const home = makeHome(t);
            const port = await freePort();
            const first = await startCore(t, home);
            await first.result('network.set', mcpAt('127.0.0.1', port));
            await first.close();
            const squatter = await listenAsUser(t, { uid: row.uid, host: '::1', port });
            const core = await startCore(t, home);
            const held = await until('the squat reported', async () => {
                const record = (await core.state()).localServices.mcpHttp;
                return record.error !== undefined && record;
            });
            assert.equal(held.running, false);
            assert.equal(held.error.code, row.code);
            assert.match(held.error.message, new RegExp(`port ${port} on ::1`, 'i'));
            assert.equal(held.heldByUid, row.uid);
            if (row.uid === undefined) {
                // A program of the owner's own is named, as whatever it is may collect tokens.
                assert.ok(held.error.message.includes(
                    `another program of yours (pid ${squatter.pid}, ${JSON.stringify(process.execPath)})`),
                          held.error.message);
                // ... and in the state's own fields, so that the desktop can offer to revoke.
                assert.equal(held.heldByPid, squatter.pid);
                assert.equal(held.heldByExecutable, process.execPath);
            } else {
                assert.equal(held.heldByPid, undefined);
            }
            assert.equal(await bareStatus('127.0.0.1', port), 'ECONNREFUSED',
                         'nothing serves while a squatter may get what agents send');

            await squatter.stop();
            const changed = core.event('state.changed');
            const taken = await until('the port taken', async () => {
                const record = (await core.state()).localServices.mcpHttp;
                return record.running && record;
            }, 10000);
            await changed;
            assert.equal(taken.error, undefined);
            assert.equal(taken.heldByUid, undefined);
            assert.equal(taken.heldByPid, undefined);
            for (const address of ['127.0.0.1', '::1']) {
                assert.equal(await bareStatus(address, port), 401, address);
            }
        });
    }
});

// A change is checked only for the services it changes: a squat on one keeps neither the other
// from moving nor either from being switched off.
test('a squatted port refuses no change but its own service\'s, and switching off always works',
    async (t) => {
        const rows = [
            { name: 'the mobile API\'s port squatted', squatted: ['mobileApi'] },
            { name: 'both ports squatted', squatted: ['mobileApi', 'mcpHttp'] },
        ];
        for (const row of rows) {
            await t.test(row.name, async (t) => {
                const home = makeHome(t);
                const ports = { mcpHttp: await freePort(), mobileApi: await freePort() };
                const first = await startCore(t, home);
                await first.result('network.set', {
                    update: {
                        ...mcpAt('127.0.0.1', ports.mcpHttp).update,
                        mobileApi: {
                            enabled: true,
                            http: { host: '127.0.0.1', port: ports.mobileApi, path: '/api' },
                        },
                    },
                });
                await first.close();
                for (const service of row.squatted) {
                    await listenAsUser(t, { host: '127.0.0.1', port: ports[service] });
                }
                const core = await startCore(t, home);
                await until('the squats reported', async () => {
                    const records = (await core.state()).localServices;
                    return row.squatted.every((service) => records[service].error !== undefined);
                });

                // The squatted service's own change is still checked.
                const refused = await core.error('network.set', {
                    update: { mobileApi: { http: { host: '127.0.0.1', port: ports.mobileApi,
                                                   path: '/other' } } },
                });
                assert.equal(refused.code, 'core_local_service_port_in_use');
                const moved = await freePort();
                const changes = [
                    { cli: { enabled: true } },
                    { mcp: { http: { host: '127.0.0.1', port: moved, path: '/mcp' } } },
                    { mcp: { http_enabled: false } },
                    { mobileApi: { enabled: false } },
                    { mcp: { enabled: false } },
                ];
                for (const update of changes) {
                    await core.result('network.set', { update });
                    if (update.mcp?.http) {
                        const record = (await core.state()).localServices.mcpHttp;
                        assert.equal(record.running, true);
                        assert.equal(record.port, moved);
                        assert.equal(await bareStatus('::1', moved), 401);
                    }
                }
                const state = await core.state();
                assert.equal(state.networkAccess.cli.enabled, true);
                assert.equal(state.networkAccess.mcp.enabled, false);
                assert.equal(state.networkAccess.mobileApi.enabled, false);
                assert.equal(state.localServices.mcpHttp.error, undefined);
                assert.equal(state.localServices.mobileApi.error, undefined);
            });
        }
    });

// What a raw request `text` at 127.0.0.1:`port` is answered: its status line's code.
function rawStatus(port, text) {
    return new Promise((resolve, reject) => {
        const socket = net.connect({ host: '127.0.0.1', port }, () => socket.end(text));
        let heard = '';
        socket.setEncoding('latin1');
        socket.on('data', (part) => (heard += part));
        socket.on('error', reject);
        socket.on('close', () => resolve(Number(/^HTTP\/1\.1 (\d{3})/.exec(heard)?.[1] ?? 0)));
    });
}

test('a request with two Host headers is a bad request, at either service', async (t) => {
    const core = await startCore(t, makeHome(t));
    const ports = { mcp: await freePort(), api: await freePort() };
    await core.result('network.set', {
        update: {
            ...mcpAt('127.0.0.1', ports.mcp).update,
            mobileApi: { enabled: true, http: { host: '127.0.0.1', port: ports.api, path: '/api' } },
        },
    });
    for (const [path, port] of [['/mcp', ports.mcp], ['/api/me', ports.api]]) {
        const rows = [
            { name: 'one Host', hosts: [`127.0.0.1:${port}`], status: 401 },
            { name: 'two of the same', hosts: [`127.0.0.1:${port}`, `127.0.0.1:${port}`], status: 400 },
            { name: 'ours, then another', hosts: [`127.0.0.1:${port}`, 'evil.example'], status: 400 },
            { name: 'another, then ours', hosts: ['evil.example', `127.0.0.1:${port}`], status: 400 },
        ];
        for (const row of rows) {
            const text = `GET ${path} HTTP/1.1\r\n${row.hosts.map((host) => `Host: ${host}\r\n`).join('')}` +
                'Connection: close\r\n\r\n';
            assert.equal(await rawStatus(port, text), row.status, `${path}: ${row.name}`);
        }
    }
});
