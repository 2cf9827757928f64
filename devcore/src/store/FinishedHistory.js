'use strict';

// The history of finished approval requests: a file of its own in the data home, apart from
// the operations file that each change rewrites, so that a change costs what it changes however
// many requests finished before it. Each line holds one finished request, appended once, in the
// transaction that ends it (through the commit record, with the operations file it leaves):
//
//     [[id, createdAt, finishedAt (milliseconds), accessProfileId], record]
//
// The head lets a core index the file without parsing its records: what a reader asks for (the
// newest finished requests of a reach, one request by id) is found in the index and only those
// records are read, by their place in the file. The index is built when first asked for and
// follows what is appended after, by this core or another; a file replaced (compacted) is
// indexed afresh.
//
// What is kept is a function of the file and the time: the requests that finished within the
// retention, at most the newest `keepCount` of them by when they finished. The others, a torn
// line (a core killed while appending) and a second line of one id (a change finished again from
// its commit record; but one written after a torn line of its id is the request's) are dead;
// once the dead outnumber the kept (and a few hundred), the file is compacted under the lock:
// the kept lines copied whole into a new file that replaces it.

const fs = require('node:fs');
const path = require('node:path');

const { CoreError } = require('../CoreError');
const { openDataFile, prepareReplacement, syncDirectory, dataFileProblem } = require('./DataHome');
const { auditLineBounds, parseWithin } = require('./JsonBounds');

const historyFileName = 'approvals-finished.jsonl';
// The longest line the history takes: far past any request the core keeps once finished (its
// input and result are cut to a few KiB). A longer line is not one of the core's, and is dead.
const maximumLineBytes = 1024 * 1024;
// How much is read at once while indexing.
const chunkBytes = 4 * 1024 * 1024;
// How much of a line's start holds its head.
const headBytes = 2048;
// The fewest dead lines a compaction is made for.
const minimumDeadForCompaction = 512;
// How many records read by their place are kept parsed (a record never changes).
const cachedRecords = 1024;
// Up to this many new lines are put in place one by one; more are sorted in with the others.
const insertedOneByOne = 64;

const jsonText = '"(?:[^"\\\\\\n]|\\\\.)*"';
const headPattern =
    new RegExp(`^\\[\\[(${jsonText}),(${jsonText}),(-?[0-9]{1,16}),(${jsonText}|null)\\],`);

// The line of `record`, finished at `finishedAt` (milliseconds), as the history holds it.
function historyLine(record, finishedAt) {
    return JSON.stringify([
        [record.id, record.createdAt, finishedAt, record.accessProfileId ?? null], record,
    ]);
}

function compareCreatedNewestFirst(a, b) {
    if (a.createdAt === b.createdAt) {
        return a.offset - b.offset;
    }
    return a.createdAt < b.createdAt ? 1 : -1;
}

function compareFinished(a, b) {
    return a.finishedAt - b.finishedAt || a.offset - b.offset;
}

