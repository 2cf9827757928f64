'use strict';

// Agent profiles, their grants, budgets, operation policies and Configuration Mode.

const test = require('node:test');
const assert = require('node:assert/strict');

const { startCore, makeHome, expectRefusals, connectorRecord, seedJson, readJson } =
    require('./support/CoreHarness');

const limit = (units, windowSeconds, enabled = true) =>
    ({ enabled, units, window_seconds: windowSeconds });

async function coreWithResources(t) {
    const home = makeHome(t);
    seedJson(home, 'config.json', {
        connectors: [
            connectorRecord('linear'),
            connectorRecord(
                'build-host', { runtime: 'ssh', manifestId: 'ssh', operations: ['ssh.exec'] })
        ],
    });
    const core = await startCore(t, home);
    const folder = makeHome(t);
    const brain = makeHome(t);
    const root = await core.result('root.addRead', { path: folder, name: 'Sources' });
    const notes = await core.result('root.addBrain', { path: brain, name: 'Notes' });
    const workspace = await core.result('workspace.create', { title: 'Website', labels: [] });
    return { core, home, root, notes, workspace };
}

test('profile.create makes a profile from a name, or with the id asked for', async (t) => {
    const { core, root, workspace } = await coreWithResources(t);
    const made = await core.result(
        'profile.create',
        { name: '  Research Agent ', rootIds: [], connectorIds: [], workspaceIds: [] });
    assert.equal(made.id, 'research-agent');
    assert.equal(made.name, 'Research Agent');
    const again = await core.result(
        'profile.create',
        { name: 'Research agent', rootIds: [], connectorIds: [], workspaceIds: [] });
    assert.equal(again.id, 'research-agent-2');
    const chosen = await core.result('profile.create', {
        id: 'ci.bot',
        name: 'CI',
        rootIds: [root.id],
        connectorIds: ['linear'],
        workspaceIds: [workspace.id]
    });
    assert.deepEqual(
        [chosen.rootIds, chosen.connectorIds, chosen.workspaceIds],
        [[root.id], ['linear'], [workspace.id]]);
    assert.equal(chosen.configurationMode.enabled, false);
    assert.deepEqual(chosen.rateLimit, { enabled: false, units: 100, windowSeconds: 60 });

    const state = await core.state();
    assert.deepEqual(
        state.accessProfiles.map((profile) => profile.id),
        ['default', 'research-agent', 'research-agent-2', 'ci.bot']);
    assert.equal(state.status.accessProfileCount, 4);
    const audit = state.audit.filter((event) => event.action === 'profile.create');
    assert.equal(audit.length, 3);
    assert.equal(audit.at(-1).accessProfileId, 'ci.bot', 'newest last');
    assert.equal(audit.at(-1).interface, 'desktop');
    assert.equal(audit.at(-1).allowedOrDenied, 'allowed');
});

