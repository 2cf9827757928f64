'use strict';

// MCP connections: configuration stored as sent, the launch approval of a local program, tool
// discovery over real MCP (the reference server and a server of the tests), and tool review.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startCore, makeHome, expectRefusals, seedJson } = require('./support/CoreHarness');

const everything = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const environmentServer = path.join(__dirname, 'support', 'EnvironmentServer.js');

function stdioParams(
    id, { command = process.execPath, args = [everything, 'stdio'], ...rest } = {}) {
    return {
        connectorId: id,
        name: 'Everything',
        connection: { transport: 'stdio', command, args, ...(rest.connection ?? {}) },
        authType: rest.authType ?? 'none',
        displayCategory: rest.displayCategory ?? 'localApps',
        ...(rest.credential === undefined ? {} : { credential: rest.credential }),
    };
}

async function approveLaunch(core, id) {
    const connector = (await core.state()).connectors.find((entry) => entry.id === id);
    return core.result('connector.reviewLocalMcpLaunch', {
        connectorId: id,
        fingerprint: connector.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
}

test('a local program is discovered over MCP only after its launch was approved', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const saved = await core.result('connector.configureMcp', stdioParams('everything'));
    assert.equal(saved.manifestId, 'mcp-server');
    assert.equal(saved.runtime, 'mcp');
    assert.deepEqual(saved.mcp.tools, []);
    assert.match(saved.mcp.localLaunchReview.fingerprint, /^sha256:/);
    assert.equal(saved.mcp.localLaunchReview.approvedFingerprint, undefined);

    await expectRefusals(core, [
        {
            name: 'discovery before approval',
            method: 'connector.discoverMcp',
            params: { connectorId: 'everything' },
            code: 'core_mcp_launch_not_approved'
        },
        {
            name: 'approving another launch',
            method: 'connector.reviewLocalMcpLaunch',
            params: { connectorId: 'everything', fingerprint: 'sha256:0', approved: true },
            code: 'core_revision_conflict'
        },
    ]);
    await approveLaunch(core, 'everything');
    const discovered = await core.result('connector.discoverMcp', { connectorId: 'everything' });
    const names = discovered.mcp.tools.map((tool) => tool.definition.name);
    assert.ok(names.includes('echo'), names.join(', '));
    assert.ok(discovered.mcp.discoveredAt);
    const echo = discovered.mcp.tools.find((tool) => tool.definition.name === 'echo');
    assert.equal(echo.definition.inputSchema.type, 'object');
    assert.match(echo.fingerprint, /^sha256:/);
    assert.equal(echo.approvedFingerprint, undefined);
    assert.deepEqual(discovered.allowedOperations, [], 'nothing is allowed before review');
    const state = await core.state();
    assert.equal(state.audit.at(-1).action, 'connector.discoverMcp');
    assert.equal(state.audit.at(-1).connectorId, 'everything');

    // Review: the chosen tools are approved at the fingerprint the owner saw.
    const reviewed = await core.result('connector.reviewMcp', {
        connectorId: 'everything',
        reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: [{ name: 'echo', fingerprint: echo.fingerprint }],
    });
    assert.equal(reviewed.mcp.toolAccessMode, 'selected');
    assert.ok(reviewed.mcp.selectionFingerprint);
    assert.equal(
        reviewed.mcp.tools.find((tool) => tool.definition.name === 'echo').approvedFingerprint,
        echo.fingerprint);
    assert.deepEqual(reviewed.allowedOperations, ['mcp.tools.echo']);
    assert.notEqual(reviewed.mcpReviewFingerprint, discovered.mcpReviewFingerprint);
    await expectRefusals(core, [
        {
            name: 'a stale review',
            method: 'connector.reviewMcp',
            params: {
                connectorId: 'everything',
                reviewFingerprint: discovered.mcpReviewFingerprint,
                accessMode: 'all',
                tools: []
            },
            code: 'core_revision_conflict'
        },
        {
            name: 'a tool the server does not offer',
            method: 'connector.reviewMcp',
            params: {
                connectorId: 'everything',
                reviewFingerprint: reviewed.mcpReviewFingerprint,
                accessMode: 'selected',
                tools: [{ name: 'no-such-tool', fingerprint: 'sha256:1' }]
            },
            code: 'core_revision_conflict'
        },
    ]);

    // Rediscovery keeps the approval of an unchanged tool.
    const again = await core.result('connector.discoverMcp', { connectorId: 'everything' });
    assert.equal(
        again.mcp.tools.find((tool) => tool.definition.name === 'echo').approvedFingerprint,
        echo.fingerprint);

    // A changed launch needs a new approval; the server is not started meanwhile.
    const changed = await core.result(
        'connector.configureMcp',
        stdioParams('everything', { args: [everything, 'stdio', '--x'] }));
    assert.ok(
        changed.mcp.localLaunchReview.fingerprint !== saved.mcp.localLaunchReview.fingerprint);
    assert.equal(changed.mcp.localLaunchReview.approvedFingerprint, undefined);
    assert.deepEqual(changed.mcp.tools, [], 'tools of another launch are not kept');
    assert.equal(
        (await core.error('connector.discoverMcp', { connectorId: 'everything' })).code,
        'core_mcp_launch_not_approved');
});

test('a local program gets only a short environment, its token and its own folder', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-mcp-cwd-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const token = 'mcp-SECRET-token-123';
    await core.result('connector.configureMcp', stdioParams('env', {
                          args: [environmentServer, 'a b', '$HOME', ''],
                          authType: 'bearerToken',
                          credential: token,
                          connection: { cwd: folder, token_env: 'TEST_TOKEN' },
                      }));
    await approveLaunch(core, 'env');
    const discovered = await core.result('connector.discoverMcp', { connectorId: 'env' });
    const seen = JSON.parse(discovered.mcp.tools[0].definition.description);
    assert.equal(seen.tokenDigest, crypto.createHash('sha256').update(token).digest('hex'));
    assert.equal(fs.realpathSync(seen.cwd), fs.realpathSync(folder));
    assert.deepEqual(
        seen.args, ['a b', '$HOME', ''], 'arguments reach the program without a shell');
    const allowed = new Set(['HOME', 'LOGNAME', 'PATH', 'SHELL', 'TERM', 'USER', 'TEST_TOKEN']);
    assert.deepEqual(seen.names.filter((name) => !allowed.has(name)), []);
    for (const name of ['config.json', 'audit.jsonl']) {
        assert.ok(!fs.readFileSync(path.join(home, name), 'utf8').includes(token), name);
    }
    assert.equal(discovered.hasSecret, true);
    assert.deepEqual(discovered.allowedOperations, []);
    // The server's hint is its claim: the tool stays an operation the owner approves.
    assert.deepEqual(
        [discovered.operationCatalog[0].capability, discovered.operationCatalog[0].approvalDefault],
        ['write', true], 'a read-only hint makes no read operation');
    assert.equal(discovered.operationCatalog[0].title, 'environment');
});

