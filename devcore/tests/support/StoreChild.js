'use strict';

// One transaction of the state store on a data home, stopped or failed at one step of its
// commit, for the tests of what a core leaves when it dies or meets an error there:
//
//     node StoreChild.js <home> <step> <kill|fail>
//
// <step> is "rename:<file>" (the rename onto that file), "write:<file>" (a write to a
// descriptor of that file), "remove:<file>" (its removal), "sync:<file>" (a sync of a descriptor
// of it) or "open:<file>" (opening it, which fails as when no descriptor is left); "." names the
// data home itself, whose first sync follows the commit record's rename. At the step the process
// kills itself, or the call throws as a failing disk would. The transaction changes both state
// files, ends an approval request (which leaves the operations file for the history of finished
// requests) and audits one event; what it answered is written to standard output as one JSON
// line.

const fs = require('node:fs');
const path = require('node:path');

const [home, step, how] = process.argv.slice(2);
const [operation, named] = step.split(':');
const target = named === '.' ? path.basename(home) : named;

// Armed once the store is open: opening writes the files of a new data home.
let armed = false;

function strike(code = 'EIO') {
    if (!armed) {
        return;
    }
    if (how === 'kill') {
        process.kill(process.pid, 'SIGKILL');
    }
    const error = new Error(`${code}: injected at ${step}`);
    error.code = code;
    throw error;
}

const targetFds = new Set();
const original = {
    openSync: fs.openSync,
    renameSync: fs.renameSync,
    rmSync: fs.rmSync,
    writeFileSync: fs.writeFileSync,
    writeSync: fs.writeSync,
    fsyncSync: fs.fsyncSync,
};
fs.openSync = (file, ...rest) => {
    if (operation === 'open' && typeof file === 'string' && path.basename(file) === target) {
        strike('EMFILE');
    }
    const fd = original.openSync(file, ...rest);
    if (typeof file === 'string' && path.basename(file) === target) {
        targetFds.add(fd);
    }
    return fd;
};
fs.renameSync = (from, to) => {
    if (operation === 'rename' && path.basename(to) === target) {
        strike();
    }
    return original.renameSync(from, to);
};
fs.rmSync = (file, ...rest) => {
    if (operation === 'remove' && path.basename(file) === target) {
        strike();
    }
    return original.rmSync(file, ...rest);
};
const closeSync = fs.closeSync;
fs.closeSync = (fd) => {
    targetFds.delete(fd);
    return closeSync(fd);
};
fs.fsyncSync = (fd) => {
    if (operation === 'sync' && targetFds.has(fd)) {
        strike();
    }
    return original.fsyncSync(fd);
};
for (const name of ['writeFileSync', 'writeSync']) {
    fs[name] = (fd, ...rest) => {
        if (operation === 'write' && targetFds.has(fd)) {
            strike();
        }
        return original[name](fd, ...rest);
    };
}

const { StateStore } = require('../../src/store/StateStore');
const { handSettledToHistory } = require('../../src/records/ApprovalRecords');

const store = new StateStore(home);
store.beforeEachCommit(handSettledToHistory);
store.open();
armed = true;
let answer;
try {
    store.transaction((transaction) => {
        transaction.config.rateLimitDefaults.root.units = 7;
        transaction.operations.tasks.push({
            id: 'task-of-the-crash',
            workspaceId: null,
            createdByAccessProfileId: 'default',
            createdByActor: 'owner',
            title: 'Made in one transaction',
            description: null,
            status: 'ready',
            claimedByAccessProfileId: null,
            claimedByActor: null,
            claimedAt: null,
            claimExpiresAt: null,
            completedAt: null,
            completionActor: null,
            completionNote: null,
            failureReason: null,
            createdAt: transaction.nowIso,
            updatedAt: transaction.nowIso,
        });
        transaction.operations.approvals.push({
            id: 'approval-of-the-crash',
            status: 'declined',
            createdAt: transaction.nowIso,
            updatedAt: transaction.nowIso,
            expiresAt: transaction.nowIso,
            accessProfileId: 'default',
            input: null,
            result: null,
        });
        transaction.audit({
            eventId: 'event-of-the-crash',
            timestamp: transaction.nowIso,
            actor: 'owner',
            interface: 'desktop',
            action: 'task.create',
            allowedOrDenied: 'allowed',
        });
    });
    answer = { ok: true };
} catch (error) {
    answer = { ok: false, message: error.message };
}
process.stdout.write(`${JSON.stringify(answer)}\n`);
