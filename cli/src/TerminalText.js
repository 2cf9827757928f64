'use strict';

// How text that came from outside (the core's messages, a server's errors, what the broker or
// the system says) is written where a terminal may show it. A terminal acts on control
// characters: an escape sequence can retitle it, clear it, move the cursor over earlier lines or
// answer back as if typed, and a line break in a message can fake a line of the program's own.
// So every such character is written as a visible mark, ⟦U+001B⟧ (the form the app shows), and
// the mark's own opening bracket is marked too, so that a text that spells out a mark never
// reads the same as one that holds the character.
//
// JSON output stays JSON with the same meaning: JSON text escapes C0 already, and the rest of
// what a terminal would act on is written with \u escapes, which every reader takes back.

const markOpen = '\u27e6';
const markClose = '\u27e7';

// C0 (line breaks and tabs included: the program writes its own), DEL and C1, the line and
// paragraph separators, the direction marks, embeddings, overrides and isolates (which reorder
// what follows on the line), and the mark's opening bracket.
const markedInText =
    /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\u27e6]/gu;
// The same characters outside C0, which JSON text leaves as they are.
const escapedInJson = /[\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/gu;
// A line break the program keeps where it writes a multi-line text of its own making (a stack).
const markedInLines =
    /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\u27e6]/gu;

function codeOf(character) {
    return character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
}

function marked(character) {
    return `${markOpen}U+${codeOf(character)}${markClose}`;
}

// `text` with every character a terminal would act on, or that would reorder the line, marked.
// A text that is not well-formed Unicode has each lone surrogate marked as U+FFFD would be
// written anyway. With `keepLineBreaks`, line feeds stay (for a text of the program's own lines
// that may quote outside text).
function terminalText(text, { keepLineBreaks = false } = {}) {
    const source = String(text);
    const wellFormed = source.isWellFormed() ? source : source.toWellFormed();
    return wellFormed.replace(keepLineBreaks ? markedInLines : markedInText, marked);
}

// `value` as JSON text (`JSON.stringify(value, null, indent)`), with DEL, C1 and the characters
// that reorder a line written as \u escapes: the same JSON value for a program that reads it.
// Outside strings JSON text holds none of them, so the replacement never touches its structure.
function terminalJson(value, indent) {
    const text = JSON.stringify(value, null, indent);
    return text === undefined ?
        text :
        text.replace(escapedInJson, (character) => `\\u${codeOf(character).toLowerCase()}`);
}

module.exports = { terminalText, terminalJson };
