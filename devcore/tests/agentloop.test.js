'use strict';

// The loop an agent and the owner go through: a call the owner must approve waits for the
// decision and runs once with exactly the approved input; the owner's rate limits hold across
// restarts; and every step lands in the audit log as the screens read it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');

const { editJson, makeHome, startCore } = require('./support/CoreHarness');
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

        const steps = auditOf(home)
                          .filter((event) => event.resourceId === approval.id ||
                              event.resourceId === second.id)
                          .map((event) => [
                              event.action, event.actor, event.allowedOrDenied,
                              event.resourceId === approval.id ? 'first' : 'second',
                              event.metadata?.code ?? null
                          ]);
        assert.deepEqual(steps, [
            ['approval_request_create', 'mcp-client', 'allowed', 'first', null],
            ['approval.approve', 'owner', 'allowed', 'first', null],
            ['tools/call', 'mcp-client', 'allowed', 'first', null],
            ['approval_request_create', 'mcp-client', 'allowed', 'second', null],
            ['approval.decline', 'owner', 'allowed', 'second', null],
            ['tools/call', 'mcp-client', 'denied', 'second', 'core_approval_declined'],
        ]);
        // The owner's decisions name the folder as the agent's steps do.
        for (const event of auditOf(home).filter((entry) => entry.interface === 'mcp' ||
                 entry.action.startsWith('approval.'))) {
            assert.equal(event.rootId, 'sample', event.action);
        }
        for (const event of auditOf(home).filter((entry) => entry.interface === 'mcp')) {
            assert.equal(event.accessProfileId, 'p');
            assert.equal(event.accessCredentialId, credential.id);
            assert.equal(event.rootId, 'sample');
        }
    });

test('a call not decided in time names its approval; the same call again runs under it once',
    async (t) => {
        const { core, token } =
            await prepare(t, { settings: { mcpRequestLimitMilliseconds: 1200 } });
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
    });

test('an approval left running by a core that ended is failed and never runs again',
    async (t) => {
        const { home, core, token } =
            await prepare(t, { settings: { mcpRequestLimitMilliseconds: 1200 } });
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
        assert.equal(stored.result, null);
        const again = await read(await agentOf(t, restarted, token), 'Welcome.md');
        assert.match(again.content[0].text, /^core_approval_pending: /);
        assert.ok(!again.content[0].text.includes(approval.id));
    });

test('an approval that lapses is expired and nothing runs under it', async (t) => {
    const { core, token } = await prepare(
        t, { settings: { mcpRequestLimitMilliseconds: 1200, approvalLifetimeMilliseconds: 400 } });
    await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
    const agent = await agentOf(t, core, token);
    const answer = await read(agent, 'Welcome.md');
    assert.match(answer.content[0].text, /^core_approval_expired: /);
    const [approval] = (await core.state()).approvals;
    assert.equal(approval.status, 'expired');
    assert.equal(
        (await core.error('approval.approve', { requestId: approval.id })).code,
        'core_invalid_transition');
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

test('an approval whose folder grant was revoked before the call came again never runs',
    async (t) => {
        const { core, token } =
            await prepare(t, { settings: { mcpRequestLimitMilliseconds: 1200 } });
        await core.result('profile.setRootOperationPolicy', folderPolicy(['filesystem.read']));
        const agent = await agentOf(t, core, token);
        assert.match((await read(agent, 'Welcome.md')).content[0].text, /^core_approval_pending: /);
        const [approval] = (await core.state()).approvals;
        await core.result('approval.approve', { requestId: approval.id });
        await core.result('profile.revokeRoot', { profileId: 'p', rootId: 'sample' });
        const again = await read(agent, 'Welcome.md');
        assert.match(again.content[0].text, /^core_root_not_granted: /);
        const stored = (await core.state()).approvals.find((entry) => entry.id === approval.id);
        assert.equal(stored.status, 'approved');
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
        const { RateWindow, budgetsOf } = require('../src/RateWindow');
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

test('a call over several used-up limits is told the time that every one of them allows',
    (t) => {
        const { RateWindow } = require('../src/RateWindow');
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

test('the window counts what a plain count of every record does, in any order and of any age',
    (t) => {
        const { RateWindow } = require('../src/RateWindow');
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
                limit: { enabled: true, units: 20 + random(2000), windowSeconds: windows[random(4)] },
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
