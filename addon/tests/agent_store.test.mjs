// End to end: node → the module → the shipped agent → the calendar store. The signed core calls
// the agent functions; the agent is launched on demand from a private launch-agent registry and
// serves a store in a private home, into which the test puts small iCalendar files. The test
// checks the JSON replies and the files the store wrote.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { AgentWorld, agentPrograms, trustMode } from './support/harness.mjs';

const fixtures = path.join(path.dirname(new URL(import.meta.url).pathname), 'data', 'agent-store');

const call = (tag, fn, payload) => [
    payload === undefined ? { do: 'call', tag, fn } : { do: 'call', tag, fn, payload: JSON.stringify(payload) },
    { do: 'wait', tags: [tag] },
];

function replyOf(session, tag) {
    const result = session.results[tag];
    assert.equal(result.returned, 'undefined', tag);
    assert.equal(result.callbacks.length, 1, tag);
    return JSON.parse(result.callbacks[0]);
}

describe('agent with the calendar store', {
    timeout: 120_000,
    skip: trustMode !== 'development' && 'the shipped agent of an official build serves only the team\'s core',
}, () => {
    let world;
    let home;
    before(() => {
        world = new AgentWorld(agentPrograms.bundledAgent);
        home = world.file('store');
    });
    after(async () => {
        await world.end();
    });

    const session = (steps) => world.session(steps, { env: { QUORVEL_EVENTSTORE_HOME: home } });

    test('access is granted, then reminders and events are read and written', async () => {
        // The agent has no display to ask the owner on: it says so, and nothing is granted or
        // recorded.
        const unasked = await session([
            ...call('reminders', 'remindersAgentRequestAccess'),
            ...call('calendar', 'eventKitCalendarRequestAccess'),
        ]);
        for (const tag of ['reminders', 'calendar']) {
            const reply = replyOf(unasked, tag);
            assert.equal(reply.ok, false, tag);
            assert.equal(reply.error.code, 'consent_unavailable', tag);
            assert.match(reply.error.message, /no desktop session is known/, tag);
        }
        assert.equal(fs.existsSync(path.join(home, 'authorization.json')), false);
        // The owner's yes, as the consent program records it.
        fs.writeFileSync(path.join(home, 'authorization.json'),
            '{"events":"full_access","reminders":"full_access"}\n', { mode: 0o600 });
        const access = await session([
            ...call('reminders', 'remindersAgentRequestAccess'),
            ...call('calendar', 'eventKitCalendarRequestAccess'),
        ]);
        assert.deepEqual(replyOf(access, 'reminders'), { data: { granted: true, status: 'authorized' }, ok: true });
        assert.deepEqual(replyOf(access, 'calendar'), { data: { granted: true, status: 'full_access' }, ok: true });
        // The store made its home with one list and one calendar; the fixtures go beside them.
        fs.copyFileSync(path.join(fixtures, 'reminders/milk.ics'), path.join(home, 'reminders/milk.ics'));
        fs.copyFileSync(path.join(fixtures, 'calendar/standup.ics'), path.join(home, 'calendar/standup.ics'));

        const reads = await session([
            ...call('lists', 'remindersAgentListLists'),
            ...call('search', 'remindersAgentSearch', { list_ids: ['local/reminders'], completed: 'any', limit: 10, query: 'milk' }),
            ...call('events', 'eventKitCalendarSearch', {
                calendar_ids: ['local/calendar'],
                start_at: '2026-12-15T00:00:00Z',
                end_at: '2026-12-16T00:00:00Z',
                limit: 10,
            }),
        ]);
        // The agent's bytes reach the caller as they were sent (sorted keys, escaped slashes).
        assert.deepEqual(reads.results.lists.callbacks, [
            '{"data":[{"allows_content_modifications":true,"id":"local\\/reminders","is_default":true,' +
                '"source_title":"Local","title":"Reminders"}],"ok":true}',
        ]);
        assert.deepEqual(replyOf(reads, 'search'), {
            data: {
                completed: 'any',
                limit: 10,
                list_ids: ['local/reminders'],
                query: 'milk',
                reminders: [{
                    completed: false,
                    due_at: '2026-12-15T17:00:00Z',
                    id: 'local/reminders/milk.ics',
                    list_id: 'local/reminders',
                    list_title: 'Reminders',
                    notes: 'Two cartons',
                    priority: 1,
                    title: 'Buy oat milk',
                }],
            },
            ok: true,
        });
        const standup = {
            all_day: false,
            calendar_id: 'local/calendar',
            end_at: '2026-12-15T09:45:00Z',
            has_attendees: false,
            is_detached: false,
            location: 'Room 4',
            recurring: false,
            start_at: '2026-12-15T09:30:00Z',
            status: 'none',
            time_zone: 'UTC',
            title: 'Team standup',
        };
        const found = replyOf(reads, 'events');
        assert.equal(found.ok, true);
        assert.equal(found.data.truncated, false);
        assert.equal(found.data.events.length, 1);
        const { id: standupId, ...standupFields } = found.data.events[0];
        assert.deepEqual(standupFields, standup);

        const writes = await session([
            ...call('create', 'remindersAgentCreate', {
                list_id: 'local/reminders', title: 'Call the plumber', notes: 'About the sink', due_at: '2026-12-20T10:00:00Z', priority: 5,
            }),
            ...call('complete', 'remindersAgentComplete', { reminder_id: 'local/reminders/milk.ics', completed: true, list_ids: ['local/reminders'] }),
            ...call('read', 'eventKitCalendarRead', { calendar_ids: ['local/calendar'], event_id: standupId }),
            ...call('createEvent', 'eventKitCalendarCreate', {
                calendar_ids: ['local/calendar'], calendar_id: 'local/calendar', title: 'Dentist', notes: null, location: 'Main St 1',
                url: null, start_at: '2026-12-16T14:00:00Z', end_at: '2026-12-16T15:00:00Z', all_day: false, time_zone: 'UTC',
            }),
            ...call('update', 'eventKitCalendarUpdate', {
                calendar_ids: ['local/calendar'], event_id: standupId, changes: { title: 'Team standup (moved)', location: 'Room 5' },
            }),
        ]);
        const timestamp = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;
        const created = replyOf(writes, 'create');
        assert.match(created.data.created_at, timestamp);
        assert.match(created.data.id, /^local\/reminders\/[0-9A-F-]{36}\.ics$/);
        assert.deepEqual({ ...created.data, created_at: 'set', updated_at: 'set', id: 'set' }, {
            completed: false, created_at: 'set', due_at: '2026-12-20T10:00:00Z', id: 'set', list_id: 'local/reminders',
            list_title: 'Reminders', notes: 'About the sink', priority: 5, title: 'Call the plumber', updated_at: 'set',
        });
        const completed = replyOf(writes, 'complete');
        assert.match(completed.data.completed_at, timestamp);
        assert.deepEqual({ ...completed.data, completed_at: 'set' }, {
            completed: true, completed_at: 'set', id: 'local/reminders/milk.ics', list_id: 'local/reminders',
        });
        assert.deepEqual(replyOf(writes, 'read'), { data: { ...standup, id: standupId }, ok: true });
        const dentist = replyOf(writes, 'createEvent').data;
        assert.deepEqual({ ...dentist, id: 'set' }, {
            ...standup, end_at: '2026-12-16T15:00:00Z', id: 'set', location: 'Main St 1', start_at: '2026-12-16T14:00:00Z', title: 'Dentist',
        });
        assert.deepEqual(replyOf(writes, 'update'), {
            data: { ...standup, id: standupId, location: 'Room 5', title: 'Team standup (moved)' },
            ok: true,
        });

        // What the store wrote: the new reminder, the completion (keeping what it does not
        // know), the new event and the changed one.
        const read = (...parts) => fs.readFileSync(path.join(home, ...parts), 'utf8');
        const newReminder = read(`${created.data.id.replace('local/', '')}`);
        for (const line of ['SUMMARY:Call the plumber', 'DESCRIPTION:About the sink', 'DUE:20261220T100000Z', 'PRIORITY:5', 'STATUS:NEEDS-ACTION']) {
            assert.ok(newReminder.split(/\r?\n/).includes(line), `${line} in\n${newReminder}`);
        }
        const milk = read('reminders', 'milk.ics');
        for (const line of ['UID:milk-1@quorvel.test', 'STATUS:COMPLETED', 'X-QUORVEL-TEST:kept', 'SEQUENCE:1', 'SUMMARY:Buy oat milk']) {
            assert.ok(milk.split(/\r?\n/).includes(line), `${line} in\n${milk}`);
        }
        const calendarFiles = fs.readdirSync(path.join(home, 'calendar')).filter((name) => name.endsWith('.ics')).sort();
        assert.equal(calendarFiles.length, 2);
        const dentistFile = calendarFiles.find((name) => name !== 'standup.ics');
        const dentistText = read('calendar', dentistFile);
        for (const line of ['SUMMARY:Dentist', 'LOCATION:Main St 1', 'DTSTART:20261216T140000Z', 'DTEND:20261216T150000Z']) {
            assert.ok(dentistText.split(/\r?\n/).includes(line), `${line} in\n${dentistText}`);
        }
        const moved = read('calendar', 'standup.ics');
        for (const line of ['UID:standup-1@quorvel.test', 'SUMMARY:Team standup (moved)', 'LOCATION:Room 5', 'DTSTART:20261215T093000Z', 'SEQUENCE:1']) {
            assert.ok(moved.split(/\r?\n/).includes(line), `${line} in\n${moved}`);
        }

        const deletion = await session([
            ...call('delete', 'eventKitCalendarDelete', { calendar_ids: ['local/calendar'], event_id: dentist.id }),
            ...call('gone', 'eventKitCalendarRead', { calendar_ids: ['local/calendar'], event_id: dentist.id }),
        ]);
        assert.deepEqual(replyOf(deletion, 'delete'), { data: { calendar_id: 'local/calendar', deleted: true, id: dentist.id }, ok: true });
        assert.equal(replyOf(deletion, 'gone').ok, false);
        assert.ok(!fs.existsSync(path.join(home, 'calendar', dentistFile)));
        assert.ok(fs.existsSync(path.join(home, 'calendar', 'standup.ics')));
    });

    test('a zone the system knows is accepted and written by the system\'s rules', async () => {
        // America/Ciudad_Juarez came after the zone data ICU carries; the system's data has it.
        // Mountain time there (-07:00 in December, checked against date(1)): 08:00 is 15:00Z.
        const made = await session([
            ...call('create', 'eventKitCalendarCreate', {
                calendar_ids: ['local/calendar'], calendar_id: 'local/calendar', title: 'Border call', notes: null, location: null,
                url: null, start_at: '2026-12-17T15:00:00Z', end_at: '2026-12-17T16:00:00Z', all_day: false,
                time_zone: 'America/Ciudad_Juarez',
            }),
        ]);
        const created = replyOf(made, 'create');
        assert.equal(created.ok, true, JSON.stringify(created));
        assert.equal(created.data.time_zone, 'America/Ciudad_Juarez');
        assert.equal(created.data.start_at, '2026-12-17T15:00:00Z');
        const text = fs.readdirSync(path.join(home, 'calendar')).filter((name) => name.endsWith('.ics'))
            .map((name) => fs.readFileSync(path.join(home, 'calendar', name), 'utf8'))
            .find((content) => content.includes('SUMMARY:Border call'));
        assert.ok(text.split(/\r?\n/).includes('DTSTART;TZID=America/Ciudad_Juarez:20261217T080000'), text);
    });

    test('a file of several events lists each, and a file that is not UTF-8 is named', async () => {
        const event = (uid, title, start, end) => [
            'BEGIN:VEVENT', `UID:${uid}`, 'DTSTAMP:20261201T000000Z', `SUMMARY:${title}`,
            `DTSTART:${start}`, `DTEND:${end}`, 'END:VEVENT'];
        const lines = (body) => `${['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Example//Export//EN', ...body, 'END:VCALENDAR'].join('\r\n')}\r\n`;
        const exported = lines([
            ...event('export-1', 'Lunch', '20261222T120000Z', '20261222T130000Z'),
            ...event('export-2', 'Walk', '20261222T120000Z', '20261222T123000Z'),
        ]);
        fs.writeFileSync(path.join(home, 'calendar', 'export.ics'), exported);
        fs.writeFileSync(path.join(home, 'calendar', 'old.ics'), Buffer.from(
            lines(event('old-1', 'Caf\u00e9', '20261222T150000Z', '20261222T160000Z')), 'latin1'));
        const search = { calendar_ids: ['local/calendar'], start_at: '2026-12-22', end_at: '2026-12-23', limit: 10 };
        const listed = await session([...call('events', 'eventKitCalendarSearch', search)]);
        const found = replyOf(listed, 'events');
        assert.equal(found.ok, true, JSON.stringify(found));
        assert.equal(found.data.truncated, false);
        assert.deepEqual(found.data.events.map((each) => each.title).sort(), ['Lunch', 'Walk']);
        assert.deepEqual(found.data.unreadable_items, [{
            calendar_id: 'local/calendar',
            item: 'local/calendar/old.ics',
            message: 'The file is not UTF-8 text, the one encoding of iCalendar files; its events are not shown.',
            reason: 'not_utf8',
        }]);
        assert.equal(found.data.unreadable_item_count, 1);

        const [lunch, walk] = ['Lunch', 'Walk'].map((title) => found.data.events.find((each) => each.title === title));
        const calls = await session([
            ...call('lunch', 'eventKitCalendarRead', { calendar_ids: ['local/calendar'], event_id: lunch.id }),
            ...call('walk', 'eventKitCalendarRead', { calendar_ids: ['local/calendar'], event_id: walk.id }),
            ...call('rename', 'eventKitCalendarUpdate', { calendar_ids: ['local/calendar'], event_id: walk.id, changes: { title: 'Run' } }),
        ]);
        assert.deepEqual(replyOf(calls, 'lunch'), { data: lunch, ok: true });
        assert.deepEqual(replyOf(calls, 'walk'), { data: walk, ok: true });
        assert.deepEqual(replyOf(calls, 'rename'), {
            error: { code: 'apple_calendar_read_only', message: 'This event\'s file holds other events too; it is read, never changed.' },
            ok: false,
        });
        assert.equal(fs.readFileSync(path.join(home, 'calendar', 'export.ics'), 'utf8'), exported);
    });
});