test('MCP connections are stored exactly as sent and bad ones are refused', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const params = stdioParams(
        'local', { command: '/usr/local/bin/my server ', args: ['--flag', '', 'two\nlines'] });
    params.connection.cwd = '/tmp/work dir ';
    const saved = await core.result('connector.configureMcp', params);
    assert.deepEqual(saved.mcp.connection, {
        transport: 'stdio',
        command: '/usr/local/bin/my server ',
        args: ['--flag', '', 'two\nlines'],
        cwd: '/tmp/work dir ',
    });
    assert.equal(saved.displayCategory, 'localApps');

    const remote = await core.result('connector.configureMcp', {
        connectorId: 'remote',
        name: 'Remote',
        authType: 'none',
        displayCategory: null,
        connection: {
            transport: 'http',
            url: 'https://mcp.example.com/mcp',
            allow_private_http: false,
            oauth_client_id: ''
        },
    });
    assert.deepEqual(remote.mcp.connection, {
        transport: 'http',
        url: 'https://mcp.example.com/mcp',
        allowPrivateHttp: false,
        oauthClientId: ''
    });
    assert.equal(remote.displayCategory, undefined);
    assert.equal(remote.mcp.localLaunchReview, undefined);

    const http = (connection, extra = {}) => ({
        connectorId: 'h',
        name: 'H',
        authType: 'none',
        displayCategory: null,
        connection: { transport: 'http', allow_private_http: false, ...connection },
        ...extra,
    });
    await expectRefusals(core, [
        {
            name: 'reaching a server on another computer',
            method: 'connector.discoverMcp',
            params: { connectorId: 'remote' },
            code: 'core_outside_service_unreachable',
            message: 'This build runs Quorvel\'s development core, which reaches nothing outside ' +
                'this computer, so it cannot reach an MCP server on another computer. A full ' +
                'build of Quorvel can.'
        },
        {
            name: 'a relative program',
            method: 'connector.configureMcp',
            params: stdioParams('x', { command: 'node' }),
            code: 'core_invalid_params',
            message: 'Enter the program\'s full path, starting with "/".'
        },
        {
            name: 'a token variable that changes loading',
            method: 'connector.configureMcp',
            params: stdioParams(
                'x', { authType: 'bearerToken', connection: { token_env: 'LD_PRELOAD' } }),
            code: 'core_invalid_params',
            message: 'Name the environment variable that passes the token with letters, digits ' +
                'and "_", and not one that changes how programs load (such as LD_PRELOAD).'
        },
        {
            name: 'a token without bearer authentication',
            method: 'connector.configureMcp',
            params: stdioParams('x', { credential: 'abc' }),
            code: 'core_invalid_params'
        },
        {
            name: 'OAuth for a local program',
            method: 'connector.configureMcp',
            params: stdioParams('x', { authType: 'oauth2' }),
            code: 'core_invalid_params'
        },
        {
            name: 'plain HTTP to another host',
            method: 'connector.configureMcp',
            params: http({ url: 'http://10.0.0.5/mcp' }),
            code: 'core_invalid_params'
        },
        {
            name: 'an address with a password',
            method: 'connector.configureMcp',
            params: http({ url: 'https://u:p@mcp.example.com/' }),
            code: 'core_invalid_params'
        },
        {
            name: 'an unknown transport',
            method: 'connector.configureMcp',
            params: http({ transport: 'ws', url: 'ws://127.0.0.1/' }),
            code: 'core_invalid_params'
        },
        {
            name: 'a launch review of an HTTP server',
            method: 'connector.reviewLocalMcpLaunch',
            params: { connectorId: 'remote', fingerprint: 'sha256:0', approved: true },
            code: 'core_invalid_params'
        },
    ]);
    await core.result('connector.configureLinear', { connectorId: 'linear' });
    await expectRefusals(core, [{
                             name: 'an MCP id that is another kind',
                             method: 'connector.configureMcp',
                             params: stdioParams('linear'),
                             code: 'core_connector_kind_mismatch',
                         }]);
});

