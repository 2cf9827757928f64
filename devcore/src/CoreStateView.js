'use strict';

// The whole snapshot that "core.state.get" returns, in the record shapes the app decodes, built
// from the stored state, the newest audit events and what is computed from them (counts,
// upcoming scheduled runs, the local services). Keys are the records' camel-case field names,
// which the app's decoder takes as they are.

const { filesystemOperations, defaultProfileId } = require('./Defaults');
const { ownValue } = require('./OwnKeys');
const { shownTasks, upcomingOccurrences, countOccurrences } = require('./methods/ScheduleMethods');
const { activeTaskStatuses } = require('./methods/OperationMethods');
const { shownApprovals, pendingApprovalCount } = require('./records/ApprovalRecords');
const { DeniedCount } = require('./store/AuditCounts');

// Events the snapshot carries, and how many finished scheduled runs and approval requests it
// keeps beside the open ones.
const snapshotAuditEvents = 250;
const snapshotFinishedRuns = 200;
const snapshotFinishedApprovals = 50;
const dayMilliseconds = 24 * 3600 * 1000;

function newestFirst(records) {
    return [...records].sort((a, b) => b.createdAt.localeCompare(a.createdAt));
}

function endOfLocalDay(now) {
    const end = new Date(now);
    end.setHours(24, 0, 0, 0);
    return end.getTime();
}

// Each store's count of denied events, kept from one state read to the next.
const deniedCounts = new WeakMap();

// The events denied in the day before `now`, of the whole log; of the newest events the state
// carries (`audit`) when the log cannot be read, as the state's audit list then is.
function deniedInDay(store, audit, now) {
    let counter = deniedCounts.get(store);
    if (counter === undefined) {
        counter = new DeniedCount(store.auditPath);
        deniedCounts.set(store, counter);
    }
    try {
        return counter.since(now - dayMilliseconds, store.unfinished?.auditLines ?? []);
    } catch {
        const dayAgo = new Date(now - dayMilliseconds).toISOString();
        return audit.filter((event) => event.allowedOrDenied === 'denied' &&
            event.timestamp >= dayAgo).length;
    }
}

function operationalCounts(operations, deniedRequests24H, now) {
    return {
        pendingApprovals: pendingApprovalCount(operations),
        unreadStatusUpdates: operations.statusUpdates.filter((update) => !update.readAt).length,
        activeTasks:
            operations.tasks.filter((task) => activeTaskStatuses.includes(task.status)).length,
        dueScheduledTaskRuns:
            operations.scheduledTaskRuns.filter((run) => run.status === 'pending').length,
        upcomingScheduledTasksToday: countOccurrences(operations, now, endOfLocalDay(now)),
        deniedRequests24H,
    };
}

function inboxCounts(operations) {
    return {
        pendingApprovals: pendingApprovalCount(operations),
        unreadStatusUpdates: operations.statusUpdates.filter((update) => !update.readAt).length,
    };
}

// A connector as the app decodes it. Records made by this core are complete; one written into
// config.json by hand or by an agent (a declarative service) gets what it leaves out from its
// declared operations and authentication, so that the whole snapshot still decodes.
function servedConnector(connector, config) {
    const declared = connector.declarativeHttp;
    const mode = declared?.auth?.mode ?? 'none';
    const operations =
        (declared?.operations ?? [])
            .filter((operation) => typeof operation?.operationId === 'string')
            .map((operation) => ({
                     id: operation.operationId,
                     title: operation.operationId,
                     description: `${operation.method ?? 'GET'} ${operation.path ?? ''}`,
                     capability: operation.method === 'GET' ? 'read' : 'write',
                     category: 'requests',
                     sensitivity: 'medium',
                     connectorAllowed: true,
                     approvalDefault: operation.method !== 'GET',
                 }));
    const catalog =
        Array.isArray(connector.operationCatalog) ? connector.operationCatalog : operations;
    const defaults = {
        name: connector.id,
        runtime: 'declarative',
        manifestId: 'custom',
        operationPresetId: 'custom',
        allowedOperations: catalog.map((entry) => entry.id),
        constraints: {},
        requiresSecret: mode !== 'none',
        hasSecret: Object.keys(ownValue(config.connectorSecrets, connector.id) ?? {}).length > 0,
        operations: catalog.map(
            ({ id, description, capability, category, sensitivity }) =>
                ({ id, description, capability, category, sensitivity })),
        operationCatalog: catalog,
        createdAt: '1970-01-01T00:00:00.000Z',
        updatedAt: connector.createdAt ?? '1970-01-01T00:00:00.000Z',
    };
    const served = {...connector };
    for (const [key, value] of Object.entries(defaults)) {
        if (served[key] === undefined || served[key] === null) {
            served[key] = value;
        }
    }
    if (typeof served.auth?.type !== 'string') {
        served.auth = {...(served.auth ?? {}), type: mode };
    }
    return served;
}

// `localServices`: the local HTTP services as they run (http/LocalServices.js).
function coreState(store, transaction, localServices) {
    const { config, operations, now } = transaction;
    const audit = store.recentAudit(snapshotAuditEvents);
    const occurrences = upcomingOccurrences(operations, now);
    const runs = newestFirst(operations.scheduledTaskRuns);
    const pendingRuns = runs.filter((run) => run.status === 'pending');
    const finishedRuns =
        runs.filter((run) => run.status !== 'pending').slice(0, snapshotFinishedRuns);
    return {
        status: {
            initialized: true,
            configPath: store.configPath,
            auditPath: store.auditPath,
            rootCount: config.roots.length,
            connectorCount: config.connectors.length,
            accessProfileId: defaultProfileId,
            accessProfileCount: config.accessProfiles.length,
        },
        roots: config.roots,
        connectors: config.connectors.map((connector) => servedConnector(connector, config)),
        filesystemOperations,
        rateLimitDefaults: config.rateLimitDefaults,
        accessProfiles: config.accessProfiles,
        accessCredentials: config.accessCredentials,
        humanProfiles: config.humanProfiles,
        humanCredentials: config.humanCredentials,
        workspaces: config.workspaces,
        statusUpdates: newestFirst(operations.statusUpdates),
        tasks: newestFirst(operations.tasks),
        approvals: shownApprovals(operations, transaction.history, snapshotFinishedApprovals),
        operationalCounts: operationalCounts(operations, deniedInDay(store, audit, now), now),
        scheduledTasks: shownTasks(operations),
        scheduledTaskRuns: [...pendingRuns, ...finishedRuns],
        scheduledTaskOccurrences: occurrences,
        audit,
        localServices: localServices.records(config.networkAccess),
        networkAccess: config.networkAccess,
    };
}

module.exports = {
    coreState,
    inboxCounts
};
