'use strict';

// How soon a person's phone hears of an agent's request, against how soon the desktop app's
// Inbox shows it, both timed from the same call on one core, so that both meet the same load of
// the machine:
//   - the phone: from the agent's call (a command's "cli.call" whose read waits for approval)
//     to the "approval.requested" event on the mobile API's event stream;
//   - the desktop: from the same call to the moment the app would show it: the core's
//     "state.changed" event on its line, then "core.state.get" answered with the request in it,
//     as the app fetches the state on that event.
// Goal: the phone's median at most 1.2x the desktop's.
// Then a phone's reconnect: its stream closed, a request asked while it is away, and the phone
// back 2 s after it left naming its last event, timed from its request to the replayed
// "approval.requested". Once across the core's end (the core ended by "core.shutdown" and a new
// one started on the data home, as the broker starts one for the next client; the start itself
// is the broker's for any client, timed by bench_core_start.js, and left out), against once
// within the same core's run, the two taken in turn. Goal: the median across the end at most 2x
// the one within the run. For reference, a third in turn: a new core's first stream, opened
// afresh (to its "ready"), which pays as the first across the end does for views the core has
// not made yet in its run.
// The core runs on its pipes as the broker
// runs it; the desktop's path leaves out the broker's relay, which only lengthens it, so the
// ratio is if anything against the phone. A release core serves only the broker that launched
// it, so the core is the development core's sources under this node (or the single executable
// QUORVEL_DEVCORE_EXECUTABLE names, of a development build): the same code, and both paths are
// measured on the one core.
//
//     node bench/bench_mobile_events.js [bundle]     (the bundle is not used: see above)

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { CoreProcess } = require('../devcore/tests/support/CoreHarness');
const { freePort } = require('../devcore/tests/support/ProcessSurroundings');
const { readEvents } = require('../devcore/tests/support/OpenApiClient');
const { desktopStateFetcher } = require('./support/DesktopFetch');

const rounds = 200;
const warmUp = 20;

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

function now() {
    return Number(process.hrtime.bigint()) / 1e6;
}

// What a core of `home` answers `method` with, or a failure.
function resultOf(core) {
    return async (method, params) => {
        const response = await core.call(method, params);
        if (!response.ok) {
            throw new Error(`${method}: ${JSON.stringify(response.error)}`);
        }
        return response.result;
    };
}

// The phone's stream: resolves once `until(name, data)` holds for an event, with the event's
// id, the time then and the request (to close it).
function streamUntil(port, phone, until, headers = {}) {
    return new Promise((resolve, reject) => {
        const request = http.get(`http://127.0.0.1:${port}/api/events`, {
            headers: { Authorization: `Bearer ${phone}`, ...headers }, agent: false,
        });
        let lastId;
        request.on('response', (response) => readEvents(response, (name, data, id) => {
            lastId = id;
            if (until(name, data)) {
                resolve({ at: now(), request, lastId: () => lastId });
            }
        }));
        request.on('error', reject);
    });
}

