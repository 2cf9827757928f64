#include "cli/bridge/AgentLine.h"

#include "foundation/Json.h"
#include "foundation/Text.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quorvel::cli {
namespace {

// A step on the way to a value: a member's name or an element's index.
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

// White space as JavaScript's String.prototype.trim() sees it.
bool isJavaScriptSpace(char32_t c)
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool isBlankLine(std::string_view text)
{
    for (std::size_t index = 0; index < text.size();) {
        const auto byte = static_cast<unsigned char>(text[index]);
        char32_t c = 0;
        int length = 1;
        if (byte < 0x80) {
            c = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            c = byte & 0x1F;
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            c = byte & 0x0F;
            length = 3;
        } else {
            c = byte & 0x07;
            length = 4;
        }
        for (int more = 1; more < length && index + more < text.size(); ++more) {
            c = (c << 6) | (static_cast<unsigned char>(text[index + more]) & 0x3F);
        }
        if (!isJavaScriptSpace(c)) {
            return false;
        }
        index += static_cast<std::size_t>(length);
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<unsigned> escapedUnit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return std::nullopt;
    }
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

// The UTF-8 of a code point below U+10000.
std::string utf8Of(unsigned codePoint)
{
    std::string out;
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    return out;
}

std::string hex4(unsigned unit)
{
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[(unit >> 12) & 0xF], digits[(unit >> 8) & 0xF], digits[(unit >> 4) & 0xF],
            digits[unit & 0xF]};
}

// The text with every escaped lone surrogate replaced by the escape of `stand-in`, which the
// strict reader takes; nothing when there is none. Escapes are looked for only in strings.
std::optional<std::string> withoutLoneSurrogates(std::string_view text, unsigned standIn)
{
    std::string out;
    bool replaced = false;
    bool inString = false;
    std::size_t copied = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') {
            continue;
        }
        const auto unit = escapedUnit(text, index);
        if (!unit) {
            ++index; // the escaped character
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = escapedUnit(text, index + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                index += 11;
                continue;
            }
        }
        if (*unit >= 0xD800 && *unit <= 0xDFFF) {
            out.append(text.substr(copied, index + 2 - copied));
            out += hex4(standIn);
            copied = index + 6;
            replaced = true;
        }
        index += 5;
    }
    if (!replaced) {
        return std::nullopt;
    }
    out.append(text.substr(copied));
    return out;
}

// A noncharacter the text holds neither as itself nor escaped, to stand in for lone surrogates
// while the line is read; U+FFFD when every candidate is taken.
unsigned standInFor(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (unsigned candidate = 0xFDD0; candidate <= 0xFDEF; ++candidate) {
        if (text.find(utf8Of(candidate)) == std::string_view::npos &&
            lower.find("\\u" + hex4(candidate)) == std::string::npos) {
            return candidate;
        }
    }
    return 0xFFFD;
}

// A canonical array index ("0", "17", below 2^32 - 1), which a JavaScript object lists before
// its other keys, in ascending order.
std::optional<std::uint64_t> arrayIndex(std::string_view key)
{
    if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value < 4294967295u ? std::optional(value) : std::nullopt;
}

