/*
 * Validates client text and URLs before they are stored. Text comes back as a new string with its
 * line ends normalised, or as an error that names the offending field; a URL is only judged and
 * never altered. Both URL functions rest on the same test, so a URL read from a file and one sent
 * by a client meet the same rule.
 */
#include "platform/eventstore/TextChecks.h"

#include <boost/url/parse.hpp>

#include "foundation/Text.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

Error invalidText(std::string_view field, std::string_view why)
{
    return Error{"invalid_text", std::string(field) + " " + std::string(why) + "."};
}

} // namespace

Result<std::string> checkedText(std::string_view text, std::string_view field, TextLines lines)
{
    // Has to come first, because the byte tests below rely on it: in valid UTF-8 a byte under 0x80
    // is a whole character, and 0xc2 can only start a two-byte one.
    if (!foundation::isValidUtf8(text)) {
        return invalidText(field, "is not valid UTF-8");
    }
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte == '\t' || byte == '\n') {
            if (lines == TextLines::Single) {
                return invalidText(field, "must be a single line without tabs");
            }
            result.push_back(static_cast<char>(byte));
            continue;
        }
        if (byte == '\r') {
            if (lines == TextLines::Multi && index + 1 < text.size() && text[index + 1] == '\n') {
                // Drops just the CR; the next round appends the LF, so "a\r\nb" is stored as
                // "a\nb".
                continue;
            }
            return invalidText(field, "contains a carriage return");
        }
        if (byte < 0x20 || byte == 0x7f) {
            return invalidText(field, "contains a control character");
        }
        // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
        if (byte == 0xc2 && index + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[index + 1]);
            // U+00A0, encoded as c2 a0, lies just past this range and is kept.
            if (next >= 0x80 && next <= 0x9f) {
                return invalidText(field, "contains a control character");
            }
        }
        result.push_back(static_cast<char>(byte));
    }
    return result;
}

bool isAbsoluteUrl(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return !text.empty() && boost::urls::parse_absolute_uri(text).has_value();
}

Result<void> checkUrl(std::string_view text)
{
    if (!isAbsoluteUrl(text)) {
        return Error{"invalid_url", "The URL must be an absolute URI."};
    }
    return {};
}

} // namespace quorvel::eventstore
