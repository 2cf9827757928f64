'use strict';

// How deep the core's lines may nest. Every reader of them (the broker's scanner, the addon's
// and the app's strict JSON readers) takes 512 levels of arrays and objects in one line,
// envelope included, and refuses the whole line beyond that; so a line that nests deeper would
// cost its request, or the owner's every reading of the state. What a local server sends (a
// tool's result, its schemas) is carried some levels down: a tool's schema in the state is 9
// levels down (response, result, connectors, connector, mcp, tools, tool, definition), a result
// in an agent's answer 5. A value from outside that nests at most `maximumValueDepth` fits in any
// envelope the core puts it in, with room to spare.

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
