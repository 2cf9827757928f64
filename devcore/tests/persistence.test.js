'use strict';

// The state on disk: kept across restarts, shared by two cores of one data home, written
// atomically with private modes, and left alone when it cannot be read.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const {
    startCore, makeHome, stateFiles, readJson, seedConfiguration, expectRefusals
} = require('./support/CoreHarness');
const { StateStore } = require('../src/store/StateStore');
const { searchAuditLog } = require('../src/store/AuditSearch');

test('a restarted core keeps the state', async (t) => {
    const home = makeHome(t);
    const first = await startCore(t, home);
    const profile = await first.result(
        'profile.create', { name: 'Agent', rootIds: [], connectorIds: [], workspaceIds: [] });
    const task = await first.result('task.create', { title: 'Carry over' });
    await first.result('network.set', { update: { cli: { enabled: true } } });
    const before = await first.state();
    await first.close();

    const second = await startCore(t, home);
    const after = await second.state();
    assert.deepEqual(after, before);
    assert.ok(after.accessProfiles.some((entry) => entry.id === profile.id));
    assert.equal(after.tasks[0].id, task.id);
    assert.deepEqual(
        after.audit.map((event) => event.action), ['profile.create', 'task.create', 'network.set']);
});

test('two cores of one data home see each other\'s changes', async (t) => {
    const home = makeHome(t);
    const left = await startCore(t, home);
    const right = await startCore(t, home);
    const workspace = await left.result('workspace.create', { title: 'Shared', labels: [] });
    assert.deepEqual((await right.state()).workspaces.map((entry) => entry.id), [workspace.id]);
    await right.result('workspace.update', { workspaceId: workspace.id, title: 'Renamed' });
    assert.equal((await left.state()).workspaces[0].title, 'Renamed');

    // Changes made at the same moment all land: each core re-reads under the lock.
    const made = await Promise.all(Array.from(
        { length: 20 },
        (_, index) =>
            (index % 2 ? left : right).result('task.create', { title: `Task ${index}` })));
    const tasks = (await left.state()).tasks.map((entry) => entry.id).sort();
    assert.deepEqual(tasks, made.map((task) => task.id).sort());
});

test('state files are private and replaced whole', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    await core.result('task.create', { title: 'One' });
    assert.equal(fs.statSync(home).mode & 0o777, 0o700);
    for (const name of ['config.json', 'operations.json', 'audit.jsonl']) {
        assert.equal(fs.statSync(path.join(home, name)).mode & 0o777, 0o600, name);
    }
    assert.deepEqual(
        fs.readdirSync(home).sort(), ['audit.jsonl', 'config.json', 'operations.json'],
        'no temporary file or lock is left behind');
    const lines = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n');
    assert.equal(lines.length, 1);
    assert.equal(JSON.parse(lines[0]).action, 'task.create');
});

test('a new data home is made private, inside a folder that does not exist yet', async (t) => {
    const parent = makeHome(t);
    const home = path.join(parent, 'nested', 'home');
    const core = await startCore(t, home);
    assert.equal((await core.state()).status.configPath, path.join(home, 'config.json'));
    assert.equal(fs.statSync(home).mode & 0o777, 0o700);
});

test('an unreadable state file is left alone and each request says why', async (t) => {
    const rows = [
        { name: 'not JSON', text: '{"format": 1, "roots": [' },
        { name: 'another format', text: '{"format": 99}' },
        { name: 'a member of the wrong kind', text: '{"format": 1, "roots": {}}' },
        { name: 'a member that is null', text: '{"format": 1, "networkAccess": null}' },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        fs.writeFileSync(path.join(home, 'config.json'), row.text);
        const core = await startCore(t, home);
        const refusal = await core.error('core.state.get');
        assert.equal(refusal.code, 'core_state_unreadable', row.name);
        assert.match(refusal.message, /state file config\.json/, row.name);
        assert.equal(fs.readFileSync(path.join(home, 'config.json'), 'utf8'), row.text, row.name);
    }
});

test('a file broken while the core runs fails requests without being overwritten', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    fs.writeFileSync(path.join(home, 'operations.json'), 'garbage');
    const error = await core.error('task.create', { title: 'T' });
    assert.equal(error.code, 'core_state_unreadable');
    assert.equal(error.resolved_path, path.join(home, 'operations.json'));
    assert.equal(fs.readFileSync(path.join(home, 'operations.json'), 'utf8'), 'garbage');
});

function startTimeOfThisProcess() {
    const stat = fs.readFileSync('/proc/self/stat', 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
}

test('a lock no live core holds is taken over; a live one is waited for', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const lock = path.join(home, '.quorvel-core.lock');
    const rows = [
        { name: 'a core that died', text: '2147483646 12345' },
        { name: 'an old core that died', text: '2147483646' },
        { name: 'empty', text: '' },
        { name: 'a live process named alone', text: String(process.pid) },
        { name: 'a pid now used by another process', text: `${process.pid} 1` },
    ];
    // An empty lock written an hour "in the future": made before the clock was set back.
    rows.push({ name: 'empty, from before the clock went back', text: '', ahead: 3600 * 1000 });
    for (const row of rows) {
        fs.writeFileSync(lock, row.text);
        const written = new Date(Date.now() + (row.ahead ?? -10000));
        fs.utimesSync(lock, written, written);
        const response = await core.call('task.create', { title: row.name });
        assert.equal(response.ok, true, `${row.name}: ${JSON.stringify(response.error)}`);
        assert.equal(fs.existsSync(lock), false, row.name);
    }

    // A lock held by a live process: the request waits, then goes through once it is freed.
    fs.writeFileSync(lock, `${process.pid} ${startTimeOfThisProcess()}`);
    const id = core.request('task.create', { title: 'Waited' });
    setTimeout(() => fs.rmSync(lock), 300);
    assert.equal((await core.response(id)).ok, true);
    assert.equal((await core.state()).tasks.length, rows.length + 1);
});

