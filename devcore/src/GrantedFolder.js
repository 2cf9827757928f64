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

// A path's bounds, as the kernel's: PATH_MAX counts the terminating NUL, NAME_MAX does not.
const maximumPathBytes = 4096 - 1;
const maximumNameBytes = 255;

// Why `requested` is past those bounds, or undefined. Only the text is looked at, so it is
// told before any work on the path.
function pathBeyondBounds(requested) {
    if (Buffer.byteLength(requested) > maximumPathBytes) {
        return `The path is longer than ${maximumPathBytes} bytes.`;
    }
    for (const name of requested.split('/')) {
        if (Buffer.byteLength(name) > maximumNameBytes) {
            return `A name in the path is longer than ${maximumNameBytes} bytes.`;
        }
    }
    return undefined;
}

// The components of a relative path that name something, last first, so the walk takes the
// next with pop() (a path may hold very many of them).
function componentsLastFirst(relative) {
    return relative.split('/').filter((part) => part !== '' && part !== '.').reverse();
}

// Linux's O_PATH, which node does not name: a descriptor of the entry itself, through which
// nothing is read, and whose open does nothing that opening the file would (a FIFO's writer is
// not released, a device's driver is not called).
const openEntryOnly = 0o10000000;

// The folder `name` in the open folder `folderFd`: {fd, status}. O_DIRECTORY refuses anything
// else before it is opened.
function openFolderEntry(folderFd, name) {
    let fd;
    try {
        fd = fs.openSync(
            descriptorPath(folderFd, name),
            fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_NONBLOCK |
                fs.constants.O_DIRECTORY);
    } catch (error) {
        if (error.code === 'ENOTDIR') {
            throw new FolderFailure('not_a_folder', 'The path is not a readable folder.');
        }
        // ELOOP: the name became a link after it was looked at.
        throw new FolderFailure('not_found', 'The path cannot be reached in the folder.');
    }
    try {
        return { fd, status: fs.fstatSync(fd) };
    } catch (error) {
        closeQuietly(fd);
        throw error;
    }
}

