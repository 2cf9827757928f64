'use strict';

// Bringing an agent in: the onboarding wizard's read-only profile, local stdio MCP, the setup
// credential and the check for its first request; and app pairing, where another app asks for
// the same kind of profile through a link and gets its credential back through its callback.

const fs = require('node:fs');
const path = require('node:path');

const crypto = require('../LazyCrypto');
const { CoreError, invalidParams } = require('../CoreError');
const { coreState } = require('../CoreStateView');
const {
    defaultProfileId,
    filesystemOperations,
    newAccessProfile,
    rateLimitDefaults,
} = require('../Defaults');
const { findProfile, findConnector, findRoot } = require('../Entities');
const { folderIdentity } = require('../GrantedFolder');
const { quotedName } = require('../QuotedName');
const { issueAccessCredential, withdrawRequestsOf } = require('./CredentialMethods');
const { conflict } = require('./ConnectorSupport');

const profileIdentifier = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;
const credentialIdentifier = /^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$/;
const sampleRootId = 'sample';
const pairingLifetimeMilliseconds = 2 * 60 * 1000;
// Decided and lapsed pairings are kept this long, so that a late answer finds its request.
const pairingRetentionMilliseconds = 24 * 3600 * 1000;
const verificationPattern = /^[A-Za-z0-9-]{4,16}$/;
const sampleFiles = {
    'Welcome.md': '# Welcome to Quorvel\n\nThis sample folder lets a new agent make its first ' +
        'request. The agent may list this folder and read its files, nothing else.\n',
    'Ideas.md': '# Ideas\n\n- Ask the agent to summarise the welcome note.\n',
};

function readOperationIdsOf(root) {
    return filesystemOperations
        .filter(
            (operation) => operation.capability === 'read' &&
                operation.id !== 'filesystem.roots.list' &&
                (operation.rootTypes.length === 0 || operation.rootTypes.includes(root.type)))
        .map((operation) => operation.id);
}

function readOperationIdsOfConnector(connector) {
    return connector.operationCatalog
        .filter((entry) => entry.capability === 'read' && entry.connectorAllowed)
        .map((entry) => entry.id);
}

// The sample folder lives in the data home, created on first use; agents reach only inside it.
function sampleRoot(transaction, dataHome) {
    const existing = transaction.config.roots.find((root) => root.id === sampleRootId);
    if (existing) {
        return existing;
    }
    const folder = path.join(dataHome, 'Sample folder');
    transaction.beforeCommit.push(() => {
        fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
        for (const [name, text] of Object.entries(sampleFiles)) {
            const file = path.join(folder, name);
            if (!fs.existsSync(file)) {
                fs.writeFileSync(file, text, { mode: 0o600 });
            }
        }
        root.folderIdentity = folderIdentity(folder);
    });
    const root = {
        id: sampleRootId,
        name: 'Sample folder',
        type: 'read',
        path: folder,
        createdAt: transaction.nowIso,
    };
    transaction.config.roots.push(root);
    return root;
}

// The "source" object of a setup: the sample, one connector or one folder root, each checked
// against the version the owner reviewed.
function readSource(params) {
    const source = params.nested('source');
    const kind = source.identifier('kind');
    let read;
    if (kind === 'sample') {
        read = { kind };
    } else if (kind === 'connector') {
        read = {
            kind,
            id: source.identifier('id'),
            expectedUpdatedAt: source.raw('expectedUpdatedAt'),
        };
    } else if (kind === 'root') {
        read = {
            kind,
            id: source.identifier('id'),
            expectedPath: source.raw('expectedPath'),
            expectedCreatedAt: source.raw('expectedCreatedAt'),
        };
    } else {
        throw invalidParams('"source.kind" must be "sample", "connector" or "root".');
    }
    for (const key of ['expectedUpdatedAt', 'expectedPath', 'expectedCreatedAt']) {
        if (read[key] !== undefined && typeof read[key] !== 'string') {
            throw invalidParams(`"source.${key}" must be a text.`);
        }
    }
    source.finish();
    return read;
}

function readProfileId(params, key) {
    const id = params.identifier(key);
    if (!profileIdentifier.test(id)) {
        throw invalidParams(`"${
            key}" must be 1 to 64 letters, digits, ".", "_" or "-", starting with a letter or digit.`);
    }
    return id;
}

