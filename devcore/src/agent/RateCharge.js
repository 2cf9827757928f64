'use strict';

// Charging a call to the owner's rate limits: the units go to every budget the decision named,
// or none does and the call is refused naming the limit and when the next call may come.

const fs = require('node:fs');

const { openDataFile } = require('../store/DataHome');
const { RateWindow } = require('../store/RateWindow');
const { Refusal } = require('./Refusal');

// "hour", "2 hours", "minute", "30 seconds": the window of a limit as "3 per …" reads it.
function perWindowText(seconds) {
    const text = windowText(seconds);
    return text.startsWith('1 ') ? text.slice(2) : text;
}

// A moment as the owner's clock shows it: "09:48", with the day when it is not today.
function clockText(milliseconds, now) {
    const at = new Date(milliseconds);
    const pad = (value) => String(value).padStart(2, '0');
    const time = `${pad(at.getHours())}:${pad(at.getMinutes())}`;
    return at.toDateString() === new Date(now).toDateString() ?
        time :
        `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ${time}`;
}

function windowText(seconds) {
    if (seconds % 3600 === 0) {
        return `${seconds / 3600} hour${seconds === 3600 ? '' : 's'}`;
    }
    if (seconds % 60 === 0) {
        return `${seconds / 60} minute${seconds === 60 ? '' : 's'}`;
    }
    return `${seconds} second${seconds === 1 ? '' : 's'}`;
}

// Which of the event ids `ids` the audit log `file` holds after its first `from` bytes (all of
// it when it is shorter now), read a piece at a time; undefined when it cannot be read.
function eventsIn(file, ids, from) {
    const wanted = new Map(ids.map((id) => [`"eventId":${JSON.stringify(id)}`, id]));
    const longest = Math.max(...[...wanted.keys()].map((text) => Buffer.byteLength(text)));
    const found = new Set();
    let fd;
    try {
        fd = openDataFile(file, fs.constants.O_RDONLY);
    } catch (error) {
        return error.code === 'ENOENT' ? found : undefined;
    }
    try {
        const size = fs.fstatSync(fd).size;
        const piece = Buffer.alloc(1024 * 1024);
        // Each piece starts with the end of the one before, where a text may begin.
        let carried = '';
        for (let offset = from <= size ? from : 0; offset < size && found.size < wanted.size;) {
            const read = fs.readSync(fd, piece, 0, Math.min(piece.length, size - offset), offset);
            if (read === 0) {
                break;
            }
            offset += read;
            const text = carried + piece.subarray(0, read).toString('latin1');
            for (const [needle, id] of wanted) {
                if (text.includes(needle)) {
                    found.add(id);
                }
            }
            carried = text.slice(-longest);
        }
        return found;
    } catch {
        return undefined;
    } finally {
        fs.closeSync(fd);
    }
}

// The longest window, in milliseconds, of the limits enabled in `config`: the profiles' own, their
// policies' for folders and connectors, and the owner's defaults for both.
function longestEnabledWindow(config) {
    let longest = 0;
    const consider = (limit) => {
        if (limit?.enabled === true && Number.isInteger(limit.windowSeconds)) {
            longest = Math.max(longest, limit.windowSeconds * 1000);
        }
    };
    for (const limit of Object.values(config?.rateLimitDefaults ?? {})) {
        consider(limit);
    }
    for (const profile of Array.isArray(config?.accessProfiles) ? config.accessProfiles : []) {
        consider(profile?.rateLimit);
        for (const policies of [profile?.rootOperationPolicies,
                                profile?.connectorOperationPolicies]) {
            for (const policy of Array.isArray(policies) ? policies : []) {
                consider(policy?.rateLimit);
            }
        }
    }
    return longest;
}

class RateCharge {
    constructor({ dataHome, store }) {
        this.store = store;
        // The configuration the longest window was last reckoned from: each change replaces it.
        let reckonedFrom;
        let longest = 0;
        this.rates = new RateWindow(dataHome, {
            clock: store.clock,
            withLock: (work) => store.withLock(work),
            // The rate file is read from its end, no further back than the longest window, so
            // its size alone is no reason to refuse it; what stands in its place is.
            checkFile: (file) => {
                if (!fs.lstatSync(file, { throwIfNoEntry: false })?.isFile()) {
                    store.stateFileSignature(file);
                }
            },
            tooLarge: (file) => store.stateFileSignature(file),
            longestWindow: () => {
                const config = store.state?.config;
                if (config !== reckonedFrom) {
                    reckonedFrom = config;
                    longest = longestEnabledWindow(config);
                }
                return longest;
            },
            unreadable: (file, error) => store.unreadableState(
                file, `cannot be read (${error.code ?? error.message})`,
                'Move it away and put the file back from a backup, then try again.'),
            auditLength: () => fs.statSync(store.auditPath, { throwIfNoEntry: false })?.size ?? 0,
            recorded: (ids, from) => eventsIn(store.auditPath, ids, from),
        });
    }

    // The call charged for its audit event `event` is in the audit log now.
    settled(event) {
        this.rates.settled(event);
    }

    // Charges `units` to `budgets`, or throws the refusal that names the limit used up. A
    // change of the owner's answered as made and not yet wholly in place is finished first;
    // when there was one, `budgetsAgain()` takes the call's decision anew (and throws its
    // refusal when the call may no longer be made) and answers its budgets, which are charged.
    // Answers what takes the charge back again (see RateWindow.refund()), or undefined when
    // nothing was charged.
    // `event`: the id of the audit event that will record the call, for settled().
    charge(budgets, units, budgetsAgain, event = undefined) {
        const over = this.rates.charge(budgets, units, () => (
            this.store.finishCommitted() && budgetsAgain ? budgetsAgain() : budgets), event);
        if (!over) {
            const charged = this.rates.charged;
            return charged ? () => this.rates.refund(charged) : undefined;
        }
        const { budget, retryAt } = over;
        const retryAtIso = new Date(retryAt).toISOString();
        const kind = budget.key.slice(0, budget.key.indexOf(':'));
        const owner = `${budget.name.charAt(0).toUpperCase()}${budget.name.slice(1)}'s`;
        throw new Refusal(
            'core_rate_limited',
            `The rate limit of ${budget.name} (${budget.limit.units} units per ${
                windowText(budget.limit.windowSeconds)}) is used up; the next call may come at ${
                retryAtIso}.`,
            {}, {
                limit: kind,
                limitUnits: budget.limit.units,
                windowSeconds: budget.limit.windowSeconds,
                retryAt: retryAtIso,
            },
            `${owner} rate limit of ${budget.limit.units} per ${
                perWindowText(budget.limit.windowSeconds)} is used up until ${
                clockText(retryAt, this.store.clock())}.`);
    }
}

module.exports = { RateCharge, eventsIn };
