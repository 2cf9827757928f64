'use strict';

// The session's handling of what the broker and the transport can deliver, against a scripted
// stand-in for the addon's start/send/close (the end-to-end suites meet the real ones, but can
// not make the broker refuse a request in the moment before it marks a client authenticated,
// or make a core end at a chosen point).

const test = require('node:test');
const assert = require('node:assert/strict');

const { BrokerSession } = require('../src/BrokerSession');
const { TransportFailure } = require('../src/TransportFailure');

const ready = JSON.stringify({ protocol: 2, type: 'event', event: 'core.ready', payload: {} });

function response(id, body) {
    return JSON.stringify({ protocol: 2, type: 'response', id, ...body });
}

// A limit that only a hang reaches: where a test waits for an answer that comes, the time it
// takes is not what is checked, and a loaded machine may pause the test for a second or more.
const hangLimitMilliseconds = 60000;

// Answers each message sent with what `script(message, fake)` returns: texts delivered to
// onMessage on a later turn, or {error: text} delivered to onError. With `readyAtOnce`, the core
// is ready before the handshake's send returns, so the session needs no time to get ready.
class FakeAddon {
    constructor(script, { readyAtOnce = false } = {}) {
        this.script = script;
        this.readyAtOnce = readyAtOnce;
        this.sent = [];
        this.closed = 0;
    }

    start(onMessage, onError) {
        this.onMessage = onMessage;
        this.onError = onError;
    }

    send(text) {
        const message = JSON.parse(text);
        this.sent.push(message);
        if (this.readyAtOnce && message.type === 'handshake') {
            this.onMessage(ready);
            return;
        }
        for (const reply of this.script(message, this) ?? []) {
            setImmediate(() => {
                if (typeof reply === 'string') {
                    this.onMessage(reply);
                } else {
                    this.onError(reply.error);
                }
            });
        }
    }

    close() {
        this.closed += 1;
    }
}

function session(addon, options = {}) {
    return new BrokerSession({
        addon,
        clientKind: 'cli',
        token: 'T'.repeat(43),
        dataHome: '/data/home',
        clientVersion: '1.2.3',
        readyLimitMilliseconds: hangLimitMilliseconds,
        ...options,
    });
}

test(
    'the handshake names the kind, token, data home and version; requests carry an id',
    async () => {
        const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : [
            response(message.id, { ok: true, result: 7 })
        ]);
        const client = session(addon);
        await client.connect();
        const answer = await client.request('core.ping', { a: 1 }, hangLimitMilliseconds);
        assert.deepEqual(answer.result, 7);
        const [handshake, request] = addon.sent;
        assert.deepEqual(handshake, {
            protocol: 2,
            type: 'handshake',
            token: 'T'.repeat(43),
            client_kind: 'cli',
            data_home: '/data/home',
            client_version: '1.2.3',
        });
        assert.equal(request.type, 'request');
        assert.equal(request.method, 'core.ping');
        assert.deepEqual(request.params, { a: 1 });
        assert.match(request.id, /^cli-[0-9A-F-]{36}$/);
        client.close();
        assert.equal(addon.closed, 1);
    });

// The ids come from a pool of random bytes that is refilled every 256 ids: across refills they
// stay version 4 UUIDs and never repeat (the broker refuses an id that is still in flight).
test('request ids stay distinct random UUIDs over many requests', async () => {
    const addon = new FakeAddon((message) => message.type === 'handshake' ?
        [ready] :
        [response(message.id, { ok: true, result: null })]);
    const client = session(addon, { clientKind: 'mcp_stdio' });
    await client.connect();
    const count = 600;
    await Promise.all(Array.from(
        { length: count }, () => client.request('mcp.message', {}, hangLimitMilliseconds)));
    const ids = addon.sent.filter((message) => message.type === 'request')
                    .map((message) => message.id);
    assert.equal(new Set(ids).size, count);
    const shape = /^mcp-stdio-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/;
    for (const id of ids) {
        assert.match(id, shape);
    }
    client.close();
});

test('without a data home the handshake leaves it out', async () => {
    const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : []);
    const client = session(addon, { dataHome: undefined, clientKind: 'mcp_stdio' });
    await client.connect();
    assert.equal('data_home' in addon.sent[0], false);
    client.close();
});

test('a request refused before the client is marked authenticated is sent again', async () => {
    let refusals = 2;
    const addon = new FakeAddon((message) => {
        if (message.type === 'handshake') {
            return [ready];
        }
        if (refusals > 0) {
            refusals -= 1;
            return [response(message.id, {
                ok: false,
                error: { code: 'core_not_authenticated', message: 'Authenticate first.' },
            })];
        }
        return [response(message.id, { ok: true, result: null })];
    });
    const client = session(addon);
    await client.connect();
    const answer = await client.request('profile.create', {}, hangLimitMilliseconds);
    assert.equal(answer.ok, true);
    const requests = addon.sent.filter((message) => message.type === 'request');
    assert.equal(requests.length, 3);
    assert.equal(new Set(requests.map((message) => message.id)).size, 1);
    client.close();
});

test('once the handshake time has passed, a refusal is the answer', async () => {
    const addon = new FakeAddon((message) => [response(message.id, {
        ok: false,
        error: { code: 'core_not_authenticated', message: 'No.' },
    })], { readyAtOnce: true });
    const client = session(addon, { readyLimitMilliseconds: 30 });
    await client.connect();
    const answer = await client.request('core.ping', {}, hangLimitMilliseconds);
    assert.equal(answer.error.code, 'core_not_authenticated');
    client.close();
});

