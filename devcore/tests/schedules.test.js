'use strict';

// Scheduled tasks, their due runs and upcoming occurrences, and the recurrence rules behind them.

const test = require('node:test');
const assert = require('node:assert/strict');

const { startCore, makeHome, expectRefusals, seedJson } = require('./support/CoreHarness');
const { parseSchedule } = require('../src/Recurrence');

const hour = 3600 * 1000;
const iso = (instant) => new Date(instant).toISOString();

function scheduled(
    id, { rrule = 'FREQ=HOURLY', dtstart = '2026-01-01T00:00:00Z', enabled = true } = {}) {
    return {
        id,
        accessProfileId: 'default',
        workspaceId: null,
        title: `Task ${id}`,
        prompt: 'Summarise the day',
        enabled,
        schedule: { rrule, dtstart, timezone: 'UTC' },
        createdAt: '2026-01-01T00:00:00.000Z',
        updatedAt: '2026-01-01T00:00:00.000Z',
    };
}

test('recurrence rules', () => {
    const rows = [
        {
            name: 'daily keeps the wall-clock time across a change to summer time',
            schedule: {
                rrule: 'FREQ=DAILY;INTERVAL=1',
                dtstart: '2026-03-28T08:00:00Z',
                timezone: 'Europe/Berlin'
            },
            expected:
                ['2026-03-28T08:00:00.000Z', '2026-03-29T07:00:00.000Z', '2026-03-30T07:00:00.000Z']
        },
        {
            name: 'New York\'s 09:00 stays 09:00 while Europe still keeps winter time',
            schedule: {
                rrule: 'FREQ=WEEKLY;BYDAY=SA',
                dtstart: '2027-03-06T14:00:00Z',
                timezone: 'America/New_York'
            },
            expected:
                ['2027-03-06T14:00:00.000Z', '2027-03-13T14:00:00.000Z', '2027-03-20T13:00:00.000Z']
        },
        {
            name: 'a run due in the hour New York skips runs later by the change that day',
            schedule: {
                rrule: 'FREQ=DAILY',
                dtstart: '2027-03-13T07:30:00Z',
                timezone: 'America/New_York'
            },
            expected:
                ['2027-03-13T07:30:00.000Z', '2027-03-14T07:30:00.000Z', '2027-03-15T06:30:00.000Z']
        },
        {
            name: 'a first run typed in the skipped hour keeps its time on the later days',
            schedule: {
                rrule: 'FREQ=DAILY',
                dtstart: '2027-03-14T02:30:00-05:00',
                timezone: 'America/New_York'
            },
            expected:
                ['2027-03-14T07:30:00.000Z', '2027-03-15T06:30:00.000Z', '2027-03-16T06:30:00.000Z']
        },
        {
            name: 'the same instant written in UTC is the 03:30 it shows',
            schedule: {
                rrule: 'FREQ=DAILY',
                dtstart: '2027-03-14T07:30:00Z',
                timezone: 'America/New_York'
            },
            expected:
                ['2027-03-14T07:30:00.000Z', '2027-03-15T07:30:00.000Z', '2027-03-16T07:30:00.000Z']
        },
        {
            name: 'a time shown twice when the clocks go back runs at its first showing',
            schedule: {
                rrule: 'FREQ=DAILY',
                dtstart: '2027-11-06T05:30:00Z',
                timezone: 'America/New_York'
            },
            expected:
                ['2027-11-06T05:30:00.000Z', '2027-11-07T05:30:00.000Z', '2027-11-08T06:30:00.000Z']
        },
        {
            name: 'every second week on two days',
            schedule: {
                rrule: 'RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TH,MO',
                dtstart: '2026-05-04T09:00:00Z',
                timezone: 'UTC'
            },
            expected:
                ['2026-05-04T09:00:00.000Z', '2026-05-07T09:00:00.000Z', '2026-05-18T09:00:00.000Z']
        },
        {
            name: 'weekly without BYDAY uses the first run\'s weekday',
            schedule: {
                rrule: 'FREQ=WEEKLY',
                dtstart: '2026-05-06T09:00:00+02:00',
                timezone: 'Europe/Berlin'
            },
            expected:
                ['2026-05-06T07:00:00.000Z', '2026-05-13T07:00:00.000Z', '2026-05-20T07:00:00.000Z']
        },
        {
            name: 'day 31 skips the shorter months',
            schedule: {
                rrule: 'FREQ=MONTHLY;BYMONTHDAY=31',
                dtstart: '2026-01-31T12:00:00Z',
                timezone: 'UTC'
            },
            expected:
                ['2026-01-31T12:00:00.000Z', '2026-03-31T12:00:00.000Z', '2026-05-31T12:00:00.000Z']
        },
        {
            name: 'the last day of each month',
            schedule: {
                rrule: 'FREQ=MONTHLY;BYMONTHDAY=-1',
                dtstart: '2026-01-31T12:00:00Z',
                timezone: 'UTC'
            },
            expected:
                ['2026-01-31T12:00:00.000Z', '2026-02-28T12:00:00.000Z', '2026-03-31T12:00:00.000Z']
        },
        {
            name: 'COUNT ends the rule',
            schedule:
                { rrule: 'FREQ=DAILY;COUNT=2', dtstart: '2026-01-01T09:00:00Z', timezone: 'UTC' },
            expected: ['2026-01-01T09:00:00.000Z', '2026-01-02T09:00:00.000Z']
        },
        {
            name: 'UNTIL as a date includes that whole day',
            schedule: {
                rrule: 'FREQ=DAILY;UNTIL=20260102',
                dtstart: '2026-01-01T23:00:00Z',
                timezone: 'UTC'
            },
            expected: ['2026-01-01T23:00:00.000Z', '2026-01-02T23:00:00.000Z']
        },
        {
            name: 'a leap day comes every four years',
            schedule: { rrule: 'FREQ=YEARLY', dtstart: '2024-02-29T12:00:00Z', timezone: 'UTC' },
            expected:
                ['2024-02-29T12:00:00.000Z', '2028-02-29T12:00:00.000Z', '2032-02-29T12:00:00.000Z']
        },
        {
            name: 'daily on weekdays only',
            schedule: {
                rrule: 'FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR',
                dtstart: '2026-05-08T09:00:00Z',
                timezone: 'UTC'
            },
            expected:
                ['2026-05-08T09:00:00.000Z', '2026-05-11T09:00:00.000Z', '2026-05-12T09:00:00.000Z']
        },
    ];
    for (const row of rows) {
        const runs =
            parseSchedule(row.schedule).between(-Infinity, Date.parse('2040-01-01T00:00:00Z'), 3);
        assert.deepEqual(runs.map(iso), row.expected, row.name);
    }
    // A window far from the first run is found without walking every period before it.
    const hourly = parseSchedule(
        { rrule: 'FREQ=HOURLY;INTERVAL=6', dtstart: '2000-01-01T00:00:00Z', timezone: 'UTC' });
    assert.deepEqual(
        hourly.between(Date.parse('2026-01-01T01:00:00Z'), Date.parse('2026-01-01T13:00:00Z'), 10)
            .map(iso),
        ['2026-01-01T06:00:00.000Z', '2026-01-01T12:00:00.000Z']);

    const refused = [
        { rrule: 'FREQ=SECONDLY', message: /FREQ=/},
        { rrule: 'freq=daily', message: /KEY=VALUE/},
        { rrule: 'FREQ=DAILY;INTERVAL=0', message: /INTERVAL/},
        { rrule: 'FREQ=DAILY;BYHOUR=9', message: /not supported/},
        { rrule: 'FREQ=MONTHLY;BYDAY=MO', message: /BYDAY/},
        { rrule: 'FREQ=DAILY;COUNT=2;UNTIL=20260101', message: /COUNT or UNTIL/},
        { rrule: 'FREQ=DAILY;FREQ=WEEKLY', message: /twice/},
        { rrule: 'FREQ=WEEKLY;BYDAY=1MO', message: /weekday/},
        { rrule: 'FREQ=DAILY', dtstart: '2026-05-01', message: /RFC 3339/},
        { rrule: 'FREQ=DAILY', dtstart: '2026-02-30T09:00:00Z', message: /RFC 3339/},
        { rrule: 'FREQ=DAILY', timezone: 'Mars/Olympus', message: /time zone/},
    ];
    for (const row of refused) {
        assert.throws(
            () => parseSchedule({
                rrule: row.rrule,
                dtstart: row.dtstart ?? '2026-05-01T09:00:00Z',
                timezone: row.timezone ?? 'UTC'
            }),
            (error) => error.code === 'core_invalid_params' && row.message.test(error.message),
            row.rrule);
    }
});

