'use strict';

// Bounds on the JSON text of a file of the data home, told before the text is parsed. Parsing
// is the costly step and the walk after it the fragile one: an object of a million members
// takes the core's one thread seconds to parse and as long again to copy and write back on each
// change, and a member nested a hundred thousand levels deep parses, then overflows the stack of
// whatever walks it (the copy, the writer). A text past a bound is refused naming its file, in
// about the time reading a file of the core's own takes; one within both parses as it is.

const fs = require('node:fs');
const path = require('node:path');
const { StringDecoder } = require('node:string_decoder');

const { maximumValueDepth, readerMaximumDepth } = require('../Nesting');
const { maximumDataFileBytes, openDataFile } = require('./DataHome');

// The state files and the commit record: no reader of the core's lines takes more than
// `readerMaximumDepth` levels. What makes a file slow is one object or list of very many
// members (an object of a million members takes seconds to parse, a hundred objects of ten
// thousand a fraction of that): no object or list of the core's holds more than
// `maximumListMembers`, the finished requests of a data home kept before they had a history of
// their own (taken over at its first start) included. `maximumMembers` bounds the whole file
// far past what a data home in use holds: config.json holds no history; operations.json may
// still hold a legacy data home's finished requests, tens of thousands of records.
const stateFileBounds = Object.freeze({
    config: Object.freeze({
        maximumDepth: readerMaximumDepth, maximumMembers: 1000000, maximumListMembers: 250000,
    }),
    operations: Object.freeze({
        maximumDepth: readerMaximumDepth, maximumMembers: 8000000, maximumListMembers: 250000,
    }),
});

// A line of the audit log, or of the history of finished requests, that no reader could take
// whole in the owner's state: nothing the core writes there nests deeper than a value may in
// any of its lines, or holds as many members. Such a line is passed over, never parsed.
const auditLineBounds = Object.freeze({
    maximumDepth: maximumValueDepth, maximumMembers: 100000, maximumListMembers: 100000,
});

// Follows a JSON text given in pieces and tells when it passes its bounds: how deep arrays and
// objects nest, how many members one of them holds and how many the whole text holds (counted as
// the arrays, objects and commas outside strings: at most one off per array or object). It
// stops at the first bound passed, so a text of any size is refused after at most as many
// members or levels as its bounds allow, and a file read in pieces need not be read further. A
// text that is not JSON is left for the parser to refuse.
class JsonBoundsScanner {
    constructor({ maximumDepth, maximumMembers, maximumListMembers = maximumMembers }) {
        this.maximumDepth = maximumDepth;
        this.maximumMembers = maximumMembers;
        this.maximumListMembers = maximumListMembers;
        this.depth = 0;
        this.members = 0;
        // The commas of the array or object open at each depth.
        this.commas = new Int32Array(maximumDepth + 2);
        this.inString = false;
        // The piece before ended on a backslash in a string: the next character is escaped.
        this.escaping = false;
        this.beyond = undefined;
    }

    // Takes the next piece; answers what passes the bounds ({kind: "deep", "long" or "many",
    // bound}), or undefined while the text is within them.
    feed(text) {
        if (this.beyond !== undefined) {
            return this.beyond;
        }
        const length = text.length;
        const commas = this.commas;
        let index = 0;
        if (this.escaping) {
            this.escaping = false;
            index = 1;
        }
        while (index < length) {
            if (this.inString) {
                // To the quote that ends the string, past escaped characters.
                for (; index < length; ++index) {
                    const code = text.charCodeAt(index);
                    if (code === 0x22) {
                        break;
                    }
                    if (code === 0x5c) {
                        ++index;
                    }
                }
                if (index >= length) {
                    this.escaping = index > length;
                    return undefined;
                }
                this.inString = false;
                ++index;
                continue;
            }
            const code = text.charCodeAt(index);
            if (code === 0x22) {
                this.inString = true;
            } else if (code === 0x2c) {
                if (++this.members > this.maximumMembers) {
                    return this.passed('many', this.maximumMembers);
                }
                if (this.depth > 0 && ++commas[this.depth] >= this.maximumListMembers) {
                    return this.passed('long', this.maximumListMembers);
                }
            } else if (code === 0x5b || code === 0x7b) {
                if (++this.depth > this.maximumDepth) {
                    return this.passed('deep', this.maximumDepth);
                }
                commas[this.depth] = 0;
                if (++this.members > this.maximumMembers) {
                    return this.passed('many', this.maximumMembers);
                }
            } else if (code === 0x5d || code === 0x7d) {
                if (this.depth > 0) {
                    --this.depth;
                }
            }
            ++index;
        }
        return undefined;
    }

    passed(kind, bound) {
        this.beyond = { kind, bound };
        return this.beyond;
    }
}

// What passes `text` past its bounds (see JsonBoundsScanner.feed()), or undefined.
function jsonTextBeyond(text, bounds) {
    return new JsonBoundsScanner(bounds).feed(text);
}

// What is wrong with a text past its bounds (jsonTextBeyond()'s answer), in words that follow
// the file's name.
function beyondInWords(beyond) {
    return beyond.kind === 'deep' ? `nests deeper than ${beyond.bound} levels` :
           beyond.kind === 'long' ? `holds a list or object of more than ${beyond.bound} members` :
                                    `holds more than ${beyond.bound} members`;
}

// The text of the file of the data home `file` (opened as openDataFile() opens it, at most
// `maximumBytes` long), read a piece at a time and refused with an error whose code is
// "EJSONBOUNDS" as soon as what was read passes `bounds`: a file of millions of members is
// refused after reading what a file of the core's own holds, not the whole of it.
function readWithinBounds(file, bounds, { maximumBytes = maximumDataFileBytes } = {}) {
    const fd = openDataFile(file, fs.constants.O_RDONLY);
    try {
        const { size } = fs.fstatSync(fd);
        if (size > maximumBytes) {
            const error = new Error(`${path.basename(file)} holds ${size} bytes, more than the ${
                maximumBytes} it may`);
            error.code = 'EFBIG';
            throw error;
        }
        const scanner = new JsonBoundsScanner(bounds);
        const decoder = new StringDecoder('utf8');
        const buffer = Buffer.allocUnsafe(Math.min(readPieceBytes, Math.max(1, size)));
        const pieces = [];
        for (;;) {
            const read = fs.readSync(fd, buffer, 0, buffer.length, null);
            if (read === 0) {
                break;
            }
            const piece = decoder.write(buffer.subarray(0, read));
            const beyond = scanner.feed(piece);
            if (beyond !== undefined) {
                throw beyondError(beyond);
            }
            pieces.push(piece);
        }
        pieces.push(decoder.end());
        return pieces.join('');
    } finally {
        fs.closeSync(fd);
    }
}

const readPieceBytes = 1024 * 1024;

function beyondError(beyond) {
    const error = new Error(beyondInWords(beyond));
    error.code = 'EJSONBOUNDS';
    return error;
}

// The value of `text`, refused with an error whose code is "EJSONBOUNDS" and whose message says
// which bound it passes when it passes one.
function parseWithin(text, bounds) {
    const beyond = jsonTextBeyond(text, bounds);
    if (beyond !== undefined) {
        throw beyondError(beyond);
    }
    return JSON.parse(text);
}

module.exports = {
    JsonBoundsScanner, auditLineBounds, beyondInWords, jsonTextBeyond, parseWithin, readWithinBounds,
    stateFileBounds,
};
