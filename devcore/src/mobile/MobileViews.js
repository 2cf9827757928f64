'use strict';

// What a person reached through the mobile API may see, and how each record is shown to them.
//
// Reach. An admin reaches everything. An operator or a viewer reaches the workspaces of their
// human profile (those that still exist) and what belongs to them:
//   - an approval request belongs to the workspaces granted to the agent profile that asked;
//   - a task, a status update, a scheduled run or an upcoming run belongs to its own workspace,
//     and one without a workspace to those granted to its agent profile (a task: the profile
//     recorded as its creator);
//   - an audit event belongs to the workspace it names (a person's act on a task) or else to the
//     workspaces granted to its agent profile; the owner's own changes belong to no workspace.
// What is out of reach is as absent as what does not exist.
//
// Outside names (agent profiles, their credentials, connectors, folders, workspaces, people,
// tools, paths, and what agents write in status updates) are given as data, {text, flags}
// (NameFlags.js), never set into text of Quorvel's own; an approval's
// `summary` is the core's own sentence, in which every outside name is already quoted and
// escaped.

const crypto = require('../LazyCrypto');
const { canonicalJson, keptApproval, newestFinished, openApprovalsNewestFirst } =
    require('../records/ApprovalRecords');
const { upcomingOccurrences } = require('../methods/ScheduleMethods');
const { flaggedNames } = require('./NameFlags');

const roles = ['admin', 'operator', 'viewer'];
// Beside the open ones, the finished approval requests and scheduled runs a person is shown.
const finishedApprovalsShown = 50;
const finishedRunsShown = 200;

// The reach of a human profile under the configuration `config`.
function reachOf(config, person) {
    const role = roles.includes(person.role) ? person.role : undefined;
    if (role === 'admin') {
        return { role, all: true, mayAnswer: true };
    }
    const existing = new Set(config.workspaces.map((workspace) => workspace.id));
    const workspaces = new Set(
        role === undefined ? [] : person.workspaceIds.filter((id) => existing.has(id)));
    const profiles = new Set(
        config.accessProfiles
            .filter((profile) => (profile.workspaceIds ?? []).some((id) => workspaces.has(id)))
            .map((profile) => profile.id));
    return { role, all: false, mayAnswer: role === 'operator', workspaces, profiles };
}

function reaches(reach, workspaceId, accessProfileId) {
    if (reach.all) {
        return true;
    }
    if (typeof workspaceId === 'string') {
        return reach.workspaces.has(workspaceId);
    }
    return typeof accessProfileId === 'string' && reach.profiles.has(accessProfileId);
}

const inReach = {
    approval: (reach, approval) => reaches(reach, undefined, approval.accessProfileId),
    task: (reach, task) => reaches(reach, task.workspaceId, task.createdByAccessProfileId),
    statusUpdate: (reach, update) => reaches(reach, update.workspaceId, update.accessProfileId),
    run: (reach, run) => reaches(reach, run.workspaceId, run.accessProfileId),
    // The owner's own changes belong to no workspace, whatever agent profile they change; a
    // person's act on a task names the task's workspace.
    auditEvent: (reach, event) => reach.all ||
        (event.actor !== 'owner' &&
         reaches(reach, event.actor === 'person' ? event.metadata?.workspaceId : undefined,
                 event.accessProfileId)),
};

// The names of the configuration's records, flagged against the others of their kind; made once
// per version of the configuration.
const namesByConfig = new WeakMap();

function namesOf(config) {
    let names = namesByConfig.get(config);
    if (!names) {
        const of = (list, field) => {
            const flagged = flaggedNames(list.map((entry) => String(entry[field])));
            return new Map(list.map((entry) => [entry.id, flagged.get(String(entry[field]))]));
        };
        names = {
            profiles: of(config.accessProfiles, 'name'),
            credentials: of(config.accessCredentials, 'name'),
            connectors: of(config.connectors, 'name'),
            roots: of(config.roots, 'name'),
            workspaces: of(config.workspaces, 'title'),
            humanProfiles: of(config.humanProfiles, 'name'),
        };
        namesByConfig.set(config, names);
    }
    return names;
}

function named(map, id) {
    if (typeof id !== 'string') {
        return null;
    }
    return { id, name: map.get(id) ?? null };
}

function workspaceOf(config, id) {
    if (typeof id !== 'string') {
        return null;
    }
    return { id, title: namesOf(config).workspaces.get(id) ?? null };
}

// A text from outside that is no name of a list (a path, what an agent wrote), flagged by itself.
function outside(text) {
    return typeof text === 'string' ? flaggedNames([text]).get(text) : null;
}

function fingerprintOf(value) {
    return `sha256:${crypto.createHash('sha256').update(canonicalJson(value), 'utf8').digest('hex')}`;
}

// An approval request as a person is shown it. `tools`: its tool's name flagged against the
// other tools shown with it. `fingerprint` covers what the person decides on (the request, the
// credential that asked, and the names they are shown with), not its status or outcome: an
// answer names it, and a request that changed since is refused. It is not `inputFingerprint`,
// the digest of the agent's input alone that the desktop shows.
function approvalView(config, approval, tools) {
    const names = namesOf(config);
    const decided = {
        id: approval.id,
        agentProfile: named(names.profiles, approval.accessProfileId),
        agentCredential: named(names.credentials, approval.accessCredentialId),
        interface: approval.originalInterface,
        tool: tools.get(approval.toolName) ?? flaggedNames([approval.toolName], { tool: true })
                                                  .get(approval.toolName),
        operationId: approval.operationId,
        connector: named(names.connectors, approval.connectorId),
        folder: named(names.roots, approval.rootId),
        resourceId: approval.resourceId ?? null,
        requestedPath: outside(approval.requestedPath),
        resolvedPath: outside(approval.resolvedPath),
        summary: approval.summary,
        input: approval.input ?? null,
        inputFingerprint: approval.inputFingerprint,
        createdAt: approval.createdAt,
        expiresAt: approval.expiresAt,
    };
    return {
        ...decided,
        status: approval.status,
        updatedAt: approval.updatedAt,
        decidedAt: approval.decidedAt ?? null,
        decidedBy: approval.decidedBy ?? null,
        result: approval.result ?? null,
        error: approval.error ?? null,
        fingerprint: fingerprintOf(decided),
    };
}

