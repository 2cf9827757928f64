'use strict';

// The schedules of scheduled tasks: an RFC 5545 recurrence rule, a first run (an RFC 3339
// date-time) and the time zone in which the rule is read. parseSchedule() checks all three and
// refuses what the core cannot expand; Recurrence lists the runs that fall in a window.
//
// Supported rule parts: FREQ (HOURLY, DAILY, WEEKLY, MONTHLY, YEARLY), INTERVAL, BYDAY (plain
// weekdays, with DAILY or WEEKLY), BYMONTHDAY (with MONTHLY), COUNT, UNTIL and WKST. Runs keep
// the wall-clock time of the first run in the schedule's zone, so a daily 09:00 stays at 09:00
// across daylight-saving changes; HOURLY steps in absolute hours.

const { invalidParams } = require('./CoreError');

const dayMilliseconds = 86400000;
const weekdayCodes = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];  // getUTCDay() order
const frequencies = new Set(['HOURLY', 'DAILY', 'WEEKLY', 'MONTHLY', 'YEARLY']);
const rfc3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$/;
// Expanding never walks more periods than this, whatever the rule (a rule such as
// BYMONTHDAY=31 every 12 months from February never yields a run).
const maximumPeriods = 100000;

const formatters = new Map();

function zoneFormatter(timeZone) {
    let formatter = formatters.get(timeZone);
    if (!formatter) {
        formatter = new Intl.DateTimeFormat('en-US', {
            timeZone,
            hourCycle: 'h23',
            year: 'numeric',
            month: 'numeric',
            day: 'numeric',
            hour: 'numeric',
            minute: 'numeric',
            second: 'numeric',
        });
        formatters.set(timeZone, formatter);
    }
    return formatter;
}

function isTimeZone(text) {
    try {
        zoneFormatter(text);
        return true;
    } catch {
        return false;
    }
}

// The wall clock of an instant in a zone.
function wallClock(instant, timeZone) {
    const parts = {};
    for (const part of zoneFormatter(timeZone).formatToParts(new Date(instant))) {
        if (part.type !== 'literal') {
            parts[part.type] = Number.parseInt(part.value, 10);
        }
    }
    return parts;
}

function zoneOffset(instant, timeZone) {
    const wall = wallClock(instant, timeZone);
    const asUtc =
        Date.UTC(wall.year, wall.month - 1, wall.day, wall.hour, wall.minute, wall.second);
    return asUtc - Math.floor(instant / 1000) * 1000;
}

// The instant at which the zone's clock shows this wall time. Of a time shown twice (the hour
// the clocks go back) the earlier; a time the zone skips (the hour the clocks go forward) is read
// with the offset in force before the change, as RFC 5545 reads it, so it comes out later by the
// change: 02:30 on the day New York skips from 02:00 to 03:00 runs at 03:30.
function instantOfWallClock(dayNumber, time, timeZone) {
    const local = dayNumber * dayMilliseconds + time;
    const offsets = [
        ...new Set([
            zoneOffset(local - dayMilliseconds, timeZone), zoneOffset(local, timeZone),
            zoneOffset(local + dayMilliseconds, timeZone)
        ])
    ];
    const shown = offsets.map((offset) => local - offset)
                      .filter((instant) => zoneOffset(instant, timeZone) === local - instant)
                      .sort((a, b) => a - b);
    return shown.length > 0 ? shown[0] : local - Math.min(...offsets);
}

// Whether the zone's clock never shows this wall time (it falls in the hour skipped forward).
function isSkippedWallClock(dayNumber, time, timeZone) {
    const instant = instantOfWallClock(dayNumber, time, timeZone);
    return instant + zoneOffset(instant, timeZone) !== dayNumber * dayMilliseconds + time;
}

function dayNumberOf(year, month, day) {
    return Date.UTC(year, month - 1, day) / dayMilliseconds;
}

function daysInMonth(year, month) {
    return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

function weekdayOf(dayNumber) {
    return new Date(dayNumber * dayMilliseconds).getUTCDay();
}

function parseDateTime(text) {
    return parseWrittenDateTime(text)?.instant;
}

// The instant of an RFC 3339 date-time, and the wall clock it is written in (day number and
// milliseconds into the day) when it carries an offset rather than "Z".
function parseWrittenDateTime(text) {
    const match = rfc3339.exec(text);
    if (!match) {
        return undefined;
    }
    const [, year, month, day, hour, minute, second] =
        match.map((part) => Number.parseInt(part, 10));
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return undefined;
    }
    const instant = Date.parse(text);
    if (!Number.isFinite(instant)) {
        return undefined;
    }
    const written = match[8] === 'Z' ?
        undefined :
        { day: dayNumberOf(year, month, day), time: ((hour * 60 + minute) * 60 + second) * 1000 };
    return { instant, written };
}

