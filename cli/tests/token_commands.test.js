'use strict';

// quorvel-cli end to end, token-scoped commands: one operation under an agent profile's MCP
// credential, through the signed program in a test bundle, the real broker, the development core
// and the transport addon.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const { killAndWait, processesOf, run, start } = require('./support/CliHarness');
const { calendarAccount } = require('./support/CalendarAccount');
const { full, parsedOutput, surroundings, terminalMark, unseen } = require('./support/CliProgram');
const { listeningTcpSockets, pendingSignalWrapper } =
    require('../../devcore/tests/support/ProcessSurroundings');

const sampleText = '# Welcome to Quorvel\n';
const reminderConnectorId = 'apple-reminders-0a1b2c3d';

// The core's test settings in the data home: `settings`, and a method "test.hold" that is
// answered (as unknown) only after ten minutes, longer than quorvel-cli waits for any method.
function coreTestSettings(place, settings = {}) {
    fs.writeFileSync(
        path.join(place.dataHome, 'core-test-settings.json'),
        JSON.stringify({ enabled: true, delays: { 'test.hold': 600000 }, ...settings }));
}

// An agent profile "agent" granted the sample folder, with an MCP credential, set up by the
// owner through the METHOD form; `gate` is the owner's "Allow CLI commands". MCP stays off: the
// CLI gate alone governs the commands.
async function agentOfCommands(place, { gate = true, extraEnvironment = {} } = {}) {
    const environment = (extra = {}) => place.environment({ ...extraEnvironment, ...extra });
    const owner = async (method, params) => parsedOutput(await run(
        full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
        environment()));
    // A client that waits all along keeps one core running, as the app does: the broker would
    // stop it after each command, and start another for the next.
    fs.mkdirSync(place.dataHome, { mode: 0o700 });
    coreTestSettings(place);
    const holder = start(full.cli, ['test.hold'], environment());
    place.beforeEnd(() => {
        holder.child.kill('SIGKILL');
        return holder.finished;
    });
    await owner('setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    const { token } = await owner(
        'setup.issueCredential',
        { id: 'agent-credential', name: 'Agent CLI', accessProfileId: 'agent' });
    if (gate) {
        await owner('network.set', { update: { cli: { enabled: true } } });
    }
    // The command's output, with its audit event: each command adds exactly one. Commands run
    // one at a time, and nothing else makes such events.
    let audited = 0;
    const command = async (args, { variable = 'QUORVEL_MCP_TOKEN', given = token } = {}) => {
        const outcome = await run(full.cli, args, environment({ [variable]: given }));
        const events = commandEvents(await owner('audit.recent', { limit: 1000 }));
        assert.equal(events.length, audited + 1, `one audit event for ${args.join(' ')}`);
        audited = events.length;
        return { ...outcome, event: events.at(-1) };
    };
    return { owner, command, token, environment };
}

// The audit events of agents' calls through the CLI.
function commandEvents(events) {
    return events.filter((event) => event.action === 'tools/call' && event.interface === 'cli');
}

