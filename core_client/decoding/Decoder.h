#pragma once

// The one decoder of typed core results.
//
// Every typed result of a core call, and every record nested in it, is read by the templates
// here, over Boost.Describe: a record is a struct described with BOOST_DESCRIBE_STRUCT whose
// members are texts (std::string), Booleans, 64-bit integers, JSONValue free-form values, maps
// of free-form values (JSONValue::Object), lists (std::vector), other records, and
// std::optional of any of these. The rules:
//
// - Each incoming key is converted to camelCase (KeyConversion.h) and compared exactly with the
//   field names; keys inside free-form values are kept exactly as received.
// - A field that is not std::optional must be present and not null. The one exception is a
//   required JSONValue field: it must be present, and a JSON null there is the null value.
//   An optional field takes a missing key and null alike as absent. Nothing has a default.
// - Text is a JSON string, a Boolean is true or false, an integer is a JSON number that is
//   whole, finite and within the signed 64-bit range (checked before any cast), a list is an
//   array kept in order. Timestamps are text and stay text.
// - Keys that match no field are ignored (they are still checked for non-finite numbers, which
//   no part of a result may hold).
// - One wrong value fails the whole result with CoreError "core_invalid_result", whose message
//   names the path of the value, such as connectors[3].mcp.tools[0].definition.inputSchema, and
//   never quotes a value (results carry tokens).
// - A record may declare `static constexpr std::array<decoding::KeyOverride, N> jsonKeyOverrides`
//   to read a field from one exact key instead of its name: that key is compared as received,
//   unconverted, and the field is reached by no other key.
// - A record may have `void afterDecode()`, which the decoder calls once the record and
//   everything in it are decoded, to compute members derived from its fields.
//
// Three entry points share one implementation over Boost.JSON's DOM: from the bytes of a result
// (a strict parse into a per-call arena, the fast path for large snapshots), from a parsed
// boost::json::value, and from a JSONValue (whose numbers are doubles already, so integers
// beyond 2^53 arrive rounded and 2^63 - 1 arrives as 2^63, out of range).

#include "core_client/decoding/DecodeResult.h"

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
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "core_client/CoreError.h"
#include "core_client/JSONValue.h"
#include "core_client/decoding/KeyConversion.h"
#include "core_client/decoding/RecordTraits.h"

namespace quorvel::core_client {
namespace decoding {

// Where decoding failed: a path of fields and list indices, and what is wrong there.
class DecodeFailure final
{
public:
    void setProblem(std::string_view problem) { m_problem.assign(problem); }
    void prependField(std::string_view name);
    void prependIndex(std::size_t index);

    // "connectors[3].mcp is not an object.", or "the result is not an object." at the top.
    std::string text() const;

private:
    std::string m_path; // each field as ".name", each index as "[i]"
    std::string m_problem;
};

struct DecodeContext
{
    DecodeFailure failure;
    std::string keyScratch;

