'use strict';

// What a command pays for the core it starts. The broker ends an idle core, so a command (a
// token-scoped one of an agent's, say) often comes when none runs, and it waits for the broker
// to start one. In the same run, in alternating rounds:
//   - `quorvel-cli core.ping` when no core runs (the broker still does), against the same
//     command while the core runs (goal: at most 2x);
//   - the core's start on its own, from its launch to its "core.ready", against the bare start
//     of the node binary it is made of, `node -e 0` (goal: at most 2x);
//   - `quorvel-cli --help` (the program's own start, no broker), for scale;
//   - `quorvel-cli core.ping` for another data home right after an agent's `initialize` on this
//     data home's MCP endpoint (its connection kept alive, its session kept, nothing in flight),
//     against the same command right after a command of this data home (goal: at most 2x): the
//     broker asks this data home's core to step aside, rather than wait for it to linger out.
//
//     node bench/bench_core_start.js [bundle]     (default: the release build's Full.app)

const { execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');

const http = require('node:http');

const { StdioBench, median, elapsedMs } = require('./support/StdioBench');
const { freePort } = require('./support/HttpBench');
const { processesOf, until } = require('../cli/tests/support/CliHarness');

const bench = new StdioBench(process.argv[2]);
const rounds = 15;
const bootstrapToken = 'bench-bootstrap-token-0123456789abcdef';

function cli(args) {
    return promisify(execFile)(bench.bundle.cli, args, { env: bench.place.environment() });
}

function cores() {
    return processesOf(fs.realpathSync(bench.bundle.core), `MARVETH_HOME=${bench.place.dataHome}`);
}

// A warm command: an agent's session keeps the core running (the broker ends the core once its
// last client has gone).
async function warmPing(token) {
    const session = await bench.connectBridge(token);
    try {
        return await elapsedMs(() => cli(['core.ping']));
    } finally {
        await session.close();
    }
}

// A cold command: the broker runs, the core does not.
async function coldPing() {
    await until(() => cores().length === 0);
    return elapsedMs(() => cli(['core.ping']));
}

// Milliseconds from the launch of `executable` (a copy of the core outside any bundle, where it
// loads no addon) until it says it is ready; it is then told to end.
function coreStart(executable, dataHome) {
    return new Promise((resolve, reject) => {
        const started = process.hrtime.bigint();
        const child = spawn(executable, [], {
            env: { MARVETH_HOME: dataHome, QUORVEL_CORE_BOOTSTRAP_TOKEN: bootstrapToken, TZ: 'UTC' },
            stdio: ['pipe', 'pipe', 'ignore'],
        });
        let output = '';
        let elapsed;
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => {
            output += chunk;
            if (elapsed === undefined && output.includes('"core.ready"')) {
                elapsed = Number(process.hrtime.bigint() - started) / 1e6;
                child.stdin.end();
            }
        });
        child.on('error', reject);
        child.on('close', () => {
            if (elapsed === undefined) {
                reject(new Error(`the core did not start: ${output.slice(0, 500)}`));
            } else {
                resolve(elapsed);
            }
        });
        child.stdin.write(`${JSON.stringify({
            protocol: 2, type: 'handshake', token: bootstrapToken, data_home: dataHome,
            client_kind: 'desktop',
        })}\n`);
    });
}

// An agent's `initialize` on the endpoint at `url`, its connection kept alive by `agent`.
function initialize(url, token, agent) {
    return new Promise((resolve, reject) => {
        const sent = http.request(url, {
            method: 'POST', agent,
            headers: {
                Authorization: `Bearer ${token}`, Accept: 'application/json, text/event-stream',
                'Content-Type': 'application/json',
            },
        }, (response) => {
            response.resume();
            response.on('end', () => (response.statusCode === 200 ? resolve() :
                reject(new Error(`initialize answered ${response.statusCode}`))));
        });
        sent.on('error', reject);
        sent.end(JSON.stringify({
            jsonrpc: '2.0', id: 1, method: 'initialize',
            params: { protocolVersion: '2025-06-18', capabilities: {},
                      clientInfo: { name: 'bench', version: '1' } },
        }));
    });
}

// `quorvel-cli core.ping` for the data home `other`, right after `before` used this one's core.
async function otherHomePing(other, before) {
    await until(() => cores().length === 0);
    const cleanup = await before();
    try {
        return await elapsedMs(() => promisify(execFile)(
            bench.bundle.cli, ['core.ping'],
            { env: bench.place.environment({ MARVETH_HOME: other }) }));
    } finally {
        cleanup?.();
    }
}

function bareNode() {
    return elapsedMs(() => promisify(execFile)(process.execPath, ['-e', '0'], {
        env: { PATH: process.env.PATH ?? '/usr/bin:/bin' },
    }));
}

async function main() {
    // The core's data home in use, so that the cold start opens the state a command finds.
    const token = await bench.setUpAgent();
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-core-'));
    bench.cleanups.push(() => fs.rmSync(scratch, { recursive: true, force: true }));
    const core = path.join(scratch, 'quorvel-core');
    fs.copyFileSync(bench.bundle.core, core);
    fs.chmodSync(core, 0o755);
    const dataHome = path.join(scratch, 'home');
    await coreStart(core, dataHome);
    await cli(['core.ping']);
    await bareNode();

    const port = await freePort();
    const url = `http://127.0.0.1:${port}/mcp`;
    await cli(['network.set', JSON.stringify({
        update: {
            mcp: { enabled: true, http_enabled: true, http: { host: '127.0.0.1', port, path: '/mcp' } },
        },
    })]);
    const other = path.join(scratch, 'other');

    const times = {
        cold: [], warm: [], help: [], core: [], node: [], afterAgent: [], afterCommand: [],
    };
    for (let round = 0; round < rounds; round += 1) {
        times.cold.push(await coldPing());
        times.warm.push(await warmPing(token));
        times.help.push(await elapsedMs(() => cli(['--help'])));
        times.core.push(await coreStart(core, dataHome));
        times.node.push(await bareNode());
        times.afterAgent.push(await otherHomePing(other, async () => {
            const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
            await initialize(url, token, agent);
            return () => agent.destroy();
        }));
        times.afterCommand.push(await otherHomePing(other, async () => {
            await cli(['core.ping']);
        }));
    }
    const at = (name) => median(times[name]);
    console.log(`quorvel-cli core.ping, median of ${rounds}: no core running ${
        at('cold').toFixed(1)} ms, core running ${at('warm').toFixed(1)} ms; quorvel-cli --help ${
        at('help').toFixed(1)} ms`);
    console.log(`core start to ready, median of ${rounds}: ${at('core').toFixed(1)} ms; node -e 0 ${
        at('node').toFixed(1)} ms (${process.version})`);
    console.log(`quorvel-cli core.ping of another data home, median of ${rounds}: after an ` +
        `agent's initialize here ${at('afterAgent').toFixed(1)} ms, after a command here ${
            at('afterCommand').toFixed(1)} ms`);
    console.log(`cold command ratio ${(at('cold') / at('warm')).toFixed(2)} (goal: at most 2)`);
    console.log(`other data home after an agent ratio ${
        (at('afterAgent') / at('afterCommand')).toFixed(2)} (goal: at most 2)`);
    console.log(`core start ratio ${(at('core') / at('node')).toFixed(2)} (goal: at most 2)`);
}

bench.run(main);
