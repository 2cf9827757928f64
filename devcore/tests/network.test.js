'use strict';

// Network access settings and the local services as reported (mcphttp.test.js serves the MCP
// endpoint, mobileapi.test.js the mobile API).

const test = require('node:test');
const assert = require('node:assert/strict');

const { startCore, makeHome, expectRefusals } = require('./support/CoreHarness');
const { freePort } = require('./support/ProcessSurroundings');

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
