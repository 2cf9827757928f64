'use strict';

// What a phone holds outlives the core that told it: with the real broker, which ends a core a
// second after its last work and starts another for the next client, a phone's event stream
// resumes in the next core's run (and an id of another run never matches there), and the bound
// of a credential's refused acts counts on, and tells its burst once, across the cores' ends.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { Surroundings, processesOf, run, start, testBundle, until } =
    require('./support/CliHarness');
const { freePort, listeningTcpSockets } =
    require('../../devcore/tests/support/ProcessSurroundings');
const { readEvents } = require('../../devcore/tests/support/OpenApiClient');

const full = testBundle('Full');

async function cli(place, method, params) {
    const outcome = await run(
        full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
        place.environment());
    assert.equal(outcome.status, 0, `${method}: ${outcome.stderr}`);
    return JSON.parse(outcome.stdout);
}

function coresOf(place) {
    return processesOf(full.core, `MARVETH_HOME=${place.dataHome}`);
}

// The core that ran has ended, and none runs.
function noCore(place) {
    return until(() => coresOf(place).length === 0);
}

// An agent whose reads of the sample folder wait for approval, a person with a phone (an admin,
// who reaches every request) and the mobile API on a port of its own; the test knobs `knobs`.
async function setUp(t, knobs = {}) {
    const place = new Surroundings(t, [full]);
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    fs.writeFileSync(path.join(place.dataHome, 'core-test-settings.json'),
                     JSON.stringify({ enabled: true, ...knobs }));
    await cli(place, 'setup.readOnly',
              { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await cli(place, 'setup.issueCredential', {
        id: 'agent-credential', name: 'Agent CLI', accessProfileId: 'agent',
    });
    await cli(place, 'profile.setRootOperationPolicy', {
        profileId: 'agent', rootId: 'sample', deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
    await cli(place, 'network.set', { update: { cli: { enabled: true } } });
    const person = await cli(place, 'humanProfile.create',
                             { name: 'Robin', role: 'admin', workspaceIds: [] });
    const { credential, token: phone } = await cli(
        place, 'humanCredential.create', { name: 'Phone', humanProfileId: person.id });
    const port = await freePort();
    await cli(place, 'localService.start',
              { service: 'mobileApi', host: '127.0.0.1', port, path: '/api' });
    // The core that switched the API on listens by itself, and the broker takes the port once
    // that core has ended: what these tests follow begins then, with every later core lent the
    // broker's socket. (A process that is ending has no executable any more while it still
    // holds its sockets, so no core running is not yet the broker holding the port.)
    await until(() => coresOf(place).length === 0 &&
                processesOf(full.broker, `QUORVEL_IPC_DIR=${place.ipc}`).some(
                    (broker) => listeningTcpSockets(broker).some(
                        (address) => parseInt(address.split(':')[1], 16) === port)));
    return { place, token, phone, credential, base: `http://127.0.0.1:${port}/api` };
}

// An agent's read of `file` that waits for the owner, and the request it waits under.
async function waitingRead(world, file) {
    const { place, token } = world;
    fs.writeFileSync(path.join(place.dataHome, 'Sample folder', file), `${file}\n`);
    const waiting = start(
        full.cli, ['folder', 'sample', 'filesystem.read', JSON.stringify({ path: file })],
        place.environment({ QUORVEL_MCP_TOKEN: token }));
    place.beforeEnd(() => {
        waiting.child.kill('SIGKILL');
        return waiting.finished;
    });
    for (;;) {
        const { approvals } = await cli(place, 'core.state.get');
        const found = approvals.find(
            (approval) => approval.status === 'pending' && approval.requestedPath === file);
        if (found) {
            return { waiting, approval: found };
        }
        const ended = await Promise.race(
            [waiting.finished, new Promise((resolve) => setTimeout(resolve, 50))]);
        if (ended) {
            assert.fail(`no approval was asked for: ${ended.stderr}`);
        }
    }
}

// The phone's event stream, opened with `headers`: its events as they come, and next(name),
// which waits for the first event of that name from index `from`.
function openStream(world, headers = {}) {
    return new Promise((resolve, reject) => {
        const events = [];
        const waiters = [];
        const wake = () => waiters.splice(0).forEach((waiter) => waiter());
        const request = http.get(`${world.base}/events`, {
            headers: { Authorization: `Bearer ${world.phone}`, ...headers },
            agent: false,
        }, (response) => {
            if (response.statusCode !== 200) {
                reject(new Error(`the stream answered ${response.statusCode}`));
                return;
            }
            const stream = {
                events,
                ended: false,
                async next(name, from = 0) {
                    for (;;) {
                        const found = events.slice(from).find((event) => event.name === name);
                        if (found) {
                            return found;
                        }
                        if (stream.ended) {
                            throw new Error(`the stream ended before ${name}`);
                        }
                        await new Promise((waiter) => waiters.push(waiter));
                    }
                },
                close: () => request.destroy(),
            };
            readEvents(response, (name, data, id) => {
                events.push({ name, data, id });
                wake();
            });
            response.on('close', () => {
                stream.ended = true;
                wake();
            });
            resolve(stream);
        });
        request.on('error', reject);
    });
}

// What a resumed stream told after its "ready": [event, request id], sorted.
function replayed(stream) {
    return stream.events.slice(1)
        .map((event) => [event.name, event.data.approval?.id ?? event.data.id]).sort();
}

test('a phone resumes after its last event in the next core, and no other run\'s id matches',
    async (t) => {
        const world = await setUp(t);
        const { place } = world;
        const reads = [];
        for (const file of ['one.md', 'two.md', 'three.md']) {
            reads.push(await waitingRead(world, file));
        }
        // The phone sees the three requests, and leaves.
        const phone = await openStream(world);
        const ready = await phone.next('ready');
        assert.deepEqual(ready.data.approvals.map((view) => view.id).sort(),
                         reads.map((read) => read.approval.id).sort());
        phone.close();
        // While it is away the owner declines all three, and the core ends.
        for (const { waiting, approval } of reads) {
            await cli(place, 'approval.decline', { requestId: approval.id });
            await waiting.finished;
        }
        await noCore(place);

        // The next core: another stream of the same credential tells its first events, and the
        // phone comes back naming the last event it had.
        const other = await openStream(world);
        t.after(() => other.close());
        const otherReady = await other.next('ready');
        assert.deepEqual(otherReady.data.approvals, []);
        const back = await openStream(world, { 'Last-Event-ID': ready.id });
        const resumed = await back.next('ready');
        assert.equal(resumed.data.replay, 'follows');
        // What is replayed comes at once after "ready": a request asked now is told after it.
        const marker = await waitingRead(world, 'marker.md');
        const asked = await back.next('approval.requested');
        assert.equal(asked.data.approval.id, marker.approval.id);
        const told = back.events.slice(1, back.events.indexOf(asked));
        assert.deepEqual(replayed({ events: [resumed, ...told] }),
                         reads.map(({ approval }) => ['approval.answered', approval.id]).sort());
        assert.ok(told.every((event) => event.data.approval.status === 'declined'));
        assert.notEqual(resumed.id, ready.id);
        await cli(place, 'approval.decline', { requestId: marker.approval.id });
        await marker.waiting.finished;

        // An id of another run, or one no stream holds, replays nothing.
        for (const lastId of [otherReady.id.replace(/^[0-9a-f]{12}/, '000000000000'),
                              ready.id.replace(/-[0-9]+$/, '-999999'), '1']) {
            const fresh = await openStream(world, { 'Last-Event-ID': lastId });
            assert.equal((await fresh.next('ready')).data.replay, 'not_held', lastId);
            fresh.close();
        }

        // The owner ends the core while the phone's stream is open: the phone comes back to
        // the next core and hears of the request asked meanwhile.
        await back.next('approval.answered', back.events.indexOf(asked));
        const last = back.events.at(-1);
        other.close();
        await cli(place, 'core.shutdown');
        await until(() => back.ended);
        await noCore(place);
        const four = await waitingRead(world, 'four.md');
        const again = await openStream(world, { 'Last-Event-ID': last.id });
        t.after(() => again.close());
        assert.equal((await again.next('ready')).data.replay, 'follows');
        await again.next('approval.requested');
        assert.deepEqual(replayed(again), [['approval.requested', four.approval.id]]);
        again.close();
        await cli(place, 'approval.decline', { requestId: four.approval.id });
        await four.waiting.finished;
    });

// A person's refused acts: what the core answers and what the log holds.
async function refusedActs(world, count) {
    const statuses = [];
    for (let index = 0; index < count; index += 1) {
        statuses.push(await new Promise((resolve, reject) => {
            const body = JSON.stringify({ fingerprint: 'sha256:0' });
            const request = http.request(`${world.base}/approvals/made-up-${index}/approve`, {
                method: 'POST',
                agent: false,
                headers: {
                    Authorization: `Bearer ${world.phone}`,
                    'Content-Type': 'application/json',
                    'Content-Length': Buffer.byteLength(body),
                },
            }, (response) => {
                response.resume();
                response.on('end', () => resolve(response.statusCode));
            });
            request.on('error', reject);
            request.end(body);
        }));
    }
    return statuses;
}

async function refusalsLogged(world) {
    const events = await cli(world.place, 'audit.recent', { limit: 1000 });
    return events.filter((event) => event.metadata?.humanCredentialId === world.credential.id)
        .map((event) => (event.action === 'mobile.refusedActs' ?
            `summary of ${event.metadata.refusedActs}` : event.action));
}

test('the bound of refused acts and its one event outlast the cores that counted them',
    async (t) => {
        const windowMilliseconds = 20000;
        const world = await setUp(t, { mobileRefusalWindowMilliseconds: windowMilliseconds });
        const { place } = world;
        await noCore(place);
        const waitOut = async (since) => {
            const left = since + windowMilliseconds + 500 - Date.now();
            await new Promise((resolve) => setTimeout(resolve, Math.max(0, left)));
        };

        // 25 refused acts, then nothing: the core ends within the window, and what was refused
        // past the bound is told all the same.
        let began = Date.now();
        assert.deepEqual(await refusedActs(world, 25),
                         [...Array(20).fill(404), ...Array(5).fill(429)]);
        await noCore(place);
        await waitOut(began);
        assert.deepEqual(await refusalsLogged(world),
                         [...Array(20).fill('approval.approve'), 'summary of 5']);
        await noCore(place);

        // A new window, counted across the core's end: 10 refused in one core, 15 in the next.
        began = Date.now();
        assert.deepEqual(await refusedActs(world, 10), Array(10).fill(404));
        await noCore(place);
        assert.deepEqual(await refusedActs(world, 15),
                         [...Array(10).fill(404), ...Array(5).fill(429)]);
        await noCore(place);
        await waitOut(began);
        assert.deepEqual(await refusalsLogged(world), [
            ...Array(20).fill('approval.approve'), 'summary of 5',
            ...Array(20).fill('approval.approve'), 'summary of 5',
        ]);
    });
