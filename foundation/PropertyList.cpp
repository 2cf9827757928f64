/*
 * Turns XML property lists into Boost.JSON values and back. Reading is one forward pass: Reader
 * steps over the prolog, takes the opening plist tag, then descends recursively through readValue,
 * with readText and unescape supplying the text of strings, numbers and keys. A failing step
 * records a message and returns an empty optional, which each caller hands up until read() turns
 * it into an Error. Writing recurses the same way through writeValue, appending to a single string
 * that writePropertyList returns only when the whole value was accepted.
 */
#include "foundation/PropertyList.h"

#include "foundation/Text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace quorvel::foundation {
namespace {

// Bounds the recursion of both readValue and writeValue, so input cannot exhaust the stack. The
// outermost value has depth 0 and depth 64 is still accepted, which allows 65 levels. Since the
// two directions share the limit, nesting that was read is never too deep to write.
constexpr std::size_t maximumDepth = 64;

// Holds a view, not a copy, so the XML must outlive the Reader. The position and the problem are
// never reset, so one Reader serves one read() call.
class Reader final
{
public:
    explicit Reader(std::string_view xml) : m_text(xml) {}

    Result<boost::json::value> read()
    {
        // Checking the whole text once is enough for every string taken from it: slices are cut
        // only at ASCII characters, and decoded references are appended as complete UTF-8
        // sequences.
        if (!isValidUtf8(m_text)) {
            return fail("the text is not UTF-8.");
        }
        skipProlog();
        // skipProlog returns nothing, so a failure there shows only in m_problem. Without this
        // test an unterminated declaration would go on to the search for the plist tag.
        if (!m_problem.empty()) {
            return fail(m_problem);
        }
        if (!consumeTag("plist")) {
            return fail("the document has no <plist> element.");
        }
        skipSpace();
        auto value = readValue(0);
        if (!value) {
            return fail(m_problem);
        }
        skipSpace();
        if (!consume("</plist>")) {
            return fail("<plist> must hold exactly one value.");
        }
        skipMisc();
        // The position alone would not do: an unterminated comment also moves it to the end of the
        // text. In that case fail() keeps the comment's message and drops the one passed here.
        if (m_position != m_text.size() || !m_problem.empty()) {
            return fail("unexpected content after </plist>.");
        }
        return std::move(*value);
    }

private:
    // The first message recorded wins, so a general complaint from an outer step cannot replace
    // the precise one from the step that failed. Passing m_problem itself is therefore harmless.
    Error fail(std::string message)
    {
        if (m_problem.empty()) {
            m_problem = std::move(message);
        }
        return Error{"invalid_property_list", "Invalid property list: " + m_problem};
    }

    // Returning nullopt lets a function with any optional result record the message and fail in
    // one statement.
    std::nullopt_t problem(std::string message)
    {
        if (m_problem.empty()) {
            m_problem = std::move(message);
        }
        return std::nullopt;
    }

    bool atEnd() const { return m_position >= m_text.size(); }

    // Relies on m_position never exceeding the size of the text, since substr throws beyond it. At
    // exactly the size it yields an empty view and no prefix matches.
    bool lookingAt(std::string_view prefix) const
    {
        return m_text.substr(m_position).starts_with(prefix);
    }

    // Moves only on a match, so callers can try one alternative after another from the same place.
    bool consume(std::string_view prefix)
    {
        if (!lookingAt(prefix)) {
            return false;
        }
        m_position += prefix.size();
        return true;
    }

    void skipSpace()
    {
        while (!atEnd() && (m_text[m_position] == ' ' || m_text[m_position] == '\t' ||
                            m_text[m_position] == '\n' || m_text[m_position] == '\r')) {
            ++m_position;
        }
    }

    // Comments and white space between elements.
    void skipMisc()
    {
        for (;;) {
            skipSpace();
            if (!consume("<!--")) {
                return;
            }
            const auto end = m_text.find("-->", m_position);
            if (end == std::string_view::npos) {
                problem("an unterminated comment.");
                // Going to the end stops the callers' loops: no closing tag or element can match
                // there, so the next readValue fails and the message above is kept.
                m_position = m_text.size();
                return;
            }
            m_position = end + 3;
        }
    }

