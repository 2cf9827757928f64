'use strict';

// The owner's rate limits over agent calls, counted in a sliding window. Each charged call is
// one appended line of "rate-usage.jsonl" in the data home ({at, units, keys}), so the window
// survives a restart of the core and is shared with another core on the same data home; nothing
// else of the state is written for it. A call is checked and charged under the data home's lock,
// after taking in what another core appended since, so two cores cannot both spend the last
// unit. Only calls under at least one enabled limit are written at all.
//
// The file keeps what the longest enabled window can still count: once it holds more than twice
// that (and a little more), it is rewritten atomically with only the live records, so that its
// size follows the owner's limits and not the length of use. A core reads it from its end
// backwards, and stops once it is past the longest window: a core started after a month of
// use reads what a fresh one would, whatever an older core left in the file. In memory the
// records are kept in the order of their time, so a check looks only at the records inside its
// own window, however many older ones the longest window keeps.
//
// Budgets are named by the caller ("profile:<id>", "root:<profile>:<id>", …): the window does not
// know what they limit, so every kind of agent call charges it the same way.
//
// A call is charged before it runs and recorded in the audit log once it ends, two files that
// no one write can change together. So a charge that names the audit event of its call
// ({…, event, by, from}: the event's id, the core that charged it by pid and start time, and
// the audit log's length then, after which the event lies) is held until a line {settled: id}
// follows it, written once the event is in the log. A held charge of a core that is gone (one
// killed while its call ran) is settled by whichever core comes next: it stays when the audit
// log holds its event, and is taken back when it does not, so that no budget is spent on a
// call the owner cannot see. The {settled} lines only spare that core the look into the audit
// log, so they wait for the next charge's write, or a moment when none comes, rather than take
// the lock once more for every call.

const fs = require('node:fs');
const path = require('node:path');
const { StringDecoder } = require('node:string_decoder');

const {
    AppendOnlyFile, maximumDataFileBytes, openDataFile, processStartTime, writeFileAtomically
} = require('./DataHome');
const { quotedName } = require('../QuotedName');

