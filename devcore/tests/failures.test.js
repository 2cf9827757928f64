'use strict';

// When the disk or a file of the data home fails, the owner stays in charge and is told what is
// wrong: what is answered, what is on disk and what is audited agree, reads need no free space,
// and a file the core cannot use is named, with what to do, under its own code. Errors of the
// disk are injected into the core's file layer by support/FaultyCore.js, the rest is real.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { CoreProcess, enableKnobs, startCore, makeHome, stateFiles } = require('./support/CoreHarness');
const { agentCore, connectAgent, outcomeOf } = require('./support/McpAgent');
const { expectUnreadable, faultyHome, rateLimitedReader } =
    require('./support/FaultyHome');

const lockName = '.quorvel-core.lock';
// A FIFO in a file's place: opened to read, it would wait for a writer that never comes.
const mkfifo = (file) => execFileSync('mkfifo', ['-m', '600', file]);
const commitName = '.quorvel-core.commit';

// A sparse file of 2 GiB, as a backup tool or a compressing filesystem may leave one: it takes no
// room, and read whole it would take seconds and then fail.
function sparseGiB(file) {
    fs.writeFileSync(file, '{"format": 1}', { mode: 0o600 });
    fs.truncateSync(file, 2 * 1024 * 1024 * 1024);
}

// What makes a listening UNIX socket at a path (closed when the test ends): opening it to read
// fails at once rather than reading anything.
function unixSocket(t) {
    return (file) => new Promise((resolve, reject) => {
        const server = require('node:net').createServer();
        t.after(() => server.close());
        server.once('error', reject);
        server.listen(file, resolve);
    });
}

// The files a failed request must not leave behind: a lock, a claim on one, a temporary file,
// a commit record.
function leftovers(home) {
    return fs.readdirSync(home).filter((name) => name.startsWith('.'));
}

function profileParams(name) {
    return { name, rootIds: [], connectorIds: [], workspaceIds: [] };
}

function auditedCreations(home) {
    const text = fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8');
    return text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line)).filter(
        (event) => event.action === 'profile.create');
}

// The full disk as the file layer meets it: files can still be made (an inode is free), but no
// byte can be written into them and no folder made.
const fullDisk = [
    { call: 'write', file: '*', code: 'ENOSPC' },
    { call: 'mkdirSync', file: '*', code: 'ENOSPC' },
];

test('a lock that cannot be removed after a change does not shut its own core out',
    async (t) => {
        for (const code of ['EIO', 'ENOSPC']) {
            const { home, options, faults } = faultyHome(t);
            const core = await startCore(t, home, options);
            faults([{ call: 'rmSync', file: lockName, code, times: 1 }]);
            // The change committed: it is answered as made.
            const made = await core.call('profile.create', profileParams(`Made (${code})`));
            assert.equal(made.ok, true, `${code}: ${JSON.stringify(made.error)}`);
            assert.equal(fs.existsSync(path.join(home, lockName)), true, `${code}: still there`);
            // The core's later requests are not held up by its own lock.
            const task = await core.call('task.create', { title: 'Next' });
            assert.equal(task.ok, true, `${code}: ${JSON.stringify(task.error)}`);
            const state = await core.state();
            assert.ok(state.accessProfiles.some((profile) => profile.id === made.result.id), code);
            assert.equal(auditedCreations(home).length, 1, code);
            assert.deepEqual(leftovers(home), [], `${code}: the lock was removed at last`);
            // Another core of the data home is not held off either.
            const other = await startCore(t, home);
            assert.equal((await other.call('task.create', { title: 'Other' })).ok, true, code);
        }
    });

test('a failure after the commit record is in place answers the change as made, audited once',
    async (t) => {
        const rows = [
            { name: 'the folder\'s sync fails', call: 'fsyncSync', code: 'EIO' },
            { name: 'no descriptor is left to sync the folder', call: 'openSync',
              code: 'EMFILE' },
        ];
        for (const row of rows) {
            const { home, options, faults } = faultyHome(t);
            const core = await startCore(t, home, options);
            faults([{
                call: row.call,
                file: path.basename(home),
                code: row.code,
                times: 1,
                after: { call: 'renameSync', file: commitName },
            }]);
            const made = await core.call('profile.create', profileParams('After the commit'));
            assert.equal(made.ok, true, `${row.name}: ${JSON.stringify(made.error)}`);
            const profileId = made.result.id;
            // What was answered is on disk and audited once, also after the next requests finish
            // what the record holds, and after a restart.
            for (let round = 0; round < 2; round += 1) {
                const state = await core.state();
                assert.ok(state.accessProfiles.some((profile) => profile.id === profileId),
                          row.name);
                assert.equal(auditedCreations(home).length, 1, row.name);
            }
            assert.deepEqual(leftovers(home), [], row.name);
            await core.close();
            const restarted = await startCore(t, home);
            assert.ok((await restarted.state()).accessProfiles.some(
                (profile) => profile.id === profileId), row.name);
            assert.equal(auditedCreations(home).length, 1, row.name);
        }
    });

test('a change that fails before its commit point is neither made nor audited', async (t) => {
    const { home, options, faults } = faultyHome(t);
    const core = await startCore(t, home, options);
    await core.result('task.create', { title: 'Before' });
    faults([{ call: 'renameSync', file: commitName, code: 'EIO', times: 1 }]);
    const before = stateFiles(home);
    const refused = await core.call('profile.create', profileParams('Not made'));
    assert.equal(refused.ok, false);
    assert.deepEqual(stateFiles(home), before);
    // The next request finds nothing to finish, and a retry is made and audited once.
    assert.equal((await core.state()).accessProfiles.length, 1);
    assert.equal((await core.call('profile.create', profileParams('Made'))).ok, true);
    assert.equal(auditedCreations(home).length, 1);
    assert.deepEqual(leftovers(home), []);
});