test(
    'an MCP connector written without its connection is served but cannot be used yet',
    async (t) => {
        const home = makeHome(t);
        seedJson(home, 'config.json', {
            connectors: [{ id: 'bare', name: 'Bare', runtime: 'mcp', manifestId: 'mcp-server' }],
        });
        const core = await startCore(t, home);
        assert.equal((await core.state()).connectors[0].id, 'bare');
        await expectRefusals(core, [
            'connector.discoverMcp', 'connector.reviewMcp', 'connector.reviewLocalMcpLaunch'
        ].map((method) => ({
                  name: method,
                  method,
                  code: 'core_mcp_not_configured',
                  params: method === 'connector.discoverMcp' ?
                      { connectorId: 'bare' } :
                      method === 'connector.reviewMcp' ?
                      {
                          connectorId: 'bare',
                          reviewFingerprint: 'x',
                          accessMode: 'all',
                          tools: []
                      } :
                      { connectorId: 'bare', fingerprint: 'x', approved: true },
              })));
        const saved = await core.result('connector.configureMcp', stdioParams('bare'));
        assert.equal(saved.mcp.connection.transport, 'stdio');
    });

test(
    'an MCP server on a loopback address is discovered over HTTP with its bearer token',
    async (t) => {
        const http = require('node:http');
        const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
        const { StreamableHTTPServerTransport } =
            require('@modelcontextprotocol/sdk/server/streamableHttp.js');
        const token = 'http-SECRET-bearer';
        const seen = [];
        const listener = http.createServer(async (request, response) => {
            seen.push(request.headers.authorization ?? null);
            const server = new McpServer({ name: 'http-test-server', version: '1.0.0' });
            server.registerTool(
                'whoami', { description: 'Says who asks' },
                async () => ({ content: [{ type: 'text', text: 'you' }] }));
            const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
            response.on('close', () => {
                transport.close();
                server.close();
            });
            await server.connect(transport);
            await transport.handleRequest(request, response);
        });
        await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
        t.after(() => listener.close());
        const url = `http://127.0.0.1:${listener.address().port}/mcp`;

        const home = makeHome(t);
        const core = await startCore(t, home);
        await core.result('connector.configureMcp', {
            connectorId: 'local-http',
            name: 'Local HTTP',
            authType: 'bearerToken',
            credential: token,
            displayCategory: null,
            connection: { transport: 'http', url, allow_private_http: false },
        });
        const discovered =
            await core.result('connector.discoverMcp', { connectorId: 'local-http' });
        assert.deepEqual(discovered.mcp.tools.map((tool) => tool.definition.name), ['whoami']);
        assert.ok(seen.length > 0);
        assert.deepEqual([...new Set(seen)], [`Bearer ${token}`]);
        assert.equal(discovered.mcp.localLaunchReview, undefined, 'nothing is started here');
        for (const name of ['config.json', 'audit.jsonl']) {
            assert.ok(!fs.readFileSync(path.join(home, name), 'utf8').includes(token), name);
        }
    });

