#pragma once

// Writing the few records that the app sends back to the core (budgets, schedules, resource
// grants, the capabilities record) as JSON objects: one key per field in declaration order,
// named as the field or by its key override; an absent optional field is left out, not written
// as null. Only records that declare `static constexpr bool isEncodable = true` can be encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core_client/decoding/RecordTraits.h"

namespace quorvel::core_client {
namespace decoding {

template <typename T>
concept EncodableRecord = Record<T> && requires
{
    requires T::isEncodable;
};

inline boost::json::value encodeValue(const std::string& value)
{
    return boost::json::value(value);
}

inline boost::json::value encodeValue(bool value)
{
    return boost::json::value(value);
}

inline boost::json::value encodeValue(std::int64_t value)
{
    return boost::json::value(value);
}

template <EncodableRecord T> boost::json::object encodeObject(const T& record);
template <typename T> boost::json::value encodeValue(const std::vector<T>& values);

template <EncodableRecord T> boost::json::value encodeValue(const T& record)
{
    return encodeObject(record);
}

template <typename T> boost::json::value encodeValue(const std::vector<T>& values)
{
    boost::json::array array;
    array.reserve(values.size());
    for (const auto& value : values) {
        array.push_back(encodeValue(value));
    }
    return array;
}

template <EncodableRecord T> boost::json::object encodeObject(const T& record)
{
    constexpr const MemberTable<T>& table = memberTable<T>;
    boost::json::object object;
    object.reserve(table.count);
    std::size_t index = 0;
    boost::mp11::mp_for_each<MembersOf<T>>([&](auto descriptor) {
        const auto& field = record.*descriptor.pointer;
        if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
            if (field) {
                object.emplace(table.keys[index], encodeValue(*field));
            }
        } else {
            object.emplace(table.keys[index], encodeValue(field));
        }
        ++index;
    });
    return object;
}

} // namespace decoding

// The record as a JSON object, keys in declaration order.
template <decoding::EncodableRecord T> boost::json::object encodeRecord(const T& record)
{
    return decoding::encodeObject(record);
}

} // namespace quorvel::core_client
