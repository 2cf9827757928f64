'use strict';

// What a new data home starts with: the built-in agent profile "default", no folders,
// connectors or workspaces, every way in switched off, and the request budgets that new
// profiles and policies start from. Also the fixed catalogue of folder operations.

const defaultProfileId = 'default';

function rateLimit(enabled, units, windowSeconds) {
    return { enabled, units, windowSeconds };
}

const rateLimitDefaults = Object.freeze({
    profile: rateLimit(false, 100, 60),
    connector: rateLimit(false, 100, 60),
    root: rateLimit(false, 100, 60),
});

// The operations an agent can ask for in a folder. An empty rootTypes list applies to every
// kind of folder; "brain" folders are the writable ones. No search is listed: no tool offers
// one, and a switch for it would read as a capability agents have.
const filesystemOperations = Object.freeze([
    {
        id: 'filesystem.roots.list',
        description: 'List the folders granted to the profile',
        capability: 'read',
        category: 'folders',
        sensitivity: 'low',
        rootTypes: []
    },
    {
        id: 'filesystem.list',
        description: 'List the entries of a folder',
        capability: 'read',
        category: 'folders',
        sensitivity: 'low',
        rootTypes: ['read', 'brain']
    },
    {
        id: 'filesystem.read',
        description: 'Read a file',
        capability: 'read',
        category: 'files',
        sensitivity: 'medium',
        rootTypes: ['read', 'brain']
    },
    {
        id: 'filesystem.write',
        description: 'Create or replace a note',
        capability: 'write',
        category: 'notes',
        sensitivity: 'medium',
        rootTypes: ['brain']
    },
    {
        id: 'filesystem.move',
        description: 'Move or rename a note',
        capability: 'write',
        category: 'notes',
        sensitivity: 'medium',
        rootTypes: ['brain']
    },
    {
        id: 'filesystem.delete',
        description: 'Delete a note',
        capability: 'write',
        category: 'notes',
        sensitivity: 'high',
        rootTypes: ['brain']
    },
]);

// The operations the owner may allow while Configuration Mode is on.
const configurationOperations = Object.freeze([
    'configuration.connectors.create',
    'configuration.connectors.update',
    'configuration.localServers.setup',
    'configuration.connectors.discover',
    'configuration.connectorPolicies.update',
    'configuration.rootPolicies.update',
    'configuration.profileRateLimit.update',
    'configuration.scheduledTasks.create',
    'configuration.scheduledTasks.update',
    'configuration.scheduledTasks.delete',
]);

function newAccessProfile(id, name, nowIso) {
    return {
        id,
        name,
        rootIds: [],
        connectorIds: [],
        workspaceIds: [],
        deniedRootIds: [],
        deniedConnectorIds: [],
        deniedOperations: [],
        rateLimit: {...rateLimitDefaults.profile },
        configurationMode: {
            expirationMode: null,
            localServerConnectorIds: null,
            enabled: false,
            expiresAt: null,
            allowedOperations: [],
        },
        connectorOperationPolicies: [],
        connectorPolicyDrafts: [],
        rootOperationPolicies: [],
        createdAt: nowIso,
        updatedAt: nowIso,
    };
}

function endpoint(host, port, path) {
    return { host, port, path };
}

function defaultConfig(nowIso) {
    return {
        format: 1,
        roots: [],
        connectors: [],
        rateLimitDefaults: structuredClone(rateLimitDefaults),
        accessProfiles: [newAccessProfile(defaultProfileId, 'Default', nowIso)],
        accessCredentials: [],
        humanProfiles: [],
        humanCredentials: [],
        // SHA-256 digests of issued tokens by credential id; the tokens themselves are never kept.
        credentialDigests: {},
        // Per connector id, the slots of its stored secrets ({"token": true}); the secrets
        // themselves are kept outside the state.
        connectorSecrets: {},
        workspaces: [],
        networkAccess: {
            cli: { enabled: false },
            mcp: {
                enabled: false,
                stdioEnabled: false,
                httpEnabled: false,
                http: endpoint('127.0.0.1', 37373, '/mcp')
            },
            mobileApi: { enabled: false, http: endpoint('127.0.0.1', 37374, '/api') },
        },
    };
}

function defaultOperations() {
    return {
        format: 1,
        statusUpdates: [],
        tasks: [],
        approvals: [],
        scheduledTasks: [],
        scheduledTaskRuns: [],
        // Per scheduled task: the instant up to which its runs have been made.
        scheduleCursors: {},
        // App pairings waiting for the owner's consent, and those decided.
        pairingRequests: [],
    };
}

module.exports = {
    defaultProfileId,
    rateLimitDefaults,
    filesystemOperations,
    configurationOperations,
    newAccessProfile,
    defaultConfig,
    defaultOperations,
};
