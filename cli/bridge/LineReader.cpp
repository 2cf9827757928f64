/*
 * Cuts a byte stream into lines and, for a line over the limit, recovers nothing but its top-level
 * id. Pieces of a line gather in `m_line` until they no longer fit; the held bytes then move to a
 * scanner, which follows the rest up to the line feed. Both keep their state between calls, so a
 * chunk may end at any byte, even inside an escape. After the last push, `end` must be called to
 * hand out a line that had no feed.
 */
#include "cli/bridge/LineReader.h"

#include "foundation/Json.h"

namespace quorvel::cli {
namespace {

constexpr char lineFeed = '\n';
constexpr char carriageReturn = '\r';
// An id longer than this is not one a client of the protocol makes; it is not kept.
constexpr std::size_t maximumIdBytes = 4096;
// A key longer than this is not "id", however it is escaped.
constexpr std::size_t maximumKeyBytes = 32;

std::optional<boost::json::value> parsed(std::string_view text)
{
    boost::json::error_code error;
    auto value = foundation::parseJsonValue(text, error);
    if (error) {
        return std::nullopt;
    }
    return value;
}

bool isIdKey(const std::string& raw)
{
    const auto key = parsed("\"" + raw + "\"");
    return key && key->is_string() && key->get_string() == "id";
}

} // namespace

void TopLevelIdScanner::push(std::string_view bytes)
{
    std::size_t index = 0;
    while (index < bytes.size() && !m_broken) {
        // An escaped byte, a key and a kept value must go through `step` byte by byte; other text
        // has no effect on the state.
        if (m_inString && !m_escaped && !m_readingKey && !(m_readingValue && m_value)) {
            // Inside a text nothing is kept: on to its next quote or backslash at once.
            const auto special = bytes.find_first_of("\"\\", index);
            const auto next = special == std::string_view::npos ? bytes.size() : special;
            if (next > index) {
                index = next;
                continue;
            }
        }
        step(static_cast<unsigned char>(bytes[index]));
        ++index;
    }
}

void TopLevelIdScanner::step(unsigned char byte)
{
    if (m_inString) {
        // The byte after a backslash is passed over, so `\"` does not end the string.
        if (m_escaped) {
            m_escaped = false;
        } else if (byte == '\\') {
            m_escaped = true;
        } else if (byte == '"') {
            m_inString = false;
            if (m_readingKey) {
                m_lastKeyIsId = m_key && isIdKey(*m_key);
                m_readingKey = false;
                m_key.reset();
                return;
            }
        }
        // Once unset for its length, the key stays unset, so its tail cannot be taken for a short
        // key.
        if (m_readingKey) {
            if (!m_key || m_key->size() >= maximumKeyBytes) {
                m_key.reset();
            } else {
                m_key->push_back(static_cast<char>(byte));
            }
        }
        keepValueByte(byte);
        return;
    }
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') {
        keepValueByte(byte);
        return;
    }
    if (!m_started) {
        m_started = true;
        m_depth = 1;
        m_expectKey = true;
        m_broken = byte != '{';
        return;
    }
    if (m_depth == 0) {
        // Something after the top-level value: not one JSON text.
        m_broken = true;
        return;
    }
    // These bytes separate members only at depth 1. In `{"id":7,"a":{"id":9}}` the inner key is
    // met at depth 2 and ignored, so the id is 7.
    if (m_depth == 1) {
        if (byte == ':') {
            m_readingValue = m_lastKeyIsId;
            m_value = m_readingValue ? std::optional<std::string>(std::string()) : std::nullopt;
            return;
        }
        if (byte == ',' || byte == '}') {
            finishValue();
            m_expectKey = byte == ',';
            if (byte == '}') {
                m_depth = 0;
            }
            return;
        }
    }
    // Kept before the depth changes, so a value such as `[1]` is stored with both brackets and
    // parses whole.
    keepValueByte(byte);
    if (byte == '"') {
        m_inString = true;
        if (m_depth == 1 && m_expectKey) {
            m_expectKey = false;
            m_readingKey = true;
            m_key = std::string();
        }
    } else if (byte == '{' || byte == '[') {
        ++m_depth;
    } else if (byte == '}' || byte == ']') {
        --m_depth;
    }
}

void TopLevelIdScanner::keepValueByte(unsigned char byte)
{
    if (!m_readingValue || !m_value) {
        return;
    }
    if (m_value->size() >= maximumIdBytes) {
        m_value.reset();
        return;
    }
    m_value->push_back(static_cast<char>(byte));
}

// An id value that is too long or does not parse still replaces the earlier one with none, as the
// last of equal keys counts. Other members leave `m_lastId` alone.
void TopLevelIdScanner::finishValue()
{
    if (!m_readingValue) {
        return;
    }
    const auto value = m_value ? parsed(*m_value) : std::nullopt;
    m_readingValue = false;
    m_value.reset();
    m_lastId = value ? RpcId::of(*value) : RpcId{};
}

// An object cut short has a depth other than 0, so its id stays unknown.
RpcId TopLevelIdScanner::id() const
{
    return m_broken || !m_started || m_depth != 0 ? RpcId{} : m_lastId;
}

void LineSplitter::push(std::string_view chunk, std::deque<SplitLine>& lines)
{
    std::size_t start = 0;
    while (start < chunk.size()) {
        const auto end = chunk.find(lineFeed, start);
        const auto stop = end == std::string_view::npos ? chunk.size() : end;
        take(chunk.substr(start, stop - start));
        if (end == std::string_view::npos) {
            return;
        }
        endLine(lines);
        start = end + 1;
    }
}

void LineSplitter::end(std::deque<SplitLine>& lines)
{
    // A stream that ends right after a feed yields no extra empty line.
    if (!m_line.empty() || m_overlong) {
        endLine(lines);
    }
}

void LineSplitter::take(std::string_view part)
{
    if (part.empty()) {
        return;
    }
    if (m_overlong) {
        m_overlong->push(part);
        return;
    }
    // One byte over the limit is held, as it may be the carriage return before the feed.
    if (m_line.size() + part.size() <= m_maximumLineBytes + 1) {
        m_line.append(part);
        return;
    }
    // The scanner must see the held bytes before the new part. With a limit of 10 and 8 bytes
    // held, a part of 3 is still held, one of 4 comes here.
    m_overlong.emplace();
    m_overlong->push(m_line);
    // Swapping gives the buffer's memory back, which `clear` need not do.
    std::string().swap(m_line);
    m_overlong->push(part);
}

void LineSplitter::endLine(std::deque<SplitLine>& lines)
{
    if (m_overlong) {
        lines.emplace_back(OverlongLine{m_overlong->id()});
        m_overlong.reset();
        return;
    }
    std::string line;
    line.swap(m_line);
    if (!line.empty() && line.back() == carriageReturn) {
        line.pop_back();
    }
    // Reached by a line one byte over the limit whose last byte was no carriage return.
    if (line.size() > m_maximumLineBytes) {
        TopLevelIdScanner scanner;
        scanner.push(line);
        lines.emplace_back(OverlongLine{scanner.id()});
        return;
    }
    lines.emplace_back(std::move(line));
}

} // namespace quorvel::cli
