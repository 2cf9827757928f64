'use strict';

// What the owner answers of the agents' work: tasks (created, claimed, completed, failed or
// cancelled), approval requests (approved, declined, or an authorised upload cancelled) and
// status updates (marked read). Each change checks the record's current status first, so a
// decision is made once.

const crypto = require('../LazyCrypto');
const { expireApproval } = require('../records/ApprovalRecords');
const { invalidTransition } = require('../CoreError');
const { isWorkingCopy } = require('../store/StateStore');
const { defaultProfileId } = require('../Defaults');
const {
    findWorkspace,
    findTask,
    findApproval,
    findStatusUpdate,
} = require('../Entities');

const ownerActor = 'owner';
const activeTaskStatuses = ['ready', 'claimed'];
// How long a claim holds before the task is open to be claimed again.
const claimMilliseconds = 60 * 60 * 1000;
const noteOptions = {
    max: 2000,
    multiline: true
};

function requireActive(task) {
    if (!activeTaskStatuses.includes(task.status)) {
        throw invalidTransition(
            `The task is ${task.status}; only ready or claimed tasks can change.`);
    }
}

function finishTask(task, transaction, status) {
    task.status = status;
    task.completedAt = transaction.nowIso;
    task.completionActor = ownerActor;
    task.updatedAt = transaction.nowIso;
}

function requirePending(approval) {
    if (approval.status !== 'pending') {
        throw invalidTransition(
            `The request is ${approval.status}; only a pending request can be decided.`);
    }
}

// What the audit log records of the owner's decision on a request: the decision is the owner's
// own action (its method), about the agent's profile, folder or connector and the path or item
// it asked for; the operation asked for and the request are named in metadata, so the row does
// not read as if the owner did the operation.
function decisionDetails(approval, reason) {
    const metadata = {
        operationId: approval.operationId,
        approvalId: approval.id,
        tool: approval.toolName,
    };
    if (reason) {
        metadata.reason = reason;
    }
    return {
        accessProfileId: approval.accessProfileId,
        connectorId: approval.connectorId ?? undefined,
        rootId: approval.rootId ?? undefined,
        resourceId: approval.resourceId ?? undefined,
        requestedPath: approval.requestedPath ?? undefined,
        metadata,
    };
}

