'use strict';

// What a person should know about a name from outside before deciding on it, as data: the
// mobile API hands names as they are, each with these flags, and never as text of its own, so
// that a phone can show the name apart and warn as the desktop does. Flags:
//   "hidden_characters"    characters that do not show apart (controls, format and direction
//                          characters, spaces other than the space, blank symbols…), which the
//                          desktop writes as \u escapes;
//   "mixed_directions"     letters written left to right and right to left in one name;
//   "mixed_scripts"        letters of more than one writing system (Japanese kana with kanji,
//                          and Korean with hanja, count as one);
//   "compatibility_forms"  full-width or other compatibility letters;
//   "stacked_marks"        decomposed or stacked accents;
//   "unusual_tool_name"    a tool name of more than A-Z, a-z, 0-9, "_", "." and "-";
//   "looks_like_another"   reads like another name of its list while differing from it.

const plainToolName = /^[A-Za-z0-9_.-]+$/;

let patterns;
function patternsOf() {
    patterns ??= {
        hidden: new RegExp(
            String.raw`[\p{Cc}\p{Cf}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}` +
                String.raw`\p{Variation_Selector}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000` +
                String.raw`\u2800\u{1d159}]`,
            'u'),
        rightToLeft: /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u,
        leftToRight: /[\p{L}--[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]]/v,
        marks: /\p{M}{2,}/u,
        mark: /\p{M}/u,
        letter: /\p{L}/u,
        scripts: [
            ['Latin', /\p{Script=Latin}/u], ['Greek', /\p{Script=Greek}/u],
            ['Cyrillic', /\p{Script=Cyrillic}/u], ['Armenian', /\p{Script=Armenian}/u],
            ['Hebrew', /\p{Script=Hebrew}/u], ['Arabic', /\p{Script=Arabic}/u],
            ['Georgian', /\p{Script=Georgian}/u], ['Cherokee', /\p{Script=Cherokee}/u],
            ['Japanese', /[\p{Script=Hiragana}\p{Script=Katakana}]/u],
            ['Korean', /\p{Script=Hangul}/u], ['Han', /\p{Script=Han}/u],
            ['Thai', /\p{Script=Thai}/u], ['Devanagari', /\p{Script=Devanagari}/u],
        ],
    };
    return patterns;
}

// Letters that read as Latin ones in most faces, and digits that read as letters.
const lookAlikes = new Map(Object.entries({
    'а': 'a', 'в': 'b', 'е': 'e', 'к': 'k', 'м': 'm', 'н': 'h', 'о': 'o', 'р': 'p', 'с': 'c',
    'т': 't', 'у': 'y', 'х': 'x', 'ѕ': 's', 'і': 'i', 'ј': 'j', 'ԁ': 'd', 'ԛ': 'q', 'ԝ': 'w',
    'ɡ': 'g', 'ο': 'o', 'α': 'a', 'ν': 'v', 'ρ': 'p', 'τ': 't', 'ι': 'i', 'κ': 'k', 'υ': 'u',
    'χ': 'x', 'ϲ': 'c', 'ε': 'e', 'η': 'n', 'µ': 'u', 'μ': 'u', '0': 'o', '1': 'l', 'i': 'l',
    '|': 'l', 'ı': 'l', 'ӏ': 'l', '‐': '-', '‑': '-', '‒': '-', '–': '-', '—': '-', '−': '-',
    '_': '-', ' ': '',
}));

// Printable ASCII: no normal form, accent, unseen character, direction or second script to
// look for, which is most of what names and paths are. A new core checks every name it shows
// once, so the general path's per-character work is what a phone's first stream waits on.
const printableAscii = /^[\x20-\x7e]*$/;

// What a name reads as, roughly: compatibility forms folded, accents and unseen characters
// dropped, letter case and look-alike letters made one.
function skeleton(name) {
    const ascii = printableAscii.test(name);
    const { hidden, mark } = patternsOf();
    let folded = '';
    for (const character of (ascii ? name : name.normalize('NFKD')).toLowerCase()) {
        if (!ascii && (mark.test(character) || hidden.test(character))) {
            continue;
        }
        folded += lookAlikes.get(character) ?? character;
    }
    return folded.replaceAll('rn', 'm').replaceAll('vv', 'w');
}

function scriptsOf(name) {
    const found = new Set();
    for (const character of name) {
        if (!patternsOf().letter.test(character)) {
            continue;
        }
        const script = patternsOf().scripts.find(([, pattern]) => pattern.test(character));
        found.add(script ? script[0] : 'other');
    }
    if (found.has('Japanese') && found.has('Han')) {
        found.delete('Han');
    }
    if (found.has('Korean') && found.has('Han')) {
        found.delete('Han');
    }
    return found;
}

// The flags of `name` by itself.
function ownFlags(name, { tool = false } = {}) {
    const text = String(name);
    const flags = [];
    if (printableAscii.test(text)) {
        if (tool && !plainToolName.test(text)) {
            flags.push('unusual_tool_name');
        }
        return flags;
    }
    const { hidden, rightToLeft, leftToRight, marks } = patternsOf();
    if (hidden.test(text)) {
        flags.push('hidden_characters');
    }
    if (rightToLeft.test(text) && leftToRight.test(text)) {
        flags.push('mixed_directions');
    }
    if (scriptsOf(text).size > 1) {
        flags.push('mixed_scripts');
    }
    if (text.normalize('NFKC') !== text.normalize('NFC')) {
        flags.push('compatibility_forms');
    }
    if (text !== text.normalize('NFC') || marks.test(text)) {
        flags.push('stacked_marks');
    }
    if (tool && !plainToolName.test(text)) {
        flags.push('unusual_tool_name');
    }
    return flags;
}

// Names of one list, each told as {text, flags}: its own flags, and "looks_like_another" when
// another name of the list reads the same while differing. Returned by name.
function flaggedNames(names, options) {
    const skeletons = new Map();
    const bySkeleton = new Map();
    for (const name of names) {
        if (!skeletons.has(name)) {
            const key = skeleton(name);
            skeletons.set(name, key);
            bySkeleton.set(key, (bySkeleton.get(key) ?? 0) + 1);
        }
    }
    const told = new Map();
    for (const name of names) {
        if (told.has(name)) {
            continue;
        }
        const flags = ownFlags(name, options);
        if (bySkeleton.get(skeletons.get(name)) > 1) {
            flags.push('looks_like_another');
        }
        told.set(name, { text: name, flags });
    }
    return told;
}

module.exports = { flaggedNames, ownFlags, skeleton };
