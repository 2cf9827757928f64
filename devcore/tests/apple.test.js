'use strict';

// The Apple Calendar and Reminders methods, which reach the EventKit agent through the
// transport addon, and how the core finds, loads and does without that addon.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { CoreProcess, startCore, makeHome } = require('./support/CoreHarness');
const { Addon, addonPath } = require('../src/Addon');
const { MethodRegistry } = require('../src/MethodRegistry');
const { Params } = require('../src/Params');
const appleMethods = require('../src/methods/AppleMethods');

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

// The real addon beside the single executable: the core loads it and refuses the handshake,
// because its parent (this test) is not the signed broker.
test('with the real addon, a core not started by the broker refuses its handshake', async (t) => {
    const executable = process.env.QUORVEL_DEVCORE_EXECUTABLE;
    const addon = process.env.QUORVEL_DEVCORE_ADDON;
    if (!executable || !addon || !fs.existsSync(addon)) {
        t.skip('needs the built single executable and the built addon');
        return;
    }
    const bundle = makeHome(t);
    const placed = path.join(bundle, 'Contents', 'Helpers', 'quorvel-core');
    fs.mkdirSync(path.dirname(placed), { recursive: true });
    fs.mkdirSync(path.dirname(addonPath(placed)), { recursive: true });
    fs.copyFileSync(executable, placed);
    fs.chmodSync(placed, 0o755);
    fs.copyFileSync(addon, addonPath(placed));
    const preload = process.env.QUORVEL_DEVCORE_PRELOAD;
    const environment = preload ? { LD_PRELOAD: preload, ASAN_OPTIONS: 'detect_leaks=0' } : {};
    const core = new CoreProcess(makeHome(t), { environment, executable: placed });
    t.after(() => core.kill());
    const refusal = await core.handshake();
    assert.equal(refusal.id, 'handshake', JSON.stringify(refusal));
    assert.equal(refusal.error.code, 'core_handshake_refused');
    assert.match(refusal.error.message, /not launched by the signed Quorvel XPC broker/);
});
