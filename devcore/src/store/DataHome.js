'use strict';

// The data home on disk: where it is, its private directory, atomic replacement of whole files,
// appended JSON Lines, and the lock that serialises writers when more than one core process
// works on the same data home (for instance two app bundles during development).
//
// Everything here is synchronous: the core handles one request at a time between reading and
// writing its state, so a change is on disk before its response is written.

const fs = require('node:fs');
const path = require('node:path');

const crypto = require('../LazyCrypto');
const { CoreError } = require('../CoreError');
const { isNoSpace } = require('./DiskFailure');

// A clock in milliseconds that only goes forward. Not performance.now(), whose first use loads
// node's performance measurement on the way of every start (the lock of the state's first read).
function monotonicMilliseconds() {
    return Number(process.hrtime.bigint()) / 1e6;
}

// MARVETH_HOME as the broker passes it (already canonical); without it the development data home.
function dataHomePath(environment) {
    const configured = environment.MARVETH_HOME;
    if (configured !== undefined && configured.trim() !== '') {
        return path.resolve(configured.trim());
    }
    // node:os only here, where it is needed: loading it is some 0.5 ms of every start.
    const home = environment.HOME && environment.HOME !== '' ? environment.HOME :
                                                                require('node:os').homedir();
    return path.join(home, '.quorvel-development');
}

function notADirectory(directory) {
    return new CoreError('core_data_home_invalid',
                         'The data home, or a folder of its path, is not a folder.', directory);
}

// Creates the directory (mode 0700) when it is missing and refuses one that is not a directory
// we own: state must never be written through a link or into someone else's folder.
function ensurePrivateDirectory(directory) {
    try {
        fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
    } catch (error) {
        // A file where the data home, or a folder of its path, should be.
        if (error.code === 'EEXIST' || error.code === 'ENOTDIR') {
            throw notADirectory(directory);
        }
        throw error;
    }
    const status = fs.lstatSync(directory);
    if (!status.isDirectory()) {
        throw notADirectory(directory);
    }
    if (typeof process.getuid === 'function' && status.uid !== process.getuid()) {
        throw new CoreError(
            'core_data_home_invalid', 'The data home belongs to another user.', directory);
    }
}

