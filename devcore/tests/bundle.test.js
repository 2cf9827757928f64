'use strict';

// The bundler's licence notices against the script it joins: every npm package the core's
// single executable carries is named with its version, its licence and its licence text, and
// the notices the app shows hold them.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const bundler = path.join(__dirname, '..', 'tools', 'bundle.js');
const sources = path.join(__dirname, '..', 'src');

function run(output, ...options) {
    execFileSync(process.execPath, [bundler, sources, 'main', output, ...options],
                 { stdio: ['ignore', 'ignore', 'inherit'] });
    return fs.readFileSync(output, 'utf8');
}

// The packages the script carries, read from the module table's keys.
function carriedPackages(script) {
    const folders = new Set();
    for (const match of script.matchAll(/^"([^"\n]+)": \[/gm)) {
        const file = path.resolve(sources, match[1]);
        const parts = file.split(path.sep);
        const at = parts.lastIndexOf('node_modules');
        if (at < 0) {
            continue;
        }
        const depth = parts[at + 1].startsWith('@') ? 2 : 1;
        folders.add(parts.slice(0, at + 1 + depth).join(path.sep));
    }
    return [...folders].map((folder) => ({
        folder,
        manifest: JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8')),
    }));
}

test('the notices name every package the bundle carries, with its licence text', () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bundle-'));
    try {
        for (const options of [[], ['--without-test-knobs']]) {
            const script = run(path.join(work, 'core.js'), ...options);
            const notices = run(path.join(work, 'notices.txt'), ...options, '--notices');
            const carried = carriedPackages(script);
            const names = carried.map(({ manifest }) => manifest.name);
            for (const expected of ['@modelcontextprotocol/sdk', 'zod', 'ajv', 'cross-spawn']) {
                assert.ok(names.includes(expected), `${expected} is bundled`);
            }
            const headings = [...notices.matchAll(/^(\S+) (\S+) \(npm\)$/gm)]
                .map((match) => `${match[1]} ${match[2]}`);
            assert.deepEqual(
                headings,
                carried.map(({ manifest }) => `${manifest.name} ${manifest.version}`)
                    .sort((a, b) => (a < b ? -1 : 1)));
            for (const { folder, manifest } of carried) {
                const heading = `${manifest.name} ${manifest.version} (npm)`;
                const section = notices.slice(notices.indexOf(`\n${heading}\n`));
                assert.ok(section.includes(`Licence: ${manifest.license}`), heading);
                const licence = fs.readdirSync(folder).find((name) => /^licen[cs]e/i.test(name));
                assert.ok(licence, `${manifest.name} has a licence file`);
                const firstLine = fs.readFileSync(path.join(folder, licence), 'utf8')
                    .split(/\r?\n/).find((line) => line.trim() !== '');
                assert.ok(section.includes(firstLine), `${heading} carries its licence text`);
            }
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
});

// A script beyond ASCII is decoded in full at every start of the single executable; the bundler
// writes every such character as its escape where the two mean the same, and refuses the rest.
test('the script is ASCII and its text means what the sources say', () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bundle-'));
    try {
        const script = run(path.join(work, 'core.js'));
        assert.doesNotMatch(script, /[^\x00-\x7f]/);

        const sources = path.join(work, 'sources');
        fs.mkdirSync(sources);
        fs.writeFileSync(path.join(sources, 'words.json'), '{"ellipsis": "…", "€": ["ü"]}');
        fs.writeFileSync(path.join(sources, 'main.js'), [
            '// Grüße → 🎉 */ still a comment',
            '/* ein Kommentar: “…” */',
            'const words = require(\'./words.json\');',
            'const name = \'Zoë\';',
            'const who = `Ça va, ${name} 🎉? ${`dans «${1 + 1}»`}`;',
            'const raw = String.raw`ASCII ${name} only`;',
            'const line = "a\u2028b";',
            'const pattern = /^[äöü]+\u00e9 🎉$/u;',
            'const loose = /[🎉]/;',
            'const astral = /^[🎉]$/u;',
            'process.stdout.write(JSON.stringify([words, name, who, raw, line,',
            '    pattern.test(\'äöé 🎉\'), pattern.test(\'e 🎉\'), loose.test(\'🎉\'),',
            '    astral.test(\'🎉\')]));',
            '',
        ].join('\n'));
        const joined = path.join(work, 'joined.js');
        execFileSync(process.execPath, [bundler, sources, 'main', joined],
                     { stdio: ['ignore', 'ignore', 'inherit'] });
        const text = fs.readFileSync(joined, 'utf8');
        assert.doesNotMatch(text, /[^\x00-\x7f]/);
        const [words, name, who, raw, line, matches, misses, loose, astral] =
            JSON.parse(execFileSync(process.execPath, [joined], { encoding: 'utf8' }));
        assert.deepEqual(words, { ellipsis: '…', '€': ['ü'] });
        assert.equal(name, 'Zoë');
        assert.equal(who, 'Ça va, Zoë 🎉? dans «2»');
        assert.equal(raw, 'ASCII Zoë only');
        assert.equal(line, 'a\u2028b');
        assert.deepEqual([matches, misses, loose, astral], [true, false, true, true]);
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
});

test('a module whose meaning would change in ASCII is refused', () => {
    const rows = [
        { name: 'a tag reads the raw text', source: 'const s = String.raw`é`;' },
        { name: 'a tagged template inside a template', source: 'const s = `${String.raw`é`}`;' },
        { name: 'an identifier', source: 'const café = 1;' },
        { name: 'an escaped character', source: 'const s = \'\\é\';' },
        { name: 'a space beyond ASCII', source: 'const s =\u00a01;' },
    ];
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bundle-'));
    try {
        for (const row of rows) {
            const sources = path.join(work, 'sources');
            fs.rmSync(sources, { recursive: true, force: true });
            fs.mkdirSync(sources);
            fs.writeFileSync(path.join(sources, 'main.js'), `${row.source}\n`);
            const joined = path.join(work, 'joined.js');
            fs.rmSync(joined, { force: true });
            const result = spawnSync(process.execPath, [bundler, sources, 'main', joined],
                                     { encoding: 'utf8' });
            assert.notEqual(result.status, 0, row.name);
            assert.match(result.stderr, /main\.js: /, row.name);
            assert.ok(!fs.existsSync(joined), row.name);
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
});

test('the notices the app shows hold the core\'s packages', (context) => {
    const shown = process.env.QUORVEL_APP_NOTICES;
    if (!shown) {
        context.skip('run by ctest, which names the app bundle\'s notices');
        return;
    }
    const text = fs.readFileSync(shown, 'utf8');
    assert.ok(text.startsWith('Quorvel third-party notices'));
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-bundle-'));
    try {
        const script = run(path.join(work, 'core.js'));
        for (const { manifest } of carriedPackages(script)) {
            assert.ok(text.includes(`\n${manifest.name} ${manifest.version} (npm)\n`),
                      `${manifest.name} ${manifest.version} is in the app's notices`);
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
});
