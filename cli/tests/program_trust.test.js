'use strict';

// quorvel-cli end to end, what the programs trust: bundles without the broker or the addon, an
// unsigned copy, an environment that names code to run, a handshake the broker refuses, the
// state-integrity record, the app bundle's own program and the sanitizer-built addon.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { bundleAt, killAndWait, processesOf, run, start, testBundle, until } =
    require('./support/CliHarness');
const { full, methodCount, parsedOutput, surroundings } = require('./support/CliProgram');

// Whether the process has a socket open (the program's connection to the broker).
function hasSocket(pid) {
    try {
        return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
            try {
                return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:');
            } catch {
                return false;
            }
        });
    } catch {
        return false;
    }
}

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

// The addon runs inside the program before the broker looks at it again: a program that cannot
// read its own signature loads none, or the addon could put a signature back and be admitted.
test('a copy of the program whose own signature cannot be read loads no addon', async (t) => {
    const unsigned = testBundle('Unsigned');
    const cases = [
        ['unsigned', unsigned, undefined],
        ['its signature removed', full, (file) => fs.rmSync(file)],
        ['its signature padded past 64 KiB',
         full, (file) => fs.appendFileSync(file, ' '.repeat(64 * 1024))],
        ['its signature a folder', full, (file) => {
            fs.rmSync(file);
            fs.mkdirSync(file);
        }],
    ];
    for (const [name, source, spoil] of cases) {
        const bundle = spoil === undefined ? source : copiedBundle(t, source);
        if (spoil !== undefined) {
            spoil(`${bundle.cli}.qsig`);
        }
        const place = surroundings(t, bundle);
        const outcome = await run(bundle.cli, ['core.ping'], place.environment());
        assert.equal(outcome.status, 3, `${name}: ${outcome.stderr}`);
        assert.match(outcome.stderr,
                     /^core_addon_unavailable: .*this program('s own signature cannot be read| has no signature of its own)/,
                     name);
        // Refused before any handshake: no core was started for the data home.
        assert.equal(fs.existsSync(place.dataHome), false, name);
    }
});

// A copy of `bundle` in a folder of the test's: its executables hard-linked, every other file
// (the signatures among them) copied, so that changing one changes nothing of the original.
function copiedBundle(t, bundle) {
    const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quorvel-bundle-'));
    t.after(() => fs.rmSync(root, { recursive: true, force: true }));
    const target = path.join(root, path.basename(bundle.root));
    const copy = (from, to) => {
        const status = fs.lstatSync(from);
        if (status.isDirectory()) {
            fs.mkdirSync(to);
            for (const entry of fs.readdirSync(from)) {
                copy(path.join(from, entry), path.join(to, entry));
            }
        } else if (status.isFile() && (status.mode & 0o111) !== 0) {
            fs.linkSync(from, to);
        } else {
            fs.copyFileSync(from, to);
        }
    };
    copy(bundle.root, target);
    return bundleAt(target);
}

test('the signed programs run no code their environment names', async (t) => {
    const place = surroundings(t);
    const marker = path.join(place.home, 'ran');
    const module = path.join(place.home, 'planted.js');
    fs.writeFileSync(module, `require('node:fs').appendFileSync(${JSON.stringify(marker)}, 'x');\n`);
    // Honoured, it would end the program at its start: the provider it loads does not exist.
    const configuration = path.join(place.home, 'openssl.cnf');
    fs.writeFileSync(configuration, [
        'nodejs_conf = start', '[start]', 'providers = providers', '[providers]',
        'planted = planted', '[planted]', `module = ${path.join(place.home, 'planted.so')}`,
        'activate = 1', '',
    ].join('\n'));
    const hostile = place.environment({
        NODE_OPTIONS: `--require ${module}`,
        OPENSSL_CONF: configuration,
    });
    const programs = [
        { name: 'quorvel-cli', program: full.cli, args: ['core.ping'] },
        { name: 'quorvel-mcp-stdio', program: full.bridge, args: [] },
        { name: 'quorvel-core', program: full.core, args: [] },
    ];
    for (const { name, program, args } of programs) {
        const outcome = await run(program, args, hostile);
        assert.equal(outcome.signal, null, `${name}: ${outcome.stderr}`);
        assert.equal(fs.existsSync(marker), false, name);
        if (name === 'quorvel-cli') {
            assert.equal(outcome.status, 0, outcome.stderr);
        }
    }
});

// The broker's test core holds a request open, so its data home stays the one served until the
// test releases it: a command for another data home waits in line for that core to end, and is
// refused only once it has waited as long as the broker lets it.
for (const row of [
    { name: 'is served once the other core has ended', waitMilliseconds: '60000', released: true },
    { name: 'ends with status 3 and the broker\'s reason', waitMilliseconds: '1', released: false },
]) {
    test(`a command for another data home ${row.name}`, async (t) => {
        const bundle = testBundle('TestCore');
        const place = surroundings(t, bundle);
        fs.mkdirSync(place.dataHome, { mode: 0o700 });
        const received = path.join(place.dataHome, 'test-core-received.jsonl');
        // The first program launches the broker, with the environment it passes on.
        const environment = (extra) => place.environment(
            { QUORVEL_BROKER_DATA_HOME_WAIT_MS: row.waitMilliseconds, ...extra });
        const holder = start(bundle.cli, ['test.hold'], environment());
        await until(() => fs.existsSync(received) &&
                        fs.readFileSync(received, 'utf8').includes('"test.hold"'),
                    holder);
        const other = path.join(place.home, 'other-data-home');
        fs.mkdirSync(other, { mode: 0o700 });
        place.beforeEnd(() => killAndWait(processesOf(bundle.core, `MARVETH_HOME=${other}`)));
        const waiting = start(bundle.cli, ['core.ping'], environment({ MARVETH_HOME: other }));
        if (row.released) {
            // Its handshake is with the broker (or on its way) before the other core is let go.
            await until(() => hasSocket(waiting.child.pid), waiting);
        } else {
            const refused = await waiting.finished;
            assert.equal(refused.status, 3, refused.stderr);
            assert.equal(refused.stdout, '');
            assert.match(refused.stderr, new RegExp(
                '^core_broker_authentication_failed: ' +
                'The Quorvel broker is already serving data home '));
        }
        assert.equal((await run(bundle.cli, ['test.release'], environment())).status, 0);
        assert.equal((await holder.finished).status, 0);
        if (row.released) {
            const served = await waiting.finished;
            assert.equal(served.status, 0, served.stderr);
            assert.match(fs.readFileSync(path.join(other, 'test-core-received.jsonl'), 'utf8'),
                         /"core\.ping"/);
        }
    });
}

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
