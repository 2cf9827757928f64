'use strict';

// What finished approval requests on record cost a person on the phone, the owner and the other
// agents: an operator's list of requests ("GET /approvals"), the opening of their event stream
// (to its "ready" event), an agent's request to the "approval.requested" event on that stream
// and to the desktop's Inbox state (the core's "state.changed", then "core.state.get" showing
// it, as the app fetches it), the owner's answer to it ("approval.decline"), and the 90th
// percentile of another agent's plain folder listings made all the while. With 10,000 finished
// requests in the data home (half of them of the operator's workspace), against the same with
// 100; and a data home that held 100,000 in its operations file, as one kept before finished
// requests had a history of their own (its first start keeps the newest 10,000, the most the
// store keeps), against the same 100. All measured in the same run, calling the cores in turn so
// that all meet the same load of the machine. Goal: each at most 2x.
//
// The core is the development core's sources under this node (or the single executable
// QUORVEL_DEVCORE_EXECUTABLE names, of a development build), as bench_mobile_events.js runs it.
//
//     node bench/bench_mobile_events_history.js [bundle]   (the bundle is not used: see above)

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const { CoreProcess, seedJson } = require('../devcore/tests/support/CoreHarness');
const { freePort } = require('../devcore/tests/support/ProcessSurroundings');
const { readEvents, send } = require('../devcore/tests/support/OpenApiClient');
const { desktopStateFetcher } = require('./support/DesktopFetch');
const { finishedRequest } = require('./support/SeededHome');

const counts = { few: 100, many: 10000, most: 100000 };
const listRounds = 5;
const listsPerRound = 20;
const streamOpenings = 20;
const requests = 60;
const warmUp = 5;
// The other agent's listings: one at a time, this far apart.
const readPauseMilliseconds = 2;
const unlimited = { enabled: false, units: 1000000, windowSeconds: 1 };

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

function now() {
    return Number(process.hrtime.bigint()) / 1e6;
}

// A finished request of agent `near` (even `index`) or `far`, as a core stores it, made within
// the last hour so that none is old enough to be let go.
function finishedApproval(index, at) {
    return finishedRequest(index, at - 3600 * 1000 + index, {
        profile: index % 2 === 0 ? 'near' : 'far', actor: 'cli-client', originalInterface: 'cli',
    });
}

