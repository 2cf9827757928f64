'use strict';

// One client session with the core broker through the transport addon: the handshake for a data
// home, the wait for the core to be ready, requests matched to their responses by id, and
// close(), which makes the broker detach this client.
//
// The addon reports nothing for an accepted handshake. Readiness is the core's "core.ready"
// event, which the broker pushes (or replays to a client that joins a running core) just before
// it marks the connection authenticated; a request that arrives in between is refused with
// "core_not_authenticated" before it reaches the core, so it is sent again after a short pause
// until the handshake's time limit.
//
// The session has failed for good once the core ends ("core.terminated"), the connection to the
// broker breaks, or a handshake is refused after readiness: fail() is the one place that learns
// of it, rejects every request still waiting and tells `onEnd`, once.
//
// The addon tells of a broken connection through onError and of everything else through
// onMessage, two queues with no order between them. Before the core is ready, a break is told
// once the message queue has caught up: the connection ends the handshake's call with the reason
// it broke (a socket folder that is unsafe, a socket path too long, a launch lock held …), which
// comes as the handshake's answer, or it had accepted the handshake, and then "core.ready" came
// before. So the same condition always ends the session with the same reason, never with the
// bare notice that the connection ended.
//
// Threads: one JavaScript thread; the addon delivers its callbacks on it.

const { randomUUID } = require('./Randomness');
const { TransportFailure } = require('./TransportFailure');

const protocolVersion = 2;
const defaultReadyLimitMilliseconds = 15000;
const resendPauseMilliseconds = 20;

function parseMessage(text) {
    try {
        const message = JSON.parse(text);
        return message !== null && typeof message === 'object' ? message : undefined;
    } catch {
        return undefined;
    }
}

function errorOf(message) {
    const error = message.error;
    const code = typeof error?.code === 'string' && error.code !== '' ? error.code : 'core_error';
    const text = typeof error?.message === 'string' ? error.message : '';
    return { code, message: text };
}

class BrokerSession {
    constructor({
        addon,
        clientKind,
        token,
        dataHome,
        clientVersion,
        readyLimitMilliseconds = defaultReadyLimitMilliseconds,
    }) {
        this.addon = addon;
        this.clientKind = clientKind;
        this.token = token;
        this.dataHome = dataHome;
        this.clientVersion = clientVersion;
        this.readyLimitMilliseconds = readyLimitMilliseconds;
        this.started = false;
        // The reason the session can no longer be used, once there is one.
        this.failure = undefined;
        // A break of the connection told before the core was ready, kept until the handshake's
        // answer or "core.ready" has come.
        this.lossBeforeReady = undefined;
        this.ready = false;
        this.readyDeadline = undefined;
        // Whoever waits for something: each gets every message and every failure.
        this.waiters = new Set();
        // The requests sent and not yet answered, by id: each gets its response or a failure.
        this.pending = new Map();
        // Called with each event the core sends this client, when set.
        this.onEvent = undefined;
        // Called once with the failure that ended a session that was ready, when set.
        this.onEnd = undefined;
    }

    // Resolves once the core is ready for this client; rejects with a TransportFailure.
    async connect() {
        try {
            this.addon.start(
                (text) => this.receive(text),
                (text) => this.lost(new TransportFailure('core_broker_unavailable', text)));
            this.started = true;
        } catch (error) {
            throw new TransportFailure('core_broker_unavailable', error.message);
        }
        const handshake = {
            protocol: protocolVersion,
            type: 'handshake',
            token: this.token,
            client_kind: this.clientKind,
        };
        if (this.dataHome !== undefined) {
            handshake.data_home = this.dataHome;
        }
        if (this.clientVersion !== undefined) {
            handshake.client_version = this.clientVersion;
        }
        this.readyDeadline = Date.now() + this.readyLimitMilliseconds;
        this.transmit(JSON.stringify(handshake));
        try {
            await this.waitFor(
                (message) =>
                    (this.ready || message?.id === 'handshake') ? (message ?? {}) : undefined,
                this.readyLimitMilliseconds, 'The Quorvel core did not become ready in time.');
        } catch (error) {
            // Should the handshake's answer never come, the break is the reason all the same.
            if (this.lossBeforeReady && !this.failure) {
                this.fail(this.lossBeforeReady);
                throw this.lossBeforeReady;
            }
            throw error;
        }
        if (!this.ready) {
            const refusal = errorOf(this.lastHandshakeReply);
            throw new TransportFailure(refusal.code, refusal.message);
        }
    }

