// The broker transport against the real broker and the broker's test core. This file runs in
// a copy of node signed as app.quorvel.cli inside a test bundle that holds the broker and the
// test core, so the module loaded here is a client the broker accepts. Scenarios that need
// another identity, their own broker or a fake broker run in child hosts.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Worker } from 'node:worker_threads';

import {
    Recorder,
    endServices,
    handshake,
    ipcDirectory,
    killAndWait,
    loadAddon,
    privateDirectory,
    programs,
    removeDirectory,
    request,
    runHost,
    servicesOf,
    texts,
} from './support/harness.mjs';

// Every broker this file causes to be launched listens in the harness's private socket
// directory (or a child host's own), and only there.
const dataHome = privateDirectory('home');
const addon = loadAddon();
const directories = [dataHome];

function brokers() {
    return servicesOf(programs.transportBroker, ipcDirectory);
}

function parse(text) {
    return JSON.parse(text);
}

function errorOf(text) {
    const message = parse(text);
    return { id: message.id, code: message.error?.code, message: message.error?.message };
}

// The broker marks the client that started a core as authenticated only after it has pushed
// the core's ready event, and the transport reports nothing for an accepted handshake; so
// after the ready event a probe request tells when requests are taken. Probe ids start with
// "probe-" and are left out where a test compares what was delivered.
let probes = 0;
async function authenticate(recorder, home) {
    const start = recorder.messages.length;
    addon.send(handshake({ dataHome: home }));
    const settled = (text) => parse(text).event === 'core.ready' || parse(text).id === 'handshake';
    await recorder.until((r) => r.messages.slice(start).some(settled));
    const refusal = recorder.messages.slice(start).map(parse).find((message) => message.id === 'handshake');
    assert.equal(refusal, undefined, `handshake refused: ${JSON.stringify(refusal)}`);
    for (;;) {
        const id = `probe-${(probes += 1)}`;
        addon.send(request(id, 'test.echo'));
        const response = await recorder.untilResponse(id);
        if (response.ok) {
            return;
        }
        assert.equal(response.error.code, 'core_not_authenticated');
    }
}

function withoutProbes(texts) {
    return texts.filter((text) => !String(parse(text).id).startsWith('probe-'));
}

// A child host with its own socket directory (and so its own broker), cleaned up afterwards.
async function inOwnBroker(host, broker, steps, { home } = {}) {
    const ownIpc = privateDirectory('ipc-child');
    directories.push(ownIpc);
    try {
        const run = await runHost(host, 'transport-session.mjs', [JSON.stringify(steps)], {
            env: { QUORVEL_IPC_DIR: ownIpc },
        });
        return run;
    } finally {
        await endServices(broker, ownIpc);
    }
}

after(async () => {
    addon.close();
    await endServices(programs.transportBroker, ipcDirectory);
    directories.forEach(removeDirectory);
});

