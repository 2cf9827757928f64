'use strict';

// A proxied tool call: an SDK client calls the "echo" tool of the reference MCP server, granted
// to its profile as a local MCP program, through quorvel-mcp-stdio, the broker and the
// development core of a test bundle, against the same call made by the same SDK client to the
// same server directly, in the same run (goal: a median call under 3x the direct one's).
//
//     node bench/bench_mcp_proxy.js [bundle]     (default: the release build's Full.app)

const {
    StdioBench, connect, bareEnvironment, median, elapsedMs,
} = require('./support/StdioBench');

const bench = new StdioBench(process.argv[2]);
const server = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const rounds = 5;
const callsPerRound = 200;

function cli(method, params) {
    return bench.cli(method, params);
}

async function timedCalls(client, name, count, into) {
    for (let index = 0; index < count; index += 1) {
        into.push(await elapsedMs(async () => {
            const result = await client.callTool({ name, arguments: { message: 'bench' } });
            if (result.isError) {
                throw new Error(result.content[0].text);
            }
        }));
    }
}

// The reference server as a local MCP program granted to the profile "agent", its echo tool
// enabled, with no approval and no rate limit in the way.
async function grantServer() {
    await cli('connector.configureMcp', {
        connectorId: 'everything',
        name: 'Everything',
        connection: { transport: 'stdio', command: process.execPath, args: [server, 'stdio'] },
        authType: 'none',
        displayCategory: 'localApps',
    });
    let connector = (await cli('core.state.get')).connectors.find(
        (entry) => entry.id === 'everything');
    await cli('connector.reviewLocalMcpLaunch', {
        connectorId: 'everything',
        fingerprint: connector.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    connector = await cli('connector.discoverMcp', { connectorId: 'everything' });
    const echo = connector.mcp.tools.find((tool) => tool.definition.name === 'echo');
    await cli('connector.reviewMcp', {
        connectorId: 'everything',
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: [{ name: 'echo', fingerprint: echo.fingerprint }],
    });
    await cli('profile.grantConnector', { profileId: 'agent', connectorId: 'everything' });
    const unlimited = { enabled: false, units: 1000000, windowSeconds: 1 };
    await cli('profile.setRateLimit', { profileId: 'agent', rateLimit: unlimited });
    await cli('profile.setConnectorOperationPolicy', {
        profileId: 'agent',
        connectorId: 'everything',
        deniedOperations: [],
        approvalRequiredOperations: [],
        rateLimit: unlimited,
    });
}

async function main() {
    const token = await bench.setUpAgent();
    await grantServer();

    const quorvel = await bench.connectBridge(token);
    const direct = await connect(process.execPath, [server, 'stdio'], bareEnvironment());
    const timings = { quorvel: [], direct: [] };
    // The first proxied call starts the server behind the core; neither warm-up is counted.
    await timedCalls(quorvel, 'everything__echo', 50, []);
    await timedCalls(direct, 'echo', 50, []);
    // Alternating rounds, so both sides meet the same load of the machine.
    for (let round = 0; round < rounds; round += 1) {
        await timedCalls(quorvel, 'everything__echo', callsPerRound, timings.quorvel);
        await timedCalls(direct, 'echo', callsPerRound, timings.direct);
    }
    // What the hops alone cost: a ping answered by the server in front, without any tool.
    const pings = { quorvel: [], direct: [] };
    for (const [side, client] of [['quorvel', quorvel], ['direct', direct]]) {
        for (let index = 0; index < callsPerRound; index += 1) {
            pings[side].push(await elapsedMs(() => client.ping()));
        }
    }
    await quorvel.close();
    await direct.close();
    const quorvelMedian = median(timings.quorvel);
    const directMedian = median(timings.direct);
    console.log(`echo call, median of ${timings.quorvel.length}: proxied through ${
        'quorvel-mcp-stdio'} ${quorvelMedian.toFixed(3)} ms, direct ${directMedian.toFixed(3)} ms`);
    console.log(`ping, median of ${callsPerRound}: through quorvel-mcp-stdio ${
        median(pings.quorvel).toFixed(3)} ms, direct ${median(pings.direct).toFixed(3)} ms`);
    const ratio = quorvelMedian / directMedian;
    console.log(`proxied call ratio ${ratio.toFixed(2)} (goal: at most 3)`);
}

bench.run(main);
