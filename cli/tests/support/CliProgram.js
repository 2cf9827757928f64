'use strict';

// What the quorvel-cli suites share: the Full test bundle, the number of core methods the
// program knows, each test's surroundings and the check of a command that succeeded.

const assert = require('node:assert/strict');

const { Surroundings, testBundle } = require('./CliHarness');

const { terminalJson } = require('../../src/TerminalText');

const full = testBundle('Full');
const methodCount = 100;

// Characters a terminal shows as nothing, as a blank or as one and the same box: a name holding
// them reads like another name (or like the same name holding others) unless each is written
// apart.
const unseen = [
    ['zero-width space', '\u200b'],
    ['word joiner', '\u2060'],
    ['zero-width no-break space', '\ufeff'],
    ['soft hyphen', '\u00ad'],
    ['tag letter A', '\u{e0041}'],
    ['variation selector', '\ufe00'],
    ['private use', '\ue000'],
    ['unassigned', '\u0378'],
    ['blank braille pattern', '\u2800'],
    ['Hangul filler', '\u3164'],
    ['no-break space', '\u00a0'],
    ['medium mathematical space', '\u205f'],
];

// How the program marks such a character where a terminal shows it.
function terminalMark(character) {
    return `\u27e6U+${character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}\u27e7`;
}

function surroundings(t, ...bundles) {
    return new Surroundings(t, bundles.length > 0 ? bundles : [full]);
}

function parsedOutput(outcome) {
    assert.equal(outcome.status, 0, outcome.stderr);
    const value = JSON.parse(outcome.stdout);
    // Printed with a two-space indent and a final line feed, what a terminal acts on escaped.
    assert.equal(outcome.stdout, `${terminalJson(value, 2)}\n`);
    return value;
}

module.exports = { full, methodCount, parsedOutput, surroundings, terminalMark, unseen };