test('scheduled tasks: create, update, upcoming occurrences and refusals', async (t) => {
    const core = await startCore(t, makeHome(t));
    const workspace = await core.result('workspace.create', { title: 'Site', labels: [] });
    const schedule = { rrule: 'FREQ=HOURLY', dtstart: '2026-01-01T00:00:00Z', timezone: 'UTC' };
    const task = await core.result('scheduledTask.create', {
        accessProfileId: 'default',
        title: ' Hourly ',
        prompt: 'Check\nthe queue',
        enabled: true,
        schedule
    });
    assert.deepEqual(
        [task.title, task.prompt, task.workspaceId, task.schedule],
        ['Hourly', 'Check\nthe queue', null, schedule]);

    // The harness starts the core with TZ=UTC, whatever the zone of this process: its day ends
    // at midnight UTC. Asked again when that midnight passed between the request and the count.
    const endOfUtcDay = (instant) => {
        const end = new Date(instant);
        end.setUTCHours(24, 0, 0, 0);
        return end.getTime();
    };
    let state;
    let endOfDay;
    do {
        endOfDay = endOfUtcDay(Date.now());
        state = await core.state();
    } while (endOfUtcDay(Date.now()) !== endOfDay);
    assert.equal(
        state.scheduledTaskRuns.length, 0, 'no run is owed for the time before the task existed');
    const occurrences = state.scheduledTaskOccurrences;
    assert.equal(occurrences.length, 10);
    assert.ok(Date.parse(occurrences[0].scheduledFor) > Date.now() - 1000);
    assert.equal(
        Date.parse(occurrences[1].scheduledFor) - Date.parse(occurrences[0].scheduledFor), hour);
    assert.deepEqual(
        Object.keys(occurrences[0]).sort(),
        ['accessProfileId', 'prompt', 'scheduledFor', 'taskId', 'title', 'workspaceId']);
    const hoursLeftToday =
        Math.ceil((endOfDay - Date.parse(occurrences[0].scheduledFor)) / hour);
    assert.equal(state.operationalCounts.upcomingScheduledTasksToday, hoursLeftToday);

    const updated = await core.result('scheduledTask.update', {
        taskId: task.id,
        accessProfileId: 'default',
        workspaceId: workspace.id,
        title: 'Daily',
        prompt: 'Summarise',
        enabled: false,
        schedule: {...schedule, rrule: 'FREQ=DAILY;INTERVAL=1' }
    });
    assert.deepEqual(
        [updated.title, updated.enabled, updated.workspaceId], ['Daily', false, workspace.id]);
    state = await core.state();
    assert.equal(state.scheduledTaskOccurrences.length, 0, 'a disabled task has no occurrences');
    const cleared = await core.result('scheduledTask.update', {
        taskId: task.id,
        accessProfileId: 'default',
        workspaceId: null,
        title: 'Daily',
        prompt: 'Summarise',
        enabled: false,
        schedule
    });
    assert.equal(cleared.workspaceId, null);

    const create = (changes) => ({
        accessProfileId: 'default',
        title: 'T',
        prompt: 'P',
        enabled: true,
        schedule,
        ...changes
    });
    await expectRefusals(core, [
        {
            name: 'unknown profile',
            method: 'scheduledTask.create',
            params: create({ accessProfileId: 'ghost' }),
            code: 'core_profile_not_found'
        },
        {
            name: 'unknown workspace',
            method: 'scheduledTask.create',
            params: create({ workspaceId: 'ghost' }),
            code: 'core_workspace_not_found'
        },
        {
            name: 'unsupported rule',
            method: 'scheduledTask.create',
            params: create({ schedule: {...schedule, rrule: 'FREQ=MINUTELY' } }),
            code: 'core_invalid_params'
        },
        {
            name: 'unknown time zone',
            method: 'scheduledTask.create',
            params: create({ schedule: {...schedule, timezone: 'Nowhere' } }),
            code: 'core_invalid_params'
        },
        {
            name: 'schedule without a time zone',
            method: 'scheduledTask.create',
            params: create({ schedule: { rrule: 'FREQ=DAILY', dtstart: schedule.dtstart } }),
            code: 'core_invalid_params'
        },
        {
            name: 'enabled as text',
            method: 'scheduledTask.create',
            params: create({ enabled: 'yes' }),
            code: 'core_invalid_params'
        },
        {
            name: 'blank prompt',
            method: 'scheduledTask.create',
            params: create({ prompt: '\n' }),
            code: 'core_invalid_params'
        },
        {
            name: 'unknown task',
            method: 'scheduledTask.update',
            params: { taskId: 'ghost', ...create({}) },
            code: 'core_scheduled_task_not_found'
        },
        {
            name: 'unknown task to remove',
            method: 'scheduledTask.remove',
            params: { taskId: 'ghost' },
            code: 'core_scheduled_task_not_found'
        },
    ]);
});

