'use strict';

// The JSON-RPC id a message's first bytes show, for a body refused before it was read whole (too
// large): the client is answered under its request's own id, as a line the stdio bridge refuses
// is. Only the top level of one object is looked at, as JSON.parse reads it (the last of two
// "id" members counts, as far as the bytes go); an id in a part not yet seen, or a batch, is not
// known (null).

const maximumLookBytes = 16 * 1024;

// The id (a string or a finite number) of the object `bytes` begins, or null.
function leadingIdOf(bytes) {
    const text = bytes.subarray(0, maximumLookBytes).toString('utf8');
    let at = skipSpace(text, 0);
    if (text[at] !== '{') {
        return null;
    }
    at += 1;
    let found = null;
    for (;;) {
        at = skipSpace(text, at);
        if (text[at] !== '"') {
            return found;
        }
        const keyEnd = stringEnd(text, at);
        if (keyEnd < 0) {
            return found;
        }
        let key;
        try {
            key = JSON.parse(text.slice(at, keyEnd));
        } catch {
            return found;
        }
        at = skipSpace(text, keyEnd);
        if (text[at] !== ':') {
            return found;
        }
        at = skipSpace(text, at + 1);
        const valueEnd = valueEndOf(text, at);
        if (valueEnd < 0) {
            return found;
        }
        if (key === 'id') {
            let value;
            try {
                value = JSON.parse(text.slice(at, valueEnd));
            } catch {
                value = null;
            }
            found = typeof value === 'string' || (typeof value === 'number' && Number.isFinite(value)) ?
                value : null;
        }
        at = skipSpace(text, valueEnd);
        if (text[at] !== ',') {
            return found;
        }
        at += 1;
    }
}

function skipSpace(text, at) {
    while (at < text.length && ' \t\r\n'.includes(text[at])) {
        at += 1;
    }
    return at;
}

// Just past the string that starts at `at` (a quote), or -1 when it does not end in `text`.
function stringEnd(text, at) {
    for (let index = at + 1; index < text.length; index += 1) {
        if (text[index] === '\\') {
            index += 1;
        } else if (text[index] === '"') {
            return index + 1;
        }
    }
    return -1;
}

// Just past the value that starts at `at`, or -1 when it does not end in `text`. A scalar ends
// only where something follows it, so that a number cut short is not taken for another.
function valueEndOf(text, at) {
    if (text[at] === '"') {
        return stringEnd(text, at);
    }
    if (text[at] === '{' || text[at] === '[') {
        let depth = 0;
        for (let index = at; index < text.length; index += 1) {
            const character = text[index];
            if (character === '"') {
                index = stringEnd(text, index);
                if (index < 0) {
                    return -1;
                }
                index -= 1;
            } else if (character === '{' || character === '[') {
                depth += 1;
            } else if (character === '}' || character === ']') {
                depth -= 1;
                if (depth === 0) {
                    return index + 1;
                }
            }
        }
        return -1;
    }
    const match = /^[^\s,}\]]+/.exec(text.slice(at, at + 64));
    if (!match || at + match[0].length >= text.length) {
        return -1;
    }
    return at + match[0].length;
}

module.exports = { leadingIdOf, maximumLookBytes };
