'use strict';

// The Apple Calendar and Reminders methods, which reach the EventKit agent through the
// transport addon, and how the core finds, loads and does without that addon.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { CoreProcess, startCore, makeHome } = require('./support/CoreHarness');
const { Addon, addonPath } = require('../src/Addon');
const { MethodRegistry } = require('../src/MethodRegistry');
const { Params } = require('../src/Params');
const appleMethods = require('../src/methods/AppleMethods');
const { neededLibraries } = require('../src/SanitizerRuntime');

// The bytes of a 64-bit little-endian ELF module whose dynamic section names `needed`, with
// `text` after its string table; `stringTableAddress` overrides the address the section gives it.
function elfModule({ needed, text = '', stringTableAddress }) {
    const base = 0x400000;
    const headers = 64 + 2 * 56;
    const entries = needed.length + 3;
    const tableAt = headers + entries * 16;
    const table = Buffer.from(`\0${needed.map((name) => `${name}\0`).join('')}`, 'latin1');
    const bytes = Buffer.alloc(tableAt + table.length + text.length);
    bytes.writeUInt32BE(0x7f454c46, 0);
    bytes[4] = 2;
    bytes[5] = 1;
    bytes[6] = 1;
    bytes.writeBigUInt64LE(64n, 0x20);
    bytes.writeUInt16LE(56, 0x36);
    bytes.writeUInt16LE(2, 0x38);
    const segment = (index, type, offset, size) => {
        const at = 64 + index * 56;
        bytes.writeUInt32LE(type, at);
        bytes.writeBigUInt64LE(BigInt(offset), at + 8);
        bytes.writeBigUInt64LE(BigInt(base + offset), at + 16);
        bytes.writeBigUInt64LE(BigInt(size), at + 32);
    };
    segment(0, 1, 0, bytes.length);
    segment(1, 2, headers, entries * 16);
    const tags = [];
    let nameAt = 1;
    for (const name of needed) {
        tags.push([1, nameAt]);
        nameAt += name.length + 1;
    }
    tags.push([5, stringTableAddress ?? base + tableAt], [10, table.length], [0, 0]);
    tags.forEach(([tag, value], index) => {
        bytes.writeBigInt64LE(BigInt(tag), headers + index * 16);
        bytes.writeBigUInt64LE(BigInt(value), headers + index * 16 + 8);
    });
    table.copy(bytes, tableAt);
    bytes.write(text, tableAt + table.length, 'latin1');
    return bytes;
}

const agentMethods = [
    {
        method: 'connector.appleAuthorizationStatus',
        params: { kind: 'calendar' },
        calls: 'eventKitCalendarAuthorizationStatus'
    },
    {
        method: 'connector.appleAuthorizationStatus',
        params: { kind: 'reminders' },
        calls: 'remindersAgentAuthorizationStatus'
    },
    {
        method: 'connector.requestAppleCalendarAccess',
        params: {},
        calls: 'eventKitCalendarRequestAccess'
    },
    { method: 'connector.discoverAppleCalendars', params: {}, calls: 'eventKitCalendarDiscover' },
    {
        method: 'connector.requestAppleRemindersAccess',
        params: {},
        calls: 'remindersAgentRequestAccess'
    },
    {
        method: 'connector.discoverAppleReminderLists',
        params: {},
        calls: 'remindersAgentDiscoverLists'
    },
];

// Runs one Apple method's handler against an addon whose functions are given.
async function callWith(exports, method, params) {
    const registry = new MethodRegistry();
    appleMethods.register(registry, { addon: new Addon(exports) });
    const reader = new Params(params);
    const work = registry.get(method).handler(reader);
    reader.finish();
    return work();
}

test('each method asks the agent function it stands for, and passes its data through', async () => {
    for (const row of agentMethods) {
        const called = [];
        const exports = {};
        for (const entry of agentMethods) {
            exports[entry.calls] = (...args) => {
                called.push(entry.calls);
                assert.equal(args.length, 1, 'no payload');
                args[0](JSON.stringify(
                    { data: [{ id: 'L1', title: 'Inbox', is_default: true }], ok: true }));
            };
        }
        const result = await callWith(exports, row.method, row.params);
        assert.deepEqual(called, [row.calls], row.method);
        assert.deepEqual(result, [{ id: 'L1', title: 'Inbox', is_default: true }], row.method);
    }
});

