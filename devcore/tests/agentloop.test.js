'use strict';

// The loop an agent and the owner go through: a call the owner must approve waits for the
// decision and runs once with exactly the approved input; the owner's rate limits hold across
// restarts; and every step lands in the audit log as the screens read it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');

const { editJson, makeHome, readJson, seedJson, startCore } = require('./support/CoreHarness');
const { CoreTransport, bridge } = require('./support/McpAgent');

function knobs(home, settings) {
    fs.writeFileSync(
        path.join(home, 'core-test-settings.json'), JSON.stringify({ enabled: true, ...settings }));
}

async function prepare(t, { home = makeHome(t), settings } = {}) {
    if (settings) {
        knobs(home, settings);
    }
    const core = await startCore(t, home);
    await core.result(
        'setup.readOnly', { profileId: 'p', name: 'Agent', source: { kind: 'sample' } });
    await core.result('setup.enableLocalStdio', {});
    const { credential, token } = await core.result(
        'setup.issueCredential', { id: 'p-credential', name: 'Agent setup', accessProfileId: 'p' });
    const sample = (await core.state()).roots.find((root) => root.id === 'sample').path;
    return { home, core, credential, token, sample };
}

async function agentOf(t, core, token) {
    const opened = await core.call('mcp.open', { token }, bridge);
    assert.equal(opened.ok, true, JSON.stringify(opened.error));
    const client = new Client({ name: 'loop-agent', version: '1.0.0' });
    await client.connect(new CoreTransport(core));
    t.after(() => client.close());
    return client;
}

const unlimited = { enabled: false, units: 100, windowSeconds: 60 };

function folderPolicy(approval, rateLimit = unlimited) {
    return {
        profileId: 'p',
        rootId: 'sample',
        deniedOperations: [],
        approvalRequiredOperations: approval,
        rateLimit,
    };
}

function auditOf(home) {
    return fs.readFileSync(path.join(home, 'audit.jsonl'), 'utf8')
        .trim()
        .split('\n')
        .map((line) => JSON.parse(line));
}

