/*
 * Reads JSON text into Boost.JSON values, writes such values back as text, and extracts numbers
 * and strings from them. Reading drives Boost's parser with a custom handler that builds the value
 * on a stack and notes numbers a double cannot hold exactly enough to judge. Both parse functions
 * share one strict reader and differ in whether a non-finite number is an error. Writing recurses
 * through the value, appending to one buffer, and the first failure ends it. The integer
 * extraction relies on the reader having kept numbers below the signed range distinct from its
 * lower bound.
 */
#include "foundation/Json.h"

#include "foundation/Text.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel::foundation {
namespace {

constexpr double minusTwoTo63 = -9223372036854775808.0;

// Whether a JSON number's text denotes a value below -2^63. Only asked of a literal that rounded
// to exactly -2^63, so the text is a valid JSON number.
bool isBelowInt64(std::string_view literal)
{
    if (literal.empty() || literal.front() != '-') {
        return false;
    }
    literal.remove_prefix(1);
    // The significant digits, and the power of ten of the first one's place plus one.
    std::string digits;
    // Together they mean 0.digits times ten to this exponent. For "-0.05e2" the digits are "5" and
    // the exponent goes to -1, then to 1 with the "e2", which is 5.
    long exponent = 0;
    bool inFraction = false;
    std::size_t at = 0;
    for (; at < literal.size(); ++at) {
        const char c = literal[at];
        if (c == '.') {
            inFraction = true;
        } else if (c >= '0' && c <= '9') {
            if (digits.empty() && c == '0') {
                exponent -= inFraction ? 1 : 0;
            } else {
                digits.push_back(c);
                exponent += inFraction ? 0 : 1;
            }
        } else {
            break;
        }
    }
    if (at < literal.size()) { // an exponent: e or E, a sign, digits
        ++at;
        const bool negative = at < literal.size() && literal[at] == '-';
        if (at < literal.size() && (literal[at] == '-' || literal[at] == '+')) {
            ++at;
        }
        long power = 0;
        for (; at < literal.size(); ++at) {
            // The cap keeps a long exponent from overflowing the long.
            power = std::min<long>(power * 10 + (literal[at] - '0'), 100'000);
        }
        exponent += negative ? -power : power;
    }
    // Without this, "9223372036854775808.0" would compare as longer, and so greater, than the
    // bound it equals.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
    }
    constexpr std::string_view twoTo63 = "9223372036854775808";
    // With 19 integer digits on both sides the first digits have the same place value, so
    // comparing the strings compares the numbers. Otherwise the larger exponent decides.
    if (exponent != long(twoTo63.size())) {
        return exponent > long(twoTo63.size());
    }
    return digits > twoTo63;
}

// Boost.JSON's own value builder, except that a number below the signed 64-bit range that
// rounds to -2^63 is kept below it (as the next double down): every integer range check then
// refuses -9223372036854775809 as it refuses 9223372036854775808.
class ValueBuilder final
{
public:
    // basic_parser requires its handler to declare these limits and reports an error when the text
    // exceeds one.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    boost::json::value_stack stack;
    // Whether the text holds a number that is not finite. Seen while reading, not looked for in
    // the built value: a later duplicate key drops the earlier member's value from the document,
    // and whether a text is refused must not depend on which of two equal keys the reader keeps.
    bool nonFinite = false;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    // The members already lie on the stack as keys and values; this replaces the last n pairs with
    // one object. That is why the begin callback has nothing to do. Arrays work alike: for [1,2]
    // two numbers are pushed, then push_array(2) combines them.
    bool on_object_end(std::size_t n, boost::json::error_code&)
    {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::json::error_code&)
    {
        stack.push_array(n);
        return true;
    }
    // Pieces of a key or string gather on the stack until push_key or push_string adds the last
    // piece and completes it.
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        stack.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        stack.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&)
    {
        m_number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&)
    {
        // Each finished number empties the buffer, or its earlier parts would be put in front of
        // the next literal.
        m_number.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&)
    {
        m_number.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view s, boost::json::error_code&)
    {
        // Many literals round to this one double, so only the text can tell whether the number was
        // really below it.
        if (d == minusTwoTo63) {
            m_number.append(s.data(), s.size());
            if (isBelowInt64(m_number)) {
                // Gives -9223372036854777856, since doubles just below -2^63 are 2048 apart.
                // jsonInteger then finds it out of range.
                d = std::nextafter(minusTwoTo63, -INFINITY);
            }
        }
        m_number.clear();
        // Once set, the flag stays set for the rest of the text.
        nonFinite = nonFinite || !std::isfinite(d);
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::json::error_code&)
    {
        stack.push_bool(b);
        return true;
    }
    bool on_null(boost::json::error_code&)
    {
        stack.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    std::string m_number; // the earlier parts of a number split across writes
};

// The strict reading; `nonFinite` tells whether the text held a number that is not finite.
boost::json::value readJsonValue(std::string_view bytes, boost::json::error_code& error,
                                 boost::json::storage_ptr storage, bool& nonFinite)
{
    boost::json::parse_options options;
    options.max_depth = jsonMaximumDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;

    boost::json::basic_parser<ValueBuilder> parser(options);
    // The stack must get its storage before the parser delivers the first value.
    parser.handler().stack.reset(std::move(storage));
    error = {};
    nonFinite = false;
    // The false says that no more input follows, so text that stops in the middle of a value is an
    // error rather than a pause.
    const std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), error);
    // The parser stops after one complete value, so leftover input, as in "1 2", has to be refused
    // here.
    if (!error && used < bytes.size()) {
        error = boost::json::error::extra_data;
    }
    // The stack may hold a half-built document at this point, and release() needs a complete one.
    // The non-finite flag stays false on this path.
    if (error) {
        return nullptr;
    }
    nonFinite = parser.handler().nonFinite;
    return parser.handler().stack.release();
}