function register(registry, context) {
    registry.change('task.create', (params, transaction) => {
        const title = params.text('title', { max: 200 });
        const description = params.optionalText('description', noteOptions) ?? null;
        const workspaceId = params.optionalIdentifier('workspaceId');
        if (workspaceId !== undefined) {
            findWorkspace(transaction, workspaceId);
        }
        const task = {
            id: crypto.randomUUID(),
            workspaceId: workspaceId ?? null,
            createdByAccessProfileId: defaultProfileId,
            createdByActor: ownerActor,
            title,
            description,
            status: 'ready',
            claimedByAccessProfileId: null,
            claimedByActor: null,
            // The person who claimed or finished it, when one did (through the mobile API).
            claimedByHumanProfileId: null,
            claimedAt: null,
            claimExpiresAt: null,
            completedAt: null,
            completionActor: null,
            completionHumanProfileId: null,
            completionNote: null,
            failureReason: null,
            createdAt: transaction.nowIso,
            updatedAt: transaction.nowIso,
        };
        transaction.operations.tasks.push(task);
        transaction.auditDetails = { resourceId: task.id };
        return task;
    });

    registry.change('task.claim', (params, transaction) => {
        const task = findTask(transaction, params.identifier('taskId'));
        if (task.status !== 'ready') {
            throw invalidTransition(
                `The task is ${task.status}; only a ready task can be claimed.`);
        }
        task.status = 'claimed';
        task.claimedByAccessProfileId = defaultProfileId;
        task.claimedByActor = ownerActor;
        task.claimedAt = transaction.nowIso;
        task.claimExpiresAt = new Date(transaction.now + claimMilliseconds).toISOString();
        task.updatedAt = transaction.nowIso;
        transaction.auditDetails = { resourceId: task.id };
        return task;
    });

    registry.change('task.complete', (params, transaction) => {
        const note = params.optionalText('completionNote', noteOptions);
        const task = findTask(transaction, params.identifier('taskId'));
        requireActive(task);
        finishTask(task, transaction, 'completed');
        task.completionNote = note ?? null;
        transaction.auditDetails = { resourceId: task.id };
        return task;
    });

    registry.change('task.fail', (params, transaction) => {
        const reason = params.optionalText('failureReason', noteOptions);
        const task = findTask(transaction, params.identifier('taskId'));
        requireActive(task);
        finishTask(task, transaction, 'failed');
        task.failureReason = reason ?? null;
        transaction.auditDetails = { resourceId: task.id };
        return task;
    });

    registry.change('task.cancel', (params, transaction) => {
        const reason = params.optionalText('reason', noteOptions);
        const task = findTask(transaction, params.identifier('taskId'));
        requireActive(task);
        finishTask(task, transaction, 'canceled');
        transaction.auditDetails = {
            resourceId: task.id,
            metadata: reason ? { reason } : undefined
        };
        return task;
    });

    registry.change('approval.approve', (params, transaction) => {
        const approval = findApproval(transaction, params.identifier('requestId'));
        requirePending(approval);
        approval.decidedAt = transaction.nowIso;
        approval.updatedAt = transaction.nowIso;
        if (approval.toolName === 'connector_upload_transfer') {
            // The agent sends the file only after this approval.
            approval.status = 'awaiting_upload';
        } else if (context.agentApprovals?.runs(approval)) {
            // The agent's call that waits, or the same call made again, runs it once.
            approval.status = 'approved';
            transaction.afterCommit.push(() => context.agentApprovals.decided(approval.id));
        } else {
            // The approved operation would run through a connector, and the development core
            // runs none: the request ends with an error that says so, not with a made-up result.
            approval.status = 'failed';
            approval.error = {
                code: 'core_not_available_in_development_core',
                message: 'The development core does not run approved operations.',
            };
        }
        transaction.auditDetails = decisionDetails(approval);
        return approval;
    });

    registry.change('approval.decline', (params, transaction) => {
        const reason = params.optionalText('reason', noteOptions);
        const approval = findApproval(transaction, params.identifier('requestId'));
        requirePending(approval);
        approval.status = 'declined';
        approval.decidedAt = transaction.nowIso;
        approval.updatedAt = transaction.nowIso;
        transaction.afterCommit.push(() => context.agentApprovals?.decided(approval.id));
        transaction.auditDetails = decisionDetails(approval, reason);
        return approval;
    });

    registry.change('approval.cancel', (params, transaction) => {
        const approval = findApproval(transaction, params.identifier('requestId'));
        if (approval.status !== 'awaiting_upload') {
            throw invalidTransition(
                `The request is ${approval.status}; only an upload that waits can be canceled.`);
        }
        approval.status = 'canceled';
        approval.updatedAt = transaction.nowIso;
        transaction.auditDetails = {
            resourceId: approval.id,
            accessProfileId: approval.accessProfileId
        };
        return approval;
    });

    registry.change('statusUpdates.markRead', (params, transaction) => {
        const ids = params.identifierList('updateIds', { max: 10000 });
        const updates = ids.map((id) => findStatusUpdate(transaction, id));
        for (const update of updates) {
            if (update.readAt === null || update.readAt === undefined) {
                update.readAt = transaction.nowIso;
                update.readByActor = ownerActor;
                update.updatedAt = transaction.nowIso;
            }
        }
        transaction.auditDetails = { metadata: { updateIds: ids } };
        return null;
    });
}

// When the first approval or task claim of one version of the operations file lapses: found
// once per version, so that a request with nothing to settle neither copies nor scans anything.
// (A time that cannot be read never lapses, as below.)
const nextLapses = new WeakMap();