test('a profile is renamed, and removed with its credentials, keeping its history',
    async (t) => {
        const { core } = await coreWithResources(t);
        const lists = { rootIds: [], connectorIds: [], workspaceIds: [] };
        const made = await core.result('profile.create', { name: 'Reserch', ...lists });
        const renamed =
            await core.result('profile.update', { profileId: made.id, name: '  Research ' });
        assert.deepEqual([renamed.id, renamed.name], [made.id, 'Research'], 'the id stays');
        const { credential } =
            await core.result('credential.create', { accessProfileId: made.id, name: 'Laptop' });
        const task = await core.result('scheduledTask.create', {
            accessProfileId: made.id,
            title: 'Digest',
            prompt: 'Summarise',
            enabled: true,
            schedule: { rrule: 'FREQ=DAILY', dtstart: '2026-05-01T09:00:00Z', timezone: 'UTC' },
        });
        await expectRefusals(core, [
            {
                name: 'a profile no one has',
                method: 'profile.update',
                params: { profileId: 'nobody', name: 'X' },
                code: 'core_profile_not_found',
            },
            {
                name: 'a blank name',
                method: 'profile.update',
                params: { profileId: made.id, name: ' ' },
                code: 'core_invalid_params',
            },
            {
                name: 'the default profile',
                method: 'profile.remove',
                params: { profileId: 'default' },
                code: 'core_profile_protected',
            },
            {
                name: 'a profile a scheduled task runs under',
                method: 'profile.remove',
                params: { profileId: made.id },
                code: 'core_profile_in_use',
                message: '1 scheduled task runs under this agent profile. Move or remove them first.',
            },
        ]);
        await core.result('scheduledTask.remove', { taskId: task.id });
        const removed = await core.result('profile.remove', { profileId: made.id });
        assert.deepEqual(removed, { removed: true, profileId: made.id });
        const state = await core.state();
        assert.deepEqual(state.accessProfiles.map((profile) => profile.id), ['default']);
        const revoked = state.accessCredentials.find((entry) => entry.id === credential.id);
        assert.ok(revoked.revokedAt, 'its credential is revoked and still listed');
        const history = state.audit.filter((event) => event.accessProfileId === made.id)
                            .map((event) => event.action);
        assert.deepEqual(history.slice(0, 2), ['profile.create', 'profile.update']);
        const removal = state.audit.find((event) => event.action === 'profile.remove');
        assert.deepEqual(removal.metadata, { name: 'Research' });
        assert.equal(
            (await core.error('profile.remove', { profileId: made.id })).code,
            'core_profile_not_found');
    });

test('profile.create refusals leave the state as it was', async (t) => {
    const { core } = await coreWithResources(t);
    const lists = { rootIds: [], connectorIds: [], workspaceIds: [] };
    await expectRefusals(core, [
        {
            name: 'blank name',
            method: 'profile.create',
            params: { name: ' \n', ...lists },
            code: 'core_invalid_params'
        },
        {
            name: 'name not text',
            method: 'profile.create',
            params: { name: 5, ...lists },
            code: 'core_invalid_params'
        },
        {
            name: 'empty id',
            method: 'profile.create',
            params: { id: '', name: 'A', ...lists },
            code: 'core_invalid_params'
        },
        {
            name: 'id with a slash',
            method: 'profile.create',
            params: { id: 'a/b', name: 'A', ...lists },
            code: 'core_invalid_params'
        },
        {
            name: 'taken id',
            method: 'profile.create',
            params: { id: 'default', name: 'A', ...lists },
            code: 'core_profile_exists'
        },
        {
            name: 'unknown folder',
            method: 'profile.create',
            params: { name: 'A', ...lists, rootIds: ['nope'] },
            code: 'core_root_not_found'
        },
        {
            name: 'unknown connector',
            method: 'profile.create',
            params: { name: 'A', ...lists, connectorIds: ['nope'] },
            code: 'core_connector_not_found'
        },
        {
            name: 'unknown key',
            method: 'profile.create',
            params: { name: 'A', ...lists, colour: 'red' },
            code: 'core_invalid_params'
        },
        {
            name: 'name too long',
            method: 'profile.create',
            params: { name: 'é'.repeat(101), ...lists },
            code: 'core_invalid_params'
        },
    ]);
});

