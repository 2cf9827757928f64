'use strict';

// Calendars and reminders reached by an agent end to end: an MCP client starts the bridge, the
// development core runs each call through the transport addon to the bundle's calendar and
// reminders agent, which the core's addon launches from the account's registry, over a store
// of small iCalendar files. Only what the owner selected on the connector is reached, under the
// profile's policy.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { Surroundings, run, testBundle } = require('./support/CliHarness');
const { calendarAccount } = require('./support/CalendarAccount');

const full = testBundle('Full');
const account = (t) => calendarAccount(t, full);

function event(uid, title, start, end) {
    return ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Quorvel tests//EN', 'BEGIN:VEVENT',
            `UID:${uid}`, 'DTSTAMP:20261201T090000Z', `DTSTART:${start}`, `DTEND:${end}`,
            `SUMMARY:${title}`, 'END:VEVENT', 'END:VCALENDAR', '']
        .join('\r\n');
}

test('an agent reaches the selected calendars and reminder lists under its policy', async (t) => {
    const { root, store } = account(t);
    const place = new Surroundings(t, [full]);
    const environment = (extra = {}) => place.environment({ QUORVEL_TEST_ROOT: root, ...extra });
    const cli = async (method, params) => {
        const outcome = await run(
            full.cli, params === undefined ? [method] : [method, JSON.stringify(params)],
            environment());
        assert.equal(outcome.status, 0, `${method}: ${outcome.stderr}`);
        return JSON.parse(outcome.stdout);
    };
    await cli('setup.readOnly', { profileId: 'agent', name: 'Agent', source: { kind: 'sample' } });
    await cli('setup.enableLocalStdio');
    const issued = await cli(
        'setup.issueCredential',
        { id: 'agent-credential', name: 'Agent setup', accessProfileId: 'agent' });
    const calendars = await cli('connector.discoverAppleCalendars');
    const lists = await cli('connector.discoverAppleReminderLists');
    const idOf = (found, title) => found.find((entry) => entry.title === title).id;
    const [work, personal, errands] =
        [idOf(calendars, 'Work'), idOf(calendars, 'Private'), idOf(lists, 'Errands')];
    await cli('connector.configureAppleCalendar', { connectorId: 'cal', calendarIds: [work] });
    await cli('connector.configureAppleReminders', { connectorId: 'todo', listIds: [errands] });
    const unlimited = { enabled: false, units: 100, windowSeconds: 60 };
    for (const [connectorId, denied, approval] of [
             ['cal', ['calendar.events.delete'], []], ['todo', [], ['reminders.complete']]]) {
        await cli('profile.grantConnector', { profileId: 'agent', connectorId });
        await cli('profile.setConnectorOperationPolicy', {
            profileId: 'agent',
            connectorId,
            deniedOperations: denied,
            approvalRequiredOperations: approval,
            rateLimit: unlimited,
        });
    }
    fs.writeFileSync(
        path.join(store, 'work', 'budget.ics'),
        event('budget@quorvel.test', 'Budget review', '20261216T100000Z', '20261216T110000Z'));
    fs.writeFileSync(
        path.join(store, 'private', 'dentist.ics'),
        event('dentist@quorvel.test', 'Budget for the dentist', '20261216T120000Z',
              '20261216T130000Z'));

    const client = new Client({ name: 'test-agent', version: '1.0.0' });
    await client.connect(new StdioClientTransport({
        command: full.bridge,
        args: [],
        env: environment({ QUORVEL_MCP_TOKEN: issued.token }),
        stderr: 'ignore',
    }));
    t.after(() => client.close());
    const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        return result.isError ? result.content[0].text.split(':')[0] :
                                JSON.parse(result.content[0].text);
    };

    const { tools } = await client.listTools();
    const byName = new Map(tools.map((tool) => [tool.name, tool]));
    assert.deepEqual(
        tools.map((tool) => tool.name).filter((name) => name.includes('__')).sort(), [
            'cal__calendar.events.create', 'cal__calendar.events.delete',
            'cal__calendar.events.list', 'cal__calendar.events.read',
            'cal__calendar.events.search', 'cal__calendar.events.update',
            'todo__reminders.complete', 'todo__reminders.create', 'todo__reminders.lists.list',
            'todo__reminders.search'
        ]);
    const search = byName.get('cal__calendar.events.search').inputSchema;
    assert.equal(search.properties.limit.maximum, 200);
    assert.deepEqual(search.properties.calendar_ids.items.enum, [work]);
    assert.match(byName.get('cal__calendar.events.search').description, /366 days/);

    // The event of the selected calendar is found; the one of the other is not, nor reachable.
    const range = { start_at: '2026-12-16T00:00:00Z', end_at: '2026-12-17T00:00:00Z' };
    const found = await call(
        'cal__calendar.events.search', { query: 'budget', limit: 10, ...range });
    assert.deepEqual(found.events.map((entry) => entry.title), ['Budget review']);
    const rows = [
        {
            label: 'a calendar not selected',
            tool: 'cal__calendar.events.search',
            args: { query: 'budget', limit: 10, calendar_ids: [personal], ...range },
            outcome: 'core_resource_not_granted'
        },
        {
            label: 'over the limit',
            tool: 'cal__calendar.events.list',
            args: { limit: 201, ...range },
            outcome: 'core_invalid_params'
        },
        {
            label: 'the agent\'s own refusal',
            tool: 'cal__calendar.events.list',
            args: { limit: 10, start_at: '2026-01-01T00:00:00Z', end_at: '2027-06-01T00:00:00Z' },
            outcome: 'invalid_option'
        },
        {
            label: 'denied',
            tool: 'cal__calendar.events.delete',
            args: { event_id: found.events[0].id },
            outcome: 'core_operation_denied'
        },
    ];
    for (const row of rows) {
        assert.equal(await call(row.tool, row.args), row.outcome, row.label);
    }

    // A reminder created through MCP is in the store and found by a later search.
    const created =
        await call('todo__reminders.create', { list_id: errands, title: 'Call the plumber' });
    assert.equal(created.title, 'Call the plumber');
    const files =
        fs.readdirSync(path.join(store, 'errands')).filter((name) => name.endsWith('.ics'));
    assert.equal(files.length, 1);
    assert.match(
        fs.readFileSync(path.join(store, 'errands', files[0]), 'utf8'), /Call the plumber/);
    const reminders = await call('todo__reminders.search', { query: 'plumber', limit: 5 });
    assert.deepEqual(reminders.reminders.map((entry) => entry.title), ['Call the plumber']);

    // Completing it needs the owner's approval: the call waits for it, then runs.
    const completing =
        call('todo__reminders.complete', { reminder_id: created.id, completed: true });
    let approval;
    for (let attempt = 0; attempt < 100 && !approval; attempt += 1) {
        const state = await cli('core.state.get');
        approval = state.approvals.find((entry) => entry.status === 'pending');
        if (!approval) {
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    }
    assert.equal(approval.toolName, 'todo__reminders.complete');
    await cli('approval.approve', { requestId: approval.id });
    assert.equal((await completing).completed, true);

    // The owner took the agent's access to reminders back: the agent's refusal, with its code.
    fs.writeFileSync(
        path.join(store, 'authorization.json'), '{"events":"full_access","reminders":"denied"}\n');
    assert.equal(
        await call('todo__reminders.search', { limit: 5 }), 'apple_reminders_permission_denied');
});
