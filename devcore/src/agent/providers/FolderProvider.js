'use strict';

// The folder tools' provider: lists a folder or reads a text file inside a granted folder,
// walked from the open folder without following anything out of it (see GrantedFolder.js).

const fs = require('node:fs');
const path = require('node:path');

const { FolderFailure, openGrantedFolder, openWithin, readDirectory } =
    require('../../GrantedFolder');
const { Refusal } = require('../Refusal');

const maximumReadBytes = 1024 * 1024;
const maximumListEntries = 1000;

// What a FolderFailure becomes for the agent and the audit log.
const folderRefusals = new Map([
    ['folder_unavailable', 'core_root_unavailable'],
    ['folder_changed', 'core_root_changed'],
    ['outside', 'core_path_outside_root'],
    ['not_found', 'core_path_not_found'],
    ['not_a_folder', 'core_not_a_folder'],
    ['too_long', 'core_path_too_long'],
]);

// What the entry a path leads to is: a file by its device, inode, size and change time (a
// file put in its place, linked or renamed onto its name, or changed, is another one), a
// folder by its device and inode.
function identityOf(status) {
    return status.isDirectory() ?
        `${status.dev}:${status.ino}` :
        `${status.dev}:${status.ino}:${status.size}:${status.ctimeMs}`;
}

// What `requested` leads to inside the granted folder, opened: {fd, status, resolvedPath}.
// `wants` is "folder" or "file".
function reach(root, requested, wants) {
    if (requested.includes('\0') || path.isAbsolute(requested)) {
        throw new Refusal('core_invalid_params', '"path" must be relative to the folder.');
    }
    let rootFd;
    try {
        rootFd = openGrantedFolder(root.path, root.folderIdentity);
        return openWithin(rootFd, root.path, requested, wants);
    } catch (error) {
        if (!(error instanceof FolderFailure)) {
            throw error;
        }
        throw new Refusal(
            folderRefusals.get(error.code) ?? 'core_path_not_found', error.message,
            error.resolvedPath === undefined ? {} : { resolvedPath: error.resolvedPath });
    } finally {
        if (rootFd !== undefined) {
            fs.closeSync(rootFd);
        }
    }
}

// Where a call would lead, without running it: {resolvedPath, identity}. Probing is not free:
// the caller charges a call refused for its path like any other.
function locate(root, requested, wants) {
    const found = reach(root, requested, wants);
    try {
        return { resolvedPath: found.resolvedPath, identity: identityOf(found.status) };
    } finally {
        fs.closeSync(found.fd);
    }
}

function list(found) {
    if (!found.status.isDirectory()) {
        throw new Refusal('core_not_a_folder', 'The path is not a readable folder.');
    }
    let entries;
    try {
        entries = readDirectory(found.fd);
    } catch {
        throw new Refusal('core_not_a_folder', 'The path is not a readable folder.');
    }
    const names = entries.sort((a, b) => a.name.localeCompare(b.name))
                      .slice(0, maximumListEntries)
                      .map((entry) => entry.isDirectory() ? `${entry.name}/` : entry.name);
    if (entries.length > maximumListEntries) {
        // The agent must not take a cut listing for the whole folder.
        names.push(`[The listing stops at ${maximumListEntries} entries: ${
            entries.length - maximumListEntries} more are not listed.]`);
    }
    return names.join('\n');
}

function read(found) {
    if (!found.status.isFile()) {
        throw new Refusal('core_not_a_file', 'The path is not a file.');
    }
    if (found.status.size > maximumReadBytes) {
        throw new Refusal(
            'core_file_too_large', `The file is larger than ${maximumReadBytes} bytes.`);
    }
    // Sized by the file, one byte over to see one that grew meanwhile.
    let buffer = Buffer.allocUnsafe(found.status.size + 1);
    let length = 0;
    for (;;) {
        const wanted = buffer.length - length;
        const count = fs.readSync(found.fd, buffer, length, wanted, null);
        length += count;
        // A regular file reads short only at its end: no second read is needed to find it.
        if (count < wanted || length > maximumReadBytes) {
            break;
        }
        if (length === buffer.length) {
            const grown = Buffer.allocUnsafe(Math.min(buffer.length * 2, maximumReadBytes + 1));
            buffer.copy(grown, 0, 0, length);
            buffer = grown;
        }
    }
    const bytes = buffer.subarray(0, length);
    if (bytes.length > maximumReadBytes || bytes.includes(0)) {
        throw new Refusal('core_file_not_text', 'The file is not a text file.');
    }
    return bytes.toString('utf8');
}

// Runs the folder tool of `decision` on `requested`; its MCP result. `event` is told the
// resolved path. An approved call runs only on what the owner saw (`approved`: {resolvedPath,
// identity}); anything else there now is `core_approval_mismatch`.
function runFolderTool(decision, requested, event, approved = undefined) {
    const found = reach(decision.root, requested, decision.wants);
    event.resolvedPath = found.resolvedPath;
    try {
        if (approved !== undefined &&
            (found.resolvedPath !== approved.resolvedPath ||
             (approved.identity !== undefined && identityOf(found.status) !== approved.identity))) {
            throw new Refusal(
                'core_approval_mismatch',
                'The path no longer leads to what it did when the owner approved the call.');
        }
        const text = decision.wants === 'folder' ? list(found) : read(found);
        return { content: [{ type: 'text', text }] };
    } finally {
        fs.closeSync(found.fd);
    }
}

module.exports = { locate, runFolderTool };