    bool fail(std::string_view problem)
    {
        failure.setProblem(problem);
        return false;
    }
};

bool decodeValue(const boost::json::value& value, std::string& out, DecodeContext& context);
bool decodeValue(const boost::json::value& value, bool& out, DecodeContext& context);
bool decodeValue(const boost::json::value& value, std::int64_t& out, DecodeContext& context);
bool decodeValue(const boost::json::value& value, JSONValue& out, DecodeContext& context);
bool decodeValue(const boost::json::value& value, JSONValue::Object& out, DecodeContext& context);

template <typename T>
bool decodeValue(const boost::json::value& value, std::optional<T>& out, DecodeContext& context);
template <typename T>
bool decodeValue(const boost::json::value& value, std::vector<T>& out, DecodeContext& context);
template <Record T>
bool decodeValue(const boost::json::value& value, T& out, DecodeContext& context);

// What is wrong with a value under a key that matches no field, or nothing: it may hold no
// number that is not finite, and its nesting is bounded even for values not made by the parser.
std::optional<std::string_view> ignoredValueProblem(const boost::json::value& value);

template <typename T>
bool decodeValue(const boost::json::value& value, std::optional<T>& out, DecodeContext& context)
{
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if constexpr (std::is_same_v<T, JSONValue>) {
        // Clang does not see JSONValue's defaulted constructor through std::optional.
        out.emplace(nullptr);
    } else {
        out.emplace();
    }
    return decodeValue(value, *out, context);
}

template <typename T>
bool decodeValue(const boost::json::value& value, std::vector<T>& out, DecodeContext& context)
{
    static_assert(!std::is_same_v<T, bool>, "lists of Booleans are not supported");
    const auto* array = value.if_array();
    if (!array) {
        return context.fail("is not a list");
    }
    // Sized up front and decoded in place: growing the list element by element would compile a
    // reallocating insert, with every member's move, for each record type, in every decoder.
    std::vector<T> items(array->size());
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (!decodeValue((*array)[index], items[index], context)) {
            context.failure.prependIndex(index);
            return false;
        }
    }
    out = std::move(items);
    return true;
}

// Reads one member's value, whose key was present.
template <typename Descriptor, typename T>
bool decodeMember(const boost::json::value& value, T& record, DecodeContext& context)
{
    auto& field = record.*Descriptor::pointer;
    using Field = std::remove_cvref_t<decltype(field)>;
    bool decoded;
    if constexpr (IsOptional<Field>::value || std::is_same_v<Field, JSONValue>) {
        decoded = decodeValue(value, field, context);
    } else if (value.is_null()) {
        decoded = context.fail("is null");
    } else {
        decoded = decodeValue(value, field, context);
    }
    if (!decoded) {
        context.failure.prependField(Descriptor::name);
    }
    return decoded;
}

template <Record T>
bool decodeObject(const boost::json::object& object, T& out, DecodeContext& context)
{
    using Members = MembersOf<T>;
    constexpr const MemberTable<T>& table = memberTable<T>;
    constexpr std::size_t count = table.count;
    std::uint64_t seen = 0;
    // Keys usually arrive in declaration order, so each search starts after the last match.
    std::size_t hint = 0;
    for (const auto& member : object) {
        const int index = findMember<T>(member.key(), hint, context.keyScratch);
        if (index < 0) {
            if (const auto problem = ignoredValueProblem(member.value())) {
                context.fail(*problem);
                context.failure.prependField(member.key());
                return false;
            }
            continue;
        }
        seen |= std::uint64_t{1} << index;
        const bool decoded =
            boost::mp11::mp_with_index<count>(static_cast<std::size_t>(index), [&](auto I) {
                using Descriptor = boost::mp11::mp_at_c<Members, decltype(I)::value>;
                return decodeMember<Descriptor>(member.value(), out, context);
            });
        if (!decoded) {
            return false;
        }
    }
    if ((seen & table.requiredMask) != table.requiredMask) {
        for (std::size_t index = 0; index < count; ++index) {
            if ((table.requiredMask >> index & 1) && !(seen >> index & 1)) {
                context.fail("is missing");
                context.failure.prependField(table.fieldNames[index]);
                return false;
            }
        }
    }
    if constexpr (requires { out.afterDecode(); }) {
        out.afterDecode();
    }
    return true;
}

template <Record T>
bool decodeValue(const boost::json::value& value, T& out, DecodeContext& context)
{
    const auto* object = value.if_object();
    if (!object) {
        return context.fail("is not an object");
    }
    return decodeObject(*object, out, context);
}

// A strict parse of result bytes (UTF-8 checked, nesting limited, no comments or trailing
// commas) into an arena that lives as long as this object.
class ParsedResult final
{
public:
    explicit ParsedResult(std::string_view bytes);
    ParsedResult(const ParsedResult&) = delete;
    ParsedResult& operator=(const ParsedResult&) = delete;

    // The parsed value, or nothing when the bytes are not JSON.
    const boost::json::value* value() const { return m_parsed ? &m_value : nullptr; }
    const std::string& problem() const { return m_problem; }

private:
    static boost::json::value parse(std::string_view bytes, boost::json::monotonic_resource& arena,
                                    std::string& problem);

    // Declared before the value, which refers to it, so that it outlives the value.
    boost::json::monotonic_resource m_arena;
    std::string m_problem;
    boost::json::value m_value;
    bool m_parsed;
};

template <typename T> CoreResult<T> decodeRoot(const boost::json::value& value)
{
    T out{};
    DecodeContext context;
    if (!decodeValue(value, out, context)) {
        return CoreError::invalidResult(context.failure.text());
    }
    return out;
}

} // namespace decoding

// Decodes a call result as T: a record, a list of records, a JSONValue or a plain value.
// Fails with "core_invalid_result".
template <typename T> CoreResult<T> decodeResult(const boost::json::value& value)
{
    return decoding::decodeRoot<T>(value);
}

template <typename T> CoreResult<T> decodeResult(const JSONValue& value)
{
    auto json = value.toJson();
    if (!json) {
        return CoreError::invalidResult(json.error().message);
    }
    return decoding::decodeRoot<T>(*json);
}

// The result's JSON text; text that is not JSON fails with "core_invalid_result" too.
template <typename T> CoreResult<T> decodeResult(std::string_view bytes)
{
    decoding::ParsedResult parsed(bytes);
    if (!parsed.value()) {
        return CoreError::invalidResult(parsed.problem());
    }
    return decoding::decodeRoot<T>(*parsed.value());
}

} // namespace quorvel::core_client
