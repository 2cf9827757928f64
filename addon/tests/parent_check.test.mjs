// The broker-parent check, with real processes: a host started by a launcher signed as the
// broker passes; started by a launcher signed as something else, or by this test, it does not.
// The check runs afresh on every call: once the launcher is gone, the same host fails.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { describe, test } from 'node:test';

import {
    hostsDirectory,
    killAndWait,
    programs,
    runHost,
    teamIdentifier,
    texts,
    trustMode,
} from './support/harness.mjs';

const refused = { ok: false, class: 'Error', message: texts.untrustedParent };
const passed = { ok: true, value: true };

describe('broker-parent check', { timeout: 120_000 }, () => {
    const rows = [
        { name: 'launched by the signed broker', host: programs.core, launcher: programs.brokerLauncher, verify: passed },
        { name: 'launched by a program signed as another', host: programs.core, launcher: programs.otherLauncher, verify: refused },
        { name: 'launched by this test', host: programs.core, launcher: null, verify: refused },
        { name: 'a host outside any app, launched by the broker', host: programs.looseCore, launcher: programs.brokerLauncher, verify: passed },
    ];
    for (const row of rows) {
        test(row.name, async () => {
            const run = await runHost(row.host, 'state-integrity.mjs', [
                JSON.stringify([{ op: 'verify' }, { op: 'verify' }, { op: 'profile' }]),
            ], { launcher: row.launcher });
            assert.equal(run.status, 0, run.stderr);
            assert.deepEqual(run.results, [row.verify, row.verify, { ok: true, value: [trustMode, teamIdentifier] }]);
        });
    }

    test('a core whose broker has gone fails the next check', async () => {
        const operations = [{ op: 'verify' }, { op: 'waitLine' }, { op: 'verify' }];
        const launcher = spawn(programs.brokerLauncher, [
            programs.core,
            path.join(hostsDirectory, 'state-integrity.mjs'),
            JSON.stringify(operations),
        ], { stdio: ['pipe', 'pipe', 'inherit'] });
        const lines = readline.createInterface({ input: launcher.stdout })[Symbol.asyncIterator]();
        assert.deepEqual(JSON.parse((await lines.next()).value), passed);
        // The host keeps the pipes; only its parent ends.
        await killAndWait([launcher.pid]);
        launcher.stdin.write('go on\n');
        assert.deepEqual(JSON.parse((await lines.next()).value), refused);
        launcher.stdin.end();
    });
});
