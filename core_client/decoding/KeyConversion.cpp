/*
 * Converts one key in a single pass: the outer underscores are set aside, the text between them is
 * split, and each piece is appended to the caller's buffer by an ASCII routine or by ICU. Keys
 * that need no change come back as the caller's own view, with the buffer untouched. Both append
 * routines only add to the buffer, so pieces must arrive in order, with the first one flagged.
 */
#include "core_client/decoding/KeyConversion.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace quorvel::core_client::decoding {
namespace {

bool isAsciiUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool isAsciiLower(char c)
{
    return c >= 'a' && c <= 'z';
}

char asciiLower(char c)
{
    return isAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

char asciiUpper(char c)
{
    return isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

void appendAsciiPiece(std::string_view piece, bool first, std::string& out)
{
    // The first piece counts as capitalised already, so all its letters go to lower case. In a
    // later piece digits pass without setting the flag: "24h" becomes "24H".
    bool capitalised = first;
    for (char c : piece) {
        if (!capitalised && (isAsciiUpper(c) || isAsciiLower(c))) {
            out.push_back(asciiUpper(c));
            capitalised = true;
        } else {
            out.push_back(asciiLower(c));
        }
    }
}

// Keys outside ASCII are rare enough that ICU's full case mappings (root locale, so that a
// Turkish default locale cannot change which field a key reaches) are worth their cost.
void appendUnicodePiece(std::string_view piece, bool first, std::string& out)
{
    const auto& root = icu::Locale::getRoot();
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
    if (first) {
        text.toLower(root);
        text.toUTF8String(out);
        return;
    }
    std::int32_t index = 0;
    while (index < text.length()) {
        const UChar32 c = text.char32At(index);
        if (u_hasBinaryProperty(c, UCHAR_CASED)) {
            break;
        }
        index = text.moveIndex32(index, 1);
    }
    if (index >= text.length()) {
        text.toUTF8String(out);
        return;
    }
    // Steps by code point, so a letter stored as a surrogate pair is not cut in half.
    const std::int32_t next = text.moveIndex32(index, 1);
    icu::UnicodeString head(text, 0, index);
    icu::UnicodeString letter(text, index, next - index);
    icu::UnicodeString rest(text, next);
    head.toUTF8String(out);
    letter.toUpper(root).toUTF8String(out);
    rest.toLower(root).toUTF8String(out);
}

bool isAscii(std::string_view text)
{
    for (char c : text) {
        // Plain char may be signed, so without the cast a byte such as 0xC3 could compare as
        // negative and pass for ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

// `key` must not point into `scratch`, which is overwritten while `key` is still being read. The
// returned view lasts only as long as both stay unchanged.
std::string_view convertKeyInto(std::string_view key, std::string& scratch)
{
    const std::size_t first = key.find_first_not_of('_');
    // Empty keys and keys made only of underscores end here, so `last` below is always found.
    if (first == std::string_view::npos) {
        return key;
    }
    const std::size_t last = key.find_last_not_of('_');
    const std::string_view inner = key.substr(first, last - first + 1);
    if (inner.find('_') == std::string_view::npos) {
        return key;
    }
    const bool ascii = isAscii(inner);
    scratch.assign(key.substr(0, first));
    bool firstPiece = true;
    std::size_t start = 0;
    // The last piece sets `start` to inner.size() + 1, which ends the loop. "_a__b_" gives inner
    // "a__b", pieces "a", "" and "b", and the result "_aB_".
    while (start <= inner.size()) {
        std::size_t end = inner.find('_', start);
        if (end == std::string_view::npos) {
            end = inner.size();
        }
        const std::string_view piece = inner.substr(start, end - start);
        if (!piece.empty()) {
            if (ascii) {
                appendAsciiPiece(piece, firstPiece, scratch);
            } else {
                appendUnicodePiece(piece, firstPiece, scratch);
            }
            firstPiece = false;
        }
        start = end + 1;
    }
    scratch.append(key.substr(last + 1));
    return scratch;
}

std::string convertKey(std::string_view key)
{
    // The view may refer to this local buffer, so the result is copied before it goes out of
    // scope.
    std::string scratch;
    return std::string(convertKeyInto(key, scratch));
}

} // namespace quorvel::core_client::decoding
