'use strict';

// Agent profiles: creation, renaming and removal, grants of folders, connectors and workspaces,
// the profile's request budget, per-connector and per-folder operation policies, and
// Configuration Mode.

const { CoreError, invalidParams } = require('../CoreError');
const {
    defaultProfileId,
    configurationOperations,
    filesystemOperations,
    newAccessProfile,
} = require('../Defaults');
const {
    findProfile,
    findRoot,
    findConnector,
    findWorkspace,
    addUnique,
    removeValue,
} = require('../Entities');
const { quotedName } = require('../QuotedName');
const { withdrawRequestsOf } = require('./CredentialMethods');

// Timed Configuration Mode lasts this long from the moment it is switched on.
const configurationModeWindowMilliseconds = 30 * 60 * 1000;
const profileIdentifier = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;

// {enabled, units, window_seconds}; "windowSeconds" is read too, for callers that encode the
// app's RateLimit record directly.
function readRateLimit(params, key) {
    const limit = params.nested(key);
    const enabled = limit.boolean('enabled');
    const units = limit.integer('units', 1, 1000000);
    const snake = limit.has('window_seconds');
    const camel = limit.has('windowSeconds');
    if (snake === camel) {
        throw invalidParams(`"${key}" needs exactly one of "window_seconds" and "windowSeconds".`);
    }
    const windowSeconds = limit.integer(snake ? 'window_seconds' : 'windowSeconds', 1, 2592000);
    limit.finish();
    return { enabled, units, windowSeconds };
}

function profileSlug(name, existing) {
    const base = name.normalize('NFKD')
                     .toLowerCase()
                     .replace(/[^a-z0-9]+/g, '-')
                     .replace(/^-+|-+$/g, '')
                     .slice(0, 48) ||
        'profile';
    let candidate = base;
    for (let suffix = 2; existing.has(candidate); suffix += 1) {
        candidate = `${base}-${suffix}`;
    }
    return candidate;
}

function touch(profile, transaction) {
    profile.updatedAt = transaction.nowIso;
    return profile;
}

function upsertPolicy(list, key, id, policy) {
    const index = list.findIndex((entry) => entry[key] === id);
    if (index >= 0) {
        list[index] = policy;
    } else {
        list.push(policy);
    }
}

// Denied and approval-required operations, each a subset of `known`, and never both at once.
function readOperationLists(params, known) {
    const denied = params.identifierList('deniedOperations');
    const approval = params.identifierList('approvalRequiredOperations');
    for (const operation of [...denied, ...approval]) {
        if (!known.has(operation)) {
            throw invalidParams(`${quotedName(operation)} is not an operation of this resource.`);
        }
    }
    const both = denied.find((operation) => approval.includes(operation));
    if (both) {
        throw invalidParams(`${quotedName(both)} cannot be denied and need approval at once.`);
    }
    return { denied, approval };
}

