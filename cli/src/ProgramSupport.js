'use strict';

// What quorvel-cli's entry builds on: exit statuses, reporting, the transport addon of its
// bundle, the data home it names, and one session with the broker.

const os = require('node:os');

const { BrokerSession } = require('./BrokerSession');
const { defaultDataHome } = require('./DataHome');
const { randomBytes } = require('./Randomness');
const { loadTransportAddon } = require('./TransportAddon');
const { TransportFailure, unreachableResponseCodes } = require('./TransportFailure');
const { terminalText } = require('./TerminalText');
const { version } = require('./BuildInfo');

const exitStatus = Object.freeze({
    success: 0,
    coreError: 1,
    usage: 2,
    unreachable: 3,
});

class UsageError extends Error {}

// The deepest nesting of arrays and objects a reader of the protocol takes in one message,
// envelope included.
const maximumNestingDepth = 512;

// How deep arrays and objects nest in `text`, which is valid JSON. Counted over the text rather
// than the value, as walking a value that deep would exhaust the stack.
function nestingDepth(text) {
    let depth = 0;
    let deepest = 0;
    let inString = false;
    for (let index = 0; index < text.length; index += 1) {
        const character = text.charCodeAt(index);
        if (inString) {
            if (character === 0x5c) {
                index += 1;
            } else if (character === 0x22) {
                inString = false;
            }
        } else if (character === 0x22) {
            inString = true;
        } else if (character === 0x7b || character === 0x5b) {
            depth += 1;
            deepest = Math.max(deepest, depth);
        } else if (character === 0x7d || character === 0x5d) {
            depth -= 1;
        }
    }
    return deepest;
}

// Where in `value` the first text (a key or a value) that is not well-formed Unicode is: the
// path of names to it, or undefined. `value` nests no deeper than the protocol reads. No reader of
// the protocol's takes such a text back, so neither program sends one.
function loneSurrogatePath(value, path = []) {
    if (typeof value === 'string') {
        return value.isWellFormed() ? undefined : path;
    }
    if (Array.isArray(value)) {
        for (let index = 0; index < value.length; index += 1) {
            const found = loneSurrogatePath(value[index], [...path, index]);
            if (found) {
                return found;
            }
        }
        return undefined;
    }
    if (value !== null && typeof value === 'object') {
        for (const [key, entry] of Object.entries(value)) {
            if (!key.isWellFormed()) {
                return [...path, key];
            }
            const found = loneSurrogatePath(entry, [...path, key]);
            if (found) {
                return found;
            }
        }
    }
    return undefined;
}

// A path of names as it is written: params.arguments.path, params.items[2].
function pathText(path) {
    return path.map((name, index) => typeof name === 'number' ?
        `[${name}]` :
        `${index === 0 ? '' : '.'}${name.toWellFormed()}`)
        .join('');
}

// A line of the program's own on standard error, quoting what `text` holds of the command line,
// the system or the core with its control characters marked; a multi-line text of the
// program's own (a stack) keeps its line breaks.
function writeError(program, text, { keepLineBreaks = false } = {}) {
    process.stderr.write(`${program}: ${terminalText(text, { keepLineBreaks })}\n`);
}

// $HOME when it is an absolute path, else the home directory the user database records, as the
// broker finds it for its default.
function userHomeDirectory() {
    const home = process.env.HOME;
    if (typeof home === 'string' && home.startsWith('/')) {
        return home;
    }
    try {
        return os.userInfo().homedir;
    } catch {
        return '/';
    }
}

// A working directory that was removed counts as the root, as in the app.
function workingDirectory() {
    try {
        return process.cwd();
    } catch {
        return '/';
    }
}

// Loads the addon and opens a session of `clientKind` for the data home the app would use. The
// handshake carries a fresh random token: it becomes the core's bootstrap secret when this client
// starts the core, so it is never a credential of the client's (whose length the broker's
// handshake rules would judge, rather than the core).
async function connectedSession({ clientKind }) {
    const token = randomToken();
    const addon = loadTransportAddon(process.execPath);
    let trustMode;
    try {
        trustMode = addon.brokerTrustMode();
    } catch (error) {
        throw new TransportFailure('core_addon_unavailable', error.message);
    }
    const dataHome = defaultDataHome({
        environment: process.env,
        trustMode,
        homeDirectory: userHomeDirectory(),
        workingDirectory: workingDirectory(),
    });
    const session =
        new BrokerSession({ addon, clientKind, token, dataHome, clientVersion: version });
    try {
        await session.connect();
    } catch (error) {
        session.close();
        throw error;
    }
    return session;
}

// A fresh token for a client that has no credential of its own: 32 random bytes, base64url.
function randomToken() {
    return randomBytes(32).toString('base64url');
}

// The exit status for an error response: a core that answered, or one that could not be reached.
function statusOfErrorCode(code) {
    return unreachableResponseCodes.has(code) ? exitStatus.unreachable : exitStatus.coreError;
}

// A coded failure, as the app shows one: the code and the message joined by a colon and a blank.
// Both come from the core, the broker or a server behind them: a terminal gets them marked.
function writeCodedError(code, message) {
    process.stderr.write(`${terminalText(code)}: ${terminalText(message)}\n`);
}

// A failure to write standard output other than a reader that left (EPIPE), once there is one.
let outputFailure;
process.stdout.on('error', (error) => {
    if (error.code !== 'EPIPE' && outputFailure === undefined) {
        outputFailure = error;
    }
});

// The failure of standard output, if any. A file such as /dev/full is written synchronously,
// and the stream tells of its failure by an event only after the program may have finished:
// the stream's own record of the error counts too.
function standardOutputFailure() {
    const errored = process.stdout.errored;
    if (outputFailure === undefined && errored && errored.code !== 'EPIPE') {
        outputFailure = errored;
    }
    return outputFailure;
}

// Resolves once everything written to `stream` so far has been handed to the system: a pipe
// takes 64 KiB at a time, and exiting earlier would lose the rest.
function flushed(stream) {
    return new Promise((resolve) => {
        if (stream.destroyed || !stream.writable) {
            resolve();
            return;
        }
        stream.write('', () => resolve());
    });
}

// Runs `body` and ends the process with the status it returns, or with the status of what it
// throws, after standard output and standard error are written out. Output that could not be
// written is a failure of the program (status 1).
function runProgram(program, body) {
    const finish = async (status) => {
        await flushed(process.stdout);
        const failure = standardOutputFailure();
        if (failure !== undefined) {
            writeError(program, `standard output cannot be written: ${failure.message}`);
            status = status === exitStatus.success ? exitStatus.coreError : status;
        }
        await flushed(process.stderr);
        process.exit(status);
    };
    body().then(finish, (error) => {
        if (error instanceof UsageError) {
            writeError(program, error.message);
            return finish(exitStatus.usage);
        }
        if (error instanceof TransportFailure) {
            writeCodedError(error.code, error.message);
            return finish(exitStatus.unreachable);
        }
        writeError(program, `internal error: ${error?.stack ?? error}`, { keepLineBreaks: true });
        return finish(exitStatus.coreError);
    });
}

module.exports = {
    UsageError,
    connectedSession,
    exitStatus,
    loneSurrogatePath,
    maximumNestingDepth,
    nestingDepth,
    pathText,
    runProgram,
    statusOfErrorCode,
    writeCodedError,
    writeError,
};
