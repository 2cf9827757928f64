#pragma once

// Hashing of records over all their fields in declaration order, for the records that key sets
// and serve as selection values. An absent optional field hashes differently from every present
// value, the empty text included.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/container_hash/hash.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core_client/decoding/RecordTraits.h"

namespace quorvel::core_client::decoding {

inline void hashInto(std::size_t& seed, const std::string& value)
{
    boost::hash_combine(seed, std::hash<std::string>{}(value));
}

inline void hashInto(std::size_t& seed, bool value)
{
    boost::hash_combine(seed, value);
}

inline void hashInto(std::size_t& seed, std::int64_t value)
{
    boost::hash_combine(seed, value);
}

template <Record T> void hashInto(std::size_t& seed, const T& record);
template <typename T> void hashInto(std::size_t& seed, const std::optional<T>& value);
template <typename T> void hashInto(std::size_t& seed, const std::vector<T>& values);

template <typename T> void hashInto(std::size_t& seed, const std::optional<T>& value)
{
    boost::hash_combine(seed, value.has_value());
    if (value) {
        hashInto(seed, *value);
    }
}

template <typename T> void hashInto(std::size_t& seed, const std::vector<T>& values)
{
    boost::hash_combine(seed, values.size());
    for (const auto& value : values) {
        hashInto(seed, value);
    }
}

template <Record T> void hashInto(std::size_t& seed, const T& record)
{
    boost::mp11::mp_for_each<MembersOf<T>>(
        [&](auto descriptor) { hashInto(seed, record.*descriptor.pointer); });
}

template <Record T> std::size_t recordHash(const T& record)
{
    std::size_t seed = 0;
    hashInto(seed, record);
    return seed;
}

} // namespace quorvel::core_client::decoding
