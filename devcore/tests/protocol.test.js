'use strict';

// The line protocol: handshake, readiness, pairing of responses, events, the test knobs, and
// how the process ends.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { CoreProcess, startCore, makeHome, enableKnobs, stateFiles, withLimit } =
    require('./support/CoreHarness');
const { listeningTcpSockets, pendingSignalWrapper } = require('./support/ProcessSurroundings');
const { coreMethodNames } = require('../src/CoreMethodNames');

const methodSource = path.join(__dirname, '..', '..', 'core_client', 'CoreMethod.cpp');

test('a matching handshake gets core.ready with the pid, before any response', async (t) => {
    const home = makeHome(t);
    const core = new CoreProcess(home);
    t.after(() => core.kill());
    const ready = await core.handshake();
    assert.deepEqual(
        ready,
        { protocol: 2, type: 'event', event: 'core.ready', payload: { pid: core.child.pid } });
    assert.deepEqual(await core.result('core.ping'), { pong: true });
});

// SIGUSR1 opens node's inspector, a debugger that any local user can drive. Sent before the core
// starts, it waits until node has put its handler in place, before the core's own code runs.
test('a signal waiting as the core starts opens no debugger, and the core serves on',
    { skip: !process.env.QUORVEL_DEVCORE_EXECUTABLE && 'the single executable is not built' },
    async (t) => {
        const home = makeHome(t);
        const core = new CoreProcess(home, { wrapper: pendingSignalWrapper('SIGUSR1') });
        t.after(() => core.kill());
        const ready = await core.handshake();
        assert.equal(ready.event, 'core.ready', core.stderr);
        assert.deepEqual(await core.result('core.ping'), { pong: true });
        assert.deepEqual(listeningTcpSockets(core.child.pid), []);
        core.child.kill('SIGUSR1');
        assert.deepEqual(await core.result('core.ping'), { pong: true });
        assert.deepEqual(listeningTcpSockets(core.child.pid), []);
        assert.equal(core.stderr, '');
    });

test('handshakes that are refused', async (t) => {
    const token = 'bootstrap-token-for-tests-0123456789';
    const offering = (given) => ({
        line: { protocol: 2, type: 'handshake', token: given, client_kind: 'desktop' },
        message: /token does not match/
    });
    const rows = [
        { name: 'another token', ...offering('not-the-token') },
        { name: 'the token and one character more', ...offering(`${token}0`) },
        { name: 'the token without its last character', ...offering(token.slice(0, -1)) },
        { name: 'the token with its last character changed', ...offering(`${token.slice(0, -1)}8`) },
        { name: 'the token twice', ...offering(token + token) },
        { name: 'an empty token', ...offering('') },
        {
            name: 'protocol 1',
            line: { protocol: 1, type: 'handshake', token: 'bootstrap-token-for-tests-0123456789' },
            message: /protocol 2 handshake/
        },
        {
            name: 'a request first',
            line: { protocol: 2, type: 'request', id: 'r', method: 'core.ping', params: {} },
            message: /protocol 2 handshake/
        },
        { name: 'not JSON', text: '{"protocol":2,', message: /protocol 2 handshake/},
        {
            name: 'no bootstrap token in the environment',
            token: null,
            line: { protocol: 2, type: 'handshake', token: 'bootstrap-token-for-tests-0123456789' },
            message: /without a bootstrap token/
        },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        const core = new CoreProcess(home, row.token === null ? { token: null } : {});
        t.after(() => core.kill());
        if (row.text) {
            core.sendLine(row.text);
        } else {
            core.send(row.line);
        }
        const refusal = await core.take((line) => line.type === 'response', 'the refusal');
        assert.equal(refusal.id, 'handshake', row.name);
        assert.equal(refusal.ok, false, row.name);
        assert.equal(refusal.error.code, 'core_handshake_refused', row.name);
        assert.match(refusal.error.message, row.message, row.name);
        // After a refusal nothing is served, and no state was written.
        const error = await core.error('core.state.get');
        assert.equal(error.code, 'core_not_authenticated', row.name);
        assert.deepEqual(
            stateFiles(home), {
                config: undefined,
                operations: undefined,
                audit: undefined,
                secrets: undefined,
                logos: undefined
            },
            row.name);
    }
});

test('capabilities name every method of the desktop app', async (t) => {
    const core = await startCore(t, makeHome(t));
    const capabilities = await core.result('core.capabilities');
    const expected =
        [...fs.readFileSync(methodSource, 'utf8').matchAll(/\{CoreMethod::\w+, "([^"]+)"/g)].map(
            (match) => match[1]);
    assert.equal(expected.length, 100);
    assert.equal(capabilities.protocol, 2);
    assert.deepEqual(capabilities.methods, expected);
});