test('temporary state files a killed core left are removed when the store opens', async (t) => {
    const home = makeHome(t);
    fs.mkdirSync(home, { recursive: true });
    const leftovers = [
        '.config.json.4242.0123456789ab.tmp', '.operations.json.17.ffee00aa11bb.tmp',
        '.rate-usage.jsonl.4242.0123456789ab.tmp', '.secrets.json.4242.0123456789ab.tmp'
    ];
    const kept = ['.notes.json.4242.0123456789ab.tmp', 'config.json.tmp'];
    for (const name of [...leftovers, ...kept]) {
        fs.writeFileSync(path.join(home, name), '{');
    }
    await startCore(t, home);
    const names = fs.readdirSync(home);
    for (const name of leftovers) {
        assert.ok(!names.includes(name), name);
    }
    for (const name of kept) {
        assert.ok(names.includes(name), name);
    }
});

test('members a later core added to the files start from their defaults', async (t) => {
    const home = makeHome(t);
    fs.writeFileSync(path.join(home, 'operations.json'), '{"format": 1, "tasks": []}');
    fs.writeFileSync(path.join(home, 'config.json'), '{"format": 1}');
    const core = await startCore(t, home);
    await core.result('task.create', { title: 'T' });
    const operations = readJson(home, 'operations.json');
    assert.deepEqual(Object.keys(operations).sort(), [
        'approvals', 'format', 'pairingRequests', 'scheduleCursors', 'scheduledTaskRuns',
        'scheduledTasks', 'statusUpdates', 'tasks'
    ]);
    // So do those missing from the configuration: the built-in profile is there.
    assert.deepEqual((await core.state()).accessProfiles.map((profile) => profile.id), ['default']);
});

test('audit.recent and the state send the newest events oldest first', async (t) => {
    const home = makeHome(t);
    const lines = [];
    for (let index = 0; index < 300; index += 1) {
        lines.push(JSON.stringify({
            eventId: `seeded-${index}`,
            timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, index)).toISOString(),
            actor: 'agent',
            interface: 'mcp',
            action: 'filesystem.read',
            allowedOrDenied: 'allowed',
        }));
    }
    // A torn line among them is skipped, not counted.
    lines.splice(295, 0, '{"eventId": "torn');
    fs.writeFileSync(path.join(home, 'audit.jsonl'), `${lines.join('\n')}\n`, { mode: 0o600 });
    seedConfiguration(home);
    const core = await startCore(t, home);

    const ids = (events) => events.map((event) => event.eventId);
    const expected = (first, last) =>
        Array.from({ length: last - first + 1 }, (_, offset) => `seeded-${first + offset}`);
    assert.deepEqual(ids(await core.result('audit.recent', { limit: 3 })), expected(297, 299));
    assert.deepEqual(ids(await core.result('audit.recent', { limit: 7 })), expected(293, 299));
    assert.deepEqual(ids(await core.result('audit.recent')), expected(50, 299));
    assert.deepEqual(ids((await core.state()).audit), expected(50, 299));

    await core.result('task.create', { title: 'Newest' });
    const recent = await core.result('audit.recent', { limit: 2 });
    assert.deepEqual(recent.map((event) => event.action), ['filesystem.read', 'task.create']);
    assert.equal((await core.state()).audit.at(-1).action, 'task.create');
});

// A seeded log: `count` events, the index of each in its id, shaped by `shape(index)`.
function seedAudit(home, count, shape) {
    const lines = [];
    for (let index = 0; index < count; index += 1) {
        lines.push(JSON.stringify({
            eventId: `seeded-${index}`,
            timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, index)).toISOString(),
            actor: 'mcp-client',
            interface: 'mcp',
            action: 'tools/call',
            allowedOrDenied: 'denied',
            ...shape(index),
        }));
    }
    fs.writeFileSync(path.join(home, 'audit.jsonl'), `${lines.join('\n')}\n`, { mode: 0o600 });
}

// Every page of a query, followed from the newest to the oldest.
async function allPages(core, query, limit) {
    const pages = [];
    let before;
    do {
        const page = await core.result(
            'audit.recent', { limit, query: { ...query, ...(before === undefined ? {} : { before }) } });
        assert.ok(page.events.length <= limit);
        pages.push(page);
        before = page.next ?? undefined;
    } while (before !== undefined);
    return pages;
}

