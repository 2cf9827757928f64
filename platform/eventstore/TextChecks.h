#pragma once

// Checks on text that clients put into iCalendar files. A file is a line-based format: a
// control character in a value could end a line early or smuggle a property in, so none gets
// through unchecked.

#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace quorvel::eventstore {

enum class TextLines
{
    Single, // titles: no control character at all
    Multi,  // notes and locations: tab and line feed allowed; CR LF becomes LF
};

// The text as it will be stored, or "invalid_text": not UTF-8, NUL, a C0 or C1 control
// character, DEL, or (multi-line) a CR that does not start a CR LF pair. iCalendar has a single
// escape for a line break, so CR LF could not survive a round trip anyway.
foundation::Result<std::string> checkedText(std::string_view text, std::string_view field,
                                            TextLines lines);

// "invalid_url" unless the text is an absolute URI (RFC 3986, checked with Boost.URL): a
// scheme, no white space, no control characters. Any scheme is stored (reminders often carry
// "message:" or app links); opening a URL is where schemes are restricted.
foundation::Result<void> checkUrl(std::string_view text);

// True when the URL text read from a file would pass checkUrl.
bool isAbsoluteUrl(std::string_view text);

} // namespace quorvel::eventstore
