'use strict';

// Texts the core writes are well-formed Unicode. A JavaScript string may hold a lone surrogate
// (a local server's description cut with slice() inside an emoji, say); JSON.stringify writes it
// as an escape such as "\ud800", which no strict UTF-8 reader takes, and the broker reads the
// core's lines strictly. Each such code unit becomes U+FFFD, in values and in keys.

const { setOwn } = require('./OwnKeys');

// `value` (JSON data) with every text well-formed; `value` itself when nothing needed changing.
function wellFormed(value) {
    if (typeof value === 'string') {
        return value.isWellFormed() ? value : value.toWellFormed();
    }
    if (Array.isArray(value)) {
        return value.map(wellFormed);
    }
    if (value !== null && typeof value === 'object') {
        const copy = {};
        for (const [key, member] of Object.entries(value)) {
            setOwn(copy, wellFormed(key), wellFormed(member));
        }
        return copy;
    }
    return value;
}

// JSON text of `value` with no lone surrogate in it, and whether it may have needed mending
// (then it may not read back as `value`): {text, mended}. The text is written first as it is
// and looked at for a surrogate escape, so the common case costs one scan; a match (or a text
// that merely holds a backslash before "ud8".."udf") is written again from the mended value.
function wellFormedJsonText(value, space) {
    const text = JSON.stringify(value, null, space);
    if (text === undefined || !text.includes('\\ud') || !/\\ud[89a-f]/.test(text)) {
        return { text, mended: false };
    }
    return { text: JSON.stringify(wellFormed(JSON.parse(text)), null, space), mended: true };
}

// JSON text of `value` with no lone surrogate in it.
function wellFormedJson(value, space) {
    return wellFormedJsonText(value, space).text;
}

module.exports = { wellFormed, wellFormedJson, wellFormedJsonText };