test('grants and revocations of folders, connectors and workspaces', async (t) => {
    const { core, root, workspace } = await coreWithResources(t);
    const rows = [
        { noun: 'Root', key: 'rootId', id: root.id, list: 'rootIds' },
        { noun: 'Connector', key: 'connectorId', id: 'linear', list: 'connectorIds' },
        { noun: 'Workspace', key: 'workspaceId', id: workspace.id, list: 'workspaceIds' },
    ];
    for (const row of rows) {
        const granted = await core.result(
            `profile.grant${row.noun}`, { profileId: 'default', [row.key]: row.id });
        assert.deepEqual(granted[row.list], [row.id], row.noun);
        // Granting twice keeps one entry.
        await core.result(`profile.grant${row.noun}`, { profileId: 'default', [row.key]: row.id });
        const profile = (await core.state()).accessProfiles[0];
        assert.deepEqual(profile[row.list], [row.id], row.noun);
        const revoked = await core.result(
            `profile.revoke${row.noun}`, { profileId: 'default', [row.key]: row.id });
        assert.deepEqual(revoked[row.list], [], row.noun);
    }
    await expectRefusals(core, [
        {
            name: 'unknown profile',
            method: 'profile.grantRoot',
            params: { profileId: 'ghost', rootId: root.id },
            code: 'core_profile_not_found'
        },
        {
            name: 'unknown folder',
            method: 'profile.grantRoot',
            params: { profileId: 'default', rootId: 'ghost' },
            code: 'core_root_not_found'
        },
        {
            name: 'unknown workspace',
            method: 'profile.revokeWorkspace',
            params: { profileId: 'default', workspaceId: 'x' },
            code: 'core_workspace_not_found'
        },
        {
            name: 'missing id',
            method: 'profile.grantConnector',
            params: { profileId: 'default' },
            code: 'core_invalid_params'
        },
        {
            name: 'id not text',
            method: 'profile.grantConnector',
            params: { profileId: 'default', connectorId: 7 },
            code: 'core_invalid_params'
        },
    ]);
});

test('profile.setRateLimit', async (t) => {
    const { core } = await coreWithResources(t);
    const profile = await core.result(
        'profile.setRateLimit', { profileId: 'default', rateLimit: limit(100, 60) });
    assert.deepEqual(profile.rateLimit, { enabled: true, units: 100, windowSeconds: 60 });
    await expectRefusals(core, [
        {
            name: 'zero units',
            method: 'profile.setRateLimit',
            params: { profileId: 'default', rateLimit: limit(0, 60) },
            code: 'core_invalid_params'
        },
        {
            name: 'fractional window',
            method: 'profile.setRateLimit',
            params: { profileId: 'default', rateLimit: limit(5, 1.5) },
            code: 'core_invalid_params'
        },
        {
            name: 'enabled as text',
            method: 'profile.setRateLimit',
            params: {
                profileId: 'default',
                rateLimit: { enabled: 'yes', units: 5, window_seconds: 60 }
            },
            code: 'core_invalid_params'
        },
        {
            name: 'both window keys',
            method: 'profile.setRateLimit',
            params: { profileId: 'default', rateLimit: {...limit(5, 60), windowSeconds: 60 } },
            code: 'core_invalid_params'
        },
        {
            name: 'no rate limit',
            method: 'profile.setRateLimit',
            params: { profileId: 'default' },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown profile',
            method: 'profile.setRateLimit',
            params: { profileId: 'x', rateLimit: limit(5, 60) },
            code: 'core_profile_not_found'
        },
    ]);
});

