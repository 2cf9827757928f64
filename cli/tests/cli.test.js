'use strict';

// quorvel-cli end to end: the signed program in a test bundle, the real broker, the development
// core and the transport addon.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Surroundings, bundleAt, run, start, testBundle, until } = require('./support/CliHarness');

const full = testBundle('Full');
const methodCount = 98;

function surroundings(t, ...bundles) {
    return new Surroundings(t, bundles.length > 0 ? bundles : [full]);
}

function parsedOutput(outcome) {
    assert.equal(outcome.status, 0, outcome.stderr);
    const value = JSON.parse(outcome.stdout);
    // Printed with a two-space indent and a final line feed.
    assert.equal(outcome.stdout, `${JSON.stringify(value, null, 2)}\n`);
    return value;
}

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
    ];
    for (const row of rows) {
        const outcome = await run(full.cli, row.args, place.environment());
        assert.equal(outcome.status, 1, `${row.name}: ${outcome.stderr}`);
        assert.equal(outcome.stdout, '', row.name);
        assert.match(outcome.stderr, new RegExp(`^${row.code}: \\S.*\\n$`), row.name);
    }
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

test('a bundle without the broker ends with status 3', async (t) => {
    const bundle = testBundle('NoBroker');
    const place = surroundings(t, bundle);
    const outcome = await run(bundle.cli, ['core.ping'], place.environment());
    assert.equal(outcome.status, 3, outcome.stderr);
    assert.equal(outcome.stdout, '');
    assert.match(outcome.stderr, /^core_broker_unavailable: \S/);
});

test('a program without its addon ends with status 3', async (t) => {
    const place = surroundings(t);
    // A hard link outside any bundle: the same signed program, with no Resources beside it.
    const loose = path.join(place.home, 'bin', 'quorvel-cli');
    fs.mkdirSync(path.dirname(loose));
    fs.linkSync(full.cli, loose);
    const outcome = await run(loose, ['core.ping'], place.environment());
    assert.equal(outcome.status, 3, outcome.stderr);
    assert.match(outcome.stderr, /^core_addon_unavailable: The transport addon is not installed/);
});

test('the broker refuses an unsigned copy of the program', async (t) => {
    const bundle = testBundle('Unsigned');
    const place = surroundings(t, bundle);
    const outcome = await run(bundle.cli, ['core.ping'], place.environment());
    assert.equal(outcome.status, 3, outcome.stderr);
    assert.match(outcome.stderr, /^core_broker_unavailable: /);
    // Refused before any handshake: no core was started for the data home.
    assert.equal(fs.existsSync(place.dataHome), false);
});

test('a handshake the broker refuses ends with status 3 and the broker\'s reason', async (t) => {
    // The broker's test core holds a request open, so its data home stays the one served.
    const bundle = testBundle('TestCore');
    const place = surroundings(t, bundle);
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    const received = path.join(place.dataHome, 'test-core-received.jsonl');
    const holder = start(bundle.cli, ['test.hold'], place.environment());
    await until(
        () => fs.existsSync(received) && fs.readFileSync(received, 'utf8').includes('"test.hold"'));
    const other = path.join(place.home, 'other-data-home');
    const refused =
        await run(bundle.cli, ['core.ping'], place.environment({ MARVETH_HOME: other }));
    assert.equal(refused.status, 3, refused.stderr);
    assert.equal(refused.stdout, '');
    assert.match(
        refused.stderr,
        /^core_broker_authentication_failed: The Quorvel broker is already serving data home /);
    assert.equal((await run(bundle.cli, ['test.release'], place.environment())).status, 0);
    assert.equal((await holder.finished).status, 0);
});

test(
    'the core makes the state-integrity record only when the bundle holds quorvel-cli',
    async (t) => {
        const withCli = surroundings(t);
        assert.deepEqual(withCli.keychainItems(), []);
        parsedOutput(await run(full.cli, ['core.ping'], withCli.environment()));
        assert.equal(withCli.keychainItems().length, 1);
        // The same record is used again, not made twice.
        parsedOutput(await run(full.cli, ['core.ping'], withCli.environment()));
        assert.equal(withCli.keychainItems().length, 1);

        const noCli = testBundle('NoCli');
        const without = surroundings(t, noCli);
        const outcome = await run(
            noCli.bridge, [],
            without.environment({ QUORVEL_MCP_TOKEN: 'mcp-token-for-the-test-0123456789' }));
        // The bridge reached a core, which could not bind the record to the missing program.
        assert.equal(outcome.status, 1, outcome.stderr);
        assert.ok(fs.existsSync(without.dataHome));
        assert.deepEqual(without.keychainItems(), []);
    });

// The app bundle's own program, with nothing preloaded: in every build the bundle carries an
// addon that its programs and the core the broker starts can load, so the core makes the
// state-integrity record.
test('the app bundle\'s quorvel-cli reaches the bundle\'s core, which loads the addon',
     async (t) => {
         const bundle = bundleAt(process.env.QUORVEL_CLI_APP_BUNDLE ?? '');
         const needed = [
             bundle.cli, bundle.broker, bundle.core, path.join(bundle.root, 'Contents/MacOS/Quorvel')
         ];
         if (!process.env.QUORVEL_CLI_APP_BUNDLE || !needed.every((file) => fs.existsSync(file))) {
             t.skip('the app bundle lacks a program; build the app to run this test');
             return;
         }
         const place = surroundings(t, bundle);
         const capabilities =
             parsedOutput(await run(bundle.cli, ['core.capabilities'], place.environment()));
         assert.equal(capabilities.methods.length, methodCount);
         assert.equal(place.keychainItems().length, 1);
     });

// The addon built with AddressSanitizer (sanitizer builds only) works in a program that has the
// sanitizer runtime preloaded; without it the program refuses the module instead of being ended
// by it. The core the broker starts never has the runtime, so it runs without the module and
// makes no record.
test('a sanitizer-built addon is used with its runtime preloaded and refused without',
     async (t) => {
         const preload = process.env.QUORVEL_CLI_PRELOAD;
         if (!preload) {
             t.skip('only sanitizer builds have a sanitizer-built addon');
             return;
         }
         const bundle = testBundle('SanitizerAddon');
         const place = surroundings(t, bundle);
         const capabilities = parsedOutput(await run(
             bundle.cli, ['core.capabilities'],
             place.environment({ LD_PRELOAD: preload, ASAN_OPTIONS: 'detect_leaks=0' })));
         assert.equal(capabilities.methods.length, methodCount);
         assert.deepEqual(place.keychainItems(), []);
         const refused = await run(bundle.cli, ['core.ping'], place.environment());
         assert.equal(refused.status, 3, refused.stderr);
         assert.match(refused.stderr, /^core_addon_unavailable: .*AddressSanitizer/);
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