test('a loopback MCP server that does not answer is reported in the owner\'s words', async (t) => {
    const net = require('node:net');
    // A port that was free a moment ago: nothing listens on it.
    const probe = net.createServer();
    await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
    const port = probe.address().port;
    await new Promise((resolve) => probe.close(resolve));

    const core = await startCore(t, makeHome(t));
    await core.result('connector.configureMcp', {
        connectorId: 'silent',
        name: 'Silent',
        authType: 'none',
        displayCategory: null,
        connection: { transport: 'http', url: `http://127.0.0.1:${port}/mcp`,
                      allow_private_http: false },
    });
    const error = await core.error('connector.discoverMcp', { connectorId: 'silent' });
    assert.equal(error.code, 'core_mcp_unavailable');
    assert.equal(
        error.message,
        'Quorvel could not reach the MCP server. Check that it is running and that its address ' +
            'or program is right, then discover its tools again.');
});

test(
    'a changed program keeps the owner\'s choices for the tools that did not change', async (t) => {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const toolSet = path.join(__dirname, 'support', 'ToolSetServer.js');
        const discover = async (args) => {
            await core.result('connector.configureMcp', stdioParams('notes', { args }));
            await approveLaunch(core, 'notes');
            return core.result('connector.discoverMcp', { connectorId: 'notes' });
        };
        const first = await discover([toolSet]);
        const fingerprints =
            new Map(first.mcp.tools.map((tool) => [tool.definition.name, tool.fingerprint]));
        await core.result('connector.reviewMcp', {
            connectorId: 'notes',
            reviewFingerprint: first.mcpReviewFingerprint,
            accessMode: 'selected',
            tools: ['read_notes', 'summary'].map(
                (name) => ({ name, fingerprint: fingerprints.get(name) })),
        });

        // Saved with another argument: nothing runs until the new program is approved and its tools
        // discovered, and the choices wait for that.
        const changed = await core.result(
            'connector.configureMcp', stdioParams('notes', { args: [toolSet, '--verbose'] }));
        assert.deepEqual(changed.mcp.tools, []);
        assert.deepEqual(changed.allowedOperations, []);
        assert.equal(changed.mcp.toolAccessMode, 'selected');
        assert.ok(changed.mcp.selectionFingerprint, 'the selection is still the owner\'s');
        // Saving again before the discovery loses nothing either.
        await core.result(
            'connector.configureMcp', stdioParams('notes', { args: [toolSet, '--verbose'] }));

        await approveLaunch(core, 'notes');
        const after = await core.result('connector.discoverMcp', { connectorId: 'notes' });
        const rows = [
            { name: 'read_notes', enabled: true, approved: true },
            { name: 'delete_everything', enabled: false, approved: false },
            { name: 'summary', enabled: false, approved: true, why: 'its definition changed' },
            { name: 'trace', enabled: false, approved: false, why: 'it is new' },
        ];
        for (const row of rows) {
            const tool = after.mcp.tools.find((entry) => entry.definition.name === row.name);
            assert.ok(tool, row.name);
            assert.equal(tool.approvedFingerprint !== undefined, row.approved, row.name);
            assert.equal(
                after.allowedOperations.includes(`mcp.tools.${row.name}`), row.enabled,
                `${row.name}${row.why ? `: ${row.why}` : ''}`);
        }
        assert.equal(after.mcp.keptApprovals, undefined);

        // Back to the first program: the changed tool's approval matches again.
        const back = await discover([toolSet]);
        assert.deepEqual(
            [...back.allowedOperations].sort(), ['mcp.tools.read_notes', 'mcp.tools.summary']);
    });
