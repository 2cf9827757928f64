/*
 * Reads the basic JSON kinds into C++ values and words the errors for those that do not fit. A
 * decodeValue() that fails records the problem in the context and returns false; the place of the
 * problem is then added from the inside out, and DecodeFailure::text() joins both into a sentence.
 * ParsedResult stands before this step: it turns the bytes into a JSON value kept in its own
 * arena.
 */
#include "core_client/decoding/Decoder.h"

#include "foundation/Json.h"

#include <algorithm>
#include <cmath>

namespace quorvel::core_client::decoding {

// The path grows at its front as the failure travels outwards: field "name", index 3, field
// "items" give ".name", "[3].name", ".items[3].name".
void DecodeFailure::prependField(std::string_view name)
{
    m_path.insert(0, name);
    m_path.insert(0, 1, '.');
}

void DecodeFailure::prependIndex(std::size_t index)
{
    m_path.insert(0, "[" + std::to_string(index) + "]");
}

std::string DecodeFailure::text() const
{
    if (m_path.empty()) {
        return "the result " + m_problem + ".";
    }
    // Only a leading dot is dropped: ".items[3].name" reads "items[3].name", while a path that
    // starts in an array keeps its "[3]".
    const std::string_view path =
        m_path.front() == '.' ? std::string_view(m_path).substr(1) : std::string_view(m_path);
    return std::string(path) + " " + m_problem + ".";
}

bool decodeValue(const boost::json::value& value, std::string& out, DecodeContext& context)
{
    const auto* text = value.if_string();
    if (!text) {
        return context.fail("is not a text");
    }
    // Copied by length, so a null character inside the text does not cut it short.
    out.assign(text->data(), text->size());
    return true;
}

bool decodeValue(const boost::json::value& value, bool& out, DecodeContext& context)
{
    const auto* flag = value.if_bool();
    if (!flag) {
        return context.fail("is not a Boolean");
    }
    out = *flag;
    return true;
}

bool decodeValue(const boost::json::value& value, std::int64_t& out, DecodeContext& context)
{
    const auto integer = foundation::jsonInteger(value);
    if (!integer) {
        // Separates a number that does not fit, such as 1.5, from a value of another kind.
        return context.fail(value.is_number()
                                ? "is not a whole number within the signed 64-bit range"
                                : "is not a number");
    }
    out = *integer;
    return true;
}

namespace {

bool failConversion(const foundation::Error& error, DecodeContext& context)
{
    // Any code other than the one tested reads as too deep, so a new kind of conversion error
    // would need its own case here.
    return context.fail(error.code == "json_number_not_finite" ? "holds a number that is not finite"
                                                               : "is nested too deeply");
}

} // namespace

bool decodeValue(const boost::json::value& value, JSONValue& out, DecodeContext& context)
{
    auto converted = JSONValue::fromJson(value);
    if (!converted) {
        return failConversion(converted.error(), context);
    }
    out = std::move(*converted);
    return true;
}

bool decodeValue(const boost::json::value& value, JSONValue::Object& out, DecodeContext& context)
{
    const auto* object = value.if_object();
    if (!object) {
        return context.fail("is not an object");
    }
    // Old content goes even if decoding then fails. When the third member fails, the first two
    // stay in the output, so it is not to be used after a false.
    out.clear();
    for (const auto& member : *object) {
        auto converted = JSONValue::fromJson(member.value());
        if (!converted) {
            failConversion(converted.error(), context);
            context.failure.prependField(member.key());
            return false;
        }
        out.insert_or_assign(std::string(member.key()), std::move(*converted));
    }
    return true;
}

namespace {

enum class Finiteness
{
    Finite,
    NotFinite,
    TooDeep,
};

Finiteness finiteness(const boost::json::value& value, std::size_t depth)
{
    // The root has depth 0, so a value exactly at the maximum still passes. With a maximum of 2,
    // the 1 in [[1]] passes and the 1 in [[[1]]] does not. Checking before the switch also bounds
    // the recursion.
    if (depth > foundation::jsonWriteMaximumDepth) {
        return Finiteness::TooDeep;
    }
    switch (value.kind()) {
    case boost::json::kind::double_:
        return std::isfinite(value.get_double()) ? Finiteness::Finite : Finiteness::NotFinite;
    case boost::json::kind::array:
        for (const auto& element : value.get_array()) {
            // The first problem in document order ends the walk and is the one reported.
            if (const auto found = finiteness(element, depth + 1); found != Finiteness::Finite) {
                return found;
            }
        }
        return Finiteness::Finite;
    case boost::json::kind::object:
        for (const auto& member : value.get_object()) {
            if (const auto found = finiteness(member.value(), depth + 1);
                found != Finiteness::Finite) {
                return found;
            }
        }
        return Finiteness::Finite;
    default:
        return Finiteness::Finite;
    }
}

} // namespace

// Checks a value without converting it, in the same words as failConversion(). The views point to
// string literals, so they stay valid.
std::optional<std::string_view> ignoredValueProblem(const boost::json::value& value)
{
    switch (finiteness(value, 0)) {
    case Finiteness::Finite:
        return std::nullopt;
    case Finiteness::NotFinite:
        return "holds a number that is not finite";
    case Finiteness::TooDeep:
        return "is nested too deeply";
    }
    return std::nullopt;
}

namespace {

// A document takes roughly as many bytes in the arena as in its text; starting there saves
// most of the arena's growth steps.
std::size_t initialArenaSize(std::string_view bytes)
{
    // A text of 100 bytes starts with 4096, one of 10000 bytes with 10000.
    return std::max<std::size_t>(4096, bytes.size());
}

} // namespace

// Members are initialised in the order of their declaration, so the arena and the problem text
// must be declared before the value, whose parsing uses both, and the parsed flag after them.
ParsedResult::ParsedResult(std::string_view bytes)
    : m_arena(initialArenaSize(bytes)), m_value(parse(bytes, m_arena, m_problem)),
      m_parsed(m_problem.empty())
{}

// The value is built in the arena from the start: assigning a parsed value to one made with
// another resource would copy the whole document.
boost::json::value ParsedResult::parse(std::string_view bytes,
                                       boost::json::monotonic_resource& arena, std::string& problem)
{
    boost::json::error_code error;
    boost::json::value value = foundation::parseJsonValue(bytes, error, &arena);
    if (error) {
        // The fixed words keep the text from being empty, which is what marks the parse as failed.
        problem = "the result is not valid JSON: " + error.message() + ".";
    }
    return value;
}

} // namespace quorvel::core_client::decoding