test('on a full disk the owner reads, and a change is refused as the full disk it is',
    async (t) => {
        const { home, options, faults } = faultyHome(t);
        const core = await startCore(t, home, options);
        const profile = await core.result('profile.create', profileParams('Before'));
        faults(fullDisk);

        const reads = async (reader) => {
            const state = await reader.result('core.state.get');
            assert.ok(state.accessProfiles.some((entry) => entry.id === profile.id));
            const recent = await reader.result('audit.recent', { limit: 5 });
            assert.equal(recent.at(-1).action, 'profile.create');
            await reader.result('core.inboxCounts.get');
        };
        const refusesChanges = async (reader) => {
            for (let attempt = 0; attempt < 3; attempt += 1) {
                const before = stateFiles(home);
                const error = await reader.error('task.create', { title: 'No room' });
                assert.equal(error.code, 'core_disk_full', JSON.stringify(error));
                assert.match(error.message, /disk .*is full/);
                assert.equal(error.resolved_path, home);
                assert.deepEqual(stateFiles(home), before);
                // No empty lock to age, no claim on one, no temporary file.
                assert.deepEqual(leftovers(home), []);
            }
        };
        await reads(core);
        await refusesChanges(core);

        // A core started while the disk is full is no failed start.
        await core.close();
        const restarted = await startCore(t, home, options);
        await reads(restarted);
        await refusesChanges(restarted);

        // Once there is room again, changes go through without a restart.
        faults([]);
        assert.equal((await restarted.call('task.create', { title: 'Room again' })).ok, true);
    });

test('a core started on a new data home of a full disk answers, and makes it once there is room',
    async (t) => {
        const { home, options, faults } = faultyHome(t);
        faults(fullDisk);
        const core = await startCore(t, home, options);
        assert.deepEqual(await core.result('core.ping'), { pong: true });
        assert.equal((await core.error('task.create', { title: 'No room' })).code,
                     'core_disk_full');
        assert.deepEqual(leftovers(home), []);
        faults([]);
        assert.equal((await core.call('task.create', { title: 'Room again' })).ok, true);
        assert.ok(fs.existsSync(path.join(home, 'config.json')));
    });

test('a state file that cannot be read is named, with what to do, and left alone', async (t) => {
    const rows = [
        { problem: 'empty', make: (file) => fs.writeFileSync(file, '') },
        {
            problem: 'cut short',
            make: (file) => fs.writeFileSync(file, '{"format": 1, "roots": ['),
        },
        { problem: 'not JSON', make: (file) => fs.writeFileSync(file, 'garbage') },
        { problem: 'a folder', make: (file) => fs.mkdirSync(file) },
        { problem: 'another format', make: (file) => fs.writeFileSync(file, '{"format": 99}') },
        // Refused at once, before a byte is read: read whole, it would hold every request up.
        { problem: '2 GiB, sparse', make: sparseGiB },
        {
            problem: 'unreadable',
            make: (file) => fs.writeFileSync(file, '{"format": 1}'),
            fault: { call: 'readSync', code: 'EIO' },
        },
    ];
    for (const name of ['config.json', 'operations.json']) {
        for (const row of rows) {
            const rowName = `${name} ${row.problem}`;
            const { home, options, faults } = faultyHome(t);
            const file = path.join(home, name);
            if (name !== 'config.json') {
                // As in a data home in use, beside the file that fails.
                fs.writeFileSync(path.join(home, 'config.json'), '{"format": 1}');
            }
            row.make(file);
            if (row.fault) {
                faults([{...row.fault, file: name }]);
            }
            // The core starts: the code reaches the client in the answer to each request.
            const core = await startCore(t, home, row.fault ? options : undefined);
            await expectUnreadable(core, file, rowName, /back from a backup/);
            // Once the owner moves it away, the same core goes on without a restart.
            fs.rmSync(file, { recursive: true, force: true });
            faults([]);
            assert.equal((await core.call('task.create', { title: 'T' })).ok, true, rowName);
        }
    }
});

test('a commit record the core cannot use is named, with what to do', async (t) => {
    const rows = [
        { problem: 'empty', make: (file) => fs.writeFileSync(file, '') },
        { problem: 'not JSON', make: (file) => fs.writeFileSync(file, '{"format": 1, "repl') },
        { problem: 'a folder', make: (file) => fs.mkdirSync(file) },
        { problem: '2 GiB, sparse', make: sparseGiB },
        {
            problem: 'naming a file not of the store',
            make: (file) => fs.writeFileSync(file, JSON.stringify({
                format: 1,
                replacements: [{ temporary: '../elsewhere.tmp', file: 'config.json' }],
                audit: [],
            })),
        },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        const file = path.join(home, commitName);
        row.make(file);
        const core = await startCore(t, home);
        await expectUnreadable(core, file, row.problem, /remove that file/);
        fs.rmSync(file, { recursive: true, force: true });
        assert.equal((await core.call('task.create', { title: 'T' })).ok, true, row.problem);
    }
});

test('a data home with history and no configuration is reported, not reset', async (t) => {
    const home = makeHome(t);
    const first = await startCore(t, home);
    const profile = await first.result('profile.create', profileParams('Kept'));
    const credential = await first.result(
        'credential.create', { name: 'Agent', accessProfileId: profile.id });
    assert.equal(typeof credential.token, 'string');
    await first.close();
    const saved = fs.readFileSync(path.join(home, 'config.json'));
    fs.rmSync(path.join(home, 'config.json'));

    const core = await startCore(t, home);
    for (const method of ['core.state.get', 'task.create']) {
        const error = await core.error(method, method === 'task.create' ? { title: 'T' } : {});
        assert.equal(error.code, 'core_state_unreadable', method);
        assert.equal(error.resolved_path, path.join(home, 'config.json'));
        assert.match(error.message, /config\.json is missing/);
        assert.match(error.message, /operations\.json/);
        assert.match(error.message, /back from a backup/);
    }
    assert.equal(fs.existsSync(path.join(home, 'config.json')), false, 'no new configuration');

    // Put back, it is the configuration again, credentials and all.
    fs.writeFileSync(path.join(home, 'config.json'), saved, { mode: 0o600 });
    const state = await core.state();
    assert.ok(state.accessProfiles.some((entry) => entry.id === profile.id));
    assert.ok(state.accessCredentials.some((entry) => entry.accessProfileId === profile.id));
});

