'use strict';

// Reads the parameter object of one request. Each reader checks one member and remembers that it
// was read; finish() then refuses any member that no reader asked for, so that a misspelt key
// fails loudly instead of being ignored. Every failure is a "core_invalid_params" error that
// names the member, and the handlers read all of their parameters before they change anything.

const { invalidParams } = require('./CoreError');

const whiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;
const controlCharacters = /\p{Cc}/u;
// Free texts (descriptions, prompts, notes) may hold line breaks and tabs.
const controlCharactersExceptLayout = /[\p{Cc}--[\t\n\r]]/v;
// Made at the first count: making one loads the locale's break rules, a good part of what the
// core's start would otherwise spend before its first request.
let segmenter;

// Characters as a user sees them (extended grapheme clusters).
function characterCount(text) {
    segmenter ??= new Intl.Segmenter(undefined, { granularity: 'grapheme' });
    let count = 0;
    for (const _ of segmenter.segment(text)) {
        count += 1;
    }
    return count;
}

function trimWhiteSpace(text) {
    return text.replace(whiteSpace, '');
}

function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

class Params {
    constructor(params) {
        if (params === undefined || params === null) {
            params = {};
        }
        if (!isPlainObject(params)) {
            throw invalidParams('The parameters must be a JSON object.');
        }
        this.params = params;
        this.read = new Set();
    }

    label(key) {
        return `${this.prefix ?? ''}${key}`;
    }

    has(key) {
        return Object.prototype.hasOwnProperty.call(this.params, key);
    }

    raw(key) {
        this.read.add(key);
        return this.has(key) ? this.params[key] : undefined;
    }

    // A required text, trimmed; blank texts are refused. `multiline` allows line breaks.
    text(key, { max = 200, multiline = false } = {}) {
        const value = this.raw(key);
        if (typeof value !== 'string') {
            throw invalidParams(`"${this.label(key)}" must be a text.`);
        }
        return checkedText(this.label(key), value, max, multiline);
    }

    // Absent, null or blank gives undefined.
    optionalText(key, options = {}) {
        const value = this.raw(key);
        if (value === undefined || value === null) {
            return undefined;
        }
        if (typeof value !== 'string') {
            throw invalidParams(`"${this.label(key)}" must be a text.`);
        }
        if (trimWhiteSpace(value) === '') {
            return undefined;
        }
        return checkedText(this.label(key), value, options.max ?? 200, options.multiline ?? false);
    }

    // For updates: { present: false } when the key is absent; a null or blank text clears.
    clearableText(key, options = {}) {
        if (!this.has(key)) {
            this.raw(key);
            return { present: false };
        }
        return { present: true, value: this.optionalText(key, options) ?? null };
    }

    // An identifier sent by the app: a non-empty text, used exactly as sent.
    identifier(key) {
        const value = this.raw(key);
        if (typeof value !== 'string' || value.length === 0) {
            throw invalidParams(`"${this.label(key)}" must be a non-empty identifier.`);
        }
        if (value.length > 256 || controlCharacters.test(value)) {
            throw invalidParams(`"${this.label(key)}" is not a valid identifier.`);
        }
        return value;
    }

    optionalIdentifier(key) {
        const value = this.raw(key);
        if (value === undefined || value === null) {
            return undefined;
        }
        return this.identifier(key);
    }

    clearableIdentifier(key) {
        if (!this.has(key)) {
            this.raw(key);
            return { present: false };
        }
        return { present: true, value: this.optionalIdentifier(key) ?? null };
    }

    // A list of identifiers, without repeats, in the order sent.
    identifierList(key, { max = 1000 } = {}) {
        const value = this.raw(key);
        if (!Array.isArray(value)) {
            throw invalidParams(`"${this.label(key)}" must be a list of identifiers.`);
        }
        if (value.length > max) {
            throw invalidParams(`"${this.label(key)}" holds more than ${max} entries.`);
        }
        const seen = new Set();
        for (const element of value) {
            if (typeof element !== 'string' || element.length === 0 || element.length > 256 ||
                controlCharacters.test(element)) {
                throw invalidParams(`"${this.label(key)}" must hold only non-empty identifiers.`);
            }
            seen.add(element);
        }
        return [...seen];
    }

    optionalIdentifierList(key, options) {
        const value = this.raw(key);
        if (value === undefined || value === null) {
            return undefined;
        }
        return this.identifierList(key, options);
    }

    // A list of short texts (labels), trimmed, without blanks or repeats, in the order sent.
    textList(key, { max = 50, itemMax = 50 } = {}) {
        const value = this.raw(key);
        if (!Array.isArray(value) || value.length > max) {
            throw invalidParams(`"${this.label(key)}" must be a list of at most ${max} texts.`);
        }
        const seen = new Set();
        for (const element of value) {
            if (typeof element !== 'string') {
                throw invalidParams(`"${this.label(key)}" must hold only texts.`);
            }
            seen.add(checkedText(this.label(key), element, itemMax, false));
        }
        return [...seen];
    }

    boolean(key) {
        const value = this.raw(key);
        if (typeof value !== 'boolean') {
            throw invalidParams(`"${this.label(key)}" must be true or false.`);
        }
        return value;
    }

    optionalBoolean(key) {
        const value = this.raw(key);
        if (value === undefined || value === null) {
            return undefined;
        }
        return this.boolean(key);
    }

    integer(key, min, max) {
        return checkedInteger(this.label(key), this.raw(key), min, max);
    }

    optionalInteger(key, min, max) {
        const value = this.raw(key);
        if (value === undefined || value === null) {
            return undefined;
        }
        return checkedInteger(this.label(key), value, min, max);
    }

    object(key) {
        const value = this.raw(key);
        if (!isPlainObject(value)) {
            throw invalidParams(`"${this.label(key)}" must be a JSON object.`);
        }
        return value;
    }

    // Readers over a nested object share the prefix in their messages.
    nested(key) {
        const inner = new Params(this.object(key));
        inner.prefix = `${this.label(key)}.`;
        return inner;
    }

    finish() {
        for (const key of Object.keys(this.params)) {
            if (!this.read.has(key)) {
                throw invalidParams(`"${this.label(key)}" is not a parameter of this method.`);
            }
        }
    }
}

function checkedText(key, value, max, multiline) {
    const trimmed = trimWhiteSpace(value);
    if (trimmed === '') {
        throw invalidParams(`"${key}" must not be blank.`);
    }
    if ((multiline ? controlCharactersExceptLayout : controlCharacters).test(trimmed)) {
        throw invalidParams(`"${key}" must not hold control characters.`);
    }
    if (characterCount(trimmed) > max) {
        throw invalidParams(`"${key}" is longer than ${max} characters.`);
    }
    return trimmed;
}

function checkedInteger(key, value, min, max) {
    if (typeof value !== 'number' || !Number.isInteger(value) || value < min || value > max) {
        throw invalidParams(`"${key}" must be a whole number from ${min} to ${max}.`);
    }
    return value;
}

module.exports = {
    Params,
    characterCount,
    trimWhiteSpace,
    isPlainObject
};