// A core whose data home holds `count` finished requests; two agents whose reads wait for
// approval, "near" in workspace A and "far" in B; an operator of A with a phone; the mobile API
// on. Its stream is open, and `heard(path)` resolves at the "approval.requested" of a path.
async function startCore(count) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bench-mobile-history-'));
    const at = Date.now();
    seedJson(home, 'operations.json', {
        approvals: Array.from({ length: count }, (_, index) => finishedApproval(index, at)),
    });
    const startedAt = now();
    const core = await CoreProcess.start(home);
    const result = async (method, params) => {
        const response = await core.call(method, params);
        if (!response.ok) {
            throw new Error(`${method}: ${JSON.stringify(response.error)}`);
        }
        return response.result;
    };
    const tokens = {};
    // The first read of the state takes over what the operations file held.
    const firstReadStart = now();
    await result('core.state.get', {});
    const firstRead = now() - firstReadStart;
    const started = firstReadStart - startedAt;
    for (const agent of ['near', 'far', 'reader']) {
        await result('setup.readOnly',
                     { profileId: agent, name: `Agent ${agent}`, source: { kind: 'sample' } });
        ({ token: tokens[agent] } = await result('setup.issueCredential', {
            id: `${agent}-credential`, name: `${agent} setup`, accessProfileId: agent,
        }));
        await result('profile.setRootOperationPolicy', {
            profileId: agent, rootId: 'sample', deniedOperations: [],
            approvalRequiredOperations: agent === 'reader' ? [] : ['filesystem.read'],
            rateLimit: unlimited,
        });
    }
    const workspaces = {};
    for (const [agent, title] of [['near', 'Alpha'], ['far', 'Beta']]) {
        workspaces[agent] = await result('workspace.create', { title });
        await result('profile.grantWorkspace',
                     { profileId: agent, workspaceId: workspaces[agent].id });
    }
    await result('network.set', { update: { cli: { enabled: true } } });
    const person = await result(
        'humanProfile.create',
        { name: 'Operator', role: 'operator', workspaceIds: [workspaces.near.id] });
    const { token: phone } =
        await result('humanCredential.create', { name: 'Phone', humanProfileId: person.id });
    const port = await freePort();
    await result('localService.start',
                 { service: 'mobileApi', host: '127.0.0.1', port, path: '/api' });
    const base = `http://127.0.0.1:${port}/api`;
    const headers = { Authorization: `Bearer ${phone}` };
    for (let index = 0; index < requests + warmUp; index += 1) {
        fs.writeFileSync(path.join(home, 'Sample folder', `n-${index}.md`), 'x\n');
    }
    const listed = await send(`${base}/approvals`, { headers });
    const shown = listed.body.approvals.length;
    const historyFile = path.join(home, 'approvals-finished.jsonl');
    const kept = (fs.existsSync(historyFile) ?
        fs.readFileSync(historyFile, 'utf8').split('\n').filter((line) => line !== '').length :
        0) + JSON.parse(fs.readFileSync(path.join(home, 'operations.json'), 'utf8'))
                 .approvals.length;

    const waiting = new Map();
    const stream = await openStream(base, headers, (name, data) => {
        if (name === 'approval.requested') {
            waiting.get(data.approval.requestedPath.text)?.(now());
        }
    });
    const heard = (key) => new Promise((resolve) => waiting.set(key, (time) => {
        waiting.delete(key);
        resolve(time);
    }));
    // The desktop's path (see DesktopFetch.js).
    const fetchState = desktopStateFetcher(result, waiting, now);
    core.listen((line) => line.type === 'event' && line.event === 'state.changed',
                () => waiting.size > 0 && fetchState());
    return {
        home, core, result, tokens, base, headers, stream, heard, shown, kept, started, firstRead,
    };
}

// Opens the event stream; resolves with its request once "ready" came.
function openStream(base, headers, onEvent = () => {}) {
    return new Promise((resolve, reject) => {
        const request = http.get(`${base}/events`, { headers, agent: false });
        request.on('response', (response) => readEvents(response, (name, data) => {
            if (name === 'ready') {
                resolve(request);
            }
            onEvent(name, data);
        }));
        request.on('error', reject);
    });
}

function percentile(values, fraction) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * fraction))];
}

// The other agent's listings on `core`, one after another until `stop.done`: their times.
async function readAllTheWhile(core, token, stop) {
    const times = [];
    while (!stop.done) {
        const start = now();
        const response = await core.call('cli.call', {
            token, rootId: 'sample', operationId: 'filesystem.list', arguments: { path: '.' },
        }, { clientKind: 'cli', clientId: 'bench-reader' });
        if (!response.ok) {
            throw new Error(`the listing failed: ${JSON.stringify(response.error)}`);
        }
        times.push(now() - start);
        await new Promise((resolve) => setTimeout(resolve, readPauseMilliseconds));
    }
    return times;
}

async function timed(action) {
    const start = now();
    await action();
    return now() - start;
}