test('a state file that is a link is refused, and neither followed nor replaced', async (t) => {
    for (const name of ['config.json', 'operations.json']) {
        for (const target of ['a file', 'nothing']) {
            const rowName = `${name} linked to ${target}`;
            const home = makeHome(t);
            const elsewhere = path.join(makeHome(t), name);
            if (target === 'a file') {
                fs.writeFileSync(elsewhere, '{"format": 1}');
            }
            const file = path.join(home, name);
            fs.symlinkSync(elsewhere, file);
            const core = await startCore(t, home);
            assert.deepEqual(await core.result('core.ping'), { pong: true }, rowName);
            for (const method of ['core.state.get', 'task.create']) {
                const error =
                    await core.error(method, method === 'task.create' ? { title: 'T' } : {});
                assert.equal(error.code, 'core_state_unreadable', `${rowName} ${method}`);
                assert.equal(error.resolved_path, file, rowName);
                assert.match(error.message, /is a link/, rowName);
                assert.ok(error.message.includes(elsewhere), rowName);
            }
            assert.equal(fs.lstatSync(file).isSymbolicLink(), true, `${rowName}: still a link`);
            assert.equal(fs.readlinkSync(file), elsewhere, rowName);
            if (target === 'a file') {
                assert.equal(fs.readFileSync(elsewhere, 'utf8'), '{"format": 1}', rowName);
            } else {
                assert.equal(fs.existsSync(elsewhere), false, rowName);
            }
        }
    }
});

// The list of its events alone is refused, naming the log and what is wrong with it, rather than
// shown empty as if the log had none.
test('an audit log that cannot be read holds up none of the owner\'s reads', async (t) => {
    const rows = [
        { name: 'a folder', make: (file) => fs.mkdirSync(file), writable: false,
          problem: /audit\.jsonl is a folder, not a file/ },
        { name: 'a link', make: (file) => fs.symlinkSync('/dev/null', file), writable: false,
          problem: /audit\.jsonl is a link to \/dev\/null/ },
        { name: 'a FIFO', make: mkfifo, writable: false,
          problem: /audit\.jsonl is a FIFO, not a file/ },
        {
            name: 'a failing disk',
            make: (file) => fs.writeFileSync(file, '{"eventId": "e"}\n', { mode: 0o600 }),
            fault: { call: 'open-read', file: 'audit.jsonl', code: 'EACCES' },
            writable: true,
            problem: /audit\.jsonl cannot be read \(EACCES\)/,
        },
    ];
    for (const row of rows) {
        const { home, options, faults } = faultyHome(t);
        const core = await startCore(t, home, options);
        const profile = await core.result('profile.create', profileParams('Readable'));
        const file = path.join(home, 'audit.jsonl');
        fs.rmSync(file);
        row.make(file);
        if (row.fault) {
            faults([row.fault]);
        }
        const state = await core.result('core.state.get');
        assert.ok(state.accessProfiles.some((entry) => entry.id === profile.id), row.name);
        assert.deepEqual(state.audit, [], row.name);
        for (const params of [{}, { query: { text: 'Readable' } }]) {
            const refused = await core.call('audit.recent', params);
            assert.equal(refused.ok, false, `${row.name}: ${JSON.stringify(refused.result)}`);
            assert.equal(refused.error.code, 'core_state_unreadable', row.name);
            assert.match(refused.error.message, row.problem, row.name);
            assert.equal(refused.error.resolved_path, file, row.name);
        }
        // A change that its log cannot record is refused, saying so.
        const change = await core.call('task.create', { title: 'Recorded?' });
        if (row.writable) {
            assert.equal(change.ok, true, `${row.name}: ${JSON.stringify(change.error)}`);
        } else {
            assert.equal(change.ok, false, row.name);
            assert.equal(change.error.code, 'core_audit_unavailable', row.name);
            assert.match(change.error.message, /audit\.jsonl cannot be written/, row.name);
            assert.equal(change.error.resolved_path, file, row.name);
            assert.deepEqual((await core.state()).tasks, [], row.name);
        }
    }
});

// The ways an agent's request comes in: a call in its MCP session, a command of quorvel-cli.
// Each answers the code of its refusal, or "ok".
const agentWays = [
    {
        name: 'agent call',
        prepare: async (t, core, token) => connectAgent(t, core, token),
        ask: async (core, client) => outcomeOf(await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } })),
    },
    {
        name: 'CLI command',
        prepare: async (t, core) => {
            await core.result('network.set', { update: { cli: { enabled: true } } });
        },
        ask: async (core, _client, token) => {
            const answer = await core.call('cli.call', {
                token, rootId: 'sample', operationId: 'filesystem.read',
                arguments: { path: 'Welcome.md' },
            }, { clientKind: 'cli' });
            return answer.ok ? outcomeOf(answer.result) : answer.error.code;
        },
    },
];

// The charges of agent calls so far.
// The charges the rate log holds, less those taken back; a line that marks a charge's call as
// recorded charges nothing.
function chargesOf(home) {
    const file = path.join(home, 'rate-usage.jsonl');
    if (!fs.existsSync(file)) {
        return 0;
    }
    return fs.readFileSync(file, 'utf8').split('\n').filter((line) => line !== '')
        .map((line) => Math.sign(JSON.parse(line).units ?? 0))
        .reduce((sum, sign) => sum + sign, 0);
}

