'use strict';

// How text that came from outside (the core's messages, a server's errors, what the broker or
// the system says) is written where a terminal may show it. A terminal acts on control
// characters: an escape sequence can retitle it, clear it, move the cursor over earlier lines or
// answer back as if typed, and a line break in a message can fake a line of the program's own.
// It also draws some characters as nothing at all (a zero-width space, a tag character), as a
// blank (a no-break space, the blank braille pattern) or as one and the same box (a private-use
// or an unassigned character), so that two different names would read the same. So every such
// character is written as a visible mark, ⟦U+001B⟧ (the form the app shows), and the mark's own
// opening bracket is marked too, so that a text that spells out a mark never reads the same as
// one that holds the character.
//
// JSON output stays JSON with the same meaning: JSON text escapes C0 already, and the rest of
// what a terminal would act on or not show is written with \u escapes, which every reader takes
// back.

const markOpen = '\u27e6';
const markClose = '\u27e7';

// Controls (C0 with line breaks and tabs, since the program writes its own; DEL and C1), format
// characters (direction marks, embeddings, overrides and isolates, which reorder what follows on
// the line; zero-width characters; tags), line and paragraph separators, private-use and
// unassigned characters, whatever else is ignorable by default or selects a variation, the
// spaces other than the space itself, and the symbols that draw as blank: the blank braille
// pattern and the musical null notehead: what the app escapes, and the spaces besides, which a
// terminal gives no way to flag.
const unseen = String.raw`\p{Cc}\p{Cf}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}` +
    String.raw`\p{Variation_Selector}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000\u2800\u{1d159}`;
const markedInText = new RegExp(`[${unseen}\u27e6]`, 'gu');
// The same characters outside C0, which JSON text escapes in its strings already (and holds
// between its values, as the line breaks of its indent).
const escapedInJson = new RegExp(`(?![\u0000-\u001f])[${unseen}]`, 'gu');
// A line break the program keeps where it writes a multi-line text of its own making (a stack).
const markedInLines = new RegExp(`(?!\n)[${unseen}\u27e6]`, 'gu');

function codeOf(character) {
    return character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
}

function marked(character) {
    return `${markOpen}U+${codeOf(character)}${markClose}`;
}

// `text` with every character a terminal would act on, reorder the line with or not show apart
// marked.
// A text that is not well-formed Unicode has each lone surrogate marked as U+FFFD would be
// written anyway. With `keepLineBreaks`, line feeds stay (for a text of the program's own lines
// that may quote outside text).
function terminalText(text, { keepLineBreaks = false } = {}) {
    const source = String(text);
    const wellFormed = source.isWellFormed() ? source : source.toWellFormed();
    return wellFormed.replace(keepLineBreaks ? markedInLines : markedInText, marked);
}

// A character as JSON escapes: one \u escape for each of its UTF-16 units.
function jsonEscaped(character) {
    let escaped = '';
    for (let index = 0; index < character.length; index += 1) {
        escaped += `\\u${character.charCodeAt(index).toString(16).padStart(4, '0')}`;
    }
    return escaped;
}

// `value` as JSON text (`JSON.stringify(value, null, indent)`), with every character a terminal
// would act on, reorder the line with or not show apart written as \u escapes: the same JSON
// value for a program that reads it. Outside strings JSON text holds none of them, so the
// replacement never touches its structure.
function terminalJson(value, indent) {
    const text = JSON.stringify(value, null, indent);
    return text === undefined ? text : text.replace(escapedInJson, jsonEscaped);
}

module.exports = { terminalText, terminalJson };
