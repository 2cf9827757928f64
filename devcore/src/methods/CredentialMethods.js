'use strict';

// Human profiles and the revocable credentials of agent profiles (MCP credentials) and of human
// profiles (mobile credentials). A token is 32 random bytes; only its SHA-256 digest is kept,
// and the whole token is returned once, in the result of the request that made it.

const crypto = require('../LazyCrypto');
const { invalidParams, notFound } = require('../CoreError');
const { findProfile, findHumanProfile, findWorkspace } = require('../Entities');
const { withdrawApproval } = require('../records/ApprovalRecords');
const { setOwn } = require('../OwnKeys');

const humanRoles = ['admin', 'operator', 'viewer'];
// Enough of the token to tell credentials apart at a glance, far too little to use it.
const prefixLength = 10;

function issueToken(prefix) {
    const token = `${prefix}${crypto.randomBytes(32).toString('base64url')}`;
    return { token, digest: crypto.createHash('sha256').update(token).digest('hex') };
}

// An agent profile's MCP credential, added to the state; the token is returned, its digest kept.
function issueAccessCredential(transaction, id, name, profileId) {
    const { token, digest } = issueToken('qv_');
    const credential = {
        id,
        name,
        accessProfileId: profileId,
        allowedInterfaces: ['mcp'],
        tokenPrefix: token.slice(0, prefixLength),
        createdAt: transaction.nowIso,
        updatedAt: transaction.nowIso,
        revokedAt: null,
    };
    transaction.config.accessCredentials.push(credential);
    setOwn(transaction.config.credentialDigests, credential.id, digest);
    return { credential, token };
}

// The requests of a revoked credential that still wait are withdrawn: nothing may run under
// them, and a call waiting for one is woken to hear so.
function withdrawRequestsOf(context, transaction, credentialId) {
    for (const approval of transaction.operations.approvals) {
        if (approval.accessCredentialId === credentialId &&
            (approval.status === 'pending' || approval.status === 'approved')) {
            withdrawApproval(transaction, approval, 'The agent\'s credential was revoked.',
                             context.agentApprovals?.wayOf(approval.id) ?? {});
            transaction.afterCommit.push(() => context.agentApprovals?.decided(approval.id));
        }
    }
}

function readRole(params) {
    const role = params.identifier('role');
    if (!humanRoles.includes(role)) {
        throw invalidParams('"role" must be "admin", "operator" or "viewer".');
    }
    return role;
}

function readWorkspaceIds(params, transaction) {
    const ids = params.identifierList('workspaceIds');
    ids.forEach((id) => findWorkspace(transaction, id));
    return ids;
}

function register(registry, context) {
    const kinds = [
        {
            method: 'credential',
            list: 'accessCredentials',
            owner: 'accessProfileId',
            prefix: 'qv_',
            interfaces: ['mcp'],
            find: findProfile
        },
        {
            method: 'humanCredential',
            list: 'humanCredentials',
            owner: 'humanProfileId',
            prefix: 'qh_',
            interfaces: ['mobile'],
            find: findHumanProfile
        },
    ];
    for (const kind of kinds) {
        registry.change(`${kind.method}.create`, (params, transaction) => {
            const name = params.text('name', { max: 100 });
            const owner = kind.find(transaction, params.identifier(kind.owner));
            const { token, digest } = issueToken(kind.prefix);
            const credential = {
                id: crypto.randomUUID(),
                name,
                [kind.owner]: owner.id,
                allowedInterfaces: [...kind.interfaces],
                tokenPrefix: token.slice(0, prefixLength),
                createdAt: transaction.nowIso,
                updatedAt: transaction.nowIso,
                revokedAt: null,
            };
            transaction.config[kind.list].push(credential);
            setOwn(transaction.config.credentialDigests, credential.id, digest);
            transaction.auditDetails = kind.owner === 'accessProfileId' ?
                { accessProfileId: owner.id, accessCredentialId: credential.id } :
                { resourceId: credential.id, metadata: { humanProfileId: owner.id } };
            return { credential, token };
        });

        registry.change(`${kind.method}.revoke`, (params, transaction) => {
            const id = params.identifier('credentialId');
            const credential = transaction.config[kind.list].find((entry) => entry.id === id);
            if (!credential) {
                throw notFound('credential', id);
            }
            // Revoking twice keeps the first revocation time.
            if (credential.revokedAt === null) {
                credential.revokedAt = transaction.nowIso;
                credential.updatedAt = transaction.nowIso;
                withdrawRequestsOf(context, transaction, credential.id);
            }
            transaction.auditDetails = kind.owner === 'accessProfileId' ?
                { accessProfileId: credential.accessProfileId, accessCredentialId: credential.id } :
                { resourceId: credential.id };
            return credential;
        });
    }

    registry.change('humanProfile.create', (params, transaction) => {
        const profile = {
            id: crypto.randomUUID(),
            name: params.text('name', { max: 100 }),
            role: readRole(params),
            workspaceIds: readWorkspaceIds(params, transaction),
            createdAt: transaction.nowIso,
            updatedAt: transaction.nowIso,
        };
        transaction.config.humanProfiles.push(profile);
        transaction.auditDetails = { resourceId: profile.id };
        return profile;
    });

    registry.change('humanProfile.update', (params, transaction) => {
        const profile = findHumanProfile(transaction, params.identifier('profileId'));
        profile.name = params.text('name', { max: 100 });
        profile.role = readRole(params);
        profile.workspaceIds = readWorkspaceIds(params, transaction);
        profile.updatedAt = transaction.nowIso;
        transaction.auditDetails = { resourceId: profile.id };
        return profile;
    });
}

module.exports = {
    register,
    issueAccessCredential,
    withdrawRequestsOf,
};
