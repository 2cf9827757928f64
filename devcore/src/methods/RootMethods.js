'use strict';

// Folder roots: read-only source folders ("read") and writable notes folders ("brain").
// A folder is recorded by its real path (links resolved), so one folder is added only once, and
// by the identity that path has now, so that agents reach this folder and never whatever is
// later put in its place (see GrantedFolder.js).

const fs = require('node:fs');
const path = require('node:path');

const crypto = require('../LazyCrypto');
const { CoreError, invalidParams } = require('../CoreError');
const { findRoot, removeValue } = require('../Entities');
const { folderIdentity, isInside } = require('../GrantedFolder');
const { quotedName } = require('../QuotedName');

function resolveFolder(requested, type, dataHome) {
    if (!path.isAbsolute(requested) || requested.includes('\0')) {
        throw invalidParams('"path" must be an absolute folder path.');
    }
    let resolved;
    try {
        resolved = fs.realpathSync(requested);
    } catch {
        throw new CoreError(
            'core_root_unavailable', 'The folder does not exist or cannot be reached.',
            path.resolve(requested));
    }
    let status;
    try {
        status = fs.statSync(resolved);
    } catch {
        throw new CoreError('core_root_unavailable', 'The folder cannot be reached.', resolved);
    }
    if (!status.isDirectory()) {
        throw new CoreError('core_root_not_directory', 'The path is not a folder.', resolved);
    }
    try {
        fs.accessSync(
            resolved,
            type === 'brain' ? fs.constants.R_OK | fs.constants.W_OK | fs.constants.X_OK :
                               fs.constants.R_OK | fs.constants.X_OK);
    } catch {
        throw new CoreError(
            'core_root_unavailable',
            type === 'brain' ? 'The folder is not writable.' : 'The folder is not readable.',
            resolved);
    }
    // A granted folder that held the core's own state would let an agent read or rewrite it.
    const realHome = fs.realpathSync(dataHome);
    if (isInside(realHome, resolved) || isInside(resolved, realHome)) {
        throw new CoreError(
            'core_root_forbidden',
            'A folder that holds or lies inside the core\'s data home cannot be added.', resolved);
    }
    return resolved;
}

function register(registry, { dataHome }) {
    for (const [method, type] of [['root.addRead', 'read'], ['root.addBrain', 'brain']]) {
        registry.change(method, (params, transaction) => {
            const requested = params.raw('path');
            if (typeof requested !== 'string' || requested === '') {
                throw invalidParams('"path" must be an absolute folder path.');
            }
            const name = params.optionalText('name', { max: 100 });
            const resolved = resolveFolder(requested, type, dataHome);
            const existing = transaction.config.roots.find((root) => root.path === resolved);
            if (existing) {
                throw new CoreError(
                    'core_root_exists',
                    `The folder is already added as ${quotedName(existing.name)}.`,
                    resolved);
            }
            const root = {
                id: crypto.randomUUID(),
                name: name ?? path.basename(resolved),
                type,
                path: resolved,
                folderIdentity: folderIdentity(resolved),
                createdAt: transaction.nowIso,
            };
            transaction.config.roots.push(root);
            transaction.auditDetails = {
                rootId: root.id,
                resolvedPath: resolved,
                requestedPath: requested
            };
            return root;
        });
    }

    registry.change('root.remove', (params, transaction) => {
        const root = findRoot(transaction, params.identifier('rootId'));
        const { config } = transaction;
        config.roots = config.roots.filter((entry) => entry.id !== root.id);
        for (const profile of config.accessProfiles) {
            const before = profile.rootIds.length + profile.deniedRootIds.length +
                profile.rootOperationPolicies.length;
            removeValue(profile.rootIds, root.id);
            removeValue(profile.deniedRootIds, root.id);
            profile.rootOperationPolicies =
                profile.rootOperationPolicies.filter((policy) => policy.rootId !== root.id);
            if (profile.rootIds.length + profile.deniedRootIds.length +
                    profile.rootOperationPolicies.length !==
                before) {
                profile.updatedAt = transaction.nowIso;
            }
        }
        for (const workspace of config.workspaces) {
            if (workspace.rootId === root.id) {
                workspace.rootId = null;
                workspace.updatedAt = transaction.nowIso;
            }
        }
        transaction.auditDetails = { rootId: root.id, resolvedPath: root.path };
        return null;
    });
}

// Folders granted before their identity was recorded get the one they have when the core
// starts.
function recordMissingFolderIdentities(transaction) {
    for (const root of transaction.config.roots) {
        if (root.folderIdentity === undefined) {
            try {
                root.folderIdentity = folderIdentity(root.path);
            } catch {
                // Unreachable now: agents are refused it, and the next start tries again.
            }
        }
    }
}

module.exports = { recordMissingFolderIdentities, register };