test('agent failures become coded errors', async () => {
    const rows = [
        {
            name: 'the agent\'s own failure',
            reply: '{"error":{"code":"reminders_agent_busy","message":"Busy."},"ok":false}',
            code: 'reminders_agent_busy',
            message: 'Busy.'
        },
        {
            name: 'the addon\'s transport failure',
            reply:
                '{"protocol":2,"ok":false,"error":{"code":"reminders_agent_timeout","message":"Too slow."}}',
            code: 'reminders_agent_timeout',
            message: 'Too slow.'
        },
        // A change the agent knows it did not make, because another program changed the item
        // after it was read, keeps its own code, which tells a caller to read again and retry.
        {
            name: 'a reminder changed meanwhile',
            reply: '{"error":{"code":"apple_reminder_changed","message":"Read it again."},"ok":false}',
            code: 'apple_reminder_changed',
            message: 'Read it again.'
        },
        {
            name: 'an event changed meanwhile',
            reply:
                '{"error":{"code":"apple_calendar_event_changed","message":"Read it again."},"ok":false}',
            code: 'apple_calendar_event_changed',
            message: 'Read it again.'
        },
        { name: 'not JSON', reply: 'garbage', code: 'core_agent_invalid_reply' },
        { name: 'ok without data', reply: '{"ok":true}', code: 'core_agent_invalid_reply' },
        {
            name: 'an error without a message',
            reply: '{"ok":false,"error":{"code":"x"}}',
            code: 'core_agent_invalid_reply'
        },
    ];
    for (const row of rows) {
        const exports = { remindersAgentDiscoverLists: (callback) => callback(row.reply) };
        await assert.rejects(
            callWith(exports, 'connector.discoverAppleReminderLists', {}), (error) => {
                assert.equal(error.code, row.code, row.name);
                if (row.message) {
                    assert.equal(error.message, row.message, row.name);
                }
                return true;
            });
    }
    // What the addon throws (a parent that is not the broker, a bad argument) is coded too.
    const throwing = {
        remindersAgentRequestAccess: () => {
            throw new Error('quorvel-core was not launched by the broker.');
        }
    };
    await assert.rejects(
        callWith(throwing, 'connector.requestAppleRemindersAccess', {}),
        { code: 'core_addon_error', message: 'quorvel-core was not launched by the broker.' });
    await assert.rejects(
        callWith({}, 'connector.requestAppleRemindersAccess', {}),
        { code: 'core_addon_unavailable' });
});

test('the addon is looked for in the bundle\'s Resources, and a broken one is not loaded', (t) => {
    const bundle = makeHome(t);
    const executable = path.join(bundle, 'Contents', 'Helpers', 'quorvel-core');
    assert.equal(
        addonPath(executable),
        path.join(bundle, 'Contents', 'Resources', 'app.quorvel.core-xpc-transport.node'));
    const missing = Addon.load(executable);
    assert.equal(missing.isLoaded, false);
    assert.match(missing.reason, /not installed/);

    fs.mkdirSync(path.dirname(addonPath(executable)), { recursive: true });
    fs.writeFileSync(addonPath(executable), 'not a shared object');
    assert.match(Addon.load(executable).reason, /could not be loaded/);
    // A module that needs the AddressSanitizer runtime (GCC's or clang's) would end a process
    // without it. The file is read a piece at a time: the name is found wherever it lies, across
    // the end of a piece too.
    for (const runtime of ['libasan.so.8', 'libclang_rt.asan-x86_64.so']) {
        fs.writeFileSync(addonPath(executable), `ELF ... ${runtime} ...`);
        assert.match(Addon.load(executable).reason, /AddressSanitizer/, runtime);
    }
    const piece = 64 * 1024;
    for (const at of [0, piece - 4, piece - 10, piece, 3 * piece - 5, 4 * piece + 100 - 10]) {
        const bytes = Buffer.alloc(4 * piece + 100, 0x41);
        bytes.write('libasan.so', at, 'latin1');
        fs.writeFileSync(addonPath(executable), bytes);
        assert.match(Addon.load(executable).reason, /AddressSanitizer/, `at ${at}`);
    }
    fs.writeFileSync(addonPath(executable), Buffer.alloc(4 * piece + 100, 0x41));
    assert.match(Addon.load(executable).reason, /could not be loaded/);

    // A module the loader can read is judged by the libraries its dynamic section names, not by
    // what its text holds.
    const rows = [
        { name: 'GCC\'s runtime needed', needed: ['libasan.so.8', 'libc.so.6'], refused: true },
        { name: 'clang\'s runtime needed', needed: ['libclang_rt.asan-x86_64.so'], refused: true },
        { name: 'no runtime needed', needed: ['libc.so.6'], refused: false },
        {
            name: 'the name in its text, not needed',
            needed: ['libc.so.6'],
            text: 'libasan.so.8',
            refused: false,
        },
        // Read as any other file where the dynamic section does not hold together.
        {
            name: 'a string table at no address of the module, the name in its text',
            needed: ['libc.so.6'],
            text: 'libasan.so.8',
            stringTableAddress: 0x7fff0000,
            refused: true,
        },
    ];
    for (const row of rows) {
        fs.writeFileSync(addonPath(executable), elfModule(row));
        assert.match(Addon.load(executable).reason,
                     row.refused ? /AddressSanitizer/ : /could not be loaded/, row.name);
    }
});

