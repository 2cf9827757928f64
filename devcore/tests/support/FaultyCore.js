'use strict';

// The development core from its sources, with its file layer failing where the test says, for
// the tests of what the owner sees when the disk or a file fails. Run by CoreProcess with
// `script` (it speaks the same line protocol as the core) and QUORVEL_TEST_FAULTS naming a JSON
// file outside the data home, which the test writes and rewrites while the core runs:
//
//     {"faults": [{"call": "rmSync", "file": ".quorvel-core.lock", "code": "EIO", "times": 1,
//                  "after": {"call": "renameSync", "file": ".quorvel-core.commit"}}]}
//
// A fault fails each call of `call` (a name of node:fs, or "write" for every write of data,
// "create" for every open that may make a file and every new folder, "open-read" for every open
// only for reading) on a path whose last name is `file` (a
// descriptor counts as the path it was opened with; "*" matches every path in the data home),
// with the error code `code`, at most `times` times (without it: for as long as the plan says),
// and only once `after` has happened, when given. Each version of the file is a new plan.
// `"clockOffsetMilliseconds": n` in the plan sets the wall clock (Date.now()) that far ahead, or
// back when negative, as the owner or a time service may set it while the core runs.

const fs = require('node:fs');
const path = require('node:path');

const planFile = process.env.QUORVEL_TEST_FAULTS;
const home = path.resolve(process.env.MARVETH_HOME);

const original = {};
for (const name of Object.keys(fs)) {
    if (typeof fs[name] === 'function') {
        original[name] = fs[name];
    }
}

let planSignature;
let faults = [];
let clockOffset = 0;

function currentFaults() {
    let status;
    try {
        status = original.statSync(planFile, { bigint: true });
    } catch {
        planSignature = undefined;
        faults = [];
        clockOffset = 0;
        return faults;
    }
    const signature = `${status.ino}:${status.size}:${status.mtimeNs}`;
    if (signature !== planSignature) {
        planSignature = signature;
        try {
            const plan = JSON.parse(original.readFileSync(planFile, 'utf8'));
            faults = (plan.faults ?? []).map(
                (fault) => ({...fault, used: 0, armed: fault.after === undefined }));
            clockOffset = Number.isFinite(plan.clockOffsetMilliseconds) ?
                plan.clockOffsetMilliseconds : 0;
        } catch {
            faults = [];
            clockOffset = 0;
        }
    }
    return faults;
}

const wallClock = Date.now;
Date.now = () => {
    currentFaults();
    return wallClock() + clockOffset;
};

// The paths of the descriptors this process opened, so that a call on a descriptor is matched
// by the file it names.
const pathOfDescriptor = new Map();

function pathOf(target) {
    if (typeof target === 'number') {
        return pathOfDescriptor.get(target);
    }
    if (typeof target === 'string' || target instanceof URL || Buffer.isBuffer(target)) {
        return path.resolve(String(target instanceof URL ? target.pathname : target));
    }
    return undefined;
}

function matchesFile(fault, file) {
    if (file === undefined) {
        return false;
    }
    if (fault.file === '*') {
        return file === home || file.startsWith(`${home}${path.sep}`);
    }
    return path.basename(file) === fault.file;
}

const writes = new Set(['writeSync', 'writeFileSync', 'appendFileSync', 'write', 'writeFile']);

function callMatches(fault, call, args) {
    if (fault.call === call) {
        return true;
    }
    if (fault.call === 'write') {
        return writes.has(call);
    }
    if (fault.call === 'open-read') {
        const flags = args[1];
        return call === 'openSync' && typeof flags === 'number' &&
            (flags & (fs.constants.O_WRONLY | fs.constants.O_RDWR)) === 0;
    }
    if (fault.call === 'create') {
        if (call === 'mkdirSync') {
            return true;
        }
        if (call === 'openSync' || call === 'open') {
            const flags = args[1];
            return typeof flags === 'number' ? (flags & fs.constants.O_CREAT) !== 0 :
                                               typeof flags === 'string' && /[wa]/.test(flags);
        }
    }
    return false;
}

// Throws the planned error of this call, if there is one; notes what happened for `after`.
function strike(call, args) {
    if (call === 'mkdirSync' && original.existsSync(args[0])) {
        // As on a real disk, a folder that is there already needs no room.
        return;
    }
    const file = pathOf(args[call === 'renameSync' ? 1 : 0]);
    for (const fault of currentFaults()) {
        if (!fault.armed) {
            continue;
        }
        if (fault.times !== undefined && fault.used >= fault.times) {
            continue;
        }
        if (callMatches(fault, call, args) && matchesFile(fault, file)) {
            fault.used += 1;
            const error = new Error(`${fault.code}: injected failure, ${call} '${file}'`);
            error.code = fault.code;
            error.syscall = call;
            error.path = file;
            throw error;
        }
    }
}

// Arms the faults waiting for this call, once it has happened.
function happened(call, args) {
    const file = pathOf(args[call === 'renameSync' ? 1 : 0]);
    for (const fault of faults) {
        if (!fault.armed && fault.after.call === call && matchesFile(fault.after, file)) {
            fault.armed = true;
        }
    }
}

const wrapped = [
    'openSync', 'closeSync', 'writeSync', 'writeFileSync', 'appendFileSync', 'readSync',
    'readFileSync', 'renameSync', 'rmSync', 'unlinkSync', 'fsyncSync', 'fdatasyncSync',
    'mkdirSync', 'readdirSync', 'fstatSync', 'lstatSync', 'statSync', 'fdatasync', 'write',
];
for (const name of wrapped) {
    const call = original[name];
    fs[name] = function faulty(...args) {
        if (name === 'fdatasync' || name === 'write') {
            // Asynchronous: the failure comes to the callback, as the disk's would.
            const callback = args[args.length - 1];
            try {
                strike(name, args);
            } catch (error) {
                process.nextTick(() => callback(error));
                return undefined;
            }
            return call.apply(fs, args);
        }
        strike(name, args);
        const result = call.apply(fs, args);
        if (name === 'openSync') {
            pathOfDescriptor.set(result, pathOf(args[0]));
        } else if (name === 'closeSync') {
            pathOfDescriptor.delete(args[0]);
        }
        happened(name, args);
        return result;
    };
}

require('../../src/main.js');
