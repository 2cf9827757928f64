'use strict';

// quorvel-cli end to end, the owner's METHOD form: the signed program in a test bundle, the real
// broker, the development core and the transport addon. What the program prints, and how it
// ends, for what the core answers and for what it is given.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { run } = require('./support/CliHarness');
const { full, methodCount, parsedOutput, surroundings, unseen } = require('./support/CliProgram');

test('--help lists every core method without reaching the broker', async (t) => {
    const place = surroundings(t);
    const outcome = await run(full.cli, ['--help'], place.environment());
    assert.equal(outcome.status, 0, outcome.stderr);
    const methods = outcome.stdout.split('Core methods:\n')[1]
                        .split('\n')
                        .filter((line) => line.startsWith('  '))
                        .map((line) => line.trim());
    assert.equal(methods.length, methodCount);
    assert.equal(new Set(methods).size, methodCount);
    for (const name
             of ['core.ping', 'core.state.get', 'profile.setConfigurationMode',
                 'scheduledTaskRun.fail']) {
        assert.ok(methods.includes(name), name);
    }
    assert.equal(fs.existsSync(place.dataHome), false);
});

test('--help METHOD shows its parameters and where ids come from', async (t) => {
    const place = surroundings(t);
    const rows = [
        {
            method: 'profile.grantRoot',
            says: [
                'usage: quorvel-cli profile.grantRoot PARAMS_JSON\n',
                /\n {2}profileId +required +id: the agent profile\n +It takes the "id" of one /,
                'of the "accessProfiles" that "quorvel-cli core.state.get" lists.\n',
                /\n {2}rootId +required +id: the folder\n +It takes the "id" of one of the "roots"/,
            ],
        },
        {
            method: 'audit.recent',
            says: [/\n {2}limit +optional +whole number: /, /\n {2}query +optional +object: /],
        },
        {
            method: 'humanProfile.update',
            says: [/\n {2}profileId +required +id: .*\n +It takes the "id" of one of the "humanP/],
        },
        { method: 'core.ping', says: ['It takes no parameters'] },
    ];
    for (const row of rows) {
        const outcome = await run(full.cli, ['--help', row.method], place.environment());
        assert.equal(outcome.status, 0, `${row.method}: ${outcome.stderr}`);
        assert.equal(outcome.stderr, '', row.method);
        for (const expected of row.says) {
            if (typeof expected === 'string') {
                assert.ok(outcome.stdout.includes(expected), `${row.method}: ${outcome.stdout}`);
            } else {
                assert.match(outcome.stdout, expected, row.method);
            }
        }
    }
    for (const name of ['profile.grantroot', 'cli.call', '__proto__']) {
        const outcome = await run(full.cli, ['--help', name], place.environment());
        assert.equal(outcome.status, 2, name);
        assert.equal(outcome.stdout, '', name);
        assert.ok(
            outcome.stderr.includes(`"${name}" is not a core method; quorvel-cli --help lists`),
            `${name}: ${outcome.stderr}`);
    }
    assert.equal(fs.existsSync(place.dataHome), false);
});

test('core.capabilities answers protocol 2 and every method the help lists', async (t) => {
    const place = surroundings(t);
    const help = await run(full.cli, ['--help'], place.environment());
    const listed = help.stdout.split('Core methods:\n')[1]
                       .split('\n')
                       .filter((line) => line.startsWith('  '))
                       .map((line) => line.trim());
    const capabilities =
        parsedOutput(await run(full.cli, ['core.capabilities'], place.environment()));
    assert.equal(capabilities.protocol, 2);
    assert.equal(capabilities.methods.length, methodCount);
    assert.deepEqual([...capabilities.methods].sort(), [...listed].sort());
});

test('a profile made by one run is in the state that the next run reads', async (t) => {
    const place = surroundings(t);
    const created =
        parsedOutput(await run(full.cli, ['profile.create', '{"name":"x"}'], place.environment()));
    assert.equal(created.name, 'x');
    const state = parsedOutput(await run(full.cli, ['core.state.get'], place.environment()));
    const profile = state.accessProfiles.find((candidate) => candidate.id === created.id);
    assert.equal(profile?.name, 'x');
    // The core kept it in the data home the program named.
    assert.ok(
        fs.readFileSync(path.join(place.dataHome, 'config.json'), 'utf8').includes(created.id));
    const audited = state.audit.find((event) => event.action === 'profile.create');
    assert.equal(audited?.interface, 'cli');
});

test('errors of the core end with status 1 and "code: message"', async (t) => {
    const place = surroundings(t);
    const rows = [
        { name: 'unknown method', args: ['no.such.method'], code: 'core_unknown_method' },
        {
            name: 'name of the wrong kind',
            args: ['profile.create', '{"name":3}'],
            code: 'core_invalid_params'
        },
        { name: 'required name missing', args: ['profile.create'], code: 'core_invalid_params' },
        {
            name: 'parameters not an object',
            args: ['profile.create', '[1]'],
            code: 'core_invalid_params'
        },
        {
            name: 'unknown profile',
            args: ['profile.grantRoot', '{"profileId":"ghost","rootId":"r"}'],
            code: 'core_profile_not_found'
        },
        // A refusal says where to look: the path the core resolved, and where ids are listed.
        {
            name: 'a folder that is not there',
            args: ['root.addRead', `{"path":"${place.home}/not-there"}`],
            code: 'core_root_unavailable',
            says: ` Path: ${place.home}/not-there\n`
        },
        {
            name: 'no profile id',
            args: ['profile.grantRoot', '{"rootId":"r"}'],
            code: 'core_invalid_params',
            says: 'It takes the "id" of one of the "accessProfiles" that ' +
                '"quorvel-cli core.state.get" lists.'
        },
        {
            name: 'no profile id of a person',
            args: ['humanProfile.update', '{"name":"Ann","role":"viewer","workspaceIds":[]}'],
            code: 'core_invalid_params',
            says: 'It takes the "id" of one of the "humanProfiles" that'
        },
        {
            name: 'no credential id of a person',
            args: ['humanCredential.revoke', '{}'],
            code: 'core_invalid_params',
            says: '"humanCredentials"'
        },
    ];
    for (const row of rows) {
        const outcome = await run(full.cli, row.args, place.environment());
        assert.equal(outcome.status, 1, `${row.name}: ${outcome.stderr}`);
        assert.equal(outcome.stdout, '', row.name);
        assert.match(outcome.stderr, new RegExp(`^${row.code}: \\S.*\\n$`), row.name);
        if (row.says !== undefined) {
            assert.ok(outcome.stderr.includes(row.says), `${row.name}: ${outcome.stderr}`);
        }
    }
});

// What a terminal would not show apart (`unseen`) is written apart on standard output (as JSON
// escapes, the same JSON value) as on standard error, where a refusal of the core's holds the id
// it was sent as the core quotes it.
test('what a terminal would not show apart is printed apart, on either output', async (t) => {
    const place = surroundings(t);
    const spread = (word) => [...word].map((letter, index) =>
        `${letter}${unseen[index % unseen.length][1]}`).join('');
    const shownRaw = new RegExp(`[${unseen.map(([, character]) => character).join('')}]`, 'u');

    const name = spread('Notes of the owner');
    const created = await run(full.cli, ['profile.create', JSON.stringify({ name })],
                              place.environment());
    assert.equal(parsedOutput(created).name, name);
    assert.doesNotMatch(created.stdout, shownRaw);

    const profileId = spread('ghost of a profile');
    const refused = await run(
        full.cli, ['profile.grantRoot', JSON.stringify({ profileId, rootId: 'sample' })],
        place.environment());
    assert.equal(refused.status, 1, refused.stderr);
    assert.match(refused.stderr, /^core_profile_not_found: /);
    assert.doesNotMatch(refused.stderr, shownRaw);
    for (const [label, character] of unseen) {
        // One \u escape for each UTF-16 unit, as JSON writes it.
        const escaped = [...Array(character.length).keys()]
                            .map((unit) =>
                                `\\u${character.charCodeAt(unit).toString(16).padStart(4, '0')}`)
                            .join('');
        assert.ok(refused.stderr.includes(escaped), `${label}: ${refused.stderr}`);
    }
});

test('a state file the core cannot read reaches the program under its own code', async (t) => {
    const place = surroundings(t);
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    const config = path.join(place.dataHome, 'config.json');
    fs.writeFileSync(config, '{"format": 1, "roots": [');
    for (const method of ['core.state.get', 'task.create']) {
        const outcome = await run(
            full.cli, [method, method === 'task.create' ? '{"title":"T"}' : '{}'],
            place.environment());
        assert.equal(outcome.status, 1, `${method}: ${outcome.stderr}`);
        assert.match(
            outcome.stderr, /^core_state_unreadable: The core's state file config\.json .*backup/,
            method);
    }
    assert.equal(fs.readFileSync(config, 'utf8'), '{"format": 1, "roots": [');
    // Mended by the owner, the same core goes on.
    fs.rmSync(config);
    assert.equal((await run(full.cli, ['core.state.get'], place.environment())).status, 0);
});

test('usage errors end with status 2 before anything is started', async (t) => {
    const place = surroundings(t);
    const rows = [
        { name: 'no method', args: [] },
        { name: 'too many arguments', args: ['core.ping', '{}', 'extra'] },
        { name: 'an option', args: ['--verbose'] },
        { name: 'an empty method', args: [''] },
        { name: 'parameters that are not JSON', args: ['profile.create', '{"name":'] },
        {
            name: 'parameters nested too deep',
            args: ['profile.create', `${'['.repeat(5000)}${']'.repeat(5000)}`],
        },
        {
            name: 'parameters nested one level too deep',
            args: ['profile.create', `${'['.repeat(512)}${']'.repeat(512)}`],
        },
        // No reader of the protocol's takes a lone surrogate back: said here, naming where.
        {
            name: 'a lone surrogate in a value',
            args: ['profile.create', '{"id":"p","name":"a\\ud800b"}'],
            message: /^quorvel-cli: .* lone surrogate.* at "name"\n$/,
        },
        {
            name: 'a lone surrogate in a key',
            args: ['profile.create', '{"id":"p","list":[{"\\udc00":1}]}'],
            message: /^quorvel-cli: .* lone surrogate.* at "list\[0\]\.\ufffd"\n$/,
        },
        {
            name: 'parameters that are a lone surrogate',
            args: ['profile.create', '"\\udbff"'],
            message: /^quorvel-cli: .* lone surrogate\)\n$/,
        },
    ];
    for (const row of rows) {
        const outcome = await run(full.cli, row.args, place.environment());
        assert.equal(outcome.status, 2, `${row.name}: ${outcome.stderr}`);
        assert.equal(outcome.stdout, '', row.name);
        assert.match(outcome.stderr, row.message ?? /^quorvel-cli: /, row.name);
    }
    assert.equal(fs.existsSync(place.dataHome), false);
});

