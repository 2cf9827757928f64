'use strict';

// How deep the core's lines may nest. Every reader of them (the broker's scanner, the addon's
// and the app's strict JSON readers) takes 512 levels of arrays and objects in one line,
// envelope included, and refuses the whole line beyond that; so a line that nests deeper would
// cost its request, or the owner's every reading of the state. What comes from outside (a local
// server's result or schemas, an agent's input kept in an approval request) is carried inside a
// few levels: a tool's schema in the state inside 8 (response, result, connectors, connector,
// mcp, tools, tool, definition), an approval's input inside 4, a result in an agent's answer
// inside 4 (response, result, messages, message). A value that nests at most
// `maximumValueDepth` fits in any envelope the core puts it in, with room to spare.

const readerMaximumDepth = 512;
const envelopeMargin = 32;
const maximumValueDepth = readerMaximumDepth - envelopeMargin;

// Whether arrays and objects in `value` (JSON data) nest more than `limit` levels, `value`
// itself counted as the first. It stops at the first level too deep, so the recursion is never
// deeper than `limit` and a value of any depth is looked at safely; every response passes here,
// so it walks in place, without building lists of members.
function nestsDeeperThan(value, limit) {
    return value !== null && typeof value === 'object' && deeperThan(value, 1, limit);
}

function deeperThan(value, depth, limit) {
    if (depth > limit) {
        return true;
    }
    if (Array.isArray(value)) {
        for (let index = 0; index < value.length; ++index) {
            const member = value[index];
            if (member !== null && typeof member === 'object' &&
                deeperThan(member, depth + 1, limit)) {
                return true;
            }
        }
        return false;
    }
    // JSON data holds only own members (a "__proto__" member included); for...in reads them
    // without a list of keys.
    for (const key in value) {
        const member = value[key];
        if (member !== null && typeof member === 'object' &&
            deeperThan(member, depth + 1, limit)) {
            return true;
        }
    }
    return false;
}

// The longest JSON text of a number ("-1.7976931348623157e+308" and the like), and of true,
// false or null.
const maximumNumberBytes = 25;
const maximumLiteralBytes = 5;
// What JSON.stringify writes as an escape, beside a lone surrogate.
const escaped = /["\\\u0000-\u001f]/;

// Whether `value` (JSON data) nests deeper than `depthLimit` levels (as nestsDeeperThan() tells:
// "deep") or its JSON text takes more than `byteLimit` bytes of UTF-8 ("large"); undefined when
// neither. One walk tells both: on its way it counts a bound of the text's size (a text with
// nothing to escape by its UTF-8 length, any other as if each of its code units were the
// longest escape), and only a value whose bound passes the limit is written out and measured.
function exceedsBounds(value, depthLimit, byteLimit) {
    const bound = memberBound(value, 1, depthLimit);
    if (bound < 0) {
        return 'deep';
    }
    if (bound <= byteLimit) {
        return undefined;
    }
    return Buffer.byteLength(JSON.stringify(value) ?? '', 'utf8') > byteLimit ? 'large' : undefined;
}

// A bound of the JSON text's size of the array or object `value` at `depth`, or -1 when it
// nests deeper than `limit`.
function boundOf(value, depth, limit) {
    if (depth > limit) {
        return -1;
    }
    let bytes = 2;
    if (Array.isArray(value)) {
        for (let index = 0; index < value.length; ++index) {
            const size = memberBound(value[index], depth + 1, limit);
            if (size < 0) {
                return -1;
            }
            bytes += size + 1;
        }
        return bytes;
    }
    // Own keys only, as JSON.stringify writes them.
    for (const key of Object.keys(value)) {
        const size = memberBound(value[key], depth + 1, limit);
        if (size < 0) {
            return -1;
        }
        bytes += textBound(key) + size + 2;
    }
    return bytes;
}

function memberBound(member, depth, limit) {
    return member !== null && typeof member === 'object' ? boundOf(member, depth, limit) :
                                                           scalarBound(member);
}

function scalarBound(value) {
    if (typeof value === 'string') {
        return textBound(value);
    }
    return typeof value === 'number' ? maximumNumberBytes : maximumLiteralBytes;
}

function textBound(text) {
    return 2 + (escaped.test(text) || !text.isWellFormed() ? 6 * text.length :
                                                              Buffer.byteLength(text, 'utf8'));
}

// Whether the JSON text in `bytes` (UTF-8, read or not yet parsed) opens more than `limit` arrays
// and objects inside each other, told before parsing it: parsing a text nested half a million
// levels deep takes the core's one thread most of a second, only to refuse it. Brackets inside
// strings do not count; a byte of a multi-byte character is never one of those looked for.
function textNestsDeeperThan(bytes, limit) {
    let depth = 0;
    let inString = false;
    for (let index = 0; index < bytes.length; ++index) {
        const byte = bytes[index];
        if (inString) {
            if (byte === 0x5c) {
                ++index;
            } else if (byte === 0x22) {
                inString = false;
            }
        } else if (byte === 0x22) {
            inString = true;
        } else if (byte === 0x5b || byte === 0x7b) {
            if (++depth > limit) {
                return true;
            }
        } else if (byte === 0x5d || byte === 0x7d) {
            --depth;
        }
    }
    return false;
}

module.exports = {
    exceedsBounds, maximumValueDepth, nestsDeeperThan, readerMaximumDepth, textNestsDeeperThan,
};
