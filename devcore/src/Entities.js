'use strict';

// Look-ups shared by the method groups. Each finder fails with the "core_<kind>_not_found" error
// that names the missing identifier.

const { notFound } = require('./CoreError');

function finder(kind, list) {
    return (transaction, id) => {
        const record = list(transaction).find((entry) => entry.id === id);
        if (!record) {
            throw notFound(kind, id);
        }
        return record;
    };
}

const findProfile = finder('profile', (transaction) => transaction.config.accessProfiles);
const findRoot = finder('root', (transaction) => transaction.config.roots);
const findConnector = finder('connector', (transaction) => transaction.config.connectors);
const findWorkspace = finder('workspace', (transaction) => transaction.config.workspaces);
const findHumanProfile = finder('human_profile', (transaction) => transaction.config.humanProfiles);
const findTask = finder('task', (transaction) => transaction.operations.tasks);
// An approval request, open (in the operations file) or finished (in its history, read only).
function findApproval(transaction, id) {
    const record = transaction.operations.approvals.find((entry) => entry.id === id) ??
        transaction.history?.find(id);
    if (!record) {
        throw notFound('approval', id);
    }
    return record;
}
const findStatusUpdate =
    finder('status_update', (transaction) => transaction.operations.statusUpdates);
const findScheduledTask =
    finder('scheduled_task', (transaction) => transaction.operations.scheduledTasks);
const findScheduledRun =
    finder('scheduled_run', (transaction) => transaction.operations.scheduledTaskRuns);

function addUnique(list, value) {
    if (!list.includes(value)) {
        list.push(value);
    }
}

function removeValue(list, value) {
    const index = list.indexOf(value);
    if (index >= 0) {
        list.splice(index, 1);
    }
}

module.exports = {
    findProfile,
    findRoot,
    findConnector,
    findWorkspace,
    findHumanProfile,
    findTask,
    findApproval,
    findStatusUpdate,
    findScheduledTask,
    findScheduledRun,
    addUnique,
    removeValue,
};
