'use strict';

// The one path of an agent's call, tried while the owner changes what the agent may reach:
// rights taken away while a call waits, starts or runs stop it, and nothing it would have
// returned reaches the agent; requests that wait are withdrawn with the access they asked
// under; every run, and every call, ends in one audit event.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { makeHome, startCore } = require('./support/CoreHarness');
const { agentCore, bridge, connectAgent, outcomeOf } = require('./support/McpAgent');

const proxyTestServer = path.join(__dirname, 'support', 'ProxyTestServer.js');
const unlimited = { enabled: false, units: 100, windowSeconds: 60 };
const cli = { clientKind: 'cli' };

function knobs(home, settings) {
    fs.writeFileSync(
        path.join(home, 'core-test-settings.json'), JSON.stringify({ enabled: true, ...settings }));
}

function setPolicy(core, connectorId, { denied = [], approval = [], rateLimit = unlimited } = {}) {
    return core.result('profile.setConnectorOperationPolicy', {
        profileId: 'p', connectorId, deniedOperations: denied,
        approvalRequiredOperations: approval, rateLimit,
    });
}

function folderPolicy(core, { denied = [], approval = [], rateLimit = unlimited } = {}) {
    return core.result('profile.setRootOperationPolicy', {
        profileId: 'p', rootId: 'sample', deniedOperations: denied,
        approvalRequiredOperations: approval, rateLimit,
    });
}

// The local test server as the connector "notes", its tools "note" and "slow" enabled and
// granted to "p" under `policy`; the file its slow tool records its runs in.
async function addNotes(core, home, policy = {}) {
    const described = path.join(home, 'description.txt');
    fs.writeFileSync(described, 'Takes notes.');
    await core.result('connector.configureMcp', {
        connectorId: 'notes',
        name: 'Notes',
        connection: { transport: 'stdio', command: process.execPath, args: [proxyTestServer, described] },
        authType: 'none',
        displayCategory: 'localApps',
    });
    let connector = (await core.state()).connectors.find((entry) => entry.id === 'notes');
    await core.result('connector.reviewLocalMcpLaunch', {
        connectorId: 'notes', fingerprint: connector.mcp.localLaunchReview.fingerprint, approved: true,
    });
    connector = await core.result('connector.discoverMcp', { connectorId: 'notes' });
    await core.result('connector.reviewMcp', {
        connectorId: 'notes',
        reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'selected',
        tools: connector.mcp.tools.filter((tool) => ['note', 'slow'].includes(tool.definition.name))
                   .map((tool) => ({ name: tool.definition.name, fingerprint: tool.fingerprint })),
    });
    await core.result('profile.grantConnector', { profileId: 'p', connectorId: 'notes' });
    await setPolicy(core, 'notes', policy);
    const record = path.join(home, 'record.txt');
    fs.writeFileSync(record, '');
    return { described, record };
}

async function until(what, look) {
    for (let attempt = 0; attempt < 600; attempt += 1) {
        const found = await look();
        if (found) {
            return found;
        }
        await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error(`never: ${what}`);
}

const linesOf = (record) => fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);

function auditOf(home) {
    return fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8').trim().split('\n')
        .map((line) => JSON.parse(line));
}

const callsOf = (home, tool) => auditOf(home).filter(
    (event) => event.action === 'tools/call' && event.metadata?.tool === tool);

const pendingOf = (core) => until('a pending request', async () =>
    (await core.state()).approvals.find((entry) => entry.status === 'pending'));

// The owner's ways of taking an agent's right away, and the code the agent is then refused with.
const takings = [
    {
        name: 'credential revoked',
        take: (core) => core.result('credential.revoke', { credentialId: 'p-credential' }),
        code: 'core_credential_revoked',
    },
    {
        name: 'connector taken back',
        take: (core) =>
            core.result('profile.revokeConnector', { profileId: 'p', connectorId: 'notes' }),
        code: 'core_connector_not_granted',
    },
    {
        name: 'stdio MCP switched off',
        take: (core) => core.result('network.set', { update: { mcp: { stdio_enabled: false } } }),
        code: 'core_mcp_stdio_disabled',
    },
    {
        name: 'tool denied',
        take: (core) => setPolicy(core, 'notes', { denied: ['mcp.tools.slow'] }),
        code: 'core_operation_denied',
    },
];