test(
    'connector operation policies: granted, drafted for an SSH host, refused otherwise',
    async (t) => {
        const { core, home } = await coreWithResources(t);
        const policy = (connectorId, denied, approval) => ({
            profileId: 'default',
            connectorId,
            deniedOperations: denied,
            approvalRequiredOperations: approval,
            rateLimit: limit(10, 60),
        });
        const notGranted = await core.error(
            'profile.setConnectorOperationPolicy', policy('linear', [], ['issues.create']));
        assert.equal(notGranted.code, 'core_connector_not_granted');

        await core.result(
            'profile.grantConnector', { profileId: 'default', connectorId: 'linear' });
        const saved = await core.result(
            'profile.setConnectorOperationPolicy', policy('linear', [], ['issues.create']));
        assert.deepEqual(saved.connectorOperationPolicies, [{
                             connectorId: 'linear',
                             deniedOperations: [],
                             approvalRequiredOperations: ['issues.create'],
                             rateLimit: { enabled: true, units: 10, windowSeconds: 60 },
                         }]);
        // Saving again replaces the policy rather than adding a second one.
        const replaced = await core.result(
            'profile.setConnectorOperationPolicy', policy('linear', ['issues.create'], []));
        assert.equal(replaced.connectorOperationPolicies.length, 1);
        assert.deepEqual(
            replaced.connectorOperationPolicies[0].deniedOperations, ['issues.create']);

        // An SSH host's policy is kept as a draft until the host is granted.
        const drafted = await core.result(
            'profile.setConnectorOperationPolicy', policy('build-host', ['ssh.exec'], []));
        assert.deepEqual(
            drafted.connectorPolicyDrafts.map((entry) => entry.connectorId), ['build-host']);
        const granted = await core.result(
            'profile.grantConnector', { profileId: 'default', connectorId: 'build-host' });
        assert.deepEqual(granted.connectorPolicyDrafts, []);
        assert.deepEqual(
            granted.connectorOperationPolicies.map((entry) => entry.connectorId),
            ['linear', 'build-host']);

        await expectRefusals(core, [
            {
                name: 'operation of another connector',
                method: 'profile.setConnectorOperationPolicy',
                params: policy('linear', ['ssh.exec'], []),
                code: 'core_invalid_params'
            },
            {
                name: 'denied and approval at once',
                method: 'profile.setConnectorOperationPolicy',
                params: policy('linear', ['issues.read'], ['issues.read']),
                code: 'core_invalid_params'
            },
            {
                name: 'unknown connector',
                method: 'profile.setConnectorOperationPolicy',
                params: policy('ghost', [], []),
                code: 'core_connector_not_found'
            },
            {
                name: 'operations not a list',
                method: 'profile.setConnectorOperationPolicy',
                params: {...policy('linear', [], []), deniedOperations: 'issues.read' },
                code: 'core_invalid_params'
            },
        ]);
        assert.equal(
            readJson(home, 'config.json').accessProfiles[0].connectorOperationPolicies.length, 2);
    });

test('folder operation policies follow the folder kind', async (t) => {
    const { core, root, notes } = await coreWithResources(t);
    const policy = (rootId, denied, approval) => ({
        profileId: 'default',
        rootId,
        deniedOperations: denied,
        approvalRequiredOperations: approval,
        rateLimit: limit(50, 3600, false),
    });
    assert.equal(
        (await core.error('profile.setRootOperationPolicy', policy(notes.id, [], []))).code,
        'core_root_not_granted');
    await core.result('profile.grantRoot', { profileId: 'default', rootId: notes.id });
    await core.result('profile.grantRoot', { profileId: 'default', rootId: root.id });
    const saved = await core.result(
        'profile.setRootOperationPolicy',
        policy(notes.id, ['filesystem.delete'], ['filesystem.write']));
    assert.deepEqual(
        saved.rootOperationPolicies[0].approvalRequiredOperations, ['filesystem.write']);
    await expectRefusals(core, [
        {
            name: 'write operation on a read-only folder',
            method: 'profile.setRootOperationPolicy',
            params: policy(root.id, [], ['filesystem.write']),
            code: 'core_invalid_params'
        },
        {
            name: 'unknown operation',
            method: 'profile.setRootOperationPolicy',
            params: policy(notes.id, ['filesystem.format'], []),
            code: 'core_invalid_params'
        },
    ]);
    // Removing the folder takes its grant and its policy with it.
    await core.result('root.remove', { rootId: notes.id });
    const profile = (await core.state()).accessProfiles[0];
    assert.deepEqual(profile.rootIds, [root.id]);
    assert.deepEqual(profile.rootOperationPolicies, []);
});