// The entry `name` in the open folder `folderFd`: {fd, status}, fd open for reading when the
// entry is a regular file, and otherwise only a descriptor of the entry (O_PATH), from which
// nothing can be read. The kind is told from the entry held, not from its name, so nothing put
// in its place meanwhile is opened.
// With `unlooked`, the name was not looked at first: nothing there is told as a name that
// names nothing, and a link answers undefined, for the walk to follow it.
function openFileEntry(folderFd, name, unlooked = false) {
    let entryFd;
    try {
        entryFd = fs.openSync(
            descriptorPath(folderFd, name), openEntryOnly | fs.constants.O_NOFOLLOW);
    } catch {
        throw new FolderFailure('not_found', unlooked ?
            'Nothing exists at that path in the folder.' :
            'The path cannot be reached in the folder.');
    }
    let fd;
    try {
        const status = fs.fstatSync(entryFd);
        if (status.isSymbolicLink()) {
            if (unlooked) {
                return undefined;
            }
            // The name became a link after it was looked at.
            throw new FolderFailure('not_found', 'The path cannot be reached in the folder.');
        }
        if (!status.isFile()) {
            fd = entryFd;
            entryFd = undefined;
            return { fd, status };
        }
        // The descriptor's own entry, opened again for reading: the same file, whatever the
        // name leads to now.
        fd = fs.openSync(descriptorPath(entryFd), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
        const opened = fs.fstatSync(fd);
        if (opened.dev !== status.dev || opened.ino !== status.ino) {
            throw new FolderFailure('not_found', 'The path cannot be reached in the folder.');
        }
        return { fd, status: opened };
    } catch (error) {
        if (fd !== undefined) {
            closeQuietly(fd);
        }
        throw error;
    } finally {
        if (entryFd !== undefined) {
            closeQuietly(entryFd);
        }
    }
}

// Walks `requested` (relative) from the open folder `rootFd`, whose path is `rootPath`. Returns
// { fd, status, resolvedPath } of what it leads to: a folder opened with O_DIRECTORY when `want`
// is "folder", else a regular file opened read-only or, for anything else, a descriptor from
// which nothing can be read (see openFileEntry()); the caller closes fd. Fails with a
// FolderFailure only: "outside" (a ".." or a link leads out; resolvedPath says where),
// "not_found", "not_a_folder", "too_long".
//
// Each folder walked into stays open until the walk leaves it, so ".." goes back to the very
// folder it came through with one close, and the walk's work grows with the path's length
// alone. The kernel's bounds hold what that keeps open: the path as given, and where it leads,
// are at most PATH_MAX long, and at most 40 links are followed.
function openWithin(rootFd, rootPath, requested, want) {
    const beyond = pathBeyondBounds(requested);
    if (beyond !== undefined) {
        throw new FolderFailure('too_long', beyond);
    }
    const pending = componentsLastFirst(requested);
    // The folders walked so far below the root: their names, and their open descriptors.
    const names = [];
    const folders = [];
    const rootBytes = Buffer.byteLength(rootPath);
    // The length of here(), kept as the walk goes rather than measured again at each step.
    let hereBytes = rootBytes;
    const current = () => folders.length === 0 ? rootFd : folders[folders.length - 1];
    const here = () => path.join(rootPath, ...names);
    const rootNames = componentsLastFirst(rootPath.slice(1)).reverse();
    const back = () => {
        closeQuietly(folders.pop());
        hereBytes -= Buffer.byteLength(names.pop()) + 1;
    };
    const backToRoot = () => {
        while (folders.length > 0) {
            back();
        }
    };
    // Refuses a step that would lead to a path longer than the kernel would take.
    const checkStep = (name) => {
        if (hereBytes + Buffer.byteLength(name) + 1 > maximumPathBytes) {
            throw new FolderFailure(
                'too_long', `The path leads to one longer than ${maximumPathBytes} bytes.`);
        }
    };
    const openFolder = (name) => {
        checkStep(name);
        const fd = fs.openSync(
            descriptorPath(current(), name),
            fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW | fs.constants.O_DIRECTORY);
        folders.push(fd);
        names.push(name);
        hereBytes += Buffer.byteLength(name) + 1;
    };
    let hops = 0;
    try {
        for (;;) {
            if (pending.length === 0) {
                const fd = fs.openSync(
                    descriptorPath(current()), fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
                try {
                    return { fd, status: fs.fstatSync(fd), resolvedPath: here() };
                } catch (error) {
                    closeQuietly(fd);
                    throw error;
                }
            }
            const name = pending.pop();
            if (pending.length === 0 && want !== 'folder' && name !== '..') {
                // The last name is opened as it is, never followed: the entry held tells a link
                // from anything else, so it needs no look of its own first (a link is looked at
                // and followed below).
                const found = openFileEntry(current(), name, true);
                if (found !== undefined) {
                    try {
                        checkStep(name);
                    } catch (error) {
                        closeQuietly(found.fd);
                        throw error;
                    }
                    return { ...found, resolvedPath: path.join(here(), name) };
                }
            }
            if (name === '..') {
                if (names.length === 0) {
                    // Stopped at the step out: the folder it would have led to is where it went.
                    throw new FolderFailure(
                        'outside', 'The path leads outside the granted folder.',
                        path.dirname(rootPath));
                }
                back();
                continue;
            }
            let status;
            try {
                status = fs.lstatSync(descriptorPath(current(), name));
            } catch {
                throw new FolderFailure('not_found', 'Nothing exists at that path in the folder.');
            }
            if (status.isSymbolicLink()) {
                hops += 1;
                if (hops > maximumLinkHops) {
                    throw new FolderFailure('not_found', 'The path has too many links to follow.');
                }
                let target;
                try {
                    target = fs.readlinkSync(descriptorPath(current(), name));
                } catch {
                    // The link was replaced after it was looked at (a folder renamed or a link
                    // swapped during the walk).
                    throw new FolderFailure(
                        'not_found', 'The path cannot be reached in the folder.');
                }
                if (path.isAbsolute(target)) {
                    // Inside when its first names are the folder's own: the rest, ".." included,
                    // is walked from the folder like any other path. Its text is not worked
                    // out first, as a ".." after a link goes where the link leads, not back.
                    const below = componentsLastFirst(target.slice(1));
                    for (const name of rootNames) {
                        if (below.pop() !== name) {
                            // Where the link leads, as it says: the walk goes no further.
                            throw new FolderFailure(
                                'outside', 'The path leads outside the granted folder.', target);
                        }
                    }
                    backToRoot();
                    pending.push(...below);
                } else {
                    pending.push(...componentsLastFirst(target));
                }
                continue;
            }
            const last = pending.length === 0;
            if (!last) {
                try {
                    openFolder(name);
                } catch (error) {
                    if (error instanceof FolderFailure) {
                        throw error;
                    }
                    throw new FolderFailure(
                        'not_found',
                        error.code === 'ENOTDIR' ? 'Nothing exists at that path in the folder.' :
                                                   'The path cannot be reached in the folder.');
                }
                continue;
            }
            checkStep(name);
            const found = want === 'folder' ? openFolderEntry(current(), name) :
                                              openFileEntry(current(), name);
            return { ...found, resolvedPath: path.join(here(), name) };
        }
    } catch (error) {
        // Whatever else the file system answers while the folder changes under the walk is a
        // path that cannot be reached, never an error that names the descriptors walked.
        if (error instanceof FolderFailure) {
            throw error;
        }
        throw new FolderFailure('not_found', 'The path cannot be reached in the folder.');
    } finally {
        backToRoot();
    }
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
    pathBeyondBounds,
    readDirectory,
};
