#pragma once

// How text that came from outside (a core's messages, a server's errors, what a broker or the
// system says) is written where a terminal may show it. A terminal acts on control characters:
// an escape sequence can retitle it, clear it, move the cursor over earlier lines or answer
// back as if typed, and a line break in a message can fake a line of the program's own. It also
// draws some characters as nothing at all (a zero-width space, a tag character), as a blank (a
// no-break space, the blank braille pattern) or as one and the same box (a private-use or an
// unassigned character), so that two different names would read the same. So every such
// character is written as a visible mark, ⟦U+001B⟧ (the form the app shows), and the mark's own
// opening bracket is marked too, so that a text that spells out a mark never reads the same as
// one that holds the character.
//
// JSON stays JSON with the same meaning: JSON text escapes C0 already, and the rest of what a
// terminal would act on or not show is written with \u escapes, which every reader takes back.
//
// Threads: pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace quorvel::foundation {

// Controls (C0 with line breaks and tabs, DEL and C1), format characters (direction marks,
// embeddings, overrides and isolates, which reorder what follows on the line; zero-width
// characters; tags), line and paragraph separators, private-use and unassigned characters,
// whatever else is ignorable by default or selects a variation, the spaces other than the
// space itself, and the symbols that draw as blank (the blank braille pattern, the musical null
// notehead).
bool isTerminalUnsafe(char32_t codePoint);

// The text with every terminal-unsafe character and every "⟦" written as ⟦U+XXXX⟧; ill-formed
// UTF-8 is read as U+FFFD. With `keepLineBreaks`, line feeds stay (a text of the program's own
// lines that may quote outside text).
std::string terminalText(std::string_view utf8, bool keepLineBreaks = false);

// JSON text (UTF-8) with every terminal-unsafe character outside C0 written as \u escapes, one
// for each UTF-16 unit. Outside strings JSON holds none of them, so its structure is untouched.
std::string terminalJson(std::string_view json);

} // namespace quorvel::foundation
