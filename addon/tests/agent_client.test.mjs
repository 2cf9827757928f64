// The agent client with real processes: the signed core (a node copy started by a launcher
// signed as the broker) loads the module and calls the agent functions; the agent is launched
// on demand from a private launch-agent registry. The real agent (its test build over a
// scripted store, and the same from another build) answers where it can; the stand-in of
// support/fake_agent.cpp answers what the real one never sends and logs every message it gets.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import {
    AgentWorld,
    agentBuildEpoch,
    agentFailure,
    agentPrograms,
    agentServiceName,
    shortTimeoutAddonPath,
    trustMode,
} from './support/harness.mjs';

const failures = {
    interrupted: agentFailure(
        'reminders_attribution_interrupted',
        'The Reminders attribution agent connection was interrupted.',
    ),
    invalidated: agentFailure(
        'reminders_attribution_unavailable',
        'The Reminders attribution agent connection was invalidated.',
    ),
    mismatch: agentFailure(
        'reminders_agent_version_mismatch',
        'The Quorvel core and Apple Reminders background service are from different builds. Reinstall or relaunch Quorvel.',
    ),
    busy: agentFailure('reminders_agent_busy', 'The Apple EventKit background service has too many active requests.'),
    timeout: agentFailure('reminders_agent_timeout', 'The Apple EventKit background service did not reply in time.'),
    oversized: agentFailure(
        'reminders_attribution_invalid_response',
        'The Reminders attribution agent returned an invalid or oversized response.',
    ),
    notUtf8: agentFailure(
        'reminders_attribution_invalid_response',
        'The Reminders attribution agent returned non-UTF-8 data.',
    ),
    unconfirmed: agentFailure(
        'connector_outcome_unknown',
        'The Apple EventKit background service could not confirm the outcome of a mutation. Check the affected app before retrying.',
    ),
    unknownAfterInvalid: agentFailure(
        'connector_outcome_unknown',
        'The Apple EventKit background service returned an invalid response after dispatching a mutation. Check the affected app before retrying.',
    ),
    unknownAfterMalformed: agentFailure(
        'connector_outcome_unknown',
        'The Apple EventKit background service returned malformed data after dispatching a mutation. Check the affected app before retrying.',
    ),
};

const searchPayload = (query) => JSON.stringify({ list_ids: ['list-1'], completed: 'any', limit: 10, query });
const createPayload = (title) => JSON.stringify({ list_id: 'list-1', title });
const search = (tag, query = 'milk') => ({ do: 'call', tag, fn: 'remindersAgentSearch', payload: searchPayload(query) });
const create = (tag, title = 'Buy milk') => ({ do: 'call', tag, fn: 'remindersAgentCreate', payload: createPayload(title) });

// A handshake reply; with `size`, padded to exactly that many bytes by an extra member.
function handshakeText({ version = 2, epoch = agentBuildEpoch, service = agentServiceName, size = 0 } = {}) {
    const data = { build_epoch: epoch, protocol_version: version, service_name: service };
    if (size) {
        data.pad = '';
        data.pad = ' '.repeat(size - JSON.stringify({ data, ok: true }).length);
    }
    const text = JSON.stringify({ data, ok: true });
    assert.ok(!size || text.length === size);
    return text;
}

const agentTests = { skip: trustMode !== 'development' && 'the test agents are development builds' };