const usageFileName = 'rate-usage.jsonl';
// The longest window a limit may have (30 days).
const longestWindowMilliseconds = 2592000 * 1000;
// What the file may hold beyond twice its live records before it is rewritten with only those.
const compactAfterBytes = 1024 * 1024;
// Read at a time when the file is read backwards from its end.
const tailChunkBytes = 64 * 1024;
// Charges are appended in the order of their time (each after the core has taken in the file,
// with a record from the future brought back to now); a line that takes a charge back keeps the
// time of the charge, and is no charge. So the backward read stops at the first charge it meets
// from before the window, read on past the window by as much again: a file another program
// wrote out of order is read whole unless its disorder is smaller than the window.
// The longest line the backward read looks past: far longer than any charge (a few budgets' names).
const maximumChargeLineBytes = 64 * 1024;
// A charge as its line starts when a core wrote it (see lineOf()): its time and its units.
const chargeLineStart = /^\{"at":(-?[0-9][0-9.e+-]*),"units":(-?[0-9]+),/;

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

// A charge as the window keeps it, of one shape whatever its line held (the window looks at
// thousands of them for each call). `held`: {event, by, from} while it is held.
function chargeRecord(at, units, keys, held = undefined) {
    return { at, units, keys, held };
}

// The line of `record`, which settles the held charge of `settles` when given.
function lineOf(record, settles = undefined) {
    const line = { at: record.at, units: record.units, keys: record.keys, ...record.held };
    if (settles !== undefined) {
        line.settled = settles;
    }
    return JSON.stringify(line);
}

class RateWindow {
    // withLock(work): runs `work` under the data home's lock. checkFile(file): throws the coded
    // answer for a file that is not one of the data home's own (a folder, a link).
    // unreadable(file, error): the coded answer for a file that cannot be read.
    // auditLength(): the audit log's length now; recorded(ids, from): which of the event ids
    // the audit log holds after its first `from` bytes, or undefined when it cannot be read.
    // longestWindow(): the longest window, in milliseconds, of any limit the owner has enabled
    // (each call's own limits count too); what lies before it is no longer kept or read.
    // tooLarge(file): throws the coded answer for a file of which more than can be read whole
    // is to be read.
    constructor(home, {
        clock, withLock, checkFile = () => {}, unreadable = (_file, error) => error,
        tooLarge = (file) => {
            throw new Error(`${path.basename(file)} holds more than ${maximumDataFileBytes} bytes ` +
                            'to read');
        },
        auditLength = () => 0, recorded = () => new Set(),
        longestWindow = () => longestWindowMilliseconds,
    }) {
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
        // Where the last whole read of the file began (0: at its start), and the earliest time
        // it is sure to have taken in every charge from.
        this.readFrom = 0;
        this.coveredSince = -Infinity;
        this.longestWindow = longestWindow;
        this.tooLarge = tooLarge;
        this.longest = longestWindowMilliseconds;
        this.auditLength = auditLength;
        this.recorded = recorded;
        // The held charges by the id of their event, and the cores found gone.
        this.held = new Map();
        this.goneCores = new Set();
        this.holder = undefined;
        // The events of this core's held charges that are recorded now, not yet written so.
        this.recordedSince = [];
        this.settleTimer = undefined;
        this.compactionScheduled = false;
    }

    // Charges `units` to every enabled budget of `budgets` ({key, limit}) when each of them still
    // has room, and answers null; otherwise charges nothing and answers the budget without room
    // whose next call fits last, with that time, when the call fits every one of them:
    // {budget, retryAt} (retryAt in milliseconds). `settle()`, when given, is asked under the
    // lock before anything is counted, and answers the budgets as they are then (a change of
    // the owner's may have come into force since the call was decided), or throws to charge
    // nothing. `event`: the id of the audit event that will record the call; the charge is held
    // until settled(event).
    charge(budgets, units, settle = undefined, event = undefined) {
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
            this.longest = Math.min(longestWindowMilliseconds, Math.max(
                0, this.longestWindow(),
                ...limited.map((budget) => budget.limit.windowSeconds * 1000)));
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
            let held;
            if (event !== undefined) {
                this.holder ??= `${process.pid} ${processStartTime(process.pid)}`;
                held = { event, by: this.holder, from: this.auditLength() };
            }
            const record = chargeRecord(now, units, limited.map((budget) => budget.key), held);
            // In the file before the call goes on (a restarted core counts it); the sync to disk
            // follows on a thread of the pool, as for the audit log.
            this.appendLocked([...this.settledLines(), lineOf(record)]);
            this.insert(record);
            if (held !== undefined) {
                this.held.set(event, record);
            }
            this.charged = record;
            return null;
        });
    }

    // Appends `lines` (each a JSON text) in one write under the lock, after catchUp(): nobody
    // else appended since.
    appendLocked(lines) {
        this.offset += this.usageLog.append(lines);
        if (this.partial !== '') {
            // A torn line a core left was ended before the lines.
            this.partial = '';
            this.lineCount += 1;
        }
        this.lineCount += lines.length;
        this.identity = this.fileIdentity();
    }

    // The call charged as held for `event` is recorded in the audit log: its charge stays. Its
    // {settled} line goes with the next charge, or within a second.
    settled(event) {
        if (!this.held.has(event)) {
            return;
        }
        this.recordedSince.push(event);
        if (this.settleTimer === undefined) {
            this.settleTimer = setTimeout(() => this.writeSettled(), 1000);
            this.settleTimer.unref();
        }
    }

    // The {settled} lines of the events recorded since the last, to append now under the lock;
    // their charges are ordinary ones from here on.
    settledLines() {
        const lines = [];
        for (const event of this.recordedSince.splice(0)) {
            if (this.held.has(event)) {
                lines.push(JSON.stringify({ settled: event }));
                this.release(event);
            }
        }
        return lines;
    }

    writeSettled() {
        this.settleTimer = undefined;
        if (this.recordedSince.length === 0) {
            return;
        }
        try {
            this.withLock(() => {
                this.catchUp(this.clock());
                const lines = this.settledLines();
                if (lines.length > 0) {
                    this.appendLocked(lines);
                }
            });
        } catch (error) {
            // Held still on disk: a later core finds their events and keeps the charges.
            process.stderr.write(`quorvel-core: charges could not be marked as recorded: ${
                error?.message}\n`);
        }
    }

    // The held charge of `event` is settled: an ordinary charge from now on.
    release(event) {
        const record = this.held.get(event);
        if (record !== undefined) {
            this.held.delete(event);
            record.held = undefined;
        }
    }

    // Settles the held charges of cores that are gone: each stays when the audit log holds its
    // event, and is taken back when it does not. Under the lock, after what was appended since
    // is taken in.
    settleForTheGone() {
        const orphans = [];
        for (const record of this.held.values()) {
            const { by } = record.held;
            if (by === this.holder) {
                continue;
            }
            if (this.goneCores.has(by) || this.isGone(by)) {
                this.goneCores.add(by);
                orphans.push(record);
            }
        }
        if (orphans.length === 0) {
            return;
        }
        const found = this.recorded(
            orphans.map((record) => record.held.event),
            Math.min(...orphans.map((record) => record.held.from)));
        if (found === undefined) {
            // The audit log cannot be read now: they stay held until it can.
            return;
        }
        for (const record of orphans) {
            const event = record.held.event;
            if (found.has(event)) {
                this.appendLocked([JSON.stringify({ settled: event })]);
            } else {
                const refund = chargeRecord(record.at, -record.units, record.keys);
                this.appendLocked([lineOf(refund, event)]);
                this.insert(refund);
            }
            this.release(event);
        }
    }

    // Whether the core named "pid start" has ended.
    isGone(by) {
        const [pid, start] = String(by).split(' ');
        return !/^[1-9][0-9]*$/.test(pid) || processStartTime(Number(pid)) !== start;
    }

    // Takes back the charge `record` (what `charged` named after a charge) of a call that was
    // then refused for a cause of the core's own (no room to record its request): a record of
    // the same moment and keys with the units taken away, which leaves every window with it.
    refund(record) {
        const event = record.held?.event;
        this.withLock(() => {
            this.catchUp(this.clock());
            const refund = chargeRecord(record.at, -record.units, record.keys);
            this.appendLocked([lineOf(refund, event)]);
            this.insert(refund);
            if (event !== undefined) {
                this.release(event);
            }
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
    // what no window can count any more. `compactNow`: a file that holds too much is rewritten
    // at once, rather than once the call at hand is answered.
    catchUp(now, { compactNow = false } = {}) {
        this.checkFile(this.file);
        const identity = this.fileIdentity();
        let size = 0;
        if (identity !== 'missing') {
            size = fs.statSync(this.file).size;
        }
        const windowStart = now - this.longest;
        if (identity !== this.identity || size < this.offset ||
            (this.readFrom > 0 && windowStart < this.coveredSince)) {
            // Replaced (compacted by another core) or new, or a longer window than the last read
            // reached: read it anew, from its end back to where the longest window begins.
            this.records = [];
            this.first = 0;
            this.offset = 0;
            this.partial = '';
            this.lineCount = 0;
            this.identity = identity;
            this.held.clear();
            this.readFrom = 0;
            this.coveredSince = -Infinity;
            if (size > 0) {
                this.readTail(size, windowStart);
            }
            // Refused before it is read, rather than read for seconds only to fail.
            if (size - this.offset > maximumDataFileBytes) {
                this.identity = undefined;
                this.tooLarge(this.file);
                throw new Error(`${usageFileName} is too large to read`);
            }
        }
        if (size > this.offset) {
            this.readFile(this.offset, size, (text) => {
                const lines = (this.partial + text).split('\n');
                this.partial = lines.pop();
                for (const line of lines) {
                    this.take(line);
                }
            });
        }
        this.settleForTheGone();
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
        this.first = this.after(windowStart);
        if (this.first > 1024 && this.first * 2 > this.records.length) {
            this.forgetBefore(this.first);
        }
        if (identity !== 'missing' && this.offset > 0) {
            if (clamped || (compactNow && this.overgrown())) {
                this.compact();
            } else if (this.overgrown()) {
                this.scheduleCompaction();
            }
        }
    }

    // Rewrites the file with what is live once the call at hand is answered: the rewrite's syncs
    // are not on the way of the first call of a core that starts on a long file. A core that ends
    // first leaves it to the next.
    scheduleCompaction() {
        if (this.compactionScheduled) {
            return;
        }
        this.compactionScheduled = true;
        setImmediate(() => {
            this.compactionScheduled = false;
            try {
                this.withLock(() => this.catchUp(this.clock(), { compactNow: true }));
            } catch (error) {
                process.stderr.write(`quorvel-core: the rate file could not be rewritten with ${
                    'only what its windows count'}: ${error?.message}\n`);
            }
        }).unref();
    }

    // Whether the file holds more than twice what is live, and a margin: the bytes of the
    // live records are reckoned from the lines this core read.
    overgrown() {
        const lineBytes = (this.offset - this.readFrom) / Math.max(1, this.lineCount);
        const live = this.records.length - this.first;
        return this.offset > 2 * live * lineBytes + compactAfterBytes;
    }

    // Calls `take(text)` with the text of the file's bytes from `start` to `end`, and moves the
    // offset read to past them.
    readFile(start, end, take) {
        let fd;
        try {
            fd = openDataFile(this.file, fs.constants.O_RDONLY);
        } catch (error) {
            throw this.unreadable(this.file, error);
        }
        try {
            const buffer = Buffer.alloc(Math.min(end - start, 4 * tailChunkBytes));
            // A character cut by the end of a piece is whole at the start of the next.
            const decoder = new StringDecoder('utf8');
            for (let position = start; position < end;) {
                let read;
                try {
                    read = fs.readSync(
                        fd, buffer, 0, Math.min(buffer.length, end - position), position);
                } catch (error) {
                    throw this.unreadable(this.file, error);
                }
                if (read === 0) {
                    break;
                }
                position += read;
                this.offset = position;
                take(decoder.write(buffer.subarray(0, read)));
            }
            take(decoder.end());
        } finally {
            fs.closeSync(fd);
        }
    }

    // Finds, reading backwards from the end of the file (`size` bytes), the last charge written
    // before `windowStart` less a margin, and sets the offset just after its line: the forward
    // read from there takes in every charge a window can count, and the lines before it are
    // never read. Only the start of each line is looked at. Without such a charge the offset
    // stays at the start.
    readTail(size, windowStart) {
        const stopBefore = windowStart - this.longest;
        let fd;
        try {
            fd = openDataFile(this.file, fs.constants.O_RDONLY);
        } catch (error) {
            throw this.unreadable(this.file, error);
        }
        const readAt = (buffer, length, position) => {
            try {
                return fs.readSync(fd, buffer, 0, length, position);
            } catch (error) {
                throw this.unreadable(this.file, error);
            }
        };
        try {
            const chunk = Buffer.alloc(Math.min(size, tailChunkBytes));
            const head = Buffer.alloc(64);
            // The chunk holds the file's bytes from `chunkStart` to `chunkEnd`.
            let chunkStart = size;
            let chunkEnd = size;
            // The line feed before `before`, reading earlier chunks as needed; -1 at the start,
            // undefined when the line would be longer than any charge.
            const lineFeedBefore = (before) => {
                for (;;) {
                    if (before > chunkStart) {
                        const found = chunk.lastIndexOf(0x0a, before - 1 - chunkStart);
                        if (found >= 0) {
                            return chunkStart + found;
                        }
                    }
                    if (chunkStart === 0) {
                        return -1;
                    }
                    if (before - chunkStart > maximumChargeLineBytes) {
                        return undefined;
                    }
                    chunkEnd = Math.min(before, chunkStart);
                    chunkStart = Math.max(0, chunkEnd - chunk.length);
                    if (readAt(chunk, chunkEnd - chunkStart, chunkStart) !== chunkEnd - chunkStart) {
                        return -1;
                    }
                }
            };
            // The last line may be torn: the forward read takes it, whatever it is.
            let lineEnd = lineFeedBefore(size);
            while (lineEnd > 0) {
                const previous = lineFeedBefore(lineEnd);
                if (previous === undefined) {
                    // Not a file of charges there: it is read from its start, if at all.
                    return;
                }
                const lineStart = previous + 1;
                const length = Math.min(head.length, lineEnd - lineStart);
                let start;
                if (lineStart >= chunkStart && lineStart + length <= chunkEnd) {
                    start = chunk.toString('latin1', lineStart - chunkStart,
                                           lineStart - chunkStart + length);
                } else {
                    start = head.toString('latin1', 0, readAt(head, length, lineStart));
                }
                const match = chargeLineStart.exec(start);
                if (match !== null && Number(match[2]) > 0 && Number(match[1]) < stopBefore) {
                    this.offset = lineEnd + 1;
                    this.readFrom = this.offset;
                    this.coveredSince = windowStart;
                    return;
                }
                lineEnd = previous;
            }
        } finally {
            fs.closeSync(fd);
        }
    }

    // Forgets the records before `index`, and the holds of those still held: no window counts
    // them, so none needs to be settled or taken back.
    forgetBefore(index) {
        for (let at = 0; at < index; at += 1) {
            const held = this.records[at].held;
            if (held !== undefined && this.held.get(held.event) === this.records[at]) {
                this.held.delete(held.event);
            }
        }
        this.records = this.records.slice(index);
        this.first = 0;
    }

    take(text) {
        this.lineCount += 1;
        try {
            const line = JSON.parse(text);
            if (line !== null && Number.isFinite(line.at) && Number.isInteger(line.units) &&
                Array.isArray(line.keys)) {
                const held = typeof line.event === 'string' && typeof line.by === 'string' &&
                    Number.isSafeInteger(line.from) ?
                    { event: line.event, by: line.by, from: line.from } :
                    undefined;
                const record = chargeRecord(line.at, line.units, line.keys, held);
                if (held !== undefined) {
                    this.held.set(held.event, record);
                }
                this.insert(record);
            }
            // A line that settles a charge, or takes it back and settles it.
            if (typeof line?.settled === 'string') {
                this.release(line.settled);
            }
        } catch {
            // A torn or foreign line charges nothing.
        }
    }

    // Rewrites the file with the live records only, held charges as held: a core killed before
    // the rename leaves the old file (and a temporary one the next start removes), one killed
    // after it the new one, each with every charge a window counts and every hold.
    compact() {
        this.forgetBefore(this.first);
        const text = this.records.map((record) => `${lineOf(record)}\n`).join('');
        writeFileAtomically(this.file, text);
        this.identity = this.fileIdentity();
        this.offset = Buffer.byteLength(text, 'utf8');
        this.partial = '';
        this.lineCount = this.records.length;
        this.readFrom = 0;
        this.coveredSince = -Infinity;
    }
}

module.exports = { RateWindow, budgetsOf, usageFileName };