describe('broker transport', { timeout: 120_000 }, () => {
    let recorder;

    test('answers messages that are not JSON objects itself, without reaching the broker', async () => {
        recorder = new Recorder();
        assert.equal(addon.start(recorder.onMessage, recorder.onError), undefined);
        // A refused request that names its id is answered for that id, so that its caller
        // hears of it at once.
        const deep = '['.repeat(600) + ']'.repeat(600);
        const rows = [
            { name: 'empty', text: '', id: 'unknown' },
            { name: 'array', text: '[1]', id: 'unknown' },
            { name: 'number', text: '42', id: 'unknown' },
            { name: 'cut off without an id', text: '{"type":"request"', id: 'unknown' },
            { name: 'null', text: 'null', id: 'unknown' },
            {
                name: 'lone surrogate escape',
                text: request('cli-surrogate', 'test.echo', { t: 'a\ud800b' }),
                id: 'cli-surrogate',
            },
            {
                name: 'nesting beyond the limit before the id',
                text: `{"protocol":2,"type":"request","params":${deep},"id":"cli-deep","method":"test.echo"}`,
                id: 'cli-deep',
            },
            {
                name: 'number that is not finite',
                text: '{"protocol":2,"type":"request","id":"cli-infinite","method":"test.echo","params":{"n":1e400}}',
                id: 'cli-infinite',
            },
        ];
        for (const row of rows) {
            assert.equal(addon.send(row.text), undefined, row.name);
        }
        await recorder.until((r) => r.messages.length === rows.length);
        rows.forEach((row, index) => {
            assert.deepEqual(parse(recorder.messages[index]), {
                protocol: 2,
                type: 'response',
                id: row.id,
                ok: false,
                error: { code: 'invalid_core_request', message: 'Core message must be valid JSON.', resolved_path: null },
            }, row.name);
        });
        assert.deepEqual(recorder.extraArguments, [], 'each callback call carries exactly one string');
        // Nothing was sent, so nothing was launched.
        assert.deepEqual(brokers(), []);
    });

    test('throws for bad calls while started', () => {
        assert.throws(() => addon.start(recorder.onMessage, recorder.onError), { message: texts.alreadyStarted });
        assert.throws(() => addon.send(), { message: texts.notStarted });
        assert.throws(() => addon.send('{}', '{}'), { message: texts.notStarted });
        assert.throws(() => addon.send(42), { message: texts.messageInvalid });
        assert.throws(() => addon.send({}), { message: texts.messageInvalid });
    });

    test('a request before the handshake is answered by the broker', async () => {
        addon.send(request('early-1', 'test.echo'));
        const response = await recorder.untilResponse('early-1');
        assert.equal(response.error.code, 'core_not_authenticated');
        assert.equal(brokers().length, 1, 'the first message launched the broker');
    });

    test('an accepted handshake delivers nothing but the core\'s ready event', async () => {
        const before = recorder.messages.length;
        await authenticate(recorder, dataHome);
        addon.send(request('after-handshake', 'test.echo', { value: 1 }));
        const echoed = await recorder.untilResponse('after-handshake');
        assert.equal(echoed.ok, true);
        assert.equal(echoed.result.client_kind, 'cli');
        const delivered = withoutProbes(recorder.messages.slice(before)).map(parse);
        assert.deepEqual(
            delivered.map((message) => message.event ?? message.id),
            ['core.ready', 'after-handshake'],
        );
        assert.deepEqual(recorder.errors, []);
    });

    test('hands replies on byte for byte', async () => {
        const raw =
            '{"type":"response",  "id":"raw-1","protocol":2.0,"ok":true,' +
            '"result":{"z":"\\u00e9\\/x","a":[1.0, 2e3, -0.0],"text":"\u00e9\u{1F600}"}}';
        addon.send(request('raw-1', 'test.raw', { text: raw }));
        await recorder.untilResponse('raw-1');
        assert.ok(recorder.messages.includes(raw), 'the core\'s exact line arrives');
    });

    test('keeps request ids as the broker rules them', async () => {
        addon.send(request('dup', 'test.hold'));
        addon.send(request('dup', 'test.hold'));
        const duplicate = await recorder.untilResponse('dup');
        assert.deepEqual(errorOf(JSON.stringify(duplicate)), {
            id: 'dup',
            code: 'duplicate_core_request',
            message: 'Duplicate quorvel-core request id: dup.',
        });
        const countBefore = recorder.messages.length;
        addon.send(request('release-1', 'test.release'));
        await recorder.untilResponse('release-1');
        const after = recorder.messages.slice(countBefore).map(parse);
        assert.deepEqual(after.map((m) => [m.id, m.result]), [
            ['dup', 'released'],
            ['release-1', 'done'],
        ]);
        // Without a usable id the broker answers for "unknown".
        const unknownBefore = recorder.messages.length;
        addon.send(JSON.stringify({ protocol: 2, type: 'request', id: 7, method: 'test.echo' }));
        await recorder.until((r) => r.messages.length > unknownBefore);
        assert.deepEqual(errorOf(recorder.messages[unknownBefore]), {
            id: 'unknown',
            code: 'invalid_core_request',
            message: 'The Quorvel core request is invalid.',
        });
    });

    test('delivers events in order, each before the response that caused it', async () => {
        const countBefore = recorder.messages.length;
        for (let index = 0; index < 5; index += 1) {
            addon.send(request(`emit-${index}`, 'test.emit', { event: `test.event.${index}`, payload: { index } }));
        }
        await recorder.untilResponse('emit-4');
        const delivered = recorder.messages.slice(countBefore).map(parse);
        assert.deepEqual(
            delivered.map((message) => (message.type === 'event' ? message.event : message.id)),
            ['test.event.0', 'emit-0', 'test.event.1', 'emit-1', 'test.event.2', 'emit-2', 'test.event.3', 'emit-3', 'test.event.4', 'emit-4'],
        );
    });

    test('sends a message of exactly 10,485,760 bytes and refuses one byte more', async () => {
        const base = request('big', 'test.unknown', { pad: '' });
        const padding = 10_485_760 - Buffer.byteLength(base);
        const exact = request('big', 'test.unknown', {
            pad: 'é'.repeat(Math.floor(padding / 2)) + 'x'.repeat(padding % 2),
        });
        assert.equal(Buffer.byteLength(exact), 10_485_760);
        addon.send(exact);
        const response = await recorder.untilResponse('big');
        assert.equal(response.ok, true);
        assert.throws(() => addon.send(exact + ' '), { message: texts.messageInvalid });
    });

    test('a worker has a transport of its own, and its exit leaves the main thread\'s alone', async () => {
        const worker = new Worker(
            `const { parentPort, workerData } = require('node:worker_threads');
             const m = { exports: {} };
             process.dlopen(m, process.env.QUORVEL_ADDON);
             const seen = [];
             m.exports.start((text) => {
                 seen.push(JSON.parse(text));
                 if (seen.some((x) => x.id === 'from-worker')) {
                     parentPort.postMessage(seen);
                     // Ends without close(): the environment's teardown must release it.
                     process.exit(0);
                 }
             }, () => {});
             m.exports.send(workerData.handshake);
             m.exports.send(workerData.request);
             m.exports.send(workerData.held);`,
            {
                eval: true,
                workerData: {
                    handshake: handshake({ dataHome }),
                    request: request('from-worker', 'test.echo'),
                    held: request('held-by-worker', 'test.hold'),
                },
            },
        );
        const seen = await new Promise((resolve, reject) => {
            worker.once('message', resolve);
            worker.once('error', reject);
        });
        await new Promise((resolve) => worker.once('exit', resolve));
        assert.deepEqual(seen.map((m) => m.event ?? m.id), ['core.ready', 'from-worker']);

        addon.send(request('main-after-worker', 'test.echo'));
        const response = await recorder.untilResponse('main-after-worker');
        assert.equal(response.ok, true);
        assert.deepEqual(recorder.errors, [], 'the worker\'s teardown did not touch this transport');
    });

    test('nothing reaches the callbacks after close', async () => {
        // The held request stays unanswered; the emit's answer shows the core has read both,
        // so closing (which makes the broker stop the core: this is its last client) does not
        // race the broker's own write of them.
        addon.send(request('held-at-close', 'test.hold'));
        addon.send(request('emit-at-close', 'test.emit', { event: 'test.at_close' }));
        await recorder.untilResponse('emit-at-close');
        addon.close();
        const atClose = { messages: recorder.messages.length, errors: recorder.errors.length };
        addon.close();

        const next = new Recorder();
        addon.start(next.onMessage, next.onError);
        await authenticate(next, dataHome);
        addon.send(request('release-after-close', 'test.release'));
        addon.send(request('emit-after-close', 'test.emit', { event: 'test.after_close' }));
        await next.untilResponse('emit-after-close');
        assert.deepEqual(
            { messages: recorder.messages.length, errors: recorder.errors.length },
            atClose,
            'the closed start got nothing more',
        );
        assert.ok(!next.messages.some((text) => text.includes('held-at-close')));
        recorder = next;
    });

    test('the broker going away interrupts; the next message relaunches it', async () => {
        const [broker] = brokers();
        await killAndWait([broker]);
        await recorder.until((r) => r.errors.length === 1);
        assert.deepEqual(recorder.errors, [texts.interrupted]);

        addon.send(request('after-restart', 'test.echo'));
        const refused = await recorder.untilResponse('after-restart');
        assert.equal(
            refused.error.code,
            'core_not_authenticated',
            `the new broker has not seen a handshake (${refused.error.message})`,
        );
        assert.equal(brokers().length, 1);
        assert.notEqual(brokers()[0], broker);

        await authenticate(recorder, dataHome);
        addon.send(request('after-rehandshake', 'test.echo'));
        const echoed = await recorder.untilResponse('after-rehandshake');
        assert.equal(echoed.ok, true);
        assert.deepEqual(recorder.errors, [texts.interrupted]);
    });
});

