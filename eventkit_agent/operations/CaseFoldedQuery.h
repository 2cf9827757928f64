#pragma once

// A search text for "contains, ignoring case" tests: folded once (Unicode full case folding, so
// "MILK", "Milk" and "milk" all match "milk", and "STRASSE" matches "straße"), then compared with
// each candidate text folded the same way.
//
// Threads: a const object may be used from any thread.

#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace quorvel::eventkit {

class CaseFoldedQuery final
{
public:
    explicit CaseFoldedQuery(std::string_view query);

    // Whether the folded text contains the folded query; an empty query is in every text.
    bool isFoundIn(std::string_view text) const;

private:
    std::string m_text;
    bool m_isAscii = false;
    icu::UnicodeString m_folded;
};

} // namespace quorvel::eventkit
