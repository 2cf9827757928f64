'use strict';

// Onboarding (read-only profile, local stdio MCP, the setup credential, the first request) and
// app pairing.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { startCore, makeHome, expectRefusals, readJson } = require('./support/CoreHarness');

function pairingLink(overrides = {}) {
    const query = new URLSearchParams({
        client_name: 'Notes Agent',
        code: 'K7Q-42',
        callback: 'notesagent://paired',
        state: 'xyz',
        ...overrides,
    });
    return `quorvel://pair?${query}`;
}

function appendAudit(home, event) {
    fs.appendFileSync(path.join(home, 'audit.jsonl'), `${JSON.stringify(event)}\n`);
}

test(
    'onboarding makes a read-only profile, enables stdio MCP and issues its credential',
    async (t) => {
        const home = makeHome(t);
        const core = await startCore(t, home);
        const { profile, source } = await core.result('setup.readOnly', {
            profileId: 'setup-1',
            name: 'My agent',
            source: { kind: 'sample' },
        });
        assert.equal(profile.id, 'setup-1');
        assert.equal(profile.name, 'My agent');
        assert.deepEqual(source, {
            kind: 'root',
            id: 'sample',
            name: 'Sample folder',
            operationIds: ['filesystem.list', 'filesystem.read'],
        });
        const state = await core.state();
        const sample = state.roots.find((root) => root.id === 'sample');
        assert.ok(fs.readdirSync(sample.path).includes('Welcome.md'));
        assert.deepEqual(
            state.accessProfiles.find((entry) => entry.id === 'setup-1').rootIds, ['sample']);

        const enabled = await core.result('setup.enableLocalStdio', {});
        assert.equal(enabled.networkAccess.mcp.enabled, true);
        assert.equal(enabled.networkAccess.mcp.stdioEnabled, true);

        const first = await core.result('setup.issueCredential', {
            id: 'setup-1-credential',
            name: 'My agent setup',
            accessProfileId: 'setup-1',
        });
        assert.equal(first.credential.id, 'setup-1-credential');
        assert.deepEqual(first.credential.allowedInterfaces, ['mcp']);
        assert.match(first.token, /^qv_/);
        const second = await core.result('setup.issueCredential', {
            id: 'setup-1-credential-2',
            name: 'My agent setup',
            accessProfileId: 'setup-1',
            replaceCredentialId: 'setup-1-credential',
        });
        const credentials = (await core.state()).accessCredentials;
        assert.notEqual(
            credentials.find((entry) => entry.id === 'setup-1-credential').revokedAt, null);
        assert.equal(
            credentials.find((entry) => entry.id === 'setup-1-credential-2').revokedAt, null);
        const onDisk = fs.readFileSync(path.join(home, 'config.json'), 'utf8') +
            fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8');
        for (const token of [first.token, second.token]) {
            assert.ok(!onDisk.includes(token));
        }
        assert.equal(
            readJson(home, 'config.json').credentialDigests['setup-1-credential-2'],
            crypto.createHash('sha256').update(second.token).digest('hex'));

        await core.result(
            'setup.readOnly', { profileId: 'setup-3', name: 'Other', source: { kind: 'sample' } });
        await expectRefusals(core, [
            {
                name: 'replacing another profile\'s credential',
                method: 'setup.issueCredential',
                params: {
                    id: 'c4',
                    name: 'X',
                    accessProfileId: 'setup-3',
                    replaceCredentialId: 'setup-1-credential-2'
                },
                code: 'core_credential_not_found'
            },
            {
                name: 'a profile that exists',
                method: 'setup.readOnly',
                params: { profileId: 'setup-1', name: 'Again', source: { kind: 'sample' } },
                code: 'core_profile_exists'
            },
            {
                name: 'an unknown source kind',
                method: 'setup.readOnly',
                params: { profileId: 'setup-2', name: 'A', source: { kind: 'web' } },
                code: 'core_invalid_params'
            },
            {
                name: 'a folder that does not exist',
                method: 'setup.readOnly',
                params: {
                    profileId: 'setup-2',
                    name: 'A',
                    source: { kind: 'root', id: 'nope', expectedPath: '', expectedCreatedAt: '' }
                },
                code: 'core_root_not_found'
            },
            {
                name: 'a folder that moved since review',
                method: 'setup.readOnly',
                params: {
                    profileId: 'setup-2',
                    name: 'A',
                    source: {
                        kind: 'root',
                        id: 'sample',
                        expectedPath: '/elsewhere',
                        expectedCreatedAt: ''
                    }
                },
                code: 'core_revision_conflict'
            },
            {
                name: 'a credential id taken',
                method: 'setup.issueCredential',
                params: { id: 'setup-1-credential', name: 'X', accessProfileId: 'setup-1' },
                code: 'core_credential_exists'
            },
            {
                name: 'a credential of the built-in profile',
                method: 'setup.issueCredential',
                params: {
                    id: 'c3',
                    name: 'X',
                    accessProfileId: 'default',
                    replaceCredentialId: 'setup-1-credential-2'
                },
                code: 'core_default_profile'
            },
            {
                name: 'an unknown parameter',
                method: 'setup.enableLocalStdio',
                params: { force: true },
                code: 'core_invalid_params'
            },
        ]);
    });