test('every method of the app answers, and methods that do not exist are unknown', async (t) => {
    const core = await startCore(t, makeHome(t));
    // Empty parameters: each method answers with a result or a coded error of its own.
    for (const method of coreMethodNames.filter((name) => name !== 'core.shutdown')) {
        const response = await core.call(method, {});
        assert.notEqual(response.error?.code, 'core_not_implemented', method);
        assert.notEqual(response.error?.code, 'core_unknown_method', method);
        assert.notEqual(response.error?.code, 'core_internal_error', method);
    }
    for (const method of ['profile.delete', 'Core.Ping', 'test.emitEvent']) {
        assert.equal((await core.error(method, {})).code, 'core_unknown_method', method);
    }
});

test('malformed requests', async (t) => {
    const core = await startCore(t, makeHome(t));
    // Lines without an id cannot be answered; they are skipped and the core carries on.
    core.sendLine('not json');
    core.sendLine('[1,2]');
    core.send({ protocol: 2, type: 'request', method: 'core.ping', params: {} });
    core.send({ protocol: 2, type: 'request', id: '', method: 'core.ping', params: {} });
    const rows = [
        {
            name: 'no method',
            message: { protocol: 2, type: 'request', id: 'a', params: {} },
            code: 'core_invalid_request'
        },
        {
            name: 'protocol 3',
            message: { protocol: 3, type: 'request', id: 'b', method: 'core.ping', params: {} },
            code: 'core_invalid_request'
        },
        {
            name: 'params a list',
            message: { protocol: 2, type: 'request', id: 'c', method: 'core.ping', params: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'an unknown parameter',
            message:
                { protocol: 2, type: 'request', id: 'd', method: 'core.ping', params: { x: 1 } },
            code: 'core_invalid_params'
        },
    ];
    for (const row of rows) {
        core.send(row.message);
        const response = await core.response(row.message.id);
        assert.equal(response.ok, false, row.name);
        assert.equal(response.error.code, row.code, row.name);
    }
    assert.equal(core.lines.length, 0, 'nothing else was written');
    assert.deepEqual(await core.result('core.ping'), { pong: true });
});

test(
    'a request without params is read as an empty object; client.disconnect is answered',
    async (t) => {
        const core = await startCore(t, makeHome(t));
        core.send(
            { protocol: 2, type: 'request', id: 'no-params', method: 'core.inboxCounts.get' });
        assert.deepEqual(
            (await core.response('no-params')).result,
            { pendingApprovals: 0, unreadStatusUpdates: 0 });
        const disconnect = await core.call('client.disconnect', {}, { clientKind: 'mcp_stdio' });
        assert.equal(disconnect.ok, true);
        assert.equal(disconnect.result, null);
    });

test('the core ends when its input ends, and on core.shutdown', async (t) => {
    const first = await startCore(t, makeHome(t));
    assert.deepEqual(await first.close(), { code: 0, signal: null });

    const second = await startCore(t, makeHome(t));
    const response = await second.call('core.shutdown');
    assert.equal(response.ok, true);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
});

test('a wait ends on the processor time the core used, not on the time waited', async (t) => {
    const run = (program, args) => {
        const child = spawn(program, args, { stdio: 'ignore' });
        t.after(() => child.kill('SIGKILL'));
        return child;
    };
    const never = new Promise(() => {});
    const later = (milliseconds) =>
        new Promise((resolve) => setTimeout(() => resolve('answered'), milliseconds));
    // Not a Node process: its own start would spend the limit on a busy machine.
    const idle = run('sleep', ['600']);
    // Waiting three times the processor limit for a process that waits for its turn.
    assert.equal(
        await withLimit(later(600), 'the answer', idle.pid, { processor: 200, wall: 60000 }),
        'answered');
    const spinning = run(process.execPath, ['-e', 'for (;;) {}']);
    await assert.rejects(
        withLimit(never, 'the answer', spinning.pid, { processor: 200, wall: 600000 }),
        /^Error: no the answer after \d+ ms of the core's processor time$/);
    await assert.rejects(
        withLimit(never, 'the answer', idle.pid, { processor: 600000, wall: 300 }),
        /^Error: no the answer within 300 ms$/);
});

test('an input line over the limit is dropped, and the next one is answered', async (t) => {
    const core = await startCore(t, makeHome(t));
    core.sendLine(`{"protocol":2,"type":"request","id":"huge","method":"core.ping","params":{"x":"${
                  'x'.repeat(65 * 1024 * 1024)}"}}`);
    assert.deepEqual(await core.result('core.ping'), { pong: true });
    assert.equal(core.lines.length, 0);
    assert.match(core.stderr, /over the size limit/);
});

test('test knobs are off without the settings file, and with "enabled" false', async (t) => {
    const home = makeHome(t);
    fs.writeFileSync(
        path.join(home, 'core-test-settings.json'),
        JSON.stringify({ enabled: false, failures: { 'core.ping': { code: 'x', message: 'y' } } }));
    const core = await startCore(t, home);
    assert.deepEqual(await core.result('core.ping'), { pong: true });
    assert.equal((await core.error('test.terminate')).code, 'core_unknown_method');
    assert.equal(core.exitStatus, undefined);
});

test('a core joined without test knobs ignores the settings file', async (t) => {
    const bundler = path.join(__dirname, '..', 'tools', 'bundle.js');
    const sources = path.join(__dirname, '..', 'src');
    const rows = [
        { name: 'joined for tests', options: [], knobs: true },
        { name: 'joined for release', options: ['--without-test-knobs'], knobs: false },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        const script = path.join(home, 'quorvel-core.js');
        execFileSync(process.execPath, [bundler, sources, 'main', script, ...row.options]);
        assert.equal(fs.readFileSync(script, 'utf8').includes('core-test-settings.json'), row.knobs,
                     row.name);
        enableKnobs(home, {
            failures: { 'core.ping': { code: 'test_failure', message: 'Failed on purpose.' } },
            mcpRequestLimitMilliseconds: 1,
            approvalLifetimeMilliseconds: 1,
        });
        const core = await startCore(t, home, { script });
        if (row.knobs) {
            assert.equal((await core.error('core.ping')).code, 'test_failure', row.name);
            continue;
        }
        assert.deepEqual(await core.result('core.ping'), { pong: true }, row.name);
        assert.equal((await core.error('test.emitEvent', { event: 'x', payload: {} })).code,
                     'core_unknown_method', row.name);
        assert.equal((await core.error('test.terminate', { status: 7 })).code,
                     'core_unknown_method', row.name);
        assert.equal(core.exitStatus, undefined, row.name);
    }
});

test('a core that runs no MCP server loads neither the MCP SDK nor child processes', async (t) => {
    // Every command that finds no core running waits for one to start: what a start does not
    // need is loaded when it is first used. The sources run under node, which tells what was
    // loaded as the core answered its first request, and as it exits.
    const home = makeHome(t);
    const loaded = path.join(home, 'loaded.json');
    const preload = path.join(home, 'preload.js');
    fs.writeFileSync(preload, `let atFirstAnswer;
const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
    if (atFirstAnswer === undefined && String(chunk).includes('"type":"response"')) {
        atFirstAnswer = [...process.moduleLoadList];
    }
    return write(chunk, ...rest);
};
process.on('exit', () => require('node:fs').writeFileSync(
    ${JSON.stringify(loaded)},
    JSON.stringify({
        builtins: process.moduleLoadList, atFirstAnswer, files: Object.keys(require.cache),
    })));
`);
    const program = path.join(home, 'core.sh');
    fs.writeFileSync(program, `#!/bin/sh\nexec ${JSON.stringify(process.execPath)} -r ${
        JSON.stringify(preload)} ${JSON.stringify(path.join(__dirname, '..', 'src', 'main.js'))}\n`,
                     { mode: 0o700 });
    const core = await startCore(t, home, { executable: program });
    assert.deepEqual(await core.result('core.ping'), { pong: true });
    assert.equal(typeof await core.result('core.state.get'), 'object');
    await core.close();
    const { builtins, atFirstAnswer, files } = JSON.parse(fs.readFileSync(loaded, 'utf8'));
    assert.ok(builtins.includes('NativeModule fs'), 'the list names what was loaded');
    assert.deepEqual(builtins.filter((name) => /child_process/.test(name)), []);
    assert.deepEqual(files.filter((file) => file.includes('@modelcontextprotocol')), []);
    // Nor, before its first answer, node's performance measurement.
    const later = (name) => /^NativeModule (perf_hooks|internal\/perf\/performance)$/.test(name);
    assert.deepEqual(atFirstAnswer.filter(later), []);
});

test('test knobs: fail a method, delay a reply, emit an event, terminate', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    enableKnobs(home, {
        failures: { 'task.create': { code: 'test_failure', message: 'Failed on purpose.' } },
        delays: { 'core.ping': 300 },
    });
    const failed = await core.error('task.create', { title: 'A task' });
    assert.deepEqual(failed, { code: 'test_failure', message: 'Failed on purpose.' });
    assert.equal((await core.state()).tasks.length, 0, 'a failed method changes nothing');

    // The delayed reply comes after the reply to a later request: responses pair by id only.
    const slow = core.request('core.ping');
    const fast = core.request('core.inboxCounts.get');
    const first = await core.take((line) => line.type === 'response', 'a response');
    assert.equal(first.id, fast);
    assert.deepEqual((await core.response(slow)).result, { pong: true });

    const url = 'https://accounts.example.com/authorize?state=1';
    assert.equal(
        await core.result(
            'test.emitEvent',
            { event: 'oauth.openExternalUrl', payload: { url, request_id: 'r-1' } }),
        null);
    assert.deepEqual(
        (await core.event('oauth.openExternalUrl')).payload, { url, request_id: 'r-1' });
    // An event nested deeper than the broker reads is not sent at all, and the core goes on.
    let deep = [];
    for (let level = 0; level < 600; level += 1) {
        deep = [deep];
    }
    assert.equal(
        await core.result('test.emitEvent', { event: 'deep.event', payload: { deep } }), null);
    assert.deepEqual((await core.result('core.ping')), { pong: true });
    assert.equal(core.lines.filter((line) => line.event === 'deep.event').length, 0);

    core.request('test.terminate', { status: 7 });
    assert.deepEqual(await core.exited, { code: 7, signal: null });
});

test('how deep a value nests is counted from the value itself, whatever holds it', () => {
    const { nestsDeeperThan } = require('../src/Nesting');
    let deep = 0;
    for (let level = 0; level < 100000; ++level) {
        deep = level % 2 === 0 ? [deep] : { member: deep };
    }
    const ownProto = JSON.parse('{"__proto__":[[1]]}');
    const rows = [
        ['a text', 'x', 0, false],
        ['null', null, 0, false],
        ['an empty object at its limit', {}, 1, false],
        ['an object past a limit of 0', {}, 0, true],
        ['arrays three deep at 3', [[[1]]], 3, false],
        ['arrays three deep at 2', [[[1]]], 2, true],
        ['deep under a later member', { a: 1, b: [2], c: { d: [[3]] } }, 3, true],
        ['an own "__proto__" member', ownProto, 3, false],
        ['an own "__proto__" member past the limit', ownProto, 2, true],
        ['100,000 levels, without overflowing', deep, 512, true],
    ];
    for (const [label, value, limit, expected] of rows) {
        assert.equal(nestsDeeperThan(value, limit), expected, label);
    }
});

test('a value\'s bounds are told as its written text and its nesting would tell them', () => {
    const { exceedsBounds } = require('../src/Nesting');
    const exactBytes = (value) => Buffer.byteLength(JSON.stringify(value), 'utf8');
    // Values whose text is much longer than their texts' UTF-8 (escapes) or hard to foresee.
    const rows = [
        ['plain text', { content: [{ type: 'text', text: 'Echo: bench' }] }],
        ['control characters, each written as an escape', { text: '\u0001'.repeat(300) }],
        ['quotes, backslashes and line feeds', ['"\\\n'.repeat(200)]],
        ['lone surrogates, written as escapes', { ['\ud800']: '\udfff'.repeat(100) }],
        ['a well-formed pair and other scripts', ['😀 ünïcödé ✓'.repeat(50)]],
        ['numbers whose text is longer than their source', [1e20, -1.7976931348623157e+308, 5e-324]],
        ['literals and an own "__proto__" member', JSON.parse('{"__proto__":[true,false,null]}')],
        ['a text alone', 'x'.repeat(1000)],
    ];
    for (const [label, value] of rows) {
        const size = exactBytes(value);
        assert.equal(exceedsBounds(value, 512, size), undefined, `${label}: at its size`);
        assert.equal(exceedsBounds(value, 512, size - 1), 'large', `${label}: one byte over`);
    }
    let deep = 0;
    for (let level = 0; level < 100000; ++level) {
        deep = level % 2 === 0 ? [deep] : { member: deep };
    }
    // Too deep is told before too large, and a value of any depth is looked at safely.
    assert.equal(exceedsBounds([[[1]]], 2, 0), 'deep');
    assert.equal(exceedsBounds([[[1]]], 3, 7), undefined);
    assert.equal(exceedsBounds(deep, 480, 1), 'deep');
});

test('the lines of one turn go out in one write, in order, before the next turn', async () => {
    const { TurnWriter } = require('../src/TurnWriter');
    const writes = [];
    const writer = new TurnWriter((text) => writes.push(text));
    writer.line('first');
    await Promise.resolve();
    writer.line('second');
    queueMicrotask(() => writer.line('third'));
    await new Promise((resolve) => setImmediate(resolve));
    writer.line('next turn');
    assert.deepEqual(writes, ['first\nsecond\nthird\n']);
    // What is still pending as the process exits is written there.
    writer.flush();
    writer.flush();
    assert.deepEqual(writes, ['first\nsecond\nthird\n', 'next turn\n']);
});