    void skipProlog()
    {
        // A UTF-8 byte order mark counts as neither space nor markup, so it has to be stepped over
        // before anything is matched.
        if (lookingAt("\xEF\xBB\xBF")) {
            m_position += 3;
        }
        skipMisc();
        if (consume("<?xml")) {
            const auto end = m_text.find("?>", m_position);
            if (end == std::string_view::npos) {
                problem("an unterminated XML declaration.");
                return;
            }
            m_position = end + 2;
        }
        skipMisc();
        if (consume("<!DOCTYPE")) {
            const auto end = m_text.find('>', m_position);
            const auto subset = m_text.find('[', m_position);
            // An internal subset has '>' characters of its own, so the first one found would not
            // end the declaration. With no '[' in the text, find gives npos, the largest value,
            // and the comparison is false; a '[' that comes after the '>' belongs to later content
            // and is let through.
            if (end == std::string_view::npos || subset < end) {
                problem("a document type declaration with an internal subset.");
                return;
            }
            m_position = end + 1;
        }
        skipMisc();
    }

    // <name> or <name attributes…>; attributes are ignored.
    bool consumeTag(std::string_view name)
    {
        const std::size_t start = m_position;
        if (!consume("<") || !consume(name)) {
            m_position = start;
            return false;
        }
        // The character after the name must end it, otherwise a longer name such as plistx would
        // pass for plist.
        if (atEnd() || (m_text[m_position] != '>' && m_text[m_position] != ' ')) {
            m_position = start;
            return false;
        }
        const auto end = m_text.find('>', m_position);
        // A self-closing tag has no content and no closing tag to match later, so it is refused
        // and the position restored. The index end - 1 is valid because "<" and the name have
        // already been consumed.
        if (end == std::string_view::npos || m_text[end - 1] == '/') {
            m_position = start;
            return false;
        }
        m_position = end + 1;
        return true;
    }

    // Takes everything up to the next '<', which must begin the closing tag; a nested element, a
    // comment or a CDATA section inside the text therefore fails. White space is kept as it
    // stands, and empty text gives an empty string, not a failure.
    std::optional<std::string> readText(std::string_view closing)
    {
        const auto end = m_text.find('<', m_position);
        if (end == std::string_view::npos) {
            return problem("unterminated text.");
        }
        auto decoded = unescape(m_text.substr(m_position, end - m_position));
        if (!decoded) {
            return std::nullopt;
        }
        m_position = end;
        if (!consume(closing)) {
            return problem("expected " + std::string(closing) + ".");
        }
        return decoded;
    }