describe('agent client against the stand-in agent', { timeout: 120_000, ...agentTests }, () => {
    // Each row: the stand-in's behaviour, the call, the one text its callback must get, and the
    // messages the stand-in must have received, in order (handshake, operation, cancelRequest).
    const rows = [
        { name: 'a matching handshake, then the reply unchanged', behaviour: ['reply-hex', Buffer.from('not json, but UTF-8 ✓').toString('hex')],
          call: search, expected: 'not json, but UTF-8 ✓', selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'a handshake of protocol version 1', behaviour: ['handshake', handshakeText({ version: 1 })],
          call: create, expected: failures.mismatch, selectors: ['handshake', 'cancel'] },
        { name: 'a handshake of another build epoch', behaviour: ['handshake', handshakeText({ epoch: `${agentBuildEpoch}1` })],
          call: create, expected: failures.mismatch, selectors: ['handshake', 'cancel'] },
        { name: 'a handshake of another service', behaviour: ['handshake', handshakeText({ service: 'app.quorvel.other' })],
          call: search, expected: failures.mismatch, selectors: ['handshake', 'cancel'] },
        { name: 'a handshake reply that is not JSON', behaviour: ['handshake', '{"ok":true,'],
          call: search, expected: failures.mismatch, selectors: ['handshake', 'cancel'] },
        { name: 'a handshake reply of 65,537 bytes', behaviour: ['handshake', handshakeText({ size: 65537 })],
          call: search, expected: failures.mismatch, selectors: ['handshake', 'cancel'] },
        { name: 'a handshake reply of 65,536 bytes', behaviour: ['handshake', handshakeText({ size: 65536 })],
          call: search, expected: '{"data":1,"ok":true}', selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'a refused handshake reaches the caller unchanged', behaviour: ['handshake', '{"error":{"code":"x_refused","message":"No."},"ok":false}'],
          call: create, expected: '{"error":{"code":"x_refused","message":"No."},"ok":false}', selectors: ['handshake', 'cancel'] },
        { name: 'a reply of 5,242,881 bytes', behaviour: ['reply-size', '5242881'],
          call: search, expected: failures.oversized, selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'a reply of 5,242,881 bytes to a mutation', behaviour: ['reply-size', '5242881'],
          call: create, expected: failures.unknownAfterInvalid, selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'an empty reply', behaviour: ['reply-hex', ''],
          call: search, expected: failures.oversized, selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'a reply that is not UTF-8', behaviour: ['reply-hex', 'c328'],
          call: search, expected: failures.notUtf8, selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'a reply that is not UTF-8 to a mutation', behaviour: ['reply-hex', 'c328'],
          call: create, expected: failures.unknownAfterMalformed, selectors: ['handshake', 'operation', 'cancel'] },
        { name: 'an agent that ends before a mutation is sent', behaviour: ['exit-on-handshake'],
          call: create, expected: failures.interrupted, selectors: ['handshake'] },
        { name: 'an agent that ends after a mutation was sent', behaviour: ['exit-on-operation'],
          call: create, expected: failures.unconfirmed, selectors: ['handshake', 'operation'] },
        { name: 'an agent that ends during a search', behaviour: ['exit-on-operation'],
          call: search, expected: failures.interrupted, selectors: ['handshake', 'operation'] },
    ];

    // One host and one stand-in (launched again after the cases that end it) run every case in
    // turn; the stand-in reads each connection's behaviour from the script file and labels what
    // it logs with the case.
    test('every case in turn', async () => {
        const world = new AgentWorld(agentPrograms.fakeAgent, (w) => [w.file('log'), agentServiceName, '--script', w.file('script')]);
        try {
            const steps = [];
            rows.forEach((row, index) => {
                const label = `case${index}`;
                const [behaviour, value = ''] = row.behaviour;
                steps.push({ do: 'writeFile', path: world.file('script'), text: `${label}\n${behaviour}\n${value}\n` });
                steps.push(row.call(label), { do: 'wait', tags: [label] });
                if (row.selectors.includes('cancel')) {
                    steps.push({ do: 'waitFile', path: world.file('log'), lines: row.selectors.length, match: `"case":"${label}"` });
                }
            });
            const session = await world.session(steps);
            const log = world.jsonLines('log');
            rows.forEach((row, index) => {
                const label = `case${index}`;
                assert.deepEqual(session.results[label], { callbacks: [row.expected], returned: 'undefined' }, row.name);

                const lines = log.filter((line) => line.case === label);
                const kinds = lines.map((line) =>
                    line.selector.startsWith('handshake') ? 'handshake' : line.selector === 'cancelRequest:' ? 'cancel' : 'operation',
                );
                assert.deepEqual(kinds, row.selectors, row.name);
                assert.deepEqual(lines[0], { selector: 'handshake:buildEpoch:withReply:', id: 2, epoch: agentBuildEpoch, case: label }, row.name);
                const operation = lines.find((line) => !line.selector.startsWith('handshake') && line.selector !== 'cancelRequest:');
                const cancel = lines.find((line) => line.selector === 'cancelRequest:');
                if (operation) {
                    const expectedSelector = row.call === create ? 'createReminder:request:withReply:' : 'searchReminders:request:withReply:';
                    assert.equal(operation.selector, expectedSelector, row.name);
                    assert.match(operation.id, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/, row.name);
                    assert.equal(operation.bytes, Buffer.byteLength(row.call('a').payload), row.name);
                    if (cancel) {
                        assert.equal(cancel.id, operation.id, row.name);
                    }
                }
            });
        } finally {
            await world.end();
        }
    });

    test('an agent without the package type the requirement names is never sent anything', async () => {
        const world = new AgentWorld(agentPrograms.fakeAgentWithoutPackageType, (w) => [w.file('log'), agentServiceName, 'hold']);
        try {
            const session = await world.session([create('a'), { do: 'wait', tags: ['a'] }]);
            assert.deepEqual(session.results.a.callbacks, [failures.invalidated]);
            assert.deepEqual(world.jsonLines('log'), []);
        } finally {
            await world.end();
        }
    });

    test('nothing registered for the service', async () => {
        const world = new AgentWorld(agentPrograms.fakeAgent, []);
        fs.rmSync(`${world.agents}/${agentServiceName}.plist`);
        try {
            const session = await world.session([create('a'), { do: 'wait', tags: ['a'] }]);
            assert.deepEqual(session.results.a.callbacks, [failures.invalidated]);
        } finally {
            await world.end();
        }
    });

    test('a worker that ends cancels its own requests only', async () => {
        const logged = new AgentWorld(agentPrograms.fakeAgent, (world) => [world.file('log'), agentServiceName, 'hold']);
        const log = logged.file('log');
        const mainPayload = searchPayload('main');
        const workerPayload = searchPayload('the worker');
        try {
            const session = await logged.session([
                { do: 'call', tag: 'main', fn: 'remindersAgentSearch', payload: mainPayload },
                {
                    do: 'worker',
                    steps: [{ tag: 'worker', fn: 'remindersAgentSearch', payload: workerPayload }],
                    until: { do: 'waitFile', path: log, lines: 2, match: 'searchReminders' },
                },
                { do: 'waitFile', path: log, lines: 1, match: 'cancelRequest:' },
                { do: 'pending', tags: ['main', 'worker'] },
            ]);
            assert.deepEqual(session.notes, [{ pending: ['main', 'worker'] }]);
            const idOf = (payload) =>
                logged.jsonLines('log').find((line) => line.bytes === Buffer.byteLength(payload)).id;
            const cancels = () => logged.jsonLines('log').filter((line) => line.selector === 'cancelRequest:').map((line) => line.id);
            // The worker's teardown cancelled the worker's request and left the main thread's
            // alone; the host's own exit then cancelled the main thread's.
            assert.equal(cancels()[0], idOf(workerPayload));
            while (cancels().length < 2) {
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
            assert.deepEqual(cancels(), [idOf(workerPayload), idOf(mainPayload)]);
        } finally {
            await logged.end();
        }
    });

    test('the 129th concurrent request is refused as busy', async () => {
        // The agent greets at most 64 newcomers at once and turns away whoever finds no room, so
        // 128 connections started together may lose some on a busy machine, which would free a
        // place for the 129th. The held requests therefore go out in batches, each once the one
        // before has reached the agent.
        const world = new AgentWorld(agentPrograms.fakeAgent, (w) => [w.file('log'), agentServiceName, 'hold']);
        const log = world.file('log');
        const batch = 32;
        const steps = [];
        const tags = [];
        for (let index = 0; index < 128 / batch; ++index) {
            steps.push(
                { ...search(`held${index}_`, 'hold'), repeat: batch },
                { do: 'waitFile', path: log, lines: batch * (index + 1), match: 'searchReminders' },
            );
            tags.push(...Array.from({ length: batch }, (_, member) => `held${index}_${member}`));
        }
        try {
            const session = await world.session([
                ...steps,
                search('extra'),
                { do: 'wait', tags: ['extra'] },
                { do: 'pending', tags },
            ]);
            assert.deepEqual(session.results.extra, { callbacks: [failures.busy], returned: 'undefined' });
            assert.deepEqual(session.notes, [{ pending: tags }]);
            // The refused request never reached the agent.
            assert.equal(world.jsonLines('log').filter((line) => line.selector.startsWith('searchReminders')).length, 128);
        } finally {
            await world.end();
        }
    });
});

describe('agent client against the real agent', { timeout: 120_000, ...agentTests }, () => {
    test('a reply of exactly 5,242,880 bytes is delivered whole', async () => {
        const world = new AgentWorld(agentPrograms.testAgent);
        try {
            const session = await world.session([search('a', 'reply:5242880'), { do: 'wait', tags: ['a'] }]);
            const [reply] = session.results.a.callbacks;
            assert.equal(reply.length, 5242880);
            assert.equal(reply.head.slice(0, 9), '{"data":{');
            assert.equal(reply.tail.slice(-10), '"ok":true}');
        } finally {
            await world.end();
        }
    });

    test('an agent of another build refuses the handshake, and its refusal is delivered', async () => {
        const world = new AgentWorld(agentPrograms.otherEpochAgent);
        try {
            const session = await world.session([create('a'), { do: 'wait', tags: ['a'] }]);
            assert.deepEqual(session.results.a.callbacks, [
                '{"error":{"code":"reminders_agent_version_mismatch","message":"The Quorvel core and Apple Reminders background service are from different builds. Reinstall or relaunch Quorvel."},"ok":false}',
            ]);
        } finally {
            await world.end();
        }
    });

    test('an agent that ends after a mutation reached the store: the outcome is unknown', async () => {
        const logged = new AgentWorld(agentPrograms.testAgent, (world) => ['--call-log', world.file('calls')]);
        const calls = logged.file('calls');
        try {
            const rows = [
                { call: create('a', 'hold'), operation: 'createReminder', expected: failures.unconfirmed },
                { call: search('a', 'hold'), operation: 'searchReminders', expected: failures.interrupted },
            ];
            for (const row of rows) {
                const session = await logged.session([
                    row.call,
                    { do: 'waitFile', path: calls, lines: 1, match: row.operation },
                    { do: 'kill', program: agentPrograms.testAgent },
                    { do: 'wait', tags: ['a'] },
                ]);
                assert.deepEqual(session.notes, [{ killed: 1 }], row.operation);
                assert.deepEqual(session.results.a.callbacks, [row.expected], row.operation);
            }
        } finally {
            await logged.end();
        }
    });

    test('requests that outlive the time limit: a search times out, a mutation is unknown', async () => {
        const world = new AgentWorld(agentPrograms.testAgent);
        try {
            const session = await world.session(
                [
                    // The agent is running before the time limit of the next two starts.
                    { do: 'call', tag: 'warm', fn: 'remindersAgentAuthorizationStatus' },
                    { do: 'wait', tags: ['warm'] },
                    search('search', 'hold'),
                    create('create', 'hold'),
                    { do: 'wait', tags: ['search', 'create'] },
                ],
                { addon: shortTimeoutAddonPath },
            );
            assert.match(session.results.warm.callbacks[0], /"ok":true/);
            assert.deepEqual(session.results.search.callbacks, [failures.timeout]);
            assert.deepEqual(session.results.create.callbacks, [failures.unconfirmed]);
        } finally {
            await world.end();
        }
    });
});