test('a query searches the whole audit log, a page at a time', async (t) => {
    const home = makeHome(t);
    // The one run of a tool, then a burst of refused calls that pushes it far out of the newest.
    seedAudit(home, 1469, (index) => index === 7 ?
        { allowedOrDenied: 'allowed', connectorId: 'local', operationId: 'mcp.tools.echo',
          accessProfileId: 'notes', requestedPath: '/srv/Straße/Plan.md' } :
        { connectorId: 'local', operationId: `mcp.tools.spam_${index % 3}`,
          accessProfileId: index % 2 === 0 ? 'other' : 'notes' });
    seedConfiguration(home);
    const core = await startCore(t, home);
    const created = await core.result(
        'profile.create', { name: 'Weekly Reports', rootIds: [], connectorIds: [], workspaceIds: [] });
    fs.appendFileSync(path.join(home, 'audit.jsonl'), `${JSON.stringify({
        eventId: 'seeded-profile', timestamp: '2026-01-02T00:00:00.000Z', actor: 'owner',
        interface: 'desktop', action: 'setup.issueCredential', allowedOrDenied: 'allowed',
        accessProfileId: created.id,
    })}\n`);

    const newest = await core.result('audit.recent', { limit: 250 });
    assert.ok(!newest.some((event) => event.eventId === 'seeded-7'));
    const ids = (pages) => pages.flatMap((page) => page.events.map((event) =>
        event.action === 'profile.create' ? 'profile.create' : event.eventId));
    const rows = [
        { name: 'a tool by its name', query: { text: 'echo' }, ids: ['seeded-7'] },
        { name: 'allowed among refusals', query: { decision: 'allowed', text: 'tools' },
          ids: ['seeded-7'] },
        { name: 'the readable form of an id', query: { text: 'Tools Echo' }, ids: ['seeded-7'] },
        { name: 'a path, case folded', query: { text: 'STRASSE/plan' }, ids: ['seeded-7'] },
        // The profile's creation names it too.
        { name: 'a profile by its name', query: { text: 'weekly report' },
          ids: ['profile.create', 'seeded-profile'] },
        { name: 'the actor label', query: { text: 'desktop app issue credential' },
          ids: ['seeded-profile'] },
        { name: 'nothing', query: { text: 'no such tool' }, ids: [] },
    ];
    for (const row of rows) {
        assert.deepEqual(ids(await allPages(core, row.query, 250)), row.ids, row.name);
    }

    // Pages follow each other without a gap or a repeat, oldest first within each.
    const pages = await allPages(core, { profileId: 'notes', text: 'spam' }, 100);
    const expected = [];
    for (let index = 1467; index >= 0; index -= 1) {
        if (index !== 7 && index % 2 === 1) {
            expected.push(`seeded-${index}`);
        }
    }
    assert.equal(pages.length, Math.ceil(expected.length / 100));
    assert.deepEqual(pages.flatMap((page) => [...page.events].reverse().map((event) => event.eventId)),
                     expected);

    // What came since a page's end, and nothing else.
    const first = await core.result('audit.recent', { limit: 5, query: {} });
    await core.result('task.create', { title: 'Newest' });
    const since = await core.result('audit.recent', { limit: 5, query: { after: first.end } });
    assert.deepEqual(since.events.map((event) => event.action), ['task.create']);
    assert.equal(since.next, null);

    await expectRefusals(core, [
        { name: 'a cursor past the end', method: 'audit.recent',
          params: { query: { before: since.end + 1 } }, code: 'core_invalid_params' },
        { name: 'an unknown member', method: 'audit.recent', params: { query: { where: 'x' } },
          code: 'core_invalid_params' },
        { name: 'another decision', method: 'audit.recent',
          params: { query: { decision: 'maybe' } }, code: 'core_invalid_params' },
    ]);
});

test('a search finds what reads as its words, letters that look alike included', () => {
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quorvel-lookalike-'));
    try {
        const paths = ['/docs/invoice-paypal.pdf', '/docs/invoice-p\u0430ypal.pdf',
                       '/docs/inv\u043Eice-paypal.pdf', '/docs/invoice-paypol.pdf',
                       '/docs/other.pdf'];
        seedAudit(home, paths.length, (index) => ({ requestedPath: paths[index] }));
        const file = path.join(home, 'audit.jsonl');
        const found = (text) => searchAuditLog(file, { limit: 100, text }).events
            .map((event) => event.requestedPath);
        const rows = [
            { name: 'the Latin words', text: 'invoice-paypal', paths: paths.slice(0, 3) },
            { name: 'a Cyrillic letter in the query', text: 'invoice-p\u0430ypal',
              paths: paths.slice(0, 3) },
            { name: 'one word', text: 'paypal', paths: paths.slice(0, 3) },
            { name: 'a word that only resembles', text: 'paypol', paths: [paths[3]] },
            { name: 'a word of hidden characters finds what holds it', text: '\u200b', paths: [] },
        ];
        for (const row of rows) {
            assert.deepEqual(found(row.text), row.paths, row.name);
        }
    } finally {
        fs.rmSync(home, { recursive: true, force: true });
    }
});

test('a search reads a bounded part of the log per call and goes on where it stopped', () => {
    const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'audit-search-'));
    try {
        // About 3 MiB: every call below reads one chunk of 1 MiB.
        seedAudit(home, 12000, (index) => ({
            requestedPath: `/notes/${index % 1000 === 0 ? 'needle' : 'hay'}-${index}-${'x'.repeat(60)}`,
        }));
        const file = path.join(home, 'audit.jsonl');
        fs.appendFileSync(file, '{"eventId": "torn');
        const found = [];
        let before;
        let calls = 0;
        do {
            const page = searchAuditLog(file, { limit: 1000, before, text: 'needle', scanBytes: 1 });
            found.push(...[...page.events].reverse().map((event) => event.eventId));
            before = page.next ?? undefined;
            calls += 1;
        } while (before !== undefined);
        assert.ok(calls >= 3, `${calls} calls`);
        assert.deepEqual(found, Array.from({ length: 12 }, (_, index) => `seeded-${11000 - index * 1000}`));
    } finally {
        fs.rmSync(home, { recursive: true, force: true });
    }
});

