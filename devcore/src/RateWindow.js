'use strict';

// The owner's rate limits over agent calls, counted in a sliding window. Each charged call is
// one appended line of "rate-usage.jsonl" in the data home ({at, units, keys}), so the window
// survives a restart of the core and is shared with another core on the same data home; nothing
// else of the state is written for it. A call is checked and charged under the data home's lock,
// after taking in what another core appended since, so two cores cannot both spend the last
// unit. Only calls under at least one enabled limit are written at all.
//
// The file keeps what the longest window can still count: once it holds more than that
// by a margin, it is rewritten with only the live records. In memory the records are kept in
// the order of their time, so a check looks only at the records inside its own window, however
// many older ones the longest window keeps.
//
// Budgets are named by the caller ("profile:<id>", "root:<profile>:<id>", …): the window does not
// know what they limit, so every kind of agent call charges it the same way.

const fs = require('node:fs');
const path = require('node:path');

const { AppendOnlyFile, openDataFile, writeFileAtomically } = require('./DataHome');
const { quotedName } = require('./QuotedName');

const usageFileName = 'rate-usage.jsonl';
// The longest window a limit may have (30 days).
const longestWindowMilliseconds = 2592000 * 1000;
const compactAfterRecords = 20000;

function isUsableLimit(limit) {
    return limit !== null && typeof limit === 'object' && limit.enabled === true &&
        Number.isInteger(limit.units) && limit.units > 0 && Number.isInteger(limit.windowSeconds) &&
        limit.windowSeconds > 0;
}

// The budgets an agent call of `profile` on a folder (`rootId`) or a connector (`connectorId`)
// is charged to: the profile's aggregate one and the resource's own, from the profile's policy
// for it or else the owner's default for its kind. A budget's name goes into refusals: the
// folder's or connector's name (which an agent in Configuration Mode may have chosen) is quoted
// as the summaries quote it.
function budgetsOf(config, profile, { rootId, connectorId, resourceName }) {
    const budgets =
        [{ key: `profile:${profile.id}`, limit: profile.rateLimit, name: 'the profile' }];
    if (rootId !== undefined) {
        const policy = profile.rootOperationPolicies.find((entry) => entry.rootId === rootId);
        budgets.push({
            key: `root:${profile.id}:${rootId}`,
            limit: policy?.rateLimit ?? config.rateLimitDefaults?.root,
            name: `the folder ${quotedName(resourceName ?? rootId)}`,
        });
    }
    if (connectorId !== undefined) {
        const policy =
            profile.connectorOperationPolicies.find((entry) => entry.connectorId === connectorId);
        budgets.push({
            key: `connector:${profile.id}:${connectorId}`,
            limit: policy?.rateLimit ?? config.rateLimitDefaults?.connector,
            name: `the connector ${quotedName(resourceName ?? connectorId)}`,
        });
    }
    return budgets;
}

class RateWindow {
    // withLock(work): runs `work` under the data home's lock. checkFile(file): throws the coded
    // answer for a file that is not one of the data home's own (a folder, a link).
    // unreadable(file, error): the coded answer for a file that cannot be read.
    constructor(home, { clock, withLock, checkFile = () => {}, unreadable = (_file, error) => error }) {
        this.file = path.join(home, usageFileName);
        this.usageLog = new AppendOnlyFile(this.file);
        this.clock = clock;
        this.withLock = withLock;
        this.checkFile = checkFile;
        this.unreadable = unreadable;
        // The records still counted, by time: those from `first` on.
        this.records = [];
        this.first = 0;
        this.offset = 0;
        this.partial = '';
        this.lineCount = 0;
        this.identity = undefined;
    }

    // Charges `units` to every enabled budget of `budgets` ({key, limit}) when each of them still
    // has room, and answers null; otherwise charges nothing and answers the budget without room
    // whose next call fits last, with that time, when the call fits every one of them:
    // {budget, retryAt} (retryAt in milliseconds). `settle()`, when given, is asked under the
    // lock before anything is counted, and answers the budgets as they are then (a change of
    // the owner's may have come into force since the call was decided), or throws to charge
    // nothing.
    charge(budgets, units, settle = undefined) {
        this.charged = null;
        if (!budgets.some((budget) => isUsableLimit(budget.limit))) {
            return null;
        }
        return this.withLock(() => {
            const limited =
                (settle ? settle() : budgets).filter((budget) => isUsableLimit(budget.limit));
            if (limited.length === 0) {
                return null;
            }
            const now = this.clock();
            this.catchUp(now);
            let limiting = null;
            for (const budget of limited) {
                const refusal = this.refusalOf(budget, units, now);
                if (refusal && (limiting === null || refusal.retryAt > limiting.retryAt)) {
                    limiting = refusal;
                }
            }
            if (limiting) {
                return limiting;
            }
            const record = { at: now, units, keys: limited.map((budget) => budget.key) };
            // In the file before the call goes on (a restarted core counts it); the sync to disk
            // follows on a thread of the pool, as for the audit log.
            this.offset += this.usageLog.append([JSON.stringify(record)]);
            if (this.partial !== '') {
                // A torn line a core left was ended before the record.
                this.partial = '';
                this.lineCount += 1;
            }
            this.insert(record);
            this.lineCount += 1;
            this.identity = this.fileIdentity();
            this.charged = record;
            return null;
        });
    }

