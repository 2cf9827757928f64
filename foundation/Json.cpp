#include "foundation/Json.h"

#include "foundation/Text.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

namespace quorvel::foundation {
namespace {

bool hasNonFiniteNumber(const boost::json::value& root)
{
    // The parser already bounded the depth; an explicit stack keeps this independent of it.
    std::vector<const boost::json::value*> pending{&root};
    while (!pending.empty()) {
        const boost::json::value* value = pending.back();
        pending.pop_back();
        switch (value->kind()) {
        case boost::json::kind::double_:
            if (!std::isfinite(value->get_double())) {
                return true;
            }
            break;
        case boost::json::kind::array:
            for (const auto& element : value->get_array()) {
                pending.push_back(&element);
            }
            break;
        case boost::json::kind::object:
            for (const auto& member : value->get_object()) {
                pending.push_back(&member.value());
            }
            break;
        default:
            break;
        }
    }
    return false;
}

class Writer final
{
public:
    Writer(const JsonWriteOptions& options) : m_options(options) {}

    Result<std::string> write(const boost::json::value& value)
    {
        if (!writeValue(value, 0)) {
            return m_error;
        }
        return std::move(m_out);
    }

private:
    bool fail(std::string code, std::string message)
    {
        m_error = Error{std::move(code), std::move(message)};
        return false;
    }

    void newline(std::size_t depth)
    {
        m_out.push_back('\n');
        m_out.append(depth * 2, ' ');
    }

    bool writeValue(const boost::json::value& value, std::size_t depth)
    {
        switch (value.kind()) {
        case boost::json::kind::null:
            m_out += "null";
            return true;
        case boost::json::kind::bool_:
            m_out += value.get_bool() ? "true" : "false";
            return true;
        case boost::json::kind::int64:
            appendNumber(value.get_int64());
            return true;
        case boost::json::kind::uint64:
            appendNumber(value.get_uint64());
            return true;
        case boost::json::kind::double_:
            return writeDouble(value.get_double());
        case boost::json::kind::string:
            return writeString(value.get_string());
        case boost::json::kind::array:
            return writeArray(value.get_array(), depth + 1);
        case boost::json::kind::object:
            return writeObject(value.get_object(), depth + 1);
        }
        return fail("invalid_json", "Unknown JSON value kind.");
    }

    template <typename Integer> void appendNumber(Integer number)
    {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
        m_out.append(buffer, end);
    }

    bool writeDouble(double number)
    {
        if (!std::isfinite(number)) {
            return fail("json_number_not_finite", "A JSON number must be finite.");
        }
        // 2^63 is exactly representable, so the comparison is exact.
        constexpr double twoTo63 = 9223372036854775808.0;
        if (std::trunc(number) == number && std::fabs(number) < twoTo63) {
            appendNumber(static_cast<std::int64_t>(number));
            return true;
        }
        char buffer[64];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
        m_out.append(buffer, end);
        return true;
    }

    // Whether any of the eight bytes at `bytes` needs an escape. Each test is the exact
    // has-a-zero-byte (or has-a-byte-below) test on the whole word.
    bool needsEscape(const char* bytes) const
    {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        const auto hasZeroByte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
        const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
        return control || hasZeroByte(word ^ (ones * '"')) || hasZeroByte(word ^ (ones * '\\')) ||
               (m_options.escapeSlash && hasZeroByte(word ^ (ones * '/')));
    }