function syncDirectory(directory) {
    const fd = fs.openSync(directory, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
    try {
        fs.fsyncSync(fd);
    } finally {
        fs.closeSync(fd);
    }
}

// Temp file in the same directory, fsync, rename over the old file, fsync the directory: a
// reader sees the old content or the new one, never a mix, also after a crash. Once the rename
// is done the file is replaced, and a failure to sync the directory after it does not undo that:
// it is told on standard error, and the call succeeds, as the change it made did.
function writeFileAtomically(file, text) {
    const temporary = prepareReplacement(file, text);
    try {
        fs.renameSync(temporary, file);
    } catch (error) {
        fs.rmSync(temporary, { force: true });
        throw error;
    }
    syncDirectoryAfterChange(path.dirname(file));
}

// Replaces `file` with `text` atomically, or removes it when `text` is undefined, unless `text` is
// what `last` says was written last. Answers whether the file was changed; a failure is said on
// standard error as `what` "were not written" and answers false, so the next change tries again.
function replaceOrRemoveFile(file, text, last, what) {
    if (text === last) {
        return false;
    }
    try {
        if (text === undefined) {
            fs.rmSync(file, { force: true });
        } else {
            writeFileAtomically(file, text);
        }
        return true;
    } catch (error) {
        process.stderr.write(`quorvel-core: ${what} were not written (${error.message})\n`);
        return false;
    }
}

// syncDirectory() after a change that is made whatever it answers.
function syncDirectoryAfterChange(directory) {
    try {
        syncDirectory(directory);
    } catch (error) {
        process.stderr.write(`quorvel-core: a change in ${directory} is made but may not yet be ` +
                             `safe from a crash of the system (${error.message})\n`);
    }
}

// The first half of an atomic replacement: the new content in a temporary file beside `file`,
// synced, whose name is answered. Renaming it over `file` (and syncing the directory) completes
// the replacement; a temporary file that is never renamed is removed when the store opens.
function prepareReplacement(file, text) {
    const temporary = path.join(
        path.dirname(file),
        `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
    const fd = fs.openSync(
        temporary,
        fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
            fs.constants.O_NOFOLLOW,
        0o600);
    try {
        fs.writeFileSync(fd, text);
        fs.fsyncSync(fd);
    } catch (error) {
        fs.closeSync(fd);
        fs.rmSync(temporary, { force: true });
        throw error;
    }
    fs.closeSync(fd);
    return temporary;
}

// Whether the file of `fd`, `size` bytes long, ends inside a line: a writer that died in the
// middle of an append leaves a line without its line feed, and a line appended after it would
// be joined to it and lost with it.
function endsInsideLine(fd, size) {
    if (size === 0) {
        return false;
    }
    const last = Buffer.alloc(1);
    return fs.readSync(fd, last, 0, 1, size - 1) === 1 && last[0] !== 0x0a;
}

// What a path holds when it is not a regular file, in words.
function kindOf(status) {
    return status.isDirectory()       ? 'a folder' :
           status.isFIFO()            ? 'a FIFO' :
           status.isSocket()          ? 'a socket' :
           status.isCharacterDevice() ? 'a device' :
           status.isBlockDevice()     ? 'a device' :
                                        'something other than a file';
}

// Opens a file of the data home without ever waiting and without following a link: a FIFO
// opened for reading would hold the core in open() until a writer came, and one opened for
// appending would take a few lines and then hold every write. Anything but a regular file is
// refused (an error whose code is "ENOTREGULAR" and whose message says what is there), as a
// link is (ELOOP). O_NONBLOCK changes nothing for a regular file.
function openDataFile(file, flags, mode = 0o600) {
    const fd = fs.openSync(file, flags | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK, mode);
    let status;
    try {
        status = fs.fstatSync(fd);
    } catch (error) {
        fs.closeSync(fd);
        throw error;
    }
    if (!status.isFile()) {
        fs.closeSync(fd);
        const error = new Error(`${path.basename(file)} is ${kindOf(status)}, not a file`);
        error.code = 'ENOTREGULAR';
        throw error;
    }
    return fd;
}

// The most a file of the data home the core reads whole may hold: well past what the core
// writes into any of them (its kept results are bounded far lower), and far below what cannot
// be read into one text. A file past it is refused at once, before a byte is read, rather than
// read for seconds on every request only to fail.
const maximumDataFileBytes = 256 * 1024 * 1024;

// The error of a file of the data home larger than it may be (code "EFBIG").
function tooLarge(file, size, limit) {
    const error = new Error(`${path.basename(file)} holds ${size} bytes, more than the ${
        limit} it may`);
    error.code = 'EFBIG';
    return error;
}

// The whole text (or, with `encoding` null, the bytes) of a file of the data home, opened as
// openDataFile() opens it, of at most `maximumBytes`.
function readDataFile(file, encoding = 'utf8', { maximumBytes = maximumDataFileBytes } = {}) {
    const fd = openDataFile(file, fs.constants.O_RDONLY);
    try {
        const { size } = fs.fstatSync(fd);
        if (size > maximumBytes) {
            throw tooLarge(file, size, maximumBytes);
        }
        return fs.readFileSync(fd, encoding === null ? undefined : encoding);
    } finally {
        fs.closeSync(fd);
    }
}

function openForAppending(file) {
    return openDataFile(file, fs.constants.O_RDWR | fs.constants.O_CREAT | fs.constants.O_APPEND);
}

// The lines as one text to append to the file of `fd` (`size` bytes long), after a line feed
// that ends a torn last line if there is one. A line feed put there while another core's
// append is still landing only makes an empty line, which every reader skips.
function appendedText(fd, size, lines) {
    const text = lines.length === 1 ? `${lines[0]}\n` : `${lines.join('\n')}\n`;
    return endsInsideLine(fd, size) ? `\n${text}` : text;
}

// One line per call, written with one write on an O_APPEND descriptor and synced.
function appendLines(file, lines) {
    if (lines.length === 0) {
        return;
    }
    const fd = openForAppending(file);
    try {
        appendToDescriptor(fd, lines);
    } finally {
        fs.closeSync(fd);
    }
}

// appendLines() on a descriptor opened with openForAppending().
function appendToDescriptor(fd, lines) {
    if (lines.length === 0) {
        return;
    }
    const size = fs.fstatSync(fd).size;
    appendWhole(fd, appendedText(fd, size, lines), size);
    fs.fsyncSync(fd);
}

// Appends `text` on the O_APPEND descriptor `fd` whole or not at all. A disk that fills takes
// the first pages of a long write and refuses the rest: the file would keep a line cut short
// before the whole one a retry writes, which a reader meets as a torn line. What a failed write
// put there is cut off again, the file set back to where the write began (its end less what was
// written, never before `sizeBefore`, where it ended just before), and the error thrown.
function appendWhole(fd, text, sizeBefore = 0) {
    const bytes = Buffer.from(text, 'utf8');
    let written = 0;
    try {
        while (written < bytes.length) {
            written += fs.writeSync(fd, bytes, written, bytes.length - written);
        }
    } catch (error) {
        if (written > 0) {
            try {
                const end = fs.fstatSync(fd).size;
                fs.ftruncateSync(fd, Math.max(sizeBefore, end - written));
            } catch {
                // Left as a torn line, which every reader passes over.
            }
        }
        throw error;
    }
}

// A JSON Lines file that one core appends to often (the audit log, the rate usage): its
// descriptor stays open between appends, and a sync to disk covers every append made before it
// started, so a burst of appends costs one sync. Each append first looks at what the path names
// now, and opens it again when the file was removed or replaced, as a fresh open would.
const nothing = Buffer.alloc(0);

// The least time between the starts of two syncs of one file. Every appended line is in the
// file before its answer goes out, so a core that is killed loses nothing; the sync only guards
// against the machine stopping. A sync for every call cost a call as much processor time as the
// rest of a folder read (the sync's own work in the kernel, and two wakes of a pool thread); at
// most one every few milliseconds costs next to nothing, and leaves the lines of those few
// milliseconds to the machine's own writing back.
const minimumSyncIntervalMilliseconds = 20;

// The files whose appendSoon() lines wait for the end of the turn, written as the process exits
// if it exits first (a call's audit event, say, whose answer never went out).
const filesWithWaitingLines = new Set();
let exitWrites = false;

function exitWritesWaitingLines() {
    if (exitWrites) {
        return;
    }
    exitWrites = true;
    process.on('exit', () => {
        for (const file of [...filesWithWaitingLines]) {
            file.writeWaiting();
        }
    });
}

// The room an append-only file keeps for its lines in a file of its own beside it (see
// AppendOnlyFile's `reserve`): enough for hundreds of ordinary audit events, and for a few dozen
// of the largest.
const defaultReserveBytes = 256 * 1024;

// The bytes a file holds blocks of the disk for, at most its size.
function heldBytes(status) {
    return Math.min(status.size, status.blocks * 512);
}

class AppendOnlyFile {
    // `syncInterval`: the least milliseconds between the starts of two syncs; `elapsed`: a clock
    // in milliseconds that only moves on; `sync(fd, done)`: syncs a descriptor's data.
    // `reserve`: a file beside it that holds `reserveBytes` of the disk while there is room for
    // them, given up when a line finds the disk full. A write of nothing never fails for want
    // of room, and a line written later may find none: checkWritable() makes sure of the
    // reserve instead, so that what it lets go on (an agent's call, which is charged then) can
    // still be recorded once it ends, with the reserve's room if need be. Shared with the other
    // cores of the data home, which refill it as this one does.
    constructor(file, {
        syncInterval = minimumSyncIntervalMilliseconds,
        elapsed = monotonicMilliseconds,
        sync = fs.fdatasync,
        reserve,
        reserveBytes = defaultReserveBytes,
    } = {}) {
        this.file = file;
        this.reserve = reserve;
        this.reserveBytes = reserveBytes;
        this.reserveFd = undefined;
        this.reserveIno = undefined;
        this.syncInterval = syncInterval;
        this.elapsed = elapsed;
        this.sync = sync;
        this.syncStartedAt = -Infinity;
        this.fd = undefined;
        this.ino = undefined;
        this.dev = undefined;
        // Descriptors of files the path no longer names: synced once more, then closed.
        this.retired = [];
        this.syncing = false;
        this.syncAgain = false;
        // The file's size just after this core's last append to it.
        this.endOfOwnAppend = undefined;
        this.syncScheduled = false;
        this.foundWritable = false;
        // The lines of appendSoon() not yet written: {line, resolve, reject}.
        this.waiting = [];
    }

    // Appends the lines with one write on an O_APPEND descriptor (it lands whole after whatever
    // another core appended) and has them synced soon after, on a thread of the pool. Answers
    // how many bytes were written: with a line feed before them when the file ended inside a
    // torn line. The lines of appendSoon() still waiting go first, in their order.
    append(lines) {
        this.writeWaiting();
        return this.appendNow(lines);
    }

    // Appends `line` with every other line appended so in this turn of the event loop: in one
    // write, once the turn's synchronous work and its microtasks are done (the calls that one
    // read of requests or of a server's answers ended, say), rather than a look at the path and
    // a write each. Resolves once the line is in the file; rejects with what its write failed
    // with. A core that exits first writes it as it exits.
    appendSoon(line) {
        return new Promise((resolve, reject) => {
            this.waiting.push({ line, resolve, reject });
            if (this.waiting.length === 1) {
                filesWithWaitingLines.add(this);
                exitWritesWaitingLines();
                process.nextTick(() => this.writeWaiting());
            }
        });
    }

    // Writes the lines appendSoon() holds, in one write, and settles their promises.
    writeWaiting() {
        const waiting = this.waiting;
        if (waiting.length === 0) {
            return;
        }
        this.waiting = [];
        filesWithWaitingLines.delete(this);
        let failure;
        try {
            this.appendNow(waiting.map((entry) => entry.line));
        } catch (error) {
            failure = error;
        }
        for (const entry of waiting) {
            if (failure === undefined) {
                entry.resolve();
            } else {
                entry.reject(failure);
            }
        }
    }

    appendNow(lines) {
        if (lines.length === 0) {
            return 0;
        }
        const { fd, size } = this.descriptor();
        // Where this core's own last append left the file, nobody appended since, and it ends
        // with a line feed: only another writer can have left a torn line.
        const text = size === this.endOfOwnAppend ?
            (lines.length === 1 ? `${lines[0]}\n` : `${lines.join('\n')}\n`) :
            appendedText(fd, size, lines);
        const bytes = Buffer.byteLength(text, 'utf8');
        try {
            appendWhole(fd, text, size);
        } catch (error) {
            // The room kept for lines is given up for them, and the lines written into it.
            if (!isNoSpace(error) || !this.releaseReserve()) {
                throw error;
            }
            return this.appendNow(lines);
        }
        this.endOfOwnAppend = size + bytes;
        this.syncSoon();
        return bytes;
    }

    // Throws when the file cannot be written now: it is opened if need be, and takes a write of
    // nothing, which meets what a write of a line would (a failing disk, a file system shut
    // down) without changing the file. A file found writable is not asked again in the same
    // synchronous run (the calls of one read of requests, say): a change meanwhile is
    // indistinguishable from one just after it.
    // With a reserve, the reserve is made whole first: on a full disk that fails for want of
    // room, as the line would.
    checkWritable() {
        if (this.foundWritable) {
            return;
        }
        fs.writeSync(this.descriptor().fd, nothing);
        if (this.reserve !== undefined) {
            this.fillReserve();
        }
        this.foundWritable = true;
        queueMicrotask(() => {
            this.foundWritable = false;
        });
    }

    // The reserve's descriptor, opened (made if need be) again when its path names another file,
    // and the reserve's size.
    // The size counts only what the file holds blocks for: a sparse file (as a backup tool or a
    // compressing filesystem leaves one) keeps no room at all.
    reserveDescriptor() {
        const status = fs.lstatSync(this.reserve, { throwIfNoEntry: false });
        if (this.reserveFd !== undefined && status !== undefined && status.ino === this.reserveIno) {
            return { fd: this.reserveFd, size: heldBytes(status) };
        }
        let fd;
        try {
            fd = openDataFile(this.reserve, fs.constants.O_RDWR | fs.constants.O_CREAT);
        } catch (error) {
            // Named, so that the owner can tell what to move away.
            const named = new Error(`the room kept for audit events, ${
                path.basename(this.reserve)}, ${whatStandsAt(this.reserve, error)}`);
            named.code = error.code;
            throw named;
        }
        const opened = fs.fstatSync(fd);
        if (this.reserveFd !== undefined) {
            fs.closeSync(this.reserveFd);
        }
        this.reserveFd = fd;
        this.reserveIno = opened.ino;
        return { fd, size: heldBytes(opened) };
    }

    // Writes the reserve up to its size. What a full disk let be written of it is given back,
    // and the disk's error thrown.
    fillReserve() {
        let { fd, size } = this.reserveDescriptor();
        if (size >= this.reserveBytes) {
            return;
        }
        // Holes are written over too: what is written must take blocks of the disk. Random
        // bytes, which a compressing filesystem cannot store in less room (zeros it would).
        if (fs.fstatSync(fd).size > size) {
            fs.ftruncateSync(fd, size);
        }
        try {
            const filler = require('node:crypto').randomFillSync(
                Buffer.allocUnsafe(this.reserveBytes - size));
            let written = 0;
            while (written < filler.length) {
                written += fs.writeSync(fd, filler, written, filler.length - written, size + written);
            }
        } catch (error) {
            try {
                fs.ftruncateSync(fd, size);
            } catch {
                // Kept: the next fill goes on from there.
            }
            throw error;
        }
    }

    // Gives the reserve's room back to the disk; true when there was any to give.
    releaseReserve() {
        if (this.reserve === undefined) {
            return false;
        }
        try {
            const { fd, size } = this.reserveDescriptor();
            if (size === 0) {
                return false;
            }
            fs.ftruncateSync(fd, 0);
            process.stderr.write('quorvel-core: the disk is full; the room kept for audit ' +
                'events was used for them\n');
            return true;
        } catch {
            return false;
        }
    }

    // The open descriptor of the file the path names now, and the file's size.
    descriptor() {
        const status = fs.lstatSync(this.file, { throwIfNoEntry: false });
        if (this.fd !== undefined && status !== undefined && status.ino === this.ino &&
            status.dev === this.dev) {
            return { fd: this.fd, size: status.size };
        }
        const fd = openForAppending(this.file);
        const opened = fs.fstatSync(fd);
        if (this.fd !== undefined) {
            this.retired.push(this.fd);
        }
        this.fd = fd;
        this.ino = opened.ino;
        this.dev = opened.dev;
        this.endOfOwnAppend = undefined;
        return { fd, size: opened.size };
    }

    // Has what was appended synced once the current turn is over: after the answer it was
    // appended for is written, so that the sync's completion comes between calls rather than
    // inside the next one, and every append of the turn shares it. A sync started less than
    // `syncInterval` ago is followed by the next one only once that time is up, which takes in
    // every append made meanwhile.
    syncSoon() {
        if (this.syncScheduled) {
            return;
        }
        this.syncScheduled = true;
        const wait = this.syncStartedAt + this.syncInterval - this.elapsed();
        const start = () => {
            this.syncScheduled = false;
            this.syncNow();
        };
        if (wait <= 0) {
            setImmediate(start);
        } else {
            // The lines are in the file already: a core that ends meanwhile loses none of them.
            setTimeout(start, wait).unref();
        }
    }

    syncNow() {
        if (this.syncing) {
            this.syncAgain = true;
            return;
        }
        this.syncing = true;
        this.syncAgain = false;
        this.syncStartedAt = this.elapsed();
        const retired = this.retired;
        this.retired = [];
        const fds = [...retired, this.fd];
        let left = fds.length;
        for (const fd of fds) {
            this.sync(fd, () => {
                if (retired.includes(fd)) {
                    fs.close(fd, () => {});
                }
                left -= 1;
                if (left === 0) {
                    this.syncing = false;
                    if (this.syncAgain) {
                        this.syncAgain = false;
                        this.syncSoon();
                    }
                }
            });
        }
    }
}

// What identifies one version of a file: any change by another process shows in one of these.
function fileSignature(file) {
    // Asked before every request for files that are most often absent (the test knobs), so a
    // missing file must not cost a thrown error, which takes longer than the whole stat.
    const status = fs.statSync(file, { bigint: true, throwIfNoEntry: false });
    if (status === undefined) {
        return 'missing';
    }
    return `${status.ino}:${status.size}:${status.mtimeNs}:${status.ctimeNs}`;
}

// The last `maxBytes` of a file, starting at a line boundary; empty when the file is missing.
function readTail(file, maxBytes) {
    let fd;
    try {
        fd = openDataFile(file, fs.constants.O_RDONLY);
    } catch (error) {
        if (error.code === 'ENOENT') {
            return '';
        }
        throw error;
    }
    try {
        const size = fs.fstatSync(fd).size;
        const start = Math.max(0, size - maxBytes);
        const buffer = Buffer.alloc(size - start);
        let offset = 0;
        while (offset < buffer.length) {
            const read = fs.readSync(fd, buffer, offset, buffer.length - offset, start + offset);
            if (read === 0) {
                break;
            }
            offset += read;
        }
        let text = buffer.subarray(0, offset).toString('utf8');
        if (start > 0) {
            const newline = text.indexOf('\n');
            text = newline < 0 ? '' : text.slice(newline + 1);
        }
        return text;
    } finally {
        fs.closeSync(fd);
    }
}

function sleepMilliseconds(milliseconds) {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, milliseconds);
}

// When the process started, in clock ticks since boot (/proc/<pid>/stat, field 22): with the
// pid it names one process for good, as a pid alone is reused. Undefined when there is none.
function processStartTime(pid) {
    let text;
    try {
        text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
        return undefined;
    }
    // The command name in parentheses may hold blanks and parentheses itself.
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return fields[19];
}

// How long a lock or claim file may stay without a holder written in it: the holder writes
// itself in right after making the file, so only one that died in between leaves it so.
const unwrittenLockGraceMilliseconds = 1000;

// The holder written in a lock or claim file (`text`, the file's `status`) is gone: it names a
// process that no longer runs with that start time, or nothing long after the file was made.
function holderIsGone(text, status) {
    const [pid, startTime] = text.trim().split(' ');
    if (/^[1-9][0-9]*$/.test(pid ?? '') && startTime !== undefined) {
        return processStartTime(Number(pid)) !== startTime;
    }
    // Either way from now: a file written "in the future" was made before the clock went back,
    // and would otherwise hold every core off until the clock caught up with it.
    return Math.abs(Date.now() - Number(status.mtimeMs)) >= unwrittenLockGraceMilliseconds;
}

// The file at `file` as it is now: its identity (device, inode, change time, which together name
// one file for good, while an inode number alone is soon reused), its status and its text.
// Undefined when there is none.
function fileAsItIs(file) {
    let fd;
    try {
        fd = openDataFile(file, fs.constants.O_RDONLY);
    } catch (error) {
        if (error.code === 'ENOENT') {
            return undefined;
        }
        throw error;
    }
    try {
        const status = fs.fstatSync(fd, { bigint: true });
        // A lock or a claim names its holder in a line: anything longer no core made.
        if (status.size > BigInt(maximumLockBytes)) {
            throw tooLarge(file, status.size, maximumLockBytes);
        }
        return {
            identity: `${status.dev}-${status.ino}-${status.ctimeNs}`,
            status,
            text: fs.readFileSync(fd, 'utf8'),
        };
    } finally {
        fs.closeSync(fd);
    }
}

const maximumLockBytes = 4096;

// Makes `file` with O_EXCL and writes `text` into it; false when it exists already.
function createExclusively(file, text) {
    let fd;
    try {
        fd = fs.openSync(
            file,
            fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
                fs.constants.O_NOFOLLOW,
            0o600);
    } catch (error) {
        if (error.code === 'EEXIST') {
            return false;
        }
        throw error;
    }
    try {
        fs.writeFileSync(fd, text);
    } catch (error) {
        // A file that names nobody would hold every core off until it aged (a full disk makes
        // the file, then refuses its first byte): what this call made, it removes.
        fs.closeSync(fd);
        fs.rmSync(file, { force: true });
        throw error;
    }
    fs.closeSync(fd);
    return true;
}

// What is wrong with what stands at the lock's path, that reading it failed with `error`.
function lockProblem(file, error) {
    return error.code === 'EFBIG' ? `holds more than the ${maximumLockBytes} bytes a lock does` :
                                    whatStandsAt(file, error);
}

// What stands at `file`, that opening or reading it as a file of the data home failed with
// `error`, in words ("is a link", "is a folder, not a file", "cannot be read (EACCES)"; with
// `use` "written", "cannot be written (EACCES)"): some kinds cannot even be opened (a socket, a
// folder opened to write), so the path is looked at.
function whatStandsAt(file, error, use = 'read') {
    if (error.code === 'ELOOP') {
        return 'is a link';
    }
    if (error.code === 'ENOTREGULAR') {
        return `is ${error.message.replace(/^\S+ is /, '')}`;
    }
    let status;
    try {
        status = fs.lstatSync(file);
    } catch {
        status = undefined;
    }
    if (status?.isSymbolicLink()) {
        return 'is a link';
    }
    return status && !status.isFile() ? `is ${kindOf(status)}, not a file` :
                                        `cannot be ${use} (${error.code ?? error.message})`;
}

// What is wrong with what stands at `file`, a file of the data home that readDataFile() (or,
// with `use` "written", an append) failed with `error` on, in words: its size, its kind, or why
// it cannot be read or written.
function dataFileProblem(file, error, use = 'read') {
    if (error.code === 'EFBIG') {
        return error.message.replace(/^\S+ /, '');
    }
    const problem = whatStandsAt(file, error, use);
    if (problem !== 'is a link') {
        return problem;
    }
    try {
        return `is a link to ${fs.readlinkSync(file)}`;
    } catch {
        return problem;
    }
}

// An exclusive lock between core processes of one data home: a file made with O_EXCL that names
// its holder by pid and start time. Held only for the synchronous span of one request, so
// waiting is short. A lock whose holder is not that live process (it crashed, or the file names
// some other process, or was never written) is taken over.
//
// Taking over removes the stale file, and a removal cannot be made conditional on what the path
// names at that instant: a core that checked the file and then removed it could remove a fresh
// lock another core made in between. So a stale lock is removed only by the core that holds the
// claim on it: a file named after the stale file's identity, made with O_EXCL. Nobody else
// removes that file (its holder is gone), so while the claimant sees it in place it stays there
// until the claimant removes it. A claim whose maker died is followed by a claim of the next
// generation rather than removed, and claims are removed only once the file they claim is gone
// for good.
class FileLock {
    constructor(file, { timeoutMilliseconds = 5000 } = {}) {
        this.file = file;
        this.timeoutMilliseconds = timeoutMilliseconds;
        this.held = false;
        this.waited = false;
    }

    acquire() {
        // Measured on a clock that only goes forward: a wall clock set back must not hold a
        // request for the lock for as long.
        const deadline = monotonicMilliseconds() + this.timeoutMilliseconds;
        // Whether this acquire had to wait for another core: what came meanwhile (a client
        // that left, say) is only known by looking again.
        this.waited = false;
        this.holder ??= `${process.pid} ${processStartTime(process.pid)}`;
        for (;;) {
            if (createExclusively(this.file, this.holder)) {
                this.held = true;
                return;
            }
            if (this.isOwnLeftover()) {
                // A release that failed left the file naming this very core, which every other
                // core takes for held: nobody else removes it, so it is this core's lock still.
                this.held = true;
                return;
            }
            if (this.removeIfStale()) {
                continue;
            }
            if (monotonicMilliseconds() >= deadline) {
                throw new CoreError(
                    'core_state_busy',
                    'Another Quorvel core is changing this data home; try again.', this.file);
            }
            this.waited = true;
            sleepMilliseconds(5);
        }
    }

    // Never fails: what the lock guarded is done by now, and a change made under it is made.
    // A file that could not be removed still names this core, which takes it as its own at its
    // next acquire() (and tries again to remove it then); other cores wait for it meanwhile, or
    // take it over once this core has ended.
    release() {
        this.held = false;
        try {
            fs.rmSync(this.file, { force: true });
        } catch (error) {
            process.stderr.write(`quorvel-core: the data home's lock could not be removed (${
                error.message}); this core holds it until its next request\n`);
        }
    }

    // Whether the lock file in place is one this core made and failed to remove.
    isOwnLeftover() {
        if (this.held) {
            return false;
        }
        try {
            return fileAsItIs(this.file)?.text === this.holder;
        } catch {
            return false;
        }
    }

    // True when the path is free to try again: the lock is gone, or was stale and is removed.
    removeIfStale() {
        let found;
        try {
            found = fileAsItIs(this.file);
        } catch (error) {
            // Not a lock any core made, or one no core can read: not ours to remove, and no
            // core can tell whether the data home is being changed until the owner takes it
            // away. Waiting would change nothing, so every request is told at once.
            throw new CoreError(
                'core_state_unreadable',
                `The data home's lock file ${path.basename(this.file)} ${
                    lockProblem(this.file, error)}, so the core cannot tell whether another core ` +
                    'is changing the data home, and changes nothing. Remove it, then try again.',
                this.file);
        }
        if (found === undefined) {
            return true;
        }
        if (!holderIsGone(found.text, found.status)) {
            return false;
        }
        return this.takeOver(found);
    }

    claimPrefix(identity) {
        return `${this.file}.${identity}.claim-`;
    }

    // Removes the stale lock `stale` ({identity, text}) under a claim on it; false when another
    // core's live claim is taking it over.
    takeOver(stale) {
        const prefix = this.claimPrefix(stale.identity);
        let generation = 1;
        for (;; generation += 1) {
            if (createExclusively(`${prefix}${generation}`, this.holder)) {
                break;
            }
            const claim = fileAsItIs(`${prefix}${generation}`);
            if (claim === undefined) {
                // The lock was taken over and its claims removed meanwhile.
                return true;
            }
            if (!holderIsGone(claim.text, claim.status)) {
                return false;
            }
        }
        try {
            const current = fileAsItIs(this.file);
            if (current?.identity === stale.identity && current.text === stale.text) {
                fs.rmSync(this.file, { force: true });
            }
        } finally {
            // The claimed file is gone now, and no file has its identity again.
            for (let claimed = generation; claimed >= 1; claimed -= 1) {
                fs.rmSync(`${prefix}${claimed}`, { force: true });
            }
        }
        return true;
    }

    // Claims left by a core that died while taking over a lock that is gone now. Called while
    // holding the lock, so no claim can be on the file in place.
    removeLeftoverClaims() {
        const directory = path.dirname(this.file);
        const name = path.basename(this.file).replace(/\./g, '\\.');
        const pattern = new RegExp(`^${name}\\.[0-9]+-[0-9]+-[0-9]+\\.claim-[0-9]+$`);
        for (const entry of fs.readdirSync(directory)) {
            if (pattern.test(entry)) {
                fs.rmSync(path.join(directory, entry), { force: true });
            }
        }
    }
}

// Temporary files of the state files that a core ended before renaming: only a holder of the
// lock writes these, so while it is held, any that exist are left over.
function removeLeftoverTemporaries(directory, fileNames) {
    const patterns = fileNames.map(
        (name) => new RegExp(`^\\.${name.replace(/\./g, '\\.')}\\.[0-9]+\\.[0-9a-f]+\\.tmp$`));
    for (const entry of fs.readdirSync(directory)) {
        if (patterns.some((pattern) => pattern.test(entry))) {
            fs.rmSync(path.join(directory, entry), { force: true });
        }
    }
}

module.exports = {
    dataHomePath,
    ensurePrivateDirectory,
    writeFileAtomically,
    replaceOrRemoveFile,
    prepareReplacement,
    syncDirectory,
    appendLines,
    openDataFile,
    openForAppending,
    readDataFile,
    appendToDescriptor,
    AppendOnlyFile,
    fileSignature,
    readTail,
    removeLeftoverTemporaries,
    FileLock,
    kindOf,
    dataFileProblem,
    maximumDataFileBytes,
    processStartTime,
};