test('due runs are made from missed occurrences, newest twenty at most', async (t) => {
    const home = makeHome(t);
    const now = Date.now();
    const lastHour = Math.floor(now / hour) * hour;
    seedJson(home, 'operations.json', {
        scheduledTasks:
            [scheduled('recent'), scheduled('backlog'), scheduled('off', { enabled: false })],
        scheduleCursors: {
            recent: iso(lastHour - 3 * hour + 1),
            backlog: iso(now - 10 * 24 * hour),
            off: iso(now - 24 * hour)
        },
    });
    const core = await startCore(t, home);
    const state = await core.state();
    const runsOf = (taskId) => state.scheduledTaskRuns.filter((run) => run.taskId === taskId);
    assert.deepEqual(
        runsOf('recent').map((run) => run.scheduledFor).sort(),
        [iso(lastHour - 2 * hour), iso(lastHour - hour), iso(lastHour)]);
    assert.equal(runsOf('backlog').length, 20);
    assert.equal(runsOf('backlog').map((run) => run.scheduledFor).sort()[19], iso(lastHour));
    assert.equal(runsOf('off').length, 0);
    const [run] = runsOf('recent');
    assert.deepEqual(
        [run.status, run.titleSnapshot, run.promptSnapshot, run.accessProfileId],
        ['pending', 'Task recent', 'Summarise the day', 'default']);
    assert.equal(state.operationalCounts.dueScheduledTaskRuns, 23);

    // Asking again makes no second run for the same occurrence.
    assert.equal((await core.state()).scheduledTaskRuns.length, 23);

    const runs = runsOf('recent');
    const completed = await core.result(
        'scheduledTaskRun.complete', { runId: runs[0].id, completionNote: ' Done ' });
    assert.deepEqual(
        [completed.status, completed.completionNote, completed.completionActor],
        ['completed', 'Done', 'owner']);
    const failed = await core.result(
        'scheduledTaskRun.fail', { runId: runs[1].id, failureReason: 'No access' });
    assert.deepEqual([failed.status, failed.failureReason], ['failed', 'No access']);
    await expectRefusals(core, [
        {
            name: 'complete twice',
            method: 'scheduledTaskRun.complete',
            params: { runId: runs[0].id },
            code: 'core_invalid_transition'
        },
        {
            name: 'unknown run',
            method: 'scheduledTaskRun.fail',
            params: { runId: 'ghost' },
            code: 'core_scheduled_run_not_found'
        },
    ]);

    // Removing the task drops its pending run and keeps the finished ones.
    await core.result('scheduledTask.remove', { taskId: 'recent' });
    const after =
        (await core.state()).scheduledTaskRuns.filter((entry) => entry.taskId === 'recent');
    assert.deepEqual(after.map((entry) => entry.status).sort(), ['completed', 'failed']);
});

