'use strict';

// The mobile API: real HTTP against the core's listener, through a client that knows only the
// published description, for people of each role with and without the workspaces of what they
// look at; and raw requests for what such a client never sends.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { startCore, makeHome, editJson, enableKnobs } = require('./support/CoreHarness');
const { freePort } = require('./support/ProcessSurroundings');
const { OpenApiClient, eventNumber, readEvents, send } = require('./support/OpenApiClient');

const unlimited = { enabled: false, units: 1000, windowSeconds: 60 };
const cli = { clientKind: 'cli', clientId: 'mobile-test-cli' };

async function until(what, look, tries = 1500) {
    for (let attempt = 0; attempt < tries; attempt += 1) {
        const found = await look();
        if (found) {
            return found;
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`no ${what}`);
}

// Two agents, "near" in workspace A and "far" in workspace B, whose reads wait for approval;
// four people: an admin of no workspace, an operator and a viewer of A, an operator of B.
async function setUp(t, { knobs } = {}) {
    const home = makeHome(t);
    if (knobs) {
        enableKnobs(home, knobs);
    }
    const core = await startCore(t, home);
    const tokens = {};
    for (const agent of ['near', 'far']) {
        await core.result(
            'setup.readOnly', { profileId: agent, name: `Agent ${agent}`, source: { kind: 'sample' } });
        ({ token: tokens[agent] } = await core.result('setup.issueCredential', {
            id: `${agent}-credential`, name: `${agent} setup`, accessProfileId: agent,
        }));
        await core.result('profile.setRootOperationPolicy', {
            profileId: agent, rootId: 'sample', deniedOperations: [],
            approvalRequiredOperations: ['filesystem.read'], rateLimit: unlimited,
        });
    }
    const a = await core.result('workspace.create', { title: 'Alpha' });
    const b = await core.result('workspace.create', { title: 'Beta' });
    await core.result('profile.grantWorkspace', { profileId: 'near', workspaceId: a.id });
    await core.result('profile.grantWorkspace', { profileId: 'far', workspaceId: b.id });
    await core.result('network.set', { update: { cli: { enabled: true } } });
    const people = {};
    for (const [name, role, workspaceIds] of [
        ['admin', 'admin', []], ['operator', 'operator', [a.id]], ['viewer', 'viewer', [a.id]],
        ['farOperator', 'operator', [b.id]],
    ]) {
        const profile = await core.result('humanProfile.create', { name, role, workspaceIds });
        const { credential, token } = await core.result(
            'humanCredential.create', { name: `${name} phone`, humanProfileId: profile.id });
        people[name] = { profile, credential, token };
    }
    const port = await freePort();
    const record = await core.result(
        'localService.start', { service: 'mobileApi', host: '127.0.0.1', port, path: '/api' });
    const base = `http://127.0.0.1:${port}/api`;
    return { home, core, tokens, people, workspaces: { a, b }, port, base, record };
}

// An agent's read that waits for the owner (a command's, so nothing else is needed): the id of
// the command's request, and the approval request it made.
async function ask(core, token, file = 'Welcome.md', clientId = cli.clientId) {
    const before = new Set((await core.state()).approvals.map((entry) => entry.id));
    const asked = core.request('cli.call', {
        token, rootId: 'sample', operationId: 'filesystem.read', arguments: { path: file },
    }, { ...cli, clientId });
    const approval = await until('the request', async () =>
        (await core.state()).approvals.find(
            (entry) => entry.status === 'pending' && !before.has(entry.id)));
    return { asked, approval };
}

function auditOf(core) {
    return core.result('audit.recent', { limit: 1000 });
}

test('a client that knows only the description reads and answers what waits', async (t) => {
    const { core, tokens, people, base, record } = await setUp(t);
    assert.equal(record.running, true);
    assert.equal((await core.state()).localServices.mobileApi.running, true);

    const operator = await OpenApiClient.connect(base, people.operator.token);
    const me = await operator.call('getMe');
    assert.equal(me.status, 200);
    assert.equal(me.body.person.role, 'operator');
    assert.equal(me.body.person.mayAnswer, true);
    assert.deepEqual(me.body.workspaces.map((workspace) => workspace.title.text), ['Alpha']);

    const { asked, approval } = await ask(core, tokens.near);
    const listed = await operator.call('listApprovals', { status: 'pending' });
    assert.equal(listed.status, 200);
    assert.deepEqual(listed.body.approvals.map((entry) => entry.id), [approval.id]);
    const shown = listed.body.approvals[0];
    assert.deepEqual(shown.agentProfile, { id: 'near', name: { text: 'Agent near', flags: [] } });
    assert.deepEqual(shown.tool, { text: 'read_file', flags: [] });
    assert.deepEqual(shown.input, { rootId: 'sample', path: 'Welcome.md' });
    assert.match(shown.fingerprint, /^sha256:[0-9a-f]{64}$/);

    const approved = await operator.call(
        'approveApproval', { approvalId: approval.id }, { fingerprint: shown.fingerprint });
    assert.equal(approved.status, 200, approved.text);
    assert.equal(approved.body.approval.decidedBy.humanProfileId, people.operator.profile.id);
    const answered = await core.response(asked);
    assert.equal(answered.ok, true, JSON.stringify(answered.error));
    assert.match(answered.result.content[0].text, /^# Welcome to Quorvel/);

    const decisions = (await auditOf(core)).filter((event) => event.action === 'approval.approve');
    assert.equal(decisions.length, 1, JSON.stringify((await auditOf(core)).slice(-4)));
    assert.equal(decisions[0].interface, 'mobile');
    assert.equal(decisions[0].actor, 'person');
    assert.equal(decisions[0].allowedOrDenied, 'allowed');
    assert.equal(decisions[0].metadata.humanProfileId, people.operator.profile.id);
    assert.equal(decisions[0].metadata.humanCredentialId, people.operator.credential.id);
    assert.equal(decisions[0].metadata.approvalId, approval.id);
});

test('each role reaches what its workspaces hold, and what is out of reach is absent',
    async (t) => {
        const { core, tokens, people, base } = await setUp(t);
        const near = await ask(core, tokens.near, 'Welcome.md', 'near-cli');
        const far = await ask(core, tokens.far, 'Welcome.md', 'far-cli');
        const clients = {};
        for (const name of Object.keys(people)) {
            clients[name] = await OpenApiClient.connect(base, people[name].token);
        }
        // Who sees which request.
        const seen = {};
        for (const name of Object.keys(people)) {
            const listed = await clients[name].call('listApprovals', { status: 'pending' });
            assert.equal(listed.status, 200);
            seen[name] = listed.body.approvals.map((entry) => entry.agentProfile.id).sort();
        }
        assert.deepEqual(seen, {
            admin: ['far', 'near'], operator: ['near'], viewer: ['near'], farOperator: ['far'],
        });
        const fingerprintOf = async (id) =>
            (await clients.admin.call('getApproval', { approvalId: id })).body.approval.fingerprint;
        const nearPrint = await fingerprintOf(near.approval.id);
        const farPrint = await fingerprintOf(far.approval.id);
        // Out of reach is 404 for reading and answering alike, with nothing of the request.
        for (const [who, id, print] of [['operator', far.approval.id, farPrint],
                                        ['viewer', far.approval.id, farPrint],
                                        ['farOperator', near.approval.id, nearPrint]]) {
            const read = await clients[who].call('getApproval', { approvalId: id });
            assert.equal(read.status, 404, who);
            assert.equal(read.body.error.code, 'core_approval_not_found');
            const missing = await clients[who].call('getApproval', { approvalId: 'no-such-id' });
            assert.deepEqual(missing.body, read.body, 'absent and out of reach read the same');
            const answer = await clients[who].call(
                'declineApproval', { approvalId: id }, { fingerprint: print });
            assert.equal(answer.status, 404, who);
        }
        // A viewer reads but may not answer.
        const refused = await clients.viewer.call(
            'approveApproval', { approvalId: near.approval.id }, { fingerprint: nearPrint });
        assert.equal(refused.status, 403);
        assert.equal(refused.body.error.code, 'core_mobile_not_permitted');
        // The admin answers in any workspace; an operator in its own.
        const declined = await clients.admin.call(
            'declineApproval', { approvalId: far.approval.id },
            { fingerprint: farPrint, reason: 'Not now' });
        assert.equal(declined.status, 200, declined.text);
        assert.equal((await core.response(far.asked)).error.code, 'core_approval_declined');
        const approved = await clients.operator.call(
            'approveApproval', { approvalId: near.approval.id }, { fingerprint: nearPrint });
        assert.equal(approved.status, 200, approved.text);
        assert.equal((await core.response(near.asked)).ok, true);

        // Each act, allowed or refused, is one event that says what the person was told.
        const acts = (await auditOf(core)).filter((event) => event.interface === 'mobile');
        const summary = acts.map((event) => [event.action, event.allowedOrDenied,
                                             event.metadata.code ?? null,
                                             event.metadata.humanProfileId]);
        assert.deepEqual(summary, [
            ['approval.decline', 'denied', 'core_approval_not_found', people.operator.profile.id],
            ['approval.decline', 'denied', 'core_approval_not_found', people.viewer.profile.id],
            ['approval.decline', 'denied', 'core_approval_not_found', people.farOperator.profile.id],
            ['approval.approve', 'denied', 'core_mobile_not_permitted', people.viewer.profile.id],
            ['approval.decline', 'allowed', null, people.admin.profile.id],
            ['approval.approve', 'allowed', null, people.operator.profile.id],
        ]);
    });

test('tasks are claimed and finished within reach, and never configured', async (t) => {
    const { core, people, base, workspaces } = await setUp(t);
    const inA = await core.result('task.create', { title: 'Tidy notes', workspaceId: workspaces.a.id });
    const inB = await core.result('task.create', { title: 'Far away', workspaceId: workspaces.b.id });
    const operator = await OpenApiClient.connect(base, people.operator.token);
    const viewer = await OpenApiClient.connect(base, people.viewer.token);

    const jobs = await viewer.call('listJobs');
    assert.equal(jobs.status, 200);
    assert.deepEqual(jobs.body.tasks.map((task) => task.id), [inA.id]);
    assert.deepEqual(jobs.body.tasks[0].workspace, {
        id: workspaces.a.id, title: { text: 'Alpha', flags: [] },
    });
    const rows = [
        [viewer, 'claimTask', inA.id, undefined, 403, 'core_mobile_not_permitted'],
        [operator, 'claimTask', inB.id, undefined, 404, 'core_task_not_found'],
        [operator, 'claimTask', inA.id, undefined, 200, undefined],
        [operator, 'completeTask', inA.id, { note: 'Done', extra: 1 }, 400, 'core_invalid_params'],
        [operator, 'completeTask', inA.id, { note: 'Done' }, 200, undefined],
        [operator, 'failTask', inA.id, {}, 409, 'core_invalid_transition'],
    ];
    for (const [client, operation, taskId, body, status, code] of rows) {
        const answer = await client.call(operation, { taskId }, body);
        assert.equal(answer.status, status, `${operation} ${answer.text}`);
        assert.equal(answer.body?.error?.code, code, operation);
    }
    const task = (await core.state()).tasks.find((entry) => entry.id === inA.id);
    assert.equal(task.status, 'completed');
    assert.equal(task.completionNote, 'Done');
    assert.equal(task.completionActor, 'person');

    // Whoever reaches the task sees which person claimed and finished it, there and in the log;
    // the person of another workspace sees neither.
    const operatorName = { id: people.operator.profile.id, name: { text: 'operator', flags: [] } };
    const [shown] = (await viewer.call('listJobs')).body.tasks;
    assert.deepEqual([shown.claimedBy, shown.finishedBy, shown.claimedByAccessProfileId],
                     [operatorName, operatorName, null]);
    assert.deepEqual((await viewer.call('getTask', { taskId: inA.id })).body.task.claimedBy,
                     operatorName);
    const actsOn = async (client) => (await client.call('listAuditEvents', { limit: 500 }))
        .body.events
        .filter((event) => event.resourceId === inA.id && event.allowedOrDenied === 'allowed')
        .map((event) => [event.action, event.metadata?.humanProfileId]);
    const acts = [['task.claim', people.operator.profile.id],
                  ['task.complete', people.operator.profile.id]];
    assert.deepEqual(await actsOn(viewer), acts);
    const farOperator = await OpenApiClient.connect(base, people.farOperator.token);
    assert.deepEqual(await actsOn(farOperator), []);

    // Nothing of the configuration is served, whatever the role.
    const admin = await OpenApiClient.connect(base, people.admin.token);
    for (const path of ['/profiles', '/network', '/credentials', '/connectors']) {
        for (const method of ['GET', 'POST']) {
            const answer = await send(`${base}${path}`, { method, headers: admin.headers() });
            assert.equal(answer.status, 404, `${method} ${path}`);
        }
    }
    assert.ok(![...admin.operations.keys()].some((id) => /profile|grant|connector|network|credential|polic/i.test(id)));
});

test('a person reads the jobs, status updates and audit events of their workspaces only',
    async (t) => {
        const { home, core, tokens, people, base } = await setUp(t);
        for (const agent of ['near', 'far']) {
            await core.result('scheduledTask.create', {
                accessProfileId: agent, title: `Digest of ${agent}`, prompt: 'Sum up.',
                enabled: true,
                schedule: { rrule: 'FREQ=DAILY', dtstart: '2026-01-01T08:00:00Z', timezone: 'UTC' },
            });
        }
        editJson(home, 'operations.json', (operations) => {
            for (const agent of ['near', 'far']) {
                operations.statusUpdates.push({
                    id: `update-${agent}`, shortId: agent, sequence: 1, accessProfileId: agent,
                    actor: 'mcp-client', interface: 'mcp', workspaceId: null,
                    title: `Progress of ${agent}\u202e`, body: 'Half done.', related: [],
                    readAt: null, createdAt: '2026-01-01T00:00:00.000Z',
                    updatedAt: '2026-01-01T00:00:00.000Z',
                });
                operations.scheduledTaskRuns.push({
                    id: `run-${agent}`, taskId: `task-${agent}`, accessProfileId: agent,
                    workspaceId: null, status: 'completed',
                    scheduledFor: '2026-01-02T08:00:00.000Z',
                    titleSnapshot: `Digest of ${agent}`, promptSnapshot: 'Sum up.',
                    createdAt: '2026-01-02T08:00:00.000Z', updatedAt: '2026-01-02T09:00:00.000Z',
                    completedAt: '2026-01-02T09:00:00.000Z', completionActor: 'owner',
                    completionNote: null, failureReason: null,
                });
            }
        });
        // Each agent's call leaves its events in the log.
        for (const agent of ['near', 'far']) {
            const { asked, approval } = await ask(core, tokens[agent], 'Welcome.md', `${agent}-cli`);
            await core.result('approval.decline', { requestId: approval.id });
            await core.response(asked);
        }
        const profilesIn = (records, field = 'accessProfileId') =>
            [...new Set(records.map((record) => record[field] ?? null))].sort();
        const rows = [
            ['viewer', ['near'], false],
            ['farOperator', ['far'], false],
            ['admin', ['far', 'near'], true],
        ];
        for (const [who, agents, seesOwner] of rows) {
            const client = await OpenApiClient.connect(base, people[who].token);
            const jobs = (await client.call('listJobs')).body;
            assert.deepEqual(profilesIn(jobs.upcoming), agents, `${who}: upcoming`);
            assert.deepEqual(profilesIn(jobs.scheduledRuns), agents, `${who}: runs`);
            const updates = (await client.call('listStatusUpdates')).body.statusUpdates;
            assert.deepEqual(profilesIn(updates), agents, `${who}: updates`);
            // What an agent wrote is an outside name, flagged.
            for (const update of updates) {
                assert.deepEqual(update.title, {
                    text: `Progress of ${update.accessProfileId}\u202e`,
                    flags: ['hidden_characters'],
                });
                assert.deepEqual(update.body, { text: 'Half done.', flags: [] });
            }
            const audit = await client.call('listAuditEvents', { limit: 500 });
            assert.equal(audit.status, 200);
            const acting = profilesIn(audit.body.events);
            assert.deepEqual(acting.filter((id) => id !== null), agents, `${who}: audit`);
            assert.equal(acting.includes(null), seesOwner, `${who}: the owner's own changes`);
            // Every body was checked against the description, the lists' items too.
            assert.equal(client.validated, 3, who);
        }
        const viewer = await OpenApiClient.connect(base, people.viewer.token);
        const refused = await viewer.call('listAuditEvents', { limit: 5000 });
        assert.equal(refused.status, 400);
        assert.equal(refused.body.error.code, 'core_invalid_params');
    });

test('names from outside come as they are, flagged as the desktop flags them', async (t) => {
    const { core, tokens, people, base, home } = await setUp(t);
    // Two agents whose names read alike, one with a character that does not show.
    await core.result('profile.update', { profileId: 'near', name: 'Agent\u200bfar' });
    await core.result('profile.update', { profileId: 'far', name: 'Agent far' });
    await ask(core, tokens.near, 'Welcome.md', 'near-cli');
    const admin = await OpenApiClient.connect(base, people.admin.token);
    const [shown] = (await admin.call('listApprovals', { status: 'pending' })).body.approvals;
    assert.deepEqual(shown.agentProfile.name,
                     { text: 'Agent\u200bfar', flags: ['hidden_characters', 'looks_like_another'] });
    // The core's own sentence quotes and escapes the names it holds.
    assert.match(shown.summary, /"Welcome\.md"/);

    // Paths are the agent's: the one it asked for, the one it resolves to, and both in the log.
    const file = 'Note\u202egnp.md';
    fs.writeFileSync(path.join(home, 'Sample folder', file), 'x\n');
    const turned = await ask(core, tokens.near, file, 'turned-cli');
    const read =
        (await admin.call('getApproval', { approvalId: turned.approval.id })).body.approval;
    assert.deepEqual(read.requestedPath, { text: file, flags: ['hidden_characters'] });
    assert.equal(path.basename(read.resolvedPath.text), file);
    assert.deepEqual(read.resolvedPath.flags, ['hidden_characters']);
    await core.result('approval.decline', { requestId: turned.approval.id });
    await core.response(turned.asked);
    const events = (await admin.call('listAuditEvents', { limit: 500 })).body.events
        .filter((event) => event.metadata?.approvalId === turned.approval.id);
    assert.ok(events.some((event) => event.resolvedPath !== undefined));
    for (const event of events) {
        for (const field of ['requestedPath', 'resolvedPath']) {
            if (event[field] !== undefined) {
                assert.ok(event[field].text.endsWith(file), field);
                assert.deepEqual(event[field].flags, ['hidden_characters'], field);
            }
        }
    }
});

// Two credentials of one agent profile ask apart: the phone names the one that asked, and an
// answer names it too, so that what reads like another is not answered unseen.
test('a request names the agent credential that asked, and its fingerprint binds it',
    async (t) => {
        const { core, tokens, people, base } = await setUp(t);
        const { token } = await core.result('credential.create',
                                            { name: 'Laptop', accessProfileId: 'near' });
        const one = await ask(core, tokens.near, 'Welcome.md', 'one-cli');
        const two = await ask(core, token, 'Welcome.md', 'two-cli');
        const admin = await OpenApiClient.connect(base, people.admin.token);
        const listed = (await admin.call('listApprovals', { status: 'pending' })).body.approvals;
        const credentialOf = new Map(listed.map((view) => [view.id, view.agentCredential.name]));
        assert.deepEqual(credentialOf.get(one.approval.id), { text: 'near setup', flags: [] });
        assert.deepEqual(credentialOf.get(two.approval.id), { text: 'Laptop', flags: [] });

        // Another credential whose name reads alike: the request as shown changed.
        const shown = listed.find((view) => view.id === two.approval.id);
        await core.result('credential.create', { name: 'L\u0430ptop', accessProfileId: 'far' });
        const stale = await admin.call(
            'approveApproval', { approvalId: two.approval.id }, { fingerprint: shown.fingerprint });
        assert.equal(stale.status, 409, stale.text);
        assert.equal(stale.body.error.code, 'core_mobile_request_changed');
        const fresh =
            (await admin.call('getApproval', { approvalId: two.approval.id })).body.approval;
        assert.deepEqual(fresh.agentCredential.name.flags, ['looks_like_another']);
        const approved = await admin.call(
            'approveApproval', { approvalId: two.approval.id }, { fingerprint: fresh.fingerprint });
        assert.equal(approved.status, 200, approved.text);
        assert.equal((await core.response(two.asked)).ok, true);
        await core.result('approval.decline', { requestId: one.approval.id });
        await core.response(one.asked);
    });

test('an answer names the request as it was shown, and one of two answers wins', async (t) => {
    const { core, tokens, people, base } = await setUp(t);
    const admin = await OpenApiClient.connect(base, people.admin.token);
    const { asked, approval } = await ask(core, tokens.near);
    const shown = (await admin.call('getApproval', { approvalId: approval.id })).body.approval;

    // The agent's profile renamed after the person looked: what was shown changed.
    await core.result('profile.update', { profileId: 'near', name: 'Agent renamed' });
    const stale = await admin.call(
        'approveApproval', { approvalId: approval.id }, { fingerprint: shown.fingerprint });
    assert.equal(stale.status, 409);
    assert.equal(stale.body.error.code, 'core_mobile_request_changed');
    const bad = await admin.call('approveApproval', { approvalId: approval.id }, {});
    assert.equal(bad.status, 400);
    const fresh = (await admin.call('getApproval', { approvalId: approval.id })).body.approval;
    assert.notEqual(fresh.fingerprint, shown.fingerprint);

    // The owner on the desktop and the person on the phone answer at once: one wins.
    const desktop = core.call('approval.decline', { requestId: approval.id });
    const phone = admin.call(
        'approveApproval', { approvalId: approval.id }, { fingerprint: fresh.fingerprint });
    const [onDesktop, onPhone] = await Promise.all([desktop, phone]);
    const wins = [onDesktop.ok, onPhone.status === 200];
    assert.equal(wins.filter(Boolean).length, 1, JSON.stringify([onDesktop, onPhone.body]));
    if (!onDesktop.ok) {
        assert.equal(onDesktop.error.code, 'core_invalid_transition');
    } else {
        assert.equal(onPhone.status, 409);
        assert.equal(onPhone.body.error.code, 'core_invalid_transition');
    }
    await core.response(asked);
    const decisions = (await auditOf(core)).filter(
        (event) => event.metadata?.approvalId === approval.id &&
            ['approval.approve', 'approval.decline'].includes(event.action));
    // The stale answer, the answer without a fingerprint, and the phone's: each is an event,
    // refused or not; the desktop's refused call is the owner's error, not an act.
    const expected = onDesktop.ok ?
        [['desktop', 'allowed'], ['mobile', 'denied'], ['mobile', 'denied'], ['mobile', 'denied']] :
        [['mobile', 'allowed'], ['mobile', 'denied'], ['mobile', 'denied']];
    assert.deepEqual(
        decisions.map((event) => [event.interface, event.allowedOrDenied]).sort(), expected.sort());
});

test('who may call: the token, the Host, the Origin and the switch', async (t) => {
    const { core, tokens, people, base, port } = await setUp(t);
    const headers = (token, extra = {}) => ({ Authorization: `Bearer ${token}`, ...extra });
    await core.result('humanCredential.revoke', { credentialId: people.viewer.credential.id });
    const rows = [
        ['no token', {}, 401, undefined],
        ['an agent\'s MCP token', headers(tokens.near), 401, undefined],
        ['a revoked credential', headers(people.viewer.token), 401, undefined],
        ['a made-up token', headers('qh_notatoken'), 401, undefined],
        // Answered as a missing token is: nothing tells which service listens.
        ['another host', headers(people.admin.token, { Host: `quorvel.example:${port}` }), 401,
         undefined],
        ['a web page', headers(people.admin.token, { Origin: 'https://quorvel.example' }), 403,
         'core_http_origin_refused'],
        ['the live credential', headers(people.admin.token), 200, undefined],
    ];
    for (const [what, given, status, code] of rows) {
        const answer = await send(`${base}/me`, { headers: given });
        assert.equal(answer.status, status, what);
        assert.equal(answer.body?.error?.code, code, what);
        if (status === 401) {
            assert.equal(answer.headers['www-authenticate'], 'Bearer', what);
            assert.equal(answer.text, '', what);
        }
        assert.equal(answer.headers['access-control-allow-origin'], undefined, what);
    }
    // Without a live token, the API's path is told from no other: the same answer everywhere.
    const origin = new URL(base).origin;
    for (const where of [`${base}/me`, `${base}/nothing`, `${origin}/`, `${origin}/elsewhere/me`]) {
        const answer = await send(where, { headers: headers('qh_notatoken') });
        assert.equal(answer.status, 401, where);
        assert.equal(answer.headers['www-authenticate'], 'Bearer', where);
        assert.equal(answer.text, '', where);
    }
    // Switched off: nothing listens there, and the state says so.
    await core.result('localService.stop', { service: 'mobileApi' });
    assert.equal((await core.state()).localServices.mobileApi.running, false);
    await assert.rejects(send(`${base}/me`, { headers: headers(people.admin.token) }),
                         { code: 'ECONNREFUSED' });
});

// Server-sent events as they arrive: {events ({name, data, id}), next(name), close()}.
function openStream(url, token, headers = {}) {
    return new Promise((resolve, reject) => {
        const events = [];
        const waiters = [];
        const request = http.get(url, {
            headers: { Authorization: `Bearer ${token}`, Accept: 'text/event-stream', ...headers },
            agent: false,
        }, (response) => {
            if (response.statusCode !== 200) {
                reject(new Error(`stream answered ${response.statusCode}`));
                return;
            }
            readEvents(response, (name, data, id) => {
                events.push({ name, data, id });
                for (const wake of waiters.splice(0)) {
                    wake();
                }
            });
            response.on('end', () => {
                stream.ended = true;
                for (const wake of waiters.splice(0)) {
                    wake();
                }
            });
            const stream = {
                events,
                ended: false,
                async next(name, from = 0) {
                    for (;;) {
                        const found = events.slice(from).find((event) => event.name === name);
                        if (found) {
                            return found;
                        }
                        if (stream.ended) {
                            throw new Error(`the stream ended before ${name}`);
                        }
                        await new Promise((wake) => waiters.push(wake));
                    }
                },
                close: () => request.destroy(),
            };
            resolve(stream);
        });
        request.on('error', reject);
    });
}

test('an event stream tells a person what happens within reach, and ends at revocation',
    async (t) => {
        const { core, tokens, people, base, workspaces } = await setUp(t);
        const operator = await openStream(`${base}/events`, people.operator.token);
        t.after(() => operator.close());
        const ready = await operator.next('ready');
        assert.deepEqual(ready.data.approvals, []);

        const far = await ask(core, tokens.far, 'Welcome.md', 'far-cli');
        const near = await ask(core, tokens.near, 'Welcome.md', 'near-cli');
        const requested = await operator.next('approval.requested');
        assert.equal(requested.data.approval.id, near.approval.id, 'only what is within reach');
        await core.result('approval.approve', { requestId: near.approval.id });
        const answered = await operator.next('approval.answered');
        assert.equal(answered.data.approval.id, near.approval.id);
        assert.equal(answered.data.approval.decidedBy, null, 'the owner answered');
        await core.response(near.asked);

        // The person given workspace B too sees its request at once; taken from A, near's go.
        await core.result('humanProfile.update', {
            profileId: people.operator.profile.id, name: 'operator', role: 'operator',
            workspaceIds: [workspaces.b.id],
        });
        const arrived = await operator.next('approval.requested', operator.events.indexOf(requested) + 1);
        assert.equal(arrived.data.approval.id, far.approval.id);

        // Revoked: the stream says why and ends; the withdrawn request is not told after it.
        await core.result('humanCredential.revoke', { credentialId: people.operator.credential.id });
        const closed = await operator.next('closed');
        assert.equal(closed.data.code, 'core_credential_invalid');
        await until('the end of the stream', () => operator.ended);
        await core.result('approval.decline', { requestId: far.approval.id });
        await core.response(far.asked);
    });

test('a thousand events reach ten people', async (t) => {
    const { home, core, tokens, people, base } = await setUp(t);
    // Ten people: the admin's credential and nine more.
    const phones = [people.admin.token];
    for (let index = 0; index < 9; index += 1) {
        const { token } = await core.result('humanCredential.create',
                                            { name: `phone ${index}`, humanProfileId: people.admin.profile.id });
        phones.push(token);
    }
    const streams = await Promise.all(phones.map((token) => openStream(`${base}/events`, token)));
    t.after(() => streams.forEach((stream) => stream.close()));
    await Promise.all(streams.map((stream) => stream.next('ready')));
    const admin = await OpenApiClient.connect(base, people.admin.token);

    // 500 reads of as many files, each asked and declined: 1,000 events for each person. The
    // first stream says when each is asked, with what the person answers to.
    const requests = 500;
    const lanes = 8;
    const files = Array.from({ length: requests }, (_, index) => `note-${index}.md`);
    for (const file of files) {
        fs.writeFileSync(path.join(home, 'Sample folder', file), `${file}\n`);
    }
    const watcher = streams[0];
    const lane = async (first) => {
        for (let index = first; index < requests; index += lanes) {
            const asked = core.request('cli.call', {
                token: index % 2 === 0 ? tokens.near : tokens.far, rootId: 'sample',
                operationId: 'filesystem.read', arguments: { path: files[index] },
            }, { ...cli, clientId: `lane-${first}` });
            let shown;
            for (let from = 0; shown === undefined;) {
                const event = await watcher.next('approval.requested', from);
                from = watcher.events.indexOf(event) + 1;
                if (event.data.approval.requestedPath.text === files[index]) {
                    shown = event.data.approval;
                }
            }
            const decided = await admin.call(
                'declineApproval', { approvalId: shown.id }, { fingerprint: shown.fingerprint });
            assert.equal(decided.status, 200, decided.text);
            assert.equal((await core.response(asked)).error.code, 'core_approval_declined');
        }
    };
    await Promise.all(Array.from({ length: lanes }, (_, first) => lane(first)));
    for (const stream of streams) {
        await until('every event', () => stream.events.filter(
            (event) => event.name === 'approval.answered').length === requests);
        const requested = stream.events.filter((event) => event.name === 'approval.requested');
        assert.equal(new Set(requested.map((event) => event.data.approval.id)).size, requests);
        assert.equal(requested.length, requests);
    }
});

// An act refused as its body is read is still an act: one event that says what was told.
test('an act refused for its size or depth is audited as refused', async (t) => {
    const { core, people, base } = await setUp(t);
    const headers = {
        Authorization: `Bearer ${people.operator.token}`, 'Content-Type': 'application/json',
    };
    const rows = [
        ['a body past 64 KiB', `{"fingerprint":"${'x'.repeat(64 * 1024)}"}`, 413,
         'core_message_too_large'],
        ['a body nested too deep', `${'['.repeat(600)}${']'.repeat(600)}`, 400,
         'core_invalid_params'],
    ];
    for (const [what, body, status, code] of rows) {
        const answer = await send(`${base}/approvals/made-up/approve`,
                                  { method: 'POST', headers, body });
        assert.equal(answer.status, status, `${what}: ${answer.text}`);
        assert.equal(answer.body.error.code, code, what);
    }
    const refused = (await auditOf(core)).filter((event) => event.interface === 'mobile');
    assert.deepEqual(refused.map((event) => [event.action, event.allowedOrDenied,
                                             event.metadata.code, event.metadata.humanProfileId]),
                     [['approval.approve', 'denied', 'core_message_too_large',
                       people.operator.profile.id],
                      ['approval.approve', 'denied', 'core_invalid_params',
                       people.operator.profile.id]]);
});

// What a person may see is decided per record before any window or page is cut: the requests of
// another workspace answered since, however many, never push theirs out of reach, and the pages
// of their audit continue where the last one ended.
test('a person\'s reach is applied before the window of requests and the pages of the audit',
    async (t) => {
        const { core, tokens, people, base, home } = await setUp(t);
        const operator = { Authorization: `Bearer ${people.operator.token}` };
        const near = await ask(core, tokens.near);
        const fingerprint = (await send(`${base}/approvals/${near.approval.id}`, { headers: operator }))
            .body.approval.fingerprint;
        const declined = await send(`${base}/approvals/${near.approval.id}/decline`, {
            method: 'POST', headers: { ...operator, 'Content-Type': 'application/json' },
            body: JSON.stringify({ fingerprint }),
        });
        assert.equal(declined.status, 200, declined.text);
        await near.asked;
        // More requests of the other workspace answered since than the window holds.
        for (let index = 0; index < 52; index += 1) {
            const file = `far-${index}.md`;
            fs.writeFileSync(path.join(home, 'Sample folder', file), `${index}\n`);
            const far = await ask(core, tokens.far, file);
            await core.result('approval.decline', { requestId: far.approval.id });
            await far.asked;
        }
        const listed = await send(`${base}/approvals`, { headers: operator });
        assert.deepEqual(listed.body.approvals.map((view) => view.id), [near.approval.id]);
        const read = await send(`${base}/approvals/${near.approval.id}`, { headers: operator });
        assert.equal(read.status, 200, read.text);
        assert.equal(read.body.approval.status, 'declined');

        // The viewer's audit, page by page: every event of their reach once, and none of the
        // owner's own changes, even those that name an agent profile of their reach.
        const everything = (await core.result('audit.recent', { limit: 1000 }));
        const expected = everything
            .filter((event) => event.accessProfileId === 'near' && event.actor !== 'owner')
            .map((event) => event.eventId);
        assert.ok(expected.length >= 3, `only ${expected.length} events of the viewer's reach`);
        assert.ok(everything.some((event) => event.accessProfileId === 'near' &&
                                             event.actor === 'owner'));
        const viewer = { Authorization: `Bearer ${people.viewer.token}` };
        const seen = [];
        let before = '';
        for (let pages = 0; pages < 100; pages += 1) {
            const page = await send(`${base}/audit?limit=1${before}`, { headers: viewer });
            assert.equal(page.status, 200, page.text);
            assert.ok(page.body.events.length <= 1);
            seen.unshift(...page.body.events.map((event) => event.eventId));
            if (page.body.next === null) {
                break;
            }
            before = `&before=${page.body.next}`;
        }
        assert.deepEqual([...seen].sort(), [...expected].sort());
        assert.equal(new Set(seen).size, seen.length);
        const admin = { Authorization: `Bearer ${people.admin.token}` };
        const adminPage = await send(`${base}/audit?limit=500`, { headers: admin });
        assert.ok(adminPage.body.events.some((event) => event.actor === 'owner'));
    });

// A request expires at its time for every reader, whether or not anything changes meanwhile;
// a late answer is refused and the expiry stays.
test('a request expires at its time for a phone, and a late answer keeps it expired',
    { timeout: 30000 }, async (t) => {
        // The agent is told at once to ask again later: nothing waits for the request.
        const { core, tokens, people, base } = await setUp(t, {
            knobs: { approvalLifetimeMilliseconds: 1500, mcpApprovalWaitMilliseconds: 0 },
        });
        const operator = { Authorization: `Bearer ${people.operator.token}` };
        const stream = await openStream(`${base}/events`, people.operator.token);
        t.after(() => stream.close());
        const { approval, asked } = await ask(core, tokens.near);
        assert.equal((await core.response(asked)).error.code, 'core_approval_pending');
        const shown = (await send(`${base}/approvals/${approval.id}`, { headers: operator })).body;
        assert.equal(shown.approval.status, 'pending');
        // Nothing is asked of the core meanwhile: the stream alone tells of the expiry.
        const told = await stream.next('approval.expired');
        assert.equal(told.data.approval.id, approval.id);
        assert.equal(stream.events.filter((event) => event.name === 'approval.expired').length, 1);
        const read = await send(`${base}/approvals/${approval.id}`, { headers: operator });
        assert.equal(read.body.approval.status, 'expired');
        const late = await send(`${base}/approvals/${approval.id}/approve`, {
            method: 'POST', headers: { ...operator, 'Content-Type': 'application/json' },
            body: JSON.stringify({ fingerprint: shown.approval.fingerprint }),
        });
        assert.equal(late.status, 409, late.text);
        const after = await send(`${base}/approvals/${approval.id}`, { headers: operator });
        assert.equal(after.body.approval.status, 'expired');
    });

// What a stream tells of a request that ends is decided by the request itself: behind 60
// finished requests newer than it, it was answered or lapsed, and has not left anyone's reach.
test('a request that ends behind the newest finished ones is told as answered or expired',
    { timeout: 30000 }, async (t) => {
        const { home, core, tokens, people, base } = await setUp(t, {
            knobs: { approvalLifetimeMilliseconds: 4000, mcpApprovalWaitMilliseconds: 0 },
        });
        const streams = {
            admin: await openStream(`${base}/events`, people.admin.token),
            operator: await openStream(`${base}/events`, people.operator.token),
        };
        t.after(() => Object.values(streams).forEach((stream) => stream.close()));
        const declined = await ask(core, tokens.near, 'Welcome.md');
        const lapsing = await ask(core, tokens.near, 'Ideas.md', 'mobile-test-cli-2');
        for (const { asked } of [declined, lapsing]) {
            assert.equal((await core.response(asked)).error.code, 'core_approval_pending');
        }
        for (const stream of Object.values(streams)) {
            await until('both requests told', () => stream.events.filter(
                (event) => event.name === 'approval.requested').length === 2);
        }
        // Finished requests of the operator's reach, each made after the two.
        const newer = Date.parse(lapsing.approval.createdAt) + 1;
        editJson(home, 'operations.json', (operations) => {
            for (let index = 0; index < 60; index += 1) {
                const at = new Date(newer + index).toISOString();
                operations.approvals.push({
                    ...declined.approval, id: `newer-${index}`, status: 'declined',
                    createdAt: at, updatedAt: at, decidedAt: at,
                    inputFingerprint: `sha256:${String(index).padStart(64, '0')}`,
                });
            }
        });
        await core.result('approval.decline', { requestId: declined.approval.id });
        for (const [name, stream] of Object.entries(streams)) {
            const answered = await stream.next('approval.answered');
            assert.equal(answered.data.approval.id, declined.approval.id, name);
            assert.equal(answered.data.approval.status, 'declined', name);
            const expired = await stream.next('approval.expired');
            assert.equal(expired.data.approval.id, lapsing.approval.id, name);
            assert.deepEqual(
                stream.events.filter((event) => event.name === 'approval.removed'), [], name);
        }
    });

test('what the API takes and tells is exact: its address, HEAD, numbers, statuses, its streams',
    async (t) => {
        const { core, people, base } = await setUp(t);
        const admin = { Authorization: `Bearer ${people.admin.token}` };
        const description = await send(`${base}/openapi.json`, { headers: admin });
        assert.deepEqual(description.body.servers.map((server) => server.url), [base]);
        const head = await send(`${base}/me`, { method: 'HEAD', headers: admin });
        assert.equal(head.status, 200);
        assert.equal(head.text, '');
        const rows = [
            ['/audit?limit=1e2', 400], ['/audit?limit=0x10', 400], ['/audit?before=', 400],
            ['/audit?limit=16', 200], ['/approvals?status=PENDING', 400],
            ['/approvals?status=pending', 200],
        ];
        for (const [where, status] of rows) {
            const answer = await send(`${base}${where}`, { headers: admin });
            assert.equal(answer.status, status, `${where}: ${answer.text}`);
        }

        // Every place taken by other people's streams: a newcomer is told the API is full, not
        // that its own credential has too many.
        const streams = [];
        t.after(() => streams.forEach((stream) => stream.close()));
        for (let person = 0; person < 16; person += 1) {
            const profile = await core.result(
                'humanProfile.create', { name: `Reader ${person}`, role: 'admin', workspaceIds: [] });
            const { token } = await core.result(
                'humanCredential.create', { name: `Phone ${person}`, humanProfileId: profile.id });
            for (let stream = 0; stream < 4; stream += 1) {
                streams.push(await openStream(`${base}/events`, token));
            }
        }
        const full = await send(`${base}/events`, { headers: admin });
        assert.equal(full.status, 429);
        assert.match(full.body.error.message, /^The mobile API has as many event streams open/);
    });

// A person cannot fill the owner's log with refused acts: past the bound, the credential's acts
// are answered 429 untried, and what was refused past it is told in one event.
test('a credential\'s refused acts are bounded, and their burst is one audit event',
    async (t) => {
        const { core, tokens, people, base } = await setUp(t);
        const { asked, approval } = await ask(core, tokens.near);
        const operator = await OpenApiClient.connect(base, people.operator.token);
        const statuses = [];
        for (let index = 0; index < 26; index += 1) {
            const answer = await operator.call(
                'approveApproval', { approvalId: `made-up-${index}` }, { fingerprint: 'sha256:0' });
            statuses.push(answer.status);
            if (answer.status === 429) {
                assert.equal(answer.body.error.code, 'core_rate_limited');
                assert.match(answer.headers['retry-after'], /^[1-9][0-9]*$/);
            }
        }
        assert.deepEqual(statuses, [...Array(20).fill(404), ...Array(6).fill(429)]);
        // Held back, even a good answer is not tried: the request still waits.
        const shown =
            (await operator.call('getApproval', { approvalId: approval.id })).body.approval;
        const held = await operator.call(
            'approveApproval', { approvalId: approval.id }, { fingerprint: shown.fingerprint });
        assert.equal(held.status, 429);
        const still = await operator.call('getApproval', { approvalId: approval.id });
        assert.equal(still.body.approval.status, 'pending');
        // Another person's credential is not held back by this one's refusals.
        const viewer = await OpenApiClient.connect(base, people.viewer.token);
        const other = await viewer.call(
            'approveApproval', { approvalId: approval.id }, { fingerprint: shown.fingerprint });
        assert.equal(other.status, 403);

        // The window ends (here, as the API is switched off): the burst is told once.
        await core.result('localService.stop', { service: 'mobileApi' });
        const ofOperator = await until('the burst told', async () => {
            const events = (await auditOf(core)).filter(
                (event) => event.metadata?.humanCredentialId === people.operator.credential.id);
            return events.some((event) => event.action === 'mobile.refusedActs') && events;
        });
        assert.deepEqual(ofOperator.map((event) => event.action),
                         [...Array(20).fill('approval.approve'), 'mobile.refusedActs']);
        const burst = ofOperator.at(-1);
        assert.equal(burst.allowedOrDenied, 'denied');
        assert.equal(burst.metadata.code, 'core_rate_limited');
        assert.equal(burst.metadata.refusedActs, 7);
        assert.equal(burst.metadata.humanProfileId, people.operator.profile.id);
        assert.ok(burst.metadata.firstAt <= burst.metadata.lastAt);
        const ofViewer = (await auditOf(core)).filter(
            (event) => event.metadata?.humanCredentialId === people.viewer.credential.id);
        assert.equal(ofViewer.length, 1);
        await core.result('approval.decline', { requestId: approval.id });
        await core.response(asked);
    });

// The bound holds for a window, not for ever: once it ends the burst is told, and the
// credential's acts are tried again.
test('a window of refused acts ends by itself', async (t) => {
    const { core, people, base } = await setUp(t, {
        knobs: { mobileRefusalWindowMilliseconds: 8000 },
    });
    const operator = await OpenApiClient.connect(base, people.operator.token);
    const act = () => operator.call(
        'declineApproval', { approvalId: 'made-up' }, { fingerprint: 'sha256:0' });
    let answer;
    for (let tries = 0; tries < 2000; tries += 1) {
        answer = await act();
        if (answer.status === 429) {
            break;
        }
        assert.equal(answer.status, 404, answer.text);
    }
    assert.equal(answer.status, 429);
    const burst = await until('the burst told', async () =>
        (await auditOf(core)).find((event) => event.action === 'mobile.refusedActs'));
    assert.ok(burst.metadata.refusedActs >= 1);
    assert.equal(burst.metadata.humanCredentialId, people.operator.credential.id);
    const tried = await until('an act tried again', async () => {
        const again = await act();
        return again.status !== 429 && again;
    });
    assert.equal(tried.status, 404, tried.text);
});

// A phone that reconnects names the last event it had and hears what it missed; ids grow across
// streams of the core's run, so an id is never told twice for two events.
test('a stream that comes back after its last event is told what it missed', async (t) => {
    const { core, tokens, people, base, home } = await setUp(t);
    fs.writeFileSync(path.join(home, 'Sample folder', 'Second.md'), 'two\n');
    const streams = [];
    t.after(() => streams.forEach((stream) => stream.close()));
    const open = async (token, headers) => {
        const stream = await openStream(`${base}/events`, token, headers);
        streams.push(stream);
        return stream;
    };
    const first = await open(people.operator.token);
    const ready = await first.next('ready');
    assert.equal(ready.data.replay, 'not_asked');
    const one = await ask(core, tokens.near);
    const requested = await first.next('approval.requested');
    assert.equal(requested.data.approval.id, one.approval.id);
    assert.ok(eventNumber(requested.id).number > eventNumber(ready.id).number);
    assert.equal(eventNumber(requested.id).run, eventNumber(ready.id).run);
    first.close();
    // Meanwhile: the request answered, another asked.
    await core.result('approval.decline', { requestId: one.approval.id });
    await core.response(one.asked);
    const two = await ask(core, tokens.near, 'Second.md');

    const told = (stream) => stream.events.slice(1).map(
        (event) => [event.name, event.data.approval?.id ?? event.data.id]).sort();
    const resumed = await open(people.operator.token, { 'Last-Event-ID': requested.id });
    const again = await resumed.next('ready');
    assert.equal(again.data.replay, 'follows');
    assert.ok(eventNumber(again.id).number > eventNumber(requested.id).number,
              'ids grow across streams');
    await resumed.next('approval.answered');
    await resumed.next('approval.requested');
    assert.deepEqual(told(resumed), [['approval.answered', one.approval.id],
                                     ['approval.requested', two.approval.id]].sort());
    assert.equal(resumed.events.find((event) => event.name === 'approval.answered')
                     .data.approval.status, 'declined');
    // From the first stream's "ready": the request asked and answered since was never told, so
    // only the one that waits is.
    const fromReady = await open(people.operator.token, { 'Last-Event-ID': ready.id });
    assert.equal((await fromReady.next('ready')).data.replay, 'follows');
    await fromReady.next('approval.requested');
    assert.deepEqual(told(fromReady), [['approval.requested', two.approval.id]]);
    fromReady.close();

    // An id no stream of this credential holds (made up, of another run, of the numbering
    // before runs were named, or another person's) replays nothing, and "ready" says so; the
    // next event is the next change.
    const admin = await open(people.admin.token);
    const adminReady = await admin.next('ready');
    const { run } = eventNumber(ready.id);
    const otherRun = run === '000000000000' ? '000000000001' : '000000000000';
    for (const lastId of [`${run}-999999999`, `${otherRun}-${eventNumber(requested.id).number}`,
                          String(eventNumber(requested.id).number), adminReady.id, 'x']) {
        const stream = await open(people.operator.token, { 'Last-Event-ID': lastId });
        const fresh = await stream.next('ready');
        assert.equal(fresh.data.replay, 'not_held', lastId);
        assert.deepEqual(fresh.data.approvals.map((view) => view.id), [two.approval.id]);
        stream.close();
    }
    const plain = await open(people.operator.token);
    const plainReady = await plain.next('ready');
    await core.result('approval.decline', { requestId: two.approval.id });
    await core.response(two.asked);
    const next = await plain.next('approval.answered');
    assert.deepEqual(plain.events.map((event) => event.name), ['ready', 'approval.answered']);
    assert.ok(eventNumber(next.id).number > eventNumber(plainReady.id).number &&
              eventNumber(plainReady.id).number > eventNumber(adminReady.id).number);
});

// What the core keeps in the data home for phones (their ended streams, the windows of refused
// acts) is read only as the core writes it: a FIFO, a folder, a file too large or not of the
// shape it writes is passed over, standard error says so, and the core serves as it would
// without it.
test('kept streams and refusal windows not as the core writes them are passed over',
    async (t) => {
        const { home, core, people, base } = await setUp(t);
        await core.close();
        const run = 'abcdefabcdef';
        const kept = path.join(home, 'mobile-streams');
        fs.mkdirSync(kept, { mode: 0o700 });
        const shaped = {
            run, credentialId: people.operator.credential.id, endedAt: Date.now(), readyId: 4,
            heldFrom: 0, ids: [], seen: [], undo: [],
        };
        const rows = [
            ['a FIFO', 1, (file) => execFileSync('mkfifo', ['-m', '600', file])],
            ['a folder', 2, (file) => fs.mkdirSync(file)],
            ['too large', 3, (file) => fs.writeFileSync(file, Buffer.alloc(9 * 1024 * 1024, 0x20))],
            ['not of its shape', 4, (file) => fs.writeFileSync(
                file, JSON.stringify({ ...shaped, ids: 'all' }))],
            ['not JSON', 5, (file) => fs.writeFileSync(file, '{"run":')],
        ];
        for (const [, readyId, make] of rows) {
            make(path.join(kept, `${run}-${readyId}.json`));
        }
        fs.mkdirSync(path.join(home, 'mobile-refusals.json'));

        const again = await startCore(t, home);
        await until('the API listening', async () =>
            (await again.state()).localServices.mobileApi.running);
        for (const [name, readyId] of rows) {
            const stream = await openStream(`${base}/events`, people.operator.token,
                                            { 'Last-Event-ID': `${run}-${readyId}` });
            assert.equal((await stream.next('ready')).data.replay, 'not_held', name);
            stream.close();
        }
        // The bound holds in the core's run all the same.
        const operator = await OpenApiClient.connect(base, people.operator.token);
        const statuses = [];
        for (let index = 0; index < 21; index += 1) {
            statuses.push((await operator.call(
                'approveApproval', { approvalId: `made-up-${index}` },
                { fingerprint: 'sha256:0' })).status);
        }
        assert.deepEqual(statuses, [...Array(20).fill(404), 429]);
        assert.match(again.stderr, /the mobile refusal windows cannot be read/);
        assert.match(again.stderr, /the kept event stream .* cannot be read/);
        assert.ok(fs.lstatSync(path.join(home, 'mobile-refusals.json')).isDirectory());
    });