test('a search goes on past a line longer than it reads in one call, or than any event', () => {
    for (const length of [2 * 1024 * 1024, 16 * 1024 * 1024 + 10]) {
        const home = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'audit-search-'));
        try {
            seedAudit(home, 20, (index) => ({ requestedPath: `/notes/needle-${index}` }));
            const file = path.join(home, 'audit.jsonl');
            // A damaged stretch of the log: one line with no event in it.
            fs.appendFileSync(file, `${'x'.repeat(length)}\n`);
            const newer = fs.readFileSync(file, 'utf8').split('\n').slice(0, 3).join('\n');
            fs.appendFileSync(file, `${newer.replace(/seeded-/g, 'later-')}\n`);
            const found = [];
            let before;
            for (let calls = 0; calls < 100; calls += 1) {
                const page =
                    searchAuditLog(file, { limit: 1000, before, text: 'needle', scanBytes: 1 });
                found.push(...page.events.map((event) => event.eventId));
                before = page.next ?? undefined;
                if (before === undefined) {
                    break;
                }
            }
            assert.equal(before, undefined, `${length}: the search reached the log's start`);
            assert.equal(found.length, 23, `${length}: ${found.length} events`);
        } finally {
            fs.rmSync(home, { recursive: true, force: true });
        }
    }
});

// What one transaction of StoreChild.js left, as the store of a core started afterwards finds
// it.
function afterStoreChild(t, step, how) {
    const home = makeHome(t);
    const child = spawnSync(
        process.execPath, [path.join(__dirname, 'support', 'StoreChild.js'), home, step, how],
        { encoding: 'utf8' });
    const answer = child.stdout.trim() === '' ? undefined : JSON.parse(child.stdout);
    const store = new StateStore(home);
    store.open();
    const found = store.view((config, operations, history) => ({
        configChanged: config.rateLimitDefaults.root.units === 7,
        operationsChanged: operations.tasks.some((task) => task.id === 'task-of-the-crash'),
        approvalOpen: operations.approvals.some((entry) => entry.id === 'approval-of-the-crash'),
        approvalFinished: history.find('approval-of-the-crash')?.status === 'declined',
    }));
    const historyFile = path.join(home, 'approvals-finished.jsonl');
    const historyLines = fs.existsSync(historyFile) ?
        fs.readFileSync(historyFile, 'utf8').split('\n').filter((line) => line !== '') : [];
    const events = store.recentAudit(100).filter((event) => event.eventId === 'event-of-the-crash');
    return {
        ...found,
        answer,
        killed: child.signal === 'SIGKILL',
        events: events.length,
        historyLines: historyLines.length,
        leftovers: fs.readdirSync(home).filter((name) => name.startsWith('.')),
    };
}

test('a change of both state files is whole whenever the core stops or fails on the way',
    (t) => {
        const steps = [
            'rename:.quorvel-core.commit', 'rename:config.json', 'rename:operations.json',
            'write:approvals-finished.jsonl', 'write:audit.jsonl', 'remove:.quorvel-core.commit',
            // The data home's sync just after the commit record's rename, and the opening of
            // the folder for it (no descriptor left): after the commit point.
            'sync:.', 'open:.'
        ];
        for (const step of steps) {
            for (const how of ['kill', 'fail']) {
                const name = `${how} at ${step}`;
                const found = afterStoreChild(t, step, how);
                assert.equal(found.killed, found.answer === undefined, name);
                // All of the change with its one audit event, or none of it.
                const made = found.configChanged;
                assert.equal(found.operationsChanged, made, name);
                assert.equal(found.events, made ? 1 : 0, name);
                // The request that ended is in the history once, or still where it was.
                assert.equal(found.approvalFinished, made, name);
                assert.equal(found.approvalOpen, false, name);
                assert.equal(found.historyLines, made ? 1 : 0, name);
                // What the core answered is what happened.
                if (found.answer !== undefined) {
                    assert.equal(found.answer.ok, made, `${name}: ${JSON.stringify(found.answer)}`);
                }
                assert.deepEqual(found.leftovers, [], name);
            }
        }
    });

test('a line appended after a torn last line stays a line of its own', async (t) => {
    const { RateWindow } = require('../src/store/RateWindow');
    // What a core killed in the middle of an append leaves.
    const torn = '{"at": 1893456000000, "units": 1, "ke';
    const once = { enabled: true, units: 1, windowSeconds: 3600 };
    const windowOf = (home) =>
        new RateWindow(home, { clock: Date.now, withLock: (work) => work() });
    const rows = [
        {
            name: 'the rate window',
            file: 'rate-usage.jsonl',
            append: (home) => {
                assert.equal(windowOf(home).charge([{ key: 'profile:p', limit: once }], 1), null);
            },
            // Another core's window counts the charge.
            counted: (home) => {
                return windowOf(home).charge([{ key: 'profile:p', limit: once }], 1) !== null;
            },
        },
        {
            name: 'an agent call\'s audit event',
            file: 'audit.jsonl',
            append: (home) => new StateStore(home).appendAudit({ eventId: 'after-the-tear' }),
            counted: (home) => new StateStore(home).recentAudit(10).some(
                (event) => event.eventId === 'after-the-tear'),
        },
        {
            name: 'a change\'s audit event',
            file: 'audit.jsonl',
            append: (home) => {
                const store = new StateStore(home);
                store.open();
                store.transaction(
                    (transaction) => transaction.audit({ eventId: 'after-the-tear' }));
            },
            counted: (home) => new StateStore(home).recentAudit(10).some(
                (event) => event.eventId === 'after-the-tear'),
        },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        fs.writeFileSync(path.join(home, row.file), torn, { mode: 0o600 });
        seedConfiguration(home);
        await row.append(home);
        assert.equal(row.counted(home), true, row.name);
        const lines = fs.readFileSync(path.join(home, row.file), 'utf8').split('\n');
        assert.equal(lines[0], torn, row.name);
    }
});

