#pragma once

// Lines of a byte stream, each held only up to a limit. A line is ended by a line feed (a
// carriage return before it is dropped, as MCP's stdio readers do); a line of more than
// `maximumLineBytes` is refused the moment it passes the limit and is not kept: what follows is
// only scanned, until its line feed, for the "id" of the top-level object, so that the refusal
// can name the request it answers. Memory stays within the limit whatever a peer sends.
//
// Threads: one object is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/bridge/RpcId.h"

namespace quorvel::cli {

// Follows a JSON text one byte at a time, keeping only the top-level object's "id" (the last,
// as a JSON reader keeps it), and nothing else. Anything that is not a JSON object as far as
// this reading goes makes the id unknown.
class TopLevelIdScanner final
{
public:
    void push(std::string_view bytes);
    // The id of the object read, once the line has ended.
    RpcId id() const;

private:
    void step(unsigned char byte);
    void keepValueByte(unsigned char byte);
    void finishValue();

    int m_depth = 0;
    bool m_started = false;
    bool m_broken = false;
    bool m_inString = false;
    bool m_escaped = false;
    // At depth 1: whether the next string is a key, the raw bytes of the key being read (unset
    // once too long to be "id"), whether the last key was "id", and the raw bytes of its value
    // while it is read (unset once too long).
    bool m_expectKey = false;
    bool m_readingKey = false;
    std::optional<std::string> m_key;
    bool m_lastKeyIsId = false;
    bool m_readingValue = false;
    std::optional<std::string> m_value;
    RpcId m_lastId;
};

// A whole line within the limit (bytes as read), or the id of one over it.
struct OverlongLine
{
    RpcId id;
};
using SplitLine = std::variant<std::string, OverlongLine>;

class LineSplitter final
{
public:
    explicit LineSplitter(std::size_t maximumLineBytes) : m_maximumLineBytes(maximumLineBytes) {}

    // Appends the lines the chunk ends to `lines`.
    void push(std::string_view chunk, std::deque<SplitLine>& lines);
    // What is left when the stream ends counts as a last line.
    void end(std::deque<SplitLine>& lines);

private:
    void take(std::string_view part);
    void endLine(std::deque<SplitLine>& lines);

    std::size_t m_maximumLineBytes;
    std::string m_line;
    std::optional<TopLevelIdScanner> m_overlong;
};

} // namespace quorvel::cli