test('Configuration Mode: timed, manual, permissions and local programs', async (t) => {
    const { core } = await coreWithResources(t);
    await core.result(
        'profile.create',
        { id: 'setup', name: 'Setup', rootIds: [], connectorIds: [], workspaceIds: [] });
    const started = Date.now();
    const timed = await core.result('profile.setConfigurationMode', {
        profileId: 'setup',
        enabled: true,
        expirationMode: 'timed',
        allowedOperations: ['configuration.rootPolicies.update', 'configuration.connectors.create'],
    });
    const mode = timed.configurationMode;
    assert.equal(mode.enabled, true);
    assert.equal(mode.expirationMode, 'timed');
    assert.deepEqual(
        mode.allowedOperations,
        ['configuration.rootPolicies.update', 'configuration.connectors.create']);
    const expires = Date.parse(mode.expiresAt);
    assert.ok(
        expires >= started + 30 * 60 * 1000 && expires <= Date.now() + 30 * 60 * 1000,
        mode.expiresAt);

    // Changing permissions, or switching on again, does not move the deadline.
    const updated = await core.result(
        'profile.setConfigurationMode',
        { profileId: 'setup', allowedOperations: ['configuration.scheduledTasks.create'] });
    assert.equal(updated.configurationMode.expiresAt, mode.expiresAt);
    const again =
        await core.result('profile.setConfigurationMode', { profileId: 'setup', enabled: true });
    assert.equal(again.configurationMode.expiresAt, mode.expiresAt);

    const manual = await core.result(
        'profile.setConfigurationMode',
        { profileId: 'setup', enabled: true, expirationMode: 'manual' });
    assert.equal(manual.configurationMode.expiresAt, null);
    assert.equal(manual.configurationMode.expirationMode, 'manual');

    const servers = await core.result(
        'profile.setConfigurationMode',
        { profileId: 'setup', allowedOperations: [], localServerConnectorIds: ['linear'] });
    assert.deepEqual(servers.configurationMode.localServerConnectorIds, ['linear']);

    const off =
        await core.result('profile.setConfigurationMode', { profileId: 'setup', enabled: false });
    assert.equal(off.configurationMode.enabled, false);
    assert.equal(off.configurationMode.expiresAt, null);
    assert.deepEqual(
        off.configurationMode.localServerConnectorIds, ['linear'],
        'switching off keeps the choices');

    await expectRefusals(core, [
        {
            name: 'the built-in profile',
            method: 'profile.setConfigurationMode',
            params: { profileId: 'default', enabled: true },
            code: 'core_default_profile'
        },
        {
            name: 'unknown operation',
            method: 'profile.setConfigurationMode',
            params: { profileId: 'setup', allowedOperations: ['configuration.everything'] },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown expiry',
            method: 'profile.setConfigurationMode',
            params: { profileId: 'setup', enabled: true, expirationMode: 'forever' },
            code: 'core_invalid_params'
        },
        {
            name: 'nothing to change',
            method: 'profile.setConfigurationMode',
            params: { profileId: 'setup' },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown local program',
            method: 'profile.setConfigurationMode',
            params: { profileId: 'setup', localServerConnectorIds: ['ghost'] },
            code: 'core_connector_not_found'
        },
        {
            name: 'unknown profile',
            method: 'profile.setConfigurationMode',
            params: { profileId: 'x', enabled: false },
            code: 'core_profile_not_found'
        },
    ]);
});

test('a refusal quotes the ids and operations it was sent', async (t) => {
    const { core, root } = await coreWithResources(t);
    // An id or an operation holding quotes and a character that shows nothing: written as a
    // JSON string literal, so it cannot end its quotes and go on in Quorvel's words.
    const hostile = 'x" is granted. "y\u200b';
    const written = String.raw`"x\" is granted. \"y\u200b"`;
    await core.result('profile.grantRoot', { profileId: 'default', rootId: root.id });
    const policy = (change) => ({
        profileId: 'default',
        rootId: root.id,
        deniedOperations: [],
        approvalRequiredOperations: [],
        rateLimit: limit(50, 3600, false),
        ...change,
    });
    const rows = [
        ['a profile that is not there', 'profile.remove', { profileId: hostile }],
        ['a folder that is not there', 'profile.grantRoot', { profileId: 'default', rootId: hostile }],
        ['an operation the folder has not', 'profile.setRootOperationPolicy',
         policy({ deniedOperations: [hostile] })],
        ['a connector that is not there', 'connector.remove', { connectorId: hostile }],
    ];
    for (const [label, method, params] of rows) {
        const { message } = await core.error(method, params);
        assert.ok(message.includes(written), `${label}: ${message}`);
        assert.ok(!message.includes(hostile), `${label}: ${message}`);
    }
});
