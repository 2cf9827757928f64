'use strict';

// The data home the programs name: the desktop app's choice, from the environment, the trust
// mode and the user's home directory.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { canonicalDataHomePath, defaultDataHome } = require('../src/DataHome');

function makeDirectory(t) {
    const directory = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-cli-dh-')));
    t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
    return directory;
}

test('the data home follows the app\'s rule', (t) => {
    const home = makeDirectory(t);
    const elsewhere = makeDirectory(t);
    fs.mkdirSync(path.join(home, '.quorvel'));
    fs.symlinkSync(path.join(home, '.quorvel'), path.join(elsewhere, 'official-link'));
    fs.symlinkSync(path.join(elsewhere, 'not-yet'), path.join(elsewhere, 'dangling-link'));
    const development = path.join(home, '.quorvel-development');
    const official = path.join(home, '.quorvel');
    const rows = [
        { name: 'nothing set', mode: 'development', variable: undefined, expected: development },
        { name: 'blank variable', mode: 'development', variable: ' \n', expected: development },
        {
            name: 'official build, nothing set',
            mode: 'official',
            variable: undefined,
            expected: undefined
        },
        {
            name: 'a folder of its own',
            mode: 'development',
            variable: `${elsewhere}/data/`,
            expected: `${elsewhere}/data`
        },
        {
            name: 'trimmed, dots and doubled separators',
            mode: 'development',
            variable: ` ${elsewhere}//x/./y/../data `,
            expected: `${elsewhere}/x/data`
        },
        {
            name: 'relative to the working directory',
            mode: 'development',
            variable: 'rel/data',
            expected: `${elsewhere}/rel/data`
        },
        {
            name: 'development build named the official home',
            mode: 'development',
            variable: official,
            expected: development
        },
        {
            name: 'official home in other letter case',
            mode: 'development',
            variable: path.join(home, '.QUORVEL') + '/',
            expected: development
        },
        {
            name: 'official home through a link',
            mode: 'development',
            variable: path.join(elsewhere, 'official-link'),
            expected: development
        },
        {
            name: 'official home in an official build',
            mode: 'official',
            variable: official,
            expected: official
        },
        {
            name: 'a link to a folder not made yet',
            mode: 'development',
            variable: path.join(elsewhere, 'dangling-link', 'data'),
            expected: path.join(elsewhere, 'not-yet', 'data')
        },
        {
            name: 'an unknown mode counts as development',
            mode: 'Official',
            variable: official,
            expected: development
        },
    ];
    for (const row of rows) {
        const environment = row.variable === undefined ? {} : { MARVETH_HOME: row.variable };
        assert.equal(
            defaultDataHome({
                environment,
                trustMode: row.mode,
                homeDirectory: home,
                workingDirectory: elsewhere
            }),
            row.expected, row.name);
    }
});

test('a loop of links ends the resolution instead of the program', (t) => {
    const directory = makeDirectory(t);
    fs.symlinkSync(path.join(directory, 'b'), path.join(directory, 'a'));
    fs.symlinkSync(path.join(directory, 'a'), path.join(directory, 'b'));
    const resolved = canonicalDataHomePath(path.join(directory, 'a', 'data'));
    assert.ok(resolved.startsWith(directory), resolved);
    assert.ok(resolved.endsWith('/data'), resolved);
});
