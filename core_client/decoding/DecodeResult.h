#pragma once

// The entry points of the one decoder of typed core results, declared without it. Their
// definitions and rules are in Decoder.h; the result types of CoreResults.h are compiled once,
// in CoreResults.cpp, so a file that only asks for those needs this header alone.

#include <string_view>

#include "core_client/CoreError.h"

namespace boost::json {
class value;
} // namespace boost::json

namespace quorvel::core_client {

class JSONValue;

template <typename T> CoreResult<T> decodeResult(const boost::json::value& value);
template <typename T> CoreResult<T> decodeResult(const JSONValue& value);
template <typename T> CoreResult<T> decodeResult(std::string_view bytes);

} // namespace quorvel::core_client
