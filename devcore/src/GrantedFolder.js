'use strict';

// Reaching into a folder the owner granted without ever leaving it.
//
// A folder is known by the identity (device and inode) its real path had when it was granted.
// Each use opens the recorded path and compares the opened directory's identity, so a folder
// that was moved away and replaced (by a link or by another folder) is refused rather than
// followed. Below it, a path is walked one component at a time from the open directory, each
// component opened with O_NOFOLLOW: Node has no openat(), and "/proc/self/fd/<fd>/<name>" is the
// same lookup (the kernel resolves the descriptor's own directory, then looks up one name in
// it), so a component swapped for a link between two steps fails to open instead of being
// followed. Links met on the way are read and resolved here, against the granted folder, so a
// link that stays inside keeps working and one that leads out is refused by its target.
//
// What this cannot see: a hard link inside the folder to a file outside it is the same file as
// far as any path check goes.

const fs = require('node:fs');
const path = require('node:path');

// As the kernel's own limit on links followed in one lookup.
const maximumLinkHops = 40;

// True when `child` is `parent` or lies below it; both are absolute, normalised paths. A name
// that merely begins with ".." (such as "..notes") is inside.
function isInside(child, parent) {
    const relative = path.relative(parent, child);
    return relative === '' ||
        (relative !== '..' && !relative.startsWith(`..${path.sep}`) && !path.isAbsolute(relative));
}

// The identity recorded for a folder at grant time: decimal texts, as inode numbers may exceed
// what a JSON number holds exactly.
function folderIdentity(folder) {
    const status = fs.statSync(folder, { bigint: true });
    return { device: String(status.dev), inode: String(status.ino) };
}

function sameIdentity(status, identity) {
    return identity !== null && typeof identity === 'object' &&
        String(status.dev) === identity.device && String(status.ino) === identity.inode;
}

// Why a path could not be reached; `code` says which of the kinds below.
class FolderFailure extends Error {
    constructor(code, message, resolvedPath) {
        super(message);
        this.code = code;
        this.resolvedPath = resolvedPath;
    }
}

function descriptorPath(fd, name) {
    return name === undefined ? `/proc/self/fd/${fd}` : `/proc/self/fd/${fd}/${name}`;
}

function closeQuietly(fd) {
    try {
        fs.closeSync(fd);
    } catch {
        // already closed
    }
}

// An open descriptor of the granted folder itself, or a FolderFailure: "folder_unavailable"
// when nothing can be opened there, "folder_changed" when what is there now is not the folder
// that was granted.
function openGrantedFolder(folder, identity) {
    let fd;
    try {
        fd = fs.openSync(
            folder, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW);
    } catch (error) {
        if (error.code === 'ELOOP' || error.code === 'ENOTDIR') {
            throw new FolderFailure('folder_changed', 'The granted folder was replaced.');
        }
        throw new FolderFailure('folder_unavailable', 'The granted folder cannot be reached.');
    }
    if (!sameIdentity(fs.fstatSync(fd, { bigint: true }), identity)) {
        closeQuietly(fd);
        throw new FolderFailure('folder_changed', 'The granted folder was replaced.');
    }
    return fd;
}

// Walks `requested` (relative) from the open folder `rootFd`, whose path is `rootPath`. Returns
// { fd, status, resolvedPath } of what it leads to, opened read-only (a folder with O_DIRECTORY
// when `want` is "folder"); the caller closes fd. Fails with a FolderFailure: "outside" (a ".."
// or a link leads out; resolvedPath says where), "not_found", "not_a_folder".
function openWithin(rootFd, rootPath, requested, want) {
    let remaining = requested.split('/');
    // The folders walked so far, below the root: their names and open descriptors.
    const names = [];
    const fds = [];
    const current = () => (fds.length === 0 ? rootFd : fds[fds.length - 1]);
    const here = () => path.join(rootPath, ...names);
    const unwind = () => {
        while (fds.length > 0) {
            closeQuietly(fds.pop());
        }
        names.length = 0;
    };
    let hops = 0;
    try {
        for (;;) {
            while (remaining.length > 0 && (remaining[0] === '' || remaining[0] === '.')) {
                remaining.shift();
            }
            if (remaining.length === 0) {
                const fd = fs.openSync(
                    descriptorPath(current()),
                    fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
                return { fd, status: fs.fstatSync(fd), resolvedPath: here() };
            }
            const name = remaining.shift();
            if (name === '..') {
                if (fds.length === 0) {
                    throw new FolderFailure(
                        'outside', 'The path leads outside the granted folder.',
                        resolvedTarget(path.dirname(rootPath), remaining));
                }
                closeQuietly(fds.pop());
                names.pop();
                continue;
            }
            let status;
            try {
                status = fs.lstatSync(descriptorPath(current(), name));
            } catch {
                throw new FolderFailure(
                    'not_found', 'Nothing exists at that path in the folder.');
            }
            if (status.isSymbolicLink()) {
                hops += 1;
                const target = fs.readlinkSync(descriptorPath(current(), name));
                if (hops > maximumLinkHops) {
                    throw new FolderFailure(
                        'not_found', 'The path has too many links to follow.');
                }
                if (path.isAbsolute(target)) {
                    const normal = path.normalize(target);
                    if (!isInside(normal, rootPath)) {
                        throw new FolderFailure(
                            'outside', 'The path leads outside the granted folder.',
                            resolvedTarget(normal, remaining));
                    }
                    unwind();
                    remaining = [...path.relative(rootPath, normal).split('/'), ...remaining];
                } else {
                    remaining = [...target.split('/'), ...remaining];
                }
                continue;
            }
            const last = remaining.every((part) => part === '' || part === '.');
            const isFolder = !last || want === 'folder';
            let fd;
            try {
                fd = fs.openSync(
                    descriptorPath(current(), name),
                    fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK |
                        (isFolder ? fs.constants.O_DIRECTORY : 0));
            } catch (error) {
                if (error.code === 'ENOTDIR' && isFolder) {
                    throw new FolderFailure('not_a_folder', 'The path is not a readable folder.');
                }
                // ELOOP: the name became a link after it was looked at.
                throw new FolderFailure('not_found', 'The path cannot be reached in the folder.');
            }
            names.push(name);
            if (last) {
                return { fd, status: fs.fstatSync(fd), resolvedPath: here() };
            }
            fds.push(fd);
        }
    } finally {
        unwind();
    }
}

// Where a link out of the folder points, with the rest of the path, for the audit log.
function resolvedTarget(target, remaining) {
    return path.join(target, ...remaining.filter((part) => part !== ''));
}

function readDirectory(fd) {
    return fs.readdirSync(descriptorPath(fd), { withFileTypes: true });
}

module.exports = {
    FolderFailure,
    folderIdentity,
    isInside,
    openGrantedFolder,
    openWithin,
    readDirectory,
};