test('a revocation answered as made is in force for every request, or the state refuses it',
    async (t) => {
        // A revocation whose commit record stays after it was answered as made, and what each
        // way in then answers: the revocation's refusal, or the state's code.
        const afterCommit = (call) => ({
            fault: {
                call, file: null, code: call === 'openSync' ? 'EMFILE' : 'EIO', times: 1,
                after: { call: 'renameSync', file: commitName },
            },
            owner: 'revoked',
            agent: {
                'agent call': 'core_credential_revoked',
                'CLI command': 'core_credential_invalid',
            },
        });
        const unusable = (make) => ({
            make,
            owner: 'core_state_unreadable',
            agent: {
                'agent call': 'core_state_unreadable',
                'CLI command': 'core_state_unreadable',
            },
        });
        const record = (home) => path.join(home, commitName);
        const rows = [
            { name: 'no descriptor left to open the folder', ...afterCommit('openSync') },
            { name: 'the folder\'s sync fails', ...afterCommit('fsyncSync') },
            { name: 'an empty record', ...unusable((home) => fs.writeFileSync(record(home), '')) },
            {
                name: 'a record that is not JSON',
                ...unusable((home) => fs.writeFileSync(record(home), '{"format": 1, "repl')),
            },
            {
                name: 'a record naming a file outside',
                ...unusable((home) => fs.writeFileSync(record(home), JSON.stringify({
                    format: 1,
                    replacements: [{ temporary: '../x', file: 'config.json' }],
                    audit: [],
                }))),
            },
            {
                name: 'a record that is a folder',
                ...unusable((home) => fs.mkdirSync(record(home))),
            },
            {
                name: 'a record that is a FIFO',
                ...unusable((home) => mkfifo(record(home))),
            },
            {
                name: 'a record whose new file is a folder',
                ...unusable((home) => {
                    const temporary = '.config.json.1.abc.tmp';
                    fs.mkdirSync(path.join(home, temporary));
                    fs.writeFileSync(record(home), JSON.stringify({
                        format: 1,
                        replacements: [{ temporary, file: 'config.json' }],
                        audit: [],
                    }));
                }),
            },
            {
                name: 'a record that is a link',
                ...unusable((home) => {
                    const elsewhere = path.join(makeHome(t), 'record');
                    fs.writeFileSync(elsewhere, JSON.stringify(
                        { format: 1, replacements: [], audit: [] }));
                    fs.symlinkSync(elsewhere, record(home));
                }),
            },
        ];
        for (const row of rows) {
            const { home, options, faults } = faultyHome(t);
            const { core, token } = await agentCore(t, options, home);
            await core.result('profile.setRootOperationPolicy', {
                profileId: 'p', rootId: 'sample', deniedOperations: [],
                approvalRequiredOperations: [],
                rateLimit: { enabled: true, units: 100, windowSeconds: 3600 },
            });
            const clients = new Map();
            for (const way of agentWays) {
                clients.set(way.name, await way.prepare(t, core, token));
                assert.equal(await way.ask(core, clients.get(way.name), token), 'ok', row.name);
            }
            const charged = chargesOf(home);
            if (row.fault) {
                faults([{ ...row.fault, file: path.basename(home) }]);
                const revoked =
                    await core.call('credential.revoke', { credentialId: 'p-credential' });
                assert.equal(revoked.ok, true, `${row.name}: ${JSON.stringify(revoked.error)}`);
            } else {
                row.make(home);
            }
            // The agent's ways first: before the owner's next request could finish the change.
            for (const way of agentWays) {
                const name = `${row.name}, ${way.name}`;
                assert.equal(
                    await way.ask(core, clients.get(way.name), token), row.agent[way.name], name);
                // A refused call costs nothing.
                assert.equal(chargesOf(home), charged, name);
            }
            const name = `${row.name}, owner request`;
            if (row.owner === 'revoked') {
                const state = await core.state();
                assert.notEqual(state.accessCredentials.find(
                    (entry) => entry.id === 'p-credential').revokedAt, null, name);
                assert.equal(fs.existsSync(record(home)), false, `${name}: finished`);
            } else {
                assert.equal((await core.error('core.state.get')).code, row.owner, name);
            }
        }
    });

// What no core made in the lock's place (a FIFO, a folder, a link) is not a lock: every request
// is refused at once, naming it, and served again once it is gone.
test('a lock that is not a file is refused at once, naming it', async (t) => {
    const rows = [
        { name: 'a FIFO', make: mkfifo, problem: /is a FIFO/ },
        { name: 'a folder', make: (file) => fs.mkdirSync(file), problem: /is a folder/ },
        { name: 'a link', make: (file) => fs.symlinkSync('/dev/null', file), problem: /is a link/ },
        { name: 'a socket', make: unixSocket(t), problem: /is a socket/ },
        { name: 'a 2 GiB file', make: sparseGiB, problem: /holds more than the 4096 bytes/ },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        const core = await startCore(t, home);
        await core.result('task.create', { title: 'Before' });
        const file = path.join(home, lockName);
        await row.make(file);
        for (const method of ['core.state.get', 'task.create']) {
            const error = await core.error(method, method === 'task.create' ? { title: 'T' } : {});
            assert.equal(error.code, 'core_state_unreadable', `${row.name} ${method}`);
            assert.equal(error.resolved_path, file, row.name);
            assert.match(error.message, row.problem, row.name);
        }
        fs.rmSync(file, { recursive: true });
        assert.equal((await core.state()).tasks.length, 1, row.name);
        await core.result('task.create', { title: 'After' });
    }
});