test('the libraries a module needs are read from its dynamic section', (t) => {
    const folder = makeHome(t);
    let written = 0;
    const writtenTemporary = (bytes) => {
        written += 1;
        const file = path.join(folder, `module-${written}`);
        fs.writeFileSync(file, bytes);
        return file;
    };
    const rows = [
        { file: process.execPath, holds: 'libc.so.6' },
        { file: process.env.QUORVEL_DEVCORE_ADDON, holds: 'libcrypto.so.3' },
    ];
    for (const { file, holds } of rows.filter((row) => row.file && fs.existsSync(row.file))) {
        assert.ok(neededLibraries(file).includes(holds), file);
    }
    const names = ['libone.so.1', 'libtwo.so.2'];
    assert.deepEqual(neededLibraries(writtenTemporary(elfModule({ needed: names }))), names);
    assert.deepEqual(neededLibraries(writtenTemporary(elfModule({ needed: [] }))), []);
    // Cut short, or not ELF at all: nothing can be told from it.
    const whole = elfModule({ needed: names });
    const pieces = [whole.subarray(0, 40), whole.subarray(0, 200), Buffer.from('#!/bin/sh\n')];
    for (const bytes of pieces) {
        assert.equal(neededLibraries(writtenTemporary(bytes)), undefined);
    }
});

test('without the addon the Apple methods answer core_addon_unavailable', async (t) => {
    const core = await startCore(t, makeHome(t));
    for (const row of agentMethods) {
        const error = await core.error(row.method, row.params);
        assert.equal(error.code, 'core_addon_unavailable', row.method);
        assert.match(error.message, /transport addon/);
    }
    assert.equal(
        (await core.error('connector.appleAuthorizationStatus', {})).code, 'core_invalid_params');
    assert.equal(
        (await core.error('connector.discoverAppleCalendars', { kind: 'calendar' })).code,
        'core_invalid_params');
});

// A bundle of the test's own holding a copy of the single executable and, beside it, the addon;
// `beforeAddon(placed)` runs between the two (to sign the copy, say). The copy's path.
function placeCore(t, executable, addon, beforeAddon = () => {}) {
    const placed = path.join(makeHome(t), 'Contents', 'Helpers', 'quorvel-core');
    fs.mkdirSync(path.dirname(placed), { recursive: true });
    fs.mkdirSync(path.dirname(addonPath(placed)), { recursive: true });
    fs.copyFileSync(executable, placed);
    fs.chmodSync(placed, 0o755);
    beforeAddon(placed);
    fs.copyFileSync(addon, addonPath(placed));
    return placed;
}

