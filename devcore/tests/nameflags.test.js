'use strict';

// The flags of names from outside, and what a name reads as. Printable ASCII takes a short
// path; it must read exactly as the general path reads it, which the same text with a character
// that reads as nothing (a zero-width space) is sent through.

const test = require('node:test');
const assert = require('node:assert/strict');

const { flaggedNames, ownFlags, skeleton } = require('../src/mobile/NameFlags');

const unseen = '\u200b';

const asciiNames = [
    '', ' ', 'Invoice', 'invoice', 'INVOICE', 'rn', 'corner', 'vvord', 'I0|_ x', 'l1-i_|',
    'read_file', 'read file', 'tool.name-2', 'a/b\\c', '~!@#$%^&*()+={}[]:;"\'<>,?`',
    String.fromCharCode(...Array.from({ length: 95 }, (_, index) => 0x20 + index)),
];

test('printable ASCII reads as the general path reads it', () => {
    for (const name of asciiNames) {
        assert.equal(skeleton(name), skeleton(name + unseen), JSON.stringify(name));
        assert.equal(skeleton(unseen + name), skeleton(name), JSON.stringify(name));
        assert.deepEqual(
            ownFlags(name),
            ownFlags(name + unseen).filter((flag) => flag !== 'hidden_characters'),
            JSON.stringify(name));
        assert.equal(ownFlags(name, { tool: true }).includes('unusual_tool_name'),
                     !/^[A-Za-z0-9_.-]+$/.test(name), JSON.stringify(name));
    }
});

test('names are flagged by themselves and against their list', () => {
    const cases = [
        // [names, options, name, flags]
        [['Invoice', 'lnvoice'], {}, 'Invoice', ['looks_like_another']],
        [['Invoice', 'Invoice'], {}, 'Invoice', []],
        [['modern', 'modem'], {}, 'modem', ['looks_like_another']],
        [['p\u0430ypal', 'paypal'], {}, 'p\u0430ypal', ['mixed_scripts', 'looks_like_another']],
        [['Agent\u200bfar'], {}, 'Agent\u200bfar', ['hidden_characters']],
        [['read file'], { tool: true }, 'read file', ['unusual_tool_name']],
        [['read_file'], { tool: true }, 'read_file', []],
        [['\uff21gent'], {}, '\uff21gent', ['compatibility_forms']],
        [['e\u0301\u0301'], {}, 'e\u0301\u0301', ['stacked_marks']],
        [['abc\u05d0'], {}, 'abc\u05d0', ['mixed_directions', 'mixed_scripts']],
        [['tab\there'], {}, 'tab\there', ['hidden_characters']],
    ];
    for (const [names, options, name, flags] of cases) {
        assert.deepEqual(flaggedNames(names, options).get(name),
                         { text: name, flags }, JSON.stringify(names));
    }
});
