/*
 * Converts between JSONValue and the Boost.JSON tree, and through that tree to and from text.
 * Decoding parses the bytes and then copies the tree into a JSONValue; encoding builds a tree
 * first and then writes it. Two recursive convert functions, one for each direction, do the
 * copying and apply the same depth limit and the same ban on non-finite numbers. The first error
 * ends the whole conversion, so a caller gets no partial value.
 */
#include "core_client/JSONValue.h"

#include "foundation/Json.h"

#include <cmath>

namespace quorvel::core_client {
namespace {

using foundation::Error;
using foundation::Result;

// These codes are the ones that JSONValue.h names for fromJson and toJson, so changing them
// changes the interface.
const Error notFinite{"json_number_not_finite", "A JSON number must be finite."};
const Error tooDeep{"json_too_deep", "A JSON value is nested too deeply."};

// Copies one value and recurses into its children with depth + 1. The outermost value has depth 0,
// so in [[1]] the number is visited at depth 2.
Result<JSONValue> convert(const boost::json::value& value, std::size_t depth)
{
    // A value exactly at the limit still passes. The check comes before the recursion, which
    // bounds the stack that deeply nested input can use.
    if (depth > foundation::jsonWriteMaximumDepth) {
        return tooDeep;
    }
    switch (value.kind()) {
    case boost::json::kind::null:
        return JSONValue();
    case boost::json::kind::bool_:
        return JSONValue(value.get_bool());
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
        // All three numeric kinds end up as a double, so an integer beyond 2^53 may be rounded:
        // 9007199254740993 has no exact double.
        const double number = *foundation::jsonNumber(value);
        if (!std::isfinite(number)) {
            return notFinite;
        }
        return JSONValue(number);
    }
    case boost::json::kind::string:
        return JSONValue(std::string(value.get_string()));
    case boost::json::kind::array: {
        JSONValue::Array array;
        array.reserve(value.get_array().size());
        for (const auto& element : value.get_array()) {
            auto converted = convert(element, depth + 1);
            if (!converted) {
                return converted.error();
            }
            array.push_back(std::move(*converted));
        }
        return JSONValue(std::move(array));
    }
    case boost::json::kind::object: {
        JSONValue::Object object;
        for (const auto& member : value.get_object()) {
            auto converted = convert(member.value(), depth + 1);
            if (!converted) {
                return converted.error();
            }
            // The map sorts its keys, so the member order of the input is lost: {"b":1,"a":2} is
            // held as a, then b.
            object.insert_or_assign(std::string(member.key()), std::move(*converted));
        }
        return JSONValue(std::move(object));
    }
    }
    // Reached only if the kind is none of the enumerators above.
    return Error{"invalid_json", "Unknown JSON value kind."};
}

// The reverse direction, with the same depth counting. Members are added in the map's sorted
// order.
Result<boost::json::value> convert(const JSONValue& value, std::size_t depth)
{
    if (depth > foundation::jsonWriteMaximumDepth) {
        return tooDeep;
    }
    switch (value.kind()) {
    case JSONValue::Kind::Null:
        return boost::json::value(nullptr);
    case JSONValue::Kind::Bool:
        return boost::json::value(*value.boolValue());
    case JSONValue::Kind::Number:
        // The check is needed here as well, because the arithmetic constructor of JSONValue
        // accepts NaN and infinity.
        if (!std::isfinite(*value.numberValue())) {
            return notFinite;
        }
        // The result is of the double kind even for whole numbers: JSONValue(3) gives 3.0, not an
        // int64.
        return boost::json::value(*value.numberValue());
    case JSONValue::Kind::String:
        return boost::json::value(*value.stringValue());
    case JSONValue::Kind::Array: {
        boost::json::array array;
        array.reserve(value.arrayValue()->size());
        for (const auto& element : *value.arrayValue()) {
            auto converted = convert(element, depth + 1);
            if (!converted) {
                return converted.error();
            }
            array.push_back(std::move(*converted));
        }
        return boost::json::value(std::move(array));
    }
    case JSONValue::Kind::Object: {
        boost::json::object object;
        object.reserve(value.objectValue()->size());
        for (const auto& [key, member] : *value.objectValue()) {
            auto converted = convert(member, depth + 1);
            if (!converted) {
                return converted.error();
            }
            object.emplace(key, std::move(*converted));
        }
        return boost::json::value(std::move(object));
    }
    }
    return Error{"invalid_json", "Unknown JSON value kind."};
}

} // namespace

// An absent value keeps its key: {"a": "x", "b": nullopt} becomes {"a":"x","b":null}, not an
// object without b.
JSONValue JSONValue::stringObject(const std::map<std::string, std::optional<std::string>>& values)
{
    Object object;
    for (const auto& [key, value] : values) {
        object.emplace(key, value ? JSONValue(*value) : JSONValue());
    }
    return JSONValue(std::move(object));
}

// The pointer refers into this value and is valid only as long as it is. A member that holds null
// gives a non-null pointer to a null JSONValue, which tells it apart from a missing key.
const JSONValue* JSONValue::member(std::string_view key) const
{
    const auto* object = objectValue();
    if (!object) {
        return nullptr;
    }
    auto found = object->find(key);
    return found == object->end() ? nullptr : &found->second;
}

foundation::Result<JSONValue> JSONValue::fromJson(const boost::json::value& value)
{
    return convert(value, 0);
}

foundation::Result<boost::json::value> JSONValue::toJson() const
{
    return convert(*this, 0);
}

// Besides the two errors of fromJson, a parse error is returned as parseJson reports it.
foundation::Result<JSONValue> JSONValue::decode(std::string_view bytes)
{
    auto parsed = foundation::parseJson(bytes);
    if (!parsed) {
        return parsed.error();
    }
    return fromJson(*parsed);
}

// The tree is built completely before anything is written, so a value that cannot be converted
// produces no text.
foundation::Result<std::string> JSONValue::encode(const foundation::JsonWriteOptions& options) const
{
    auto json = toJson();
    if (!json) {
        return json.error();
    }
    return foundation::writeJson(*json, options);
}

} // namespace quorvel::core_client