test('a stale lock is removed only by the core that claims it', (t) => {
    const { FileLock } = require('../src/store/DataHome');
    const home = makeHome(t);
    const file = path.join(home, '.quorvel-core.lock');
    // A core that died holding the lock.
    fs.writeFileSync(file, '2147483646 12345');
    const first = new FileLock(file);
    const second = new FileLock(file, { timeoutMilliseconds: 50 });
    let secondHeld;
    // Another core comes to the same stale lock just as the first is about to remove it.
    const removeFile = fs.rmSync;
    t.after(() => {
        fs.rmSync = removeFile;
    });
    fs.rmSync = (target, ...rest) => {
        if (target === file && secondHeld === undefined) {
            // Its own removals go through.
            secondHeld = null;
            try {
                second.acquire();
                secondHeld = true;
            } catch (error) {
                assert.equal(error.code, 'core_state_busy');
                secondHeld = false;
            }
        }
        return removeFile(target, ...rest);
    };
    first.acquire();
    fs.rmSync = removeFile;
    assert.notEqual(secondHeld ?? undefined, undefined, 'the second core came in between');
    // The lock file names one holder, and no more than one core believes it holds the lock.
    assert.ok(fs.existsSync(file));
    assert.equal(secondHeld, false, 'both cores hold the lock');
    assert.deepEqual(fs.readdirSync(home), ['.quorvel-core.lock'], 'claims are removed');
    first.release();
    second.acquire();
    second.release();
});

// An agent that calls a lot after its refusals does not push them out of the owner's count: the
// day's denied requests are counted over the whole day, as the log grows and as the day moves on.
test('the denied requests of the past day are counted however many events came after them',
    async (t) => {
        const home = makeHome(t);
        seedConfiguration(home);
        const plan = path.join(makeHome(t), 'faults.json');
        const audit = path.join(home, 'audit.jsonl');
        const now = Date.now();
        const hour = 3600 * 1000;
        const event = (at, decision, index) => JSON.stringify({
            eventId: `event-${decision}-${at}-${index}`,
            timestamp: new Date(at).toISOString(),
            actor: 'mcp-client',
            interface: 'mcp',
            action: 'tools/call',
            allowedOrDenied: decision,
            requestedPath: '/srv/{notes}',
            metadata: { allowedOrDenied: 'denied', attempt: index },
        });
        const lines = [event(now - 25 * hour, 'denied', 0), event(now - 23.5 * hour, 'denied', 0),
                       event(now - hour / 3, 'denied', 0), event(now - hour / 3, 'denied', 1)];
        for (let index = 0; index < 300; index += 1) {
            lines.push(event(now - hour / 6, 'allowed', index));
        }
        fs.writeFileSync(audit, `${lines.join('\n')}\n`, { mode: 0o600 });
        const core = await startCore(t, home, {
            script: path.join(__dirname, 'support', 'FaultyCore.js'),
            environment: { QUORVEL_TEST_FAULTS: plan },
        });
        const denied = async () => (await core.state()).operationalCounts.deniedRequests24H;
        assert.equal(await denied(), 3);
        // Appended since, by this core's agents or another core's, after many allowed ones.
        const more = [event(now, 'denied', 2)];
        for (let index = 0; index < 500; index += 1) {
            more.push(event(now, 'allowed', index));
        }
        fs.appendFileSync(audit, `${more.join('\n')}\n`);
        assert.equal(await denied(), 4);
        // An hour later the refusal of 23.5 hours ago is older than a day.
        fs.writeFileSync(plan, JSON.stringify({ faults: [], clockOffsetMilliseconds: hour }));
        assert.equal(await denied(), 3);
    });