    // Decodes each entity once and never looks at its output again, so "&amp;lt;" becomes the four
    // characters "&lt;" and not "<".
    std::optional<std::string> unescape(std::string_view raw)
    {
        std::string text;
        text.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                text.push_back(raw[i]);
                continue;
            }
            const auto end = raw.find(';', i);
            if (end == std::string_view::npos) {
                return problem("an unterminated entity.");
            }
            // In "a&lt;b" the '&' is at 1 and the ';' at 4, so the entity is the two characters
            // from 2. Setting i to 4 below lets the loop's increment go on at "b".
            const auto entity = raw.substr(i + 1, end - i - 1);
            if (entity == "amp") {
                text.push_back('&');
            } else if (entity == "lt") {
                text.push_back('<');
            } else if (entity == "gt") {
                text.push_back('>');
            } else if (entity == "quot") {
                text.push_back('"');
            } else if (entity == "apos") {
                text.push_back('\'');
            } else if (entity.starts_with("#")) {
                if (!appendCharacter(text, entity.substr(1))) {
                    return problem("an invalid character reference.");
                }
            } else {
                return problem("an unknown entity.");
            }
            i = end;
        }
        return text;
    }

    // Takes the part after '#', decimal or, after a lower-case x, hexadecimal, and appends that
    // code point as UTF-8. On failure the text is left untouched.
    static bool appendCharacter(std::string& text, std::string_view reference)
    {
        int base = 10;
        if (reference.starts_with("x")) {
            base = 16;
            reference.remove_prefix(1);
        }
        std::uint32_t code = 0;
        auto [end, error] =
            std::from_chars(reference.data(), reference.data() + reference.size(), code, base);
        // Empty digits and values beyond 32 bits come back as errors, and trailing characters
        // leave end short of the end. Zero, surrogates and anything above 0x10FFFF are refused as
        // well; encoding a surrogate would make the string invalid UTF-8.
        if (error != std::errc() || end != reference.data() + reference.size() || code == 0 ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        if (code < 0x80) {
            text.push_back(char(code));
        } else if (code < 0x800) {
            text.push_back(char(0xC0 | (code >> 6)));
            text.push_back(char(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            // For "x20AC" the three bytes are E2 (0xE0 | 2), 82 (0x80 | 2) and AC (0x80 | 0x2C).
            text.push_back(char(0xE0 | (code >> 12)));
            text.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(char(0x80 | (code & 0x3F)));
        } else {
            text.push_back(char(0xF0 | (code >> 18)));
            text.push_back(char(0x80 | ((code >> 12) & 0x3F)));
            text.push_back(char(0x80 | ((code >> 6) & 0x3F)));
            text.push_back(char(0x80 | (code & 0x3F)));
        }
        return true;
    }

    // Reads one element, including its closing tag. Tags are matched exactly, so one with
    // attributes or inner space, such as "<true />", falls through to the last line and is
    // refused.
    std::optional<boost::json::value> readValue(std::size_t depth)
    {
        if (depth > maximumDepth) {
            return problem("nesting too deep.");
        }
        skipMisc();
        if (consume("<true/>")) {
            return boost::json::value(true);
        }
        if (consume("<false/>")) {
            return boost::json::value(false);
        }
        if (consume("<string/>")) {
            return boost::json::value(boost::json::string());
        }
        if (consume("<array/>")) {
            return boost::json::value(boost::json::array());
        }
        if (consume("<dict/>")) {
            return boost::json::value(boost::json::object());
        }
        if (consume("<string>")) {
            auto text = readText("</string>");
            if (!text) {
                return std::nullopt;
            }
            return boost::json::value(*text);
        }
        if (consume("<integer>")) {
            auto text = readText("</integer>");
            std::int64_t number = 0;
            if (!text) {
                return std::nullopt;
            }
            auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
            // from_chars skips no white space and takes no plus sign, so " 5" and "+5" fail. "12a"
            // stops early and is caught by the end test, and 9223372036854775808 is reported as
            // out of range.
            if (text->empty() || error != std::errc() || end != text->data() + text->size()) {
                return problem("an invalid <integer>.");
            }
            return boost::json::value(number);
        }
        if (consume("<real>")) {
            auto text = readText("</real>");
            double number = 0;
            if (!text) {
                return std::nullopt;
            }
            auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
            // from_chars accepts "inf" and "nan" as doubles, hence the separate test for a finite
            // number.
            if (text->empty() || error != std::errc() || end != text->data() + text->size() ||
                !std::isfinite(number)) {
                return problem("an invalid <real>.");
            }
            return boost::json::value(number);
        }
        if (consume("<array>")) {
            boost::json::array array;
            for (;;) {
                skipMisc();
                if (consume("</array>")) {
                    return boost::json::value(std::move(array));
                }
                // Every pass either consumes an element or returns, so a missing closing tag ends
                // in a failure at the end of the text, not in an endless loop.
                auto element = readValue(depth + 1);
                if (!element) {
                    return std::nullopt;
                }
                array.push_back(std::move(*element));
            }
        }
        if (consume("<dict>")) {
            boost::json::object object;
            for (;;) {
                skipMisc();
                if (consume("</dict>")) {
                    return boost::json::value(std::move(object));
                }
                if (!consume("<key>")) {
                    return problem("a <dict> entry without a <key>.");
                }
                auto key = readText("</key>");
                if (!key) {
                    return std::nullopt;
                }
                auto element = readValue(depth + 1);
                if (!element) {
                    return std::nullopt;
                }
                // emplace leaves an existing member alone, so without this test the second value
                // would vanish silently.
                if (object.contains(*key)) {
                    return problem("a duplicate key.");
                }
                object.emplace(*key, std::move(*element));
            }
        }
        return problem("an unsupported or malformed element.");
    }

    std::string_view m_text;
    std::size_t m_position = 0;
    std::string m_problem;
};

// Escapes for text between tags only; quotation marks pass through, so the result is not fit for
// an attribute value. Going byte by byte is sound because no byte of a multi-byte UTF-8 character
// equals an ASCII one.
void appendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
}

// Appends the value as whole lines indented by one tab per level. On failure, out keeps what was
// already appended, so the caller must discard it.
Result<void> writeValue(std::string& out, const boost::json::value& value, std::size_t depth)
{
    const Error invalid{"invalid_property_list", "A property list cannot hold this value."};
    if (depth > maximumDepth) {
        return invalid;
    }
    const std::string indent(depth, '\t');
    out += indent;
    switch (value.kind()) {
    case boost::json::kind::bool_:
        out += value.get_bool() ? "<true/>\n" : "<false/>\n";
        return {};
    case boost::json::kind::int64:
        out += "<integer>" + std::to_string(value.get_int64()) + "</integer>\n";
        return {};
    case boost::json::kind::uint64:
        out += "<integer>" + std::to_string(value.get_uint64()) + "</integer>\n";
        return {};
    case boost::json::kind::double_: {
        if (!std::isfinite(value.get_double())) {
            return invalid;
        }
        char buffer[64];
        // Gives the shortest text that reads back as the same double, which fits easily in the
        // buffer. 3.0 comes out as "3", and the surrounding real tag is what makes it a double
        // again on reading.
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
        out += "<real>" + std::string(buffer, end) + "</real>\n";
        return {};
    }
    case boost::json::kind::string:
        if (!isValidUtf8(value.get_string())) {
            return Error{"invalid_utf8", "A property-list string is not valid UTF-8."};
        }
        out += "<string>";
        appendEscaped(out, value.get_string());
        out += "</string>\n";
        return {};
    case boost::json::kind::array:
        out += "<array>\n";
        for (const auto& element : value.get_array()) {
            if (auto written = writeValue(out, element, depth + 1); !written) {
                return written;
            }
        }
        out += indent + "</array>\n";
        return {};
    case boost::json::kind::object: {
        out += "<dict>\n";
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& member : value.get_object()) {
            members.push_back(&member);
        }
        // Sorting makes the output depend on the content alone, not on the order of insertion.
        // Pointers are sorted so that no member is copied and the object stays unchanged.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->key()) < std::string_view(b->key());
        });
        for (const auto* member : members) {
            if (!isValidUtf8(member->key())) {
                return Error{"invalid_utf8", "A property-list key is not valid UTF-8."};
            }
            out += indent + "\t<key>";
            appendEscaped(out, member->key());
            out += "</key>\n";
            // The value goes one level deeper, which puts it in the same column as its key.
            if (auto written = writeValue(out, member->value(), depth + 1); !written) {
                return written;
            }
        }
        out += indent + "</dict>\n";
        return {};
    }
    case boost::json::kind::null:
        return invalid;
    }
    return invalid;
}

} // namespace

Result<boost::json::value> parsePropertyList(std::string_view xml)
{
    return Reader(xml).read();
}

Result<std::string> writePropertyList(const boost::json::value& value)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<plist version=\"1.0\">\n";
    if (auto written = writeValue(out, value, 0); !written) {
        return written.error();
    }
    out += "</plist>\n";
    return out;
}

} // namespace quorvel::foundation
