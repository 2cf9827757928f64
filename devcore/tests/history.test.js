'use strict';

// The history of finished approval requests: kept apart from the operations file, taken over
// from a data home that kept them there, whole whenever a core is killed, compacted, and read
// by every reader as the operations file was.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const {
    CoreProcess, startCore, makeHome, readJson, seedJson,
} = require('./support/CoreHarness');

const historyName = 'approvals-finished.jsonl';
const hour = 3600 * 1000;

// A finished request of agent profile `profile`, made `hoursAgo` and finished then.
function finished(index, hoursAgo, profile = 'agent') {
    const at = new Date(Date.now() - hoursAgo * hour).toISOString();
    return {
        id: `finished-${index}`,
        status: ['completed', 'declined', 'expired', 'failed', 'canceled'][index % 5],
        createdAt: at,
        updatedAt: at,
        expiresAt: at,
        decidedAt: at,
        accessProfileId: profile,
        accessCredentialId: `${profile}-credential`,
        actor: 'mcp-client',
        originalInterface: 'desktop',
        targetType: 'root',
        toolName: 'read_file',
        operationId: 'filesystem.read',
        connectorId: null,
        rootId: 'sample',
        resourceId: null,
        requestedPath: `notes/${index}.md`,
        resolvedPath: `/nowhere/notes/${index}.md`,
        summary: `Read a file: "notes/${index}.md"`,
        input: { path: `notes/${index}.md` },
        inputFingerprint: `sha256:${String(index).padStart(64, '0')}`,
        result: null,
        error: null,
    };
}

// A line of the history, as a core appends it.
function historyLine(record) {
    return JSON.stringify([
        [record.id, record.createdAt, Date.parse(record.updatedAt), record.accessProfileId],
        record,
    ]);
}

// A request the app asked for, still pending (no agent's call waits for it).
function pending(index, hoursAgo) {
    return {
        ...finished(index, hoursAgo), id: `open-${index}`, status: 'pending', decidedAt: null,
        expiresAt: new Date(Date.now() + hour).toISOString(),
    };
}

function newestFirst(a, b) {
    return a.createdAt === b.createdAt ? 0 : a.createdAt < b.createdAt ? 1 : -1;
}

// The requests of each line of the history file that is whole JSON.
function historyRecords(home) {
    const file = path.join(home, historyName);
    if (!fs.existsSync(file)) {
        return [];
    }
    const records = [];
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
        try {
            records.push(JSON.parse(line)[1]);
        } catch {
            // A torn line.
        }
    }
    return records;
}

// What "core.state.get" shows of `approvals`: every open one and the 50 newest finished ones.
function shownOf(approvals) {
    const open = approvals.filter((approval) => approval.status === 'pending');
    const done = approvals.filter((approval) => approval.status !== 'pending')
                     .sort(newestFirst).slice(0, 50);
    return [...open, ...done].sort(newestFirst).map((approval) => approval.id);
}

test('finished requests leave the operations file for their history, whatever kills the start',
    { timeout: 280000 }, async (t) => {
        const home = makeHome(t);
        const approvals = [pending(0, 0.5), pending(1, 30)];
        for (let index = 0; index < 2000; index += 1) {
            // Older than a day, the first 100 are let go.
            approvals.push(finished(index, index < 100 ? 25 + index / 100 : 23 - index / 1000));
        }
        seedJson(home, 'operations.json', { approvals });
        const kept = approvals.filter((approval) => approval.status !== 'pending' &&
            !approval.id.match(/^finished-[0-9]{1,2}$/));
        assert.equal(kept.length, 1900);

        // How long a start with its first read takes when nothing stops it, on a copy.
        const copy = makeHome(t);
        fs.cpSync(home, copy, { recursive: true });
        const started = performance.now();
        const timed = await startCore(t, copy);
        await timed.state();
        const whole = performance.now() - started;
        timed.kill();

        // On a fresh copy each time: a start killed at a point spread over that time, another
        // start killed at some other point on what it left, then a start that runs.
        const rounds = 12;
        let core;
        for (let round = 0; round < rounds; round += 1) {
            const name = `killed at ${round}/${rounds}`;
            const trial = makeHome(t);
            fs.cpSync(home, trial, { recursive: true });
            for (const point of [round, (round * 7 + 3) % rounds]) {
                const killed = new CoreProcess(trial);
                t.after(() => killed.kill());
                killed.handshake().then(() => killed.state()).catch(() => {});
                await new Promise((resolve) => setTimeout(resolve, (whole * point) / rounds));
                killed.kill();
                await killed.exited;
            }
            core?.kill();
            await core?.exited;
            core = await startCore(t, trial);
            const state = await core.state();
            assert.deepEqual(state.approvals.map((approval) => approval.id), shownOf(approvals),
                             name);
            assert.deepEqual(
                readJson(trial, 'operations.json').approvals.map((entry) => entry.id),
                ['open-0', 'open-1'], name);
            const stored = historyRecords(trial).map((record) => record.id);
            assert.equal(stored.length, kept.length, `${name}: each finished request once`);
            assert.deepEqual(new Set(stored), new Set(kept.map((approval) => approval.id)), name);
        }
        // The oldest kept one is still found by its id, and is finished.
        const answer = await core.error('approval.approve', { requestId: 'finished-100' });
        assert.equal(answer.code, 'core_invalid_transition');
        const gone = await core.error('approval.approve', { requestId: 'finished-99' });
        assert.equal(gone.code, 'core_approval_not_found');
    });

