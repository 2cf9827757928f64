'use strict';

// What a local MCP server that lists a great many tools costs everyone else: the latency of
// another session's read of a file of its granted folder while a server of the same core lists
// 100,000 tools (on 20 pages of 5,000) and says at every call that its tools changed, called
// again and again by a session of its own, against the same reads of the same core while that
// server is idle, in alternating rounds of the same run. Goal: the mean read at most 2x, which
// a stall raises however seldom it comes (a read that waits a second for the listing counts for
// as many reads as a second holds); the median and the 99th percentile are printed beside it.
//
//     node bench/bench_server_listing.js [bundle | script.js]
//         (default: the release build's Full.app, whose unsigned devcore/sea/quorvel-core runs;
//         a .js names the core's main script to run under node instead, as devcore/src/main.js)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');

const { CoreProcess } = require('../devcore/tests/support/CoreHarness');
const { CoreTransport } = require('../devcore/tests/support/McpAgent');
const { median } = require('./support/StdioBench');

const repository = path.join(__dirname, '..');
const listingServer = path.join(repository, 'devcore/tests/support/ListingMcpServer.js');
const listedTools = 100000;
const pageSize = 5000;
const rounds = 5;
// Each round reads for this long, so that a round under load spans several of the server's
// listings (a copy lists at most once a second); a read that has begun is waited for.
const roundMilliseconds = 4000;
const read = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };

// How the core runs: the executable beside `bundle` (<build>/cli/test_bundles/Full.app), or a
// script under node.
function coreOptions(argument) {
    const given = argument ?? path.join(repository, 'build/release/cli/test_bundles/Full.app');
    if (given.endsWith('.js')) {
        return { script: path.resolve(given) };
    }
    return {
        executable: path.join(path.resolve(given), '..', '..', '..', 'devcore', 'sea', 'quorvel-core'),
    };
}

async function session(core, token, clientId) {
    const opened = await core.call('mcp.open', { token }, { clientKind: 'mcp_stdio', clientId });
    if (!opened.ok) {
        throw new Error(JSON.stringify(opened.error));
    }
    const client = new Client({ name: clientId, version: '1.0.0' });
    await client.connect(new CoreTransport(core, clientId));
    return client;
}

async function call(client, request) {
    const result = await client.callTool(request, undefined, { timeout: 120000 });
    if (result.isError) {
        throw new Error(result.content[0].text);
    }
}

async function setUp(core, lists) {
    await core.result(
        'setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    await core.result('setup.enableLocalStdio', {});
    const { token } = await core.result(
        'setup.issueCredential', { id: 'agent-credential', name: 'Bench', accessProfileId: 'agent' });
    await core.result('connector.configureMcp', {
        connectorId: 'many',
        name: 'Many tools',
        connection: {
            transport: 'stdio',
            command: process.execPath,
            args: [listingServer, JSON.stringify(
                { tools: listedTools, pageSize, changeOnCall: true, lists })],
        },
        authType: 'none',
        displayCategory: 'localApps',
    });
    const configured = (await core.result('core.state.get')).connectors.find(
        (entry) => entry.id === 'many');
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: 'many',
        fingerprint: configured.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    const discovered = await core.result('connector.discoverMcp', { connectorId: 'many' });
    await core.result('connector.reviewMcp', {
        connectorId: 'many',
        reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'all',
        tools: [],
    });
    for (const method of ['profile.grantConnector', 'profile.setConnectorOperationPolicy']) {
        await core.result(method, {
            profileId: 'agent',
            connectorId: 'many',
            ...(method === 'profile.grantConnector' ? {} : {
                deniedOperations: [],
                approvalRequiredOperations: [],
                rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
            }),
        });
    }
    await core.result('profile.setRootOperationPolicy', {
        profileId: 'agent',
        rootId: 'sample',
        deniedOperations: [],
        approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
    return token;
}

// The latencies of reads one after the other for a round's time.
async function timedReads(reader, into) {
    const started = performance.now();
    while (performance.now() - started < roundMilliseconds) {
        const start = performance.now();
        await call(reader, read);
        into.push(performance.now() - start);
    }
}

function percentile(values, share) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
}

async function main() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-listing-'));
    const lists = path.join(home, 'lists.txt');
    const core = await CoreProcess.start(home, coreOptions(process.argv[2]));
    try {
        const token = await setUp(core, lists);
        const reader = await session(core, token, 'reader');
        const lister = await session(core, token, 'lister');
        // The server's start, and both kinds of call warmed up.
        await call(lister, { name: 'many__note', arguments: {} });
        for (let index = 0; index < 200; index += 1) {
            await call(reader, read);
        }
        const timings = { idle: [], listing: [] };
        let listerCalls = 0;
        const pagesAsked = () => (fs.existsSync(lists) ?
            fs.readFileSync(lists, 'utf8').split('\n').length - 1 : 0);
        const pagesBefore = pagesAsked();
        for (let round = 0; round < rounds; round += 1) {
            await timedReads(reader, timings.idle);
            // The server's session calls it again and again while the other reads: every call
            // follows the server's word that its tools changed.
            let loaded = true;
            const calling = (async () => {
                while (loaded) {
                    await call(lister, { name: 'many__note', arguments: {} });
                    listerCalls += 1;
                }
            })();
            await timedReads(reader, timings.listing);
            loaded = false;
            await calling;
        }
        const pages = pagesAsked() - pagesBefore;
        await reader.close();
        await lister.close();
        const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
        const figures = (values) => ({
            mean: mean(values), median: median(values), p99: percentile(values, 0.99),
            slowest: Math.max(...values),
        });
        const idle = figures(timings.idle);
        const listing = figures(timings.listing);
        const line = (what, values) => `${what} ${values.mean.toFixed(3)} ms mean, ${
            values.median.toFixed(3)} ms median, ${values.p99.toFixed(3)} ms 99th percentile, ${
            values.slowest.toFixed(1)} ms slowest`;
        console.log(`a server listing ${listedTools} tools: ${listerCalls} calls of it, ${
            pages} pages of ${pageSize} asked for, in ${rounds} rounds of ${
            roundMilliseconds / 1000} s`);
        console.log(line(`read_file while it lists (${timings.listing.length} reads):`, listing));
        console.log(line(`read_file while it is idle (${timings.idle.length} reads):`, idle));
        console.log(`read while a server lists mean ratio ${(listing.mean / idle.mean).toFixed(2)} ` +
            '(goal: at most 2)');
        console.log(`read while a server lists median ratio ${
            (listing.median / idle.median).toFixed(2)}, 99th percentile ratio ${
            (listing.p99 / idle.p99).toFixed(2)}`);
    } finally {
        await core.close();
        fs.rmSync(home, { recursive: true, force: true });
    }
}

main().catch((error) => {
    process.exitCode = 1;
    console.error(error?.stack ?? error);
});