// The sample folder's reads wait for the owner's approval.
function readsNeedApproval(owner) {
    return owner('profile.setRootOperationPolicy', {
        profileId: 'agent',
        rootId: 'sample',
        deniedOperations: [],
        approvalRequiredOperations: ['filesystem.read'],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
}

// A command reading Welcome.md that waits for the owner to decide, and the approval it waits
// for.
async function waitingCommand(owner, environment, token) {
    await readsNeedApproval(owner);
    const waiting = start(
        full.cli, ['folder', 'sample', 'filesystem.read', '{"path":"Welcome.md"}'],
        environment({ QUORVEL_MCP_TOKEN: token }));
    let ended = false;
    waiting.finished.finally(() => (ended = true));
    const approval = await pendingApproval(owner, () => ended);
    if (!approval) {
        assert.fail(`no approval was asked for: ${(await waiting.finished).stderr}`);
    }
    return { waiting, approval };
}

// The first approval that waits for the owner, once there is one; undefined when `ended()`
// holds before.
async function pendingApproval(owner, ended = () => false) {
    for (;;) {
        const { approvals } = await owner('core.state.get');
        const found = approvals.find((approval) => approval.status === 'pending');
        if (found || ended()) {
            return found;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// A refused command: status 1, "code: message" and nothing on standard output, audited as
// denied with the code.
function assertRefused(outcome, code, label) {
    assert.equal(outcome.status, 1, `${label}: ${outcome.stderr}`);
    assert.equal(outcome.stdout, '', label);
    assert.match(outcome.stderr, new RegExp(`^${code}: \\S.*\\n$`), label);
    assert.equal(outcome.event.allowedOrDenied, 'denied', label);
    assert.equal(outcome.event.metadata.code, code, label);
    assert.equal(outcome.event.actor, 'mcp-client', label);
    assert.ok(outcome.event.denialReason, label);
}

function assertAnswered(outcome, text, label) {
    const result = parsedOutput(outcome);
    assert.deepEqual(result.content.map((entry) => entry.type), ['text'], label);
    assert.ok(result.content[0].text.startsWith(text), `${label}: ${result.content[0].text}`);
    assert.equal(outcome.event.allowedOrDenied, 'allowed', label);
    assert.equal(outcome.event.interface, 'cli', label);
    return result;
}

test('token-scoped commands run only while the owner allows CLI commands', async (t) => {
    const place = surroundings(t);
    const { owner, command } = await agentOfCommands(place, { gate: false });
    const read = ['folder', 'sample', 'filesystem.read', '{"path":"Welcome.md"}'];
    const refused = await command(read);
    assertRefused(refused, 'core_cli_disabled', 'gate off');
    assert.match(refused.stderr, /CLI access is turned off.*"Allow CLI commands".*CLI Access page/);
    assert.equal(refused.event.interface, 'cli');
    assert.equal(refused.event.accessProfileId, 'agent');
    assert.equal(refused.event.accessCredentialId, 'agent-credential');
    assert.equal(refused.event.operationId, 'filesystem.read');
    assert.equal(refused.event.rootId, 'sample');

    await owner('network.set', { update: { cli: { enabled: true } } });
    const allowed = await command(read);
    assertAnswered(allowed, sampleText, 'gate on');
    assert.equal(allowed.event.actor, 'mcp-client');
    assert.equal(allowed.event.accessProfileId, 'agent');
    assert.equal(allowed.event.requestedPath, 'Welcome.md');
    assert.ok(allowed.event.resolvedPath.endsWith('/Welcome.md'), allowed.event.resolvedPath);
    // QUORVEL_ACCESS_TOKEN serves as well; listing the folder itself takes no arguments.
    const listed = await command(
        ['folder', 'sample', 'filesystem.list'], { variable: 'QUORVEL_ACCESS_TOKEN' });
    assert.deepEqual(
        assertAnswered(listed, 'Ideas.md', 'list').content[0].text.split('\n'),
        ['Ideas.md', 'Welcome.md']);

    await owner('network.set', { update: { cli: { enabled: false } } });
    assertRefused(await command(read), 'core_cli_disabled', 'gate off again');
});

test('token-scoped commands are refused, each with its code and one audit event', async (t) => {
    const place = surroundings(t);
    const { owner, command, token } = await agentOfCommands(place);
    const rows = [
        {
            label: 'a token no credential has',
            args: ['folder', 'sample', 'filesystem.read', '{"path":"Welcome.md"}'],
            token: `${token}x`,
            code: 'core_credential_invalid',
        },
        {
            label: 'a folder not granted',
            args: ['folder', 'elsewhere', 'filesystem.list'],
            code: 'core_root_not_granted',
        },
        {
            label: 'an operation folders do not offer',
            args: ['folder', 'sample', 'filesystem.delete', '{"path":"Welcome.md"}'],
            code: 'core_unknown_operation',
        },
        {
            label: 'a path out of the folder',
            args: ['folder', 'sample', 'filesystem.read', '{"path":"../config.json"}'],
            code: 'core_path_outside_root',
        },
        {
            label: 'a folder named in the arguments too',
            args: ['folder', 'sample', 'filesystem.list', '{"rootId":"other"}'],
            code: 'core_invalid_params',
        },
        {
            label: 'an argument the operation does not take',
            args: ['folder', 'sample', 'filesystem.list', '{"__proto__":{"path":"x"}}'],
            code: 'core_invalid_params',
        },
        {
            label: 'a connector that does not exist',
            args: ['connector', 'nowhere', 'reminders.lists.list'],
            code: 'core_connector_not_granted',
        },
    ];
    for (const row of rows) {
        const outcome = await command(row.args, { given: row.token ?? token });
        assertRefused(outcome, row.code, row.label);
        assert.equal(outcome.event.interface, 'cli', row.label);
    }

    // Denied by the profile's policy in the folder.
    const policy = (changes) => owner('profile.setRootOperationPolicy', {
        profileId: 'agent',
        rootId: 'sample',
        deniedOperations: [],
        approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
        ...changes,
    });
    await policy({ deniedOperations: ['filesystem.read'] });
    const denied = await command(['folder', 'sample', 'filesystem.read', '{"path":"Welcome.md"}']);
    assertRefused(denied, 'core_operation_denied', 'denied by policy');
    assert.equal(denied.event.accessProfileId, 'agent');

    // Over the folder's rate limit: two reads an hour, the third is refused.
    await policy({ rateLimit: { enabled: true, units: 2, windowSeconds: 3600 } });
    const list = ['folder', 'sample', 'filesystem.list'];
    assertAnswered(await command(list), 'Ideas.md', 'first of the limit');
    assertAnswered(await command(list), 'Ideas.md', 'second of the limit');
    const limited = await command(list);
    assertRefused(limited, 'core_rate_limited', 'over the limit');
    assert.match(limited.event.denialReason, /rate limit of 2 per hour is used up until/);

    // A revoked credential reaches nothing.
    await owner('credential.revoke', { credentialId: 'agent-credential' });
    assertRefused(await command(list), 'core_credential_invalid', 'revoked');
});

test('a token-scoped command the owner must approve waits, or asks again later', async (t) => {
    const place = surroundings(t);
    const { owner, command } = await agentOfCommands(place);
    await readsNeedApproval(owner);
    const read = (file) => ['folder', 'sample', 'filesystem.read', JSON.stringify({ path: file })];

    // Decided while the command waits: approved, it runs and answers; declined, it is refused.
    for (const [file, decision] of [['Welcome.md', 'approval.approve'],
                                    ['Ideas.md', 'approval.decline']]) {
        let ended = false;
        const waiting = command(read(file)).finally(() => (ended = true));
        const approval = await pendingApproval(owner, () => ended);
        if (!approval) {
            assert.fail(`no approval was asked for: ${(await waiting).stderr}`);
        }
        assert.equal(approval.originalInterface, 'cli');
        assert.equal(approval.accessProfileId, 'agent');
        assert.equal(approval.toolName, 'read_file');
        assert.equal(approval.requestedPath, file);
        await owner(decision, { requestId: approval.id });
        const decided = await waiting;
        if (decision === 'approval.approve') {
            assertAnswered(decided, sampleText, 'approved while waiting');
        } else {
            assertRefused(decided, 'core_approval_declined', 'declined while waiting');
        }
        assert.equal(decided.event.metadata.approvalId, approval.id);
        const asked = (await owner('audit.recent', { limit: 1000 }))
                          .find((event) => event.action === 'approval_request_create' &&
                                    event.metadata.approvalId === approval.id);
        assert.equal(asked.interface, 'cli');
    }

    // Not decided within the request's limit: the pending answer, as an agent's call gets it;
    // the same command made again runs once the owner approved.
    coreTestSettings(place, { mcpRequestLimitMilliseconds: 1500 });
    const pending = await command(read('Ideas.md'));
    assertRefused(pending, 'core_approval_pending', 'pending');
    const asking = await pendingApproval(owner);
    assert.ok(pending.stderr.includes(asking.id), pending.stderr);
    assert.equal(pending.event.metadata.approvalId, asking.id);
    await owner('approval.approve', { requestId: asking.id });
    const again = await command(read('Ideas.md'));
    assertAnswered(again, '# Ideas', 'approved, made again');
    assert.equal(again.event.metadata.approvalId, asking.id);
});

// Node opens its inspector when a process gets SIGUSR1: a debugger on 127.0.0.1:9229 that runs
// whatever code any local process sends it. None of the signed programs opens one; each goes on
// with what it was doing.
test('a signal opens no debugger in any of the signed programs', async (t) => {
    const place = surroundings(t);
    const { owner, environment, token } = await agentOfCommands(place);
    await owner('setup.enableLocalStdio');

    // The core, whose output nobody sees: it answers on and listens on nothing.
    const [core] = processesOf(full.core, `MARVETH_HOME=${place.dataHome}`);
    process.kill(core, 'SIGUSR1');
    assert.deepEqual(await owner('core.ping'), { pong: true });
    assert.deepEqual(processesOf(full.core, `MARVETH_HOME=${place.dataHome}`), [core]);
    assert.deepEqual(listeningTcpSockets(core), []);

    // The bridge, between two answers of its session.
    const bridge =
        start(full.bridge, [], environment({ QUORVEL_MCP_TOKEN: token }), { input: true });
    bridge.child.stdin.on('error', () => {});
    const answers = [];
    let wake;
    readline.createInterface({ input: bridge.child.stdout }).on('line', (line) => {
        answers.push(JSON.parse(line));
        wake?.();
    });
    const ping = async (id) => {
        bridge.child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' })}\n`);
        while (!answers.some((answer) => answer.id === id)) {
            await new Promise((resolve) => (wake = resolve));
        }
    };
    await ping('before');
    bridge.child.kill('SIGUSR1');
    await ping('after');
    assert.deepEqual(listeningTcpSockets(bridge.child.pid), []);
    bridge.child.stdin.end();
    const bridged = await bridge.finished;
    assert.equal(bridged.status, 0, bridged.stderr);
    assert.equal(bridged.stderr, '');

    // quorvel-cli, while its command waits for the owner.
    const { waiting, approval } = await waitingCommand(owner, environment, token);
    waiting.child.kill('SIGUSR1');
    await owner('approval.approve', { requestId: approval.id });
    const read = await waiting.finished;
    assert.ok(parsedOutput(read).content[0].text.startsWith(sampleText), read.stdout);
    assert.equal(read.stderr, '');

    // quorvel-cli, with the signal sent before it starts: node takes it as soon as it has put its
    // own handler in place, before any of the program's code could.
    const [wrapper, ...wrapping] = pendingSignalWrapper('SIGUSR1');
    const early = await run(
        wrapper, [...wrapping, full.cli, 'folder', 'sample', 'filesystem.list'],
        environment({ QUORVEL_MCP_TOKEN: token }));
    assert.equal(early.status, 0, early.stderr);
    assert.equal(early.stderr, '');
    assert.ok(parsedOutput(early).content[0].text.includes('Welcome.md'), early.stdout);
});

// A command whose program is killed while its request waits for the owner leaves nothing asked
// for by nobody: the request is withdrawn, and the call audited as withdrawn.
test('a command killed while it waits withdraws its request', async (t) => {
    for (const signal of ['SIGKILL', 'SIGINT']) {
        const place = surroundings(t);
        const { owner, environment, token } = await agentOfCommands(place);
        const { waiting, approval } = await waitingCommand(owner, environment, token);
        waiting.child.kill(signal);
        await waiting.finished;
        let stored;
        for (;;) {
            const { approvals } = await owner('core.state.get');
            stored = approvals.find((entry) => entry.id === approval.id);
            if (stored.status !== 'pending') {
                break;
            }
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        assert.equal(stored.status, 'canceled', signal);
        assert.equal(stored.error.code, 'core_approval_withdrawn', signal);
        const calls = commandEvents(await owner('audit.recent', { limit: 1000 }));
        assert.equal(calls.length, 1, signal);
        assert.equal(calls[0].allowedOrDenied, 'denied', signal);
    }
});

test('a broker that crashes while a command waits leaves nothing asked for by nobody',
    async (t) => {
        const place = surroundings(t);
        const { owner, environment, token } = await agentOfCommands(place);
        const { waiting, approval } = await waitingCommand(owner, environment, token);
        await killAndWait(processesOf(full.broker, `QUORVEL_IPC_DIR=${place.ipc}`));
        assert.equal((await waiting.finished).status, 3);
        // The next owner's request starts a broker and a core again.
        const { approvals } = await owner('core.state.get');
        const stored = approvals.find((entry) => entry.id === approval.id);
        assert.equal(stored.status, 'canceled');
        assert.equal(stored.error.code, 'core_approval_withdrawn');
    });

test('a token-scoped command reads a connector\'s data where the platform has it', async (t) => {
    const { root } = calendarAccount(t, full);
    const place = surroundings(t);
    const { owner, command } =
        await agentOfCommands(place, { extraEnvironment: { QUORVEL_TEST_ROOT: root } });
    const lists = await owner('connector.discoverAppleReminderLists');
    const errands = lists.find((entry) => entry.title === 'Errands').id;
    await owner(
        'connector.configureAppleReminders', { connectorId: reminderConnectorId, listIds: [errands] });
    await owner('profile.grantConnector', { profileId: 'agent', connectorId: reminderConnectorId });

    // The CLI page's sample, with the connection's id.
    const listed = await command(['connector', reminderConnectorId, 'reminders.lists.list']);
    const result = assertAnswered(listed, '[', 'the sample');
    assert.deepEqual(JSON.parse(result.content[0].text).map((list) => list.title), ['Errands']);
    assert.equal(listed.event.connectorId, reminderConnectorId);
    assert.equal(listed.event.operationId, 'reminders.lists.list');
    assert.equal(listed.event.accessProfileId, 'agent');

    const rows = [
        {
            label: 'an operation the connector does not offer',
            args: ['connector', reminderConnectorId, 'reminders.lists.delete'],
            code: 'core_tool_not_enabled',
        },
        {
            label: 'arguments the operation refuses',
            args: ['connector', reminderConnectorId, 'reminders.search', '{"limit":"many"}'],
            code: 'core_invalid_params',
        },
    ];
    for (const row of rows) {
        assertRefused(await command(row.args), row.code, row.label);
    }
    await owner('profile.setConnectorOperationPolicy', {
        profileId: 'agent',
        connectorId: reminderConnectorId,
        deniedOperations: ['reminders.lists.list'],
        approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
    assertRefused(
        await command(['connector', reminderConnectorId, 'reminders.lists.list']),
        'core_operation_denied', 'denied by policy');

    // A local MCP server's tools, named by their operations.
    const fixture = path.join(place.home, 'server');
    fs.mkdirSync(fixture);
    fs.writeFileSync(path.join(fixture, 'secret.txt'), 'kept from agents');
    const saved = await owner('connector.configureMcp', {
        connectorId: 'local',
        name: 'Local server',
        authType: 'none',
        displayCategory: 'localApps',
        connection: {
            transport: 'stdio',
            command: process.execPath,
            args: [
                path.join(__dirname, 'support', 'HostileMcpServer.js'),
                path.join(fixture, 'descriptions.json'), path.join(fixture, 'secret.txt'),
            ],
        },
    });
    await owner('connector.reviewLocalMcpLaunch', {
        connectorId: 'local',
        fingerprint: saved.mcp.localLaunchReview.fingerprint,
        approved: true,
    });
    const discovered = await owner('connector.discoverMcp', { connectorId: 'local' });
    await owner('connector.reviewMcp', {
        connectorId: 'local',
        reviewFingerprint: discovered.mcpReviewFingerprint,
        accessMode: 'all',
        tools: [],
    });
    await owner('profile.grantConnector', { profileId: 'agent', connectorId: 'local' });
    await owner('profile.setConnectorOperationPolicy', {
        profileId: 'agent',
        connectorId: 'local',
        deniedOperations: ['mcp.tools.secret'],
        approvalRequiredOperations: [],
        rateLimit: { enabled: false, units: 100, windowSeconds: 60 },
    });
    const echoed = await command(['connector', 'local', 'mcp.tools.echo', '{"greeting":"hello"}']);
    assert.deepEqual(
        JSON.parse(assertAnswered(echoed, '{', 'a server\'s tool').content[0].text),
        { greeting: 'hello' });
    assert.equal(echoed.event.operationId, 'mcp.tools.echo');
    assert.equal(echoed.event.connectorId, 'local');
    const secret = await command(['connector', 'local', 'mcp.tools.secret']);
    assertRefused(secret, 'core_operation_denied', 'a server\'s tool denied by policy');
    assert.ok(!secret.stderr.includes('kept from agents'));

    // What the server says reaches the owner's terminal with its control characters marked, on
    // standard error as on standard output, where the JSON read back is the server's own.
    const hostile = 'thrown \u001b]0;TITLE\u0007\u001b[2J \u009b6n\u007f\nfake: line \u27e6U+001B\u27e7 ' +
        unseen.map(([, character]) => character).join('');
    const terminalControls = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/u;
    const failed = await command(
        ['connector', 'local', 'mcp.tools.fail', JSON.stringify({ message: hostile })]);
    assert.equal(failed.status, 1, failed.stderr);
    assert.doesNotMatch(failed.stderr.slice(0, -1), terminalControls);
    assert.equal(failed.stderr.split('\n').length, 2, failed.stderr);
    for (const mark of ['thrown \u27e6U+001B\u27e7]0;TITLE\u27e6U+0007\u27e7', '\u27e6U+009B\u27e76n',
                        '\u27e6U+007F\u27e7\u27e6U+000A\u27e7fake: line \u27e6U+27E6\u27e7U+001B\u27e7']) {
        assert.ok(failed.stderr.includes(mark), `${mark} in ${failed.stderr}`);
    }
    for (const [label, character] of unseen) {
        assert.ok(failed.stderr.includes(terminalMark(character)), `${label}: ${failed.stderr}`);
    }
    const echoedControls = await command(
        ['connector', 'local', 'mcp.tools.echo', JSON.stringify({ text: hostile })]);
    assert.equal(echoedControls.status, 0, echoedControls.stderr);
    assert.doesNotMatch(echoedControls.stdout.slice(0, -1), terminalControls);
    assert.equal(JSON.parse(JSON.parse(echoedControls.stdout).content[0].text).text, hostile);
});

test('token-scoped commands with usage errors end with status 2 before anything is started',
     async (t) => {
         const place = surroundings(t);
         const token = { QUORVEL_MCP_TOKEN: 'qvm_not-checked-before-the-core' };
         const rows = [
             { name: 'no connector id', args: ['connector'] },
             { name: 'an empty folder id', args: ['folder', '', 'filesystem.list'] },
             { name: 'no operation', args: ['connector', 'x'] },
             { name: 'too many arguments', args: ['folder', 'sample', 'filesystem.list', '{}', 'x'] },
             { name: 'arguments that are not JSON', args: ['folder', 'sample', 'filesystem.list', '{'] },
             { name: 'arguments not an object', args: ['folder', 'sample', 'filesystem.list', '[]'] },
             {
                 name: 'arguments nested too deep',
                 args: ['folder', 'sample', 'filesystem.list', `{"a":${'['.repeat(510)}${']'.repeat(510)}}`],
             },
             { name: 'no token', args: ['folder', 'sample', 'filesystem.list'], token: {} },
             {
                 name: 'empty tokens',
                 args: ['folder', 'sample', 'filesystem.list'],
                 token: { QUORVEL_MCP_TOKEN: '', QUORVEL_ACCESS_TOKEN: '' },
             },
         ];
         for (const row of rows) {
             const outcome =
                 await run(full.cli, row.args, place.environment(row.token ?? token));
             assert.equal(outcome.status, 2, `${row.name}: ${outcome.stderr}`);
             assert.equal(outcome.stdout, '', row.name);
             assert.match(outcome.stderr, /^quorvel-cli: /, row.name);
             assert.ok(!outcome.stderr.includes('qvm_not-checked'), row.name);
         }
         assert.equal(fs.existsSync(place.dataHome), false);
         const help = await run(full.cli, ['--help'], place.environment());
         for (const line of ['quorvel-cli connector CONNECTOR_ID OPERATION [ARGUMENTS_JSON]',
                             'quorvel-cli folder FOLDER_ID OPERATION [ARGUMENTS_JSON]',
                             'QUORVEL_MCP_TOKEN', 'QUORVEL_ACCESS_TOKEN', 'Allow CLI commands']) {
             assert.ok(help.stdout.includes(line), line);
         }
     });