test('a request that ends is appended to the history, which no change rewrites',
    async (t) => {
        const home = makeHome(t);
        const approvals = [pending(0, 0.1), pending(1, 0.2)];
        for (let index = 0; index < 2000; index += 1) {
            approvals.push(finished(index, 1 + index / 1000));
        }
        seedJson(home, 'operations.json', { approvals });
        const core = await startCore(t, home);
        await core.state();
        const file = path.join(home, historyName);
        const before = fs.statSync(file);
        const operationsBytes = fs.statSync(path.join(home, 'operations.json')).size;

        await core.result('approval.decline', { requestId: 'open-0' });
        const after = fs.statSync(file);
        assert.equal(after.ino, before.ino, 'the history is appended to, not replaced');
        const added = fs.readFileSync(file, 'utf8').slice(before.size).split('\n')
                          .filter((line) => line !== '');
        assert.deepEqual(added.map((line) => JSON.parse(line)[1].id), ['open-0']);
        assert.ok(fs.statSync(path.join(home, 'operations.json')).size < operationsBytes);
        assert.deepEqual(readJson(home, 'operations.json').approvals.map((entry) => entry.id),
                         ['open-1']);

        const state = await core.state();
        assert.equal(state.approvals[0].id, 'open-0');
        assert.equal(state.approvals[0].status, 'declined');
        assert.equal(state.approvals.length, 51);
        // Answered again, it is refused as finished, not as unknown.
        assert.equal((await core.error('approval.decline', { requestId: 'open-0' })).code,
                     'core_invalid_transition');
        // A second core reads what the first appended.
        const second = await startCore(t, home);
        assert.deepEqual((await second.state()).approvals.map((entry) => entry.id),
                         state.approvals.map((entry) => entry.id));
    });

test('the history keeps a day and ten thousand, is compacted, and passes over what is no request',
    async (t) => {
        const home = makeHome(t);
        seedJson(home, 'operations.json', { approvals: [pending(0, 0.1)] });
        const lines = [];
        for (let index = 0; index < 1000; index += 1) {
            lines.push(historyLine(finished(index, 30 + index / 1000)));
        }
        const recent = [finished(5000, 2), finished(5001, 3)];
        lines.push(historyLine(recent[0]), 'torn line, no request', historyLine(recent[0]),
                   historyLine(recent[1]));
        lines.push('[["finished-5002", "a line cut sho');
        fs.writeFileSync(path.join(home, historyName), `${lines.join('\n')}\n`);

        const core = await startCore(t, home);
        const shown = async () => (await core.state()).approvals.map((entry) => entry.id);
        assert.deepEqual(await shown(), ['open-0', 'finished-5000', 'finished-5001']);
        await core.result('approval.decline', { requestId: 'open-0' });
        assert.deepEqual(await shown(), ['open-0', 'finished-5000', 'finished-5001']);
        // The dead lines outnumbered the kept ones: the file holds the kept ones alone.
        assert.deepEqual(historyRecords(home).map((record) => record.id),
                         ['finished-5000', 'finished-5001', 'open-0']);
    });

test('a line cut short by a core killed while appending does not hide the request written after',
    async (t) => {
        const home = makeHome(t);
        seedJson(home, 'operations.json', { approvals: [pending(0, 0.1)] });
        const cut = finished(7, 2);
        const whole = historyLine(cut);
        // The head whole, the record cut: then the line written again once the core ran again.
        const lines = [whole.slice(0, Math.floor(whole.length * 0.6)), whole,
                       historyLine(finished(8, 3))];
        fs.writeFileSync(path.join(home, historyName), `${lines.join('\n')}\n`);

        const core = await startCore(t, home);
        assert.deepEqual((await core.state()).approvals.map((entry) => entry.id),
                         ['open-0', 'finished-7', 'finished-8']);
        assert.equal((await core.error('approval.approve', { requestId: 'finished-7' })).code,
                     'core_invalid_transition');
    });