function parseUntil(value, timeZone) {
    let match = /^(\d{4})(\d{2})(\d{2})$/.exec(value);
    if (match) {
        // A date alone: the whole of that day in the schedule's zone.
        const [year, month, day] = match.slice(1).map(Number);
        return instantOfWallClock(dayNumberOf(year, month, day), dayMilliseconds - 1000, timeZone);
    }
    match = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})(Z?)$/.exec(value);
    if (match) {
        const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
        const time = ((hour * 60 + minute) * 60 + second) * 1000;
        return match[7] === 'Z' ? dayNumberOf(year, month, day) * dayMilliseconds + time :
                                  instantOfWallClock(dayNumberOf(year, month, day), time, timeZone);
    }
    return undefined;
}

function parseRule(text, timeZone) {
    const body = text.trim().replace(/^RRULE:/, '');
    const parts = new Map();
    for (const piece of body.split(';')) {
        if (piece === '') {
            continue;
        }
        const equals = piece.indexOf('=');
        const key = equals > 0 ? piece.slice(0, equals) : '';
        const value = equals > 0 ? piece.slice(equals + 1) : '';
        if (!/^[A-Z]+$/.test(key) || value === '') {
            throw invalidParams(`The recurrence rule part "${piece}" is not KEY=VALUE.`);
        }
        if (parts.has(key)) {
            throw invalidParams(`The recurrence rule names ${key} twice.`);
        }
        parts.set(key, value);
    }
    const rule = { frequency: parts.get('FREQ'), interval: 1, weekStart: 1 };
    if (!frequencies.has(rule.frequency)) {
        throw invalidParams(
            'The recurrence rule needs FREQ=HOURLY, DAILY, WEEKLY, MONTHLY or YEARLY.');
    }
    for (const [key, value] of parts) {
        switch (key) {
            case 'FREQ':
                break;
            case 'INTERVAL':
                rule.interval = wholeNumber(key, value, 1, 1000);
                break;
            case 'COUNT':
                rule.count = wholeNumber(key, value, 1, 100000);
                break;
            case 'UNTIL':
                rule.until = parseUntil(value, timeZone);
                if (rule.until === undefined) {
                    throw invalidParams(
                        'UNTIL must be a date (YYYYMMDD) or a date-time (YYYYMMDDTHHMMSSZ).');
                }
                break;
            case 'WKST':
                rule.weekStart = weekdayCodes.indexOf(value);
                if (rule.weekStart < 0) {
                    throw invalidParams('WKST must be a weekday such as MO.');
                }
                break;
            case 'BYDAY':
                if (rule.frequency !== 'DAILY' && rule.frequency !== 'WEEKLY') {
                    throw invalidParams('BYDAY is supported with FREQ=DAILY and FREQ=WEEKLY only.');
                }
                rule.weekdays = new Set(value.split(',').map((code) => {
                    const index = weekdayCodes.indexOf(code);
                    if (index < 0) {
                        throw invalidParams(
                            `BYDAY holds "${code}", which is not a weekday such as MO.`);
                    }
                    return index;
                }));
                break;
            case 'BYMONTHDAY':
                if (rule.frequency !== 'MONTHLY') {
                    throw invalidParams('BYMONTHDAY is supported with FREQ=MONTHLY only.');
                }
                rule.monthDays = value.split(',').map((day) => {
                    const number = wholeNumber(key, day, -31, 31);
                    if (number === 0) {
                        throw invalidParams('BYMONTHDAY must not hold 0.');
                    }
                    return number;
                });
                break;
            default:
                throw invalidParams(
                    `The recurrence rule part ${key} is not supported by the development core.`);
        }
    }
    if (rule.count !== undefined && rule.until !== undefined) {
        throw invalidParams('A recurrence rule may have COUNT or UNTIL, not both.');
    }
    return rule;
}

function wholeNumber(key, text, min, max) {
    if (!/^[+-]?\d{1,7}$/.test(text)) {
        throw invalidParams(`${key} must be a whole number.`);
    }
    const value = Number.parseInt(text, 10);
    if (value < min || value > max) {
        throw invalidParams(`${key} must be from ${min} to ${max}.`);
    }
    return value;
}

// Checks a schedule as the app sends it; the stored schedule keeps the three texts as sent.
function parseSchedule(schedule) {
    const { rrule, dtstart, timezone } = schedule;
    if (!isTimeZone(timezone)) {
        throw invalidParams(`"${timezone}" is not a known time zone.`);
    }
    const start = parseWrittenDateTime(dtstart);
    if (start === undefined) {
        throw invalidParams(
            'The first run must be an RFC 3339 date-time such as 2026-05-01T09:00:00Z.');
    }
    return new Recurrence(
        parseRule(rrule, timezone), start.instant, timezone, skippedStart(start, timezone));
}

// A first run typed at a time its day skips has no instant of its own: it is sent written on the
// zone's clock with the offset before the change ("2027-03-14T02:30:00-05:00"), and that written
// time, not the later instant's, is the time of every run. Any other first run is read as the
// instant it names.
function skippedStart({ instant, written }, timeZone) {
    if (!written || !isSkippedWallClock(written.day, written.time, timeZone) ||
        instantOfWallClock(written.day, written.time, timeZone) !== instant) {
        return undefined;
    }
    return written;
}