    bool writeString(std::string_view text)
    {
        if (!isValidUtf8(text)) {
            return fail("invalid_utf8", "A JSON string is not valid UTF-8.");
        }
        static constexpr char hex[] = "0123456789abcdef";
        m_out.push_back('"');
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Eight bytes at a time while none of them needs an escape.
            while (text.size() - i >= sizeof(std::uint64_t) && !needsEscape(text.data() + i)) {
                i += sizeof(std::uint64_t);
            }
            if (i == text.size()) {
                break;
            }
            const auto byte = static_cast<unsigned char>(text[i]);
            const bool plain = byte >= 0x20 && byte != '"' && byte != '\\' &&
                               !(byte == '/' && m_options.escapeSlash);
            if (plain) {
                continue;
            }
            // Runs of characters that need no escape are copied at once.
            m_out.append(text.data() + start, i - start);
            start = i + 1;
            switch (byte) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\f':
                m_out += "\\f";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\r':
                m_out += "\\r";
                break;
            case '\t':
                m_out += "\\t";
                break;
            case '/':
                m_out += "\\/";
                break;
            default:
                m_out += "\\u00";
                m_out.push_back(hex[byte >> 4]);
                m_out.push_back(hex[byte & 0xF]);
            }
        }
        m_out.append(text.data() + start, text.size() - start);
        m_out.push_back('"');
        return true;
    }

    bool checkDepth(std::size_t depth)
    {
        if (depth > jsonWriteMaximumDepth) {
            return fail("json_too_deep", "A JSON value is nested too deeply to be written.");
        }
        return true;
    }

    bool writeArray(const boost::json::array& array, std::size_t depth)
    {
        if (!checkDepth(depth)) {
            return false;
        }
        m_out.push_back('[');
        bool first = true;
        for (const auto& element : array) {
            if (!first) {
                m_out.push_back(',');
            }
            first = false;
            if (m_options.pretty) {
                newline(depth);
            }
            if (!writeValue(element, depth)) {
                return false;
            }
        }
        if (m_options.pretty && !array.empty()) {
            newline(depth - 1);
        }
        m_out.push_back(']');
        return true;
    }

    bool writeObject(const boost::json::object& object, std::size_t depth)
    {
        if (!checkDepth(depth)) {
            return false;
        }
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) {
            members.push_back(&member);
        }
        if (m_options.sortedKeys) {
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
        }
        m_out.push_back('{');
        bool first = true;
        for (const auto* member : members) {
            if (!first) {
                m_out.push_back(',');
            }
            first = false;
            if (m_options.pretty) {
                newline(depth);
            }
            if (!writeString(member->key())) {
                return false;
            }
            m_out += m_options.pretty ? " : " : ":";
            if (!writeValue(member->value(), depth)) {
                return false;
            }
        }
        if (m_options.pretty && !members.empty()) {
            newline(depth - 1);
        }
        m_out.push_back('}');
        return true;
    }

    const JsonWriteOptions& m_options;
    std::string m_out;
    Error m_error;
};

} // namespace

Result<boost::json::value> parseJson(std::string_view bytes)
{
    boost::json::parse_options options;
    options.max_depth = jsonMaximumDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;

    boost::json::error_code ec;
    boost::json::value value = boost::json::parse(bytes, ec, {}, options);
    if (ec) {
        return Error{"invalid_json", "The data is not valid JSON: " + ec.message() + "."};
    }
    if (hasNonFiniteNumber(value)) {
        return Error{"json_number_not_finite", "The JSON holds a number that is not finite."};
    }
    return value;
}

Result<std::string> writeJson(const boost::json::value& value, const JsonWriteOptions& options)
{
    return Writer(options).write(value);
}

std::optional<double> jsonNumber(const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::int64:
        return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
        return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_:
        return value.get_double();
    default:
        return std::nullopt;
    }
}

std::optional<std::int64_t> jsonInteger(const boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::int64:
        return value.get_int64();
    case boost::json::kind::uint64:
        if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value.get_uint64());
    case boost::json::kind::double_: {
        const double number = value.get_double();
        // -2^63 and 2^63 are exact doubles; the half-open range is exactly what fits.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0) ||
            std::trunc(number) != number) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::string_view> jsonString(const boost::json::value& value)
{
    if (const auto* text = value.if_string()) {
        return std::string_view(*text);
    }
    return std::nullopt;
}

} // namespace quorvel::foundation