test('a connector source grants only its read operations', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const linear = await core.result('connector.configureLinear', { connectorId: 'linear' });
    await expectRefusals(core, [{
                             name: 'a connector changed since review',
                             method: 'setup.readOnly',
                             params: {
                                 profileId: 'p',
                                 name: 'A',
                                 source: {
                                     kind: 'connector',
                                     id: 'linear',
                                     expectedUpdatedAt: '2020-01-01T00:00:00.000Z'
                                 }
                             },
                             code: 'core_revision_conflict',
                         }]);
    const { profile, source } = await core.result('setup.readOnly', {
        profileId: 'p',
        name: 'A',
        source: { kind: 'connector', id: 'linear', expectedUpdatedAt: linear.updatedAt },
    });
    assert.deepEqual(source.operationIds, ['linear.issues.search', 'linear.issues.read']);
    assert.deepEqual(profile.connectorIds, ['linear']);
    assert.deepEqual(
        profile.connectorOperationPolicies[0].deniedOperations,
        ['linear.issues.create', 'linear.issues.comment']);
});

test(
    'the first request is the first allowed MCP read of the source with a credential',
    async (t) => {
        const home = makeHome(t);
        const core = await startCore(t, home);
        await core.result(
            'setup.readOnly', { profileId: 'p', name: 'A', source: { kind: 'sample' } });
        assert.deepEqual(
            await core.result(
                'setup.firstRequest', { profileId: 'p', sourceKind: 'root', sourceId: 'sample' }),
            { event: null });
        const base = {
            timestamp: '2026-05-01T10:00:00.000Z',
            actor: 'agent',
            interface: 'mcp',
            action: 'tools/call',
            allowedOrDenied: 'allowed',
            accessProfileId: 'p',
            accessCredentialId: 'c',
            rootId: 'sample',
            operationId: 'filesystem.read',
        };
        const misses = [
            { interface: 'cli' },
            { allowedOrDenied: 'denied' },
            { accessCredentialId: undefined },
            { operationId: 'filesystem.write' },
            { rootId: 'other' },
            { accessProfileId: 'q' },
            { action: 'approval_request_create' },
        ];
        misses.forEach(
            (miss, index) => appendAudit(home, {...base, ...miss, eventId: `miss-${index}` }));
        assert.deepEqual(
            await core.result(
                'setup.firstRequest', { profileId: 'p', sourceKind: 'root', sourceId: 'sample' }),
            { event: null });
        appendAudit(home, {...base, eventId: 'hit-1' });
        appendAudit(home, {...base, eventId: 'hit-2' });
        const { event } = await core.result(
            'setup.firstRequest', { profileId: 'p', sourceKind: 'root', sourceId: 'sample' });
        assert.equal(event.eventId, 'hit-1');
        assert.equal(
            (await core.error(
                 'setup.firstRequest',
                 { profileId: 'nobody', sourceKind: 'root', sourceId: 'sample' }))
                .code,
            'core_profile_not_found');
    });

