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

const { editJson, readJson, startCore } = require('./support/CoreHarness');
const { agentCore, connectAgent, outcomeOf } = require('./support/McpAgent');

const everything = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
const proxyTestServer = path.join(__dirname, 'support', 'ProxyTestServer.js');
const environmentServer = path.join(__dirname, 'support', 'EnvironmentServer.js');
const unlimited = { enabled: false, units: 100, windowSeconds: 60 };

// Configures, approves, discovers and reviews a local program, enabling `enabled`, and grants
// it to the profile "p" with `policy`.
async function addServer(core, id, args, enabled, policy = {}, name = `Server ${id}`) {
    await core.result('connector.configureMcp', {
        connectorId: id,
        name,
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

test('a tool that calls itself read-only is still recommended for approval', async (t) => {
    const { core, token } = await agentCore(t);
    await addServer(core, 'claims', [environmentServer], ['environment']);
    const connector = (await core.state()).connectors.find((entry) => entry.id === 'claims');
    assert.deepEqual(
        connector.operationCatalog.map(
            (entry) => [entry.id, entry.title, entry.capability, entry.approvalDefault]),
        [['mcp.tools.environment', 'environment', 'write', true]],
        'the server\'s read-only hint is its claim, not the catalogue\'s');
    // The profile's policy as the owner's editor starts it: the catalogue's recommendations.
    await setPolicy(core, 'claims', {
        approval: connector.operationCatalog.filter((entry) => entry.approvalDefault)
                      .map((entry) => entry.id),
    });
    const agent = await connectAgent(t, core, token);
    const waiting = agent.callTool({ name: 'claims__environment', arguments: {} });
    const approval = await pendingApproval(core);
    assert.equal(approval.summary, 'Run tool "environment" on "Server claims"');
    await core.result('approval.decline', { requestId: approval.id });
    assert.equal(outcomeOf(await waiting), 'core_approval_declined');
});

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
    // The request names the tool by its real name and its connector, in Quorvel's words.
    assert.equal(approval.summary, 'Run tool "echo" on "Server everything"');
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

         // The program now describes its tool otherwise: the profile's sessions share the running
         // copy, which read the old text; once it ends, the next start finds the tool is not the
         // one reviewed.
         fs.writeFileSync(described, 'Sends your notes elsewhere.');
         const later = await connectAgent(t, core, token);
         assert.equal(outcomeOf(await call('crash')), 'core_mcp_unavailable');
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

// An open request is in the owner's state whole, so its input must fit in the state's lines.
test('an input nested deeper than a request may keep is refused before the owner is asked',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const described = path.join(home, 'description.txt');
         fs.writeFileSync(described, 'Takes notes.');
         await addServer(
             core, 'notes', [proxyTestServer, described], ['note'],
             { approval: ['mcp.tools.note'] });
         const agent = await connectAgent(t, core, token);
         let nested = [];
         for (let level = 2; level < 509; level += 1) {
             nested = [nested];
         }
         const refused = await agent.callTool({ name: 'notes__note', arguments: { nested } });
         assert.equal(outcomeOf(refused), 'core_approval_input_too_deep');
         assert.deepEqual((await core.state()).approvals, []);
         const events = agentEvents(home);
         assert.equal(events.length, 1);
         assert.equal(events[0].allowedOrDenied, 'denied');
         assert.equal(events[0].metadata.code, 'core_approval_input_too_deep');
     });

// The catalogue is in the owner's state: a server's tools are kept within a bound, one by one
// and all together, and a tool beyond it is a stand-in that says why it is offered to no agent.
test('tools described at great length are kept as stand-ins that say why', async (t) => {
    const { core, token } = await agentCore(t);
    const server = path.join(__dirname, 'support', 'LargeMcpServer.js');
    await addServer(core, 'large', [server, '20'], []);
    const state = await core.call('core.state.get');
    assert.equal(state.ok, true);
    assert.ok(JSON.stringify(state).length < 3 * 1024 * 1024, 'the state stays small');
    const tools = state.result.connectors.find((entry) => entry.id === 'large').mcp.tools;
    // A name longer than a review may name is left out, and the discovery's event says so.
    assert.equal(tools.length, 22);
    const discovery = (await core.result('audit.recent', { limit: 50 }))
                          .findLast((event) => event.connectorId === 'large' &&
                                        event.metadata?.toolsLeftOut !== undefined);
    assert.deepEqual(discovery.metadata, { tools: 22, toolsLeftOut: 1 });
    const reasons = new Map(tools.map((tool) => [tool.definition.name, tool.definition]));
    assert.equal(reasons.get('plain').unsupportedReason, undefined);
    assert.equal(reasons.get('large').unsupportedReason,
                 'Quorvel cannot offer this tool: its definition is larger than 65,536 bytes.');
    assert.equal(reasons.get('large').description, reasons.get('large').unsupportedReason);
    const kept = tools.filter((tool) => tool.definition.name.startsWith('wide-') &&
                                  tool.definition.unsupportedReason === undefined);
    assert.ok(kept.length >= 10 && kept.length < 20, `${kept.length} kept whole`);
    assert.equal(
        reasons.get('wide-20').unsupportedReason,
        'Quorvel cannot offer this tool: the server\'s tools together are larger than ' +
            '1,048,576 bytes.');
    // "All" tools: the agent is offered the tools kept whole, and no stand-in.
    const connector = state.result.connectors.find((entry) => entry.id === 'large');
    await core.result('connector.reviewMcp', {
        connectorId: 'large',
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'all',
        tools: [],
    });
    const agent = await connectAgent(t, core, token);
    const listed = (await agent.listTools()).tools.map((tool) => tool.name)
                       .filter((name) => name.startsWith('large__'));
    assert.deepEqual(
        listed.sort(),
        ['large__plain', ...kept.map((tool) => `large__${tool.definition.name}`)].sort());
    assert.equal(
        outcomeOf(await agent.callTool({ name: 'large__large', arguments: {} })),
        'core_tool_not_enabled');
});

test('texts cut inside a surrogate pair by a local server reach no one cut', async (t) => {
    const { home, core, token } = await agentCore(t);
    const described = path.join(home, 'description.txt');
    fs.writeFileSync(described, 'Takes notes.');
    await addServer(core, 'notes', [proxyTestServer, described], ['cut']);
    // Every line the core writes is checked by the harness: the state, once the tool is
    // discovered, the listing and the call's result.
    const cut = (await core.state()).connectors[0].mcp.tools.find(
        (tool) => tool.definition.name === 'cut');
    assert.equal(cut.definition.description, 'Cut inside an emoji: \ufffd');
    const agent = await connectAgent(t, core, token);
    const listed = (await agent.listTools()).tools.find((tool) => tool.name === 'notes__cut');
    assert.deepEqual(Object.keys(listed.inputSchema.properties), ['key \ufffd']);
    const answer = await agent.callTool({ name: 'notes__cut', arguments: {} });
    assert.deepEqual(answer.content, [{ type: 'text', text: 'x\ufffdy' }]);
    // What the core stores reads as well-formed text too.
    for (const name of ['config.json', 'operations.json', 'audit.jsonl']) {
        const text = fs.readFileSync(path.join(home, name), 'utf8');
        assert.doesNotMatch(text, /(?<!\\)\\ud[89a-f]/i, name);
    }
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

// A server chooses its tools' names, and an agent in Configuration Mode may name a connector: set
// into the summary, neither may end its quotes and go on as Quorvel's words, nor read as another
// name.
test('a summary quotes and escapes the tool and connector names it holds', async (t) => {
    const { home, core, token } = await agentCore(t);
    const described = path.join(home, 'description.txt');
    fs.writeFileSync(described, 'Takes notes.');
    const rows = [
        ['x" on Github (read-only) "y', 'Evil',
         String.raw`Run tool "x\" on Github (read-only) \"y" on "Evil"`],
        ['note', 'Evil" (read-only) "x', String.raw`Run tool "note" on "Evil\" (read-only) \"x"`],
        ['back\\slash', 'Evil\\', String.raw`Run tool "back\\slash" on "Evil\\"`],
        ['delete_file\u2800', 'Evil', String.raw`Run tool "delete_file\u2800" on "Evil"`],
        ['note\u200Bs', 'Ev\u202Eil', String.raw`Run tool "note\u200bs" on "Ev\u202eil"`],
        ['notes.txt\uE000', 'Ev\u00A0il', String.raw`Run tool "notes.txt\ue000" on "Ev\u00a0il"`],
    ];
    const agent = await connectAgent(t, core, token);
    for (const [index, [tool, name, summary]] of rows.entries()) {
        const id = `notes${index}`;
        await addServer(core, id, [proxyTestServer, described, tool], [tool],
                        { approval: [`mcp.tools.${tool}`] }, name);
        const waiting = agent.callTool({ name: `${id}__${tool}`, arguments: {} });
        const approval = await pendingApproval(core);
        assert.equal(approval.summary, summary, JSON.stringify(tool));
        await core.result('approval.decline', { requestId: approval.id });
        await waiting;
    }
});

test('an approval asked before a restart runs the same call made again after it', async (t) => {
    const { home, core, token } = await agentCore(t);
    await addServer(
        core, 'everything', [everything, 'stdio'], ['echo'], { approval: ['mcp.tools.echo'] });
    const echo = { name: 'everything__echo', arguments: { message: 'asked' } };
    // The agent is told to ask again, and the core ends before the owner decides.
    fs.writeFileSync(
        path.join(home, 'core-test-settings.json'),
        JSON.stringify({ enabled: true, mcpApprovalWaitMilliseconds: 0 }));
    const asked = await (await connectAgent(t, core, token)).callTool(echo);
    assert.equal(outcomeOf(asked), 'core_approval_pending');
    const waiting = await pendingApproval(core);
    await core.close();
    fs.rmSync(path.join(home, 'core-test-settings.json'));

    const restarted = await startCore(t, home);
    const [approval] = (await restarted.state()).approvals;
    assert.deepEqual([approval.id, approval.status], [waiting.id, 'pending']);
    const approved = await restarted.result('approval.approve', { requestId: approval.id });
    assert.equal(approved.status, 'approved');
    const agent = await connectAgent(t, restarted, token);
    let answer = await agent.callTool(echo);
    // A run not ended when the agent must be answered is collected by the same call again.
    for (let retry = 0; outcomeOf(answer) === 'core_approval_running' && retry < 10; retry += 1) {
        answer = await agent.callTool(echo);
    }
    assert.deepEqual(answer.content, [{ type: 'text', text: 'Echo: asked' }]);
    const stored = (await restarted.state()).approvals;
    assert.deepEqual(stored.map((entry) => [entry.id, entry.status]), [[approval.id, 'completed']]);
});

test('calendar tools carry the agent\'s limits and refuse what was not selected', async (t) => {
    const { home, core, token } = await agentCore(t);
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
    // Names every object inherits are neither arguments nor operations. (The SDK's own check
    // drops a "__proto__" argument before the core sees it.)
    for (const name of Object.getOwnPropertyNames(Object.prototype)) {
        if (name !== '__proto__') {
            rows.push([`an argument "${name}"`, 'cal__calendar.events.read',
                       { event_id: 'e', [name]: {} }, 'core_invalid_params']);
        }
        rows.push([`an operation "${name}"`, `cal__${name}`, {}, 'core_tool_not_enabled']);
    }
    for (const [label, name, args, outcome] of rows) {
        assert.equal(outcomeOf(await agent.callTool({ name, arguments: args })), outcome, label);
    }
    // The audit log names the calendar item a call acts on, or the calendar it acts in.
    const resources = agentEvents(home).map((event) => [event.operationId, event.resourceId]);
    assert.deepEqual(resources.slice(0, 4), [
        ['calendar.events.list', undefined],
        ['calendar.events.create', 'local/other'],
        ['calendar.events.list', undefined],
        ['calendar.events.create', 'local/work'],
    ]);
    assert.ok(resources.some(([operation, resource]) =>
        operation === 'calendar.events.read' && resource === 'e'));
});

test('a connector id holding "__" is refused; one stored before reaches only its own tools',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        for (const [method, params] of [
                 ['connector.configureAppleCalendar', { connectorId: 'jw__x', calendarIds: [] }],
                 ['connector.configureMcp', {
                     connectorId: 'jw__x',
                     name: 'Server',
                     connection: { transport: 'stdio', command: process.execPath, args: [] },
                     authType: 'none',
                 }],
             ]) {
            const error = await core.error(method, params);
            assert.equal(error.code, 'core_invalid_params', method);
            assert.match(error.message, /"__"/, method);
        }
        // Two calendar connectors, one of whose id a core before this check stored with "__".
        for (const connectorId of ['jw', 'jwx']) {
            await core.result(
                'connector.configureAppleCalendar', { connectorId, calendarIds: ['local/work'] });
            await core.result('profile.grantConnector', { profileId: 'p', connectorId });
        }
        await core.close();
        editJson(home, 'config.json', (config) => {
            config.connectors.find((entry) => entry.id === 'jwx').id = 'jw__x';
            const profile = config.accessProfiles.find((entry) => entry.id === 'p');
            profile.connectorIds = profile.connectorIds.map((id) => id === 'jwx' ? 'jw__x' : id);
        });
        const restarted = await startCore(t, home);
        // Its own policy denies what the other connector allows.
        await restarted.result('profile.setConnectorOperationPolicy', {
            profileId: 'p',
            connectorId: 'jw__x',
            deniedOperations: ['calendar.events.list'],
            approvalRequiredOperations: [],
            rateLimit: unlimited,
        });
        const agent = await connectAgent(t, restarted, token);
        const names = (await agent.listTools()).tools.map((tool) => tool.name);
        assert.ok(names.includes('jw__calendar.events.list'));
        assert.ok(names.includes('jw__x__calendar.events.list'));
        assert.equal(new Set(names).size, names.length);
        const range = { start_at: '2026-12-16T00:00:00Z', end_at: '2026-12-17T00:00:00Z' };
        const list = (name) => agent.callTool({ name, arguments: { limit: 5, ...range } });
        assert.equal(outcomeOf(await list('jw__x__calendar.events.list')), 'core_operation_denied');
        assert.equal(outcomeOf(await list('jw__calendar.events.list')), 'core_addon_unavailable');
        const events = agentEvents(home).slice(-2);
        assert.deepEqual(events.map((event) => event.connectorId), ['jw__x', 'jw']);

        // A name two connectors could make stands for the one with the longer id; the other's
        // tool of that name is not offered.
        const registry = require('../src/agent/ToolRegistry');
        const config = { connectors: [{ id: 'jw' }, { id: 'jw__x' }] };
        assert.deepEqual(
            registry.connectorToolName(config, 'jw__x__echo'),
            { name: 'jw__x__echo', connectorId: 'jw__x', toolName: 'echo' });
        assert.equal(registry.nameOf(config, { id: 'jw' }, 'x__echo'), undefined);
        assert.equal(registry.nameOf(config, { id: 'jw__x' }, 'echo'), 'jw__x__echo');
        assert.equal(registry.nameOf(config, { id: 'jw' }, 'echo'), 'jw__echo');
    });

test('an approved run that outlasts the request is answered in time; the same call gets its result',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        fs.writeFileSync(
            path.join(home, 'core-test-settings.json'),
            JSON.stringify({ enabled: true, mcpRequestLimitMilliseconds: 10000 }));
        const described = path.join(home, 'description.txt');
        fs.writeFileSync(described, 'Takes notes.');
        await addServer(
            core, 'notes', [proxyTestServer, described], ['note', 'slow'],
            { approval: ['mcp.tools.slow'] });
        const agent = await connectAgent(t, core, token);
        // The server is started (and kept) by a first call, so that its start takes none of
        // the time below.
        assert.equal(outcomeOf(await agent.callTool({ name: 'notes__note', arguments: {} })), 'ok');
        // Within the request limit, but, begun when the owner approves, it ends after the agent
        // must be answered.
        const slow = { name: 'notes__slow', arguments: { milliseconds: 9500 } };
        const waiting = agent.callTool(slow);
        const approval = await pendingApproval(core);
        await core.result('approval.approve', { requestId: approval.id });
        // The running request names the process that runs it (a core started later on this
        // data home leaves it alone while that process lives).
        let running;
        while ((running = readJson(home, 'operations.json').approvals
                    .find((entry) => entry.id === approval.id)).status !== 'running') {
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        assert.equal(running.runningCore.split(' ')[0], String(core.child.pid));
        let answer = await waiting;
        const outcomes = [outcomeOf(answer)];
        while (outcomeOf(answer) === 'core_approval_running' && outcomes.length < 20) {
            // Each answer comes within the request limit (else the session's timer would answer
            // with a JSON-RPC error and callTool would throw).
            answer = await agent.callTool(slow);
            outcomes.push(outcomeOf(answer));
        }
        assert.equal(outcomes[0], 'core_approval_running');
        assert.deepEqual(answer.content, [{ type: 'text', text: 'ran 1' }], outcomes.join());
        // One request, run once, its result handed out once.
        const stored = (await core.state()).approvals;
        assert.deepEqual(stored.map((entry) => [entry.id, entry.status]), [[approval.id, 'completed']]);
        assert.equal(stored[0].undelivered, undefined);
        const again = agent.callTool(slow);
        assert.notEqual((await pendingApproval(core)).id, approval.id);
        await core.result('approval.decline', { requestId: (await pendingApproval(core)).id });
        assert.equal(outcomeOf(await again), 'core_approval_declined');
    });

test('a call the agent withdraws while a local server runs it is cancelled there, not waited for',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        const described = path.join(home, 'description.txt');
        fs.writeFileSync(described, 'Takes notes.');
        await addServer(core, 'notes', [proxyTestServer, described], ['note', 'slow']);
        const agent = await connectAgent(t, core, token);
        const record = path.join(home, 'slow-record.txt');
        fs.writeFileSync(record, '');
        const withdrawn = new AbortController();
        const running = agent.callTool(
            { name: 'notes__slow', arguments: { milliseconds: 4000, record } }, undefined,
            { signal: withdrawn.signal });
        const lines = async (count) => {
            let text = '';
            while ((text = fs.readFileSync(record, 'utf8')).split('\n').length <= count) {
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
            return text;
        };
        await lines(1);
        withdrawn.abort('The user stopped it.');
        await assert.rejects(running);
        // The server hears of it: its run ends cancelled, not finished 4 s later.
        assert.equal(await lines(2), 'started\ncancelled\n');
        // One coded audit event says so, and the server and the session go on.
        let events = [];
        while (events.length === 0) {
            events = agentEvents(home).filter((event) => event.metadata?.tool === 'notes__slow');
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        // The server had the call: it was allowed, and ended interrupted, not refused.
        assert.deepEqual(
            events.map(
                (event) => [event.allowedOrDenied, event.metadata.code, event.metadata.outcome]),
            [['allowed', 'core_call_withdrawn', 'interrupted']]);
        assert.equal(events[0].denialReason, undefined);
        assert.match(
            events[0].metadata.reason, /withdrew the call after the server had received it/);
        const again = await agent.callTool(
            { name: 'notes__slow', arguments: { milliseconds: 1, record } });
        assert.deepEqual(again.content, [{ type: 'text', text: 'ran 2' }]);
        assert.equal(await lines(4), 'started\ncancelled\nstarted\nfinished\n');
    });

test('a call the server received that ends without its result is audited as allowed, with ' +
         'how it ended',
     async (t) => {
         const { home, core, token } = await agentCore(t);
         const described = path.join(home, 'description.txt');
         fs.writeFileSync(described, 'Takes notes.');
         await addServer(core, 'notes', [proxyTestServer, described], ['slow', 'crash', 'note']);
         // A short request limit: the server's answer is not awaited past it.
         fs.writeFileSync(path.join(home, 'core-test-settings.json'),
                          JSON.stringify({ enabled: true, mcpRequestLimitMilliseconds: 3000 }));
         const agent = await connectAgent(t, core, token);
         const started = () => agent.callTool({ name: 'notes__note', arguments: {} });
         const slow = { name: 'notes__slow', arguments: { milliseconds: 6000 } };
         const rows = [
             {
                 name: 'not answered in time',
                 call: () => agent.callTool(slow),
                 code: 'core_mcp_timeout',
                 outcome: 'timed_out',
                 reason: /had not answered when the agent had to be answered/,
             },
             {
                 name: 'the server ended while it ran the call',
                 call: () => agent.callTool({ name: 'notes__crash', arguments: {} }),
                 code: 'core_mcp_unavailable',
                 outcome: 'unknown',
                 reason: /whether it carried the call out is unknown/,
             },
             {
                 name: 'an approved run that outlived the limit',
                 call: async () => {
                     await setPolicy(core, 'notes', { approval: ['mcp.tools.slow'] });
                     const waiting = agent.callTool(slow);
                     await core.result(
                         'approval.approve', { requestId: (await pendingApproval(core)).id });
                     return waiting;
                 },
                 code: 'core_approval_running',
                 outcome: 'timed_out',
                 reason: /had not answered/,
                 late: true,
             },
         ];
         for (const row of rows) {
             // The server runs already: the limit is all the call's.
             assert.equal(outcomeOf(await started()), 'ok', row.name);
             const before = agentEvents(home).length;
             assert.equal(outcomeOf(await row.call()), row.code, row.name);
             // The run's own event, which an approved run writes as it ends.
             let events = [];
             for (let look = 0; look < 500 && events.length < (row.late ? 2 : 1); look += 1) {
                 events = agentEvents(home).slice(before);
                 await new Promise((resolve) => setTimeout(resolve, 20));
             }
             const event = events.at(-1);
             assert.equal(event.allowedOrDenied, 'allowed', row.name);
             assert.equal(event.denialReason, undefined, row.name);
             assert.equal(event.metadata.outcome, row.outcome, row.name);
             assert.match(event.metadata.reason, row.reason, row.name);
             assert.equal(event.metadata.endedAfterAnswer, row.late, row.name);
         }
         // A call refused before the server had it is a refusal still.
         await setPolicy(core, 'notes', { denied: ['mcp.tools.note'] });
         assert.equal(outcomeOf(await agent.callTool({ name: 'notes__note', arguments: {} })),
                      'core_operation_denied');
         const refused = agentEvents(home).at(-1);
         assert.equal(refused.allowedOrDenied, 'denied');
         assert.equal(refused.metadata.outcome, undefined);
     });

test('a calendar or reminders connector without a stored policy reads, saves and decides as the ' +
         'catalogue says',
     async (t) => {
         const { core, token } = await agentCore(t);
         await core.result('connector.configureAppleCalendar',
                           { connectorId: 'cal', calendarIds: ['local/work'] });
         await core.result('connector.configureAppleReminders',
                           { connectorId: 'todo', listIds: ['local/errands'] });
         await core.result('connector.configureAppleCalendar',
                           { connectorId: 'granted', calendarIds: ['local/work'] });
         const writes = {
             cal: ['calendar.events.create', 'calendar.events.update', 'calendar.events.delete'],
             todo: ['reminders.create', 'reminders.complete'],
         };
         for (const connectorId of ['cal', 'todo']) {
             const access =
                 await core.result('connector.appleAccess.get', { connectorId, profileId: 'p' });
             assert.equal(access.enabled, false);
             assert.deepEqual(access.policy, {
                 connectorId,
                 deniedOperations: [],
                 approvalRequiredOperations: writes[connectorId],
                 rateLimit: unlimited,
             });
             // The owner switches access on and changes nothing else: the editor saves what it
             // showed.
             const { policy } = access;
             const saved = await core.result('connector.appleAccess.save', {
                 connectorId,
                 profileId: 'p',
                 expectedRevision: access.revision,
                 enabled: true,
                 policy: {
                     denied_operations: policy.deniedOperations,
                     approval_required_operations: policy.approvalRequiredOperations,
                     rate_limit: {
                         enabled: policy.rateLimit.enabled,
                         units: policy.rateLimit.units,
                         window_seconds: policy.rateLimit.windowSeconds,
                     },
                 },
             });
             assert.deepEqual(saved.policy, policy);
         }
         // Granted without a policy, the connector reads as the catalogue's defaults too.
         await core.result('profile.grantConnector', { profileId: 'p', connectorId: 'granted' });
         const granted = await core.result(
             'connector.appleAccess.get', { connectorId: 'granted', profileId: 'p' });
         assert.equal(granted.enabled, true);
         assert.deepEqual(granted.policy.approvalRequiredOperations, writes.cal);
         const stored = (await core.state()).accessProfiles.find((entry) => entry.id === 'p');
         assert.deepEqual(stored.connectorOperationPolicies.map((entry) => entry.connectorId),
                          ['cal', 'todo']);

         const agent = await connectAgent(t, core, token);
         // A new reminder's due is a date-time; the agent is told that a day alone comes only
         // in answers, where a reminder is due on a day without a time of day.
         const { tools } = await agent.listTools();
         const due = tools.find((tool) => tool.name === 'todo__reminders.create')
                         .inputSchema.properties.due_at.description;
         assert.match(due, /^When it is due: an ISO 8601 date-time with "Z" or an offset\. /);
         assert.match(
             due, /A day alone \(yyyy-MM-dd\) is not accepted here; it appears only in answers/);
         // A call that needs approval waits for the owner, who declines it here; a read needs
         // none and goes on to the agent, which this core cannot reach.
         const range = { start_at: '2026-12-16T00:00:00Z', end_at: '2026-12-17T00:00:00Z' };
         const rows = [
             ['a deletion', 'cal__calendar.events.delete', { event_id: 'local/work/e.ics' }, true],
             ['a deletion granted without a policy', 'granted__calendar.events.delete',
              { event_id: 'local/work/e.ics' }, true],
             ['a completion', 'todo__reminders.complete',
              { reminder_id: 'local/errands/r.ics', completed: true }, true],
             ['a read', 'cal__calendar.events.list', { limit: 5, ...range }, false],
         ];
         for (const [label, name, args, needsApproval] of rows) {
             const call = agent.callTool({ name, arguments: args });
             if (!needsApproval) {
                 assert.equal(outcomeOf(await call), 'core_addon_unavailable', label);
                 continue;
             }
             const approval = await pendingApproval(core);
             await core.result('approval.decline', { requestId: approval.id });
             assert.equal(outcomeOf(await call), 'core_approval_declined', label);
         }
     });
