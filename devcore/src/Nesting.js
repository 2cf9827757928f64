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

module.exports = { maximumValueDepth, nestsDeeperThan, readerMaximumDepth };
