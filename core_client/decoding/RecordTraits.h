/*
 * Builds one constant table per record type from its Boost.Describe member list, then resolves
 * incoming keys against it. One index means the same member throughout: its place in the member
 * list, its slot in each array and its bit in the required mask. The table is filled in steps that
 * depend on each other: field names first, then overrides on top, then the longest key still open
 * to conversion. Lookup tries exact keys before converted ones.
 */
#pragma once

// Compile-time facts about described records that the decoder, the encoder and the hashing
// helpers share: which members a record has, which are required, and which key reaches each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core_client/decoding/KeyConversion.h"

namespace quorvel::core_client::decoding {

// A field read from one exact key instead of its name.
struct KeyOverride
{
    std::string_view field;
    std::string_view key;
};

template <typename T>
concept Record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

// Looks only at the outermost type: a list of optionals is not itself optional, so such a field is
// still required.
template <typename T> struct IsOptional : std::false_type
{
};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type
{
};

// Takes public members only, and without the inherited modifier members of a base class are not
// listed.
template <Record T>
using MembersOf = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Record T> struct MemberTable
{
    static constexpr std::size_t count = boost::mp11::mp_size<MembersOf<T>>::value;
    // Each field needs its own bit in the 64-bit `requiredMask`.
    static_assert(count <= 64, "a record has at most 64 fields");

    std::array<std::string_view, count> fieldNames{};
    std::array<std::string_view, count> keys{}; // what an incoming key must equal
    std::array<bool, count> keyIsExact{};       // compared unconverted (a key override)
    std::uint64_t requiredMask = 0;
    std::size_t longestConvertedKey = 0;
    bool hasOverrides = false;
};

template <Record T, std::size_t... I>
constexpr MemberTable<T> makeMemberTable(std::index_sequence<I...>)
{
    MemberTable<T> table;
    table.fieldNames = {std::string_view(boost::mp11::mp_at_c<MembersOf<T>, I>::name)...};
    table.keys = table.fieldNames;
    // The leading false keeps the array from being empty for a record with no fields, which is why
    // field `index` is read at `index + 1`.
    const bool optional[] = {
        false,
        IsOptional<std::remove_cvref_t<decltype(std::declval<T&>().*
                                                boost::mp11::mp_at_c<MembersOf<T>, I>::pointer)>>::
            value...};
    for (std::size_t index = 0; index < table.count; ++index) {
        if (!optional[index + 1]) {
            table.requiredMask |= std::uint64_t{1} << index;
        }
    }
    if constexpr (requires { T::jsonKeyOverrides; }) {
        for (const KeyOverride& keyOverride : T::jsonKeyOverrides) {
            std::size_t index = 0;
            while (index < table.count && table.fieldNames[index] != keyOverride.field) {
                ++index;
            }
            if (index == table.count) {
                // The table is built in a constant expression, so reaching this throw stops
                // compilation instead of raising an exception at run time.
                throw "a key override names no field of its record";
            }
            table.keys[index] = keyOverride.key;
            table.keyIsExact[index] = true;
            table.hasOverrides = true;
        }
    }
    // Runs after the overrides, since exact keys must not count towards a limit that is applied
    // only to converted keys.
    for (std::size_t index = 0; index < table.count; ++index) {
        if (!table.keyIsExact[index] && table.keys[index].size() > table.longestConvertedKey) {
            table.longestConvertedKey = table.keys[index].size();
        }
    }
    return table;
}

// Being constexpr, the table costs nothing to build at run time, and its views refer to names and
// keys with static storage.
template <Record T>
inline constexpr MemberTable<T>
    memberTable = makeMemberTable<T>(std::make_index_sequence<MemberTable<T>::count>());

// The index of the member that an incoming key reaches, or -1. `hint` is where the search
// starts and is moved past each match.
template <Record T> int findMember(std::string_view key, std::size_t& hint, std::string& scratch)
{
    constexpr const MemberTable<T>& table = memberTable<T>;
    // The raw key is tested first, so an override wins even if the converted key would match
    // another field. A match here leaves `hint` alone.
    if constexpr (table.hasOverrides) {
        for (std::size_t index = 0; index < table.count; ++index) {
            if (table.keyIsExact[index] && table.keys[index] == key) {
                return static_cast<int>(index);
            }
        }
    }
    const std::string_view converted =
        key.find('_') == std::string_view::npos ? key : convertKeyInto(key, scratch);
    // A key longer than any candidate cannot match, so unknown long keys skip the search.
    if (converted.size() > table.longestConvertedKey) {
        return -1;
    }
    for (std::size_t step = 0; step < table.count; ++step) {
        // `hint` may equal `count` after a match on the last field, but never exceeds it, so one
        // subtraction is enough to wrap. With 3 fields and `hint` 3, the indices tried are 0, 1
        // and 2.
        std::size_t index = hint + step;
        if (index >= table.count) {
            index -= table.count;
        }
        if (!table.keyIsExact[index] && table.keys[index] == converted) {
            hint = index + 1;
            return static_cast<int>(index);
        }
    }
    return -1;
}

} // namespace quorvel::core_client::decoding