test('switching a task back on does not make the runs it missed while off', async (t) => {
    const home = makeHome(t);
    seedJson(home, 'operations.json', {
        scheduledTasks: [scheduled('off', { enabled: false })],
        scheduleCursors: { off: iso(Date.now() - 24 * hour) }
    });
    const core = await startCore(t, home);
    await core.result('scheduledTask.update', {
        taskId: 'off',
        accessProfileId: 'default',
        workspaceId: null,
        title: 'Back',
        prompt: 'P',
        enabled: true,
        schedule: { rrule: 'FREQ=HOURLY', dtstart: '2026-01-01T00:00:00Z', timezone: 'UTC' }
    });
    assert.equal((await core.state()).scheduledTaskRuns.length, 0);
});

test('a task shows its first run, and its next run however far off', async (t) => {
    const core = await startCore(t, makeHome(t));
    const create = (title, rrule, dtstart) => core.result('scheduledTask.create', {
        accessProfileId: 'default',
        title,
        prompt: 'Go',
        enabled: true,
        schedule: { rrule, dtstart, timezone: 'UTC' },
    });
    const year = new Date().getUTCFullYear() + 1;
    // The first Monday from 15 December of next year.
    const monday = 15 + ((8 - new Date(Date.UTC(year, 11, 15)).getUTCDay()) % 7);
    const rows = [
        {
            title: 'Mondays from a Tuesday',
            rrule: 'FREQ=WEEKLY;BYDAY=MO',
            dtstart: `${year}-12-15T09:00:00Z`,
            firstRunAt: `${year}-12-${monday}T09:00:00.000Z`,
        },
        {
            title: 'The 20th, monthly',
            rrule: 'FREQ=MONTHLY;BYMONTHDAY=20',
            dtstart: `${year}-03-21T09:00:00Z`,
            firstRunAt: `${year}-04-20T09:00:00.000Z`,
        },
        {
            title: 'Never',
            rrule: 'FREQ=MONTHLY;BYMONTHDAY=31;INTERVAL=12',
            dtstart: `${year}-02-01T09:00:00Z`,
            firstRunAt: null,
        },
    ];
    for (const row of rows) {
        await create(row.title, row.rrule, row.dtstart);
    }
    const state = await core.state();
    for (const row of rows) {
        const task = state.scheduledTasks.find((entry) => entry.title === row.title);
        assert.equal(task.firstRunAt, row.firstRunAt, row.title);
        assert.equal(task.schedule.dtstart, row.dtstart, 'the stored start is kept as sent');
        // Each task that runs at all is among the upcoming, however far its next run is.
        const next = state.scheduledTaskOccurrences.filter((entry) => entry.taskId === task.id);
        assert.deepEqual(next.map((entry) => entry.scheduledFor),
                         row.firstRunAt === null ? [] : [row.firstRunAt], row.title);
    }
});

