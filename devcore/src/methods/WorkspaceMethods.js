'use strict';

// Workspaces: units of work that agent and human profiles can be granted, optionally tied to a
// repository, a local path hint and a folder root.

const crypto = require('../LazyCrypto');
const { invalidParams } = require('../CoreError');
const { findWorkspace, findRoot, removeValue } = require('../Entities');

const repositoryName = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;

function checkRepositoryUrl(text) {
    let url;
    try {
        url = new URL(text);
    } catch {
        throw invalidParams('"githubRepoUrl" must be a web address.');
    }
    if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.hostname === '' ||
        url.username !== '' || url.password !== '') {
        throw invalidParams(
            '"githubRepoUrl" must be an http or https address without a user name or password.');
    }
    return text;
}

function checkRepositoryName(text) {
    if (!repositoryName.test(text)) {
        throw invalidParams('"githubRepoFullName" must be written as owner/name.');
    }
    return text;
}

// The optional texts of a workspace with their checks; `read` is a Params reader for a key.
const optionalFields = [
    { key: 'description', options: { max: 2000, multiline: true } },
    { key: 'githubRepoUrl', options: { max: 500 }, check: checkRepositoryUrl },
    { key: 'githubRepoFullName', options: { max: 200 }, check: checkRepositoryName },
    { key: 'localPathHint', options: { max: 1024 } },
];

function register(registry) {
    registry.change('workspace.create', (params, transaction) => {
        const workspace = {
            id: crypto.randomUUID(),
            title: params.text('title', { max: 200 }),
            description: null,
            githubRepoUrl: null,
            githubRepoFullName: null,
            localPathHint: null,
            rootId: null,
            labels: params.has('labels') ? params.textList('labels') : [],
            createdAt: transaction.nowIso,
            updatedAt: transaction.nowIso,
        };
        for (const field of optionalFields) {
            const value = params.optionalText(field.key, field.options);
            if (value !== undefined) {
                workspace[field.key] = field.check ? field.check(value) : value;
            }
        }
        const rootId = params.optionalIdentifier('rootId');
        if (rootId !== undefined) {
            workspace.rootId = findRoot(transaction, rootId).id;
        }
        transaction.config.workspaces.push(workspace);
        transaction.auditDetails = {
            resourceId: workspace.id,
            rootId: workspace.rootId ?? undefined
        };
        return workspace;
    });

    registry.change('workspace.update', (params, transaction) => {
        const workspace = findWorkspace(transaction, params.identifier('workspaceId'));
        if (params.has('title')) {
            workspace.title = params.text('title', { max: 200 });
        }
        for (const field of optionalFields) {
            const { present, value } = params.clearableText(field.key, field.options);
            if (present) {
                workspace[field.key] = value !== null && field.check ? field.check(value) : value;
            }
        }
        const rootId = params.clearableIdentifier('rootId');
        if (rootId.present) {
            workspace.rootId =
                rootId.value === null ? null : findRoot(transaction, rootId.value).id;
        }
        if (params.has('labels')) {
            workspace.labels = params.textList('labels');
        }
        workspace.updatedAt = transaction.nowIso;
        transaction.auditDetails = { resourceId: workspace.id };
        return workspace;
    });

    registry.change('workspace.remove', (params, transaction) => {
        const workspace = findWorkspace(transaction, params.identifier('workspaceId'));
        const { config, operations } = transaction;
        config.workspaces = config.workspaces.filter((entry) => entry.id !== workspace.id);
        for (const profile of [...config.accessProfiles, ...config.humanProfiles]) {
            if (profile.workspaceIds.includes(workspace.id)) {
                removeValue(profile.workspaceIds, workspace.id);
                profile.updatedAt = transaction.nowIso;
            }
        }
        // Scheduled tasks would otherwise keep making runs for a workspace that is gone; tasks
        // and runs already made keep the id as a record of what they were for.
        for (const task of operations.scheduledTasks) {
            if (task.workspaceId === workspace.id) {
                task.workspaceId = null;
                task.updatedAt = transaction.nowIso;
            }
        }
        transaction.auditDetails = { resourceId: workspace.id };
        return null;
    });
}

module.exports = { register };
