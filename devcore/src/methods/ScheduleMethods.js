'use strict';

// Scheduled tasks: prompts that fall due for an agent profile on a recurring schedule. Before
// each request the core makes a pending run for every occurrence that has come due since it last
// looked (the run keeps the title and prompt of that moment); the owner or an agent then
// completes or fails it. Upcoming occurrences are computed for the snapshot, never stored.

const crypto = require('../LazyCrypto');
const { invalidTransition } = require('../CoreError');
const { parseSchedule } = require('../Recurrence');
const {
    findProfile,
    findWorkspace,
    findScheduledTask,
    findScheduledRun,
} = require('../Entities');

const ownerActor = 'owner';
const noteOptions = {
    max: 2000,
    multiline: true
};
// A core that was not running for a while makes at most this many runs per task when it
// catches up: the newest ones, which are the ones still worth doing.
const catchUpRuns = 20;
const upcomingWindowMilliseconds = 7 * 24 * 3600 * 1000;
const upcomingPerTask = 10;

function readSchedule(params) {
    const schedule = params.nested('schedule');
    const value = {
        rrule: schedule.identifier('rrule'),
        dtstart: schedule.identifier('dtstart'),
        timezone: schedule.identifier('timezone'),
    };
    schedule.finish();
    parseSchedule(value);
    return value;
}

function recurrenceOf(task) {
    try {
        return parseSchedule(task.schedule);
    } catch {
        // A stored schedule that no longer parses makes no runs; the task stays listed.
        return undefined;
    }
}

function register(registry) {
    registry.change('scheduledTask.create', (params, transaction) => {
        const profile = findProfile(transaction, params.identifier('accessProfileId'));
        const workspaceId = params.optionalIdentifier('workspaceId');
        if (workspaceId !== undefined) {
            findWorkspace(transaction, workspaceId);
        }
        const task = {
            id: crypto.randomUUID(),
            accessProfileId: profile.id,
            workspaceId: workspaceId ?? null,
            title: params.text('title', { max: 200 }),
            prompt: params.text('prompt', { max: 20000, multiline: true }),
            enabled: params.boolean('enabled'),
            schedule: readSchedule(params),
            createdAt: transaction.nowIso,
            updatedAt: transaction.nowIso,
        };
        transaction.operations.scheduledTasks.push(task);
        // Occurrences before the task existed are not owed.
        transaction.operations.scheduleCursors[task.id] = transaction.nowIso;
        transaction.auditDetails = { accessProfileId: profile.id, resourceId: task.id };
        return task;
    });

    registry.change('scheduledTask.update', (params, transaction) => {
        const task = findScheduledTask(transaction, params.identifier('taskId'));
        const profile = findProfile(transaction, params.identifier('accessProfileId'));
        const workspace = params.clearableIdentifier('workspaceId');
        if (workspace.present && workspace.value !== null) {
            findWorkspace(transaction, workspace.value);
        }
        const title = params.text('title', { max: 200 });
        const prompt = params.text('prompt', { max: 20000, multiline: true });
        const enabled = params.boolean('enabled');
        const schedule = readSchedule(params);
        // A changed schedule, or a task switched back on, starts counting from now rather than
        // owing the runs it missed while it was off or ran on another schedule.
        if (JSON.stringify(schedule) !== JSON.stringify(task.schedule) ||
            (enabled && !task.enabled)) {
            transaction.operations.scheduleCursors[task.id] = transaction.nowIso;
        }
        Object.assign(task, {
            accessProfileId: profile.id,
            title,
            prompt,
            enabled,
            schedule,
            updatedAt: transaction.nowIso
        });
        if (workspace.present) {
            task.workspaceId = workspace.value;
        }
        transaction.auditDetails = { accessProfileId: profile.id, resourceId: task.id };
        return task;
    });

    registry.change('scheduledTask.remove', (params, transaction) => {
        const task = findScheduledTask(transaction, params.identifier('taskId'));
        const { operations } = transaction;
        operations.scheduledTasks =
            operations.scheduledTasks.filter((entry) => entry.id !== task.id);
        // Finished runs stay as history; runs still due would never be answered.
        operations.scheduledTaskRuns = operations.scheduledTaskRuns.filter(
            (run) => run.taskId !== task.id || run.status !== 'pending');
        delete operations.scheduleCursors[task.id];
        transaction.auditDetails = { accessProfileId: task.accessProfileId, resourceId: task.id };
        return null;
    });

    for (const [method, status, key] of [
             ['scheduledTaskRun.complete', 'completed', 'completionNote'],
             ['scheduledTaskRun.fail', 'failed', 'failureReason']]) {
        registry.change(method, (params, transaction) => {
            const text = params.optionalText(key, noteOptions);
            const run = findScheduledRun(transaction, params.identifier('runId'));
            if (run.status !== 'pending') {
                throw invalidTransition(
                    `The run is ${run.status}; only a pending run can be finished.`);
            }
            Object.assign(run, {
                status,
                completedAt: transaction.nowIso,
                completionActor: ownerActor,
                [key]: text ?? null,
                updatedAt: transaction.nowIso,
            });
            transaction.auditDetails = { accessProfileId: run.accessProfileId, resourceId: run.id };
            return run;
        });
    }
}

