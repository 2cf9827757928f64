'use strict';

// Folder roots and workspaces.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { startCore, makeHome, expectRefusals } = require('./support/CoreHarness');

test('folders are added by their real path, once', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const folder = makeHome(t);
    const link = path.join(makeHome(t), 'link-to-folder');
    fs.symlinkSync(folder, link);

    const read = await core.result('root.addRead', { path: link, name: ' Sources ' });
    assert.equal(read.type, 'read');
    assert.equal(read.name, 'Sources');
    assert.equal(read.path, fs.realpathSync(folder));
    const unnamed = await core.result('root.addBrain', { path: makeHome(t) });
    assert.equal(unnamed.type, 'brain');
    assert.equal(unnamed.name, path.basename(unnamed.path));

    const duplicate = await core.error('root.addBrain', { path: folder, name: 'Again' });
    assert.equal(duplicate.code, 'core_root_exists');
    assert.equal(duplicate.resolved_path, fs.realpathSync(folder));

    const file = path.join(folder, 'note.md');
    fs.writeFileSync(file, 'x');
    const readOnly = makeHome(t);
    fs.chmodSync(readOnly, 0o500);
    const rows = [
        {
            name: 'relative path',
            params: { path: 'notes', name: 'N' },
            code: 'core_invalid_params'
        },
        { name: 'path not text', params: { path: 3, name: 'N' }, code: 'core_invalid_params' },
        {
            name: 'missing folder',
            params: { path: path.join(folder, 'gone'), name: 'N' },
            code: 'core_root_unavailable',
            resolved: path.join(fs.realpathSync(folder), 'gone')
        },
        {
            name: 'a file',
            params: { path: file, name: 'N' },
            code: 'core_root_not_directory',
            resolved: fs.realpathSync(file)
        },
        { name: 'the data home', params: { path: home, name: 'N' }, code: 'core_root_forbidden' },
        {
            name: 'inside the data home',
            method: 'root.addRead',
            params: { path: fs.mkdtempSync(path.join(home, 'sub-')) },
            code: 'core_root_forbidden'
        },
        {
            name: 'a folder that holds the data home',
            params: { path: path.dirname(home), name: 'N' },
            code: 'core_root_forbidden'
        },
    ];
    if (process.getuid() !== 0) {
        // Root may write anywhere, so only an ordinary user sees this refusal.
        rows.push({
            name: 'a notes folder that is not writable',
            params: { path: readOnly },
            code: 'core_root_unavailable'
        });
    }
    for (const row of rows) {
        const error = await core.error(row.method ?? 'root.addBrain', row.params);
        assert.equal(error.code, row.code, row.name);
        if (row.resolved) {
            assert.equal(error.resolved_path, row.resolved, row.name);
        }
    }
    const state = await core.state();
    assert.equal(state.roots.length, 2);
    assert.equal(state.status.rootCount, 2);
    const added = state.audit.find((event) => event.action === 'root.addRead');
    assert.equal(added.requestedPath, link);
    assert.equal(added.resolvedPath, fs.realpathSync(folder));
});

test('removing a folder clears it from profiles and workspaces', async (t) => {
    const core = await startCore(t, makeHome(t));
    const root = await core.result('root.addRead', { path: makeHome(t), name: 'Src' });
    await core.result('profile.grantRoot', { profileId: 'default', rootId: root.id });
    const workspace =
        await core.result('workspace.create', { title: 'Site', rootId: root.id, labels: [] });
    assert.equal(workspace.rootId, root.id);
    assert.equal(await core.result('root.remove', { rootId: root.id }), null);
    const state = await core.state();
    assert.deepEqual(state.roots, []);
    assert.deepEqual(state.accessProfiles[0].rootIds, []);
    assert.equal(state.workspaces[0].rootId, null);
    assert.equal(
        (await core.error('root.remove', { rootId: root.id })).code, 'core_root_not_found');
});