// Puts `entry` into `sorted`, ordered by `compare`, after those equal to it.
function insert(sorted, entry, compare) {
    let low = 0;
    let high = sorted.length;
    while (low < high) {
        const middle = (low + high) >>> 1;
        if (compare(sorted[middle], entry) <= 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    sorted.splice(low, 0, entry);
}

class FinishedHistory {
    // `clock()`: the store's time in milliseconds; `keepMilliseconds` and `keepCount`: how long,
    // and how many, finished requests are kept.
    constructor(file, { clock, keepMilliseconds, keepCount }) {
        this.file = file;
        this.clock = clock;
        this.keepMilliseconds = keepMilliseconds;
        this.keepCount = keepCount;
        this.reset();
        // Records of a change committed that a full disk keeps from the file (see overlay()).
        this.overlaid = [];
    }

    reset() {
        if (this.fd !== undefined) {
            fs.closeSync(this.fd);
        }
        this.fd = undefined;
        this.dev = undefined;
        this.ino = undefined;
        // How far the file is indexed: up to the end of its last whole line.
        this.indexed = 0;
        // Entries {id, createdAt, finishedAt, profile, offset, length}: by id (the first line
        // of each), newest first by when made, and by when finished.
        this.byId = new Map();
        this.byCreated = [];
        this.byFinished = [];
        this.lines = 0;
        this.records = new Map();
        // The ids of lines whose records were passed over (see record()).
        this.passedOver = new Set();
    }

    // Follows the file as it is now: indexes what was appended, or the whole of a file that
    // replaced the one indexed. A file that is missing is an empty history; one that cannot be
    // read is refused, naming it.
    look() {
        let status;
        try {
            status = fs.lstatSync(this.file, { throwIfNoEntry: false });
        } catch (error) {
            throw this.unreadable(error);
        }
        if (status === undefined) {
            if (this.fd !== undefined || this.lines > 0) {
                this.reset();
            }
            return;
        }
        if (this.fd === undefined || status.ino !== this.ino || status.dev !== this.dev ||
            status.size < this.indexed) {
            this.reset();
            try {
                this.fd = openDataFile(this.file, fs.constants.O_RDONLY);
            } catch (error) {
                this.fd = undefined;
                throw this.unreadable(error);
            }
            const opened = fs.fstatSync(this.fd);
            this.dev = opened.dev;
            this.ino = opened.ino;
        }
        const size = fs.fstatSync(this.fd).size;
        if (size > this.indexed) {
            this.index(size);
        }
    }

    unreadable(error) {
        return new CoreError(
            'core_state_unreadable',
            `The history of finished approval requests, ${path.basename(this.file)} in the data ` +
                `home, ${dataFileProblem(this.file, error)}, so the core cannot show them. Move ` +
                'it away (the finished requests it held are then no longer shown), then try again.',
            this.file);
    }

    // Indexes the whole lines between `this.indexed` and `size`.
    index(size) {
        this.added = [];
        let position = this.indexed;
        let carry = Buffer.alloc(0);
        let carryStart = position;
        while (position < size) {
            const length = Math.min(chunkBytes, size - position);
            const chunk = Buffer.allocUnsafe(length);
            let read = 0;
            while (read < length) {
                const got = fs.readSync(this.fd, chunk, read, length - read, position + read);
                if (got === 0) {
                    break;
                }
                read += got;
            }
            const bytes = carry.length === 0 ? chunk.subarray(0, read) :
                                               Buffer.concat([carry, chunk.subarray(0, read)]);
            position += read;
            let start = 0;
            for (;;) {
                const end = bytes.indexOf(0x0a, start);
                if (end < 0) {
                    break;
                }
                this.take(bytes, start, end, carryStart + start);
                start = end + 1;
            }
            carry = bytes.subarray(start);
            carryStart += start;
            if (carry.length > maximumLineBytes) {
                // Not a line of the core's: passed over up to its end.
                const end = this.skipLine(position, size);
                carry = Buffer.alloc(0);
                position = end;
                carryStart = end;
            }
            if (read < length) {
                break;
            }
        }
        this.indexed = carryStart;
        const added = this.added;
        this.added = undefined;
        if (added.length <= insertedOneByOne) {
            for (const entry of added) {
                insert(this.byCreated, entry, compareCreatedNewestFirst);
                insert(this.byFinished, entry, compareFinished);
            }
            return;
        }
        // Both orders stay nearly sorted as lines are appended, which the sort takes in few
        // passes.
        for (const entry of added) {
            this.byCreated.push(entry);
            this.byFinished.push(entry);
        }
        this.byCreated.sort(compareCreatedNewestFirst);
        this.byFinished.sort(compareFinished);
    }

    // The position just past the line feed that ends the line being read at `position`.
    skipLine(position, size) {
        const buffer = Buffer.allocUnsafe(64 * 1024);
        while (position < size) {
            const read = fs.readSync(this.fd, buffer, 0, buffer.length, position);
            if (read === 0) {
                return position;
            }
            const end = buffer.subarray(0, read).indexOf(0x0a);
            if (end >= 0) {
                return position + end + 1;
            }
            position += read;
        }
        return position;
    }

    // One line (`bytes` from `start` to `end`, at `offset` in the file) into the index.
    take(bytes, start, end, offset) {
        this.lines += 1;
        if (end === start) {
            return;
        }
        const head = headPattern.exec(bytes.utf8Slice(start, Math.min(end, start + headBytes)));
        let entry;
        try {
            if (head !== null) {
                entry = {
                    id: JSON.parse(head[1]),
                    createdAt: JSON.parse(head[2]),
                    finishedAt: Number(head[3]),
                    profile: JSON.parse(head[4]),
                };
            } else {
                const [[id, createdAt, finishedAt, profile]] =
                    parseWithin(bytes.utf8Slice(start, end), auditLineBounds);
                entry = { id, createdAt, finishedAt, profile };
            }
        } catch {
            // A torn or foreign line holds no request.
            return;
        }
        if (typeof entry.id !== 'string' || typeof entry.createdAt !== 'string' ||
            !Number.isFinite(entry.finishedAt)) {
            return;
        }
        const earlier = this.byId.get(entry.id);
        if (earlier !== undefined) {
            // A second line of one id is dead, unless the first holds no record: a core killed
            // while appending leaves a line whose head is whole and whose record is cut, and the
            // line written again after it is the request's.
            if (this.record(earlier) !== undefined) {
                return;
            }
            this.forget(earlier);
        }
        entry.offset = offset;
        entry.length = end - start;
        this.byId.set(entry.id, entry);
        this.added.push(entry);
    }

    // Takes `entry` out of the index, as if its line held no request.
    forget(entry) {
        this.byId.delete(entry.id);
        for (const list of [this.added, this.byCreated, this.byFinished]) {
            const at = list.indexOf(entry);
            if (at >= 0) {
                list.splice(at, 1);
            }
        }
    }

    // Where the kept entries begin in `byFinished`: those that finished within the retention,
    // at most the newest `keepCount`.
    firstKept(now) {
        const horizon = now - this.keepMilliseconds;
        let low = 0;
        let high = this.byFinished.length;
        while (low < high) {
            const middle = (low + high) >>> 1;
            if (this.byFinished[middle].finishedAt <= horizon) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return Math.max(low, this.byFinished.length - this.keepCount);
    }

    // A predicate for the entries kept at `now`.
    keptAt(now) {
        const first = this.firstKept(now);
        if (first === 0) {
            return () => true;
        }
        const boundary = this.byFinished[first - 1];
        // Kept: after the boundary in `byFinished`'s order.
        return (entry) => compareFinished(entry, boundary) > 0;
    }

    // The kept records newest first (by when made), at most `limit` of those whose agent
    // profile `accepts(profileId)`, then those overlaid.
    newest(limit, accepts = () => true) {
        this.look();
        const kept = this.keptAt(this.clock());
        const found = [];
        for (const entry of this.byCreated) {
            if (found.length >= limit) {
                break;
            }
            if (kept(entry) && accepts(entry.profile)) {
                const record = this.record(entry);
                if (record !== undefined) {
                    found.push(record);
                }
            }
        }
        return this.withOverlaid(found, limit, accepts);
    }

    // The kept record of `id`, or undefined (also for a line that holds no record).
    find(id) {
        const overlaid = this.overlaid.find((record) => record.id === id);
        if (overlaid !== undefined) {
            return overlaid;
        }
        this.look();
        const entry = this.byId.get(id);
        return entry !== undefined && this.keptAt(this.clock())(entry) ? this.record(entry) :
                                                                          undefined;
    }

    // How many records are kept.
    keptCount() {
        this.look();
        return this.byFinished.length - this.firstKept(this.clock());
    }

    record(entry) {
        let record = this.records.get(entry.id);
        if (record === undefined) {
            const buffer = Buffer.allocUnsafe(entry.length);
            let read = 0;
            while (read < entry.length) {
                const got = fs.readSync(this.fd, buffer, read, entry.length - read,
                                        entry.offset + read);
                if (got === 0) {
                    break;
                }
                read += got;
            }
            try {
                record = parseWithin(buffer.utf8Slice(0, read), auditLineBounds)[1];
            } catch (error) {
                // Indexed by its head alone: a line whose record no reader could take whole (or
                // that is not JSON after all) holds no request, and is told once.
                if (!this.passedOver.has(entry.id)) {
                    this.passedOver.add(entry.id);
                    process.stderr.write(`quorvel-core: a line of ${path.basename(this.file)} ${
                        error.code === 'EJSONBOUNDS' ? error.message : 'is not JSON'}, and is ` +
                        'not shown\n');
                }
                return undefined;
            }
            if (this.records.size >= cachedRecords) {
                this.records.delete(this.records.keys().next().value);
            }
            this.records.set(entry.id, record);
        }
        return record;
    }

    // Records of a committed change that a full disk keeps from the file, shown as kept until
    // the change is finished (see StateStore.readCommitted()).
    overlay(records) {
        this.overlaid = records;
    }

    withOverlaid(found, limit, accepts) {
        if (this.overlaid.length === 0) {
            return found;
        }
        const ids = new Set(found.map((record) => record.id));
        const more = this.overlaid.filter(
            (record) => !ids.has(record.id) && !this.byId.has(record.id) &&
                accepts(record.accessProfileId ?? null));
        return [...found, ...more]
            .sort((a, b) => (a.createdAt === b.createdAt ? 0 : a.createdAt < b.createdAt ? 1 : -1))
            .slice(0, limit);
    }

    // Whether the file holds a line of the request `id`: a change finished again from its
    // commit record appends only the requests the file does not hold yet.
    holds(id) {
        this.look();
        const entry = this.byId.get(id);
        return entry !== undefined && this.record(entry) !== undefined;
    }

    // Replaces the file with its kept lines once the dead outnumber them: called under the
    // data home's lock, so that no line is appended meanwhile.
    compactIfDue() {
        this.look();
        if (this.fd === undefined) {
            return;
        }
        const now = this.clock();
        const keptCount = this.byFinished.length - this.firstKept(now);
        if (this.lines - keptCount < Math.max(minimumDeadForCompaction, keptCount)) {
            return;
        }
        const kept = this.keptAt(now);
        const entries = [...this.byId.values()].filter(kept).sort((a, b) => a.offset - b.offset);
        const parts = [];
        for (const entry of entries) {
            const buffer = Buffer.allocUnsafe(entry.length + 1);
            fs.readSync(this.fd, buffer, 0, entry.length, entry.offset);
            buffer[entry.length] = 0x0a;
            parts.push(buffer);
        }
        const temporary = prepareReplacement(this.file, Buffer.concat(parts));
        try {
            fs.renameSync(temporary, this.file);
        } catch (error) {
            fs.rmSync(temporary, { force: true });
            throw error;
        }
        try {
            syncDirectory(path.dirname(this.file));
        } catch (error) {
            process.stderr.write(
                'quorvel-core: the compacted history of finished requests may not yet be safe ' +
                `from a crash of the system (${error.message})\n`);
        }
        // Indexed afresh from the new file at the next look.
        this.reset();
    }
}

module.exports = { FinishedHistory, historyFileName, historyLine };
