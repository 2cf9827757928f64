// The state-integrity record through the module, with real processes: hosts are signed copies
// of node inside test apps laid out like Quorvel's, started by a launcher signed as the broker,
// each with a private keychain directory.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, describe, test } from 'node:test';

import {
    privateDirectory,
    programs,
    removeDirectory,
    runHost,
    texts,
} from './support/harness.mjs';

const directories = [];
after(() => directories.forEach(removeDirectory));

function keychainDirectory() {
    const directory = privateDirectory('keychain');
    directories.push(directory);
    return path.join(directory, 'keychain');
}

async function runOperations(operations, { keychain, host = programs.core, launcher = programs.brokerLauncher }) {
    const run = await runHost(host, 'state-integrity.mjs', [JSON.stringify(operations)], {
        launcher,
        env: { QUORVEL_KEYCHAIN_DIR: keychain },
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.results.length, operations.length);
    return run.results;
}

// The keychain stand-in's file for a data home (its documented naming: the SHA-256 of the
// length-prefixed class, service and account).
function itemFile(keychain, dataHome) {
    const lengthPrefixed = (text) => `${Buffer.byteLength(text)}:${text}`;
    const name = crypto
        .createHash('sha256')
        .update(lengthPrefixed('genp') + lengthPrefixed('app.quorvel.state-integrity') + lengthPrefixed(dataHome))
        .digest('hex');
    return path.join(keychain, name);
}

// Replaces the stored data of an item the addon created, keeping its access list.
function replaceStoredData(keychain, dataHome, data) {
    const file = itemFile(keychain, dataHome);
    const item = JSON.parse(fs.readFileSync(file, 'utf8'));
    item.data = Buffer.from(data).toString('base64');
    fs.writeFileSync(file, JSON.stringify(item), { mode: 0o600 });
    return fs.readFileSync(file);
}

describe('state-integrity record', { timeout: 120_000 }, () => {
    test('first load creates the key, the second reads it, mark sets initialized', async () => {
        const keychain = keychainDirectory();
        const home = '/home/someone/.quorvel';
        const [first, second] = await runOperations([{ op: 'load', dataHome: home }, { op: 'load', dataHome: home }], { keychain });
        assert.equal(first.ok, true, first.message);
        assert.deepEqual(first.value.keys, ['key', 'initialized']);
        assert.equal(first.value.key.length, 44);
        assert.equal(Buffer.from(first.value.key, 'base64').length, 32);
        assert.equal(first.value.initialized, false);
        assert.deepEqual(second, first);

        // Another process of the same core reads the same record.
        const [marked, again, loaded] = await runOperations(
            [{ op: 'mark', dataHome: home }, { op: 'mark', dataHome: home }, { op: 'load', dataHome: home }],
            { keychain },
        );
        assert.deepEqual(marked, { ok: true, value: null });
        assert.deepEqual(again, { ok: true, value: null });
        assert.deepEqual(loaded.value, { keys: ['key', 'initialized'], key: first.value.key, initialized: true });

        // The file is named by a hash and never holds the key in a readable field name.
        assert.deepEqual(fs.readdirSync(keychain).filter((name) => !name.startsWith('.')), [path.basename(itemFile(keychain, home))]);
        assert.equal(fs.statSync(keychain).mode & 0o777, 0o700);
        assert.equal(fs.statSync(itemFile(keychain, home)).mode & 0o777, 0o600);
    });

    test('mark on a data home without a record fails with the keychain status and creates nothing', async () => {
        const keychain = keychainDirectory();
        const [marked] = await runOperations([{ op: 'mark', dataHome: '/never/loaded' }], { keychain });
        assert.equal(marked.ok, false);
        assert.equal(marked.class, 'Error');
        assert.match(marked.message, /\(status -25300\)/);
        assert.ok(!fs.existsSync(itemFile(keychain, '/never/loaded')));
    });

    test('data homes are records of their own, by their exact text', async () => {
        const keychain = keychainDirectory();
        const longest = '/' + 'd'.repeat(4095);
        const [plain, slashed, long] = await runOperations(
            [
                { op: 'load', dataHome: '/home/a/.quorvel' },
                { op: 'load', dataHome: '/home/a/.quorvel/' },
                { op: 'load', dataHome: longest },
            ],
            { keychain },
        );
        assert.notEqual(plain.value.key, slashed.value.key);
        assert.equal(long.ok, true, long.message);
    });

    test('records of another shape are refused and left untouched', async () => {
        const rows = [
            { name: 'older access-list version', data: '{"key":"k","initialized":false,"acl_version":1}', message: texts.unsupportedRecord },
            { name: 'initialized as text', data: '{"key":"k","initialized":"no","acl_version":2}', message: texts.unsupportedRecord },
            { name: 'not JSON', data: 'garbage', message: /^The data is not valid JSON/ },
        ];
        const keychain = keychainDirectory();
        for (const [index, row] of rows.entries()) {
            const home = `/home/unsupported-${index}`;
            await runOperations([{ op: 'load', dataHome: home }], { keychain });
            const before = replaceStoredData(keychain, home, row.data);
            const [load, mark] = await runOperations([{ op: 'load', dataHome: home }, { op: 'mark', dataHome: home }], { keychain });
            for (const outcome of [load, mark]) {
                assert.equal(outcome.ok, false, row.name);
                if (typeof row.message === 'string') {
                    assert.equal(outcome.message, row.message, row.name);
                } else {
                    assert.match(outcome.message, row.message, row.name);
                }
            }
            assert.deepEqual(fs.readFileSync(itemFile(keychain, home)), before, `${row.name}: unchanged`);
        }
    });

    test('only the app\'s listed programs, inside the app, reach the record', async () => {
        const keychain = keychainDirectory();
        const home = '/home/shared';
        const [created] = await runOperations([{ op: 'load', dataHome: home }], { keychain });
        assert.equal(created.ok, true);
        const rows = [
            { name: 'a program of the app that is not listed', host: programs.untrustedHost, message: /\(status -25293\)/ },
            { name: 'a host outside any app', host: programs.looseCore, message: texts.applicationNotFound },
            { name: 'an app without quorvel-cli', host: programs.coreWithoutCli, message: texts.executablesUnbound },
        ];
        for (const row of rows) {
            const outcomes = await runOperations([{ op: 'load', dataHome: home }, { op: 'mark', dataHome: home }], { keychain, host: row.host });
            for (const outcome of outcomes) {
                assert.equal(outcome.ok, false, row.name);
                if (typeof row.message === 'string') {
                    assert.equal(outcome.message, row.message, row.name);
                } else {
                    assert.match(outcome.message, row.message, row.name);
                }
            }
        }
        const [still] = await runOperations([{ op: 'load', dataHome: home }], { keychain });
        assert.deepEqual(still, created);
    });

    test('processes racing the first load all get the winner\'s key', async () => {
        const keychain = keychainDirectory();
        const runs = await Promise.all(
            Array.from({ length: 6 }, () => runOperations([{ op: 'load', dataHome: '/home/raced' }], { keychain })),
        );
        const keys = new Set(runs.map(([outcome]) => outcome.value.key));
        assert.equal(keys.size, 1);
        assert.ok(runs.every(([outcome]) => outcome.ok && outcome.value.initialized === false));
    });
});