// A month of charges under a limit of a minute: a new core reads the file from its end, back to
// the window and not much further, counts exactly what the window holds, and leaves only that.
test('a core starts on a month of rate charges reading only the longest window', async (t) => {
    const { RateWindow } = require('../src/store/RateWindow');
    const home = makeHome(t);
    const file = path.join(home, 'rate-usage.jsonl');
    const now = Date.parse('2030-01-31T00:00:00.000Z');
    const lines = [];
    for (let index = 0; index < 200000; index += 1) {
        lines.push(JSON.stringify(
            { at: now - 30 * 24 * 3600 * 1000 + index * 12000, units: 1, keys: ['profile:p'] }));
    }
    // The live ones: 30 units in the last minute, one of them taken back.
    for (let index = 0; index < 31; index += 1) {
        lines.push(JSON.stringify({ at: now - 50000 + index * 1000, units: 1, keys: ['profile:p'] }));
    }
    lines.push(JSON.stringify({ at: now - 50000, units: -1, keys: ['profile:p'], settled: 'x' }));
    fs.writeFileSync(file, `${lines.join('\n')}\n`, { mode: 0o600 });
    const size = fs.statSync(file).size;
    const budgets =
        [{ key: 'profile:p', limit: { enabled: true, units: 40, windowSeconds: 60 }, name: 'p' }];
    const windowOf = () => new RateWindow(home, {
        clock: () => now, withLock: (work) => work(), longestWindow: () => 60 * 1000,
    });
    let bytesRead = 0;
    const readSync = fs.readSync;
    t.after(() => {
        fs.readSync = readSync;
    });
    fs.readSync = (...args) => {
        const read = readSync(...args);
        bytesRead += read;
        return read;
    };
    const first = windowOf();
    assert.equal(first.charge(budgets, 1), null);
    fs.readSync = readSync;
    assert.ok(bytesRead < 256 * 1024, `${bytesRead} of ${size} bytes read`);
    // What is left once the call is answered is the window's, and counts the same in this core
    // and in another.
    await new Promise((resolve) => setImmediate(resolve));
    assert.ok(fs.statSync(file).size < 8 * 1024, `${fs.statSync(file).size} bytes kept`);
    for (let call = 0; call < 9; call += 1) {
        assert.equal(first.charge(budgets, 1), null, `call ${call}`);
    }
    assert.notEqual(first.charge(budgets, 1), null);
    assert.notEqual(windowOf().charge(budgets, 1), null);
});

// Charges made steadily for far longer than the window: the file is rewritten with what is live
// whenever it holds more than twice that and a little more, and every count stays exact.
test('the rate file stays within a bound of what its longest window holds', async (t) => {
    const { RateWindow } = require('../src/store/RateWindow');
    const home = makeHome(t);
    const file = path.join(home, 'rate-usage.jsonl');
    let now = Date.parse('2030-01-01T00:00:00.000Z');
    // Long names, so that a few thousand charges make megabytes.
    const key = `profile:${'p'.repeat(600)}`;
    const budgets = [{ key, limit: { enabled: true, units: 60, windowSeconds: 60 }, name: 'p' }];
    const window = new RateWindow(home, {
        clock: () => now, withLock: (work) => work(), longestWindow: () => 60 * 1000,
    });
    let largest = 0;
    for (let call = 0; call < 5000; call += 1) {
        now += 1000;
        assert.equal(window.charge(budgets, 1), null, `call ${call}`);
        largest = Math.max(largest, fs.statSync(file).size);
        // The call is answered: what comes after it comes now.
        await new Promise((resolve) => setImmediate(resolve));
    }
    assert.ok(largest < 1.5 * 1024 * 1024, `the file held ${largest} bytes`);
    // Sixty charges in the last minute: the next one at this instant is one too many, here and
    // in a core that starts now.
    assert.notEqual(window.charge(budgets, 1), null);
    const another = new RateWindow(home, { clock: () => now, withLock: (work) => work() });
    assert.notEqual(another.charge(budgets, 1), null);
    now += 1000;
    assert.equal(another.charge(budgets, 1), null);
});

test('a rate record dated in the future counts as charged now', (t) => {
    const { RateWindow } = require('../src/store/RateWindow');
    const hour = 3600 * 1000;
    const once = { enabled: true, units: 1, windowSeconds: 3600 };
    const budgets = [{ key: 'profile:p', limit: once }];
    const start = Date.UTC(2026, 11, 12, 9, 0, 0);
    const windowOf = (home, clock) => new RateWindow(home, { clock, withLock: (work) => work() });
    const rows = [
        {
            name: 'a record written ten years ahead',
            charge: (home) => {
                const record = { at: start + 3650 * 24 * hour, units: 1, keys: ['profile:p'] };
                fs.writeFileSync(
                    path.join(home, 'rate-usage.jsonl'), `${JSON.stringify(record)}\n`,
                    { mode: 0o600 });
            },
        },
        {
            // The same core charges it, then its clock goes back.
            name: 'a call charged while the clock was a year ahead',
            charge: (home, window) => assert.equal(window.charge(budgets, 1), null),
        },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        let now = start + 365 * 24 * hour;
        const window = windowOf(home, () => now);
        row.charge(home, window);
        now = start;
        // The budget is spent as by a call made now: the next call fits one window from now,
        // in this core and in another core of the data home.
        for (const [label, counting] of [['this core', window],
                                         ['another core', windowOf(home, () => now)]]) {
            const refusal = counting.charge(budgets, 1);
            assert.notEqual(refusal, null, `${row.name}, ${label}`);
            assert.equal(refusal.retryAt, start + hour, `${row.name}, ${label}: ${
                new Date(refusal.retryAt).toISOString()}`);
        }
        // A core started later (each command or session may have a core of its own) keeps the
        // promise: the record costs one window from when it was first counted, once.
        now = start + hour / 2;
        const later = windowOf(home, () => now).charge(budgets, 1);
        assert.equal(later?.retryAt, start + hour, `${row.name}, a later core: ${
            new Date(later?.retryAt).toISOString()}`);
        now = start + hour;
        assert.equal(windowOf(home, () => now).charge(budgets, 1), null,
                     `${row.name}: one window later, in a new core`);
    }
});