test('workspaces: create leaves out blanks, update clears with null', async (t) => {
    const core = await startCore(t, makeHome(t));
    const root = await core.result('root.addRead', { path: makeHome(t), name: 'Src' });
    const created = await core.result('workspace.create', {
        title: ' Website ',
        description: '  The site\nand its docs ',
        githubRepoUrl: 'https://github.com/o/site',
        githubRepoFullName: 'o/site',
        localPathHint: '~/site',
        rootId: root.id,
        labels: ['web', ' web', 'docs'],
    });
    assert.equal(created.title, 'Website');
    assert.equal(created.description, 'The site\nand its docs');
    assert.deepEqual(created.labels, ['web', 'docs']);
    const bare =
        await core.result('workspace.create', { title: 'Bare', description: '   ', labels: [] });
    assert.equal(bare.description, null);

    const updated = await core.result('workspace.update', {
        workspaceId: created.id,
        title: 'Site',
        description: null,
        localPathHint: ' ',
        githubRepoUrl: null,
        githubRepoFullName: null,
        rootId: null,
        labels: [],
    });
    assert.deepEqual(
        [
            updated.title, updated.description, updated.localPathHint, updated.githubRepoUrl,
            updated.githubRepoFullName, updated.rootId, updated.labels
        ],
        ['Site', null, null, null, null, null, []]);

    await expectRefusals(core, [
        {
            name: 'blank title',
            method: 'workspace.create',
            params: { title: ' ', labels: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'not a web address',
            method: 'workspace.create',
            params: { title: 'W', githubRepoUrl: 'ftp://example.com/x', labels: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'address with a password',
            method: 'workspace.create',
            params: { title: 'W', githubRepoUrl: 'https://u:p@example.com/x', labels: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'repository name without owner',
            method: 'workspace.create',
            params: { title: 'W', githubRepoFullName: 'site', labels: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown folder',
            method: 'workspace.create',
            params: { title: 'W', rootId: 'ghost', labels: [] },
            code: 'core_root_not_found'
        },
        {
            name: 'label not text',
            method: 'workspace.create',
            params: { title: 'W', labels: [1] },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown workspace',
            method: 'workspace.update',
            params: { workspaceId: 'ghost', title: 'W' },
            code: 'core_workspace_not_found'
        },
        {
            name: 'control character in the title',
            method: 'workspace.update',
            params: { workspaceId: created.id, title: 'a\u0007b' },
            code: 'core_invalid_params'
        },
    ]);
});

test('removing a workspace ends its grants and its scheduled tasks\' tie to it', async (t) => {
    const core = await startCore(t, makeHome(t));
    const workspace = await core.result('workspace.create', { title: 'Site', labels: [] });
    await core.result(
        'profile.grantWorkspace', { profileId: 'default', workspaceId: workspace.id });
    const human = await core.result(
        'humanProfile.create', { name: 'Sam', role: 'viewer', workspaceIds: [workspace.id] });
    const task = await core.result('task.create', { title: 'Fix', workspaceId: workspace.id });
    const scheduled = await core.result('scheduledTask.create', {
        accessProfileId: 'default',
        workspaceId: workspace.id,
        title: 'Daily',
        prompt: 'Summarise',
        enabled: true,
        schedule:
            { rrule: 'FREQ=DAILY;INTERVAL=1', dtstart: '2026-05-01T09:00:00Z', timezone: 'UTC' },
    });
    await core.result('workspace.remove', { workspaceId: workspace.id });
    const state = await core.state();
    assert.deepEqual(state.workspaces, []);
    assert.deepEqual(state.accessProfiles[0].workspaceIds, []);
    assert.deepEqual(state.humanProfiles.find((entry) => entry.id === human.id).workspaceIds, []);
    assert.equal(state.scheduledTasks.find((entry) => entry.id === scheduled.id).workspaceId, null);
    assert.equal(
        state.tasks.find((entry) => entry.id === task.id).workspaceId, workspace.id,
        'history is kept');
});
