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
// A fault with `"kill": true` instead ends the process with SIGKILL just before the call, as the
// owner or the system may kill a core at any moment; one with `"note": "<file>"` makes that file
// (outside the data home) and lets the call go on, so that a test knows the core got there.
// `"clockOffsetMilliseconds": n` in the plan sets the wall clock (Date.now()) that far ahead, or
// back when negative, as the owner or a time service may set it while the core runs.
// `"room": n` in the plan leaves the data home's disk n bytes of room from then on: a write into
// the data home that needs more than is left fails with ENOSPC and writes nothing (a write of
// nothing never fails, as on a real disk), and a file shortened, removed or replaced gives its
// bytes back. With `"partialWrites": true` as well, such a write takes what room is left and
// then fails, as a disk that fills does in the middle of a long write: a write of a descriptor
// answers the bytes it wrote and the next one fails with ENOSPC; a write of a whole text leaves
// its first bytes in the file and fails.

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
let room;
let partialWrites = false;

function currentFaults() {
    let status;
    try {
        status = original.statSync(planFile, { bigint: true });
    } catch {
        planSignature = undefined;
        faults = [];
        clockOffset = 0;
        room = undefined;
        partialWrites = false;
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
            room = Number.isFinite(plan.room) ? plan.room : undefined;
            partialWrites = plan.partialWrites === true;
        } catch {
            faults = [];
            clockOffset = 0;
            room = undefined;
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
            if (fault.kill === true) {
                process.kill(process.pid, 'SIGKILL');
            }
            if (typeof fault.note === 'string') {
                original.writeFileSync(fault.note, '');
                continue;
            }
            const error = new Error(`${fault.code}: injected failure, ${call} '${file}'`);
            error.code = fault.code;
            error.syscall = call;
            error.path = file;
            throw error;
        }
    }
}

function inHome(file) {
    return file !== undefined && (file === home || file.startsWith(`${home}${path.sep}`));
}

function byteLengthOf(data, encoding) {
    return typeof data === 'string' ? Buffer.byteLength(data, encoding ?? 'utf8') :
                                      data.byteLength;
}

// The bytes a call writes, for the room it takes.
function bytesWritten(call, args) {
    if (call === 'writeFileSync' || call === 'appendFileSync') {
        return byteLengthOf(args[1], typeof args[2] === 'string' ? args[2] : args[2]?.encoding);
    }
    const data = args[1];
    if (typeof data === 'string') {
        return byteLengthOf(data, typeof args[3] === 'string' ? args[3] : undefined);
    }
    if (args[2] !== null && typeof args[2] === 'object') {
        const { offset = 0, length } = args[2];
        return length ?? data.byteLength - offset;
    }
    const offset = typeof args[2] === 'number' ? args[2] : 0;
    return typeof args[3] === 'number' ? args[3] : data.byteLength - offset;
}

function sizeOf(target) {
    try {
        return typeof target === 'number' ? original.fstatSync(target).size :
                                            original.lstatSync(target).size;
    } catch {
        return 0;
    }
}

// Takes the room a write needs, or throws ENOSPC; gives back what a shortened, removed or
// replaced file held.
function takeRoom(call, args) {
    if (room === undefined) {
        return;
    }
    if (writes.has(call)) {
        const file = pathOf(args[0]);
        if (!inHome(file)) {
            return;
        }
        // A file written anew by its name is emptied first.
        if (call === 'writeFileSync' && typeof args[0] !== 'number') {
            room += sizeOf(file);
        }
        const bytes = bytesWritten(call, args);
        if (bytes > room && partialWrites && room > 0) {
            return partially(call, args, file);
        }
        if (bytes > room) {
            const error = new Error(`ENOSPC: no room left for ${bytes} bytes, ${call} '${file}'`);
            error.code = 'ENOSPC';
            error.syscall = call;
            error.path = file;
            throw error;
        }
        room -= bytes;
    } else if (call === 'ftruncateSync') {
        room += Math.max(0, sizeOf(args[0]) - (args[1] ?? 0));
    } else if ((call === 'rmSync' || call === 'unlinkSync') && inHome(pathOf(args[0]))) {
        room += sizeOf(pathOf(args[0]));
    } else if (call === 'renameSync' && inHome(pathOf(args[1]))) {
        room += sizeOf(pathOf(args[1]));
    }
}

// What a write that needs more room than is left does with partialWrites: it writes what fits.
// Answers {result} for a write of a descriptor, whose short count is its answer; throws ENOSPC
// for a whole text, once its first bytes are in the file.
function partially(call, args, file) {
    const fits = room;
    room = 0;
    if (call === 'writeSync' && typeof args[1] !== 'string') {
        const offset = typeof args[2] === 'number' ? args[2] : 0;
        const position = typeof args[4] === 'number' ? args[4] : null;
        return { result: original.writeSync(args[0], args[1], offset, fits, position) };
    }
    const data = args[1];
    const bytes = typeof data === 'string' ? Buffer.from(data, 'utf8') :
                                             Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    if (typeof args[0] === 'number') {
        original.writeSync(args[0], bytes, 0, fits);
    } else {
        original.appendFileSync(args[0], bytes.subarray(0, fits));
    }
    const error = new Error(`ENOSPC: no room left after ${fits} bytes, ${call} '${file}'`);
    error.code = 'ENOSPC';
    error.syscall = call;
    error.path = file;
    throw error;
}

// Arms the faults waiting for this call, once it has happened.
function happened(call, args) {
    const file = pathOf(args[call === 'renameSync' ? 1 : 0]);
    for (const fault of faults) {
        // After "write": after a write of data, not the write of nothing that checks a file.
        if (!fault.armed && callMatches(fault.after, call, args) &&
            matchesFile(fault.after, file) &&
            (fault.after.call !== 'write' || bytesWritten(call, args) > 0)) {
            fault.armed = true;
        }
    }
}

const wrapped = [
    'openSync', 'closeSync', 'writeSync', 'writeFileSync', 'appendFileSync', 'readSync',
    'readFileSync', 'renameSync', 'rmSync', 'unlinkSync', 'fsyncSync', 'fdatasyncSync',
    'mkdirSync', 'readdirSync', 'fstatSync', 'lstatSync', 'statSync', 'fdatasync', 'write',
    'ftruncateSync',
];
for (const name of wrapped) {
    const call = original[name];
    fs[name] = function faulty(...args) {
        if (name === 'fdatasync' || name === 'write') {
            // Asynchronous: the failure comes to the callback, as the disk's would.
            const callback = args[args.length - 1];
            try {
                strike(name, args);
                takeRoom(name, args);
            } catch (error) {
                process.nextTick(() => callback(error));
                return undefined;
            }
            return call.apply(fs, args);
        }
        strike(name, args);
        const partial = takeRoom(name, args);
        if (partial !== undefined) {
            return partial.result;
        }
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
