'use strict';

// Counts over a period of the audit log, exact over every event of the period however many
// there are, at the cost of what was appended since the last count. The log only grows at its
// end, so a count keeps the times of the events it counts and the offset it has read to: the
// first count of a core reads the log backwards from its end, down to the period's start (and an
// hour more, for events a core appended a moment after another's later one, or a clock set back
// a little), and every later one reads only the lines appended since. A log replaced or cut
// short, or a period reaching further back than the first read went, is read anew.
//
// An event's members are found in its line without parsing it when they cannot be anything but
// the event's own: a member's name in quotes followed by a colon is a name wherever it stands
// (quotes inside a text are escaped), and one with no brace or bracket before it is not inside
// a nested object. Any other line is parsed.

const fs = require('node:fs');

const { openDataFile } = require('./DataHome');

const chunkBytes = 1024 * 1024;
const readPastMilliseconds = 3600 * 1000;

// The text of `line`'s top-level member `name` when it is a text without escapes; null when
// the line has no such member; undefined when the line must be parsed to tell.
function topLevelText(line, name) {
    const key = `"${name}":"`;
    const at = line.indexOf(key);
    if (at < 0) {
        // Absent, unless written with white space (not by this core).
        return line.includes(`"${name}"`) ? undefined : null;
    }
    for (let index = 1; index < at; index += 1) {
        const code = line.charCodeAt(index);
        if (code === 0x7b || code === 0x5b) {
            return undefined;
        }
    }
    const start = at + key.length;
    const end = line.indexOf('"', start);
    if (end < 0) {
        return undefined;
    }
    const text = line.slice(start, end);
    return text.includes('\\') ? undefined : text;
}

// {time, denied} of one line of the log (time in milliseconds, NaN when it has none), or
// undefined for a line that is no event.
function eventOf(line) {
    let timestamp = topLevelText(line, 'timestamp');
    let decision = topLevelText(line, 'allowedOrDenied');
    if (timestamp === undefined || decision === undefined) {
        let event;
        try {
            event = JSON.parse(line);
        } catch {
            return undefined;
        }
        if (event === null || typeof event !== 'object' || Array.isArray(event)) {
            return undefined;
        }
        timestamp = typeof event.timestamp === 'string' ? event.timestamp : null;
        decision = event.allowedOrDenied;
    }
    return { time: timestamp === null ? NaN : Date.parse(timestamp), denied: decision === 'denied' };
}

class DeniedCount {
    constructor(file) {
        this.file = file;
        this.identity = undefined;
        // Read up to here (the end of a whole line); the denied events read since `coveredSince`.
        this.offset = 0;
        this.coveredSince = Infinity;
        this.times = [];
    }

    // How many events the log holds denied at `since` (milliseconds) or later, and of `lines`
    // (events not yet in the log). Throws what reading the log throws.
    since(since, lines = []) {
        let fd;
        try {
            fd = openDataFile(this.file, fs.constants.O_RDONLY);
        } catch (error) {
            if (error.code !== 'ENOENT') {
                throw error;
            }
            this.identity = 'missing';
            this.offset = 0;
            this.times = [];
            this.coveredSince = -Infinity;
            return this.countOf(since, lines);
        }
        try {
            const status = fs.fstatSync(fd, { bigint: true });
            const identity = `${status.dev}:${status.ino}`;
            const size = Number(status.size);
            if (identity !== this.identity || size < this.offset || since < this.coveredSince) {
                this.identity = identity;
                this.times = [];
                this.readBackwards(fd, size, since - readPastMilliseconds);
            } else if (size > this.offset) {
                this.readForwards(fd, size);
            }
        } finally {
            fs.closeSync(fd);
        }
        // Those before the period are never counted again: the period only moves on.
        let first = 0;
        while (first < this.times.length && this.times[first] < since) {
            first += 1;
        }
        if (first > 0) {
            this.times.splice(0, first);
        }
        return this.countOf(since, lines);
    }

    countOf(since, lines) {
        let count = 0;
        for (const time of this.times) {
            if (time >= since) {
                count += 1;
            }
        }
        for (const line of lines) {
            const event = eventOf(line);
            if (event?.denied && event.time >= since) {
                count += 1;
            }
        }
        return count;
    }

    take(time) {
        // Nearly always the newest; one a moment older goes in its place.
        let index = this.times.length;
        while (index > 0 && this.times[index - 1] > time) {
            index -= 1;
        }
        this.times.splice(index, 0, time);
    }

    // From the end of the log back to the first event dated before `stopBefore`: the denied
    // events of whole lines, oldest first. A torn last line is left for the next read.
    readBackwards(fd, size, stopBefore) {
        const found = [];
        const buffer = Buffer.alloc(Math.min(chunkBytes, Math.max(1, size)));
        // The bytes of a line cut by the start of the last chunk read.
        let carried = Buffer.alloc(0);
        let end = size;
        let lineEnd;
        let stopped = false;
        while (end > 0 && !stopped) {
            const start = Math.max(0, end - buffer.length);
            const read = fs.readSync(fd, buffer, 0, end - start, start);
            const bytes = carried.length === 0 ? buffer.subarray(0, read) :
                Buffer.concat([buffer.subarray(0, read), carried]);
            let stop = bytes.length;
            if (lineEnd === undefined) {
                const last = bytes.lastIndexOf(0x0a);
                if (last < 0) {
                    carried = Buffer.from(bytes);
                    end = start;
                    continue;
                }
                lineEnd = start + last + 1;
                stop = last;
            }
            // Whole lines of `bytes`, newest first; the first is whole only at the log's start.
            for (;;) {
                const previous = stop === 0 ? -1 : bytes.lastIndexOf(0x0a, stop - 1);
                if (previous < 0 && start > 0) {
                    carried = Buffer.from(bytes.subarray(0, stop));
                    break;
                }
                if (stop > previous + 1) {
                    const event = eventOf(bytes.toString('utf8', previous + 1, stop));
                    if (event !== undefined && event.time < stopBefore) {
                        stopped = true;
                        break;
                    }
                    if (event?.denied && !Number.isNaN(event.time)) {
                        found.push(event.time);
                    }
                }
                if (previous < 0) {
                    break;
                }
                stop = previous;
            }
            end = start;
        }
        this.offset = lineEnd ?? 0;
        this.coveredSince = stopped ? stopBefore + readPastMilliseconds : -Infinity;
        for (let index = found.length - 1; index >= 0; index -= 1) {
            this.take(found[index]);
        }
    }

    // The whole lines appended since the last read.
    readForwards(fd, size) {
        const buffer = Buffer.alloc(Math.min(chunkBytes, size - this.offset));
        let carried = '';
        for (let position = this.offset; position < size;) {
            const read = fs.readSync(fd, buffer, 0, Math.min(buffer.length, size - position),
                                     position);
            if (read === 0) {
                break;
            }
            const last = buffer.subarray(0, read).lastIndexOf(0x0a);
            if (last < 0 && read === buffer.length && carried.length > 0) {
                // A line longer than a chunk: no event of this core's; skipped whole.
                carried = '';
            }
            const text = carried + buffer.toString('utf8', 0, last + 1);
            carried = last < 0 ? carried + buffer.toString('utf8', 0, read) :
                buffer.toString('utf8', last + 1, read);
            position += read;
            if (last >= 0) {
                this.offset = position - (read - last - 1);
            }
            for (const line of text.split('\n')) {
                if (line === '') {
                    continue;
                }
                const event = eventOf(line);
                if (event?.denied && !Number.isNaN(event.time)) {
                    this.take(event.time);
                }
            }
        }
    }
}

module.exports = { DeniedCount };
