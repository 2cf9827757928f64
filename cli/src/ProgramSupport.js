'use strict';

// What both command-line programs share: exit statuses, reporting, the transport addon of their
// bundle, the data home they name, and one session with the broker.

const crypto = require('node:crypto');
const os = require('node:os');

const { BrokerSession } = require('./BrokerSession');
const { defaultDataHome } = require('./DataHome');
const { loadTransportAddon } = require('./TransportAddon');
const { TransportFailure, unreachableResponseCodes } = require('./TransportFailure');
const { version } = require('./BuildInfo');

const exitStatus = Object.freeze({
    success: 0,
    coreError: 1,
    usage: 2,
    unreachable: 3,
});

class UsageError extends Error {}

function writeError(program, text) {
    process.stderr.write(`${program}: ${text}\n`);
}

// The home directory the user database records (the broker's default is made from the same one).
function userHomeDirectory() {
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

// Loads the addon and opens a session of `clientKind` for the data home the app would use.
async function connectedSession({ clientKind, token }) {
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
    return crypto.randomBytes(32).toString('base64url');
}

// The exit status for an error response: a core that answered, or one that could not be reached.
function statusOfErrorCode(code) {
    return unreachableResponseCodes.has(code) ? exitStatus.unreachable : exitStatus.coreError;
}

// A coded failure, as the app shows one: the code and the message joined by a colon and a blank.
function writeCodedError(code, message) {
    process.stderr.write(`${code}: ${message}\n`);
}

// Runs `body` and ends the process with the status it returns, or with the status of what it
// throws. Output to files, pipes and terminals is synchronous on Linux, so nothing written is
// lost by exiting at once.
function runProgram(program, body) {
    const finish = (status) => process.exit(status);
    body().then(finish, (error) => {
        if (error instanceof UsageError) {
            writeError(program, error.message);
            finish(exitStatus.usage);
        } else if (error instanceof TransportFailure) {
            writeCodedError(error.code, error.message);
            finish(exitStatus.unreachable);
        } else {
            writeError(program, `internal error: ${error?.stack ?? error}`);
            finish(exitStatus.coreError);
        }
    });
}

module.exports = {
    UsageError,
    connectedSession,
    exitStatus,
    randomToken,
    runProgram,
    statusOfErrorCode,
    writeCodedError,
    writeError,
};