class Recurrence {
    // `written`: the day and time of a first run that falls in a skipped hour, else undefined.
    constructor(rule, start, timeZone, written) {
        this.rule = rule;
        this.start = start;
        this.timeZone = timeZone;
        if (written) {
            const date = new Date(written.day * dayMilliseconds);
            this.startWall = {
                year: date.getUTCFullYear(),
                month: date.getUTCMonth() + 1,
                day: date.getUTCDate(),
            };
            this.startDay = written.day;
            this.time = written.time;
            return;
        }
        const wall = wallClock(start, timeZone);
        this.startDay = dayNumberOf(wall.year, wall.month, wall.day);
        this.startWall = wall;
        this.time = ((wall.hour * 60 + wall.minute) * 60 + wall.second) * 1000;
    }

    // The runs later than `after` and no later than `until` (epoch milliseconds), earliest
    // first, at most `limit` of them.
    between(after, until, limit) {
        const results = [];
        const { count } = this.rule;
        let counted = 0;
        const lastAllowed = Math.min(until, this.rule.until ?? Infinity);
        for (let period = count === undefined ? this.firstPeriodNear(after) : 0, walked = 0;
             walked < maximumPeriods; period += 1, walked += 1) {
            const { floor, candidates } = this.period(period);
            if (floor > lastAllowed) {
                break;
            }
            for (const instant of candidates) {
                if (instant < this.start) {
                    continue;
                }
                counted += 1;
                if (count !== undefined && counted > count) {
                    return results;
                }
                if (instant > lastAllowed) {
                    return results;
                }
                if (instant > after) {
                    results.push(instant);
                    if (results.length >= limit) {
                        return results;
                    }
                }
            }
        }
        return results;
    }

    // A period a little before `after`, so that long-running schedules are not walked from
    // their first run. Only used without COUNT, which must count from the start.
    firstPeriodNear(after) {
        const { frequency, interval } = this.rule;
        if (after <= this.start) {
            return 0;
        }
        let units;
        if (frequency === 'HOURLY') {
            units = (after - this.start) / 3600000;
        } else {
            const wall = wallClock(after, this.timeZone);
            const day = dayNumberOf(wall.year, wall.month, wall.day);
            if (frequency === 'DAILY') {
                units = day - this.startDay;
            } else if (frequency === 'WEEKLY') {
                units = (day - this.startDay) / 7;
            } else if (frequency === 'MONTHLY') {
                units = (wall.year - this.startWall.year) * 12 + wall.month - this.startWall.month;
            } else {
                units = wall.year - this.startWall.year;
            }
        }
        return Math.max(0, Math.floor(units / interval) - 1);
    }

    // The runs of one period (an hour, day, week, month or year step) in order, and a lower
    // bound of every run of this period and of all later ones.
    period(index) {
        const { frequency, interval, weekdays, monthDays, weekStart } = this.rule;
        const at = (day) => instantOfWallClock(day, this.time, this.timeZone);
        if (frequency === 'HOURLY') {
            const instant = this.start + index * interval * 3600000;
            return { floor: instant, candidates: [instant] };
        }
        if (frequency === 'DAILY') {
            const day = this.startDay + index * interval;
            const matches = !weekdays || weekdays.has(weekdayOf(day));
            return { floor: (day - 1) * dayMilliseconds, candidates: matches ? [at(day)] : [] };
        }
        if (frequency === 'WEEKLY') {
            const weekBase = this.startDay - ((weekdayOf(this.startDay) - weekStart + 7) % 7) +
                index * interval * 7;
            const days = [...(weekdays ?? new Set([weekdayOf(this.startDay)]))]
                             .map((weekday) => weekBase + ((weekday - weekStart + 7) % 7))
                             .sort((a, b) => a - b);
            return { floor: (weekBase - 1) * dayMilliseconds, candidates: days.map(at) };
        }
        if (frequency === 'MONTHLY') {
            const monthIndex = this.startWall.month - 1 + index * interval;
            const year = this.startWall.year + Math.floor(monthIndex / 12);
            const month = (monthIndex % 12) + 1;
            const length = daysInMonth(year, month);
            const days = [
                ...new Set((monthDays ?? [this.startWall.day])
                               .map((day) => (day > 0 ? day : length + 1 + day))
                               .filter((day) => day >= 1 && day <= length))
            ].sort((a, b) => a - b);
            return {
                floor: (dayNumberOf(year, month, 1) - 1) * dayMilliseconds,
                candidates: days.map((day) => at(dayNumberOf(year, month, day))),
            };
        }
        const year = this.startWall.year + index * interval;
        const { month, day } = this.startWall;
        const valid = day <= daysInMonth(year, month);
        return {
            floor: (dayNumberOf(year, 1, 1) - 1) * dayMilliseconds,
            candidates: valid ? [at(dayNumberOf(year, month, day))] : [],
        };
    }
}

module.exports = {
    parseSchedule,
    parseDateTime,
    isTimeZone,
    Recurrence
};
