'use strict';

// The transport addon (app.quorvel.core-xpc-transport.node) in the bundle's Resources folder,
// found from the core's own executable, never from the environment. Inside the core it proves
// that the broker started us, keeps the state-integrity record, and reaches the EventKit agent.
// Without it the core still runs: the calls that need it fail with "core_addon_unavailable".

const fs = require('node:fs');
const path = require('node:path');

const { CoreError } = require('./CoreError');

const addonFileName = 'app.quorvel.core-xpc-transport.node';

// <bundle>/Contents/Helpers/quorvel-core → <bundle>/Contents/Resources/<addon>
function addonPath(executablePath) {
    return path.join(path.dirname(path.dirname(executablePath)), 'Resources', addonFileName);
}

const pieceBytes = 64 * 1024;

// Whether the file holds `text` anywhere. Read a piece at a time into one small buffer: the
// module is read at every start of the core, before its first answer, and a buffer of the whole
// file cost a command that finds no core running some 10 ms in fresh pages alone.
function fileContains(file, text) {
    const needle = Buffer.from(text, 'latin1');
    const buffer = Buffer.allocUnsafe(Math.max(pieceBytes, needle.length * 2));
    const descriptor = fs.openSync(file, 'r');
    try {
        // The end of the last piece, too short to hold the text, begins the next.
        let kept = 0;
        for (;;) {
            const count = fs.readSync(descriptor, buffer, kept, buffer.length - kept, null);
            if (count === 0) {
                return false;
            }
            const filled = kept + count;
            if (buffer.subarray(0, filled).indexOf(needle) >= 0) {
                return true;
            }
            kept = Math.min(needle.length - 1, filled);
            buffer.copy(buffer, 0, filled - kept, filled);
        }
    } finally {
        fs.closeSync(descriptor);
    }
}

// A module built with AddressSanitizer needs the sanitizer's runtime loaded before anything
// else; loading it into a process without that runtime ends the process on the spot. Such a
// module is only usable when the runtime is already here (a test that preloads it).
function sanitizerRuntimeMissing(file) {
    if (!fileContains(file, 'libasan.so')) {
        return false;
    }
    try {
        return !fs.readFileSync('/proc/self/maps', 'utf8').includes('libasan.so');
    } catch {
        return true;
    }
}

class Addon {
    constructor(exports, reason) {
        this.exports = exports;
        this.reason = reason;
    }

    static load(executablePath) {
        const file = addonPath(executablePath);
        if (!fs.existsSync(file)) {
            return new Addon(undefined, `The transport addon is not installed at ${file}.`);
        }
        try {
            if (sanitizerRuntimeMissing(file)) {
                return new Addon(
                    undefined,
                    'The transport addon is built with AddressSanitizer, whose runtime this process does not have.');
            }
            const module = { exports: {} };
            process.dlopen(module, file);
            return new Addon(module.exports);
        } catch (error) {
            return new Addon(
                undefined, `The transport addon could not be loaded: ${error.message}`);
        }
    }

    get isLoaded() {
        return this.exports !== undefined;
    }

    unavailable() {
        return new CoreError('core_addon_unavailable', this.reason);
    }

    // Calls one of the addon's synchronous functions; what it throws becomes a coded error.
    call(name, ...args) {
        if (!this.isLoaded) {
            throw this.unavailable();
        }
        if (typeof this.exports[name] !== 'function') {
            throw new CoreError(
                'core_addon_unavailable', `The transport addon has no function ${name}.`);
        }
        try {
            return this.exports[name](...args);
        } catch (error) {
            throw new CoreError('core_addon_error', error.message);
        }
    }

    // Calls one of the EventKit agent functions, which answer later through a callback with the
    // agent's reply envelope: {"ok": true, "data": …} or {"ok": false, "error": {code, message}}.
    agent(name, payload) {
        return new Promise((resolve, reject) => {
            const callback = (reply) => {
                try {
                    resolve(agentResult(reply));
                } catch (error) {
                    reject(error);
                }
            };
            try {
                if (payload === undefined) {
                    this.call(name, callback);
                } else {
                    this.call(name, JSON.stringify(payload), callback);
                }
            } catch (error) {
                reject(error);
            }
        });
    }
}

function agentResult(reply) {
    let envelope;
    try {
        envelope = JSON.parse(reply);
    } catch {
        envelope = undefined;
    }
    if (envelope && envelope.ok === true && Object.hasOwn(envelope, 'data')) {
        return envelope.data;
    }
    const error = envelope && envelope.ok === false ? envelope.error : undefined;
    if (error && typeof error.code === 'string' && typeof error.message === 'string') {
        throw new CoreError(error.code, error.message);
    }
    throw new CoreError(
        'core_agent_invalid_reply',
        'The Apple EventKit background service returned a reply the core cannot read.');
}

module.exports = {
    Addon,
    addonPath,
    agentResult
};
