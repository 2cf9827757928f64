'use strict';

// What the programs say when the broker cannot be reached or launched: the same condition gives
// the same specific reason every time (status 3, "code: message"), never only the notice that
// the connection ended. Each condition is met many times over in one test, since which of the
// addon's two queues is taken first varies from run to run.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { Surroundings, run, start, testBundle, until } = require('./support/CliHarness');

const full = testBundle('Full');
const brokerService = 'app.quorvel.core-broker';
const endedNotice = 'The Quorvel core broker connection was invalidated.';
const rounds = 30;

// Where the broker of `bundle` listens in the socket folder `ipc`: a sub-folder named by the
// hash of the bundle's path.
function brokerSocket(ipc, bundle) {
    const digest = crypto.createHash('sha256').update(fs.realpathSync(bundle.root)).digest();
    return path.join(ipc, digest.subarray(0, 16).toString('hex'), brokerService);
}

// Runs `quorvel-cli core.ping` `count` times and checks that each ends alike, with a reason
// that matches `reason`.
async function sameReasonEachTime(environment, count, reason) {
    const outcomes = [];
    for (let round = 0; round < count; round += 1) {
        const outcome = await run(full.cli, ['core.ping'], environment);
        outcomes.push(`${outcome.status} ${outcome.stderr}`);
    }
    const distinct = [...new Set(outcomes)];
    assert.deepEqual(distinct.length, 1, `different outcomes: ${JSON.stringify(distinct)}`);
    assert.ok(!distinct[0].includes(endedNotice), distinct[0]);
    assert.match(distinct[0], /^3 core_broker_unavailable: /);
    assert.match(distinct[0], reason);
}

test('a socket folder that is a link is named, every time', async (t) => {
    const place = new Surroundings(t, [full]);
    const linked = path.join(place.home, 'linked-ipc');
    fs.symlinkSync(place.ipc, linked);
    await sameReasonEachTime(
        place.environment({ QUORVEL_IPC_DIR: linked }), rounds,
        new RegExp(`The socket directory ${linked} is not a directory`));
});

test('a socket folder of another user is named, every time', async (t) => {
    const place = new Surroundings(t, [full]);
    const foreign = path.join(place.home, 'foreign-ipc');
    fs.mkdirSync(foreign, { mode: 0o700 });
    try {
        fs.chownSync(foreign, 65534, 65534);
    } catch {
        t.skip('only a process that may give a folder away can make one of another user');
        return;
    }
    await sameReasonEachTime(
        place.environment({ QUORVEL_IPC_DIR: foreign }), rounds, new RegExp(foreign));
});

test('a socket path too long for a socket address is named, every time', async (t) => {
    const place = new Surroundings(t, [full]);
    const deep = path.join(place.ipc, 'x'.repeat(100));
    fs.mkdirSync(deep, { mode: 0o700 });
    await sameReasonEachTime(
        place.environment({ QUORVEL_IPC_DIR: deep }), rounds,
        /The socket path does not fit a socket address: /);
});

// Whatever stands in the socket's place is named by its path, with what it is, and left there.
test('a file in the socket\'s place is named, every time', async (t) => {
    const rows = [
        { name: 'a file', make: (socket) => fs.writeFileSync(socket, 'not a socket'),
          kind: 'a file', check: (socket) => fs.readFileSync(socket, 'utf8') === 'not a socket' },
        { name: 'a folder', make: (socket) => fs.mkdirSync(socket), kind: 'a folder',
          check: (socket) => fs.lstatSync(socket).isDirectory() },
        { name: 'a FIFO', make: (socket) => execFileSync('mkfifo', [socket]), kind: 'a FIFO',
          check: (socket) => fs.lstatSync(socket).isFIFO() },
        { name: 'a dangling link', make: (socket) => fs.symlinkSync(`${socket}.gone`, socket),
          kind: 'a link', check: (socket) => fs.lstatSync(socket).isSymbolicLink() },
    ];
    for (const row of rows) {
        const place = new Surroundings(t, [full]);
        const socket = brokerSocket(place.ipc, full);
        fs.mkdirSync(path.dirname(socket), { mode: 0o700 });
        row.make(socket);
        const escaped = socket.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        const reason = new RegExp(
            'is unavailable: something other than its socket is in the socket\'s place: ' +
                `${escaped} is ${row.kind}\\. Move it away, then try again\\.$`, 'm');
        await sameReasonEachTime(place.environment(), row.name === 'a file' ? rounds : 3, reason);
        assert.ok(row.check(socket), `${row.name}: left as it was`);
    }
});

test('a launch lock another process holds is named, every time', async (t) => {
    const place = new Surroundings(t, [full]);
    const socket = brokerSocket(place.ipc, full);
    fs.mkdirSync(path.dirname(socket), { mode: 0o700 });
    const lock = `${socket}.lock`;
    fs.writeFileSync(lock, '', { mode: 0o600 });
    // One process holds the lock (no child of flock's outlives it when it is killed).
    const holder = start(
        '/usr/bin/flock',
        ['--exclusive', '--no-fork', lock, '/bin/sh', '-c', 'echo held; exec sleep 600'],
        place.environment());
    let held = '';
    holder.child.stdout.on('data', (chunk) => (held += chunk));
    t.after(() => holder.child.kill('SIGKILL'));
    await until(() => held.includes('held'), holder);
    // Each attempt waits out the launch's time limit: a few rounds show it.
    await sameReasonEachTime(
        place.environment(), 3, /is unavailable: its launch lock is held by another process\.$/m);
});

// The suites wait for what a program they started is to bring about (a held request reaching
// the core, say). A program that gave up first, as a client does when a starved broker misses
// its handshake's limit, fails the wait at once with its reason instead of leaving it to spin
// until the suite's time limit ends it with nothing said.
test('a wait on what a program brings about fails with its reason once it has ended', async () => {
    const quitter =
        start('/bin/sh', ['-c', 'echo "gave up" >&2; exit 3'], { PATH: '/usr/bin:/bin' });
    await assert.rejects(until(() => false, quitter), /status 3, signal null\): gave up/);
    // Brought about before the program ended, it is still seen.
    const maker = start('/bin/sh', ['-c', 'echo made'], { PATH: '/usr/bin:/bin' });
    let made = '';
    maker.child.stdout.on('data', (chunk) => (made += chunk));
    await maker.finished;
    await until(() => made.includes('made'), maker);
});
