'use strict';

// The cost of finished approval requests on record: "core.state.get" and a configuration change
// ("profile.setRateLimit") of a development core whose data home holds 10,000 finished approval
// requests, against the same calls of a core whose data home holds none, measured in the same
// run, calling the two in turn (goal: each at most 1.25x).
//
//     node bench/bench_approval_records.js [bundle]   (default: the release build's Full.app;
//                                                     the core is the build's unsigned
//                                                     devcore/sea/quorvel-core beside it)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { CoreProcess, seedJson } = require('../devcore/tests/support/CoreHarness');
const { finishedRequest } = require('./support/SeededHome');
const { median } = require('./support/StdioBench');

const repository = path.join(__dirname, '..');
const finishedCount = 10000;
const rounds = 5;
const callsPerRound = 40;

// The build folder of `bundle` (<build>/cli/test_bundles/Full.app).
function coreOf(bundle) {
    return path.join(path.resolve(bundle), '..', '..', '..', 'devcore', 'sea', 'quorvel-core');
}

// A finished approval request as a core stores it.
function finishedApproval(index, now) {
    return finishedRequest(index, now - 3600 * 1000 + index);
}

async function startCore(executable, approvals) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-approvals-'));
    // With its configuration beside it, as a data home in use has.
    seedJson(home, 'operations.json', { approvals });
    const core = await CoreProcess.start(home, { executable });
    await core.result(
        'profile.create',
        { id: 'agent', name: 'Agent', rootIds: [], connectorIds: [], workspaceIds: [] });
    return core;
}

async function timed(action) {
    const start = process.hrtime.bigint();
    await action();
    return Number(process.hrtime.bigint() - start) / 1e6;
}

let units = 1;
function setRateLimit(core) {
    units = units % 1000 + 1;
    return core.result('profile.setRateLimit', {
        profileId: 'agent',
        rateLimit: { enabled: true, units, windowSeconds: 3600 },
    });
}

async function main() {
    const executable = coreOf(
        process.argv[2] ?? path.join(repository, 'build/release/cli/test_bundles/Full.app'));
    const now = Date.now();
    const cores = {
        none: await startCore(executable, []),
        many: await startCore(
            executable,
            Array.from({ length: finishedCount }, (_, index) => finishedApproval(index, now))),
    };
    const kept = JSON.parse(fs.readFileSync(path.join(cores.many.home, 'operations.json'), 'utf8'))
                     .approvals.length;
    const calls = {
        'core.state.get': (core) => core.result('core.state.get'),
        'profile.setRateLimit': setRateLimit,
    };
    const timings = {};
    for (const name of Object.keys(calls)) {
        timings[name] = { none: [], many: [] };
    }
    // A warm-up round, then rounds that call the two cores in turn, so that both meet the same
    // load of the machine.
    for (let round = 0; round <= rounds; round += 1) {
        for (const [name, call] of Object.entries(calls)) {
            for (let index = 0; index < callsPerRound; index += 1) {
                for (const side of index % 2 ? ['none', 'many'] : ['many', 'none']) {
                    const elapsed = await timed(() => call(cores[side]));
                    if (round > 0) {
                        timings[name][side].push(elapsed);
                    }
                }
            }
        }
    }
    for (const core of Object.values(cores)) {
        await core.close();
        fs.rmSync(core.home, { recursive: true, force: true });
    }
    console.log(`finished approval requests on record: ${kept} against 0`);
    for (const [name, sides] of Object.entries(timings)) {
        const none = median(sides.none);
        const many = median(sides.many);
        console.log(`${name}, median of ${sides.many.length}: ${many.toFixed(3)} ms with ${
            kept}, ${none.toFixed(3)} ms with none`);
        console.log(`${name} ratio ${(many / none).toFixed(2)} (goal: at most 1.25)`);
    }
}

main().catch((error) => {
    process.exitCode = 1;
    console.error(error?.stack ?? error);
});
