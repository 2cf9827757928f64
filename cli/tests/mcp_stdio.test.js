'use strict';

// quorvel-mcp-stdio end to end: it connects as an "mcp_stdio" client with its token, proves the
// connection, reports that this core serves no MCP, and leaves; the broker then tells the core
// that the client has gone.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Surroundings, run, start, testBundle, until } = require('./support/CliHarness');

const full = testBundle('Full');
const token = 'mcp-token-for-the-test-0123456789';

test('the bridge reaches the core, says it serves no MCP and ends with status 1', async (t) => {
    const place = new Surroundings(t, [full]);
    const outcome = await run(full.bridge, [], place.environment({ QUORVEL_MCP_TOKEN: token }));
    assert.equal(outcome.status, 1, outcome.stderr);
    assert.equal(outcome.stdout, '');
    assert.match(outcome.stderr, /^quorvel-mcp-stdio: connected to the Quorvel core, but .*MCP/);
    assert.ok(!outcome.stderr.includes(token));
    // The core was started for the data home, with the bridge's token as its bootstrap token.
    assert.ok(fs.existsSync(path.join(place.dataHome, 'config.json')));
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
    await until(() => lines().some((line) => line.method === 'test.hold'));

    const bridge = await run(bundle.bridge, [], place.environment({ QUORVEL_MCP_TOKEN: token }));
    assert.equal(bridge.status, 1, bridge.stderr);
    const ping = lines().find((line) => line.method === 'core.ping');
    assert.equal(ping?.client_kind, 'mcp_stdio');
    await until(() => lines().some((line) => line.method === 'client.disconnect'));
    const disconnect = lines().find((line) => line.method === 'client.disconnect');
    assert.equal(disconnect.client_kind, 'mcp_stdio');
    assert.equal(disconnect.client_id, ping.client_id);

    const release = await run(bundle.cli, ['test.release'], place.environment());
    assert.equal(release.status, 0, release.stderr);
    const held = await holder.finished;
    assert.equal(held.status, 0, held.stderr);
    assert.equal(JSON.parse(held.stdout), 'released');
});
