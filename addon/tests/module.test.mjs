// The module's shape, and every bad call as one table: what it throws (class and text) and
// whether the broker-parent check ran first, seen from a host started by a launcher signed as
// the broker and from one that was not.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import {
    addonPath,
    agentUnavailableReply,
    loadAddon,
    privateDirectory,
    programs,
    removeDirectory,
    runProgram,
    hostsDirectory,
    teamIdentifier,
    texts,
    trustMode,
} from './support/harness.mjs';

const exportNames = [
    'start',
    'send',
    'close',
    'verifyBrokerParent',
    'brokerTrustMode',
    'brokerExpectedTeamID',
    'loadStateIntegrityMaterial',
    'markStateIntegrityInitialized',
    'eventKitCalendarAuthorizationStatus',
    'eventKitCalendarRequestAccess',
    'eventKitCalendarDiscover',
    'eventKitCalendarList',
    'eventKitCalendarSearch',
    'eventKitCalendarRead',
    'eventKitCalendarCreate',
    'eventKitCalendarUpdate',
    'eventKitCalendarDelete',
    'remindersAgentAuthorizationStatus',
    'remindersAgentRequestAccess',
    'remindersAgentDiscoverLists',
    'remindersAgentListLists',
    'remindersAgentSearch',
    'remindersAgentCreate',
    'remindersAgentComplete',
];

const agentFunctionsWithPayload = new Set([
    'eventKitCalendarList',
    'eventKitCalendarSearch',
    'eventKitCalendarRead',
    'eventKitCalendarCreate',
    'eventKitCalendarUpdate',
    'eventKitCalendarDelete',
    'remindersAgentSearch',
    'remindersAgentCreate',
    'remindersAgentComplete',
]);

