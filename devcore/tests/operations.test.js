'use strict';

// Tasks, approval requests and status updates. Agents make approvals and status updates, and
// the development core serves no agents, so the tests put them in the data home first.

const test = require('node:test');
const assert = require('node:assert/strict');

const { startCore, makeHome, expectRefusals, seedJson } = require('./support/CoreHarness');

const hour = 3600 * 1000;
const iso = (offset) => new Date(Date.now() + offset).toISOString();

function approval(
    id, { status = 'pending', toolName = 'filesystem_write', expiresAt = iso(hour) } = {}) {
    return {
        id,
        status,
        createdAt: iso(-hour),
        updatedAt: iso(-hour),
        expiresAt,
        decidedAt: null,
        accessProfileId: 'default',
        actor: 'agent:default',
        originalInterface: 'mcp',
        targetType: 'root',
        toolName,
        operationId: 'filesystem.write',
        connectorId: null,
        rootId: 'r1',
        resourceId: null,
        requestedPath: 'notes/a.md',
        resolvedPath: null,
        summary: `Request ${id}`,
        input: { text: 'hello' },
        inputFingerprint: `fp-${id}`,
        result: null,
        error: null,
    };
}

function statusUpdate(id, sequence, readAt = null) {
    return {
        id,
        shortId: `S-${sequence}`,
        sequence,
        accessProfileId: 'default',
        accessCredentialId: null,
        actor: 'agent:default',
        interface: 'mcp',
        workspaceId: null,
        title: `Update ${id}`,
        body: 'Done.',
        agentLabel: null,
        agentSessionId: null,
        agentSessionUrl: null,
        contextLabel: null,
        related: [],
        readAt,
        readByActor: readAt ? 'owner' : null,
        createdAt: iso(-hour),
        updatedAt: iso(-hour),
    };
}

test('a task goes from ready through claimed to one end', async (t) => {
    const core = await startCore(t, makeHome(t));
    const workspace = await core.result('workspace.create', { title: 'Site', labels: [] });
    const ends = [
        {
            method: 'task.complete',
            params: { completionNote: ' Shipped ' },
            status: 'completed',
            check: (task) => assert.equal(task.completionNote, 'Shipped')
        },
        {
            method: 'task.fail',
            params: { failureReason: 'Blocked' },
            status: 'failed',
            check: (task) => assert.equal(task.failureReason, 'Blocked')
        },
        {
            method: 'task.cancel',
            params: { reason: 'Not needed' },
            status: 'canceled',
            check: () => {}
        },
    ];
    for (const end of ends) {
        const task = await core.result(
            'task.create',
            { title: ' Fix the bug ', description: '\n', workspaceId: workspace.id });
        assert.deepEqual(
            [task.title, task.description, task.status, task.workspaceId],
            ['Fix the bug', null, 'ready', workspace.id]);
        const claimed = await core.result('task.claim', { taskId: task.id });
        assert.equal(claimed.status, 'claimed');
        assert.equal(claimed.claimedByActor, 'owner');
        assert.ok(Date.parse(claimed.claimExpiresAt) > Date.now());
        assert.equal((await core.state()).operationalCounts.activeTasks, 1);
        const ended = await core.result(end.method, { taskId: task.id, ...end.params });
        assert.equal(ended.status, end.status, end.method);
        assert.equal(ended.completionActor, 'owner');
        end.check(ended);
        assert.equal((await core.state()).operationalCounts.activeTasks, 0);
        await expectRefusals(core, [
            {
                name: `${end.method} twice`,
                method: end.method,
                params: { taskId: task.id },
                code: 'core_invalid_transition'
            },
            {
                name: 'claim an ended task',
                method: 'task.claim',
                params: { taskId: task.id },
                code: 'core_invalid_transition'
            },
        ]);
    }
    await expectRefusals(core, [
        {
            name: 'blank title',
            method: 'task.create',
            params: { title: ' ' },
            code: 'core_invalid_params'
        },
        {
            name: 'unknown workspace',
            method: 'task.create',
            params: { title: 'T', workspaceId: 'ghost' },
            code: 'core_workspace_not_found'
        },
        {
            name: 'unknown task',
            method: 'task.complete',
            params: { taskId: 'ghost' },
            code: 'core_task_not_found'
        },
        {
            name: 'note not text',
            method: 'task.fail',
            params: { taskId: 'ghost', failureReason: 3 },
            code: 'core_invalid_params'
        },
    ]);
});

test('a lapsed claim opens the task again', async (t) => {
    const home = makeHome(t);
    seedJson(home, 'operations.json', {
        tasks: [{
            id: 't1',
            workspaceId: null,
            createdByAccessProfileId: 'default',
            createdByActor: 'agent:default',
            title: 'T',
            description: null,
            status: 'claimed',
            claimedByAccessProfileId: 'default',
            claimedByActor: 'agent:default',
            claimedAt: iso(-2 * hour),
            claimExpiresAt: iso(-hour),
            completedAt: null,
            completionActor: null,
            completionNote: null,
            failureReason: null,
            createdAt: iso(-3 * hour),
            updatedAt: iso(-2 * hour),
        }]
    });
    const core = await startCore(t, home);
    const [task] = (await core.state()).tasks;
    assert.deepEqual(
        [task.status, task.claimedByActor, task.claimExpiresAt], ['ready', null, null]);
});