test('today is the day of the zone the owner\'s app names, not of the core\'s start', async (t) => {
    // A core whose environment came from a client in Kolkata (the broker copies it once).
    const core =
        await startCore(t, makeHome(t), { environment: { TZ: 'Asia/Kolkata' } });
    await core.result('scheduledTask.create', {
        accessProfileId: 'default',
        title: 'Half past',
        prompt: 'Check the queue',
        enabled: true,
        schedule: { rrule: 'FREQ=HOURLY', dtstart: '2026-01-01T00:30:00Z', timezone: 'UTC' }
    });
    // The runs at half past each hour from now to the end of the day on a zone's clock.
    const runsLeftToday = (timeZone, now) => {
        const day = new Intl.DateTimeFormat('en-CA', { timeZone }).format(now);
        let count = 0;
        for (let run = Math.floor((now - 1800000) / hour) * hour + 1800000 + hour;
             new Intl.DateTimeFormat('en-CA', { timeZone }).format(run) === day; run += hour) {
            count += run > now ? 1 : 0;
        }
        return count;
    };
    const counted = async (params, timeZone) => {
        // Asked again when a run or the day's end passed between the count and the request.
        for (;;) {
            const before = runsLeftToday(timeZone, Date.now());
            const state = await core.result('core.state.get', params);
            if (runsLeftToday(timeZone, Date.now()) === before) {
                return [state.operationalCounts.upcomingScheduledTasksToday, before];
            }
        }
    };
    let [shown, expected] = await counted({}, 'Asia/Kolkata');
    assert.equal(shown, expected, 'until an app names a zone, the core\'s own');
    [shown, expected] = await counted({ timeZone: 'America/New_York' }, 'America/New_York');
    assert.equal(shown, expected, 'the app in New York sees New York\'s day');
    [shown, expected] = await counted({}, 'America/New_York');
    assert.equal(shown, expected, 'and the core keeps it for the owner');
    [shown, expected] = await counted({ timeZone: 'Nowhere/Special' }, 'America/New_York');
    assert.equal(shown, expected, 'a zone the core does not know changes nothing');
    // Nine hours from UTC, whose count differs at every hour of the day.
    [shown, expected] = await counted({ timeZone: 'asia/tokyo' }, 'Asia/Tokyo');
    assert.equal(shown, expected, 'a zone named in another letter case is that zone');
    await expectRefusals(core, [
        { name: 'a zone that is no text', params: { timeZone: 7 } },
        { name: 'a zone longer than any name', params: { timeZone: 'x'.repeat(101) } },
    ].map((row) => ({ ...row, method: 'core.state.get', code: 'core_invalid_params' })));
});
