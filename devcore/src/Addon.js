'use strict';

// The transport addon (app.quorvel.core-xpc-transport.node) in the bundle's Resources folder,
// found from the core's own executable, never from the environment. Inside the core it proves
// that the broker started us, keeps the state-integrity record, and reaches the EventKit agent.
// Without it the core still runs: the calls that need it fail with "core_addon_unavailable".

const fs = require('node:fs');
const path = require('node:path');

const { CoreError } = require('./CoreError');
const { sanitizerRuntimeMissing } = require('./SanitizerRuntime');
const { loadSignedLibrary } = require('./SignedLibrary');

const addonFileName = 'app.quorvel.core-xpc-transport.node';
// What the addon's signature must name.
const addonIdentifier = 'app.quorvel.core-xpc-transport';

// <bundle>/Contents/Helpers/quorvel-core → <bundle>/Contents/Resources/<addon>
function addonPath(executablePath) {
    return path.join(path.dirname(path.dirname(executablePath)), 'Resources', addonFileName);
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
            loadSignedLibrary(
                module, file, { identifier: addonIdentifier, programPath: executablePath });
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