function nextLapseOf(operations) {
    let next = nextLapses.get(operations);
    if (next === undefined) {
        next = Infinity;
        for (const approval of operations.approvals) {
            if (waits(approval)) {
                next = earlier(next, Date.parse(approval.expiresAt));
            }
        }
        for (const task of operations.tasks) {
            if (task.status === 'claimed' && task.claimExpiresAt !== null) {
                next = earlier(next, Date.parse(task.claimExpiresAt));
            }
        }
        if (!isWorkingCopy(operations)) {
            nextLapses.set(operations, next);
        }
    }
    return next;
}

function earlier(next, at) {
    return at < next ? at : next;
}

function waits(approval) {
    return approval.status === 'pending' || approval.status === 'awaiting_upload' ||
        approval.status === 'approved';
}

// When the newest waiting approval was made (by its record), found once per version: one made
// after now was made while the clock was ahead, which has gone back since.
const latestMade = new WeakMap();

function latestMadeOf(operations) {
    let latest = latestMade.get(operations);
    if (latest === undefined) {
        latest = -Infinity;
        for (const approval of operations.approvals) {
            if (waits(approval)) {
                const made = Date.parse(approval.createdAt);
                latest = made > latest ? made : latest;
            }
        }
        if (!isWorkingCopy(operations)) {
            latestMade.set(operations, latest);
        }
    }
    return latest;
}

// How far ahead of now a record's time may be before the clock is taken to have gone back:
// past what cores of one computer, each reading the clock a moment apart, could disagree by.
const clockSlackMilliseconds = 60 * 1000;

// Whether anything lapsed by `now`, or was made after it (see clockSlackMilliseconds).
function somethingToSettle(operations, now) {
    return nextLapseOf(operations) <= now ||
        latestMadeOf(operations) > now + clockSlackMilliseconds;
}

// Lapsed approvals and task claims, settled before each request.
function expireLapsed(transaction) {
    const { operations, now } = transaction.current;
    if (!somethingToSettle(operations, now)) {
        return;
    }
    for (const approval of transaction.operations.approvals) {
        if (!waits(approval)) {
            continue;
        }
        // Made while the clock was ahead, which has gone back since: it is taken as made now,
        // with the life it was given, as a rate record is, rather than waiting out the clock's
        // error before it lapses.
        const made = Date.parse(approval.createdAt);
        if (made > transaction.now + clockSlackMilliseconds) {
            const life = Math.max(0, Date.parse(approval.expiresAt) - made);
            approval.createdAt = transaction.nowIso;
            approval.expiresAt = new Date(transaction.now + life).toISOString();
            approval.updatedAt = transaction.nowIso;
        }
        // An approval not yet run lapses too: nothing runs after its time.
        if (Date.parse(approval.expiresAt) <= transaction.now) {
            expireApproval(transaction, approval);
        }
    }
    for (const task of transaction.operations.tasks) {
        if (task.status === 'claimed' && task.claimExpiresAt !== null &&
            Date.parse(task.claimExpiresAt) <= transaction.now) {
            Object.assign(task, {
                status: 'ready',
                claimedByAccessProfileId: null,
                claimedByActor: null,
                claimedByHumanProfileId: null,
                claimedAt: null,
                claimExpiresAt: null,
                updatedAt: transaction.nowIso,
            });
        }
    }
}

// Settles what has lapsed in a transaction of its own, before a request's: a request refused
// afterwards must not take the expiry back with it, and the owner, the agents and the people
// all read a request expired once its time has come.
function settleLapsed(store) {
    const now = store.clock();
    if (!store.view((_config, operations) => somethingToSettle(operations, now))) {
        return;
    }
    store.transaction((transaction) => expireLapsed(transaction));
}

// When the next approval or claim lapses (milliseconds of the store's clock), or Infinity.
function nextLapse(store) {
    return store.view((_config, operations) => nextLapseOf(operations));
}

module.exports = {
    register,
    expireLapsed,
    nextLapse,
    settleLapsed,
    activeTaskStatuses
};