test('a rate file that is not a file of its own is named to the agent, with its code',
    async (t) => {
        const rows = [
            { name: 'a folder', make: (file) => fs.mkdirSync(file), problem: /is a folder/ },
            { name: 'a FIFO', make: mkfifo, problem: /is a FIFO/ },
            {
                name: 'a link',
                make: (file) => {
                    const elsewhere = path.join(makeHome(t), 'rate-usage.jsonl');
                    fs.writeFileSync(elsewhere, '');
                    fs.symlinkSync(elsewhere, file);
                },
                problem: /is a link to /,
            },
            { name: 'a 2 GiB file', make: sparseGiB, problem: /holds 2147483648 bytes, more than/ },
        ];
        for (const row of rows) {
            const { core, home, token } = await agentCore(t);
            await core.result('profile.setRootOperationPolicy', {
                profileId: 'p', rootId: 'sample', deniedOperations: [],
                approvalRequiredOperations: [],
                rateLimit: { enabled: true, units: 100, windowSeconds: 3600 },
            });
            const client = await connectAgent(t, core, token);
            const file = path.join(home, 'rate-usage.jsonl');
            fs.rmSync(file, { force: true });
            row.make(file);
            const refused = await client.callTool(
                { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
            assert.equal(outcomeOf(refused), 'core_state_unreadable', row.name);
            assert.match(refused.content[0].text, /rate-usage\.jsonl/, row.name);
            assert.match(refused.content[0].text, row.problem, row.name);
        }
    });

// Wherever a write fails for want of room (the charge of a rate limit, the audit event), the
// agent and the owner are told of the full disk, not of a fault of the core.
test('a rate-limited call on a full disk is answered as the full disk it is', async (t) => {
    const { faults, read } = await rateLimitedReader(t, 5);
    const rows = [
        ['the rate file', [{ call: 'write', file: 'rate-usage.jsonl', code: 'ENOSPC' }]],
        ['the audit log', [{ call: 'write', file: 'audit.jsonl', code: 'ENOSPC' }]],
        ['every file', fullDisk],
    ];
    for (const [name, list] of rows) {
        faults(list);
        const refused = await read();
        assert.equal(outcomeOf(refused), 'core_disk_full', `${name}: ${JSON.stringify(refused)}`);
        assert.match(refused.content[0].text, /disk .*is full/, name);
    }
    faults([]);
    assert.equal(outcomeOf(await read()), 'ok');
});

// A call the owner must approve is charged before its request is written; a request the full
// disk keeps from being written was never made, and its charge is taken back.
test('a request the disk has no room for costs its agent nothing', async (t) => {
    const { home, options, faults } = faultyHome(t);
    const { core, token } = await agentCore(t, options, home);
    fs.writeFileSync(path.join(home, 'core-test-settings.json'),
                     JSON.stringify({ enabled: true, mcpApprovalWaitMilliseconds: 0 }));
    await core.result('profile.setRootOperationPolicy', {
        profileId: 'p', rootId: 'sample', deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'],
        rateLimit: { enabled: true, units: 1, windowSeconds: 3600 },
    });
    const client = await connectAgent(t, core, token);
    const read = () => client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    // The charge's line goes in; the request's state file, written next, finds no room.
    faults([{
        call: 'write', file: '*', code: 'ENOSPC', times: 1,
        after: { call: 'write', file: 'rate-usage.jsonl' },
    }]);
    assert.equal(outcomeOf(await read()), 'core_disk_full');
    faults([]);
    assert.deepEqual((await core.state()).approvals, []);
    // The one unit an hour is still there: the call now asks the owner.
    assert.equal(outcomeOf(await read()), 'core_approval_pending');
    assert.equal((await core.state()).approvals.length, 1);
});

// A data home the core cannot use is told of in Quorvel's words under its code, the system's
// error text (with its internal paths) kept to standard error.
test('a data home the disk refuses is named in Quorvel\'s words', async (t) => {
    const base = makeHome(t);
    const file = path.join(base, 'a-file');
    fs.writeFileSync(file, 'not a folder');
    const rows = [
        { name: 'a file in its place', home: file, code: 'core_data_home_invalid',
          reason: /not a folder/ },
        { name: 'a file in its path', home: path.join(file, 'home'),
          code: 'core_data_home_invalid', reason: /not a folder/ },
        { name: 'a name too long', home: path.join(base, 'n'.repeat(300)),
          code: 'core_internal_error', reason: /too long/ },
    ];
    for (const row of rows) {
        const core = await startCore(t, row.home);
        for (const method of ['core.state.get', 'task.create']) {
            const error = await core.error(method, method === 'task.create' ? { title: 'T' } : {});
            assert.equal(error.code, row.code, `${row.name} ${method}`);
            assert.match(error.message, row.reason, `${row.name}: ${error.message}`);
            assert.doesNotMatch(error.message, /E[A-Z]{3,}|mkdir|, open '/, row.name);
        }
        await core.close();
    }
    // A read-only disk, as the file layer meets it.
    const { home, options, faults } = faultyHome(t);
    const core = await startCore(t, home, options);
    faults([
        { call: 'create', file: '*', code: 'EROFS' },
        { call: 'write', file: '*', code: 'EROFS' },
    ]);
    const error = await core.error('task.create', { title: 'T' });
    assert.equal(error.code, 'core_internal_error', JSON.stringify(error));
    assert.match(error.message, /read-only/);
    assert.doesNotMatch(error.message, /EROFS|, open '/);
});

test('a call whose audit event cannot be written costs the agent nothing', async (t) => {
    const { home, faults, read } = await rateLimitedReader(t, 2);
    faults([{ call: 'write', file: 'audit.jsonl', code: 'EIO' }]);
    for (let attempt = 0; attempt < 3; attempt += 1) {
        assert.equal(outcomeOf(await read()), 'core_audit_unavailable', `attempt ${attempt}`);
    }
    assert.equal(chargesOf(home), 0);
    // Once the log takes events again, the whole budget is there.
    faults([]);
    assert.equal(outcomeOf(await read()), 'ok');
    assert.equal(outcomeOf(await read()), 'ok');
    assert.equal(outcomeOf(await read()), 'core_rate_limited');
});

function startTimeOfThisProcess() {
    const stat = fs.readFileSync('/proc/self/stat', 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
}

// Clients that leave while their changes wait for another core's (the broker relays each
// client's requests, then its disconnect): none of what they asked is done when its turn comes,
// whether the core was waiting on it or on a change before it. Another client's change is made.
test('a change whose client left while it waited for the data home is not made', async (t) => {
    const { home, options, faults } = faultyHome(t);
    const core = await startCore(t, home, options);
    const lock = path.join(home, lockName);
    fs.writeFileSync(lock, `${process.pid} ${startTimeOfThisProcess()}`);
    const waiting = path.join(makeHome(t), 'waiting');
    // The core reads the lock to see whether its holder still runs: it is waiting then.
    faults([{ call: 'open-read', file: lockName, note: waiting, times: 1 }]);
    const leaving = [
        { clientKind: 'cli', clientId: 'leaving-command' },
        { clientKind: 'mcp_stdio', clientId: 'leaving-bridge' },
    ];
    const asked = (client) => core.request(
        'task.create', { title: `Asked by ${client.clientId}` }, client);
    const left = [asked(leaving[0])];
    for (let look = 0; !fs.existsSync(waiting); look += 1) {
        assert.ok(look < 2000, 'the core never waited for the data home');
        await new Promise((resolve) => setTimeout(resolve, 5));
    }
    left.push(asked(leaving[1]));
    const staying = core.request('task.create', { title: 'Kept' }, { clientId: 'staying' });
    for (const [index, client] of leaving.entries()) {
        core.send({
            protocol: 2, type: 'request', id: `broker-disconnect-${index}`,
            method: 'client.disconnect', params: {}, client_kind: client.clientKind,
            client_id: client.clientId,
        });
    }
    // Every line is in the core's input before the data home is free again.
    await new Promise((resolve) => core.child.stdin.write('', resolve));
    fs.rmSync(lock);
    for (const id of left) {
        const response = await core.response(id);
        assert.equal(response.ok, false, JSON.stringify(response.result));
        assert.equal(response.error.code, 'core_client_gone');
    }
    assert.equal((await core.response(staying)).ok, true);
    assert.deepEqual((await core.state()).tasks.map((task) => task.title), ['Kept']);
    // A client of the same name later is served again.
    await core.result('task.create', { title: 'Later' }, leaving[0]);
    assert.equal((await core.state()).tasks.length, 2);
});

// The units the rate log holds now: its charges less what was taken back.
function unitsCharged(home) {
    return fs.readFileSync(path.join(home, 'rate-usage.jsonl'), 'utf8').split('\n')
        .filter((line) => line !== '').map((line) => JSON.parse(line))
        .reduce((sum, record) => sum + (record.units ?? 0), 0);
}

function allowedToolCalls(home) {
    return fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').split('\n')
        .filter((line) => line !== '').map((line) => JSON.parse(line))
        .filter((event) => event.action === 'tools/call' && event.allowedOrDenied === 'allowed')
        .length;
}

// A core killed between a call's charge and its audit event leaves a charge the owner cannot
// see: the next core takes it back. One killed after the event keeps its charge.
test('a charge whose core was killed before its call was recorded is taken back', async (t) => {
    const rows = [
        { name: 'killed before the event', kill: 'audit.jsonl', after: 'rate-usage.jsonl',
          next: 'ok' },
        { name: 'killed after the event', kill: 'rate-usage.jsonl', after: 'audit.jsonl',
          next: 'core_rate_limited' },
    ];
    for (const row of rows) {
        const { home, options, faults } = faultyHome(t);
        const { core, token } = await agentCore(t, options, home);
        await core.result('profile.setRootOperationPolicy', {
            profileId: 'p', rootId: 'sample', deniedOperations: [], approvalRequiredOperations: [],
            rateLimit: { enabled: true, units: 2, windowSeconds: 3600 },
        });
        const read = (client) => client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
        assert.equal(outcomeOf(await read(await connectAgent(t, core, token))), 'ok', row.name);
        const killedAgent = await connectAgent(t, core, token, 'killed-agent');
        faults([{
            call: 'write', file: row.kill, kill: true,
            after: { call: 'write', file: row.after },
        }]);
        read(killedAgent).catch(() => {});
        assert.equal((await core.exited).signal, 'SIGKILL', row.name);
        faults([]);
        const again = await startCore(t, home, options);
        const client = await connectAgent(t, again, token);
        assert.equal(outcomeOf(await read(client)), row.next, row.name);
        assert.equal(outcomeOf(await read(client)), 'core_rate_limited', row.name);
        // Every unit spent is a call the owner sees.
        assert.equal(unitsCharged(home), allowedToolCalls(home), row.name);
        assert.equal(allowedToolCalls(home), 2, row.name);
    }
});

// A core killed while it rewrites the rate file with only what its window holds leaves the old
// file or the new one: either way the next core counts the same, takes back the unrecorded
// charge of a core that is gone, keeps its recorded one, and writes after a torn last line.
test('a core killed as it compacts the rate file loses and keeps nothing it should not',
    async (t) => {
        const gone = '2147483646 12345';
        const rows = [
            {
                name: 'killed before the rename',
                kill: { call: 'renameSync', file: 'rate-usage.jsonl' },
            },
            {
                name: 'killed after the rename',
                kill: {
                    call: 'openSync', file: '*',
                    after: { call: 'renameSync', file: 'rate-usage.jsonl' },
                },
            },
        ];
        for (const row of rows) {
            const { home, options, faults } = faultyHome(t);
            const { core, token } = await agentCore(t, options, home);
            await core.result('profile.setRootOperationPolicy', {
                profileId: 'p', rootId: 'sample', deniedOperations: [],
                approvalRequiredOperations: [],
                rateLimit: { enabled: true, units: 5, windowSeconds: 3600 },
            });
            const audit = path.join(home, 'audit.jsonl');
            const from = fs.statSync(audit).size;
            fs.appendFileSync(
                audit, `${JSON.stringify({ eventId: 'recorded', action: 'tools/call' })}\n`);
            const now = Date.now();
            const keys = ['profile:p', 'root:p:sample'];
            const lines = [];
            // Two megabytes of charges no window counts any more.
            for (let index = 0; index < 30000; index += 1) {
                lines.push(JSON.stringify(
                    { at: now - 20 * 24 * 3600 * 1000 + index, units: 1, keys }));
            }
            // Live: one plain, one of a gone core recorded, one of a gone core never recorded.
            lines.push(JSON.stringify({ at: now - 60000, units: 1, keys }));
            lines.push(JSON.stringify(
                { at: now - 50000, units: 1, keys, event: 'recorded', by: gone, from }));
            lines.push(JSON.stringify(
                { at: now - 40000, units: 1, keys, event: 'never', by: gone, from }));
            const file = path.join(home, 'rate-usage.jsonl');
            fs.writeFileSync(file, `${lines.join('\n')}\n{"at": ${now - 30000}, "units": 1, "ke`);
            const read = (client) => client.callTool(
                { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
            let client = await connectAgent(t, core, token);
            faults([{ ...row.kill, kill: true }]);
            // The file is rewritten once the first call is answered: a second call is
            // answered only by a core that never came to rewrite it.
            const answered = read(client).then(() => read(client))
                .then(() => 'answered', () => 'ended');
            const exited = core.exited.then((status) => status.signal);
            assert.notEqual(await Promise.race([answered, exited]), 'answered', row.name);
            assert.equal(await exited, 'SIGKILL', row.name);
            faults([]);
            const again = await startCore(t, home, options);
            client = await connectAgent(t, again, token);
            // Two units spent of five before, and one for each call the owner sees since: the
            // rest fit, and no more.
            const fits = 3 - allowedToolCalls(home);
            assert.ok(fits >= 2, `${row.name}: ${fits}`);
            const outcomes = [];
            for (let call = 0; call <= fits; call += 1) {
                outcomes.push(outcomeOf(await read(client)));
            }
            assert.deepEqual(outcomes, [...Array(fits).fill('ok'), 'core_rate_limited'], row.name);
            const kept = fs.readFileSync(file, 'utf8');
            assert.ok(kept.length < 16 * 1024, `${row.name}: ${kept.length} bytes kept`);
            assert.deepEqual(leftovers(home).filter((name) => name.includes('rate-usage')), [],
                             row.name);
        }
    });

test('a wait for the owner keeps its length when the wall clock is set back', async (t) => {
    const { home, options, faults } = faultyHome(t);
    const { core, token } = await agentCore(t, options, home);
    // A short request limit: the wait for the owner ends well inside it.
    fs.writeFileSync(path.join(home, 'core-test-settings.json'),
                     JSON.stringify({ enabled: true, mcpRequestLimitMilliseconds: 4000 }));
    await core.result('profile.setRootOperationPolicy', {
        profileId: 'p', rootId: 'sample', deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
    const client = await connectAgent(t, core, token);
    const call = client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    call.catch(() => {});
    for (let look = 0; (await core.state()).approvals.length === 0; look += 1) {
        assert.ok(look < 600, 'the request was never asked');
        await new Promise((resolve) => setTimeout(resolve, 10));
    }
    faults([], { clockOffsetMilliseconds: -3600 * 1000 });
    // Told that the owner has not decided yet, not left to the session's time-out.
    assert.equal(outcomeOf(await call), 'core_approval_pending');
});

// The agents' calls recorded in the audit log so far.
function auditedCalls(home) {
    return fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').split('\n')
        .filter((line) => line.startsWith('{'))
        .map((line) => JSON.parse(line))
        .filter((event) => event.action === 'tools/call');
}

// A disk with a little room left, as the file layer meets it: a write of nothing succeeds, a
// short line may still fit where a longer one does not. A call the core lets go on is charged,
// and then it must be recorded: the room it is recorded with is kept beforehand, and once that
// is used up calls are refused before they are charged.
test('a call on a disk with little room is recorded whenever it is charged', async (t) => {
    const rows = [
        { name: 'room for a charge and not for an event', room: 200,
          outcomes: ['ok', 'core_disk_full', 'core_disk_full'] },
        { name: 'no room at all', room: 0,
          outcomes: ['core_disk_full', 'core_disk_full', 'core_disk_full'] },
    ];
    for (const row of rows) {
        const { home, faults, read } = await rateLimitedReader(t, 10);
        assert.equal(outcomeOf(await read()), 'ok', row.name);
        faults([], { room: row.room });
        const outcomes = [];
        for (let call = 0; call < row.outcomes.length; call += 1) {
            outcomes.push(outcomeOf(await read()));
        }
        assert.deepEqual(outcomes, row.outcomes, row.name);
        // Every call is in the log, and only those that went on are charged.
        const made = 1 + outcomes.filter((outcome) => outcome === 'ok').length;
        assert.equal(chargesOf(home), made, row.name);
        const audited = auditedCalls(home);
        assert.equal(audited.length, 1 + outcomes.length, row.name);
        assert.deepEqual(audited.slice(1).map((event) => event.metadata?.code ?? 'ok'),
                         outcomes, row.name);
        // With room again, the rest of the budget is there, and the room is kept again.
        faults([]);
        for (let call = made; call < 10; call += 1) {
            assert.equal(outcomeOf(await read()), 'ok', `${row.name}, call ${call + 1}`);
        }
        assert.equal(outcomeOf(await read()), 'core_rate_limited', row.name);
        assert.equal(fs.statSync(path.join(home, 'audit.jsonl.reserve')).size, 256 * 1024);
    }
});

// A change answered as made whose commit record stays behind (the core was killed between its
// renames and its append, or the append found no room), on a disk that has no room to finish it:
// the owner's reads show the change as made, and the next request with room finishes it, once.
test('on a full disk the owner reads a change answered as made, not yet wholly on disk',
    async (t) => {
        const rows = [
            {
                name: 'the files not yet renamed',
                fault: { call: 'fsyncSync', file: null, code: 'EIO', times: 1,
                         after: { call: 'renameSync', file: commitName } },
                disk: fullDisk,
            },
            {
                name: 'the audit lines not yet appended',
                fault: { call: 'write', file: 'audit.jsonl', code: 'ENOSPC',
                         after: { call: 'renameSync', file: commitName } },
                disk: [{ call: 'write', file: 'audit.jsonl', code: 'ENOSPC' }],
            },
        ];
        for (const row of rows) {
            const { home, options, faults } = faultyHome(t);
            const core = await startCore(t, home, options);
            await core.result('task.create', { title: 'Before' });
            // The disk is full from the commit point on, before anything can finish the change.
            const committed = { call: 'renameSync', file: commitName };
            faults([{ ...row.fault, file: row.fault.file ?? path.basename(home) },
                    ...row.disk.map((fault) => ({ ...fault, after: committed }))]);
            const made = await core.call('profile.create', profileParams('Committed'));
            assert.equal(made.ok, true, `${row.name}: ${JSON.stringify(made.error)}`);
            assert.equal(fs.existsSync(path.join(home, commitName)), true, row.name);
            faults(row.disk);

            for (let round = 0; round < 2; round += 1) {
                const state = await core.call('core.state.get');
                assert.equal(state.ok, true, `${row.name}: ${JSON.stringify(state.error)}`);
                assert.ok(state.result.accessProfiles.some(
                    (profile) => profile.id === made.result.id), row.name);
                assert.equal(state.result.tasks.length, 1, row.name);
                const recent = await core.call('audit.recent', { limit: 5 });
                assert.equal(recent.ok, true, `${row.name}: ${JSON.stringify(recent.error)}`);
                assert.deepEqual(recent.result.slice(-2).map((event) => event.action),
                                 ['task.create', 'profile.create'], row.name);
                const capabilities = await core.call('core.capabilities');
                assert.equal(capabilities.ok, true, `${row.name}: ${JSON.stringify(capabilities)}`);
                assert.equal((await core.call('core.inboxCounts.get')).ok, true, row.name);
            }
            // A change is still refused as the full disk it is.
            assert.equal((await core.error('task.create', { title: 'No room' })).code,
                         'core_disk_full', row.name);

            // With room, the next request finishes the change: in place, audited once.
            faults([]);
            const state = await core.state();
            assert.ok(state.accessProfiles.some((profile) => profile.id === made.result.id),
                      row.name);
            assert.equal(auditedCreations(home).length, 1, row.name);
            assert.equal(
                (await core.result('audit.recent', { limit: 5 }))
                    .filter((event) => event.action === 'profile.create').length,
                1, row.name);
            assert.deepEqual(leftovers(home), [], row.name);
        }
    });

// The room kept for audit events: what stands at its path that is not a file of its own is named
// to the agent, and a sparse reserve (which keeps no room) is filled for real.
test('the audit reserve is named when it is not a file, and holds real room', async (t) => {
    const rows = [
        { name: 'a folder', make: (file) => fs.mkdirSync(file), problem: /is a folder/ },
        { name: 'a FIFO', make: mkfifo, problem: /is a FIFO/ },
        { name: 'a link', make: (file) => fs.symlinkSync('/dev/null', file), problem: /is a link/ },
        { name: 'a socket', make: unixSocket(t), problem: /is a socket|cannot be opened/ },
    ];
    for (const row of rows) {
        const { core, home, token } = await agentCore(t);
        const client = await connectAgent(t, core, token);
        const file = path.join(home, 'audit.jsonl.reserve');
        fs.rmSync(file, { force: true });
        await row.make(file);
        const refused = await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
        assert.equal(outcomeOf(refused), 'core_audit_unavailable', row.name);
        assert.match(refused.content[0].text, /audit\.jsonl\.reserve/, row.name);
        assert.match(refused.content[0].text, row.problem, row.name);
    }

    const { core, home, token } = await agentCore(t);
    const client = await connectAgent(t, core, token);
    const file = path.join(home, 'audit.jsonl.reserve');
    fs.rmSync(file, { force: true });
    fs.writeFileSync(file, '', { mode: 0o600 });
    fs.truncateSync(file, 256 * 1024);
    assert.ok(fs.statSync(file).blocks * 512 < 256 * 1024, 'the file system keeps holes');
    const read = await client.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    assert.equal(outcomeOf(read), 'ok');
    const status = fs.statSync(file);
    assert.equal(status.size, 256 * 1024);
    assert.ok(status.blocks * 512 >= 256 * 1024, `${status.blocks} blocks`);
});

// A request made while the clock was a day ahead lapses with the life it was given once the
// clock is back, not a day later.
test('a request made while the clock was ahead is taken as made when the clock comes back',
    async (t) => {
        const { home, options, faults } = faultyHome(t);
        enableKnobs(home, { mcpApprovalWaitMilliseconds: 0 });
        const { core, token } = await agentCore(t, options, home);
        await core.result('profile.setRootOperationPolicy', {
            profileId: 'p', rootId: 'sample', deniedOperations: [],
            approvalRequiredOperations: ['filesystem.read'],
            rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
        });
        const client = await connectAgent(t, core, token);
        const day = 24 * 3600 * 1000;
        faults([], { clockOffsetMilliseconds: day });
        const asked = await client.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
        assert.equal(outcomeOf(asked), 'core_approval_pending');
        const [ahead] = (await core.state()).approvals;
        const life = Date.parse(ahead.expiresAt) - Date.parse(ahead.createdAt);
        faults([], { clockOffsetMilliseconds: 0 });
        const [back] = (await core.state()).approvals;
        assert.equal(back.id, ahead.id);
        assert.equal(back.status, 'pending');
        assert.ok(Date.parse(back.createdAt) <= Date.now(), back.createdAt);
        assert.equal(Date.parse(back.expiresAt) - Date.parse(back.createdAt), life);
    });
