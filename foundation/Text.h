#pragma once

// Text as a user sees it. "Characters" are extended grapheme clusters (ICU), "white space" is
// the Unicode White_Space property (which includes every line break), and canonical
// equivalence is tested by comparing NFC forms. All functions take and return UTF-8; input
// that is not valid UTF-8 is never read past its first bad byte and never makes them throw.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::foundation {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above
// U+10FFFF). NUL bytes are valid UTF-8.
bool isValidUtf8(std::string_view bytes);

// Number of extended grapheme clusters. Invalid UTF-8 counts each bad byte as one cluster
// (as U+FFFD would).
std::size_t graphemeCount(std::string_view utf8);

// The first `maximum` grapheme clusters of the text, never splitting one; the text unchanged
// when it has no more than that.
std::string cutToGraphemes(std::string_view utf8, std::size_t maximum);

// The text without Unicode White_Space at either end.
std::string trimWhitespace(std::string_view utf8);

// True when nothing is left after trimming (the empty text is blank).
bool isBlank(std::string_view utf8);

// The NFC form; invalid UTF-8 is returned unchanged.
std::string toNfc(std::string_view utf8);

// Equality under canonical equivalence.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The bytes as UTF-8, each ill-formed sequence (as far as it could begin a character) replaced
// by one U+FFFD, as a UTF-8 decoder of the web or of JavaScript reads them; valid UTF-8 is
// returned unchanged.
std::string withReplacementCharacters(std::string_view bytes);

} // namespace quorvel::foundation