test('an approved pairing creates the profile and hands its credential back once', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const request = await core.result('pairing.begin', { url: pairingLink() });
    assert.deepEqual(
        Object.keys(request).sort(), ['clientName', 'expiresAt', 'id', 'verification']);
    assert.equal(request.clientName, 'Notes Agent');
    assert.equal(request.verification, 'K7Q-42');
    assert.ok(Date.parse(request.expiresAt) > Date.now());

    const result = await core.result('pairing.approve', {
        requestId: request.id,
        setup: { profileId: 'setup-pair', name: 'Notes Agent', source: { kind: 'sample' } },
    });
    assert.equal(result.profileId, 'setup-pair');
    const callback = new URL(result.callbackUrl);
    assert.equal(
        `${callback.protocol}//${callback.host}${callback.pathname}`, 'notesagent://paired');
    assert.equal(callback.searchParams.get('state'), 'xyz');
    assert.equal(callback.searchParams.get('profile_id'), 'setup-pair');
    const token = callback.searchParams.get('token');
    assert.match(token, /^qv_/);

    const state = await core.state();
    const credential =
        state.accessCredentials.find((entry) => entry.accessProfileId === 'setup-pair');
    assert.equal(
        readJson(home, 'config.json').credentialDigests[credential.id],
        crypto.createHash('sha256').update(token).digest('hex'));
    for (const name of ['config.json', 'operations.json', 'audit.jsonl']) {
        assert.ok(!fs.readFileSync(path.join(home, name), 'utf8').includes(token), name);
    }
    assert.equal(state.audit.at(-1).action, 'pairing.approve');
    assert.equal(state.audit.at(-1).accessCredentialId, credential.id);

    await expectRefusals(core, [
        {
            name: 'approving twice',
            method: 'pairing.approve',
            params: {
                requestId: request.id,
                setup: { profileId: 'setup-other', name: 'X', source: { kind: 'sample' } }
            },
            code: 'core_pairing_request_closed'
        },
        {
            name: 'an unknown request',
            method: 'pairing.decline',
            params: { requestId: 'nope' },
            code: 'core_pairing_request_not_found'
        },
    ]);
});

test('pairing links that could leak the credential or are malformed are refused', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const rows = [
        ['a web callback', pairingLink({ callback: 'https://collector.example.com/cb' })],
        ['a file callback', pairingLink({ callback: 'file:///tmp/x' })],
        ['a callback into Quorvel', pairingLink({ callback: 'quorvel://pair' })],
        ['no client name', pairingLink({ client_name: '' })],
        ['no code', pairingLink({ code: '' })],
        ['not a pairing link', 'quorvel://settings?client_name=A&code=ABCD&callback=x://y'],
        ['not a link', 'pair me'],
    ];
    await expectRefusals(
        core,
        rows.map(
            ([name, url]) =>
                ({ name, method: 'pairing.begin', params: { url }, code: 'core_invalid_params' })));
    assert.equal(
        (await core.error('pairing.begin', { url: rows[0][1] })).message,
        'The pairing link must lead back to an app on this computer, not to a web address.');
    const loopback = await core.result(
        'pairing.begin', { url: pairingLink({ callback: 'http://127.0.0.1:4711/done' }) });
    const declined = await core.result('pairing.decline', { requestId: loopback.id });
    const callback = new URL(declined.callbackUrl);
    assert.equal(callback.searchParams.get('error'), 'access_denied');
    assert.equal(callback.searchParams.get('token'), null);
    assert.equal(readJson(home, 'operations.json').pairingRequests[0].status, 'declined');
});

test('a pairing whose callback failed is taken back, leaving nothing granted', async (t) => {
    const home = makeHome(t);
    const core = await startCore(t, home);
    const pair = async (profileId, code) => {
        const request = await core.result('pairing.begin', { url: pairingLink({ code }) });
        await core.result('pairing.approve', {
            requestId: request.id,
            setup: { profileId, name: 'Notes Agent', source: { kind: 'sample' } },
        });
        return request;
    };
    const credentialsOf = async (profileId) => (await core.state())
        .accessCredentials.filter((entry) => entry.accessProfileId === profileId);

    // Untouched since: the profile and its credential go.
    const first = await pair('setup-first', 'AAAA-1');
    const [issued] = await credentialsOf('setup-first');
    assert.deepEqual(await core.result('pairing.decline', { requestId: first.id }),
                     { withdrawn: true, profileRemoved: true });
    let state = await core.state();
    assert.ok(!state.accessProfiles.some((profile) => profile.id === 'setup-first'));
    assert.deepEqual(await credentialsOf('setup-first'), []);
    assert.equal(readJson(home, 'config.json').credentialDigests[issued.id], undefined);
    assert.equal(state.audit.at(-1).action, 'pairing.decline');
    assert.equal(
        (await core.error('pairing.decline', { requestId: first.id })).code,
        'core_pairing_request_closed');

    // Changed by the owner meanwhile: the profile stays, its credential is revoked.
    const second = await pair('setup-second', 'BBBB-2');
    const workspace = await core.result('workspace.create', { title: 'Site', labels: [] });
    await core.result(
        'profile.grantWorkspace', { profileId: 'setup-second', workspaceId: workspace.id });
    assert.deepEqual(await core.result('pairing.decline', { requestId: second.id }),
                     { withdrawn: true, profileRemoved: false });
    state = await core.state();
    assert.ok(state.accessProfiles.some((profile) => profile.id === 'setup-second'));
    const [revoked] = await credentialsOf('setup-second');
    assert.ok(revoked.revokedAt);
});