test('appended lines are synced at most once an interval, and none is left unsynced', async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout', 'setImmediate'] });
    const { AppendOnlyFile } = require('../src/store/DataHome');
    const home = makeHome(t);
    let now = 0;
    // Each sync in flight, by the length of the file when it started; finished by hand.
    const syncs = [];
    const log = new AppendOnlyFile(path.join(home, 'lines.jsonl'), {
        syncInterval: 20,
        elapsed: () => now,
        sync: (fd, done) => syncs.push({ size: fs.fstatSync(fd).size, done }),
    });
    const size = () => fs.statSync(path.join(home, 'lines.jsonl')).size;
    const pass = (milliseconds) => {
        now += milliseconds;
        t.mock.timers.tick(milliseconds);
    };
    const finishSyncs = () => {
        for (const sync of syncs.filter((entry) => !entry.finished)) {
            sync.finished = true;
            sync.done();
        }
    };

    // The first append is synced once the turn is over.
    log.append(['{"n":1}']);
    assert.equal(syncs.length, 0, 'not within the turn that appended');
    pass(0);
    assert.deepEqual(syncs.map((sync) => sync.size), [size()]);
    finishSyncs();
    // Appends inside the interval share one sync, at the interval's end.
    for (let step = 2; step <= 6; ++step) {
        pass(3);
        log.append([`{"n":${step}}`]);
    }
    assert.equal(syncs.length, 1);
    pass(4);
    assert.equal(syncs.length, 1, 'one millisecond of the interval left');
    pass(1);
    assert.deepEqual(syncs.map((sync) => sync.size), [syncs[0].size, size()]);
    // An append while that sync runs is synced once it has ended and the interval is up.
    log.append(['{"n":7}']);
    pass(30);
    assert.equal(syncs.length, 2, 'not while the sync before runs');
    finishSyncs();
    pass(0);
    assert.equal(syncs.length, 3);
    assert.equal(syncs[2].size, size(), 'the last line is synced');
    finishSyncs();
    // Idle for longer than the interval: the next append is synced at the turn's end again.
    pass(100);
    log.append(['{"n":8}']);
    pass(0);
    assert.equal(syncs.length, 4);
    assert.equal(syncs[3].size, size());
});

test('the lines appended in one turn go out in one write, in order, or fail together',
     async (t) => {
    const { AppendOnlyFile } = require('../src/store/DataHome');
    const home = makeHome(t);
    const file = path.join(home, 'lines.jsonl');
    const lines = () => fs.readFileSync(file, 'utf8').trim().split('\n');
    const log = new AppendOnlyFile(file, { sync: (fd, done) => done() });
    const writes = [];
    const appendNow = log.appendNow.bind(log);
    log.appendNow = (batch) => {
        writes.push(batch.length);
        return appendNow(batch);
    };

    // Three in one turn: none is in the file before the turn's end, then all in one write.
    const turn = [1, 2, 3].map((n) => log.appendSoon(`{"n":${n}}`));
    assert.equal(fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '', '');
    await Promise.all(turn);
    assert.deepEqual(writes, [3]);
    assert.deepEqual(lines(), ['{"n":1}', '{"n":2}', '{"n":3}']);

    // An append made at once in the same turn writes the waiting lines before its own.
    const waiting = log.appendSoon('{"n":4}');
    log.append(['{"n":5}']);
    await waiting;
    assert.deepEqual(lines().slice(3), ['{"n":4}', '{"n":5}']);

    // A store's change, whose events are written at once, keeps the order of the agents'
    // events that wait; so does a read of the log.
    seedConfiguration(home);
    const store = new StateStore(home);
    store.open();
    const agentEvent = store.appendAudit({ eventId: 'agent-first' });
    store.transaction((transaction) => transaction.audit({ eventId: 'change-second' }));
    await agentEvent;
    const laterEvent = store.appendAudit({ eventId: 'agent-third' });
    assert.deepEqual(store.recentAudit(10).map((event) => event.eventId),
                     ['agent-first', 'change-second', 'agent-third']);
    await laterEvent;

    // A turn whose write fails fails every line of it, with what the write failed with; the
    // next turn writes again.
    const failing = [6, 7].map((n) => log.appendSoon(`{"n":${n}}`));
    fs.rmSync(file);
    fs.mkdirSync(file);
    const ends = await Promise.allSettled(failing);
    assert.deepEqual(ends.map((end) => end.status), ['rejected', 'rejected']);
    assert.equal(ends[0].reason, ends[1].reason);
    fs.rmdirSync(file);
    await log.appendSoon('{"n":8}');
    assert.deepEqual(lines(), ['{"n":8}']);
});

test('lines still waiting for the turn\'s end are written when the core exits first', (t) => {
    const home = makeHome(t);
    const file = path.join(home, 'lines.jsonl');
    const script = `
        const { AppendOnlyFile } = require(${JSON.stringify(path.join(__dirname, '../src/store/DataHome'))});
        const log = new AppendOnlyFile(${JSON.stringify(file)});
        log.appendSoon('{"n":1}');
        log.appendSoon('{"n":2}');
        process.exit(0);`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(fs.readFileSync(file, 'utf8'), '{"n":1}\n{"n":2}\n');
});