// The result is written in full before the program ends, also through a pipe that takes it in
// 64 KiB pieces.
test('a large result is written in full through a pipe', async (t) => {
    const place = surroundings(t);
    parsedOutput(await run(full.cli, ['core.ping'], place.environment()));
    const configPath = path.join(place.dataHome, 'config.json');
    const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    for (let index = 0; index < 200; index += 1) {
        config.roots.push({
            id: `folder-${index}`,
            name: `Folder ${index} ${'n'.repeat(600)}`,
            type: 'read',
            path: `/nowhere/${index}`,
            createdAt: '2026-01-01T00:00:00.000Z',
        });
    }
    fs.writeFileSync(`${configPath}.new`, JSON.stringify(config));
    fs.renameSync(`${configPath}.new`, configPath);

    // Through a shell's pipe: the harness's own is a socket, which takes more at once.
    const outcome = await run(
        '/bin/sh', ['-c', '"$0" core.state.get | cat', full.cli], place.environment());
    assert.ok(outcome.stdout.length > 100 * 1024, `${outcome.stdout.length}`);
    assert.equal(parsedOutput(outcome).roots.length, 200);
});

test('output that cannot be written ends with status 1', async (t) => {
    const place = surroundings(t);
    // The help is written at once; a method's result after the core has answered.
    for (const command of ['"$0" --help > /dev/full', '"$0" core.ping > /dev/full']) {
        const outcome = await run('/bin/sh', ['-c', command, full.cli], place.environment());
        assert.equal(outcome.status, 1, `${command}: ${outcome.stderr}`);
        assert.match(outcome.stderr, /^quorvel-cli: standard output cannot be written: .*ENOSPC/,
                     command);
    }
});