describe('broker transport in child hosts', { timeout: 120_000 }, () => {
    test('a host the broker refuses is invalidated until it closes', async () => {
        const steps = [
            { do: 'start' },
            { do: 'send', text: handshake({ dataHome }) },
            { do: 'waitErrors', count: 1 },
            { do: 'waitMessages', count: 1 },
            { do: 'send', text: request('abc', 'test.echo') },
            { do: 'send', text: JSON.stringify({ type: 'request', id: 42 }) },
            { do: 'send', text: JSON.stringify({ type: 'request', id: '' }) },
            { do: 'send', text: JSON.stringify({ type: 'request' }) },
            { do: 'waitMessages', count: 5 },
            { do: 'start' },
            { do: 'close' },
            { do: 'start' },
            { do: 'send', text: request('second', 'test.echo') },
            { do: 'waitErrors', count: 2 },
            { do: 'waitMessages', count: 6 },
            { do: 'close' },
        ];
        const run = await runHost(programs.transportOther, 'transport-session.mjs', [JSON.stringify(steps)]);
        assert.equal(run.status, 0, run.stderr);
        const [seen] = run.results;
        assert.deepEqual(seen.errors, [texts.invalidated, texts.invalidated]);
        assert.deepEqual(seen.thrown, [{ step: 9, message: texts.alreadyStarted }]);
        const responses = seen.messages.map(errorOf);
        assert.deepEqual(
            responses.map((r) => [r.id, r.code]),
            [
                ['handshake', 'core_broker_unavailable'],
                ['abc', 'core_broker_unavailable'],
                ['unknown', 'core_broker_unavailable'],
                ['unknown', 'core_broker_unavailable'],
                ['unknown', 'core_broker_unavailable'],
                ['second', 'core_broker_unavailable'],
            ],
        );
        for (const response of responses) {
            assert.ok(response.message.length > 0);
        }
    });

    test('refused handshakes come back with the broker\'s message, and the host then ends by itself', async () => {
        const home = privateDirectory('home-refuse');
        directories.push(home);
        fs.writeFileSync(path.join(home, 'test-core.json'), JSON.stringify({ handshake: 'refuse', refuseMessage: 'not today' }));
        const steps = [
            { do: 'start' },
            { do: 'send', text: handshake({ dataHome: home, token: 'short' }) },
            { do: 'waitMessages', count: 1 },
            { do: 'send', text: handshake({ dataHome: home }) },
            { do: 'waitMessages', count: 2 },
            { do: 'close' },
        ];
        const run = await inOwnBroker(programs.transportCli, programs.transportBroker, steps);
        assert.equal(run.status, 0, run.stderr);
        const [seen] = run.results;
        assert.deepEqual(seen.errors, []);
        assert.deepEqual(seen.messages.map(errorOf), [
            { id: 'handshake', code: 'core_broker_authentication_failed', message: 'The Quorvel broker handshake is invalid.' },
            { id: 'handshake', code: 'core_broker_authentication_failed', message: 'quorvel-core could not be launched: not today' },
        ]);
    });

    test('the stdio bridge is accepted as mcp_stdio and refused under another kind', async () => {
        const home = privateDirectory('home-mcp');
        directories.push(home);
        const steps = [
            { do: 'start' },
            { do: 'send', text: handshake({ dataHome: home, kind: 'cli' }) },
            { do: 'waitMessages', count: 1 },
            { do: 'send', text: handshake({ dataHome: home, kind: 'mcp_stdio' }) },
            { do: 'waitEvent', event: 'core.ready' },
            { do: 'call', id: 'mcp-echo', text: request('mcp-echo', 'test.echo') },
            { do: 'close' },
        ];
        const run = await inOwnBroker(programs.transportMcp, programs.transportBroker, steps);
        assert.equal(run.status, 0, run.stderr);
        const [seen] = run.results;
        const messages = seen.messages.map(parse);
        assert.equal(messages.length, 3);
        assert.equal(messages[0].error.message, 'The Quorvel broker handshake is invalid.');
        assert.equal(messages[1].event, 'core.ready');
        assert.equal(messages[2].result.client_kind, 'mcp_stdio');
    });

    test('drops events and replies that are not UTF-8 and delivers what follows', async () => {
        const steps = [
            { do: 'start' },
            { do: 'send', text: handshake({ dataHome }) },
            { do: 'send', text: request('bad', 'fake.invalid_reply') },
            { do: 'send', text: request('good', 'fake.echo') },
            { do: 'waitMessages', count: 2 },
            { do: 'close' },
        ];
        const run = await inOwnBroker(programs.fakeBrokerCli, programs.fakeBroker, steps);
        assert.equal(run.status, 0, run.stderr);
        const [seen] = run.results;
        assert.deepEqual(seen.errors, []);
        assert.deepEqual(seen.messages, [
            '{"protocol":2,"type":"event","event":"fake.after_invalid","payload":{}}',
            request('good', 'fake.echo'),
        ]);
    });
});
