'use strict';

// MCP credentials, human profiles and mobile credentials.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { startCore, makeHome, expectRefusals, readJson } = require('./support/CoreHarness');

function everyFile(home) {
    return fs.readdirSync(home)
        .map((name) => fs.readFileSync(path.join(home, name), 'utf8'))
        .join('\n');
}

test('a credential\'s token is returned once and only its digest is kept', async (t) => {
    const rows = [
        {
            kind: 'MCP',
            create: 'credential.create',
            revoke: 'credential.revoke',
            owner: 'accessProfileId',
            list: 'accessCredentials',
            prefix: 'qv_',
            interfaces: ['mcp']
        },
        {
            kind: 'mobile',
            create: 'humanCredential.create',
            revoke: 'humanCredential.revoke',
            owner: 'humanProfileId',
            list: 'humanCredentials',
            prefix: 'qh_',
            interfaces: ['mobile']
        },
    ];
    for (const row of rows) {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const ownerId = row.owner === 'accessProfileId' ?
            'default' :
            (await core.result(
                 'humanProfile.create', { name: 'Sam', role: 'viewer', workspaceIds: [] }))
                .id;
        const { credential, token } =
            await core.result(row.create, { name: ' Laptop ', [row.owner]: ownerId });
        assert.match(token, new RegExp(`^${row.prefix}[A-Za-z0-9_-]{43}$`), row.kind);
        assert.equal(credential.name, 'Laptop');
        assert.equal(credential[row.owner], ownerId);
        assert.equal(credential.tokenPrefix, token.slice(0, 10));
        assert.deepEqual(credential.allowedInterfaces, row.interfaces);
        assert.equal(credential.revokedAt, null);

        assert.ok(!everyFile(home).includes(token), `${row.kind}: the token is on disk`);
        const digest = crypto.createHash('sha256').update(token).digest('hex');
        assert.equal(readJson(home, 'config.json').credentialDigests[credential.id], digest);
        const state = await core.state();
        assert.ok(!JSON.stringify(state).includes(token), `${row.kind}: the token is in the state`);
        assert.ok(
            !JSON.stringify(state).includes(digest), `${row.kind}: the digest is in the state`);
        assert.deepEqual(state[row.list].map((entry) => entry.id), [credential.id]);

        const second = await core.result(row.create, { name: 'Phone', [row.owner]: ownerId });
        assert.notEqual(second.token, token);

        const revoked = await core.result(row.revoke, { credentialId: credential.id });
        assert.ok(revoked.revokedAt);
        const again = await core.result(row.revoke, { credentialId: credential.id });
        assert.equal(
            again.revokedAt, revoked.revokedAt, `${row.kind}: revoking again keeps the first time`);
        await expectRefusals(core, [
            {
                name: 'blank name',
                method: row.create,
                params: { name: '', [row.owner]: ownerId },
                code: 'core_invalid_params'
            },
            {
                name: 'unknown owner',
                method: row.create,
                params: { name: 'N', [row.owner]: 'ghost' },
                code: row.owner === 'accessProfileId' ? 'core_profile_not_found' :
                                                        'core_human_profile_not_found'
            },
            {
                name: 'unknown credential',
                method: row.revoke,
                params: { credentialId: 'ghost' },
                code: 'core_credential_not_found'
            },
        ]);
    }
});

test('human profiles: roles and visible workspaces', async (t) => {
    const core = await startCore(t, makeHome(t));
    const workspace = await core.result('workspace.create', { title: 'Site', labels: [] });
    const created = await core.result(
        'humanProfile.create', { name: 'Sam', role: 'operator', workspaceIds: [workspace.id] });
    assert.deepEqual(
        [created.name, created.role, created.workspaceIds], ['Sam', 'operator', [workspace.id]]);
    const updated = await core.result(
        'humanProfile.update',
        { profileId: created.id, name: 'Samantha', role: 'admin', workspaceIds: [] });
    assert.deepEqual([updated.name, updated.role, updated.workspaceIds], ['Samantha', 'admin', []]);
    assert.equal((await core.state()).humanProfiles.length, 1);
    await expectRefusals(core, [
        {
            name: 'unknown role',
            method: 'humanProfile.create',
            params: { name: 'A', role: 'owner', workspaceIds: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'role in capitals',
            method: 'humanProfile.update',
            params: { profileId: created.id, name: 'A', role: 'Admin', workspaceIds: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown workspace',
            method: 'humanProfile.create',
            params: { name: 'A', role: 'viewer', workspaceIds: ['x'] },
            code: 'core_workspace_not_found'
        },
        {
            name: 'blank name',
            method: 'humanProfile.create',
            params: { name: '  ', role: 'viewer', workspaceIds: [] },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown profile',
            method: 'humanProfile.update',
            params: { profileId: 'ghost', name: 'A', role: 'viewer', workspaceIds: [] },
            code: 'core_human_profile_not_found'
        },
        {
            name: 'no workspace list',
            method: 'humanProfile.create',
            params: { name: 'A', role: 'viewer' },
            code: 'core_invalid_params'
        },
    ]);
});