    // Takes back the charge `record` (what `charged` named after a charge) of a call that was
    // then refused for a cause of the core's own (no room to record its request): a record of
    // the same moment and keys with the units taken away, which leaves every window with it.
    refund(record) {
        this.withLock(() => {
            this.catchUp(this.clock());
            const refund = { at: record.at, units: -record.units, keys: record.keys };
            this.offset += this.usageLog.append([JSON.stringify(refund)]);
            if (this.partial !== '') {
                this.partial = '';
                this.lineCount += 1;
            }
            this.insert(refund);
            this.lineCount += 1;
            this.identity = this.fileIdentity();
        });
    }

    // Keeps `record` in the order of time (it is nearly always the newest).
    insert(record) {
        let index = this.records.length;
        if (index > this.first && this.records[index - 1].at > record.at) {
            index = this.after(record.at);
        }
        this.records.splice(index, 0, record);
    }

    // The index of the first counted record later than `instant`.
    after(instant) {
        let low = this.first;
        let high = this.records.length;
        while (low < high) {
            const middle = (low + high) >>> 1;
            if (this.records[middle].at > instant) {
                high = middle;
            } else {
                low = middle + 1;
            }
        }
        return low;
    }

    refusalOf(budget, units, now) {
        const windowStart = now - budget.limit.windowSeconds * 1000;
        const charged = [];
        for (let index = this.after(windowStart); index < this.records.length; index += 1) {
            if (this.records[index].keys.includes(budget.key)) {
                charged.push(this.records[index]);
            }
        }
        let used = charged.reduce((sum, record) => sum + record.units, 0);
        if (used + units <= budget.limit.units) {
            return null;
        }
        // The next call fits once enough of the oldest charges have left the window; a call
        // larger than the whole budget never fits, and is told the length of the window.
        let retryAt = now + budget.limit.windowSeconds * 1000;
        if (units <= budget.limit.units) {
            for (const record of charged) {
                used -= record.units;
                if (used + units <= budget.limit.units) {
                    retryAt = record.at + budget.limit.windowSeconds * 1000;
                    break;
                }
            }
        }
        return { budget, retryAt };
    }

    fileIdentity() {
        try {
            const status = fs.statSync(this.file, { bigint: true });
            return `${status.dev}:${status.ino}`;
        } catch (error) {
            if (error.code === 'ENOENT') {
                return 'missing';
            }
            throw error;
        }
    }

    // Takes in what was appended since the last look (by this core or another), and forgets
    // what no window can count any more.
    catchUp(now) {
        this.checkFile(this.file);
        const identity = this.fileIdentity();
        let size = 0;
        if (identity !== 'missing') {
            size = fs.statSync(this.file).size;
        }
        if (identity !== this.identity || size < this.offset) {
            // Replaced (compacted by another core) or new: read it whole.
            this.records = [];
            this.first = 0;
            this.offset = 0;
            this.partial = '';
            this.lineCount = 0;
            this.identity = identity;
        }
        if (size > this.offset) {
            let fd;
            try {
                fd = openDataFile(this.file, fs.constants.O_RDONLY);
            } catch (error) {
                throw this.unreadable(this.file, error);
            }
            try {
                const buffer = Buffer.alloc(size - this.offset);
                let read;
                try {
                    read = fs.readSync(fd, buffer, 0, buffer.length, this.offset);
                } catch (error) {
                    throw this.unreadable(this.file, error);
                }
                this.offset += read;
                const text = this.partial + buffer.subarray(0, read).toString('utf8');
                const lines = text.split('\n');
                this.partial = lines.pop();
                for (const line of lines) {
                    this.take(line);
                }
            } finally {
                fs.closeSync(fd);
            }
        }
        // A record dated after now (charged while the clock was ahead, which has gone back since,
        // or written so) counts as charged now: it leaves the window one window from now instead
        // of holding the budget until its date. The records stay in the order of their time.
        // The file is rewritten with the new date, so that every later core (a command's, a
        // session's) counts it from the same moment, once, rather than from its own start.
        let clamped = false;
        for (let index = this.records.length - 1; index >= 0 && this.records[index].at > now;
             index -= 1) {
            this.records[index].at = now;
            clamped = true;
        }
        this.first = this.after(now - longestWindowMilliseconds);
        if (this.first > 1024 && this.first * 2 > this.records.length) {
            this.records = this.records.slice(this.first);
            this.first = 0;
        }
        if (identity !== 'missing' && this.offset > 0 && (clamped ||
            this.lineCount > this.records.length - this.first + compactAfterRecords)) {
            this.compact();
        }
    }

    take(line) {
        this.lineCount += 1;
        try {
            const record = JSON.parse(line);
            if (record !== null && Number.isFinite(record.at) && Number.isInteger(record.units) &&
                Array.isArray(record.keys)) {
                this.insert(record);
            }
        } catch {
            // A torn or foreign line charges nothing.
        }
    }

    compact() {
        this.records = this.records.slice(this.first);
        this.first = 0;
        const text = this.records.map((record) => `${JSON.stringify(record)}\n`).join('');
        writeFileAtomically(this.file, text);
        this.identity = this.fileIdentity();
        this.offset = Buffer.byteLength(text, 'utf8');
        this.partial = '';
        this.lineCount = this.records.length;
    }
}

module.exports = { RateWindow, budgetsOf, usageFileName };