// Reads the line's events: whether it is an object, its top-level "id" and "method", how deep
// it nests, whether a number is not finite, and (when `standIn` marks lone surrogates) the first
// text that is not Unicode in the order a JavaScript walk of the value meets it.
class LineHandler final
{
public:
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    std::optional<std::string> standIn;
    bool topIsObject = false;
    bool methodIsText = false;
    bool nonFinite = false;
    std::size_t deepest = 0;
    RpcId id;
    std::optional<Path> found;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return begin(true); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return end(); }
    bool on_array_begin(boost::json::error_code&) { return begin(false); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return end(); }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_key.append(s.data(), s.size());
        auto& frame = m_frames.back();
        frame.key = std::move(m_key);
        m_key.clear();
        if (standIn) {
            frame.positions.try_emplace(frame.key, frame.positions.size());
        }
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_string.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        m_string.append(s.data(), s.size());
        if (atTop("id")) {
            id = RpcId::of(boost::json::value(m_string));
        }
        if (atTop("method")) {
            methodIsText = true;
        }
        const bool bad = standIn && m_string.find(*standIn) != std::string::npos;
        m_string.clear();
        done(bad ? std::optional<Path>(Path{}) : std::nullopt);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&)
    {
        return number(static_cast<double>(i));
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&)
    {
        return number(static_cast<double>(u));
    }
    bool on_double(double d, boost::json::string_view, boost::json::error_code&)
    {
        nonFinite = nonFinite || !std::isfinite(d);
        return number(d);
    }
    bool on_bool(bool, boost::json::error_code&) { return scalar(false); }
    bool on_null(boost::json::error_code&) { return scalar(false); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    struct Frame
    {
        bool object = false;
        std::size_t elements = 0;
        std::string key;
        // Objects: where each key came first, and the first text that is not Unicode under each
        // key whose value (or the key itself) holds one; arrays: the first such element's.
        std::unordered_map<std::string, std::size_t> positions;
        std::map<std::string, Path> bad;
        std::optional<Path> first;
    };

    bool atTop(std::string_view key) const
    {
        return m_frames.size() == 1 && m_frames.back().object && m_frames.back().key == key;
    }

    bool begin(bool object)
    {
        if (m_frames.empty()) {
            topIsObject = object;
        } else if (atTop("id")) {
            id = {};
        } else if (atTop("method")) {
            methodIsText = false;
        }
        m_frames.emplace_back().object = object;
        deepest = std::max(deepest, m_frames.size());
        return true;
    }

    bool end()
    {
        Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        std::optional<Path> result;
        if (!frame.object) {
            result = std::move(frame.first);
        } else if (!frame.bad.empty()) {
            // A JavaScript object lists its array indices first, in ascending order, then its
            // other keys in the order each first came.
            auto order = [&frame](const std::string& key) {
                const auto index = arrayIndex(key);
                return index ? std::pair<int, std::uint64_t>(0, *index)
                             : std::pair<int, std::uint64_t>(1, frame.positions.at(key));
            };
            const auto chosen = std::min_element(
                frame.bad.begin(), frame.bad.end(),
                [&order](const auto& a, const auto& b) { return order(a.first) < order(b.first); });
            result = std::move(chosen->second);
        }
        done(std::move(result));
        return true;
    }

    bool number(double value)
    {
        if (atTop("id")) {
            id = RpcId::of(boost::json::value(value));
        }
        return scalar(true);
    }

    bool scalar(bool isNumber)
    {
        if (atTop("method")) {
            methodIsText = false;
        }
        if (atTop("id") && !isNumber) {
            id = {};
        }
        done(std::nullopt);
        return true;
    }

    // A value has ended, holding the first text that is not Unicode at `inner` (relative).
    void done(std::optional<Path> inner)
    {
        if (m_frames.empty()) {
            found = std::move(inner);
            return;
        }
        auto& frame = m_frames.back();
        if (!frame.object) {
            if (inner && !frame.first) {
                inner->insert(inner->begin(), PathStep(frame.elements));
                frame.first = std::move(inner);
            }
            ++frame.elements;
            return;
        }
        if (!standIn) {
            return;
        }
        const bool badKey = frame.key.find(*standIn) != std::string::npos;
        if (badKey) {
            frame.bad[frame.key] = Path{PathStep(frame.key)};
        } else if (inner) {
            inner->insert(inner->begin(), PathStep(frame.key));
            frame.bad[frame.key] = std::move(*inner);
        } else {
            frame.bad.erase(frame.key);
        }
    }

    std::vector<Frame> m_frames;
    std::string m_key;
    std::string m_string;
};

// A path as it is written: params.arguments.path, params.items[2]; a lone surrogate as U+FFFD.
std::string pathText(const Path& path, const std::string& standIn)
{
    std::string text;
    for (const auto& step : path) {
        if (const auto* index = std::get_if<std::size_t>(&step)) {
            text += "[" + std::to_string(*index) + "]";
            continue;
        }
        std::string name = std::get<std::string>(step);
        for (auto at = name.find(standIn); at != std::string::npos;
             at = name.find(standIn, at + 3)) {
            name.replace(at, standIn.size(), "\xEF\xBF\xBD");
        }
        text += (text.empty() ? "" : ".") + name;
    }
    return text;
}

// The message with every number that is not finite written as null, as a JavaScript writer
// writes it.
std::string withFiniteNumbers(std::string_view text)
{
    boost::json::error_code error;
    auto value = foundation::parseJsonValue(text, error);
    std::vector<boost::json::value*> pending{&value};
    while (!pending.empty()) {
        auto* next = pending.back();
        pending.pop_back();
        if (next->is_double() && !std::isfinite(next->get_double())) {
            *next = nullptr;
        } else if (auto* array = next->if_array()) {
            for (auto& element : *array) {
                pending.push_back(&element);
            }
        } else if (auto* object = next->if_object()) {
            for (auto& member : *object) {
                pending.push_back(&member.value());
            }
        }
    }
    auto written = foundation::writeJson(value);
    return written ? std::move(*written) : std::string(text);
}

// The last member named "id" of a line's top-level object, found without descending into its
// values: for a line nested deeper than it is read, whose id may come after the deepest part
// (the MCP SDK writes "id" after "params"). The value's text, or nothing when the object has no
// such member; `balanced` is false when the line's strings or brackets do not close, which no
// JSON does.
struct TopLevelId
{
    bool balanced = false;
    std::optional<std::string_view> value;
};