// An agent's event is written as it is when the bound changes nothing in it, and bounded
// otherwise: either way the line is the one a change's event of the same content gets.
test('an agent\'s event and a change\'s event of the same content make the same line',
    async (t) => {
        const home = makeHome(t);
        seedConfiguration(home);
        const store = new StateStore(home);
        store.open();
        const long = 'x'.repeat(5000);
        const nested = (levels) => (levels === 0 ? 'end' : [{ level: nested(levels - 1) }]);
        const bare = Object.create(null);
        bare.member = 'bare';
        const events = [
            {
                name: 'plain',
                event: { action: 'tools/call', metadata: { tool: 'read_file', n: 1 } },
            },
            { name: 'a long text', event: { requestedPath: long } },
            { name: 'a long key', event: { metadata: { [long]: 1 } } },
            { name: 'a lone surrogate', event: { metadata: { tool: 'a\ud800b' } } },
            { name: 'a lone surrogate in a key', event: { metadata: { 'k\udc00': true } } },
            { name: 'nested deep', event: { metadata: nested(40) } },
            { name: 'a date', event: { metadata: { at: new Date(0) } } },
            { name: 'an own "__proto__"', event: JSON.parse('{"metadata":{"__proto__":{"a":1}}}') },
            {
                name: 'holes and undefined',
                event: { list: [1, , undefined, null], gone: undefined },
            },
            { name: 'no prototype', event: { metadata: bare } },
            { name: 'a map', event: { metadata: new Map([['a', 1]]) } },
        ];
        const lines = () =>
            fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n');
        for (const { name, event } of events) {
            await store.appendAudit(event);
            store.transaction((transaction) => transaction.audit(event));
            const [agent, change] = lines().slice(-2);
            assert.equal(agent, change, name);
        }
    });

// A transaction works on a copy of the version it began from, whichever core wrote that
// version, and writes a file only when its text changed.
test('a transaction copies the version it began from and writes only a changed file', (t) => {
    const home = makeHome(t);
    const store = new StateStore(home);
    store.open();
    const operationsPath = path.join(home, 'operations.json');
    const written = () => fs.statSync(operationsPath).ino;
    const add = (id) => store.transaction((transaction) => {
        transaction.operations.tasks.push({ id });
    });

    add('first');
    const committed = store.view((config, operations) => operations);
    assert.deepEqual(committed.tasks.map((task) => task.id), ['first']);

    // Copied and changed back, or changed and failed: nothing is written, nothing is kept.
    let before = written();
    store.transaction((transaction) => {
        transaction.operations.tasks.push({ id: 'gone' });
        transaction.operations.tasks.pop();
    });
    assert.equal(written(), before);
    assert.throws(() => store.transaction((transaction) => {
        transaction.operations.tasks.push({ id: 'failed' });
        throw new Error('refused');
    }), /refused/);
    assert.equal(written(), before);
    assert.equal(store.view((config, operations) => operations), committed);
    assert.deepEqual(committed.tasks.map((task) => task.id), ['first'], 'the version is unchanged');

    // Another core's version, written in a form of its own, is the one copied next.
    const theirs = JSON.parse(fs.readFileSync(operationsPath, 'utf8'));
    theirs.tasks.push({ id: 'theirs' });
    fs.writeFileSync(`${operationsPath}.new`, JSON.stringify(theirs));
    fs.renameSync(`${operationsPath}.new`, operationsPath);
    before = written();
    store.transaction((transaction) => {
        assert.ok(transaction.operations.tasks.some((task) => task.id === 'theirs'));
    });
    assert.equal(written(), before, 'a copy of their version that is left as it was');
    add('second');
    const onDisk = JSON.parse(fs.readFileSync(operationsPath, 'utf8'));
    assert.deepEqual(onDisk.tasks.map((task) => task.id), ['first', 'theirs', 'second']);
    assert.deepEqual(committed.tasks.map((task) => task.id), ['first'],
                     'a version once committed is never changed');

    // A lone surrogate is mended on disk, and held as it came through later changes, as the
    // calls that come again with it are matched against it.
    add('\ud800');
    add('third');
    const held = store.view((config, operations) => operations.tasks.map((task) => task.id));
    assert.deepEqual(held.slice(-2), ['\ud800', 'third']);
    const mended = JSON.parse(fs.readFileSync(operationsPath, 'utf8')).tasks.map((task) => task.id);
    assert.deepEqual(mended.slice(-2), ['\ufffd', 'third']);
});

// What a change would write past the bounds the core reads its files within is refused: written,
// it would leave the whole state unreadable, to this core and every later one.
test('a change that would leave a state file unreadable is refused, and nothing is written',
    (t) => {
        const home = makeHome(t);
        const store = new StateStore(home);
        store.open();
        store.transaction((transaction) => {
            transaction.operations.tasks.push({ id: 'kept' });
        });
        const before = stateFiles(home);
        const rows = [
            ['many members',
             (operations) => operations.tasks.push({ id: 'many', values: Array(300000).fill(0) })],
            ['deep', (operations) => {
                let deep = [];
                for (let level = 0; level < 600; level += 1) {
                    deep = [deep];
                }
                operations.tasks.push({ id: 'deep', value: deep });
            }],
        ];
        for (const [name, change] of rows) {
            assert.throws(() => store.transaction((transaction) => change(transaction.operations)),
                          (error) => error.code === 'core_state_too_large' &&
                              /operations\.json would then (hold a list or object of more than|nest deeper than)/
                                  .test(error.message),
                          name);
            assert.deepEqual(stateFiles(home), before, name);
        }
        const again = new StateStore(home);
        again.open();
        assert.deepEqual(again.view((config, operations) => operations.tasks.map((task) => task.id)),
                         ['kept']);
    });
