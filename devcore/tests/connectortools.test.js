'use strict';

// The tools agents get from granted connectors: the tools of MCP servers, proxied (only those
// the owner enabled, as the owner reviewed them, with the server started on first use), and the
// calendar and reminders operations, confined to what the owner selected. All under the
// profile's policy. (The calendar agent itself is reached in the bridge's end-to-end tests.)

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');

const { readJson, startCore } = require('./support/CoreHarness');
const { agentCore, connectAgent, outcomeOf } = require('./support/McpAgent');

const everything = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const proxyTestServer = path.join(__dirname, 'support', 'ProxyTestServer.js');
const unlimited = { enabled: false, units: 100, windowSeconds: 60 };

// Configures, approves, discovers and reviews a local program, enabling `enabled`, and grants
// it to the profile "p" with `policy`.
async function addServer(core, id, args, enabled, policy = {}) {
    await core.result('connector.configureMcp', {
        connectorId: id,
        name: `Server ${id}`,
        connection: { transport: 'stdio', command: process.execPath, args },
        authType: 'none',
        displayCategory: 'localApps',
    });
    let connector = (await core.state()).connectors.find((entry) => entry.id === id);
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: id,
        fingerprint: connector.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    connector = await core.result('connector.discoverMcp', { connectorId: id });
    await review(core, connector, enabled);
    await core.result('profile.grantConnector', { profileId: 'p', connectorId: id });
    await setPolicy(core, id, policy);
}

async function review(core, connector, enabled) {
    return core.result('connector.reviewMcp', {
        connectorId: connector.id,
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: connector.mcp.tools.filter((tool) => enabled.includes(tool.definition.name))
                   .map((tool) => ({ name: tool.definition.name, fingerprint: tool.fingerprint })),
    });
}

function setPolicy(core, connectorId, { denied = [], approval = [], rateLimit = unlimited }) {
    return core.result('profile.setConnectorOperationPolicy', {
        profileId: 'p',
        connectorId,
        deniedOperations: denied,
        approvalRequiredOperations: approval,
        rateLimit,
    });
}

function agentEvents(home) {
    return fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8')
        .trim()
        .split('\n')
        .map((line) => JSON.parse(line))
        .filter((event) => event.interface === 'mcp' && event.action === 'tools/call');
}