TopLevelId topLevelId(std::string_view text)
{
    TopLevelId result;
    std::size_t depth = 0;
    // At depth 1: the next text is a member's name; the value of an "id" member starts here.
    bool nameNext = false;
    bool nameIsId = false;
    std::optional<std::size_t> valueStart;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != '"') {
                end += text[end] == '\\' ? 2 : 1;
            }
            if (end >= text.size()) {
                return result;
            }
            if (depth == 1 && nameNext) {
                const std::string_view name = text.substr(at, end + 1 - at);
                if (name.find('\\') == std::string_view::npos) {
                    nameIsId = name == "\"id\"";
                } else {
                    const auto decoded = foundation::parseJson(name);
                    nameIsId = decoded && decoded->is_string() && decoded->get_string() == "id";
                }
                nameNext = false;
            }
            at = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            nameNext = depth == 1 && c == '{';
        } else if (c == '}' || c == ']' || (c == ',' && depth == 1)) {
            if (depth == 1 && valueStart) {
                std::string_view value = text.substr(*valueStart, at - *valueStart);
                while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
                    value.remove_suffix(1);
                }
                result.value = value;
                valueStart.reset();
            }
            if (c == ',') {
                nameNext = true;
            } else if (depth-- == 0) {
                return result;
            }
        } else if (c == ':' && depth == 1 && nameIsId) {
            nameIsId = false;
            valueStart = at + 1;
            while (*valueStart < text.size() &&
                   std::isspace(static_cast<unsigned char>(text[*valueStart]))) {
                ++*valueStart;
            }
        }
    }
    result.balanced = depth == 0;
    return result;
}

AgentLine answer(RpcId id, int code, std::string message)
{
    AgentLine line;
    line.verdict = AgentLine::Verdict::answer;
    line.id = std::move(id);
    line.code = code;
    line.message = std::move(message);
    return line;
}

} // namespace

AgentLine readAgentLine(std::string_view line, std::size_t maximumDepth)
{
    std::string text = foundation::withReplacementCharacters(line);
    if (isBlankLine(text)) {
        return {};
    }
    // Only a line with an escaped lone surrogate needs a stand-in for it.
    std::optional<std::string> readable;
    unsigned standIn = 0;
    if (text.find("\\u") != std::string::npos && withoutLoneSurrogates(text, 0xFFFD)) {
        standIn = standInFor(text);
        readable = withoutLoneSurrogates(text, standIn);
    }

    boost::json::parse_options options;
    // The reader descends a call per level, so a line of a megabyte of brackets would overrun
    // the stack: it stops one level past what is read, and the id is then looked for apart.
    options.max_depth = maximumDepth + 1;
    boost::json::basic_parser<LineHandler> parser(options);
    if (readable) {
        parser.handler().standIn = utf8Of(standIn);
    }
    const std::string_view read = readable ? std::string_view(*readable) : text;
    boost::json::error_code error;
    const std::size_t used = parser.write_some(false, read.data(), read.size(), error);
    const auto tooDeep = [maximumDepth](const RpcId& id) {
        return answer(id, invalidRequestCode,
                      "core_invalid_input: The message nests deeper than " +
                          std::to_string(maximumDepth) + " levels.");
    };
    if (error == boost::json::error::too_deep) {
        if (!parser.handler().topIsObject) {
            return answer({}, invalidRequestCode, "Each line must hold one JSON-RPC message.");
        }
        const TopLevelId found = topLevelId(read);
        if (!found.balanced) {
            return answer({}, parseErrorCode, "The line is not JSON.");
        }
        RpcId id;
        if (found.value) {
            // Read as the line itself would have read it, within the same depth.
            const std::string member = "{\"id\":" + std::string(*found.value) + "}";
            boost::json::basic_parser<LineHandler> idParser(options);
            if (readable) {
                idParser.handler().standIn = utf8Of(standIn);
            }
            boost::json::error_code idError;
            idParser.write_some(false, member.data(), member.size(), idError);
            id = idParser.handler().id;
        }
        return tooDeep(id);
    }
    if (error || used < read.size()) {
        return answer({}, parseErrorCode, "The line is not JSON.");
    }
    auto& handler = parser.handler();
    if (!handler.topIsObject) {
        return answer({}, invalidRequestCode, "Each line must hold one JSON-RPC message.");
    }
    if (handler.deepest > maximumDepth) {
        return tooDeep(handler.id);
    }
    const bool owesAnswer = handler.id.owed() && handler.methodIsText;
    if (handler.found) {
        // No reader of the core's would take such a text back; a message that is owed no
        // answer is dropped, as an invalid one is.
        if (!owesAnswer) {
            AgentLine dropped;
            dropped.verdict = AgentLine::Verdict::drop;
            return dropped;
        }
        const Path& path = *handler.found;
        const bool inParams = path.size() > 1 && std::holds_alternative<std::string>(path[0]) &&
                              std::get<std::string>(path[0]) == "params";
        return answer(handler.id, inParams ? invalidParamsCode : invalidRequestCode,
                      std::string(inParams ? "Invalid params" : "Invalid Request") + ": \"" +
                          pathText(path, *handler.standIn) +
                          "\" is not Unicode text (it holds a lone surrogate).");
    }
    AgentLine relayed;
    relayed.verdict = AgentLine::Verdict::relay;
    relayed.id = owesAnswer ? handler.id : RpcId{};
    relayed.text = handler.nonFinite ? withFiniteNumbers(text) : std::move(text);
    return relayed;
}

} // namespace quorvel::cli
