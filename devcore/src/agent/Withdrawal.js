'use strict';

// What withdraws one call in flight from its provider: a controller that is its own signal, read
// as an AbortSignal is read (aborted, reason, throwIfAborted(), "abort" listeners), by the
// server pool, the bounded client and the SDK's client. Every proxied call makes one, and node's
// AbortController, with the event target behind its signal, cost the core more than the rest of
// the call's own bookkeeping.

class Withdrawal {
    constructor() {
        this.aborted = false;
        this.reason = undefined;
        this.listeners = [];
    }

    get signal() {
        return this;
    }

    // Withdraws the call once: each listener hears it once, in the order it was added.
    abort(reason = new DOMException('This operation was aborted', 'AbortError')) {
        if (this.aborted) {
            return;
        }
        this.aborted = true;
        this.reason = reason;
        const listeners = this.listeners;
        this.listeners = [];
        const event = { type: 'abort', target: this };
        for (const listener of listeners) {
            try {
                listener.call(this, event);
            } catch (error) {
                // One listener's failure keeps no other from hearing the withdrawal.
                process.stderr.write(
                    `quorvel-core: a withdrawal's listener failed: ${error?.message ?? error}\n`);
            }
        }
    }

    throwIfAborted() {
        if (this.aborted) {
            throw this.reason;
        }
    }

    // As on an AbortSignal: a listener added once the call is withdrawn is never called, and
    // one added twice is called once.
    addEventListener(type, listener) {
        if (type === 'abort' && !this.aborted && typeof listener === 'function' &&
            !this.listeners.includes(listener)) {
            this.listeners.push(listener);
        }
    }

    removeEventListener(type, listener) {
        const at = type === 'abort' ? this.listeners.indexOf(listener) : -1;
        if (at >= 0) {
            this.listeners.splice(at, 1);
        }
    }
}

module.exports = { Withdrawal };
