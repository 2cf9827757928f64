'use strict';

// Searching the whole audit log, a page at a time, newest first. The log only grows at its end,
// so a byte offset names a place in it for good: a page is read backwards from where the last
// one stopped (`before`), down to where the owner's list already reaches (`after`), and says
// where to go on. Each call reads a bounded number of bytes in chunks and keeps no more than one
// chunk and the events of its page, so a log of millions of lines costs each call the same.
//
// The test here is coarser than the app's: an event is kept when every word of the search text
// is in one of its texts or in a label the app shows for it, with case and the separators of an
// identifier ignored, or reads as one of them (a line whose letters are not all ASCII is read
// by look-alike form too, so "invoice-paypal" finds a path with a Cyrillic "а" in it, as the
// app's search does). The app shows labels (a profile's name for its id, "Desktop app" for the
// interface), so a word that is part of such a label is met by the ids it stands for. What the
// core keeps is all the app's own search would keep, and the app narrows the page to exactly
// that; a word the core cannot judge from the line (one with JSON's own characters) keeps every
// event for the app to judge.

const { isAscii } = require('node:buffer');
const fs = require('node:fs');

const { invalidParams } = require('../CoreError');
const { skeleton } = require('../mobile/NameFlags');
const { openDataFile } = require('./DataHome');
const { auditLineBounds, parseWithin } = require('./JsonBounds');

// Read at a time, and read by one call at most (about 40,000 events), so that no call holds the
// core for long: the app asks again from where the answer stopped.
const chunkBytes = 1024 * 1024;
const defaultScanBytes = 16 * 1024 * 1024;
const segmentBytes = 64 * 1024;
// The most an event may hold: a longer line is no event of this core's (audited texts are cut).
const maximumLineBytes = 16 * 1024 * 1024;

// Labels the app shows for an event that are not in the event itself: its interface and actor
// labels, and the mark of a missing value.
const fixedLabels = ['Desktop app', 'Desktop', 'MCP client', 'MCP', 'Mobile', 'CLI', '—'];

// Case as the coarsest common fold (upper then lower case maps ß to ss, ς to σ, the Turkic ı and
// the dotted İ to i), without the combining dot above.
function folded(text) {
    return text.toUpperCase().toLowerCase().replaceAll('\u0307', '');
}

// The words of a search text: pieces without white space or an identifier's separators, each of
// which lies inside one text of an event the app's search keeps.
function searchWords(text) {
    return folded(text).split(/[\p{White_Space}._-]+/u).filter((word) => word !== '');
}