test('a call whose right is taken away while its server starts or its tool runs is stopped ' +
    'there, refused, and audited once as denied', async (t) => {
    for (const row of takings) {
        for (const moment of ['starting', 'running']) {
            const label = `${row.name} while ${moment}`;
            const { home, core, token } = await agentCore(t);
            const { described, record } = await addNotes(core, home);
            if (moment === 'starting') {
                fs.writeFileSync(`${described}.start`,
                                 JSON.stringify({ milliseconds: 1500, record }));
            }
            const agent = await connectAgent(t, core, token);
            const calling = agent.callTool(
                { name: 'notes__slow', arguments: { milliseconds: 4000, record } });
            await until(label, () => linesOf(record).includes(
                moment === 'starting' ? 'launched' : 'started'));
            await row.take(core);
            const answer = await calling;
            assert.equal(outcomeOf(answer), row.code, label);
            assert.ok(!answer.content[0].text.includes('ran '), label);
            if (moment === 'running') {
                // The server was told to stop, rather than left to finish.
                await until(label, () => linesOf(record).includes('cancelled'));
                assert.deepEqual(linesOf(record), ['started', 'cancelled'], label);
            }
            const events = callsOf(home, 'notes__slow');
            assert.deepEqual(events.map((event) => [event.allowedOrDenied, event.metadata.code]),
                             [['denied', row.code]], label);
            await core.close();
            if (moment === 'starting') {
                // The tool never ran at all.
                assert.ok(!linesOf(record).includes('started'), label);
            }
        }
    }
});

// A server slow to start takes from the time its call has, not beside it: the call ends when the
// agent must be answered, and is audited as what the agent was told.
test('a call after a slow start gets only the time left, and is audited as it ended',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        knobs(home, { mcpRequestLimitMilliseconds: 10000 });
        const { described, record } = await addNotes(core, home);
        fs.writeFileSync(`${described}.start`, JSON.stringify({ milliseconds: 1500, record }));
        const agent = await connectAgent(t, core, token);
        // Started at 1.5 s and 8 s long: past the 9 s by which the agent must be answered, and
        // within the time it would have had again after the start.
        const answer = await agent.callTool(
            { name: 'notes__slow', arguments: { milliseconds: 8000, record } });
        assert.equal(outcomeOf(answer), 'core_mcp_timeout');
        const [event] = await until('the call audited', () => {
            const events = callsOf(home, 'notes__slow');
            return events.length > 0 && events;
        });
        assert.equal(event.metadata.code, 'core_mcp_timeout');
        assert.equal(event.metadata.outcome, 'timed_out');
        await core.close();
        assert.equal(callsOf(home, 'notes__slow').length, 1);
    });

test('an approved run and a command are stopped when their right goes while they run',
    async (t) => {
        // An approved run, after its claim.
        {
            const { home, core, token } = await agentCore(t);
            const { record } = await addNotes(core, home, { approval: ['mcp.tools.slow'] });
            const agent = await connectAgent(t, core, token);
            const calling = agent.callTool(
                { name: 'notes__slow', arguments: { milliseconds: 4000, record } });
            await core.result('approval.approve', { requestId: (await pendingOf(core)).id });
            await until('the run', () => linesOf(record).includes('started'));
            await core.result('credential.revoke', { credentialId: 'p-credential' });
            assert.equal(outcomeOf(await calling), 'core_credential_revoked');
            await until('the stop', () => linesOf(record).includes('cancelled'));
            const [approval] = (await core.state()).approvals;
            assert.equal(approval.status, 'failed');
            assert.equal(approval.error.code, 'core_credential_revoked');
            assert.deepEqual(
                callsOf(home, 'notes__slow').map((event) => event.allowedOrDenied), ['denied']);
        }
        // A command whose gate is switched off.
        {
            const { home, core, token } = await agentCore(t);
            const { record } = await addNotes(core, home);
            await core.result('network.set', { update: { cli: { enabled: true } } });
            const asked = core.request('cli.call', {
                token, connectorId: 'notes', operationId: 'mcp.tools.slow',
                arguments: { milliseconds: 4000, record },
            }, cli);
            await until('the run', () => linesOf(record).includes('started'));
            await core.result('network.set', { update: { cli: { enabled: false } } });
            const answered = await core.response(asked);
            assert.equal(answered.error?.code, 'core_cli_disabled');
            await until('the stop', () => linesOf(record).includes('cancelled'));
            assert.deepEqual(
                callsOf(home, 'notes__slow').map((event) => [event.interface, event.allowedOrDenied]),
                [['cli', 'denied']]);
        }
    });