    // The response envelope of one request: {ok: true, result} or {ok: false, error}. Rejects
    // with a TransportFailure when none comes within the limit or the connection fails.
    async request(method, params, limitMilliseconds) {
        const id = `${this.clientKind.replace('_', '-')}-${randomUUID().toUpperCase()}`;
        const text =
            JSON.stringify({ protocol: protocolVersion, type: 'request', id, method, params });
        for (;;) {
            const response = await this.exchange(
                id, text, limitMilliseconds, `The Quorvel core did not answer ${method} in time.`);
            const refusedBeforeCore = response.ok !== true &&
                errorOf(response).code === 'core_not_authenticated' &&
                Date.now() + resendPauseMilliseconds < this.readyDeadline;
            if (!refusedBeforeCore) {
                return response;
            }
            await new Promise((resolve) => setTimeout(resolve, resendPauseMilliseconds));
            if (this.failure) {
                throw this.failure;
            }
        }
    }

    // Sends `text`, the request `id`, and resolves with its response.
    exchange(id, text, limitMilliseconds, lateText) {
        return new Promise((resolve, reject) => {
            if (this.failure) {
                reject(this.failure);
                return;
            }
            const entry = {
                resolve,
                reject,
                timer: setTimeout(() => {
                    this.pending.delete(id);
                    reject(new TransportFailure('core_broker_timeout', lateText));
                }, limitMilliseconds),
            };
            this.pending.set(id, entry);
            try {
                this.transmit(text);
            } catch (error) {
                clearTimeout(entry.timer);
                this.pending.delete(id);
                reject(error);
            }
        });
    }

    // Ends the connection; the broker then detaches this client. Harmless when not started.
    close() {
        // Closing is no end to tell of.
        this.onEnd = undefined;
        if (this.started) {
            this.started = false;
            this.addon.close();
        }
        this.fail(new TransportFailure('core_broker_unavailable', 'The session is closed.'));
    }

    transmit(text) {
        if (this.failure) {
            throw this.failure;
        }
        try {
            this.addon.send(text);
        } catch (error) {
            throw new TransportFailure('core_broker_unavailable', error.message);
        }
    }

    // The connection to the broker broke (onError).
    lost(failure) {
        if (!this.ready && this.lastHandshakeReply === undefined && this.started) {
            // What tells why is still to come through onMessage (see the top of this file).
            this.lossBeforeReady ??= failure;
            return;
        }
        this.fail(failure);
    }

    receive(text) {
        this.deliver(text);
        if (this.lossBeforeReady && (this.ready || this.lastHandshakeReply !== undefined)) {
            // The handshake's answer or readiness has been taken in: the session ends, with the
            // answer's reason for whoever waited for it.
            this.fail(this.lossBeforeReady);
        }
    }

    deliver(text) {
        const message = parseMessage(text);
        if (message?.type === 'event' && message.event === 'core.ready') {
            this.ready = true;
        } else if (message?.type === 'event' && message.event === 'core.terminated') {
            const payload = message.payload ?? {};
            this.fail(new TransportFailure(
                typeof payload.code === 'string' ? payload.code : 'core_process_exited',
                typeof payload.message === 'string' ? payload.message : 'The Quorvel core ended.'));
            return;
        } else if (message?.type === 'event') {
            this.onEvent?.(message);
        } else if (message?.type === 'response' && this.pending.has(message.id)) {
            const entry = this.pending.get(message.id);
            this.pending.delete(message.id);
            clearTimeout(entry.timer);
            entry.resolve(message);
            return;
        } else if (message?.type === 'response' && message.id === 'handshake') {
            this.lastHandshakeReply = message;
            if (this.ready) {
                // Refused after the ready event: the core is not usable for this client.
                const refusal = errorOf(message);
                this.fail(new TransportFailure(refusal.code, refusal.message));
                return;
            }
        }
        for (const waiter of [...this.waiters]) {
            waiter.message(message);
        }
    }

    fail(failure) {
        const first = !this.failure;
        if (first) {
            this.failure = failure;
        }
        for (const waiter of [...this.waiters]) {
            waiter.failure(this.failure);
        }
        const pending = [...this.pending.values()];
        this.pending.clear();
        for (const entry of pending) {
            clearTimeout(entry.timer);
            entry.reject(this.failure);
        }
        if (first && this.ready) {
            this.onEnd?.(this.failure);
        }
    }

    // Resolves with the first value `match` gives for a message (or for a check made at once
    // with no message); rejects on failure or when the limit passes.
    waitFor(match, limitMilliseconds, lateText) {
        return new Promise((resolve, reject) => {
            if (this.failure) {
                reject(this.failure);
                return;
            }
            const immediate = match(undefined);
            if (immediate !== undefined) {
                resolve(immediate);
                return;
            }
            const waiter = {
                message: (message) => {
                    const value = match(message);
                    if (value !== undefined) {
                        finish();
                        resolve(value);
                    }
                },
                failure: (failure) => {
                    finish();
                    reject(failure);
                },
            };
            const timer = setTimeout(() => {
                finish();
                reject(new TransportFailure('core_broker_timeout', lateText));
            }, limitMilliseconds);
            const finish = () => {
                clearTimeout(timer);
                this.waiters.delete(waiter);
            };
            this.waiters.add(waiter);
        });
    }
}

module.exports = {
    BrokerSession,
    protocolVersion,
};
