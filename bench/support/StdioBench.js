'use strict';

// What the benchmarks through quorvel-mcp-stdio share: the test bundle and the surroundings of
// its development core, the CLI against them, SDK clients over stdio, the agent's setup (and a
// local MCP server granted to it), the timing of one call, and the core's processes and memory.

const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { Surroundings, bundleAt, processesOf } = require('../../cli/tests/support/CliHarness');

const repository = path.join(__dirname, '..', '..');
// The reference MCP server that the benchmarks grant as the owner's local MCP program.
const everythingServer = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');

class StdioBench {
    // `bundleArgument` is the bundle named on the command line, if any; the default is the
    // release build's Full.app.
    constructor(bundleArgument) {
        // By its real path, as the kernel names the programs that the surroundings look for
        // and end when the run is over: scripts/bench names the bundle by a relative one, by
        // which the broker a run started is never found, and is left running.
        this.bundle = bundleAt(fs.realpathSync(
            bundleArgument ?? path.join(repository, 'build/release/cli/test_bundles/Full.app')));
        this.cleanups = [];
        this.place =
            new Surroundings({ after: (cleanup) => this.cleanups.push(cleanup) }, [this.bundle]);
    }

    async cli(method, params = {}) {
        // A backstop only: a command takes a moment.
        const { stdout } = await promisify(execFile)(
            this.bundle.cli, [method, JSON.stringify(params)],
            { env: this.place.environment(), timeout: 60000, killSignal: 'SIGKILL' });
        return JSON.parse(stdout);
    }

    // The profile "agent" reading the sample folder over local stdio; its credential's token.
    async setUpAgent() {
        await this.cli(
            'setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        await this.cli('setup.enableLocalStdio');
        const { token } = await this.cli(
            'setup.issueCredential',
            { id: 'agent-credential', name: 'Bench', accessProfileId: 'agent' });
        return token;
    }

    // The reference server (`everythingServer`) as a local MCP program granted to the profile
    // "agent", its echo tool enabled, with no approval and no rate limit in the way. Its tool is
    // "everything__echo" to the agent.
    async grantEverythingServer() {
        await this.cli('connector.configureMcp', {
            connectorId: 'everything',
            name: 'Everything',
            connection: {
                transport: 'stdio', command: process.execPath, args: [everythingServer, 'stdio'],
            },
            authType: 'none',
            displayCategory: 'localApps',
        });
        let connector = (await this.cli('core.state.get')).connectors.find(
            (entry) => entry.id === 'everything');
        await this.cli('connector.reviewLocalMcpLaunch', {
            connectorId: 'everything',
            fingerprint: connector.mcp.localLaunchReview.fingerprint,
            approved: true,
        });
        connector = await this.cli('connector.discoverMcp', { connectorId: 'everything' });
        const echo = connector.mcp.tools.find((tool) => tool.definition.name === 'echo');
        await this.cli('connector.reviewMcp', {
            connectorId: 'everything',
            reviewFingerprint: connector.mcpReviewFingerprint,
            accessMode: 'selected',
            tools: [{ name: 'echo', fingerprint: echo.fingerprint }],
        });
        await this.cli('profile.grantConnector', { profileId: 'agent', connectorId: 'everything' });
        const unlimited = { enabled: false, units: 1000000, windowSeconds: 1 };
        await this.cli('profile.setRateLimit', { profileId: 'agent', rateLimit: unlimited });
        await this.cli('profile.setConnectorOperationPolicy', {
            profileId: 'agent',
            connectorId: 'everything',
            deniedOperations: [],
            approvalRequiredOperations: [],
            rateLimit: unlimited,
        });
    }

    // The cores of the benchmark's data home.
    cores() {
        return processesOf(this.bundle.core, `MARVETH_HOME=${this.place.dataHome}`);
    }

    // The one core of the benchmark's data home.
    corePid() {
        const cores = this.cores();
        if (cores.length !== 1) {
            throw new Error(`expected one core, found ${cores.length}`);
        }
        return cores[0];
    }

    // A client of quorvel-mcp-stdio presenting `token`.
    connectBridge(token) {
        return connect(this.bundle.bridge, [], this.place.environment({ QUORVEL_MCP_TOKEN: token }));
    }

    // Runs the benchmark, then cleans up whatever happened.
    run(main) {
        main()
            .catch((error) => {
                process.exitCode = 1;
                console.error(error?.stack ?? error);
            })
            .finally(async () => {
                for (const cleanup of this.cleanups) {
                    await cleanup();
                }
            });
    }
}

async function connect(command, args, env) {
    const client = new Client({ name: 'bench-agent', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command, args, env, stderr: 'ignore' }));
    return client;
}

// The environment of a server started directly, without the bundle's surroundings.
function bareEnvironment() {
    return { PATH: process.env.PATH ?? '/usr/bin:/bin' };
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

// Milliseconds `action` took.
async function elapsedMs(action) {
    const start = process.hrtime.bigint();
    await action();
    return Number(process.hrtime.bigint() - start) / 1e6;
}

// The memory `pid` takes in KiB, {pss: 0, rss: 0} once it has gone: its proportional set size,
// in which a page several processes share (the bridges' one executable and its libraries)
// counts once among them, as the machine holds it once, and its resident set size, in which it
// counts in full in each.
function memoryKiB(pid) {
    try {
        const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
        return {
            pss: Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]),
            rss: Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]),
        };
    } catch {
        return { pss: 0, rss: 0 };
    }
}

// `pid` and every process it started, and they started.
function withDescendants(pid) {
    const children = new Map();
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) {
            continue;
        }
        try {
            const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
            const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            children.set(parent, [...(children.get(parent) ?? []), Number(name)]);
        } catch {
            // gone meanwhile
        }
    }
    const found = [];
    const pending = [pid];
    while (pending.length > 0) {
        const current = pending.pop();
        found.push(current);
        pending.push(...(children.get(current) ?? []));
    }
    return found;
}

module.exports = {
    StdioBench, connect, bareEnvironment, median, elapsedMs, everythingServer, memoryKiB,
    withDescendants,
};
