'use strict';

// The transport addon (app.quorvel.core-xpc-transport.node) of the app bundle this program was
// started from: <bundle>/Contents/MacOS/<program> loads <bundle>/Contents/Resources/<addon>.
// It is found from the program's own executable, never from the environment, so that what the
// broker is handed is always the bundle's own module.

const fs = require('node:fs');
const path = require('node:path');

// Joined from the development core's sources when the program is made.
const { sanitizerRuntimeMissing } = require('./SanitizerRuntime');
const { loadSignedLibrary } = require('./SignedLibrary');
const { TransportFailure } = require('./TransportFailure');

const addonFileName = 'app.quorvel.core-xpc-transport.node';

function addonPath(executablePath) {
    return path.join(path.dirname(path.dirname(executablePath)), 'Resources', addonFileName);
}

// The addon's exports, or a TransportFailure that says why they cannot be had.
function loadTransportAddon(executablePath) {
    const file = addonPath(executablePath);
    if (!fs.existsSync(file)) {
        throw new TransportFailure(
            'core_addon_unavailable', `The transport addon is not installed at ${file}.`);
    }
    try {
        if (sanitizerRuntimeMissing(file)) {
            throw new TransportFailure(
                'core_addon_unavailable',
                'The transport addon is built with AddressSanitizer; run this program with the ' +
                    'sanitizer runtime preloaded (LD_PRELOAD).');
        }
        const module = { exports: {} };
        loadSignedLibrary(module, file, {
            identifier: 'app.quorvel.core-xpc-transport',
            programPath: executablePath,
        });
        for (const name of ['start', 'send', 'close', 'brokerTrustMode']) {
            if (typeof module.exports[name] !== 'function') {
                throw new TransportFailure(
                    'core_addon_unavailable', `The transport addon has no function ${name}.`);
            }
        }
        return module.exports;
    } catch (error) {
        if (error instanceof TransportFailure) {
            throw error;
        }
        throw new TransportFailure(
            'core_addon_unavailable', `The transport addon could not be loaded: ${error.message}`);
    }
}

module.exports = {
    addonPath,
    loadTransportAddon,
};