// A command line is readable by every user of the computer (/proc/<pid>/cmdline): parameters that
// hold a secret come from standard input or from a file of the user's alone.
test('parameters come from standard input or a private file, never a file others may touch',
    async (t) => {
        const place = surroundings(t);
        const { start } = require('./support/CliHarness');
        const piped = start(full.cli, ['profile.create', '-'], place.environment(), { input: true });
        piped.child.stdin.end('{"name":"Piped"}');
        const fromInput = await piped.finished;
        assert.equal(fromInput.status, 0, fromInput.stderr);
        assert.equal(JSON.parse(fromInput.stdout).name, 'Piped');

        const folder = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quorvel-params-'));
        t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
        const file = path.join(folder, 'params.json');
        fs.writeFileSync(file, '{"name":"From a file"}', { mode: 0o600 });
        const fromFile = await run(full.cli, ['profile.create', `@${file}`], place.environment());
        assert.equal(fromFile.status, 0, fromFile.stderr);
        assert.equal(JSON.parse(fromFile.stdout).name, 'From a file');

        const open = path.join(folder, 'open.json');
        fs.writeFileSync(open, '{"name":"Open"}', { mode: 0o644 });
        const link = path.join(folder, 'link.json');
        fs.symlinkSync(file, link);
        const fifo = path.join(folder, 'fifo');
        require('node:child_process').execFileSync('mkfifo', [fifo]);
        const big = path.join(folder, 'big.json');
        fs.writeFileSync(big, `{"name":"${'x'.repeat(1024 * 1024)}"}`, { mode: 0o600 });
        const refused = [
            [open, /readable by you alone/],
            [link, /is a symbolic link; give the file itself/],
            [fifo, /is not a regular file/],
            [folder, /is not a regular file/],
            [big, /more than 1048576 bytes/],
            [path.join(folder, 'missing.json'), /cannot be opened \(ENOENT\)/],
        ];
        for (const [given, reason] of refused) {
            const outcome = await run(full.cli, ['profile.create', `@${given}`], place.environment());
            assert.equal(outcome.status, 2, `${given}: ${outcome.stderr}`);
            assert.match(outcome.stderr, reason, given);
        }
        const listed = await run(full.cli, ['core.state.get'], place.environment());
        const names = JSON.parse(listed.stdout).accessProfiles.map((profile) => profile.name);
        assert.ok(names.includes('Piped') && names.includes('From a file'));
        assert.ok(!names.includes('Open'));
    });
