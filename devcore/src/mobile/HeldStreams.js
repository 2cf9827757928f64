'use strict';

// The ended event streams of the mobile API kept in the data home for a minute, so that a phone
// that reconnects after the core ended (the broker ends it a second after its last stream
// closed, or the owner asked it to end) resumes after its last event in the next core's run.
//
// Each stream is one file of the folder "mobile-streams", written whole (atomically) as the
// stream ends, or as the core ends while it is open: the cost of a stream's end is that
// stream's, bounded as it is in memory (its last 1,000 events). The name of a file is
// "<run>-<ready id>.json", so that a reader naming an event of a run reads only the files of
// that run. Files older than a minute, and past the 64 newest, are removed whenever one is
// written; a file that is not a regular file, is larger than a stream can be or does not read
// as one is passed over, so that its reader is told its event is not held.

const fs = require('node:fs');
const path = require('node:path');

const { ensurePrivateDirectory, readDataFile, writeFileAtomically } = require('../store/DataHome');

const folderName = 'mobile-streams';
const keptMilliseconds = 60 * 1000;
const maximumFiles = 64;
// Well past a stream of 1,000 events and changes with a few thousand requests in reach.
const maximumFileBytes = 8 * 1024 * 1024;
const runPattern = /^[0-9a-f]{12}$/;
const fileNamePattern = /^([0-9a-f]{12})-([0-9]{1,15})\.json$/;

function warn(what, error) {
    process.stderr.write(`quorvel-core: ${what} (${error?.message ?? error})\n`);
}

class HeldStreams {
    constructor(home, { clock }) {
        this.folder = path.join(home, folderName);
        this.clock = clock;
    }

    // Writes `stream` (its run, credential, what it had seen, its ids and changes since) as
    // ended now. A failure is told on standard error: its reader starts afresh.
    keep(stream) {
        const record = {
            run: stream.run,
            credentialId: stream.credentialId,
            endedAt: this.clock(),
            readyId: stream.readyId,
            heldFrom: stream.heldFrom,
            ids: stream.ids,
            seen: [...stream.seen],
            undo: stream.undo,
        };
        try {
            // Never the data home itself: one removed while the core ends stays removed.
            try {
                fs.mkdirSync(this.folder, { mode: 0o700 });
            } catch (error) {
                if (error.code !== 'EEXIST') {
                    throw error;
                }
            }
            ensurePrivateDirectory(this.folder);
            writeFileAtomically(this.fileOf(stream), JSON.stringify(record));
            this.sweep();
        } catch (error) {
            warn('an ended event stream was not kept for its reader', error);
        }
    }

    // The first kept stream of `credentialId` told in the run `run`, ended within the minute,
    // for which `holds(stream)` holds, as the event streams hold one in memory; undefined when
    // there is none. Only streams that began at or before the event `number` are read, the
    // latest first: the one that holds it is most often the last before it.
    find(run, credentialId, number, holds) {
        if (!runPattern.test(run)) {
            return undefined;
        }
        const candidates = [];
        for (const name of this.names()) {
            const match = fileNamePattern.exec(name);
            if (match?.[1] === run && Number(match[2]) <= number) {
                candidates.push({ name, readyId: Number(match[2]) });
            }
        }
        candidates.sort((a, b) => b.readyId - a.readyId);
        for (const { name } of candidates) {
            const stream = this.read(name);
            if (stream !== undefined && stream.credentialId === credentialId && holds(stream)) {
                return stream;
            }
        }
        return undefined;
    }

    // Whether a stream ended within the minute, by its file's time: a hint, never an answer.
    endedLately() {
        const now = Date.now();
        return this.names().some((name) => {
            if (!fileNamePattern.test(name)) {
                return false;
            }
            try {
                return now - fs.lstatSync(path.join(this.folder, name)).mtimeMs < keptMilliseconds;
            } catch {
                return false;
            }
        });
    }

    // The file of `stream`, which no reader will look for any more.
    forget(stream) {
        try {
            fs.rmSync(this.fileOf(stream), { force: true });
        } catch (error) {
            warn('an ended event stream was not removed', error);
        }
    }

    fileOf(stream) {
        return path.join(this.folder, `${stream.run}-${stream.readyId}.json`);
    }

    names() {
        try {
            return fs.readdirSync(this.folder);
        } catch (error) {
            if (error.code !== 'ENOENT') {
                warn('the kept event streams cannot be listed', error);
            }
            return [];
        }
    }

    read(name) {
        let record;
        try {
            record = JSON.parse(readDataFile(path.join(this.folder, name), 'utf8',
                                             { maximumBytes: maximumFileBytes }));
        } catch (error) {
            if (error.code !== 'ENOENT') {
                warn(`the kept event stream ${name} cannot be read`, error);
            }
            return undefined;
        }
        if (!isRecord(record) || record.endedAt + keptMilliseconds < this.clock()) {
            return undefined;
        }
        return {
            run: record.run,
            credentialId: record.credentialId,
            readyId: record.readyId,
            heldFrom: record.heldFrom,
            ids: record.ids,
            seen: new Map(record.seen),
            undo: record.undo,
        };
    }

    // Removes the files past their minute, and the oldest past the bound.
    sweep() {
        const files = [];
        for (const name of this.names()) {
            const file = path.join(this.folder, name);
            const status = fs.lstatSync(file, { throwIfNoEntry: false });
            // What is not a file the core wrote (a folder, a link) is left alone.
            if (status?.isFile() && fileNamePattern.test(name)) {
                files.push({ file, at: status.mtimeMs });
            }
        }
        files.sort((a, b) => b.at - a.at);
        const now = Date.now();
        files.forEach(({ file, at }, index) => {
            if (index >= maximumFiles || at + keptMilliseconds < now) {
                fs.rmSync(file, { force: true });
            }
        });
    }
}

// Whether a file's record has the shape the core writes, each list within its stream's bounds.
function isRecord(record) {
    const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
    return record !== null && typeof record === 'object' && typeof record.run === 'string' &&
        typeof record.credentialId === 'string' && Number.isFinite(record.endedAt) &&
        isCount(record.readyId) && isCount(record.heldFrom) &&
        Array.isArray(record.ids) && record.ids.length <= 1000 && record.ids.every(isCount) &&
        Array.isArray(record.undo) && record.undo.length <= 1000 &&
        record.undo.every((entry) => entry !== null && typeof entry === 'object' &&
                                     isCount(entry.tag) && typeof entry.id === 'string' &&
                                     (entry.before === undefined || isSeen(entry.before))) &&
        Array.isArray(record.seen) &&
        record.seen.every((entry) => Array.isArray(entry) && entry.length === 2 &&
                                     typeof entry[0] === 'string' && isSeen(entry[1]));
}

function isSeen(value) {
    return value !== null && typeof value === 'object' && typeof value.fingerprint === 'string' &&
        typeof value.status === 'string';
}

module.exports = { HeldStreams };