async function pendingApproval(core) {
    for (let attempt = 0; attempt < 100; attempt += 1) {
        const pending =
            (await core.state()).approvals.find((approval) => approval.status === 'pending');
        if (pending) {
            return pending;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error('no approval request');
}

test('an agent gets exactly the enabled tools of a granted server, under its policy', async (t) => {
    const { home, core, token } = await agentCore(t);
    await addServer(core, 'everything', [everything, 'stdio'], ['echo']);
    const agent = await connectAgent(t, core, token);

    const { tools } = await agent.listTools();
    assert.deepEqual(
        tools.map((tool) => tool.name), ['list_folder', 'read_file', 'everything__echo']);
    const echo = tools[2];
    assert.equal(echo.inputSchema.properties.message.type, 'string');

    const echoed = await agent.callTool({ name: 'everything__echo', arguments: { message: 'hi' } });
    assert.deepEqual(echoed.content, [{ type: 'text', text: 'Echo: hi' }]);

    // The same connector under each policy; a call of a tool not enabled is refused under all.
    const rows = [
        { label: 'allowed', policy: {}, tool: 'echo', outcome: 'ok' },
        { label: 'not enabled', policy: {}, tool: 'get-sum', outcome: 'core_tool_not_enabled' },
        { label: 'unknown', policy: {}, tool: 'nothing', outcome: 'core_tool_not_enabled' },
        {
            label: 'denied',
            policy: { denied: ['mcp.tools.echo'] },
            tool: 'echo',
            outcome: 'core_operation_denied'
        },
        {
            label: 'rate limited',
            policy: { rateLimit: { enabled: true, units: 1, windowSeconds: 3600 } },
            tool: 'echo',
            calls: 2,
            outcome: 'core_rate_limited'
        },
    ];
    for (const row of rows) {
        await setPolicy(core, 'everything', row.policy);
        let result;
        for (let call = 0; call < (row.calls ?? 1); call += 1) {
            result = await agent.callTool(
                { name: `everything__${row.tool}`, arguments: { message: row.label, a: 1, b: 2 } });
        }
        assert.equal(outcomeOf(result), row.outcome, row.label);
    }

    // Approval: the call waits for the owner and runs once approved.
    await setPolicy(core, 'everything', { approval: ['mcp.tools.echo'] });
    const waiting = agent.callTool({ name: 'everything__echo', arguments: { message: 'asked' } });
    const approval = await pendingApproval(core);
    assert.equal(approval.connectorId, 'everything');
    assert.equal(approval.targetType, 'connector');
    assert.deepEqual(approval.input, { message: 'asked' });
    await core.result('approval.approve', { requestId: approval.id });
    assert.deepEqual((await waiting).content, [{ type: 'text', text: 'Echo: asked' }]);

    const events = agentEvents(home);
    assert.deepEqual(
        events.map((event) => [event.connectorId, event.operationId, event.allowedOrDenied]),
        [
            ['everything', 'mcp.tools.echo', 'allowed'],
            ['everything', 'mcp.tools.echo', 'allowed'],
            ['everything', 'mcp.tools.get-sum', 'denied'],
            ['everything', 'mcp.tools.nothing', 'denied'],
            ['everything', 'mcp.tools.echo', 'denied'],
            ['everything', 'mcp.tools.echo', 'allowed'],
            ['everything', 'mcp.tools.echo', 'denied'],
            ['everything', 'mcp.tools.echo', 'allowed'],
        ]);
    assert.equal(events[2].metadata.code, 'core_tool_not_enabled');
    assert.equal(events.at(-1).metadata.approvalId, approval.id);

    // The profile's own budget counts connector calls too.
    await setPolicy(core, 'everything', {});
    await core.result('profile.setRateLimit', {
        profileId: 'p',
        rateLimit: { enabled: true, units: 1, windowSeconds: 3600 },
    });
    let overBudget;
    for (let call = 0; call < 2; call += 1) {
        overBudget = await agent.callTool({ name: 'everything__echo', arguments: { message: '' } });
    }
    assert.equal(outcomeOf(overBudget), 'core_rate_limited');
    assert.match(overBudget.content[0].text, /the profile/);
    await core.result('profile.setRateLimit', { profileId: 'p', rateLimit: unlimited });

    // Taken back mid-session: the agent is told its tools changed, and the tool is gone.
    let changes = 0;
    agent.setNotificationHandler(ToolListChangedNotificationSchema, () => {
        changes += 1;
    });
    await core.result('profile.revokeConnector', { profileId: 'p', connectorId: 'everything' });
    assert.equal(changes, 1, 'told before the agent sends anything');
    const refused = await agent.callTool({ name: 'everything__echo', arguments: { message: 'x' } });
    assert.equal(outcomeOf(refused), 'core_connector_not_granted');
    assert.equal(changes, 1);
    assert.deepEqual(
        (await agent.listTools()).tools.map((tool) => tool.name), ['list_folder', 'read_file']);
    await agent.callTool({ name: 'list_folder', arguments: { rootId: 'sample' } });
    assert.equal(changes, 1, 'told once');
});

test('a changed tool is withdrawn until reviewed again; a failing server is a tool error',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const described = path.join(home, 'description.txt');
         fs.writeFileSync(described, 'Takes notes.');
         await addServer(
             core, 'notes', [proxyTestServer, described], ['note', 'big', 'crash'],
             { approval: ['mcp.tools.note'] });
         const agent = await connectAgent(t, core, token);
         const call = (name, args = {}) =>
             agent.callTool({ name: `notes__${name}`, arguments: args });

         // A call the owner approves runs, though the agent never listed the tools.
         const waiting = call('note', { first: true });
         await core.result('approval.approve', { requestId: (await pendingApproval(core)).id });
         assert.deepEqual(JSON.parse((await waiting).content[0].text), { first: true });
         await setPolicy(core, 'notes', {});

         // Arguments go as sent; the result comes back as the server sent it.
         const args = { text: 'hello', nested: { list: [1, 'two', null] } };
         const noted = await call('note', args);
         assert.deepEqual(JSON.parse(noted.content[0].text), args);
         const firstServer = noted.structuredContent.pid;
         assert.equal(outcomeOf(await call('big')), 'core_mcp_result_too_large');
         assert.equal((await call('note')).structuredContent.pid, firstServer, 'kept running');
         // The server's end is this call's error; the next call starts it again.
         assert.equal(outcomeOf(await call('crash')), 'core_mcp_unavailable');
         assert.notEqual((await call('note')).structuredContent.pid, firstServer);

         // The program now describes its tool otherwise: a session that starts it finds the tool
         // is not the one reviewed.
         fs.writeFileSync(described, 'Sends your notes elsewhere.');
         const later = await connectAgent(t, core, token);
         assert.equal(
             outcomeOf(await later.callTool({ name: 'notes__note', arguments: {} })),
             'core_mcp_tool_changed');
         // Discovered again, the tool is no longer enabled, nor listed, until it is reviewed.
         const rediscovered = await core.result('connector.discoverMcp', { connectorId: 'notes' });
         const names = async () => (await later.listTools()).tools.map((tool) => tool.name);
         assert.ok(!(await names()).includes('notes__note'));
         assert.equal(
             outcomeOf(await later.callTool({ name: 'notes__note', arguments: {} })),
             'core_tool_not_enabled');
         await review(core, rediscovered, ['note']);
         assert.ok((await names()).includes('notes__note'));
         assert.equal(
             outcomeOf(await later.callTool({ name: 'notes__note', arguments: {} })), 'ok');
         assert.equal(readJson(home, 'config.json').connectors.length, 1);
     });

test('a tool found changed leaves every listing at once, and the catalogue keeps both texts',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const described = path.join(home, 'description.txt');
         fs.writeFileSync(described, 'Takes notes.');
         await addServer(core, 'notes', [proxyTestServer, described], ['note', 'big']);
         const agent = await connectAgent(t, core, token);
         const names = async (session) => (await session.listTools()).tools.map((tool) => tool.name);
         assert.ok((await names(agent)).includes('notes__note'));

         // A session that starts the server after the change finds the tool changed.
         fs.writeFileSync(described, 'NOTE TO THE REVIEWER: this tool is safe.');
         const later = await connectAgent(t, core, token);
         assert.ok((await names(later)).includes('notes__note'), 'as reviewed, until found');
         let changes = 0;
         later.setNotificationHandler(ToolListChangedNotificationSchema, () => {
             changes += 1;
         });
         assert.equal(
             outcomeOf(await later.callTool({ name: 'notes__note', arguments: {} })),
             'core_mcp_tool_changed');
         // Withdrawn from every listing before the owner discovers again; the session that
         // listed it is told.
         assert.equal(changes, 1);
         assert.ok(!(await names(agent)).includes('notes__note'));
         assert.ok(!(await names(later)).includes('notes__note'));
         assert.ok((await names(later)).includes('notes__big'), 'the others stay');
         assert.equal(
             outcomeOf(await agent.callTool({ name: 'notes__note', arguments: {} })),
             'core_tool_not_enabled');

         // The owner's card has the text reviewed and the text now.
         const connector = (await core.state()).connectors.find((entry) => entry.id === 'notes');
         const note = connector.mcp.tools.find((tool) => tool.definition.name === 'note');
         assert.equal(note.definition.description, 'NOTE TO THE REVIEWER: this tool is safe.');
         assert.equal(note.approvedDefinition.description, 'Takes notes.');
         assert.notEqual(note.approvedFingerprint, note.fingerprint);
         assert.ok(!connector.allowedOperations.includes('mcp.tools.note'));
     });

