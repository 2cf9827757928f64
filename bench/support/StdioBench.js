'use strict';

// What the benchmarks through quorvel-mcp-stdio share: the test bundle and the surroundings of
// its development core, the CLI against them, SDK clients over stdio, the agent's setup and the
// timing of one call.

const path = require('node:path');
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { Surroundings, bundleAt } = require('../../cli/tests/support/CliHarness');

const repository = path.join(__dirname, '..', '..');

class StdioBench {
    // `bundleArgument` is the bundle named on the command line, if any; the default is the
    // release build's Full.app.
    constructor(bundleArgument) {
        this.bundle = bundleAt(
            bundleArgument ?? path.join(repository, 'build/release/cli/test_bundles/Full.app'));
        this.cleanups = [];
        this.place =
            new Surroundings({ after: (cleanup) => this.cleanups.push(cleanup) }, [this.bundle]);
    }

    async cli(method, params = {}) {
        const { stdout } = await promisify(execFile)(
            this.bundle.cli, [method, JSON.stringify(params)], { env: this.place.environment() });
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

module.exports = { StdioBench, connect, bareEnvironment, median, elapsedMs };