// Serves one write: the text grows in m_out and is moved out at the end. Each bool method returns
// false only after fail() has stored the reason in m_error, and callers pass that false straight
// up, so partial text is not returned.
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

    // Depth counts the enclosing arrays and objects. It rises only on entering one, so the 1 in
    // [[1]] is written at depth 2.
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

    // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room.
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
        // Whole numbers are written without a fraction or exponent: 5.0 becomes "5" and -0.0
        // becomes "0". The bound must hold before the cast, because converting a double outside
        // the integer's range is undefined. Thus 1e19 takes the path below and becomes "1e+19".
        if (std::trunc(number) == number && std::fabs(number) < twoTo63) {
            appendNumber(static_cast<std::int64_t>(number));
            return true;
        }
        char buffer[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, which fits well within the buffer.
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
        // Copied because the text may not be aligned for a 64-bit read. Byte order does not
        // matter, as the answer covers all eight bytes together.
        std::memcpy(&word, bytes, sizeof word);
        const auto hasZeroByte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
        // Subtracting 0x20 sets the top bit of a byte below it: 0x1F becomes 0xFF, while 0x41
        // becomes 0x21. Masking with ~word leaves out bytes of 0x80 and above, so multi-byte UTF-8
        // text is not taken for control characters.
        const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
        // XOR with a repeated character turns each matching byte into zero, which reduces the
        // search for that character to the zero-byte test.
        return control || hasZeroByte(word ^ (ones * '"')) || hasZeroByte(word ^ (ones * '\\')) ||
               (m_options.escapeSlash && hasZeroByte(word ^ (ones * '/')));
    }

    bool writeString(std::string_view text)
    {
        // Checked before anything is appended, so the loop can copy bytes of 0x80 and above as
        // they are.
        if (!isValidUtf8(text)) {
            return fail("invalid_utf8", "A JSON string is not valid UTF-8.");
        }
        static constexpr char hex[] = "0123456789abcdef";
        m_out.push_back('"');
        // First byte not yet copied to the output. For a"b the quote at index 1 first flushes the
        // a, then start becomes 2, and the append after the loop adds the b.
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Eight bytes at a time while none of them needs an escape.
            while (text.size() - i >= sizeof(std::uint64_t) && !needsEscape(text.data() + i)) {
                i += sizeof(std::uint64_t);
            }
            // The word steps can land exactly on the end, as with eight plain letters, and text[i]
            // would then lie outside the view.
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

    // Called before an array or object writes its bracket, which also bounds how deep the
    // recursion between the write methods can go.
    bool checkDepth(std::size_t depth)
    {
        if (depth > jsonWriteMaximumDepth) {
            return fail("json_too_deep", "A JSON value is nested too deeply to be written.");
        }
        return true;
    }

    // The depth given is that of the elements, so the closing bracket is indented one level less.
    // An empty array stays "[]" even in pretty output.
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
        // Pointers allow reordering without copying members; they stay valid because the object is
        // not modified while it is written.
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(object.size());
        for (const auto& member : object) {
            members.push_back(&member);
        }
        if (m_options.sortedKeys) {
            // Compares bytes as unsigned values, which for UTF-8 is code point order, so "Z" comes
            // before "a". Keys within an object are unique, so an unstable sort still gives one
            // fixed result.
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

    // A reference, not a copy: the options must outlive the writer, which holds in writeJson
    // because the writer is a temporary there.
    const JsonWriteOptions& m_options;
    std::string m_out;
    Error m_error;
};

} // namespace

// The non-finite finding is dropped here, so such a number does not make this call fail. Callers
// that must refuse it use parseJson or check the value themselves.
boost::json::value parseJsonValue(std::string_view bytes, boost::json::error_code& error,
                                  boost::json::storage_ptr storage)
{
    bool nonFinite = false;
    return readJsonValue(bytes, error, std::move(storage), nonFinite);
}

Result<boost::json::value> parseJson(std::string_view bytes)
{
    boost::json::error_code ec;
    bool nonFinite = false;
    boost::json::value value = readJsonValue(bytes, ec, {}, nonFinite);
    // Syntax comes first, since the non-finite flag is filled in only when the whole text was
    // read.
    if (ec) {
        return Error{"invalid_json", "The data is not valid JSON: " + ec.message() + "."};
    }
    if (nonFinite) {
        return Error{"json_number_not_finite", "The JSON holds a number that is not finite."};
    }
    return value;
}

Result<std::string> writeJson(const boost::json::value& value, const JsonWriteOptions& options)
{
    return Writer(options).write(value);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992. Use
// jsonInteger where the exact value matters.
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

// Accepts a number by value, not by how it is stored: the double 3.0 gives 3, while 3.5 and an
// unsigned value above INT64_MAX give nothing.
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
        // NaN fails both comparisons, so the negated range test refuses it too. The range must be
        // settled before the cast, which is undefined for values that do not fit.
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

// The view points into the value's own storage, so it must not be used after the value is changed
// or destroyed.
std::optional<std::string_view> jsonString(const boost::json::value& value)
{
    if (const auto* text = value.if_string()) {
        return std::string_view(*text);
    }
    return std::nullopt;
}

} // namespace quorvel::foundation
