'use strict';

// A name from outside (a server's tool, a path an agent named, a connector's or a folder's name,
// which an agent in Configuration Mode may choose) set into a sentence of Quorvel's own, such as
// an approval's summary. Quoted as a JSON string literal reads: a quote or a backslash inside it
// is escaped, so that the name cannot close its quotes and go on in what reads as Quorvel's
// words. Every character that would not show apart is written as a \u escape too: controls,
// format and direction characters, line and paragraph separators, private-use and unassigned
// characters, whatever else is ignorable by default or selects a variation, the spaces other
// than the space itself and the symbols that draw as blank (the set the command-line programs
// mark), so that two different names never read the same. A lone surrogate is escaped as
// JSON.stringify writes it.

// Made when first used: the sets of characters it names take the better part of a millisecond
// to build, of every start of the core, and a start quotes no name.
let unseenCharacters;

function unseen() {
    unseenCharacters ??= new RegExp(
        String.raw`[\p{Cc}\p{Cf}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}` +
            String.raw`\p{Variation_Selector}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000` +
            String.raw`\u2800\u{1d159}]`,
        'gu');
    return unseenCharacters;
}

function escapedUnits(character) {
    let escaped = '';
    for (let index = 0; index < character.length; index += 1) {
        escaped += `\\u${character.charCodeAt(index).toString(16).padStart(4, '0')}`;
    }
    return escaped;
}

// `name` in double quotes, escaped as above.
function quotedName(name) {
    return JSON.stringify(String(name)).replace(unseen(), escapedUnits);
}

module.exports = { quotedName };
