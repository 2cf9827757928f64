'use strict';

// Who listens at a TCP port of this computer, as the kernel's socket tables say (the uid that
// owns each listening socket in /proc/net/tcp and /proc/net/tcp6). Loopback TCP has no owner: a
// program of another user that listens first at the port agents are set up for receives their
// requests, tokens included, and nothing can keep them from being sent; what can be done is to
// see it and say so.

const fs = require('node:fs');

const tables = ['/proc/net/tcp', '/proc/net/tcp6'];
// The tables of a busy computer run to a few MiB; past this, the rest is not looked at.
const maximumTableBytes = 16 * 1024 * 1024;
const listening = '0A';

// The text of a kernel table, read within the bound; '' when it cannot be read or is not a
// file of the kind expected.
function tableText(file) {
    let descriptor;
    try {
        descriptor = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    } catch {
        return '';
    }
    try {
        if (!fs.fstatSync(descriptor).isFile()) {
            return '';
        }
        const parts = [];
        let size = 0;
        const buffer = Buffer.alloc(64 * 1024);
        for (;;) {
            const read = fs.readSync(descriptor, buffer, 0, buffer.length, null);
            if (read === 0 || size + read > maximumTableBytes) {
                break;
            }
            parts.push(Buffer.from(buffer.subarray(0, read)));
            size += read;
        }
        return Buffer.concat(parts, size).toString('latin1');
    } catch {
        return '';
    } finally {
        fs.closeSync(descriptor);
    }
}

// The sockets listening at `port`, on any address: [{uid, inode}].
function listeners(port) {
    const found = [];
    for (const table of tables) {
        for (const line of tableText(table).split('\n').slice(1)) {
            const fields = line.trim().split(/\s+/);
            if (fields.length < 10 || fields[3] !== listening) {
                continue;
            }
            const local = fields[1];
            if (Number.parseInt(local.slice(local.lastIndexOf(':') + 1), 16) !== port) {
                continue;
            }
            const uid = Number(fields[7]);
            if (Number.isSafeInteger(uid) && uid >= 0) {
                found.push({ uid, inode: fields[9] });
            }
        }
    }
    return found;
}

// The uid of another user whose program listens at `port`, or undefined.
function otherUserAt(port) {
    const own = process.getuid();
    return listeners(port).find(({ uid }) => uid !== own)?.uid;
}

// Past this many processes of this user, the rest are not looked at.
const maximumProcesses = 4096;

// A program of this user that listens at `port` ({pid, executable}), found by its socket's
// inode among the descriptors of this user's processes; undefined when none is found (another
// user's descriptors cannot be read).
function ownProgramAt(port) {
    const own = process.getuid();
    const inodes = new Set(listeners(port).filter(({ uid }) => uid === own)
        .map(({ inode }) => `socket:[${inode}]`));
    if (inodes.size === 0) {
        return undefined;
    }
    let pids;
    try {
        pids = fs.readdirSync('/proc').filter((name) => /^[1-9][0-9]{0,9}$/.test(name));
    } catch {
        return undefined;
    }
    for (const pid of pids.slice(0, maximumProcesses)) {
        if (Number(pid) === process.pid) {
            continue;
        }
        let descriptors;
        try {
            descriptors = fs.readdirSync(`/proc/${pid}/fd`);
        } catch {
            continue;
        }
        for (const descriptor of descriptors) {
            let target;
            try {
                target = fs.readlinkSync(`/proc/${pid}/fd/${descriptor}`);
            } catch {
                continue;
            }
            if (inodes.has(target)) {
                let executable;
                try {
                    executable = fs.readlinkSync(`/proc/${pid}/exe`);
                } catch {
                    executable = undefined;
                }
                return { pid: Number(pid), executable };
            }
        }
    }
    return undefined;
}

module.exports = { otherUserAt, ownProgramAt };