test('an approved run that ends after its agent was answered is audited as it ends',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        // Answered 8 s into its request, the run taking 9 s of the 10 s it may.
        knobs(home, { mcpRequestLimitMilliseconds: 10000 });
        const { record } = await addNotes(core, home, { approval: ['mcp.tools.slow'] });
        const agent = await connectAgent(t, core, token);
        // The run's limit counts the server's start too: started beforehand, a loaded machine's
        // slow start cannot stop the run before its end.
        await agent.callTool({ name: 'notes__note', arguments: {} });
        const calling = agent.callTool(
            { name: 'notes__slow', arguments: { milliseconds: 9000, record } });
        const approval = await pendingOf(core);
        await core.result('approval.approve', { requestId: approval.id });
        assert.equal(outcomeOf(await calling), 'core_approval_running');
        // Nobody collects the result: the run's end is in the log all the same.
        await until('the run\'s end', () => linesOf(record).includes('finished'));
        const ran = await until('its event', () => callsOf(home, 'notes__slow').find(
            (event) => event.allowedOrDenied === 'allowed'));
        assert.equal(ran.metadata.approvalId, approval.id);
        assert.equal(ran.metadata.endedAfterAnswer, true);
    });

// Requests that wait for the owner, made by an agent or a command, and what withdrawing the
// access they asked under does to them.
const withdrawals = [
    {
        name: 'folder taken back',
        take: (core) => core.result('profile.revokeRoot', { profileId: 'p', rootId: 'sample' }),
    },
    {
        name: 'operation denied',
        take: (core) => folderPolicy(core, { denied: ['filesystem.read'] }),
    },
    {
        name: 'stdio MCP switched off',
        take: (core) => core.result('network.set', { update: { mcp: { stdio_enabled: false } } }),
    },
    {
        name: 'CLI gate switched off',
        command: true,
        take: (core) => core.result('network.set', { update: { cli: { enabled: false } } }),
    },
];