// Creates the read-only profile of a setup; returns {profile, source}.
function readOnlySetup(transaction, dataHome, profileId, name, source) {
    if (transaction.config.accessProfiles.some((profile) => profile.id === profileId)) {
        throw new CoreError(
            'core_profile_exists',
            `An agent profile with the id ${quotedName(profileId)} exists already.`);
    }
    const profile = newAccessProfile(profileId, name, transaction.nowIso);
    let granted;
    if (source.kind === 'connector') {
        const connector = findConnector(transaction, source.id);
        if (source.expectedUpdatedAt && source.expectedUpdatedAt !== connector.updatedAt) {
            throw conflict(
                `The connector ${quotedName(connector.id)} changed since it was reviewed.`);
        }
        const operationIds = readOperationIdsOfConnector(connector);
        profile.connectorIds.push(connector.id);
        // Read-only: everything the connector offers beyond reading is denied.
        profile.connectorOperationPolicies.push({
            connectorId: connector.id,
            deniedOperations: connector.operationCatalog.map((entry) => entry.id)
                                  .filter((id) => !operationIds.includes(id)),
            approvalRequiredOperations: [],
            rateLimit: {...rateLimitDefaults.connector },
        });
        granted = { kind: 'connector', id: connector.id, name: connector.name, operationIds };
        transaction.auditDetails = { accessProfileId: profileId, connectorId: connector.id };
    } else {
        const root = source.kind === 'sample' ? sampleRoot(transaction, dataHome) :
                                                findRoot(transaction, source.id);
        if (source.kind === 'root' &&
            ((source.expectedPath && source.expectedPath !== root.path) ||
             (source.expectedCreatedAt && source.expectedCreatedAt !== root.createdAt))) {
            throw conflict(`The folder ${quotedName(root.id)} changed since it was reviewed.`);
        }
        const operationIds = readOperationIdsOf(root);
        profile.rootIds.push(root.id);
        const writes = filesystemOperations
                           .filter(
                               (operation) => operation.capability !== 'read' &&
                                   operation.rootTypes.includes(root.type))
                           .map((operation) => operation.id);
        if (writes.length > 0) {
            profile.rootOperationPolicies.push({
                rootId: root.id,
                deniedOperations: writes,
                approvalRequiredOperations: [],
                rateLimit: {...rateLimitDefaults.root },
            });
        }
        granted = { kind: 'root', id: root.id, name: root.name, operationIds };
        transaction.auditDetails = { accessProfileId: profileId, rootId: root.id };
    }
    transaction.config.accessProfiles.push(profile);
    return { profile, source: granted };
}

function readPairingUrl(text) {
    let url;
    try {
        url = new URL(text);
    } catch {
        throw invalidParams('"url" is not a pairing link.');
    }
    const pairing = url.hostname === 'pair' || url.pathname.replace(/^\/+/, '') === 'pair';
    if (!pairing) {
        throw invalidParams('"url" is not a pairing link.');
    }
    const query = url.searchParams;
    const clientName = (query.get('client_name') ?? '').trim();
    const verification = query.get('code') ?? '';
    const callback = query.get('callback') ?? '';
    const state = query.get('state') ?? undefined;
    if (clientName === '' || clientName.length > 100 || /\p{Cc}/u.test(clientName)) {
        throw invalidParams('The pairing link needs a "client_name" of up to 100 characters.');
    }
    if (!verificationPattern.test(verification)) {
        throw invalidParams('The pairing link needs a "code" of 4 to 16 letters and digits.');
    }
    let callbackUrl;
    try {
        callbackUrl = new URL(callback);
    } catch {
        throw invalidParams('The pairing link needs an absolute "callback" address.');
    }
    // The callback carries the new credential: it may lead to an app on this computer (its own
    // scheme, or a loopback address), never to a web server or back into Quorvel.
    const scheme = callbackUrl.protocol.slice(0, -1).toLowerCase();
    const loopback = ['127.0.0.1', 'localhost', '[::1]'].includes(callbackUrl.hostname);
    if (['file', 'javascript', 'data', 'blob', 'about', 'quorvel'].includes(scheme) ||
        ((scheme === 'http' || scheme === 'https') && !loopback)) {
        throw invalidParams(
            'The pairing link must lead back to an app on this computer, not to a web address.');
    }
    if (state !== undefined && (state.length > 256 || /\p{Cc}/u.test(state))) {
        throw invalidParams('The pairing link\'s "state" is too long.');
    }
    return { clientName, verification, callback: callbackUrl.href, state };
}