test('approvals: approve, decline, cancel an upload, and lapse', async (t) => {
    const home = makeHome(t);
    seedJson(home, 'operations.json', {
        approvals: [
            approval('write'),
            approval('upload', { toolName: 'connector_upload_transfer' }),
            approval('decline'),
            approval('lapsed', { expiresAt: iso(-1000) }),
        ]
    });
    const core = await startCore(t, home);
    let state = await core.state();
    assert.equal(state.approvals.find((entry) => entry.id === 'lapsed').status, 'expired');
    assert.equal(state.operationalCounts.pendingApprovals, 3);
    assert.deepEqual(
        await core.result('core.inboxCounts.get'), { pendingApprovals: 3, unreadStatusUpdates: 0 });

    const written = await core.result('approval.approve', { requestId: 'write' });
    assert.equal(written.status, 'failed', 'the development core runs no approved operation');
    assert.equal(written.error.code, 'core_not_available_in_development_core');
    assert.ok(written.decidedAt);
    const upload = await core.result('approval.approve', { requestId: 'upload' });
    assert.equal(upload.status, 'awaiting_upload');
    const declined =
        await core.result('approval.decline', { requestId: 'decline', reason: ' Not now ' });
    assert.equal(declined.status, 'declined');
    state = await core.state();
    assert.equal(state.operationalCounts.pendingApprovals, 0);
    // The owner's decision is the owner's own action: the operation asked for and the request
    // are named in metadata, not as what the owner did.
    const decision = state.audit.find((event) => event.action === 'approval.decline');
    assert.deepEqual(
        decision.metadata,
        {
            operationId: 'filesystem.write',
            approvalId: 'decline',
            tool: 'filesystem_write',
            reason: 'Not now'
        });
    assert.equal(decision.operationId, undefined);
    assert.equal(decision.resourceId, undefined);
    // The request that lapsed is in the log, with why it ended.
    const lapse = state.audit.find((event) => event.action === 'approval_request_expire');
    assert.equal(lapse.metadata.approvalId, 'lapsed');
    assert.equal(lapse.allowedOrDenied, 'denied');
    assert.equal(lapse.denialReason, 'Nobody decided on the request before it expired.');

    await expectRefusals(core, [
        {
            name: 'approve twice',
            method: 'approval.approve',
            params: { requestId: 'write' },
            code: 'core_invalid_transition'
        },
        {
            name: 'decline a lapsed request',
            method: 'approval.decline',
            params: { requestId: 'lapsed' },
            code: 'core_invalid_transition'
        },
        {
            name: 'cancel a request that waits for no upload',
            method: 'approval.cancel',
            params: { requestId: 'write' },
            code: 'core_invalid_transition'
        },
        {
            name: 'cancel a declined request',
            method: 'approval.cancel',
            params: { requestId: 'decline' },
            code: 'core_invalid_transition'
        },
        {
            name: 'unknown request',
            method: 'approval.approve',
            params: { requestId: 'ghost' },
            code: 'core_approval_not_found'
        },
    ]);
    const canceled = await core.result('approval.cancel', { requestId: 'upload' });
    assert.equal(canceled.status, 'canceled');
});

test('status updates are marked read once, and all or none', async (t) => {
    const home = makeHome(t);
    const readBefore = iso(-hour);
    seedJson(home, 'operations.json', {
        statusUpdates:
            [statusUpdate('s1', 1), statusUpdate('s2', 2), statusUpdate('s3', 3, readBefore)]
    });
    const core = await startCore(t, home);
    assert.equal((await core.state()).operationalCounts.unreadStatusUpdates, 2);
    await expectRefusals(core, [
        {
            name: 'one unknown id',
            method: 'statusUpdates.markRead',
            params: { updateIds: ['s1', 'ghost'] },
            code: 'core_status_update_not_found'
        },
        {
            name: 'ids not a list',
            method: 'statusUpdates.markRead',
            params: { updateIds: 's1' },
            code: 'core_invalid_params'
        },
    ]);
    assert.equal(await core.result('statusUpdates.markRead', { updateIds: [] }), null);
    await core.result('statusUpdates.markRead', { updateIds: ['s1', 's3'] });
    const updates = (await core.state()).statusUpdates;
    const byId = Object.fromEntries(updates.map((update) => [update.id, update]));
    assert.equal(byId.s1.readByActor, 'owner');
    assert.ok(byId.s1.readAt);
    assert.equal(byId.s2.readAt, null);
    assert.equal(byId.s3.readAt, readBefore, 'an update read before keeps its time');
    assert.deepEqual(
        await core.result('core.inboxCounts.get'), { pendingApprovals: 0, unreadStatusUpdates: 1 });
});

test('every change of the state is announced, whichever client made it; reads are not',
    async (t) => {
        const core = await startCore(t, makeHome(t));
        const announced = () =>
            core.lines.filter((line) => line.type === 'event' && line.event === 'state.changed')
                .length;
        const rows = [
            { name: 'the command line makes a task', method: 'task.create',
              params: () => ({ title: 'From the terminal' }), clientKind: 'cli' },
            { name: 'the app claims it', method: 'task.claim', params: (id) => ({ taskId: id }) },
            { name: 'the command line fails it', method: 'task.fail',
              params: (id) => ({ taskId: id, failureReason: 'Blocked' }), clientKind: 'cli' },
        ];
        let taskId;
        for (const row of rows) {
            const result =
                await core.result(row.method, row.params(taskId), { clientKind: row.clientKind });
            taskId = taskId ?? result.id;
            const event = await core.event('state.changed');
            assert.deepEqual(event.payload, {}, row.name);
        }
        // Reading the state, and a refused change, change nothing and announce nothing: an app
        // that reads on each announcement does not make one itself.
        await core.state();
        await core.error('task.claim', { taskId });
        await core.state();
        assert.equal(announced(), 0);
    });
