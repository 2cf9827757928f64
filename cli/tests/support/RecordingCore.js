'use strict';

// The development core, run from its sources with a parameter reader that records every key a
// handler asks for and refuses nothing, so that a test can collect the parameters each method
// reads. Each key read is appended as one line to the file QUORVEL_TEST_PARAMETER_RECORD names;
// a line "." marks that the handler read all it wanted (the point where the core refuses
// keys nobody asked for).

const fs = require('node:fs');
const path = require('node:path');

const source = path.join(__dirname, '..', '..', '..', 'devcore', 'src');
const { Params } = require(path.join(source, 'Params.js'));

const record = process.env.QUORVEL_TEST_PARAMETER_RECORD;
const note = (line) => fs.appendFileSync(record, `${line}\n`);

// What a reader hands back in place of an absent value: enough for a handler to go on reading.
const standIns = {
    text: 'x',
    identifier: 'x',
    identifierList: [],
    textList: [],
    boolean: false,
    object: {},
};
const readers = {
    text: 'text', optionalText: 'text', identifier: 'identifier',
    optionalIdentifier: 'identifier', identifierList: 'identifierList',
    optionalIdentifierList: 'identifierList', textList: 'textList', boolean: 'boolean',
    optionalBoolean: 'boolean', object: 'object',
};
const required = new Set(['text', 'identifier', 'identifierList', 'textList', 'boolean', 'object']);

// A key looked at only to see whether it was given is a parameter all the same.
const has = Params.prototype.has;
Params.prototype.has = function given(key) {
    note(this.label(key));
    return has.call(this, key);
};
Params.prototype.raw = function raw(key) {
    this.read.add(key);
    note(this.label(key));
    return has.call(this, key) ? this.params[key] : undefined;
};
for (const [name, kind] of Object.entries(readers)) {
    Params.prototype[name] = function reader(key) {
        const value = this.raw(key);
        if (value !== undefined && value !== null) {
            return value;
        }
        return required.has(name) ? standIns[kind] : undefined;
    };
}
Params.prototype.integer = function integer(key, min) {
    const value = this.raw(key);
    return typeof value === 'number' ? value : min;
};
Params.prototype.optionalInteger = function optionalInteger(key) {
    const value = this.raw(key);
    return typeof value === 'number' ? value : undefined;
};
Params.prototype.clearableText = function clearableText(key) {
    const present = has.call(this, key);
    const value = this.raw(key);
    return present ? { present, value: value ?? null } : { present };
};
Params.prototype.clearableIdentifier = Params.prototype.clearableText;
Params.prototype.nested = function nested(key) {
    const value = this.raw(key);
    const inner = new Params(value !== null && typeof value === 'object' &&
        !Array.isArray(value) ? value : {});
    inner.prefix = `${this.label(key)}.`;
    return inner;
};
Params.prototype.finish = function finish() {
    if (this.prefix === undefined) {
        note('.');
    }
};

require(path.join(source, 'main.js'));