// The real addon beside the single executable, signed ad hoc as a development build's is (a
// program whose own signature cannot be read loads no library): the core loads the addon and
// refuses the handshake, because its parent (this test) is not the signed broker.
test('with the real addon, a core not started by the broker refuses its handshake', async (t) => {
    const executable = process.env.QUORVEL_DEVCORE_EXECUTABLE;
    const addon = process.env.QUORVEL_DEVCORE_ADDON;
    const tool = process.env.QUORVEL_CODESIGN_TOOL;
    if (!executable || !addon || !tool || !fs.existsSync(addon)) {
        t.skip('needs the built single executable, the built addon and quorvel-codesign');
        return;
    }
    const placed = placeCore(t, executable, addon, (file) => execFileSync(
        tool, ['sign', '--identifier', 'app.quorvel.core', file], { stdio: 'pipe' }));
    const preload = process.env.QUORVEL_DEVCORE_PRELOAD;
    const environment = preload ? { LD_PRELOAD: preload, ASAN_OPTIONS: 'detect_leaks=0' } : {};
    const core = new CoreProcess(makeHome(t), { environment, executable: placed });
    t.after(() => core.kill());
    const refusal = await core.handshake();
    assert.equal(refusal.id, 'handshake', JSON.stringify(refusal));
    assert.equal(refusal.error.code, 'core_handshake_refused');
    assert.match(refusal.error.message, /not launched by the signed Quorvel XPC broker/);
});

// A core signed with a certificate loads only an addon signed as it is: with the same leaf, for
// the addon's identifier and its bytes. Any other runs nowhere inside it; the core goes on without
// it, saying why.
test('a signed core loads only an addon signed as it is', async (t) => {
    const executable = process.env.QUORVEL_DEVCORE_EXECUTABLE;
    const addon = process.env.QUORVEL_DEVCORE_ADDON;
    const tool = process.env.QUORVEL_CODESIGN_TOOL;
    if (!executable || !addon || !tool || !fs.existsSync(addon)) {
        t.skip('needs the built single executable, the built addon and quorvel-codesign');
        return;
    }
    const keys = makeHome(t);
    const sign = (...args) => execFileSync(tool, args, { stdio: 'pipe' });
    const leafOf = (name) => {
        sign('keygen', '--out', path.join(keys, `${name}.anchor`));
        sign('issue-leaf', '--anchor-key', path.join(keys, `${name}.anchor`), '--ou', 'ABCDE12345',
             '--out', path.join(keys, `${name}.leaf`));
        return path.join(keys, `${name}.leaf`);
    };
    const leaf = leafOf('team');
    const otherLeaf = leafOf('other');
    const preload = process.env.QUORVEL_DEVCORE_PRELOAD;
    const environment = preload ? { LD_PRELOAD: preload, ASAN_OPTIONS: 'detect_leaks=0' } : {};
    const rows = [
        { name: 'signed with the same leaf', sign: (file) => sign('sign', '--identifier', 'app.quorvel.core-xpc-transport', '--leaf', leaf, file), loads: true },
        { name: 'not signed', sign: () => {}, loads: false },
        { name: 'signed ad hoc', sign: (file) => sign('sign', '--identifier', 'app.quorvel.core-xpc-transport', file), loads: false },
        { name: 'signed by another team\'s leaf', sign: (file) => sign('sign', '--identifier', 'app.quorvel.core-xpc-transport', '--leaf', otherLeaf, file), loads: false },
        { name: 'signed as another program', sign: (file) => sign('sign', '--identifier', 'app.quorvel.cli', '--leaf', leaf, file), loads: false },
        {
            name: 'changed after it was signed',
            sign: (file) => {
                sign('sign', '--identifier', 'app.quorvel.core-xpc-transport', '--leaf', leaf, file);
                fs.appendFileSync(file, Buffer.from([0]));
            },
            loads: false,
        },
    ];
    for (const row of rows) {
        const placed = placeCore(t, executable, addon,
            (core) => sign('sign', '--identifier', 'app.quorvel.core', '--leaf', leaf, core));
        row.sign(addonPath(placed));
        const core = new CoreProcess(makeHome(t), { environment, executable: placed });
        t.after(() => core.kill());
        const answer = await core.handshake();
        if (row.loads) {
            // Loaded: it finds that this test, not the signed broker, started the core.
            assert.equal(answer.error?.code, 'core_handshake_refused', row.name);
            assert.match(answer.error.message, /not launched by the signed Quorvel XPC broker/);
        } else {
            assert.equal(answer.event, 'core.ready', `${row.name}: ${JSON.stringify(answer)}`);
            const error = await core.error('connector.appleAuthorizationStatus', { kind: 'reminders' });
            assert.equal(error.code, 'core_addon_unavailable', row.name);
            assert.match(error.message, /is not signed as this program is/, row.name);
        }
        core.kill();
    }
});
