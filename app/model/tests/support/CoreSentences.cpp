#include "app/model/tests/support/CoreSentences.h"

#include <cstdio>

#include <boost/json.hpp>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

namespace quorvel::app::testing {

namespace {

// What the core writes as \u escapes besides what JSON escapes: controls, format, private-use and
// unassigned characters, line and paragraph separators, default-ignorable characters and
// variation selectors, the spaces other than the space, and the symbols that draw as blank.
const icu::UnicodeSet& unseenCharacters()
{
    static const icu::UnicodeSet set = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeSet built(
            icu::UnicodeString::fromUTF8(
                "[\\p{Cc}\\p{Cf}\\p{Co}\\p{Cn}\\p{Zl}\\p{Zp}\\p{Default_Ignorable_Code_Point}"
                "\\p{Variation_Selector}\\u00a0\\u1680\\u2000-\\u200a\\u202f\\u205f\\u3000"
                "\\u2800\\U0001d159]"),
            status);
        built.freeze();
        return U_SUCCESS(status) ? built : icu::UnicodeSet();
    }();
    return set;
}

} // namespace

std::string coreQuotedName(std::string_view name)
{
    // JSON escapes the quote, the backslash and the controls below U+0020.
    const std::string json = boost::json::serialize(boost::json::string_view(name));
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(json);
    const icu::UnicodeSet& unseen = unseenCharacters();
    icu::UnicodeString written;
    for (int32_t index = 0; index < text.length();) {
        const UChar32 code = text.char32At(index);
        const int32_t length = U16_LENGTH(code);
        if (unseen.contains(code)) {
            for (int32_t unit = index; unit < index + length; ++unit) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x",
                              static_cast<unsigned>(text.charAt(unit)));
                written.append(icu::UnicodeString::fromUTF8(escape));
            }
        } else {
            written.append(code);
        }
        index += length;
    }
    std::string out;
    written.toUTF8String(out);
    return out;
}

std::string coreFolderSummary(std::string_view title, std::string_view path,
                              std::string_view folder)
{
    return std::string(title) + ": " + coreQuotedName(path) + " in " + coreQuotedName(folder);
}

std::string coreToolSummary(std::string_view tool, std::string_view connector)
{
    return "Run tool " + coreQuotedName(tool) + " on " + coreQuotedName(connector);
}

} // namespace quorvel::app::testing
