'use strict';

// What the quorvel-cli suites share: the Full test bundle, the number of core methods the
// program knows, each test's surroundings and the check of a command that succeeded.

const assert = require('node:assert/strict');

const { Surroundings, testBundle } = require('./CliHarness');

const { terminalJson } = require('../../src/TerminalText');

const full = testBundle('Full');
const methodCount = 100;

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

module.exports = { full, methodCount, parsedOutput, surroundings };