function register(registry, context) {
    registry.change('profile.create', (params, transaction) => {
        const requestedId = params.optionalIdentifier('id');
        const name = params.text('name', { max: 100 });
        const rootIds = params.optionalIdentifierList('rootIds') ?? [];
        const connectorIds = params.optionalIdentifierList('connectorIds') ?? [];
        const workspaceIds = params.optionalIdentifierList('workspaceIds') ?? [];
        const profiles = transaction.config.accessProfiles;
        const existing = new Set(profiles.map((profile) => profile.id));
        if (requestedId !== undefined) {
            if (!profileIdentifier.test(requestedId)) {
                throw invalidParams(
                    '"id" must be 1 to 64 letters, digits, ".", "_" or "-", starting with a letter or digit.');
            }
            if (existing.has(requestedId)) {
                throw new CoreError(
                    'core_profile_exists',
                    `An agent profile with the id ${quotedName(requestedId)} exists already.`);
            }
        }
        rootIds.forEach((id) => findRoot(transaction, id));
        connectorIds.forEach((id) => findConnector(transaction, id));
        workspaceIds.forEach((id) => findWorkspace(transaction, id));
        const profile =
            newAccessProfile(requestedId ?? profileSlug(name, existing), name, transaction.nowIso);
        profile.rootIds = rootIds;
        profile.connectorIds = connectorIds;
        profile.workspaceIds = workspaceIds;
        profiles.push(profile);
        transaction.auditDetails = { accessProfileId: profile.id };
        return profile;
    });

    registry.change('profile.update', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        profile.name = params.text('name', { max: 100 });
        touch(profile, transaction);
        transaction.auditDetails = { accessProfileId: profile.id };
        return profile;
    });

    // Removing a profile revokes every credential it has (its agents can do nothing more) and
    // withdraws what they wait for. Its audit history stays as written: the events name the
    // profile's id, and the removal names the profile's last name beside it. A profile that a
    // scheduled task still runs under is refused, so that no task is left without a profile; the default profile, which the core falls back on, always stays.
    registry.change('profile.remove', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        if (profile.id === defaultProfileId) {
            throw new CoreError(
                'core_profile_protected', 'The default agent profile cannot be removed.');
        }
        const tasks = transaction.operations.scheduledTasks.filter(
            (task) => task.accessProfileId === profile.id);
        if (tasks.length > 0) {
            throw new CoreError(
                'core_profile_in_use',
                `${tasks.length} scheduled task${tasks.length === 1 ? ' runs' : 's run'} ` +
                    'under this agent profile. Move or remove them first.');
        }
        for (const credential of transaction.config.accessCredentials) {
            if (credential.accessProfileId !== profile.id) {
                continue;
            }
            if (credential.revokedAt === null) {
                credential.revokedAt = transaction.nowIso;
                credential.updatedAt = transaction.nowIso;
            }
            withdrawRequestsOf(context, transaction, credential.id);
        }
        const profiles = transaction.config.accessProfiles;
        profiles.splice(profiles.indexOf(profile), 1);
        transaction.auditDetails = {
            accessProfileId: profile.id,
            metadata: { name: profile.name },
        };
        return { removed: true, profileId: profile.id };
    });

    const grants = [
        { noun: 'Root', key: 'rootId', list: 'rootIds', denied: 'deniedRootIds', find: findRoot },
        {
            noun: 'Connector',
            key: 'connectorId',
            list: 'connectorIds',
            denied: 'deniedConnectorIds',
            find: findConnector
        },
        { noun: 'Workspace', key: 'workspaceId', list: 'workspaceIds', find: findWorkspace },
    ];
    for (const grant of grants) {
        registry.change(`profile.grant${grant.noun}`, (params, transaction) => {
            const profile = findProfile(transaction, params.identifier('profileId'));
            const id = params.identifier(grant.key);
            grant.find(transaction, id);
            addUnique(profile[grant.list], id);
            if (grant.denied) {
                removeValue(profile[grant.denied], id);
            }
            if (grant.noun === 'Connector') {
                // A policy drafted while the connector was not granted now comes into force.
                const draft =
                    profile.connectorPolicyDrafts.find((entry) => entry.connectorId === id);
                if (draft &&
                    !profile.connectorOperationPolicies.some((entry) => entry.connectorId === id)) {
                    profile.connectorOperationPolicies.push(draft);
                }
                profile.connectorPolicyDrafts =
                    profile.connectorPolicyDrafts.filter((entry) => entry.connectorId !== id);
            }
            transaction.auditDetails = { accessProfileId: profile.id, [grant.key]: id };
            return touch(profile, transaction);
        });
        registry.change(`profile.revoke${grant.noun}`, (params, transaction) => {
            const profile = findProfile(transaction, params.identifier('profileId'));
            const id = params.identifier(grant.key);
            grant.find(transaction, id);
            removeValue(profile[grant.list], id);
            transaction.auditDetails = { accessProfileId: profile.id, [grant.key]: id };
            return touch(profile, transaction);
        });
    }

    registry.change('profile.setRateLimit', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        profile.rateLimit = readRateLimit(params, 'rateLimit');
        transaction.auditDetails = {
            accessProfileId: profile.id,
            metadata: { rateLimit: profile.rateLimit }
        };
        return touch(profile, transaction);
    });

    registry.change('profile.setConnectorOperationPolicy', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        const connector = findConnector(transaction, params.identifier('connectorId'));
        const known = new Set((connector.operationCatalog ?? []).map((operation) => operation.id));
        const { denied, approval } = readOperationLists(params, known);
        const policy = {
            connectorId: connector.id,
            deniedOperations: denied,
            approvalRequiredOperations: approval,
            rateLimit: readRateLimit(params, 'rateLimit'),
        };
        if (profile.connectorIds.includes(connector.id)) {
            upsertPolicy(profile.connectorOperationPolicies, 'connectorId', connector.id, policy);
        } else if (connector.runtime === 'ssh') {
            // An SSH host's policy may be prepared before the host is granted.
            upsertPolicy(profile.connectorPolicyDrafts, 'connectorId', connector.id, policy);
        } else {
            throw new CoreError(
                'core_connector_not_granted',
                `The connector ${quotedName(connector.id)} is not granted to the profile ` +
                    `${quotedName(profile.id)}.`);
        }
        transaction.auditDetails = { accessProfileId: profile.id, connectorId: connector.id };
        return touch(profile, transaction);
    });

    registry.change('profile.setRootOperationPolicy', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        const root = findRoot(transaction, params.identifier('rootId'));
        if (!profile.rootIds.includes(root.id)) {
            throw new CoreError(
                'core_root_not_granted',
                `The folder ${quotedName(root.id)} is not granted to the profile ` +
                    `${quotedName(profile.id)}.`);
        }
        const known = new Set(filesystemOperations
                                  .filter(
                                      (operation) => operation.rootTypes.length === 0 ||
                                          operation.rootTypes.includes(root.type))
                                  .map((operation) => operation.id));
        const { denied, approval } = readOperationLists(params, known);
        upsertPolicy(profile.rootOperationPolicies, 'rootId', root.id, {
            rootId: root.id,
            deniedOperations: denied,
            approvalRequiredOperations: approval,
            rateLimit: readRateLimit(params, 'rateLimit'),
        });
        transaction.auditDetails = { accessProfileId: profile.id, rootId: root.id };
        return touch(profile, transaction);
    });

    registry.change('profile.setConfigurationMode', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('profileId'));
        const enabled = params.optionalBoolean('enabled');
        const allowed = params.optionalIdentifierList('allowedOperations');
        const expirationMode = params.optionalIdentifier('expirationMode');
        const localServers = params.optionalIdentifierList('localServerConnectorIds');
        if (profile.id === defaultProfileId) {
            // The built-in profile serves every agent without a profile of its own; letting it
            // change the configuration would hand that to all of them.
            throw new CoreError(
                'core_default_profile',
                'The built-in agent profile cannot use Configuration Mode.');
        }
        if (enabled === undefined && allowed === undefined && expirationMode === undefined &&
            localServers === undefined) {
            throw invalidParams(
                'Name at least one of "enabled", "allowedOperations", "expirationMode" and "localServerConnectorIds".');
        }
        if (expirationMode !== undefined && expirationMode !== 'timed' &&
            expirationMode !== 'manual') {
            throw invalidParams('"expirationMode" must be "timed" or "manual".');
        }
        for (const operation of allowed ?? []) {
            if (!configurationOperations.includes(operation)) {
                throw invalidParams(
                    `${quotedName(operation)} is not a Configuration Mode operation.`);
            }
        }
        (localServers ?? []).forEach((id) => findConnector(transaction, id));

        const mode = profile.configurationMode;
        const wasActive = mode.enabled &&
            (mode.expirationMode === 'manual' ||
             (mode.expiresAt !== null && Date.parse(mode.expiresAt) > transaction.now));
        const previousExpiration = mode.expirationMode;
        if (allowed !== undefined) {
            mode.allowedOperations = allowed;
        }
        if (localServers !== undefined) {
            mode.localServerConnectorIds = localServers;
        }
        if (expirationMode !== undefined) {
            mode.expirationMode = expirationMode;
        }
        if (enabled === false) {
            mode.enabled = false;
            mode.expiresAt = null;
        } else if (enabled === true) {
            mode.enabled = true;
            if (mode.expirationMode === 'manual') {
                mode.expiresAt = null;
            } else {
                mode.expirationMode = 'timed';
                // A new window starts when the mode comes on, or changes from manual to timed;
                // changing permissions or switching on again while active keeps the deadline.
                if (!wasActive || previousExpiration === 'manual') {
                    mode.expiresAt = new Date(transaction.now + configurationModeWindowMilliseconds)
                                         .toISOString();
                }
            }
        } else if (mode.enabled && expirationMode !== undefined) {
            mode.expiresAt = expirationMode === 'manual' ? null :
                                                           mode.expiresAt ??
                    new Date(transaction.now + configurationModeWindowMilliseconds).toISOString();
        }
        transaction.auditDetails = {
            accessProfileId: profile.id,
            metadata: { configurationMode: {...mode } }
        };
        return touch(profile, transaction);
    });
}

module.exports = {
    register,
    readRateLimit
};