// A core of `home` once its mobile API listens (it takes up its settings after its start).
async function listeningCore(home) {
    const core = await CoreProcess.start(home);
    const result = resultOf(core);
    while (!(await result('core.state.get', {})).localServices.mobileApi.running) {
        await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return { core, result };
}

async function reconnects(home, port, token, phone) {
    const rounds = 12;
    const warm = 2;
    const gapMilliseconds = 2000;
    let { core, result } = await listeningCore(home);
    let asked;
    const ask = async (file) => {
        fs.writeFileSync(path.join(home, 'Sample folder', file), 'x\n');
        asked = core.request('cli.call', {
            token, rootId: 'sample', operationId: 'filesystem.read', arguments: { path: file },
        }, { clientKind: 'cli', clientId: 'bench-cli' });
        for (;;) {
            const pending = (await result('core.state.get', {})).approvals.find(
                (approval) => approval.status === 'pending' && approval.requestedPath === file);
            if (pending) {
                return pending;
            }
            await new Promise((resolve) => setTimeout(resolve, 5));
        }
    };
    const kinds = ['across', 'within', 'fresh'];
    const times = { across: [], within: [], fresh: [] };
    try {
        let stream = await streamUntil(port, phone, (name) => name === 'ready');
        for (let index = 0; index < kinds.length * (rounds + warm); index += 1) {
            const kind = kinds[index % kinds.length];
            const lastId = stream.lastId();
            stream.request.destroy();
            const left = now();
            if (kind !== 'within') {
                await result('core.shutdown', {});
                await core.exited;
                ({ core, result } = await listeningCore(home));
            }
            const file = `back-${index}.md`;
            const pending = await ask(file);
            await new Promise(
                (resolve) => setTimeout(resolve, Math.max(0, left + gapMilliseconds - now())));
            const start = now();
            stream = kind === 'fresh' ?
                await streamUntil(port, phone, (name, data) => name === 'ready' &&
                    data.approvals.some((approval) => approval.requestedPath.text === file)) :
                await streamUntil(
                    port, phone,
                    (name, data) =>
                        name === 'approval.requested' && data.approval.requestedPath.text === file,
                    { 'Last-Event-ID': lastId });
            if (index >= kinds.length * warm) {
                times[kind].push(stream.at - start);
            }
            await result('approval.decline', { requestId: pending.id });
            await core.response(asked);
        }
        stream.request.destroy();
    } finally {
        core.kill();
    }
    const [across, within, fresh] = kinds.map((kind) => median(times[kind]));
    console.log(`reconnect 2 s after leaving, across the core's end, median: ${
        across.toFixed(2)} ms`);
    console.log(`reconnect 2 s after leaving, within the core's run, median: ${
        within.toFixed(2)} ms`);
    console.log(`a new core's first stream, not resumed (for reference), median: ${
        fresh.toFixed(2)} ms`);
    console.log(`ratio across / within: ${(across / within).toFixed(2)} (goal: at most 2)`);
    console.log(`(across / a new core's first stream: ${(across / fresh).toFixed(2)})`);
}

async function main() {
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quorvel-bench-mobile-'));
    let core;
    try {
        core = await CoreProcess.start(home);
        const result = async (method, params) => {
            const response = await core.call(method, params);
            if (!response.ok) {
                throw new Error(`${method}: ${JSON.stringify(response.error)}`);
            }
            return response.result;
        };
        await result('setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
        const { token } = await result('setup.issueCredential',
                                       { id: 'agent-credential', name: 'Bench', accessProfileId: 'agent' });
        await result('profile.setRootOperationPolicy', {
            profileId: 'agent', rootId: 'sample', deniedOperations: [],
            approvalRequiredOperations: ['filesystem.read'],
            rateLimit: { enabled: false, units: 1000000, windowSeconds: 1 },
        });
        await result('network.set', { update: { cli: { enabled: true } } });
        const person = await result('humanProfile.create', { name: 'Admin', role: 'admin', workspaceIds: [] });
        const { token: phone } = await result(
            'humanCredential.create', { name: 'Phone', humanProfileId: person.id });
        const port = await freePort();
        await result('localService.start', { service: 'mobileApi', host: '127.0.0.1', port, path: '/api' });
        for (let index = 0; index < rounds + warmUp; index += 1) {
            fs.writeFileSync(path.join(home, 'Sample folder', `n-${index}.md`), 'x\n');
        }

        // The phone's stream: each "approval.requested" wakes whoever waits for its path.
        const waiting = new Map();
        const stream = http.get(`http://127.0.0.1:${port}/api/events`,
                                { headers: { Authorization: `Bearer ${phone}` }, agent: false });
        await new Promise((resolve, reject) => {
            stream.on('response', (response) => readEvents(response, (name, data) => {
                if (name === 'ready') {
                    resolve();
                } else if (name === 'approval.requested') {
                    waiting.get(data.approval.requestedPath.text)?.(now());
                }
            }));
            stream.on('error', reject);
        });

        // The desktop's path (see DesktopFetch.js).
        const fetchState = desktopStateFetcher(result, waiting, now);
        let measuring = true;
        core.listen((line) => line.type === 'event' && line.event === 'state.changed',
                    () => measuring && fetchState().catch((error) => {
                        if (measuring) {
                            throw error;
                        }
                    }));

        const phoneTimes = [];
        const desktopTimes = [];
        for (let index = 0; index < rounds + warmUp; index += 1) {
            const file = `n-${index}.md`;
            const heard = (key) => new Promise((resolve) => waiting.set(key, (at) => {
                waiting.delete(key);
                resolve(at);
            }));
            const onPhone = heard(file);
            const onDesktop = heard(`desktop:${file}`);
            const start = now();
            const asked = core.request('cli.call', {
                token, rootId: 'sample', operationId: 'filesystem.read', arguments: { path: file },
            }, { clientKind: 'cli', clientId: 'bench-cli' });
            const [phoneAt, desktopAt] = await Promise.all([onPhone, onDesktop]);
            if (index >= warmUp) {
                phoneTimes.push(phoneAt - start);
                desktopTimes.push(desktopAt - start);
            }
            const pending = (await result('core.state.get', {})).approvals.find(
                (approval) => approval.status === 'pending' && approval.requestedPath === file);
            await result('approval.decline', { requestId: pending.id });
            await core.response(asked);
        }
        measuring = false;
        while (fetchState.isFetching()) {
            await new Promise((resolve) => setTimeout(resolve, 10));
        }
        stream.destroy();
        const phoneMedian = median(phoneTimes);
        const desktopMedian = median(desktopTimes);
        console.log(`request to the phone's event stream, median:   ${phoneMedian.toFixed(2)} ms`);
        console.log(`request to the desktop's Inbox state, median:   ${desktopMedian.toFixed(2)} ms`);
        console.log(`ratio phone / desktop: ${(phoneMedian / desktopMedian).toFixed(2)} ` +
                    '(goal: at most 1.2)');
        core.kill();
        await core.exited;
        await reconnects(home, port, token, phone);
    } finally {
        core?.kill();
        fs.rmSync(home, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error?.stack ?? error);
    process.exit(1);
});