test('requests that wait are withdrawn with the access they asked under', async (t) => {
    for (const row of withdrawals) {
        for (const waiting of [true, false]) {
            const label = `${row.name}, ${waiting ? 'a call waiting' : 'nobody waiting'}`;
            const { home, core, token } = await agentCore(t);
            if (!waiting) {
                // Answered "pending" as soon as its request is made, well before any time-out.
                knobs(home, { mcpApprovalWaitMilliseconds: 0 });
            }
            await folderPolicy(core, { approval: ['filesystem.read'] });
            await core.result('network.set', { update: { cli: { enabled: true } } });
            let asked;
            if (row.command) {
                asked = core.request('cli.call', {
                    token, rootId: 'sample', operationId: 'filesystem.read',
                    arguments: { path: 'Welcome.md' },
                }, cli);
            } else {
                const agent = await connectAgent(t, core, token);
                asked = agent.callTool(
                    { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
            }
            const approval = await pendingOf(core);
            if (!waiting) {
                const answer = row.command ? (await core.response(asked)).error?.code :
                                             outcomeOf(await asked);
                assert.equal(answer, 'core_approval_pending', label);
            }
            await row.take(core);
            const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
            assert.equal(stored.status, 'canceled', label);
            assert.equal(stored.error.code, 'core_approval_withdrawn', label);
            assert.equal((await core.error('approval.approve', { requestId: approval.id })).code,
                         'core_invalid_transition', label);
            if (waiting) {
                const answer = row.command ? (await core.response(asked)).error?.code :
                                             outcomeOf(await asked);
                assert.notEqual(answer, 'ok', label);
            }
            await core.close();
        }
    }
});

test('an approval holds for the file the owner was asked about, not for its name', async (t) => {
    const moves = [
        ['replaced by a hard link', (file, other) => {
            fs.rmSync(file);
            fs.linkSync(other, file);
        }],
        ['renamed onto', (file, other) => fs.renameSync(other, file)],
    ];
    for (const [label, move] of moves) {
        const { home, core, token } = await agentCore(t);
        knobs(home, { mcpApprovalWaitMilliseconds: 0 });
        const sample = (await core.state()).roots.find((root) => root.id === 'sample').path;
        fs.writeFileSync(path.join(sample, 'note.txt'), 'the note');
        fs.writeFileSync(path.join(sample, 'other.txt'), 'something else entirely');
        await folderPolicy(core, { approval: ['filesystem.read'] });
        const agent = await connectAgent(t, core, token);
        const read = () => agent.callTool(
            { name: 'read_file', arguments: { rootId: 'sample', path: 'note.txt' } });
        assert.equal(outcomeOf(await read()), 'core_approval_pending', label);
        const approval = await pendingOf(core);
        await core.result('approval.approve', { requestId: approval.id });
        move(path.join(sample, 'note.txt'), path.join(sample, 'other.txt'));
        const answer = await read();
        assert.ok(!answer.content[0].text.includes('something else'), label);
        // The owner is asked about the file that is there now.
        assert.equal(outcomeOf(answer), 'core_approval_pending', label);
        assert.doesNotMatch(answer.content[0].text, new RegExp(approval.id), label);
        await core.close();
    }
});

test('two identical calls side by side under one approval run once and both get its result',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        const { record } = await addNotes(core, home, { approval: ['mcp.tools.slow'] });
        const agent = await connectAgent(t, core, token);
        const slow = { name: 'notes__slow', arguments: { milliseconds: 500, record } };
        const first = agent.callTool(slow);
        await pendingOf(core);
        const second = agent.callTool(slow);
        // Once the core answered a request sent after it, the second call waits too.
        await core.state();
        await core.result('approval.approve', { requestId: (await pendingOf(core)).id });
        const answers = await Promise.all([first, second]);
        assert.deepEqual(answers.map((answer) => answer.content), [
            [{ type: 'text', text: 'ran 1' }], [{ type: 'text', text: 'ran 1' }],
        ]);
        assert.deepEqual(linesOf(record), ['started', 'finished']);

        // A read, which ends at once.
        await core.result('profile.setRootOperationPolicy', {
            profileId: 'p', rootId: 'sample', deniedOperations: [],
            approvalRequiredOperations: ['filesystem.read'], rateLimit: unlimited,
        });
        const read = { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } };
        const reads = [agent.callTool(read)];
        const asked = await pendingOf(core);
        reads.push(agent.callTool(read));
        await core.state();
        await core.result('approval.approve', { requestId: asked.id });
        for (const answer of await Promise.all(reads)) {
            assert.match(answer.content[0].text, /^# Welcome to Quorvel/);
        }
    });

test('a session is told when its listing changes, whatever changed in it', async (t) => {
    const { home, core, token } = await agentCore(t);
    const other = path.join(home, '..', `${path.basename(home)}-other`);
    fs.mkdirSync(other);
    t.after(() => fs.rmSync(other, { recursive: true, force: true }));
    const root = await core.result('root.addRead', { path: other, name: 'Other' });
    await core.result('profile.grantRoot', { profileId: 'p', rootId: root.id });
    const agent = await connectAgent(t, core, token);
    const { ToolListChangedNotificationSchema } = require('@modelcontextprotocol/sdk/types.js');
    let told = 0;
    agent.setNotificationHandler(ToolListChangedNotificationSchema, () => {
        told += 1;
    });
    const before = (await agent.listTools()).tools;
    await core.result('profile.revokeRoot', { profileId: 'p', rootId: root.id });
    await until('the notification', () => told === 1);
    const after = (await agent.listTools()).tools;
    // The same names, with one folder fewer to choose from.
    assert.deepEqual(after.map((tool) => tool.name), before.map((tool) => tool.name));
    assert.deepEqual(after[0].inputSchema.properties.rootId.enum, ['sample']);

    // A server whose every tool the owner allows describes a tool anew: offered again, so told.
    const { described } = await addNotes(core, home);
    let connector = (await core.state()).connectors.find((entry) => entry.id === 'notes');
    await core.result('connector.reviewMcp', {
        connectorId: 'notes', reviewFingerprint: connector.mcpReviewFingerprint,
        accessMode: 'all', tools: [],
    });
    const listed = (await agent.listTools()).tools;
    const toldBefore = told;
    fs.writeFileSync(described, 'Takes notes, described anew.');
    connector = await core.result('connector.discoverMcp', { connectorId: 'notes' });
    await until('the notification', () => told === toldBefore + 1);
    const relisted = (await agent.listTools()).tools;
    assert.deepEqual(relisted.map((tool) => tool.name), listed.map((tool) => tool.name));
    assert.equal(relisted.find((tool) => tool.name === 'notes__note').description,
                 'Notes: Takes notes, described anew.');
});

test('a call refused before it is asked for, or unrecorded, costs nothing', async (t) => {
    const { home, core, token } = await agentCore(t);
    await addNotes(core, home, { approval: ['mcp.tools.note'] });
    // One call in all, whatever it calls.
    await core.result('profile.setRateLimit', {
        profileId: 'p', rateLimit: { enabled: true, units: 1, windowSeconds: 3600 },
    });
    const agent = await connectAgent(t, core, token);
    // Too large an input to keep for the owner.
    const large = await agent.callTool(
        { name: 'notes__note', arguments: { text: 'x'.repeat(300 * 1024) } });
    assert.equal(outcomeOf(large), 'core_approval_input_too_large');
    // The audit log cannot take the call's event.
    await folderPolicy(core, { rateLimit: { enabled: true, units: 1, windowSeconds: 3600 } });
    const log = path.join(home, 'audit.jsonl');
    fs.renameSync(log, `${log}.kept`);
    fs.mkdirSync(log);
    const unrecorded = await agent.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    assert.equal(outcomeOf(unrecorded), 'core_audit_unavailable');
    fs.rmdirSync(log);
    fs.renameSync(`${log}.kept`, log);
    // The one call the limit allows is still there.
    const read = await agent.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } });
    assert.equal(outcomeOf(read), 'ok');
});