// The approval requests within reach as shown, newest first; each view is made once per
// version of the request and of the configuration.
const viewCache = new WeakMap();

// Reach is applied to each request before the window of finished ones is cut: a person sees the
// newest finished requests of their own reach, however many others were answered since.
// `history`: the finished requests (store/FinishedHistory.js).
function approvalViews(config, operations, history, reach) {
    const open = openApprovalsNewestFirst(operations)
                     .filter((approval) => inReach.approval(reach, approval));
    const finished = newestFinished(
        operations, history, finishedApprovalsShown,
        (accessProfileId) => reaches(reach, undefined, accessProfileId));
    const approvals = [...open, ...finished].sort(
        (a, b) => (a.createdAt === b.createdAt ? 0 : a.createdAt < b.createdAt ? 1 : -1));
    return viewsOf(config, approvals);
}

// The request `id` as shown, when it is kept and within reach (the window of the list does not
// apply: a request a person answered a while ago can still be read); else undefined.
function approvalViewOf(config, operations, history, reach, id) {
    const listed = approvalViews(config, operations, history, reach).find((view) => view.id === id);
    if (listed) {
        return listed;
    }
    return unlistedApprovalViewOf(config, operations, history, reach, id);
}

// The request `id` as shown by itself, when it is kept and within reach; else undefined. What
// an event stream tells of a request that left the list is decided from the request itself.
function unlistedApprovalViewOf(config, operations, history, reach, id) {
    const approval = keptApproval(operations, history, id);
    return approval && inReach.approval(reach, approval) ?
        viewsOf(config, [approval])[0] :
        undefined;
}

function viewsOf(config, approvals) {
    const tools = flaggedNames(approvals.map((approval) => approval.toolName), { tool: true });
    return approvals.map((approval) => {
        const cached = viewCache.get(approval);
        if (cached?.config === config && cached.tools === tools.get(approval.toolName)?.flags.join()) {
            return cached.view;
        }
        const view = approvalView(config, approval, tools);
        viewCache.set(approval, { config, tools: view.tool.flags.join(), view });
        return view;
    });
}

function newestFirst(records) {
    return [...records].sort((a, b) => String(b.createdAt).localeCompare(String(a.createdAt)));
}

// A task, with who made it, who claimed it and who finished it (completed, failed or canceled
// it) when a person did.
function taskView(config, task) {
    const names = namesOf(config);
    return {
        ...task,
        workspace: workspaceOf(config, task.workspaceId),
        createdBy: named(names.profiles, task.createdByAccessProfileId),
        claimedBy: named(names.humanProfiles, task.claimedByHumanProfileId),
        finishedBy: named(names.humanProfiles, task.completionHumanProfileId),
    };
}

function jobsView(config, operations, reach, now) {
    const runs = newestFirst(operations.scheduledTaskRuns)
                     .filter((run) => inReach.run(reach, run));
    const withNames = (record) => ({
        ...record,
        workspace: workspaceOf(config, record.workspaceId),
        agentProfile: named(namesOf(config).profiles, record.accessProfileId),
    });
    return {
        tasks: newestFirst(operations.tasks)
                   .filter((task) => inReach.task(reach, task))
                   .map((task) => taskView(config, task)),
        scheduledRuns: [
            ...runs.filter((run) => run.status === 'pending'),
            ...runs.filter((run) => run.status !== 'pending').slice(0, finishedRunsShown),
        ].map(withNames),
        upcoming: upcomingOccurrences(operations, now)
                      .filter((occurrence) => inReach.run(reach, occurrence))
                      .map(withNames),
    };
}

function statusUpdatesView(config, operations, reach) {
    return newestFirst(operations.statusUpdates)
        .filter((update) => inReach.statusUpdate(reach, update))
        .map((update) => ({
                 ...update,
                 title: outside(update.title),
                 body: outside(update.body),
                 workspace: workspaceOf(config, update.workspaceId),
                 agentProfile: named(namesOf(config).profiles, update.accessProfileId),
             }));
}

// An audit event as a person is shown it: the paths it names are outside names.
function auditEventView(event) {
    const shown = { ...event };
    for (const field of ['requestedPath', 'resolvedPath']) {
        if (typeof event[field] === 'string') {
            shown[field] = outside(event[field]);
        }
    }
    return shown;
}

function personView(config, person, credential, reach) {
    const names = namesOf(config);
    const workspaceIds = reach.all ? config.workspaces.map((workspace) => workspace.id) :
                                     [...reach.workspaces];
    return {
        person: {
            id: person.id,
            name: names.humanProfiles.get(person.id) ?? null,
            role: person.role,
            allWorkspaces: reach.all,
            mayAnswer: reach.mayAnswer,
        },
        credential: { id: credential.id, name: credential.name, tokenPrefix: credential.tokenPrefix },
        workspaces: workspaceIds.map((id) => workspaceOf(config, id)),
    };
}

module.exports = {
    approvalViewOf,
    approvalViews,
    auditEventView,
    inReach,
    jobsView,
    personView,
    reachOf,
    statusUpdatesView,
    taskView,
    unlistedApprovalViewOf,
};
