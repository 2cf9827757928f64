'use strict';

// Lines of a byte stream, each held only up to a limit. A line is ended by a line feed (a
// carriage return before it is dropped, as MCP's stdio readers do); a line of more than
// `maximumLineBytes` is refused the moment it passes the limit and is not kept: what follows is
// only scanned, until its line feed, for the "id" of the top-level object, so that the refusal
// can name the request it answers. Memory stays within the limit whatever a peer sends.
//
// onLine(text): a whole line within the limit, decoded as UTF-8 (bytes that are not become
// U+FFFD). onOverlong(id): a line over the limit has ended; `id` is its top-level "id" when that
// is a text or a finite number, else null.

const lineFeed = 0x0a;
const carriageReturn = 0x0d;
// An id longer than this is not one a client of the protocol makes; it is not kept.
const maximumIdBytes = 4096;

// Follows a JSON text one byte at a time, keeping only the top-level object's "id" (the last,
// as JSON.parse would keep it), and nothing else. Anything that is not a JSON object as far as
// this reading goes makes the id unknown.
class TopLevelIdScanner {
    constructor() {
        this.depth = 0;
        this.started = false;
        this.broken = false;
        this.inString = false;
        this.escaped = false;
        // At depth 1: whether the next string is a key, the raw bytes of the key being read
        // (null once too long to be "id"), whether the last key was "id", and the raw bytes of
        // its value while it is read (null once too long).
        this.expectKey = false;
        this.key = undefined;
        this.lastKeyIsId = false;
        this.value = undefined;
        this.lastId = null;
    }

    push(bytes, start = 0, end = bytes.length) {
        let index = start;
        while (index < end && !this.broken) {
            if (this.inString && !this.escaped && this.key === undefined &&
                (this.value === undefined || this.value === null)) {
                // Inside a text nothing is kept: on to its next quote or backslash at once.
                const next = nextSpecial(bytes, index, end);
                if (next > index) {
                    index = next;
                    continue;
                }
            }
            this.step(bytes[index]);
            index += 1;
        }
    }

    step(byte) {
        if (this.inString) {
            if (this.escaped) {
                this.escaped = false;
            } else if (byte === 0x5c) {
                this.escaped = true;
            } else if (byte === 0x22) {
                this.inString = false;
                if (this.key !== undefined) {
                    this.lastKeyIsId = this.key !== null && keyText(this.key) === 'id';
                    this.key = undefined;
                    return;
                }
            }
            if (this.key !== undefined) {
                this.key = this.key === null || this.key.length >= 32 ? null : [...this.key, byte];
            }
            this.keepValueByte(byte);
            return;
        }
        if (byte === 0x20 || byte === 0x09 || byte === 0x0a || byte === 0x0d) {
            this.keepValueByte(byte);
            return;
        }
        if (!this.started) {
            this.started = true;
            this.depth = 1;
            this.expectKey = true;
            this.broken = byte !== 0x7b;
            return;
        }
        if (this.depth === 0) {
            // Something after the top-level value: not one JSON text.
            this.broken = true;
            return;
        }
        if (this.depth === 1) {
            if (byte === 0x3a) {
                this.value = this.lastKeyIsId ? [] : undefined;
                return;
            }
            if (byte === 0x2c || byte === 0x7d) {
                this.finishValue();
                this.expectKey = byte === 0x2c;
                if (byte === 0x7d) {
                    this.depth = 0;
                }
                return;
            }
        }
        this.keepValueByte(byte);
        if (byte === 0x22) {
            this.inString = true;
            if (this.depth === 1 && this.expectKey) {
                this.expectKey = false;
                this.key = [];
            }
        } else if (byte === 0x7b || byte === 0x5b) {
            this.depth += 1;
        } else if (byte === 0x7d || byte === 0x5d) {
            this.depth -= 1;
        }
    }

    keepValueByte(byte) {
        if (this.value === undefined || this.value === null) {
            return;
        }
        if (this.value.length >= maximumIdBytes) {
            this.value = null;
            return;
        }
        this.value.push(byte);
    }

    finishValue() {
        if (this.value === undefined) {
            return;
        }
        const value = this.value === null ? null : parsed(Buffer.from(this.value).toString('utf8'));
        this.value = undefined;
        this.lastId = typeof value === 'string' ||
                (typeof value === 'number' && Number.isFinite(value)) ?
            value :
            null;
    }

    // The id of the object read, once the line has ended.
    id() {
        return this.broken || !this.started || this.depth !== 0 ? null : this.lastId;
    }
}

// The first quote or backslash of bytes[from, end), or end.
function nextSpecial(bytes, from, end) {
    const quote = bytes.indexOf(0x22, from);
    const backslash = bytes.indexOf(0x5c, from);
    let next = end;
    if (quote >= 0 && quote < next) {
        next = quote;
    }
    if (backslash >= 0 && backslash < next) {
        next = backslash;
    }
    return next;
}

function parsed(text) {
    try {
        return JSON.parse(text);
    } catch {
        return null;
    }
}

function keyText(bytes) {
    return parsed(`"${Buffer.from(bytes).toString('utf8')}"`);
}

class LineSplitter {
    constructor({ maximumLineBytes, onLine, onOverlong }) {
        this.maximumLineBytes = maximumLineBytes;
        this.onLine = onLine;
        this.onOverlong = onOverlong;
        // The line so far, while within the limit: its chunks and their length.
        this.parts = [];
        this.length = 0;
        // The scanner of a line over the limit, until its line feed.
        this.overlong = undefined;
    }

    push(chunk) {
        let start = 0;
        while (start < chunk.length) {
            const end = chunk.indexOf(lineFeed, start);
            const stop = end < 0 ? chunk.length : end;
            this.take(chunk, start, stop);
            if (end < 0) {
                return;
            }
            this.endLine();
            start = end + 1;
        }
    }

    // What is left when the stream ends counts as a last line.
    end() {
        if (this.length > 0 || this.overlong !== undefined) {
            this.endLine();
        }
    }

    take(chunk, start, stop) {
        if (start === stop) {
            return;
        }
        if (this.overlong !== undefined) {
            this.overlong.push(chunk, start, stop);
            return;
        }
        // One byte over the limit is held, as it may be the carriage return before the feed.
        if (this.length + (stop - start) <= this.maximumLineBytes + 1) {
            this.parts.push(chunk.subarray(start, stop));
            this.length += stop - start;
            return;
        }
        this.overlong = new TopLevelIdScanner();
        for (const part of this.parts) {
            this.overlong.push(part);
        }
        this.parts = [];
        this.length = 0;
        this.overlong.push(chunk, start, stop);
    }

    endLine() {
        if (this.overlong !== undefined) {
            const id = this.overlong.id();
            this.overlong = undefined;
            this.onOverlong(id);
            return;
        }
        let line = this.parts.length === 1 ? this.parts[0] : Buffer.concat(this.parts, this.length);
        this.parts = [];
        this.length = 0;
        if (line.length > 0 && line[line.length - 1] === carriageReturn) {
            line = line.subarray(0, line.length - 1);
        }
        if (line.length > this.maximumLineBytes) {
            const scanner = new TopLevelIdScanner();
            scanner.push(line);
            this.onOverlong(scanner.id());
            return;
        }
        this.onLine(line.toString('utf8'));
    }
}

module.exports = { LineSplitter, TopLevelIdScanner };