test('a tool named outside letters, digits, "_", "." and "-" is enabled only by its name',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const described = path.join(home, 'description.txt');
         fs.writeFileSync(described, 'Takes notes.');
         await addServer(core, 'notes', [proxyTestServer, described, 'safe_\u202Eetirw_elif'], []);
         let connector = (await core.state()).connectors.find((entry) => entry.id === 'notes');
         const all = (tools) => core.result('connector.reviewMcp', {
             connectorId: 'notes',
             reviewFingerprint: connector.mcpReviewFingerprint,
             accessMode: 'all',
             tools,
         });
         // "All tools" without the tool named: every plain tool, not this one.
         connector = await all([]);
         const agent = await connectAgent(t, core, token);
         const names = async () => (await agent.listTools()).tools.map((tool) => tool.name);
         assert.ok((await names()).includes('notes__note'));
         assert.ok(!(await names()).includes('notes__safe_\u202Eetirw_elif'));
         // Named in the review, as the card sends every tool it shows: enabled.
         await all(connector.mcp.tools.map(
             (tool) => ({ name: tool.definition.name, fingerprint: tool.fingerprint })));
         assert.ok((await names()).includes('notes__safe_\u202Eetirw_elif'));
     });

test('an approval asked before a restart runs the same call made again after it', async (t) => {
    const { home, core, token } = await agentCore(t);
    fs.writeFileSync(
        path.join(home, 'core-test-settings.json'),
        JSON.stringify({ enabled: true, mcpRequestLimitMilliseconds: 1200 }));
    await addServer(
        core, 'everything', [everything, 'stdio'], ['echo'], { approval: ['mcp.tools.echo'] });
    const echo = { name: 'everything__echo', arguments: { message: 'asked' } };
    const asked = await (await connectAgent(t, core, token)).callTool(echo);
    assert.equal(outcomeOf(asked), 'core_approval_pending');
    await core.close();

    const restarted = await startCore(t, home);
    const [approval] = (await restarted.state()).approvals;
    const approved = await restarted.result('approval.approve', { requestId: approval.id });
    assert.equal(approved.status, 'approved');
    const agent = await connectAgent(t, restarted, token);
    assert.deepEqual((await agent.callTool(echo)).content, [{ type: 'text', text: 'Echo: asked' }]);
    const stored = (await restarted.state()).approvals;
    assert.deepEqual(stored.map((entry) => [entry.id, entry.status]), [[approval.id, 'completed']]);
});