async function main() {
    const cores = {};
    try {
        for (const side of Object.keys(counts)) {
            cores[side] = await startCore(counts[side]);
        }
        const sides = Object.keys(counts);
        const timings = { list: {}, stream: {}, event: {}, desktop: {}, answer: {} };
        for (const name of Object.keys(timings)) {
            for (const side of sides) {
                timings[name][side] = [];
            }
        }
        const inTurn = (index) => (index % 2 ? sides : [...sides].reverse());

        // The list, in rounds after a warm-up one.
        for (let round = 0; round <= listRounds; round += 1) {
            for (let index = 0; index < listsPerRound; index += 1) {
                for (const side of inTurn(index)) {
                    const { base, headers } = cores[side];
                    const elapsed = await timed(async () => {
                        const answer = await send(`${base}/approvals`, { headers });
                        if (answer.status !== 200) {
                            throw new Error(`the list answered ${answer.status}`);
                        }
                    });
                    if (round > 0) {
                        timings.list[side].push(elapsed);
                    }
                }
            }
        }
        // A stream's opening, to its "ready".
        for (let index = 0; index < streamOpenings + warmUp; index += 1) {
            for (const side of inTurn(index)) {
                const { base, headers } = cores[side];
                let request;
                const elapsed = await timed(async () => {
                    request = await openStream(base, headers);
                });
                request.destroy();
                if (index >= warmUp) {
                    timings.stream[side].push(elapsed);
                }
            }
        }
        // An agent's request to the event on the open stream; each declined after, while another
        // agent lists the folder.
        const stop = { done: false };
        const reads = Object.fromEntries(sides.map((side) => [
            side, readAllTheWhile(cores[side].core, cores[side].tokens.reader, stop),
        ]));
        for (let index = 0; index < requests + warmUp; index += 1) {
            for (const side of inTurn(index)) {
                const { core, result, tokens, heard } = cores[side];
                const file = `n-${index}.md`;
                const told = heard(file);
                const shownOnDesktop = heard(`desktop:${file}`);
                const start = now();
                const asked = core.request('cli.call', {
                    token: tokens.near, rootId: 'sample', operationId: 'filesystem.read',
                    arguments: { path: file },
                }, { clientKind: 'cli', clientId: 'bench-cli' });
                const [at, desktopAt] = await Promise.all([told, shownOnDesktop]);
                if (index >= warmUp) {
                    timings.event[side].push(at - start);
                    timings.desktop[side].push(desktopAt - start);
                }
                const pending = (await result('core.state.get', {})).approvals.find(
                    (approval) => approval.status === 'pending' && approval.requestedPath === file);
                const answering = await timed(
                    () => result('approval.decline', { requestId: pending.id }));
                if (index >= warmUp) {
                    timings.answer[side].push(answering);
                }
                await core.response(asked);
            }
        }
        stop.done = true;
        const readTimes = {};
        for (const side of sides) {
            readTimes[side] = await reads[side];
        }

        for (const side of sides) {
            console.log(`seeded with ${counts[side]} finished requests: ${cores[side].kept} ` +
                        `kept, the operator's list shows ${cores[side].shown}; the start took ` +
                        `${cores[side].started.toFixed(1)} ms and the first state read ` +
                        `${cores[side].firstRead.toFixed(1)} ms`);
        }
        const labels = {
            list: 'the operator\'s list of requests',
            stream: 'an event stream\'s opening, to "ready"',
            event: 'an agent\'s request to its event on the stream',
            desktop: 'the same request to the desktop\'s Inbox state',
            answer: 'the owner\'s answer to a request',
        };
        const results = Object.entries(timings).map(([name, bySide]) => ({
            name, label: `${labels[name]}, median of ${bySide.few.length}`,
            value: (side) => median(bySide[side]),
        }));
        results.push({
            name: 'read p90',
            label: `another agent's listing, 90th percentile of ${readTimes.few.length}`,
            value: (side) => percentile(readTimes[side], 0.9),
        });
        for (const { name, label, value } of results) {
            const few = value('few');
            for (const side of ['many', 'most']) {
                const many = value(side);
                console.log(`${label}: ${many.toFixed(2)} ms with ${counts[side]}, ` +
                            `${few.toFixed(2)} ms with ${counts.few}`);
                console.log(`${name} ratio ${counts[side]}/${counts.few} ` +
                            `${(many / few).toFixed(2)} (goal: at most 2)`);
            }
        }
    } finally {
        for (const { core, home, stream } of Object.values(cores)) {
            stream?.destroy();
            core.kill();
            fs.rmSync(home, { recursive: true, force: true });
        }
    }
}

main().catch((error) => {
    console.error(error?.stack ?? error);
    process.exit(1);
});