// A word holding a character JSON writes escaped, or one of its structure (which the app's
// search text holds in an event's metadata, pretty-printed), cannot be judged from a line.
const unjudgeable = /["\\{}[\]:,\p{Cc}\u2028\u2029]/u;

// What a search asks of each line: per word, either nothing (every line passes) or the texts any
// of which in the line meets it (the word, and the ids of the entities whose names hold it).
function wordTests(text, entities) {
    const tests = [];
    for (const word of searchWords(text ?? '')) {
        if (unjudgeable.test(word) || fixedLabels.some((label) => folded(label).includes(word))) {
            continue;
        }
        const alternatives = [word];
        for (const { id, name } of entities) {
            if (folded(name).includes(word)) {
                alternatives.push(folded(id));
            }
        }
        tests.push(alternatives);
    }
    return tests;
}

// Every text of an event's values, metadata keys included, and its numbers as JSON writes them.
function collectTexts(value, texts, depth = 0) {
    if (typeof value === 'string') {
        texts.push(value);
    } else if (typeof value === 'number' || typeof value === 'boolean') {
        texts.push(String(value));
    } else if (value !== null && typeof value === 'object' && depth < 64) {
        for (const [key, member] of Object.entries(value)) {
            if (depth > 0) {
                texts.push(key);
            }
            collectTexts(member, texts, depth + 1);
        }
    }
}

function targetProfileId(event) {
    const metadata = event.metadata;
    if (metadata === null || typeof metadata !== 'object' || !Object.hasOwn(metadata, 'target_access_profile_id')) {
        return undefined;
    }
    const target = metadata.target_access_profile_id;
    return typeof target === 'string' ? target : undefined;
}

// The whole test, on a parsed event.
function eventPasses(event, { decision, profileId, tests, forms, accept }) {
    if (decision !== undefined && event.allowedOrDenied !== decision) {
        return false;
    }
    if (accept !== undefined && !accept(event)) {
        return false;
    }
    if (profileId !== undefined && event.accessProfileId !== profileId &&
        targetProfileId(event) !== profileId) {
        return false;
    }
    if (tests.length === 0) {
        return true;
    }
    const texts = [];
    collectTexts(event, texts);
    const haystack = folded(texts.join('\n'));
    // Read by look-alike form only when a word is not there as it stands.
    let lookAlike;
    return tests.every((alternatives) => alternatives.some((text) => {
        if (haystack.includes(text)) {
            return true;
        }
        // A word of characters that show nothing has no look-alike form: it finds what it holds.
        const form = forms.get(text) ?? skeleton(text);
        if (form === '') {
            return false;
        }
        lookAlike ??= skeleton(haystack);
        return lookAlike.includes(form);
    }));
}

// A cursor of the request: a whole number of bytes no larger than the log.
function checkedOffset(name, value, size) {
    if (value === undefined) {
        return undefined;
    }
    if (value > size) {
        throw invalidParams(`"query.${name}" is past the end of the audit log.`);
    }
    return value;
}

// Reads `file` backwards from `before` (the end when absent) down to `after` (the start when
// absent), keeping up to `limit` events that pass (and that `accept(event)`, when given, takes),
// within `scanBytes`. The answer: the events,
// oldest first; `next`, the `before` of the next older page (null once `after` is reached); and
// `end`, where the log ended when the call began (the `after` of a later call that wants only
// what came since). `entities` ({id, name}) are what the app shows by name.
function searchAuditLog(file, {
    limit,
    before,
    after,
    text,
    decision,
    profileId,
    entities = [],
    scanBytes = defaultScanBytes,
    accept,
}) {
    let fd;
    try {
        fd = openDataFile(file, fs.constants.O_RDONLY);
    } catch (error) {
        if (error.code === 'ENOENT') {
            return { events: [], next: null, end: 0 };
        }
        throw error;
    }
    try {
        const size = fs.fstatSync(fd).size;
        const top = checkedOffset('before', before, size) ?? size;
        const bottom = Math.min(checkedOffset('after', after, size) ?? 0, top);
        const tests = wordTests(text, entities);
        // Each word's look-alike form, read once for the whole search.
        const forms = new Map(tests.flat().map((word) => [word, skeleton(word)]));
        const query = { decision, profileId, tests, forms, accept };
        const rawNeedles = [];
        if (decision !== undefined) {
            rawNeedles.push(`"allowedOrDenied":"${decision}"`);
        }
        if (profileId !== undefined) {
            // As its bytes stand in the line, read one character per byte.
            rawNeedles.push(Buffer.from(JSON.stringify(profileId)).toString('latin1'));
        }
        const events = [];
        // One buffer for every chunk, with the start of the line that went on past the chunk
        // before (a copy: the buffer is read into again) after it.
        let buffer = Buffer.allocUnsafe(Math.min(chunkBytes, top - bottom) + 4096);
        let pending = Buffer.alloc(0);
        let chunkEnd = top;
        let scanned = 0;
        // Where the next page starts reading: below every line looked at.
        let next = top;
        // Past the bound, reading goes on until the page has moved past one line at least:
        // stopped inside a line longer than the bound, the next page would start where this
        // one did and find the same line again, for good. A line too long to be an event is
        // passed over whole, so this reads at most one such line more.
        while (next > bottom && chunkEnd > bottom && events.length < limit &&
               (scanned < scanBytes || next === top)) {
            const chunkStart = Math.max(bottom, chunkEnd - chunkBytes);
            const size = chunkEnd - chunkStart;
            if (buffer.length < size + pending.length) {
                buffer = Buffer.allocUnsafe(size + pending.length);
            }
            let got = 0;
            while (got < size) {
                const read = fs.readSync(fd, buffer, got, size - got, chunkStart + got);
                if (read === 0) {
                    break;
                }
                got += read;
            }
            scanned += got;
            pending.copy(buffer, got);
            const data = buffer.subarray(0, got + pending.length);
            // The first line may begin in the chunk before; it waits for that one.
            const firstNewline = chunkStart === bottom ? -1 : data.indexOf(10);
            if (chunkStart !== bottom && firstNewline < 0) {
                if (data.length > maximumLineBytes) {
                    // No event: passed over whole.
                    next = chunkStart;
                    pending = Buffer.alloc(0);
                } else {
                    pending = Buffer.from(data);
                }
                chunkEnd = chunkStart;
                continue;
            }
            const regionStart = firstNewline + 1;
            next = scanLines(data.subarray(regionStart), chunkStart + regionStart, query,
                             rawNeedles, events, limit, next);
            pending = Buffer.from(data.subarray(0, Math.max(0, firstNewline)));
            chunkEnd = chunkStart;
        }
        events.reverse();
        return { events, next: next > bottom ? next : null, end: size };
    }
    finally {
        fs.closeSync(fd);
    }
}

// Lines that only a decoded, folded reading can judge: those holding a byte outside ASCII (whose
// fold may be ASCII, as ß is ss) or a JSON escape. Every other line is ASCII as it stands, and
// ASCII case is all its fold changes.
const needsDecoding = /[\x80-\xff]|\\u/g;
const jsonEscape = /\\u/g;

function escapedForPattern(text) {
    return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

// The index of the line (by the sorted `starts`) that holds byte `position`.
function lineAt(starts, position) {
    let low = 0;
    let high = starts.length - 1;
    while (low < high) {
        const middle = (low + high + 1) >> 1;
        if (starts[middle] <= position) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

// Marks in `flags` each line in which `pattern` (global) matches `text`, looking at each line
// once at most.
function markLines(text, pattern, starts, flags) {
    pattern.lastIndex = 0;
    for (let match = pattern.exec(text); match !== null; match = pattern.exec(text)) {
        const line = lineAt(starts, match.index);
        flags[line] = 1;
        if (line + 1 >= starts.length) {
            break;
        }
        pattern.lastIndex = starts[line + 1];
    }
}

// Which lines of the region may pass: undefined when every line may. The region is read as
// Latin-1, one character per byte, so that positions are byte offsets and nothing is decoded.
// The longest word (likely the rarest) is looked for first, through the whole region; the others
// through the whole region while many lines are left, else only in those.
function possibleLines(bytes, text, starts, query, rawNeedles) {
    if (rawNeedles.length === 0 && query.tests.length === 0) {
        return undefined;
    }
    const count = starts.length;
    // Per test: the pattern (none for a word only a decoded line can hold), and whether a line
    // that needs decoding passes it unread.
    const tests = [];
    let decoded;
    if (query.tests.length > 0) {
        decoded = new Uint8Array(count);
        // Most segments are ASCII throughout: that is checked natively, at memory speed.
        if (!isAscii(bytes)) {
            markLines(text, needsDecoding, starts, decoded);
        } else if (bytes.includes('\\u')) {
            markLines(text, jsonEscape, starts, decoded);
        }
        const longest = (alternatives) => Math.max(...alternatives.map((word) => word.length));
        for (const alternatives of [...query.tests].sort((a, b) => longest(b) - longest(a))) {
            // A word's look-alike form may be ASCII where the word is not.
            const words = [...alternatives, ...alternatives.map((word) => query.forms.get(word))];
            const ascii = [...new Set(words)].filter(
                (word) => word !== '' && /^[\x00-\x7f]*$/.test(word));
            tests.push({
                pattern: ascii.length === 0 ? undefined :
                    new RegExp(ascii.map(escapedForPattern).join('|'), 'gi'),
                decodedPass: true,
            });
        }
    }
    for (const needle of rawNeedles) {
        tests.push({ pattern: new RegExp(escapedForPattern(needle), 'g'), decodedPass: false });
    }
    const possible = new Uint8Array(count).fill(1);
    let left = count;
    for (const { pattern, decodedPass } of tests) {
        if (left === 0) {
            break;
        }
        if (left > count / 8) {
            const flags = decodedPass ? Uint8Array.from(decoded) : new Uint8Array(count);
            if (pattern !== undefined) {
                markLines(text, pattern, starts, flags);
            }
            left = 0;
            for (let line = 0; line < count; line += 1) {
                possible[line] &= flags[line];
                left += possible[line];
            }
            continue;
        }
        for (let line = 0; line < count; line += 1) {
            if (possible[line] === 0 || (decodedPass && decoded[line] === 1)) {
                continue;
            }
            const end = line + 1 < count ? starts[line + 1] : text.length;
            if (pattern !== undefined) {
                pattern.lastIndex = 0;
            }
            if (pattern === undefined || !pattern.test(text.slice(starts[line], end))) {
                possible[line] = 0;
                left -= 1;
            }
        }
    }
    return possible;
}

// Looks at the lines of `region` (which starts at byte `offset` of the log and holds whole lines)
// from the last to the first, adding those that pass to `events` (newest first) until `limit`.
// Returns the offset below the last line looked at (`next` when none was). Read a segment of
// whole lines at a time: a text of a megabyte is made in the heap's large-object space, many
// times slower than a few small ones.
function scanLines(region, offset, query, rawNeedles, events, limit, next) {
    if (region.length === 0) {
        return Math.min(next, offset);
    }
    let position = next;
    for (let end = region.length; end > 0 && events.length < limit;) {
        const start = end > segmentBytes ? region.lastIndexOf(10, end - segmentBytes) + 1 : 0;
        position = scanSegment(region.subarray(start, end), offset + start, query, rawNeedles,
                               events, limit, position);
        end = start;
    }
    return position;
}

function scanSegment(region, offset, query, rawNeedles, events, limit, next) {
    const text = region.toString('latin1');
    const starts = [0];
    for (let index = text.indexOf('\n'); index >= 0; index = text.indexOf('\n', index + 1)) {
        starts.push(index + 1);
    }
    const possible = possibleLines(region, text, starts, query, rawNeedles);
    let position = next;
    for (let line = starts.length - 1; line >= 0; line -= 1) {
        if (events.length >= limit) {
            return position;
        }
        const start = starts[line];
        const end = line + 1 < starts.length ? starts[line + 1] - 1 : region.length;
        position = offset + start;
        if (end <= start || (possible !== undefined && possible[line] === 0)) {
            continue;
        }
        let event;
        try {
            // A line past the bounds no event of the core's passes is passed over unparsed.
            event = parseWithin(region.toString('utf8', start, end), auditLineBounds);
        } catch {
            // A torn or foreign line is not an event.
            continue;
        }
        if (event !== null && typeof event === 'object' && !Array.isArray(event) &&
            eventPasses(event, query)) {
            events.push(event);
        }
    }
    return position;
}

module.exports = { searchAuditLog, searchWords, defaultScanBytes };