function callbackWith(request, values) {
    const url = new URL(request.callback);
    for (const [key, value] of Object.entries(values)) {
        url.searchParams.set(key, value);
    }
    if (request.state !== undefined) {
        url.searchParams.set('state', request.state);
    }
    return url.href;
}

// Takes back a pairing the owner allowed but whose callback never reached the other app (the
// app declines it right after): the credential is revoked, and the profile made for it goes
// with its credentials while nobody has changed it since. Only while the request would still
// have been open: later, the owner revokes the credential under the agent's profile.
function withdrawPairing(context, transaction, request) {
    if (Date.parse(request.decidedAt) + pairingLifetimeMilliseconds <= transaction.now) {
        throw new CoreError(
            'core_pairing_request_closed', 'The pairing request is approved already.');
    }
    const { config } = transaction;
    const credential =
        config.accessCredentials.find((entry) => entry.id === request.credentialId);
    if (credential && credential.revokedAt === null) {
        credential.revokedAt = transaction.nowIso;
        credential.updatedAt = transaction.nowIso;
        withdrawRequestsOf(context, transaction, credential.id);
    }
    const profile = config.accessProfiles.find((entry) => entry.id === request.profileId);
    let profileRemoved = false;
    if (profile && profile.updatedAt === request.decidedAt &&
        config.accessCredentials.every(
            (entry) => entry.accessProfileId !== profile.id || entry.id === request.credentialId)) {
        config.accessProfiles = config.accessProfiles.filter((entry) => entry !== profile);
        config.accessCredentials =
            config.accessCredentials.filter((entry) => entry.accessProfileId !== profile.id);
        if (request.credentialId !== undefined) {
            delete config.credentialDigests[request.credentialId];
        }
        profileRemoved = true;
    }
    request.status = 'withdrawn';
    request.withdrawnAt = transaction.nowIso;
    transaction.auditDetails = {
        resourceId: request.id,
        accessCredentialId: request.credentialId,
        metadata: { withdrawn: true, profileRemoved },
    };
    return { withdrawn: true, profileRemoved };
}

function findPendingPairing(transaction, id) {
    const request = transaction.operations.pairingRequests.find((entry) => entry.id === id);
    if (!request) {
        throw new CoreError(
            'core_pairing_request_not_found', `No pairing request has the id ${quotedName(id)}.`);
    }
    if (request.status === 'pending' && Date.parse(request.expiresAt) <= transaction.now) {
        request.status = 'expired';
    }
    if (request.status !== 'pending') {
        throw new CoreError(
            'core_pairing_request_closed', `The pairing request is ${request.status} already.`);
    }
    return request;
}

