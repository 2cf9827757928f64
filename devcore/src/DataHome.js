'use strict';

// The data home on disk: where it is, its private directory, atomic replacement of whole files,
// appended JSON Lines, and the lock that serialises writers when more than one core process
// works on the same data home (for instance two app bundles during development).
//
// Everything here is synchronous: the core handles one request at a time between reading and
// writing its state, so a change is on disk before its response is written.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');

const { CoreError } = require('./CoreError');

// MARVETH_HOME as the broker passes it (already canonical); without it the development data home.
function dataHomePath(environment) {
    const configured = environment.MARVETH_HOME;
    if (configured !== undefined && configured.trim() !== '') {
        return path.resolve(configured.trim());
    }
    const home = environment.HOME && environment.HOME !== '' ? environment.HOME : os.homedir();
    return path.join(home, '.quorvel-development');
}

// Creates the directory (mode 0700) when it is missing and refuses one that is not a directory
// we own: state must never be written through a link or into someone else's folder.
function ensurePrivateDirectory(directory) {
    fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
    const status = fs.lstatSync(directory);
    if (!status.isDirectory()) {
        throw new CoreError(
            'core_data_home_invalid', 'The data home is not a directory.', directory);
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
// reader sees the old content or the new one, never a mix, also after a crash.
function writeFileAtomically(file, text) {
    const directory = path.dirname(file);
    const temporary = path.join(
        directory,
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
    try {
        fs.renameSync(temporary, file);
    } catch (error) {
        fs.rmSync(temporary, { force: true });
        throw error;
    }
    syncDirectory(directory);
}

// One line per call, written with one write on an O_APPEND descriptor and synced.
function appendLines(file, lines) {
    if (lines.length === 0) {
        return;
    }
    const fd = fs.openSync(
        file,
        fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_APPEND |
            fs.constants.O_NOFOLLOW,
        0o600);
    try {
        fs.writeFileSync(fd, lines.map((line) => `${line}\n`).join(''));
        fs.fsyncSync(fd);
    } finally {
        fs.closeSync(fd);
    }
}

// A JSON Lines file that one core appends to often (the audit log, the rate usage): its
// descriptor stays open between appends, and a sync to disk covers every append made before it
// started, so a burst of appends costs one sync. Each append first looks at what the path names
// now, and opens it again when the file was removed or replaced, as a fresh open would.
class AppendOnlyFile {
    constructor(file) {
        this.file = file;
        this.fd = undefined;
        this.ino = undefined;
        this.dev = undefined;
        // Descriptors of files the path no longer names: synced once more, then closed.
        this.retired = [];
        this.syncing = false;
        this.syncAgain = false;
    }

    // Appends the lines with one write on an O_APPEND descriptor (it lands whole after whatever
    // another core appended) and has them synced soon after, on a thread of the pool.
    append(lines) {
        if (lines.length === 0) {
            return;
        }
        const fd = this.descriptor();
        fs.writeFileSync(fd, lines.length === 1 ? `${lines[0]}\n` : `${lines.join('\n')}\n`);
        this.syncSoon();
    }

    descriptor() {
        const status = fs.lstatSync(this.file, { throwIfNoEntry: false });
        if (this.fd !== undefined && status !== undefined && status.ino === this.ino &&
            status.dev === this.dev) {
            return this.fd;
        }
        const fd = fs.openSync(
            this.file,
            fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_APPEND |
                fs.constants.O_NOFOLLOW,
            0o600);
        const opened = fs.fstatSync(fd);
        if (this.fd !== undefined) {
            this.retired.push(this.fd);
        }
        this.fd = fd;
        this.ino = opened.ino;
        this.dev = opened.dev;
        return fd;
    }

    syncSoon() {
        if (this.syncing) {
            this.syncAgain = true;
            return;
        }
        this.syncing = true;
        this.syncAgain = false;
        const retired = this.retired;
        this.retired = [];
        const fds = [...retired, this.fd];
        let left = fds.length;
        for (const fd of fds) {
            fs.fdatasync(fd, () => {
                if (retired.includes(fd)) {
                    fs.close(fd, () => {});
                }
                left -= 1;
                if (left === 0) {
                    this.syncing = false;
                    if (this.syncAgain) {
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
        fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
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

// How long a lock file may stay without a holder written in it: the holder writes itself in
// right after making the file, so only one that died in between leaves it so.
const unwrittenLockGraceMilliseconds = 1000;

// An exclusive lock between core processes of one data home: a file made with O_EXCL that names
// its holder by pid and start time. Held only for the synchronous span of one request, so
// waiting is short. A lock whose holder is not that live process (it crashed, or the file names
// some other process, or was never written) is taken over. The inode is checked again just
// before the file is removed, so a lock another core took meanwhile is left alone.
class FileLock {
    constructor(file, { timeoutMilliseconds = 5000 } = {}) {
        this.file = file;
        this.timeoutMilliseconds = timeoutMilliseconds;
    }

    acquire() {
        const deadline = Date.now() + this.timeoutMilliseconds;
        this.holder ??= `${process.pid} ${processStartTime(process.pid)}`;
        const holder = this.holder;
        for (;;) {
            try {
                const fd = fs.openSync(
                    this.file,
                    fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL |
                        fs.constants.O_NOFOLLOW,
                    0o600);
                fs.writeFileSync(fd, holder);
                fs.closeSync(fd);
                return;
            } catch (error) {
                if (error.code !== 'EEXIST') {
                    throw error;
                }
            }
            if (this.removeIfStale()) {
                continue;
            }
            if (Date.now() >= deadline) {
                throw new CoreError(
                    'core_state_busy',
                    'Another Quorvel core is changing this data home; try again.', this.file);
            }
            sleepMilliseconds(5);
        }
    }

    release() {
        fs.rmSync(this.file, { force: true });
    }

    removeIfStale() {
        let fd;
        try {
            fd = fs.openSync(this.file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
        } catch (error) {
            // Gone meanwhile: try again at once. A link in its place is not ours to remove.
            return error.code === 'ENOENT';
        }
        let status;
        let text;
        try {
            status = fs.fstatSync(fd);
            text = fs.readFileSync(fd, 'utf8');
        } finally {
            fs.closeSync(fd);
        }
        const [pid, startTime] = text.trim().split(' ');
        if (/^[1-9][0-9]*$/.test(pid ?? '') && startTime !== undefined) {
            if (processStartTime(Number(pid)) === startTime) {
                return false;
            }
        } else if (Date.now() - status.mtimeMs < unwrittenLockGraceMilliseconds) {
            return false;
        }
        try {
            if (fs.lstatSync(this.file).ino === status.ino) {
                fs.rmSync(this.file, { force: true });
            }
        } catch {
            // gone meanwhile
        }
        return true;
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
    appendLines,
    AppendOnlyFile,
    fileSignature,
    readTail,
    removeLeftoverTemporaries,
    FileLock,
};
