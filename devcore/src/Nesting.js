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
// itself counted as the first. Walked without recursion and stopped at the first level too
// deep, so that a value of any depth is looked at safely and a shallow one cheaply.
function nestsDeeperThan(value, limit) {
    if (value === null || typeof value !== 'object') {
        return false;
    }
    const pending = [[value, 1]];
    while (pending.length > 0) {
        const [current, depth] = pending.pop();
        if (depth > limit) {
            return true;
        }
        const members = Array.isArray(current) ? current : Object.values(current);
        for (const member of members) {
            if (member !== null && typeof member === 'object') {
                pending.push([member, depth + 1]);
            }
        }
    }
    return false;
}

module.exports = { maximumValueDepth, nestsDeeperThan, readerMaximumDepth };