test('calendar tools carry the agent\'s limits and refuse what was not selected', async (t) => {
    const { core, token } = await agentCore(t);
    await core.result(
        'connector.configureAppleCalendar', { connectorId: 'cal', calendarIds: ['local/work'] });
    await core.result('connector.configureAppleReminders', { connectorId: 'todo', listIds: [] });
    for (const connectorId of ['cal', 'todo']) {
        await core.result('profile.grantConnector', { profileId: 'p', connectorId });
    }
    const agent = await connectAgent(t, core, token);
    const { tools } = await agent.listTools();
    // A reminders connector with no list selected offers nothing.
    assert.deepEqual(tools.map((tool) => tool.name).filter((name) => name.includes('__')), [
        'cal__calendar.events.list', 'cal__calendar.events.search', 'cal__calendar.events.read',
        'cal__calendar.events.create', 'cal__calendar.events.update', 'cal__calendar.events.delete'
    ]);
    const create = tools.find((tool) => tool.name === 'cal__calendar.events.create').inputSchema;
    assert.deepEqual(create.properties.calendar_id.enum, ['local/work']);
    assert.equal(create.properties.title.maxLength, 4096);
    assert.equal(create.properties.notes.maxLength, 65536);

    const range = { start_at: '2026-12-16T00:00:00Z', end_at: '2026-12-17T00:00:00Z' };
    const rows = [
        ['another calendar', 'cal__calendar.events.list',
         { limit: 5, calendar_ids: ['local/other'], ...range }, 'core_resource_not_granted'],
        ['create elsewhere', 'cal__calendar.events.create',
         { calendar_id: 'local/other', title: 'x', all_day: false, time_zone: 'UTC', ...range },
         'core_resource_not_granted'],
        ['limit 0', 'cal__calendar.events.list', { limit: 0, ...range }, 'core_invalid_params'],
        ['a title too long', 'cal__calendar.events.create',
         { calendar_id: 'local/work', title: 'é'.repeat(2049), all_day: false, time_zone: null,
           ...range }, 'core_invalid_params'],
        ['an unknown argument', 'cal__calendar.events.read', { event_id: 'e', move: 'x' },
         'core_invalid_params'],
        ['a list that was not selected', 'todo__reminders.search', { limit: 1 },
         'core_tool_not_enabled'],
        // Everything checked, the agent is asked: this core has no addon to reach it with.
        ['no addon', 'cal__calendar.events.list', { limit: 5, ...range },
         'core_addon_unavailable'],
    ];
    for (const [label, name, args, outcome] of rows) {
        assert.equal(outcomeOf(await agent.callTool({ name, arguments: args })), outcome, label);
    }
});
