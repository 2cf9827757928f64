'use strict';

// The bundler's licence notices against the script it joins: every npm package the core's
// single executable carries is named with its version, its licence and its licence text, and
// the notices the app shows hold them.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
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