test('a call that needs approval is charged for the event that records it, and settled',
    async (t) => {
    const home = makeHome(t);
    knobs(home, { mcpApprovalWaitMilliseconds: 0 });
    const { core, token } = await agentCore(t, undefined, home);
    await folderPolicy(core, {
        approval: ['filesystem.read'], rateLimit: { enabled: true, units: 10, windowSeconds: 3600 },
    });
    const agent = await connectAgent(t, core, token);
    const read = (file) => agent.callTool(
        { name: 'read_file', arguments: { rootId: 'sample', path: file } });
    assert.equal(outcomeOf(await read('Welcome.md')), 'core_approval_pending');
    // Refused for its path before the owner is asked: charged all the same.
    assert.equal(outcomeOf(await read('missing.md')), 'core_path_not_found');

    const usage = () => fs.readFileSync(path.join(home, 'rate-usage.jsonl'), 'utf8').trim()
        .split('\n').map((line) => JSON.parse(line));
    const charges = usage().filter((line) => line.units > 0);
    assert.equal(charges.length, 2);
    const events = new Map(auditOf(home).map((event) => [event.eventId, event]));
    assert.deepEqual(
        charges.map((charge) => {
            const event = events.get(charge.event);
            return [event?.action, event?.metadata.code];
        }),
        [['approval_request_create', undefined], ['tools/call', 'core_path_not_found']]);
    await until('both charges settled', () => {
        const settled = new Set(usage().map((line) => line.settled));
        return charges.every((charge) => settled.has(charge.event));
    });
});

// Whether process `pid` runs: neither gone nor a zombie nobody has reaped yet.
function runs(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
    } catch {
        return false;
    }
}

test('a local server ends with its core, also with one killed outright', async (t) => {
    const { home, core, token } = await agentCore(t);
    const { record } = await addNotes(core, home);
    const agent = await connectAgent(t, core, token);
    const server = (await agent.callTool({ name: 'notes__note', arguments: {} }))
                       .structuredContent.pid;
    t.after(() => {
        try {
            process.kill(server, 'SIGKILL');
        } catch {
            // Ended, as it should.
        }
    });
    agent.callTool({ name: 'notes__slow', arguments: { milliseconds: 60000, record } })
        .catch(() => {});
    await until('the run', () => linesOf(record).includes('started'));
    core.child.kill('SIGKILL');
    await core.exited;
    await until('the server\'s end', () => !runs(server));
    assert.deepEqual(linesOf(record), ['started']);
});

test('a broker that ends withdraws what its clients waited for, also across a restart',
    async (t) => {
        const { home, core, token } = await agentCore(t);
        await folderPolicy(core, { approval: ['filesystem.read', 'filesystem.list'] });
        await core.result('network.set', { update: { cli: { enabled: true } } });
        const agent = await connectAgent(t, core, token);
        agent.callTool({ name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } })
            .catch(() => {});
        core.request('cli.call', {
            token, rootId: 'sample', operationId: 'filesystem.list', arguments: {},
        }, cli);
        await until('both asked', async () => (await core.state()).approvals.length === 2);
        // The broker's line ends, as when it crashed.
        await core.close();
        const restarted = await startCore(t, home);
        const approvals = (await restarted.state()).approvals;
        assert.deepEqual(approvals.map((entry) => [entry.status, entry.error?.code]), [
            ['canceled', 'core_approval_withdrawn'], ['canceled', 'core_approval_withdrawn'],
        ]);
    });