// The last run of a rule with COUNT, found once per schedule: without it every request would
// walk such a rule from its first run to learn that it has ended.
const finalRuns = new Map();

function finalRun(task, recurrence) {
    if (recurrence.rule.count === undefined) {
        return undefined;
    }
    const key = JSON.stringify(task.schedule);
    if (!finalRuns.has(key)) {
        if (finalRuns.size >= 1000) {
            finalRuns.clear();
        }
        const runs = recurrence.between(-Infinity, Infinity, recurrence.rule.count);
        finalRuns.set(key, runs.length > 0 ? runs[runs.length - 1] : -Infinity);
    }
    return finalRuns.get(key);
}

// Makes the runs that came due since the last look, for every enabled task. The cursor moves
// only when runs were made, so a request that finds nothing due writes nothing (and copies
// nothing: what is due is found in the state as it stands).
function makeDueRuns(transaction) {
    const { operations } = transaction.current;
    for (const task of operations.scheduledTasks) {
        const recurrence = task.enabled ? recurrenceOf(task) : undefined;
        if (!recurrence) {
            continue;
        }
        let after = Date.parse(operations.scheduleCursors[task.id] ?? task.createdAt);
        if (finalRun(task, recurrence) <= after) {
            continue;
        }
        const due = [];
        // Walk the missed occurrences in bounded steps and keep only the newest few.
        for (;;) {
            const batch = recurrence.between(after, transaction.now, 1000);
            due.push(...batch);
            due.splice(0, Math.max(0, due.length - catchUpRuns));
            if (batch.length < 1000) {
                break;
            }
            after = batch[batch.length - 1];
        }
        if (due.length === 0) {
            continue;
        }
        const changed = transaction.operations;
        for (const instant of due) {
            changed.scheduledTaskRuns.push({
                id: crypto.randomUUID(),
                taskId: task.id,
                accessProfileId: task.accessProfileId,
                workspaceId: task.workspaceId,
                status: 'pending',
                scheduledFor: new Date(instant).toISOString(),
                titleSnapshot: task.title,
                promptSnapshot: task.prompt,
                createdAt: transaction.nowIso,
                updatedAt: transaction.nowIso,
                completedAt: null,
                completionActor: null,
                completionNote: null,
                failureReason: null,
            });
        }
        changed.scheduleCursors[task.id] = transaction.nowIso;
    }
}

// The first run of a task's schedule (which need not be its start: a weekly rule on Mondays
// that starts on a Tuesday first runs the Monday after), as the app shows it; null when the
// schedule makes no run. Found once per schedule.
const firstRuns = new Map();

function firstRunOf(task) {
    const key = JSON.stringify(task.schedule);
    if (!firstRuns.has(key)) {
        const recurrence = recurrenceOf(task);
        const [first] = recurrence ? recurrence.between(-Infinity, Infinity, 1) : [];
        if (firstRuns.size >= 1000) {
            firstRuns.clear();
        }
        firstRuns.set(key, first === undefined ? null : new Date(first).toISOString());
    }
    return firstRuns.get(key);
}

// The tasks as the app shows them: as stored, with their first run.
function shownTasks(operations) {
    return operations.scheduledTasks.map((task) => ({...task, firstRunAt: firstRunOf(task) }));
}

// The coming occurrences of the enabled tasks within a week, earliest first; a task that runs
// less often than that shows its next run, however far off.
function upcomingOccurrences(operations, now) {
    const occurrences = [];
    for (const task of operations.scheduledTasks) {
        const recurrence = task.enabled ? recurrenceOf(task) : undefined;
        if (!recurrence) {
            continue;
        }
        let instants = recurrence.between(now, now + upcomingWindowMilliseconds, upcomingPerTask);
        if (instants.length === 0 && !(finalRun(task, recurrence) <= now)) {
            instants = recurrence.between(now, Infinity, 1);
        }
        for (const instant of instants) {
            occurrences.push({
                taskId: task.id,
                accessProfileId: task.accessProfileId,
                workspaceId: task.workspaceId,
                scheduledFor: new Date(instant).toISOString(),
                title: task.title,
                prompt: task.prompt,
            });
        }
    }
    return occurrences.sort((a, b) => a.scheduledFor.localeCompare(b.scheduledFor));
}

// How many runs of the enabled tasks fall after `now` and before `end`.
function countOccurrences(operations, now, end) {
    let count = 0;
    for (const task of operations.scheduledTasks) {
        const recurrence = task.enabled ? recurrenceOf(task) : undefined;
        if (recurrence) {
            count += recurrence.between(now, end - 1, 10000).length;
        }
    }
    return count;
}

module.exports = {
    register,
    makeDueRuns,
    shownTasks,
    upcomingOccurrences,
    countOccurrences
};
