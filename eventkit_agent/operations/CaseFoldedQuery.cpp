#include "eventkit_agent/operations/CaseFoldedQuery.h"

#include <algorithm>
#include <cstdint>

namespace quorvel::eventkit {

namespace {

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

icu::UnicodeString folded(std::string_view text)
{
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.foldCase();
    return unicode;
}

} // namespace

CaseFoldedQuery::CaseFoldedQuery(std::string_view query)
    : m_text(query), m_isAscii(isAscii(query)), m_folded(folded(query))
{}

bool CaseFoldedQuery::isFoundIn(std::string_view text) const
{
    // Folding an ASCII text lowers A-Z and nothing else, so two ASCII texts are compared as they
    // are, without the far costlier conversion to ICU's strings. A non-ASCII text may still
    // fold into an ASCII query (the Kelvin sign into "k"), and takes the full way.
    if (m_isAscii && isAscii(text)) {
        if (m_text.empty()) {
            return true;
        }
        return std::search(text.begin(), text.end(), m_text.begin(), m_text.end(),
                           [](char a, char b) { return asciiLower(a) == asciiLower(b); }) !=
               text.end();
    }
    return folded(text).indexOf(m_folded) >= 0;
}

} // namespace quorvel::eventkit