describe('module', () => {
    test('exports the 24 functions in their fixed order', () => {
        const addon = loadAddon();
        assert.deepEqual(Object.getOwnPropertyNames(addon), exportNames);
        for (const name of exportNames) {
            assert.equal(typeof addon[name], 'function', name);
        }
        assert.equal(addon.brokerTrustMode(), trustMode);
        assert.equal(addon.brokerExpectedTeamID('ignored', 1), teamIdentifier);
    });

    test('leaves only the two Node-API entry points visible in the module file', () => {
        const listed = spawnSync('nm', ['--dynamic', '--defined-only', addonPath], { encoding: 'utf8' });
        assert.equal(listed.status, 0, listed.stderr);
        const symbols = listed.stdout
            .split('\n')
            .map((line) => line.trim().split(/\s+/))
            .filter((fields) => fields.length === 3 && /[TDBRVW]/.test(fields[1]))
            .map((fields) => fields[2].replace(/@.*$/, ''))
            .filter((name) => !/^(_init|_fini|_edata|_end|__bss_start)$/.test(name));
        assert.deepEqual(symbols.sort(), ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
    });

    test('loads again in the same process and in a worker', async () => {
        const { Worker } = await import('node:worker_threads');
        const first = loadAddon();
        const second = loadAddon();
        assert.deepEqual(Object.getOwnPropertyNames(second), exportNames);
        assert.equal(first.brokerTrustMode(), second.brokerTrustMode());
        const worker = new Worker(
            `const m = { exports: {} }; process.dlopen(m, process.env.QUORVEL_ADDON);
             require('node:worker_threads').parentPort.postMessage(Object.getOwnPropertyNames(m.exports));`,
            { eval: true },
        );
        // Listened for from the start: a worker that ends quickly can emit its exit in the same
        // turn as its message.
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        const names = await new Promise((resolve, reject) => {
            worker.once('message', resolve);
            worker.once('error', reject);
        });
        assert.deepEqual(names, exportNames);
        await exited;
    });
});

const fn = { function: true };
const str = (text) => ({ string: text });
const repeat = (text, count) => ({ repeat: text, count });
const num = (value) => ({ number: value });

// Each row: the call, then what it does in a host whose parent is not the broker (`outside`)
// and in one started by the broker (`inside`). A throw is [class, text]; `returns` gives the
// return value; `reply` means it returns undefined and its callback gets the agent's reply.
function thrown(errorClass, text) {
    return { throws: [errorClass, text] };
}
const parentRefused = thrown('Error', texts.untrustedParent);
const dataHomeError = thrown('TypeError', texts.dataHomeRequired);
const agentArguments = thrown('Error', texts.agentArguments);
const agentPayload = thrown('Error', texts.agentPayload);
const reply = { reply: true };

const rows = [
    { name: 'start without arguments', fn: 'start', args: [], both: thrown('Error', texts.startArguments) },
    { name: 'start with one function', fn: 'start', args: [fn], both: thrown('Error', texts.startArguments) },
    { name: 'start with a number', fn: 'start', args: [fn, num(1)], both: thrown('Error', texts.startArguments) },
    { name: 'start with three functions', fn: 'start', args: [fn, fn, fn], both: thrown('Error', texts.startArguments) },
    { name: 'send before start', fn: 'send', args: [str('{}')], both: thrown('Error', texts.notStarted) },
    { name: 'send without arguments', fn: 'send', args: [], both: thrown('Error', texts.notStarted) },
    { name: 'close before start, with arguments', fn: 'close', args: [num(1), num(2)], both: { returns: { type: 'undefined' } } },
    { name: 'close again', fn: 'close', args: [], both: { returns: { type: 'undefined' } } },
    { name: 'trust mode ignores arguments', fn: 'brokerTrustMode', args: [num(1)], both: { returns: { type: 'string', value: trustMode } } },
    { name: 'verify the parent', fn: 'verifyBrokerParent', args: [], outside: parentRefused, inside: { returns: { type: 'boolean', value: true } } },
    { name: 'load without a data home', fn: 'loadStateIntegrityMaterial', args: [], outside: parentRefused, inside: dataHomeError },
    { name: 'load with two arguments', fn: 'loadStateIntegrityMaterial', args: [str('a'), str('b')], outside: parentRefused, inside: dataHomeError },
    { name: 'load with an empty data home', fn: 'loadStateIntegrityMaterial', args: [str('')], outside: parentRefused, inside: dataHomeError },
    { name: 'load with a number', fn: 'loadStateIntegrityMaterial', args: [num(42)], outside: parentRefused, inside: dataHomeError },
    { name: 'load with 4,097 bytes', fn: 'loadStateIntegrityMaterial', args: [repeat('x', 4097)], outside: parentRefused, inside: dataHomeError },
    { name: 'mark without a data home', fn: 'markStateIntegrityInitialized', args: [], outside: parentRefused, inside: dataHomeError },
    { name: 'mark with a number', fn: 'markStateIntegrityInitialized', args: [num(1)], outside: parentRefused, inside: dataHomeError },
    { name: 'search with only a callback', fn: 'remindersAgentSearch', args: [fn], both: agentArguments },
    { name: 'search whose callback is a string', fn: 'remindersAgentSearch', args: [str('{}'), str('cb')], both: agentArguments },
    { name: 'search with a third argument', fn: 'remindersAgentSearch', args: [str('{}'), fn, fn], both: agentArguments },
    { name: 'list lists with a payload', fn: 'remindersAgentListLists', args: [str('{}'), fn], both: agentArguments },
    { name: 'list lists without a callback', fn: 'remindersAgentListLists', args: [], both: agentArguments },
    { name: 'calendar list without a payload', fn: 'eventKitCalendarList', args: [fn], both: agentArguments },
    { name: 'search with a number payload', fn: 'remindersAgentSearch', args: [num(42), fn], outside: parentRefused, inside: agentPayload },
    { name: 'search with an empty payload', fn: 'remindersAgentSearch', args: [str(''), fn], outside: parentRefused, inside: agentPayload },
    { name: 'search with 131,073 bytes', fn: 'remindersAgentSearch', args: [repeat('x', 131073), fn], outside: parentRefused, inside: agentPayload },
    { name: 'search with 131,072 bytes', fn: 'remindersAgentSearch', args: [repeat('x', 131072), fn], outside: parentRefused, inside: reply },
    { name: 'create with 131,072 bytes of two-byte characters', fn: 'remindersAgentCreate', args: [repeat('é', 65536), fn], outside: parentRefused, inside: reply },
    { name: 'create with one byte more', fn: 'remindersAgentCreate', args: [str('é'.repeat(65536) + 'x'), fn], outside: parentRefused, inside: agentPayload },
    ...exportNames
        .filter((name) => /^(eventKit|remindersAgent)/.test(name))
        .map((name) => ({
            name: `${name} called correctly`,
            fn: name,
            args: agentFunctionsWithPayload.has(name) ? [str('{"list_id":"x"}'), fn] : [fn],
            outside: parentRefused,
            inside: reply,
        })),
];

function expectationFor(row, where) {
    return row.both ?? row[where];
}

function check(row, result, where) {
    const expected = expectationFor(row, where);
    const label = `${row.name} (${where})`;
    if (expected.throws) {
        assert.ok(result.threw, `${label}: expected a throw, got ${JSON.stringify(result.returned)}`);
        assert.deepEqual([result.threw.class, result.threw.message], expected.throws, label);
        assert.equal(result.threw.code, null, `${label}: plain errors carry no code`);
        assert.deepEqual(result.callbacks, [], `${label}: no callback after a throw`);
    } else if (expected.reply) {
        assert.equal(result.threw, undefined, `${label}: ${JSON.stringify(result.threw)}`);
        assert.deepEqual(result.returned, { type: 'undefined' }, label);
        assert.deepEqual(result.callbacks, [[agentUnavailableReply]], `${label}: one call, one string`);
    } else {
        assert.equal(result.threw, undefined, `${label}: ${JSON.stringify(result.threw)}`);
        assert.deepEqual(result.returned, expected.returns, label);
    }
}

describe('argument errors', () => {
    let keychain;
    before(() => {
        keychain = privateDirectory('keychain');
    });
    after(() => removeDirectory(keychain));

    const table = rows.map((row) => ({ fn: row.fn, args: row.args }));
    const input = JSON.stringify(table);

    for (const [where, launcher] of [
        ['outside', null],
        ['inside', programs.brokerLauncher],
    ]) {
        test(`every bad call, in a host ${where} the broker`, async () => {
            const run = await runProgram(programs.core, [`${hostsDirectory}/call-table.mjs`], {
                launcher,
                input,
                env: { QUORVEL_KEYCHAIN_DIR: `${keychain}/${where}` },
            });
            assert.equal(run.status, 0, run.stderr);
            const [results] = run.results;
            assert.equal(results.length, rows.length);
            rows.forEach((row, index) => check(row, results[index], where));
        });
    }

    test('a parent signed as another program counts as outside', async () => {
        const run = await runProgram(programs.core, [`${hostsDirectory}/call-table.mjs`], {
            launcher: programs.otherLauncher,
            input: JSON.stringify([{ fn: 'verifyBrokerParent', args: [] }]),
        });
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(run.results[0][0].threw, { class: 'Error', message: texts.untrustedParent, code: null });
    });
});