async function pendingApproval(core) {
    for (let attempt = 0; attempt < 200; attempt += 1) {
        const found = (await core.state()).approvals.find((entry) => entry.status === 'pending');
        if (found) {
            return found;
        }
        await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error('no pending approval');
}

const read = (client, file) =>
    client.callTool({ name: 'read_file', arguments: { rootId: 'sample', path: file } });

test('a read the owner must approve waits, runs once when approved, and never when declined',
    async (t) => {
        const { home, core, credential, token, sample } = await prepare(t);
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        const agent = await agentOf(t, core, token);

        const waiting = read(agent, 'Welcome.md');
        const approval = await pendingApproval(core);
        const changed = await core.event('state.changed');
        assert.deepEqual(changed.payload, {});
        const welcome = fs.realpathSync(path.join(sample, 'Welcome.md'));
        assert.deepEqual(
            {
                accessProfileId: approval.accessProfileId,
                actor: approval.actor,
                originalInterface: approval.originalInterface,
                toolName: approval.toolName,
                operationId: approval.operationId,
                rootId: approval.rootId,
                requestedPath: approval.requestedPath,
                resolvedPath: approval.resolvedPath,
                input: approval.input,
                result: approval.result,
            },
            {
                accessProfileId: 'p',
                actor: 'mcp-client',
                originalInterface: 'mcp',
                toolName: 'read_file',
                operationId: 'filesystem.read',
                rootId: 'sample',
                requestedPath: 'Welcome.md',
                resolvedPath: welcome,
                input: { rootId: 'sample', path: 'Welcome.md' },
                result: null,
            });
        assert.match(approval.inputFingerprint, /^sha256:[0-9a-f]{64}$/);
        assert.match(approval.summary, /Welcome\.md/);
        assert.ok(Date.parse(approval.expiresAt) > Date.now());

        await core.result('approval.approve', { requestId: approval.id });
        const delivered = await waiting;
        assert.equal(delivered.isError, undefined);
        assert.match(delivered.content[0].text, /^# Welcome to Quorvel/);
        let stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
        assert.equal(stored.status, 'completed');
        assert.deepEqual(stored.result, { content: delivered.content });

        // Another input is another request; declined, it gets a coded refusal and no data.
        fs.writeFileSync(path.join(sample, 'secret.md'), 'for the owner only');
        const refused = read(agent, 'secret.md');
        const second = await pendingApproval(core);
        assert.notEqual(second.id, approval.id);
        assert.notEqual(second.inputFingerprint, approval.inputFingerprint);
        await core.result('approval.decline', { requestId: second.id });
        const answer = await refused;
        assert.equal(answer.isError, true);
        assert.match(answer.content[0].text, /^core_approval_declined: /);
        assert.ok(!JSON.stringify(answer).includes('for the owner only'));
        stored = (await core.state()).approvals.find((entry) => entry.id === second.id);
        assert.equal(stored.status, 'declined');
        assert.equal(stored.result, null);

        const ofApproval = (event) => event.metadata?.approvalId === approval.id ? 'first' :
            event.metadata?.approvalId === second.id ? 'second' : undefined;
        const events = auditOf(home).filter((event) => ofApproval(event) !== undefined);
        const steps = events.map((event) => [
            event.action, event.actor, event.allowedOrDenied, ofApproval(event),
            event.operationId ?? null, event.metadata.code ?? null, event.denialReason ?? null
        ]);
        // The agent's steps are of the operation; the owner's decisions are the owner's own
        // actions, with the operation asked for in metadata.
        assert.deepEqual(steps, [
            ['approval_request_create', 'mcp-client', 'allowed', 'first', 'filesystem.read', null,
             null],
            ['approval.approve', 'owner', 'allowed', 'first', null, null, null],
            ['tools/call', 'mcp-client', 'allowed', 'first', 'filesystem.read', null, null],
            ['approval_request_create', 'mcp-client', 'allowed', 'second', 'filesystem.read', null,
             null],
            ['approval.decline', 'owner', 'allowed', 'second', null, null, null],
            ['tools/call', 'mcp-client', 'denied', 'second', 'filesystem.read',
             'core_approval_declined', 'Declined by the owner.'],
        ]);
        for (const event of events) {
            // Every row names the folder and, as its resource, the path the agent asked for;
            // never the request's id.
            assert.equal(event.rootId, 'sample', event.action);
            assert.equal(event.resourceId, undefined, event.action);
            assert.equal(
                event.requestedPath, ofApproval(event) === 'first' ? 'Welcome.md' : 'secret.md',
                event.action);
            if (event.actor === 'owner') {
                assert.equal(event.metadata.operationId, 'filesystem.read');
                assert.equal(event.accessProfileId, 'p');
            }
        }
        for (const event of auditOf(home).filter((entry) => entry.interface === 'mcp')) {
            assert.equal(event.accessProfileId, 'p');
            assert.equal(event.accessCredentialId, credential.id);
            assert.equal(event.rootId, 'sample');
        }
    });

// The path is the agent's to choose: set into the summary, it may not end its quotes and go on
// as Quorvel's words ("in Documents"), nor read as another path.
// An app shows the audit log live: an agent's allowed call changes no state file, and is
// announced all the same, so that the owner's setup sees its first request at once.
test('an agent\'s call that changes nothing but the audit log is announced', async (t) => {
    const { core, token } = await prepare(t);
    const agent = await agentOf(t, core, token);
    // What the setup announced has been written by the time a later read is answered.
    await core.state();
    core.lines = core.lines.filter(
        (line) => !(line.type === 'event' && line.event === 'state.changed'));

    const answer = await read(agent, 'Welcome.md');
    assert.equal(answer.isError, undefined, JSON.stringify(answer).slice(0, 300));
    assert.deepEqual((await core.event('state.changed')).payload, {});
    const audit = (await core.state()).audit;
    assert.ok(
        audit.some((event) => event.action === 'tools/call' && event.allowedOrDenied === 'allowed'),
        JSON.stringify(audit.map((event) => event.action)));
});

test('a summary quotes and escapes the path it names', async (t) => {
    const { core, token, sample } = await prepare(t);
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    const agent = await agentOf(t, core, token);
    const rows = [
        ['a.md" in Documents "b.md', String.raw`"a.md\" in Documents \"b.md"`],
        ['back\\slash.md', String.raw`"back\\slash.md"`],
        ['notes.md\u2800', String.raw`"notes.md\u2800"`],
        ['no\u200Btes.md', String.raw`"no\u200btes.md"`],
        ['notes.md\uE000', String.raw`"notes.md\ue000"`],
        ['report\u202Edm.exe', String.raw`"report\u202edm.exe"`],
    ];
    for (const [name, quoted] of rows) {
        fs.writeFileSync(path.join(sample, name), 'text');
        const waiting = read(agent, name);
        const approval = await pendingApproval(core);
        assert.equal(approval.summary, `Read a file: ${quoted} in "Sample folder"`, name);
        await core.result('approval.decline', { requestId: approval.id });
        await waiting;
    }
});

test('a call not decided in time names its approval; the same call again runs under it once',
    async (t) => {
        const { home, core, token } =
            await prepare(t, { settings: { mcpApprovalWaitMilliseconds: 0 } });
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        const agent = await agentOf(t, core, token);

        const first = await read(agent, 'Welcome.md');
        assert.equal(first.isError, true);
        const named = /^core_approval_pending: .*"([0-9a-f-]{36})"/.exec(first.content[0].text);
        assert.ok(named, first.content[0].text);
        const again = await read(agent, 'Welcome.md');
        assert.match(again.content[0].text, new RegExp(`"${named[1]}"`));
        assert.equal((await core.state()).approvals.length, 1);

        await core.result('approval.approve', { requestId: named[1] });
        const ran = await read(agent, 'Welcome.md');
        assert.match(ran.content[0].text, /^# Welcome to Quorvel/);
        // Run once: the next identical call is a new request.
        const afterwards = await read(agent, 'Welcome.md');
        assert.match(afterwards.content[0].text, /^core_approval_pending: /);
        assert.ok(!afterwards.content[0].text.includes(named[1]));
        const approvals = (await core.state()).approvals;
        assert.deepEqual(
            approvals.map((entry) => entry.status).sort(), ['completed', 'pending']);
        // Each call has its one audit event, the ones answered "pending" too.
        const calls = auditOf(home).filter((event) => event.action === 'tools/call');
        assert.deepEqual(
            calls.map((event) => [event.allowedOrDenied, event.metadata.code ?? null]), [
                ['denied', 'core_approval_pending'],
                ['denied', 'core_approval_pending'],
                ['allowed', null],
                ['denied', 'core_approval_pending'],
            ]);
        assert.equal(calls[0].metadata.approvalId, named[1]);
        assert.equal(calls[0].requestedPath, 'Welcome.md');
        assert.match(calls[0].denialReason, /not decided/);
    });

test('an approval left running by a core that ended is failed and never runs again',
    async (t) => {
        const { home, core, token } =
            await prepare(t, { settings: { mcpApprovalWaitMilliseconds: 0 } });
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        const agent = await agentOf(t, core, token);
        assert.match((await read(agent, 'Welcome.md')).content[0].text, /^core_approval_pending: /);
        const [approval] = (await core.state()).approvals;
        await core.result('approval.approve', { requestId: approval.id });
        await core.close();
        // As a core killed during the one run leaves it.
        editJson(home, 'operations.json', (operations) => {
            operations.approvals[0].status = 'running';
        });

        const restarted = await startCore(t, home);
        const [stored] = (await restarted.state()).approvals;
        assert.equal(stored.status, 'failed');
        assert.equal(stored.error.code, 'core_approval_interrupted');
        const interrupted =
            auditOf(home).filter((event) => event.action === 'approval_request_interrupt');
        assert.equal(interrupted.length, 1);
        assert.equal(interrupted[0].metadata.approvalId, approval.id);
        assert.equal(interrupted[0].allowedOrDenied, 'denied');
        assert.equal(interrupted[0].requestedPath, 'Welcome.md');
        assert.equal(stored.result, null);
        const again = await read(await agentOf(t, restarted, token), 'Welcome.md');
        assert.match(again.content[0].text, /^core_approval_pending: /);
        assert.ok(!again.content[0].text.includes(approval.id));
    });

test('an approval that lapses is expired and nothing runs under it', async (t) => {
    const { home, core, token } = await prepare(
        t, { settings: { approvalLifetimeMilliseconds: 400 } });
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    const agent = await agentOf(t, core, token);
    const answer = await read(agent, 'Welcome.md');
    assert.match(answer.content[0].text, /^core_approval_expired: /);
    const [approval] = (await core.state()).approvals;
    assert.equal(approval.status, 'expired');
    assert.equal(
        (await core.error('approval.approve', { requestId: approval.id })).code,
        'core_invalid_transition');
    const steps = auditOf(home)
                      .filter((event) => event.metadata?.approvalId === approval.id)
                      .map((event) => [event.action, event.allowedOrDenied, event.denialReason]);
    assert.deepEqual(steps, [
        ['approval_request_create', 'allowed', undefined],
        ['approval_request_expire', 'denied', 'Nobody decided on the request before it expired.'],
        ['tools/call', 'denied', 'Nobody decided on the request before it expired.'],
    ]);
});

test('nothing runs once the credential, the folder grant or the MCP gate is gone', async (t) => {
    const rows = [
        {
            name: 'credential revoked',
            revoke: (core, credential) =>
                core.result('credential.revoke', { credentialId: credential.id }),
            code: 'core_credential_revoked',
        },
        {
            name: 'folder grant revoked',
            revoke: (core) =>
                core.result('profile.revokeRoot', { profileId: 'p', rootId: 'sample' }),
            code: 'core_root_not_granted',
        },
        {
            name: 'stdio MCP switched off',
            revoke: (core) =>
                core.result('network.set', { update: { mcp: { stdio_enabled: false } } }),
            code: 'core_mcp_stdio_disabled',
        },
    ];
    for (const row of rows) {
        const { core, credential, token } = await prepare(t);
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        const agent = await agentOf(t, core, token);
        const waiting = read(agent, 'Welcome.md');
        const approval = await pendingApproval(core);
        await row.revoke(core, credential);
        await core.call('approval.approve', { requestId: approval.id });
        const answer = await waiting;
        assert.equal(answer.isError, true, row.name);
        assert.match(answer.content[0].text, new RegExp(`^${row.code}: `), row.name);
        assert.ok(!answer.content[0].text.includes('Welcome to Quorvel'), row.name);
        const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
        assert.notEqual(stored.status, 'completed', row.name);
        assert.equal(stored.result, null, row.name);
        await core.close();
    }
});

test('an approval whose folder grant was revoked before the call came again is withdrawn',
    async (t) => {
        const { core, token } =
            await prepare(t, { settings: { mcpApprovalWaitMilliseconds: 0 } });
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        const agent = await agentOf(t, core, token);
        assert.match((await read(agent, 'Welcome.md')).content[0].text, /^core_approval_pending: /);
        const [approval] = (await core.state()).approvals;
        await core.result('approval.approve', { requestId: approval.id });
        await core.result('profile.revokeRoot', { profileId: 'p', rootId: 'sample' });
        const again = await read(agent, 'Welcome.md');
        assert.match(again.content[0].text, /^core_root_not_granted: /);
        const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
        assert.equal(stored.status, 'canceled');
        assert.equal(stored.error.code, 'core_approval_withdrawn');
        assert.equal(stored.result, null);
    });

test('rate limits of the profile and of the folder hold, also after a restart', async (t) => {
    const { home, core, token } = await prepare(t);
    await core.result(
        'profile.setRateLimit',
        { profileId: 'p', rateLimit: { enabled: true, units: 3, windowSeconds: 3600 } });
    const agent = await agentOf(t, core, token);
    for (let call = 0; call < 3; call += 1) {
        assert.equal((await read(agent, 'Welcome.md')).isError, undefined, `call ${call}`);
    }
    const over = await read(agent, 'Welcome.md');
    assert.equal(over.isError, true);
    assert.match(
        over.content[0].text,
        new RegExp('^core_rate_limited: The rate limit of the profile \\(3 units per 1 hour\\) ' +
            'is used up; the next call may come at \\d{4}-\\d\\d-\\d\\dT'));
    const denied = auditOf(home).at(-1);
    assert.equal(denied.allowedOrDenied, 'denied');
    assert.equal(denied.metadata.code, 'core_rate_limited');
    assert.equal(denied.metadata.limit, 'profile');
    assert.ok(Date.parse(denied.metadata.retryAt) > Date.now() + 3500 * 1000);
    // A time on the day of the call, and a date with it when the window ends on a later day
    // (a call made in the last hour of a day): the core's day, which the harness starts with
    // TZ=UTC whatever the zone of this process.
    const until = new Date(denied.metadata.retryAt).toISOString();
    const time = until.slice(11, 16);
    const sameDay = until.slice(0, 10) === new Date(denied.timestamp).toISOString().slice(0, 10);
    const clock = sameDay ? time : `${until.slice(0, 10)} ${time}`;
    assert.equal(
        denied.denialReason, `The profile's rate limit of 3 per hour is used up until ${clock}.`);

    await core.close();
    const restarted = await startCore(t, home);
    const again = await agentOf(t, restarted, token);
    assert.match((await read(again, 'Welcome.md')).content[0].text, /^core_rate_limited: /);

    // The folder's own limit, over a window short enough to slide.
    await restarted.result(
        'profile.setRateLimit',
        { profileId: 'p', rateLimit: { enabled: false, units: 3, windowSeconds: 3600 } });
    await restarted.result(
        'profile.setRootOperationPolicy',
        folderPolicy([], { enabled: true, units: 2, windowSeconds: 1 }));
    assert.equal((await read(again, 'Welcome.md')).isError, undefined);
    assert.equal((await read(again, 'Welcome.md')).isError, undefined);
    const folderOver = await read(again, 'Welcome.md');
    assert.match(folderOver.content[0].text, /^core_rate_limited: The rate limit of the folder /);
    await new Promise((resolve) => setTimeout(resolve, 1100));
    assert.equal((await read(again, 'Welcome.md')).isError, undefined);
});

test('a listing that stops at its cap says so', async (t) => {
    const { core, token, sample } = await prepare(t);
    const crowded = path.join(sample, 'crowded');
    fs.mkdirSync(crowded);
    for (let index = 0; index < 1003; index += 1) {
        fs.writeFileSync(path.join(crowded, `file-${String(index).padStart(4, '0')}.txt`), '');
    }
    const agent = await agentOf(t, core, token);
    const listed = await agent.callTool(
        { name: 'list_folder', arguments: { rootId: 'sample', path: 'crowded' } });
    const lines = listed.content[0].text.split('\n');
    assert.equal(lines.length, 1001);
    assert.equal(lines[999], 'file-0999.txt');
    assert.equal(lines[1000], '[The listing stops at 1000 entries: 3 more are not listed.]');
});

// No connector tool is served yet; the window charges a connector's own budget the same way.
test('a connector\'s own limit is charged beside the profile\'s, with the time it frees',
    (t) => {
        const { RateWindow, budgetsOf } = require('../src/store/RateWindow');
        const home = makeHome(t);
        let now = Date.parse('2030-01-01T00:00:00.000Z');
        const profile = {
            id: 'p',
            rateLimit: { enabled: true, units: 100, windowSeconds: 60 },
            rootOperationPolicies: [],
            connectorOperationPolicies: [{
                connectorId: 'mail',
                rateLimit: { enabled: true, units: 6, windowSeconds: 60 },
            }],
        };
        const config = { rateLimitDefaults: { root: unlimited, connector: unlimited } };
        const budgets = budgetsOf(config, profile, { connectorId: 'mail', resourceName: 'Mail' });
        const window = new RateWindow(home, { clock: () => now, withLock: (work) => work() });
        assert.equal(window.charge(budgets, 5), null);
        now += 10 * 1000;
        const over = window.charge(budgets, 5);
        assert.equal(over.budget.name, 'the connector "Mail"');
        assert.equal(over.retryAt, Date.parse('2030-01-01T00:01:00.000Z'));
        // Another core on the same data home sees the charge.
        const other = new RateWindow(home, { clock: () => now, withLock: (work) => work() });
        assert.equal(other.charge(budgets, 5).budget.key, 'connector:p:mail');
        now = Date.parse('2030-01-01T00:01:00.001Z');
        assert.equal(other.charge(budgets, 5), null);
    });

// The core in this process, so that a file-system call can be made to fail exactly where a race
// would make it fail. Its lines are read as the broker reads them.
async function inProcessCore(t) {
    const { DevelopmentCore } = require('../src/DevelopmentCore');
    const { Addon } = require('../src/Addon');
    const home = makeHome(t);
    const token = 'bootstrap-token-for-in-process-tests-0123';
    const lines = [];
    let wake = () => {};
    const core = new DevelopmentCore({
        environment: { QUORVEL_CORE_BOOTSTRAP_TOKEN: token },
        dataHome: home,
        addon: new Addon(undefined, 'No addon in this test.'),
        output: (line) => {
            lines.push(JSON.parse(line));
            wake();
        },
        exit: () => {},
        clock: () => Date.now(),
    });
    core.receive(JSON.stringify({ protocol: 2, type: 'handshake', token }));
    assert.equal(lines.shift().event, 'core.ready');
    let next = 0;
    const call = async (method, params, clientKind = 'desktop') => {
        const id = `in-process-${next += 1}`;
        core.receive(JSON.stringify({
            protocol: 2, type: 'request', id, method, params, client_kind: clientKind,
            client_id: 'in-process-client',
        }));
        for (;;) {
            const index = lines.findIndex((line) => line.id === id);
            if (index >= 0) {
                const [response] = lines.splice(index, 1);
                assert.equal(response.ok, true, `${method}: ${JSON.stringify(response.error)}`);
                return response.result;
            }
            await new Promise((resolve) => {
                wake = resolve;
            });
        }
    };
    await call('setup.readOnly', { profileId: 'p', name: 'Agent', source: { kind: 'sample' } });
    await call('setup.enableLocalStdio', {});
    const { token: agentToken } = await call(
        'setup.issueCredential', { id: 'p-credential', name: 'Agent', accessProfileId: 'p' });
    await call('mcp.open', { token: agentToken }, 'mcp_stdio');
    const sample = (await call('core.state.get', {})).roots.find((root) => root.id === 'sample');
    let callId = 0;
    const tool = async (name, args) => {
        const message = {
            jsonrpc: '2.0', id: (callId += 1), method: 'tools/call', params: { name, arguments: args }
        };
        const { messages } = await call('mcp.message', { message }, 'mcp_stdio');
        return messages.find((entry) => entry.id === message.id);
    };
    return { home, sample: sample.path, tool, call };
}

test('a call that meets an unexpected failure gets one coded answer and one audit event',
    async (t) => {
        const { home, sample, tool } = await inProcessCore(t);
        fs.symlinkSync('Welcome.md', path.join(sample, 'link.md'));
        const internalPath = '/proc/self/fd/19/sub';
        const failing = (name) => {
            const original = fs[name];
            return {
                name,
                start() {
                    fs[name] = () => {
                        const error = new Error(`EINVAL: invalid argument, ${name} '${internalPath}'`);
                        error.code = 'EINVAL';
                        throw error;
                    };
                },
                stop() {
                    fs[name] = original;
                },
            };
        };
        const rows = [
            // The link changed between its look and its read, as in a swap race.
            { fault: failing('readlinkSync'), path: 'link.md', code: 'core_path_not_found' },
            // Anything else the core did not expect.
            { fault: failing('readSync'), path: 'Welcome.md', code: 'core_internal_error' },
            { fault: failing('fstatSync'), path: 'Welcome.md', code: 'core_internal_error' },
        ];
        for (const row of rows) {
            const before = auditOf(home).length;
            row.fault.start();
            let answer;
            try {
                answer = await tool('read_file', { rootId: 'sample', path: row.path });
            } finally {
                row.fault.stop();
            }
            const label = row.fault.name;
            assert.equal(answer.error, undefined, `${label}: ${JSON.stringify(answer)}`);
            assert.equal(answer.result.isError, true, label);
            assert.match(answer.result.content[0].text, new RegExp(`^${row.code}: `), label);
            assert.ok(!JSON.stringify(answer).includes('/proc/'), label);
            const events = auditOf(home).slice(before);
            assert.deepEqual(
                events.map((event) => [event.action, event.allowedOrDenied, event.metadata.code]),
                [['tools/call', 'denied', row.code]], label);
            assert.equal(typeof events[0].denialReason, 'string', label);
        }
        // And the session goes on.
        const read = await tool('read_file', { rootId: 'sample', path: 'link.md' });
        assert.match(read.result.content[0].text, /^# Welcome to Quorvel/);
    });

test('a call counts once however often it is made again under one request; probes count',
    async (t) => {
        const { core, token } =
            await prepare(t, { settings: { mcpApprovalWaitMilliseconds: 0 } });
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        await core.result(
            'profile.setRateLimit',
            { profileId: 'p', rateLimit: { enabled: true, units: 3, windowSeconds: 3600 } });
        const agent = await agentOf(t, core, token);
        for (let retry = 0; retry < 3; retry += 1) {
            const answer = await read(agent, 'Welcome.md');
            assert.match(answer.content[0].text, /^core_approval_pending: /, `retry ${retry}`);
        }
        const [approval] = (await core.state()).approvals;
        await core.result('approval.approve', { requestId: approval.id });
        const ran = await read(agent, 'Welcome.md');
        assert.match(ran.content[0].text, /^# Welcome to Quorvel/);
        // Two paths that lead nowhere use up the rest of the limit.
        for (const missing of ['missing-1.md', 'missing-2.md']) {
            const answer = await read(agent, missing);
            assert.match(answer.content[0].text, /^core_path_not_found: /, missing);
        }
        const over = await read(agent, 'another.md');
        assert.match(over.content[0].text, /^core_rate_limited: /);
    });

test('a withdrawn call, an ended session and a revoked credential withdraw their request',
    async (t) => {
        const rows = [
            {
                name: 'notifications/cancelled',
                withdraw: (core) => core.call('mcp.message', {
                    message: {
                        jsonrpc: '2.0',
                        method: 'notifications/cancelled',
                        params: { requestId: 'waiting', reason: 'The user stopped it.' },
                    },
                }, bridge),
            },
            {
                name: 'session ended',
                withdraw: (core) => core.call('client.disconnect', {}, bridge),
            },
            {
                name: 'credential revoked',
                withdraw: (core, credential) =>
                    core.result('credential.revoke', { credentialId: credential.id }),
            },
            {
                name: 'profile removed',
                withdraw: (core) => core.result('profile.remove', { profileId: 'p' }),
            },
        ];
        for (const row of rows) {
            const { home, core, credential, token } = await prepare(t);
            await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
            assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true, row.name);
            const asked = core.request('mcp.message', {
                message: {
                    jsonrpc: '2.0',
                    id: 'waiting',
                    method: 'tools/call',
                    params: { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } },
                },
            }, bridge);
            const approval = await pendingApproval(core);
            await row.withdraw(core, credential);
            const answered = await core.response(asked);
            assert.equal(answered.ok, true, row.name);
            // A withdrawn call is answered with nothing; the others with their refusal.
            const messages = answered.result.messages;
            if (row.name === 'credential revoked' || row.name === 'profile removed') {
                assert.match(messages[0].result.content[0].text, /^core_credential_revoked: /);
            } else {
                assert.deepEqual(messages, [], row.name);
            }
            const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
            assert.equal(stored.status, 'canceled', row.name);
            assert.equal(stored.error.code, 'core_approval_withdrawn', row.name);
            assert.equal(
                (await core.error('approval.approve', { requestId: approval.id })).code,
                'core_invalid_transition', row.name);
            const steps = auditOf(home)
                              .filter((event) => event.metadata?.approvalId === approval.id)
                              .map((event) => [event.action, event.allowedOrDenied]);
            assert.deepEqual(steps, [
                ['approval_request_create', 'allowed'],
                ['approval_request_withdraw', 'denied'],
                ['tools/call', 'denied'],
            ], row.name);
            await core.close();
        }
    });

// Request ids are the agent's to choose: 0 and "" withdraw their call like any other, and an
// id whose call was withdrawn may name the next request, which gets its own answer.
test('a call is withdrawn whatever its id, and its id may be used again', async (t) => {
    const { core, token } = await prepare(t);
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    assert.equal((await core.call('mcp.open', { token }, bridge)).ok, true);
    const message =
        (body) => core.call('mcp.message', { message: { jsonrpc: '2.0', ...body } }, bridge);
    for (const id of [0, '', 'waiting', 7]) {
        const label = JSON.stringify(id);
        const asked = core.request('mcp.message', {
            message: {
                jsonrpc: '2.0',
                id,
                method: 'tools/call',
                params: { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } },
            },
        }, bridge);
        const approval = await pendingApproval(core);
        const cancelled = await message(
            { method: 'notifications/cancelled', params: { requestId: id, reason: 'Stopped.' } });
        assert.equal(cancelled.ok, true, label);
        const answered = await core.response(asked);
        assert.deepEqual(answered.result.messages, [], label);
        const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
        assert.equal(stored.status, 'canceled', label);
        assert.equal(
            (await core.error('approval.approve', { requestId: approval.id })).code,
            'core_invalid_transition', label);
        const again = await message({ id, method: 'ping' });
        assert.deepEqual(again.result.messages, [{ jsonrpc: '2.0', id, result: {} }], label);
    }
    // A withdrawal that names no request out withdraws nothing else.
    const asked = core.request('mcp.message', {
        message: {
            jsonrpc: '2.0',
            id: 1,
            method: 'tools/call',
            params: { name: 'read_file', arguments: { rootId: 'sample', path: 'Welcome.md' } },
        },
    }, bridge);
    const approval = await pendingApproval(core);
    // Nor one that names, by chance, a number the core may use for a request of its own.
    const others = ['1', ...Array.from({ length: 32 }, (_, n) => n).filter((n) => n !== 1)];
    for (const requestId of others) {
        const withdrawn = await message(
            { method: 'notifications/cancelled', params: { requestId, reason: 'Stopped.' } });
        assert.deepEqual(withdrawn.result.messages, [], JSON.stringify(requestId));
    }
    await core.result('approval.approve', { requestId: approval.id });
    const ran = await core.response(asked);
    assert.match(ran.result.messages[0].result.content[0].text, /^# Welcome to Quorvel/);
});

test('a call over several used-up limits is told the time that every one of them allows',
    (t) => {
        const { RateWindow } = require('../src/store/RateWindow');
        let now = Date.parse('2030-01-01T00:00:00.000Z');
        const window =
            new RateWindow(makeHome(t), { clock: () => now, withLock: (work) => work() });
        const budgets = [
            { key: 'profile:p', limit: { enabled: true, units: 2, windowSeconds: 60 }, name: 'p' },
            { key: 'root:p:r', limit: { enabled: true, units: 2, windowSeconds: 3600 }, name: 'r' },
        ];
        assert.equal(window.charge(budgets, 1), null);
        assert.equal(window.charge(budgets, 1), null);
        now += 10 * 1000;
        // The profile's limit frees a unit after a minute, the folder's only after an hour.
        const over = window.charge(budgets, 1);
        assert.equal(over.budget.name, 'r');
        assert.equal(over.retryAt, Date.parse('2030-01-01T01:00:00.000Z'));
    });

// A charge held for its call's audit event: taken back only once the core that made it is gone
// and the audit log does not hold the event, and only once, whichever core comes next.
test('a held charge is taken back only when its core is gone and its event was never written',
    (t) => {
        const { RateWindow } = require('../src/store/RateWindow');
        const { eventsIn } = require('../src/agent/RateCharge');
        const home = makeHome(t);
        const stat = fs.readFileSync('/proc/self/stat', 'utf8');
        const live = `${process.pid} ${stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]}`;
        const gone = '2147483646 12345';
        const audit = path.join(home, 'audit.jsonl');
        const event = (id) => `${JSON.stringify({ eventId: id, action: 'tools/call' })}\n`;
        // Events before a charge's `from` are not its own.
        fs.writeFileSync(audit, event('before'));
        const from = fs.statSync(audit).size;
        fs.appendFileSync(audit, event('recorded'));
        const now = Date.parse('2030-01-01T00:00:00.000Z');
        const held = (id, by) =>
            JSON.stringify({ at: now - 1000, units: 1, keys: ['a'], event: id, by, from });
        const rows = [
            { name: 'gone, its event written', line: held('recorded', gone), kept: true },
            { name: 'gone, its event never written', line: held('never', gone), kept: false },
            { name: 'gone, its event written before it', line: held('before', gone), kept: false },
            { name: 'still running', line: held('running', live), kept: true },
            {
                name: 'gone, marked as recorded',
                line: `${held('marked', gone)}\n${JSON.stringify({ settled: 'marked' })}`,
                kept: true,
            },
        ];
        fs.writeFileSync(
            path.join(home, 'rate-usage.jsonl'), `${rows.map((row) => row.line).join('\n')}\n`);
        const kept = rows.filter((row) => row.kept).length;
        const budgets =
            [{ key: 'a', limit: { enabled: true, units: kept + 1, windowSeconds: 3600 } }];
        const windowOf = () => new RateWindow(home, {
            clock: () => now, withLock: (work) => work(),
            auditLength: () => fs.statSync(audit).size,
            recorded: (ids, start) => eventsIn(audit, ids, start),
        });
        // The one unit left fits: every charge taken back is counted so, and no other.
        assert.equal(windowOf().charge(budgets, 1), null);
        assert.notEqual(windowOf().charge(budgets, 1), null);
        const lines = fs.readFileSync(path.join(home, 'rate-usage.jsonl'), 'utf8').trim()
            .split('\n').map((line) => JSON.parse(line));
        const takenBack = lines.filter((line) => line.units < 0).map((line) => line.settled);
        assert.deepEqual(takenBack.sort(), ['before', 'never']);
    });

test('the window counts what a plain count of every record does, in any order and of any age',
    (t) => {
        const { RateWindow } = require('../src/store/RateWindow');
        // A small generator with a seed, so that a failure can be run again.
        let seed = 20301;
        const random = (below) => {
            seed = (seed * 1103515245 + 12345) % 2147483648;
            return seed % below;
        };
        const home = makeHome(t);
        const day = 24 * 3600 * 1000;
        let now = Date.parse('2030-01-01T00:00:00.000Z');
        const kept = [];
        // Old records, some beyond the longest window, written by another core in any order.
        const lines = [];
        for (let index = 0; index < 3000; index += 1) {
            const record = {
                at: now - random(40 * day),
                units: 1 + random(3),
                keys: [['a'], ['b'], ['a', 'b']][random(3)],
            };
            kept.push(record);
            lines.push(JSON.stringify(record));
        }
        fs.writeFileSync(path.join(home, 'rate-usage.jsonl'), `${lines.join('\n')}\n`);
        const window = new RateWindow(home, { clock: () => now, withLock: (work) => work() });
        const windows = [60, 3600, 7 * 24 * 3600, 30 * 24 * 3600];
        for (let step = 0; step < 400; step += 1) {
            now += random(6 * 3600 * 1000);
            const budgets = ['a', 'b'].slice(0, 1 + random(2)).map((key) => ({
                key,
                limit: {
                    enabled: true, units: 20 + random(2000), windowSeconds: windows[random(4)]
                },
            }));
            const units = 1 + random(3);
            // The plain count: the budget whose next call fits last, or none.
            let expected = null;
            for (const budget of budgets) {
                const start = now - budget.limit.windowSeconds * 1000;
                const charged = kept.filter((record) => record.at > start &&
                    record.keys.includes(budget.key)).sort((a, b) => a.at - b.at);
                let used = charged.reduce((sum, record) => sum + record.units, 0);
                if (used + units <= budget.limit.units) {
                    continue;
                }
                let retryAt = now + budget.limit.windowSeconds * 1000;
                for (const record of charged) {
                    used -= record.units;
                    if (used + units <= budget.limit.units) {
                        retryAt = record.at + budget.limit.windowSeconds * 1000;
                        break;
                    }
                }
                if (expected === null || retryAt > expected.retryAt) {
                    expected = { key: budget.key, retryAt };
                }
            }
            const refusal = window.charge(budgets, units);
            assert.deepEqual(
                refusal && { key: refusal.budget.key, retryAt: refusal.retryAt }, expected,
                `step ${step} (seed 20301)`);
            if (refusal === null) {
                kept.push({ at: now, units, keys: budgets.map((budget) => budget.key) });
            }
        }
    });

// A finished approval request as a core stores it, finished `hoursAgo` hours ago.
function finishedApproval(index, hoursAgo, fields = {}) {
    const at = new Date(Date.now() - hoursAgo * 3600 * 1000).toISOString();
    return {
        id: `finished-${index}`,
        status: 'declined',
        createdAt: at,
        updatedAt: at,
        expiresAt: at,
        decidedAt: at,
        accessProfileId: 'p',
        accessCredentialId: 'p-credential',
        actor: 'mcp-client',
        originalInterface: 'mcp',
        targetType: 'root',
        toolName: 'read_file',
        operationId: 'filesystem.read',
        connectorId: null,
        rootId: 'sample',
        resourceId: null,
        requestedPath: `file-${index}.md`,
        resolvedPath: null,
        summary: `Read file: "file-${index}.md" in Sample folder`,
        input: { rootId: 'sample', path: `file-${index}.md` },
        inputFingerprint: `sha256:${String(index).padStart(64, '0')}`,
        result: null,
        error: null,
        ...fields,
    };
}

test('what an approval request keeps is bounded, whatever the agent sends', async (t) => {
    const { core, token, home } =
        await prepare(t, { settings: { mcpApprovalWaitMilliseconds: 0 } });
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    const agent = await agentOf(t, core, token);

    // A path as long as the kernel takes: kept whole, its summary cut, and the call still finds
    // its request by the whole input.
    const longPath = `${'./'.repeat(2040)}Welcome.md`;
    const first = await read(agent, longPath);
    assert.match(first.content[0].text, /^core_approval_pending: /);
    const [approval] = (await core.state()).approvals;
    assert.equal(approval.requestedPath, longPath);
    assert.ok(approval.summary.length < 1100, approval.summary.length);
    assert.match(approval.summary, /more characters cut\]$/);
    assert.deepEqual(approval.input, { rootId: 'sample', path: longPath });
    assert.match((await read(agent, longPath)).content[0].text, new RegExp(approval.id));

    // A path too long to walk is refused before the owner is asked, and nothing is kept of it
    // (an input too large to keep is refused as well: see agentpath.test.js).
    const hugePath = `${'./'.repeat(520000)}Welcome.md`;
    const huge = await read(agent, hugePath);
    assert.equal(huge.isError, true);
    assert.match(huge.content[0].text, /^core_path_too_long: /);
    const state = await core.state();
    assert.deepEqual(state.approvals.map((entry) => entry.id), [approval.id]);
    assert.ok(fs.statSync(path.join(home, 'operations.json')).size < 64 * 1024);
    const denied = auditOf(home).at(-1);
    assert.equal(denied.allowedOrDenied, 'denied');
    assert.equal(denied.metadata.code, 'core_path_too_long');
});

test('an approved result reaches the agent whole and is kept cut', async (t) => {
    const { core, token, sample, home } = await prepare(t);
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    const text = 'All work and no play. '.repeat(20000);
    fs.writeFileSync(path.join(sample, 'Large.md'), text);
    const agent = await agentOf(t, core, token);
    const waiting = read(agent, 'Large.md');
    const approval = await pendingApproval(core);
    await core.result('approval.approve', { requestId: approval.id });
    assert.equal((await waiting).content[0].text, text);

    const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
    assert.equal(stored.status, 'completed');
    assert.ok(JSON.stringify(stored.result).length < 5000, JSON.stringify(stored.result).length);
    assert.match(stored.result.content[0].text, /^All work and no play\. .*more characters cut\]$/);
    assert.deepEqual(stored.input, { rootId: 'sample', path: 'Large.md' });
    assert.ok(fs.statSync(path.join(home, 'operations.json')).size < 64 * 1024);
});

test('a credential has at most 16 approval requests open at once', async (t) => {
    const { core, token, home, credential } =
        await prepare(t, { settings: { mcpApprovalWaitMilliseconds: 0 } });
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    const expiresAt = new Date(Date.now() + 3600 * 1000).toISOString();
    editJson(home, 'operations.json', (operations) => {
        operations.approvals = Array.from({ length: 16 }, (_, index) => ({
            ...finishedApproval(index, 0),
            status: index % 2 ? 'pending' : 'approved',
            accessCredentialId: credential.id,
            expiresAt,
        }));
    });
    const agent = await agentOf(t, core, token);
    const over = await read(agent, 'Welcome.md');
    assert.match(over.content[0].text, /^core_approval_limit: 16 approval requests /);
    assert.equal((await core.state()).approvals.length, 16);
    // A decision makes room.
    await core.result('approval.decline', { requestId: 'finished-1' });
    assert.match((await read(agent, 'Welcome.md')).content[0].text, /^core_approval_pending: /);
});

test('finished approval requests are removed a day after they finished', async (t) => {
    const home = makeHome(t);
    const hour = 3600 * 1000;
    const approvals = [
        finishedApproval('old', 25),
        finishedApproval('recent', 23),
        // Lapsed a day ago while no core ran: removed at once, never shown as pending.
        {...finishedApproval('lapsed', 30), status: 'pending',
            expiresAt: new Date(Date.now() - 25 * hour).toISOString(), decidedAt: null },
        // Finished before what a finished request keeps was bounded.
        {...finishedApproval('large', 1), status: 'completed',
            result: { content: [{ type: 'text', text: 'x'.repeat(100000) }] } },
        // Open ones stay, however old (one asked for by the app: this data home holds no agent
        // credential an agent's request could still be made under).
        {...finishedApproval('open', 0.5), status: 'pending', originalInterface: 'desktop',
            expiresAt: new Date(Date.now() + hour).toISOString(), decidedAt: null },
    ];
    // Beyond the count that is kept, the oldest finished ones go first.
    for (let index = 0; index < 9999; index += 1) {
        approvals.push(finishedApproval(index, 23.5 + index / 100000));
    }
    seedJson(home, 'operations.json', { approvals });
    const core = await startCore(t, home);
    // The state shows every open request and the newest finished ones.
    const shown = (await core.state()).approvals;
    assert.equal(shown.length, 51);
    assert.deepEqual(shown.slice(0, 4).map((entry) => entry.id),
        ['finished-open', 'finished-large', 'finished-recent', 'finished-0']);
    assert.equal(shown.at(-1).id, 'finished-47');

    // The open request stays in the operations file; the finished ones kept went to their
    // history, each once.
    assert.deepEqual(readJson(home, 'operations.json').approvals.map((entry) => entry.id),
                     ['finished-open']);
    const stored = fs.readFileSync(path.join(home, 'approvals-finished.jsonl'), 'utf8')
                       .split('\n').filter((line) => line !== '')
                       .map((line) => JSON.parse(line)[1]);
    const ids = new Set(stored.map((entry) => entry.id));
    for (const id of ['finished-old', 'finished-lapsed', 'finished-9998', 'finished-open']) {
        assert.ok(!ids.has(id), id);
    }
    for (const id of ['finished-recent', 'finished-large', 'finished-9997']) {
        assert.ok(ids.has(id), id);
    }
    assert.equal(stored.length, 10000);
    assert.equal(ids.size, 10000);
    const large = stored.find((entry) => entry.id === 'finished-large');
    assert.ok(JSON.stringify(large.result).length < 5000);
});

test('a core that starts on the data home leaves the runs of a live core alone', async (t) => {
    const home = makeHome(t);
    const first = await startCore(t, home);
    const { pid } = first.child;
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const startTime = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
    await first.state();
    editJson(home, 'operations.json', (operations) => {
        operations.approvals = [
            {...finishedApproval('live', 0), status: 'running',
                runningCore: `${pid} ${startTime}` },
            {...finishedApproval('gone', 0), status: 'running', runningCore: '2147483646 12345' },
            {...finishedApproval('unnamed', 0), status: 'running' },
        ];
    });

    const second = await startCore(t, home);
    const statuses = async (core) => Object.fromEntries(
        (await core.state()).approvals.map((entry) => [entry.id, entry.status]));
    assert.deepEqual(await statuses(second), {
        'finished-live': 'running',
        'finished-gone': 'failed',
        'finished-unnamed': 'failed',
    });

    // Once the core running it is gone, its run is interrupted at the next request.
    first.kill();
    await first.exited;
    const after = (await second.state()).approvals.find((entry) => entry.id === 'finished-live');
    assert.equal(after.status, 'failed');
    assert.equal(after.error.code, 'core_approval_interrupted');
});