test(
    'failures before readiness are TransportFailures with the code and text received', async () => {
        const rows = [
            {
                name: 'handshake refused',
                replies: [response('handshake', {
                    ok: false,
                    error: {
                        code: 'core_broker_authentication_failed',
                        message: 'The Quorvel broker handshake is invalid.',
                    },
                })],
                code: 'core_broker_authentication_failed',
                text: 'The Quorvel broker handshake is invalid.',
            },
            // The connection tells of its end (onError) and ends the handshake's call with the
            // reason (onMessage), in either order: the reason is what the session ends with.
            {
                name: 'connection invalidated, its notice first',
                replies: [
                    { error: 'The Quorvel core broker connection was invalidated.' },
                    response('handshake', {
                        ok: false,
                        error: { code: 'core_broker_unavailable', message: 'The socket is away.' },
                    }),
                ],
                code: 'core_broker_unavailable',
                text: 'The socket is away.',
            },
            {
                name: 'connection invalidated, the handshake\'s end first',
                replies: [
                    response('handshake', {
                        ok: false,
                        error: { code: 'core_broker_unavailable', message: 'The socket is away.' },
                    }),
                    { error: 'The Quorvel core broker connection was invalidated.' },
                ],
                code: 'core_broker_unavailable',
                text: 'The socket is away.',
            },
            {
                name: 'connection invalidated, and nothing more',
                replies: [{ error: 'The Quorvel core broker connection was invalidated.' }],
                code: 'core_broker_unavailable',
                text: 'The Quorvel core broker connection was invalidated.',
                limit: 50,
            },
            {
                name: 'core ended while starting',
                replies: [JSON.stringify({
                    protocol: 2,
                    type: 'event',
                    event: 'core.terminated',
                    payload: { code: 'core_process_exited', message: 'exit status 9' },
                })],
                code: 'core_process_exited',
                text: 'exit status 9',
            },
            {
                name: 'no answer',
                replies: [],
                code: 'core_broker_timeout',
                text: 'The Quorvel core did not become ready in time.',
            },
            {
                name: 'other events and unreadable texts are not readiness',
                replies: [
                    'not json',
                    JSON.stringify({ type: 'event', event: 'state.integrityReady' }),
                ],
                code: 'core_broker_timeout',
                text: 'The Quorvel core did not become ready in time.',
            },
        ];
        for (const row of rows) {
            const addon = new FakeAddon(() => row.replies);
            // Only where the time running out is what is checked is it short.
            const client = session(addon, {
                readyLimitMilliseconds:
                    row.limit ?? (row.code === 'core_broker_timeout' ? 50 : hangLimitMilliseconds),
            });
            await assert.rejects(client.connect(), (error) => {
                assert.ok(error instanceof TransportFailure, row.name);
                assert.equal(error.code, row.code, row.name);
                assert.equal(error.message, row.text, row.name);
                return true;
            });
            client.close();
        }
    });

test('a core that ends while a request waits fails the request', async () => {
    const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : [
        JSON.stringify({
            protocol: 2,
            type: 'event',
            event: 'core.terminated',
            payload: { code: 'core_process_exited', message: 'gone' },
        }),
    ]);
    const client = session(addon);
    await client.connect();
    await assert.rejects(
        client.request('core.ping', {}, hangLimitMilliseconds), { code: 'core_process_exited' });
    // Nothing more is sent on a session that has failed.
    await assert.rejects(
        client.request('core.ping', {}, hangLimitMilliseconds), { code: 'core_process_exited' });
    assert.equal(addon.sent.filter((message) => message.type === 'request').length, 1);
    client.close();
});

test('a request without an answer fails when its limit passes', async () => {
    const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : []);
    const client = session(addon);
    await client.connect();
    await assert.rejects(client.request('task.claim', {}, 20), {
        code: 'core_broker_timeout',
        message: 'The Quorvel core did not answer task.claim in time.',
    });
    client.close();
});

test('responses to other ids are not taken for the answer', async () => {
    const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : [
        response('someone-else', { ok: true, result: 'wrong' }),
        response(message.id, { ok: true, result: 'right' }),
    ]);
    const client = session(addon);
    await client.connect();
    assert.equal((await client.request('core.ping', {}, hangLimitMilliseconds)).result, 'right');
    client.close();
});

test('the end of a ready session is told once, to onEnd, and closing it is no end', async () => {
    const terminated = JSON.stringify({
        protocol: 2,
        type: 'event',
        event: 'core.terminated',
        payload: { code: 'core_process_exited', message: 'gone' },
    });
    const rows = [
        { name: 'the core ended', end: (addon) => addon.onMessage(terminated) },
        { name: 'the broker went', end: (addon) => addon.onError('interrupted') },
        {
            name: 'the owner of the session says so',
            end: (addon, client) =>
                client.fail(new TransportFailure('core_process_exited', 'gone')),
        },
    ];
    for (const row of rows) {
        const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : []);
        const client = session(addon);
        const ends = [];
        client.onEnd = (failure) => ends.push(failure.code);
        await client.connect();
        const first = client.request('mcp.message', {}, hangLimitMilliseconds);
        const second = client.request('mcp.message', {}, hangLimitMilliseconds);
        row.end(addon, client);
        row.end(addon, client);
        await assert.rejects(first, TransportFailure, row.name);
        await assert.rejects(second, TransportFailure, row.name);
        assert.equal(ends.length, 1, row.name);
        client.close();
        assert.equal(ends.length, 1, row.name);
    }
    const addon = new FakeAddon((message) => message.type === 'handshake' ? [ready] : []);
    const client = session(addon);
    client.onEnd = () => assert.fail('closing is no end');
    await client.connect();
    client.close();
});