function register(registry, context) {
    const { store, dataHome } = context;
    registry.change('setup.readOnly', (params, transaction) => {
        const profileId = readProfileId(params, 'profileId');
        const name = params.text('name', { max: 100 });
        const source = readSource(params);
        return readOnlySetup(transaction, dataHome, profileId, name, source);
    });

    registry.change('setup.enableLocalStdio', (params, transaction) => {
        const mcp = transaction.config.networkAccess.mcp;
        mcp.enabled = true;
        mcp.stdioEnabled = true;
        transaction.auditDetails = { metadata: { mcp: { enabled: true, stdioEnabled: true } } };
        return coreState(store, transaction, context.localServices);
    });

    registry.change('setup.issueCredential', (params, transaction) => {
        const id = params.identifier('id');
        if (!credentialIdentifier.test(id)) {
            throw invalidParams('"id" must be 1 to 200 letters, digits, ".", "_" or "-".');
        }
        const name = params.text('name', { max: 100 });
        const profile = findProfile(transaction, params.identifier('accessProfileId'));
        const replaceId = params.optionalIdentifier('replaceCredentialId');
        if (profile.id === defaultProfileId) {
            throw new CoreError(
                'core_default_profile', 'Setup issues credentials only for a profile of its own.');
        }
        if (transaction.config.accessCredentials.some((entry) => entry.id === id)) {
            throw new CoreError(
                'core_credential_exists',
                `A credential with the id ${quotedName(id)} exists already.`);
        }
        if (replaceId !== undefined) {
            const replaced =
                transaction.config.accessCredentials.find((entry) => entry.id === replaceId);
            if (!replaced || replaced.accessProfileId !== profile.id) {
                throw new CoreError(
                    'core_credential_not_found',
                    `The profile has no credential with the id ${quotedName(replaceId)}.`);
            }
            if (replaced.revokedAt === null) {
                replaced.revokedAt = transaction.nowIso;
                replaced.updatedAt = transaction.nowIso;
                withdrawRequestsOf(context, transaction, replaced.id);
            }
        }
        const issued = issueAccessCredential(transaction, id, name, profile.id);
        transaction.auditDetails = {
            accessProfileId: profile.id,
            accessCredentialId: id,
            ...(replaceId === undefined ? {} : { metadata: { replacedCredentialId: replaceId } }),
        };
        return issued;
    });

    // The first allowed MCP request of the setup's profile on a read operation of its source.
    registry.read('setup.firstRequest', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        const sourceKind = params.identifier('sourceKind');
        const sourceId = params.identifier('sourceId');
        let operationIds;
        if (sourceKind === 'root') {
            operationIds = readOperationIdsOf(findRoot(transaction, sourceId));
        } else {
            operationIds = readOperationIdsOfConnector(findConnector(transaction, sourceId));
        }
        const events = store.recentAudit(10000);
        const event = events.find(
            (candidate) => candidate.accessProfileId === profile.id &&
                candidate.interface === 'mcp' && candidate.allowedOrDenied === 'allowed' &&
                candidate.action !== 'approval_request_create' &&
                candidate.accessCredentialId !== undefined &&
                operationIds.includes(candidate.operationId ?? '') &&
                (sourceKind === 'root' ? candidate.rootId === sourceId :
                                         candidate.connectorId === sourceId));
        return { event: event ?? null };
    });

    registry.change('pairing.begin', (params, transaction) => {
        const url = params.raw('url');
        if (typeof url !== 'string' || url.length === 0 || url.length > 4096) {
            throw invalidParams('"url" must be the pairing link as a text.');
        }
        const link = readPairingUrl(url);
        const requests = transaction.operations.pairingRequests;
        transaction.operations.pairingRequests = requests.filter(
            (entry) => entry.status === 'pending' ||
                Date.parse(entry.createdAt) > transaction.now - pairingRetentionMilliseconds);
        const request = {
            id: crypto.randomUUID(),
            clientName: link.clientName,
            verification: link.verification,
            callback: link.callback,
            ...(link.state === undefined ? {} : { state: link.state }),
            status: 'pending',
            createdAt: transaction.nowIso,
            expiresAt: new Date(transaction.now + pairingLifetimeMilliseconds).toISOString(),
        };
        transaction.operations.pairingRequests.push(request);
        transaction.auditDetails = {
            resourceId: request.id,
            metadata: { clientName: request.clientName }
        };
        return {
            id: request.id,
            clientName: request.clientName,
            verification: request.verification,
            expiresAt: request.expiresAt,
        };
    });

    registry.change('pairing.approve', (params, transaction) => {
        const request = findPendingPairing(transaction, params.identifier('requestId'));
        const setup = params.nested('setup');
        const profileId = readProfileId(setup, 'profileId');
        const name = setup.text('name', { max: 100 });
        const source = readSource(setup);
        setup.finish();
        const result = readOnlySetup(transaction, dataHome, profileId, name, source);
        const { credential, token } = issueAccessCredential(
            transaction, `${profileId}-credential-${crypto.randomUUID()}`, `${name} (paired)`,
            profileId);
        request.status = 'approved';
        request.decidedAt = transaction.nowIso;
        request.profileId = profileId;
        request.credentialId = credential.id;
        transaction.auditDetails = {
            ...transaction.auditDetails,
            resourceId: request.id,
            accessCredentialId: credential.id,
        };
        // The token leaves the core once, inside the address that hands control back.
        return {
            callbackUrl: callbackWith(request, { token, profile_id: result.profile.id }),
            profileId: result.profile.id,
        };
    });

    registry.change('pairing.decline', (params, transaction) => {
        const requestId = params.identifier('requestId');
        const approved = transaction.operations.pairingRequests.find(
            (entry) => entry.id === requestId && entry.status === 'approved');
        if (approved) {
            return withdrawPairing(context, transaction, approved);
        }
        const request = findPendingPairing(transaction, requestId);
        request.status = 'declined';
        request.decidedAt = transaction.nowIso;
        transaction.auditDetails = { resourceId: request.id };
        return { callbackUrl: callbackWith(request, { error: 'access_denied' }) };
    });
}

module.exports = { register };
