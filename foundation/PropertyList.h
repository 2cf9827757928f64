#pragma once

// XML property lists, for the few files that carry them: the launch-agent definitions and the
// build profile in the app bundle. Values are held in Boost.JSON's DOM: <dict> is an object,
// <array> an array, <string> a string, <integer> an int64, <real> a double, <true/>/<false/> a
// bool. <date> and <data> never occur in Quorvel's files and are refused, as are DTD internal
// subsets and CDATA sections. Nothing here throws.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "foundation/Result.h"

namespace quorvel::foundation {

// Fails with "invalid_property_list" and a message naming what is wrong.
Result<boost::json::value> parsePropertyList(std::string_view xml);

// Fails with "invalid_property_list" for a null or a non-finite number, which property lists
// cannot hold, and with "invalid_utf8" for text that is not UTF-8.
Result<std::string> writePropertyList(const boost::json::value& value);

} // namespace quorvel::foundation
