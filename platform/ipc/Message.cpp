/*
 * Turns connection messages into length-prefixed frames and turns received bodies back into
 * messages. Encoding measures the body first, checks it against the limits, then appends the
 * fields in the same order the measurement counted them, so the two walks must stay in step.
 * Decoding moves a cursor over the body, checks each length before using it, and accepts a message
 * only when nothing is left over. Large trailing buffers have a second path: the encoder splits
 * the frame in two, while the probe tells a receiver where such a buffer begins so that the
 * two-part decoder can adopt it without copying. The greeting check sits in front of the ordinary
 * decoder and applies a tighter size limit.
 */
#include "platform/ipc/Message.h"

#include <cstring>
#include <type_traits>

#include "foundation/Text.h"

namespace quorvel::ipc::wire {

namespace {

// These numbers are the first byte of every argument on the wire, shared by the writer, the reader
// and the probe. Renumbering one changes the format for both peers. A new tag needs a case in
// valueSize, Writer::arguments, Reader::arguments and probeTrailingData.
enum class Tag : std::uint8_t
{
    Nil = 0,
    Data = 1,
    String = 2,
    Int64 = 3,
    Bool = 4,
};

// Also returned when a name or the argument count is over its own limit, even if the body as a
// whole would fit.
Error tooLarge()
{
    return Error{"message_too_large",
                 "The message exceeds the largest frame a connection carries."};
}

Error violation(std::string message)
{
    return Error{"protocol_violation", std::move(message)};
}

// Sizes are computed first so that a frame is allocated once and never grows.
std::size_t valueSize(const Value& value)
{
    // Each size must equal what Writer::arguments appends for the same alternative: one tag byte,
    // then the payload, with four more bytes for the length of a buffer or text. The last branch
    // is the boolean, a tag and one byte.
    return std::visit(
        [](const auto& item) -> std::size_t {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Nil>) {
                return 1;
            } else if constexpr (std::is_same_v<T, Data>) {
                return 1 + 4 + item.bytes.size();
            } else if constexpr (std::is_same_v<T, std::string>) {
                return 1 + 4 + item.size();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return 1 + 8;
            } else {
                return 1 + 1;
            }
        },
        value);
}

std::size_t argumentsSize(const Arguments& arguments)
{
    // The four bytes are the argument count, which is written even when there are no arguments.
    std::size_t size = 4;
    for (const auto& value : arguments) {
        size += valueSize(value);
    }
    return size;
}

// Must match the fields encodeFrame writes, because the result becomes the length prefix and is
// not compared with the bytes written afterwards. A Call with selector "ping" and one integer
// gives 1 + 8 + 4 + 4 for kind, sequence, length and selector, plus 4 + 9 for the arguments: 30
// bytes, in a frame of 34.
std::size_t bodySize(const Message& message)
{
    return std::visit(
        [](const auto& item) -> std::size_t {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Hello>) {
                return 1 + 4 + 4 + item.serviceName.size();
            } else if constexpr (std::is_same_v<T, Accept>) {
                return 1 + 4;
            } else if constexpr (std::is_same_v<T, Call>) {
                return 1 + 8 + 4 + item.selector.size() + argumentsSize(item.arguments);
            } else if constexpr (std::is_same_v<T, Reply>) {
                return 1 + 8 + argumentsSize(item.arguments);
            } else if constexpr (std::is_same_v<T, ReplyDropped>) {
                return 1 + 8;
            } else {
                return 1 + 4 + item.reason.size();
            }
        },
        message);
}

// Appends fields to a string it does not own, which must outlive it. It checks no limits:
// encodeFrame has to bound the sizes first, since lengths and counts are narrowed to 32 bits here.
class Writer
{
public:
    explicit Writer(std::string& out) : m_out(out) {}

    void u8(std::uint8_t value) { m_out.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value)
    {
        // Shifting from the highest byte down gives big-endian order whatever the host's own order
        // is: 65554, which is 0x00010012, goes out as 00 01 00 12.
        for (int shift = 24; shift >= 0; shift -= 8) {
            u8(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void u64(std::uint64_t value)
    {
        for (int shift = 56; shift >= 0; shift -= 8) {
            u8(static_cast<std::uint8_t>(value >> shift));
        }
    }
    void bytes(std::string_view value)
    {
        u32(static_cast<std::uint32_t>(value.size()));
        m_out.append(value);
    }
    void arguments(const Arguments& values)
    {
        u32(static_cast<std::uint32_t>(values.size()));
        for (const auto& value : values) {
            std::visit(
                [this](const auto& item) {
                    using T = std::decay_t<decltype(item)>;
                    if constexpr (std::is_same_v<T, Nil>) {
                        u8(static_cast<std::uint8_t>(Tag::Nil));
                    } else if constexpr (std::is_same_v<T, Data>) {
                        u8(static_cast<std::uint8_t>(Tag::Data));
                        bytes(item.bytes);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        u8(static_cast<std::uint8_t>(Tag::String));
                        bytes(item);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        u8(static_cast<std::uint8_t>(Tag::Int64));
                        // The conversion keeps the two's complement bits, so -1 is written as
                        // eight 0xFF bytes and the reader's cast back restores the sign.
                        u64(static_cast<std::uint64_t>(item));
                    } else {
                        u8(static_cast<std::uint8_t>(Tag::Bool));
                        u8(item ? 1 : 0);
                    }
                },
                value);
        }
    }

private:
    std::string& m_out;
};

// A cursor over one body. The fixed-size reads leave the cursor and the output untouched when too
// few bytes remain, but bytes() may already have consumed the length when it fails, so a reader is
// abandoned after a failure rather than retried. Invariant: m_offset never passes the end of
// m_body, which keeps the subtraction in remaining() from wrapping.
class Reader
{
public:
    explicit Reader(std::string_view body) : m_body(body) {}
    // The body is `body` followed by `tail`, which holds exactly the bytes of its last buffer.
    Reader(std::string_view body, std::string& tail) : m_body(body), m_tail(&tail) {}

    std::size_t remaining() const { return m_body.size() - m_offset; }
    // A tail nobody has taken counts as unread input, so a body whose fields end before the tail
    // is not at its end.
    bool atEnd() const { return m_offset == m_body.size() && m_tail == nullptr; }

    bool u8(std::uint8_t& value)
    {
        if (remaining() < 1) {
            return false;
        }
        value = static_cast<std::uint8_t>(m_body[m_offset++]);
        return true;
    }
    bool u32(std::uint32_t& value)
    {
        if (remaining() < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            // The cast to an unsigned byte matters: where char is signed, a byte of 0x80 or more
            // would otherwise be sign-extended and overwrite the higher bits already collected.
            value = (value << 8) | static_cast<std::uint8_t>(m_body[m_offset++]);
        }
        return true;
    }
    bool u64(std::uint64_t& value)
    {
        if (remaining() < 8) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 8; ++i) {
            value = (value << 8) | static_cast<std::uint8_t>(m_body[m_offset++]);
        }
        return true;
    }
    // The length is checked against what is left of the body before anything is copied.
    bool bytes(std::string& value, std::size_t maximum)
    {
        std::uint32_t length = 0;
        if (!u32(length) || length > maximum) {
            return false;
        }
        // The tail is adopted only when the head is used up exactly after this length and the
        // length equals the whole tail. With any other length the check below sees nothing
        // remaining, so only an empty buffer still succeeds there. Clearing m_tail records that
        // the bytes are taken and lets atEnd() become true.
        if (m_tail != nullptr && atBodyEnd() && length == m_tail->size()) {
            value = std::move(*m_tail);
            m_tail = nullptr;
            return true;
        }
        if (length > remaining()) {
            return false;
        }
        value.assign(m_body.substr(m_offset, length));
        m_offset += length;
        return true;
    }
    bool text(std::string& value, std::size_t maximum)
    {
        return bytes(value, maximum) && foundation::isValidUtf8(value);
    }

    // Reads the count, then one tagged value at a time, and gives up at the first bad one, so a
    // partial list is never returned. With a tail, remaining() covers the head alone; a count
    // refused for that reason is judged again when decodeBody reads the joined parts.
    Result<Arguments> arguments()
    {
        std::uint32_t count = 0;
        // Every argument takes at least one byte, so a count above what is left is a lie and
        // must not size an allocation.
        if (!u32(count) || count > remaining() || count > maximumArgumentCount) {
            return violation("The argument count is invalid.");
        }
        Arguments values;
        values.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t tag = 0;
            if (!u8(tag)) {
                return violation("An argument is truncated.");
            }
            // The enum has a fixed underlying type, so casting any byte is well defined and
            // unknown values reach the default case.
            switch (static_cast<Tag>(tag)) {
            case Tag::Nil:
                values.emplace_back(Nil{});
                break;
            case Tag::Data: {
                Data data;
                if (!bytes(data.bytes, maximumBodyBytes)) {
                    return violation("A data argument has a bad length.");
                }
                values.emplace_back(std::move(data));
                break;
            }
            case Tag::String: {
                std::string value;
                if (!text(value, maximumBodyBytes)) {
                    return violation("A text argument has a bad length or is not UTF-8.");
                }
                values.emplace_back(std::move(value));
                break;
            }
            case Tag::Int64: {
                std::uint64_t value = 0;
                if (!u64(value)) {
                    return violation("An integer argument is truncated.");
                }
                values.emplace_back(static_cast<std::int64_t>(value));
                break;
            }
            case Tag::Bool: {
                std::uint8_t value = 0;
                // Accepting other nonzero bytes as true would let two different encodings mean the
                // same value, and encoding again would not give back the same bytes.
                if (!u8(value) || value > 1) {
                    return violation("A boolean argument is invalid.");
                }
                values.emplace_back(value == 1);
                break;
            }
            default:
                return violation("An argument has an unknown tag.");
            }
        }
        return values;
    }

private:
    bool atBodyEnd() const { return m_offset == m_body.size(); }

    std::string_view m_body;
    std::size_t m_offset = 0;
    std::string* m_tail = nullptr; // until its bytes are taken
};

// Skips what a probe needs to pass over; false when `body` ends first.
bool skip(std::string_view body, std::size_t& offset, std::size_t count)
{
    if (body.size() - offset < count) {
        return false;
    }
    offset += count;
    return true;
}

bool lengthAt(std::string_view body, std::size_t& offset, std::uint32_t& length)
{
    if (body.size() - offset < 4) {
        return false;
    }
    length = 0;
    for (int i = 0; i < 4; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(body[offset++]);
    }
    return true;
}

// These limits are separate from the body size: a selector of 1025 bytes fits easily in a frame,
// but the decoder at the other end would refuse it. Accept and ReplyDropped carry no names or
// arguments, so they pass.
bool namesFit(const Message& message)
{
    if (const auto* hello = std::get_if<Hello>(&message)) {
        return hello->serviceName.size() <= maximumNameBytes;
    }
    if (const auto* call = std::get_if<Call>(&message)) {
        return call->selector.size() <= maximumNameBytes &&
               call->arguments.size() <= maximumArgumentCount;
    }
    if (const auto* reply = std::get_if<Reply>(&message)) {
        return reply->arguments.size() <= maximumArgumentCount;
    }
    if (const auto* invalidate = std::get_if<Invalidate>(&message)) {
        return invalidate->reason.size() <= maximumNameBytes;
    }
    return true;
}

// Call this after the last field has been read. It is the shared check that turns leftover bytes
// into a failure for every kind.
template <typename T> Result<Message> finished(Reader& reader, T message)
{
    if (!reader.atEnd()) {
        return violation("The message has trailing bytes.");
    }
    return Message{std::move(message)};
}

} // namespace

Result<std::string> encodeFrame(const Message& message)
{
    const std::size_t size = bodySize(message);
    // Both checks come before any writing, so the narrowing casts in the writer cannot lose bits
    // and an oversized message costs no allocation.
    if (size > maximumBodyBytes || !namesFit(message)) {
        return tooLarge();
    }
    std::string frame;
    frame.reserve(frameHeaderBytes + size);
    Writer writer(frame);
    writer.u32(static_cast<std::uint32_t>(size));
    std::visit(
        [&writer](const auto& item) {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, Hello>) {
                writer.u8(static_cast<std::uint8_t>(Kind::Hello));
                writer.u32(item.version);
                writer.bytes(item.serviceName);
            } else if constexpr (std::is_same_v<T, Accept>) {
                writer.u8(static_cast<std::uint8_t>(Kind::Accept));
                writer.u32(item.version);
            } else if constexpr (std::is_same_v<T, Call>) {
                writer.u8(static_cast<std::uint8_t>(Kind::Call));
                writer.u64(item.sequence);
                writer.bytes(item.selector);
                writer.arguments(item.arguments);
            } else if constexpr (std::is_same_v<T, Reply>) {
                writer.u8(static_cast<std::uint8_t>(Kind::Reply));
                writer.u64(item.sequence);
                writer.arguments(item.arguments);
            } else if constexpr (std::is_same_v<T, ReplyDropped>) {
                writer.u8(static_cast<std::uint8_t>(Kind::ReplyDropped));
                writer.u64(item.sequence);
            } else {
                writer.u8(static_cast<std::uint8_t>(Kind::Invalidate));
                writer.bytes(item.reason);
            }
        },
        message);
    return frame;
}

// Takes the message by value because the last buffer is moved out of it. Joining head and tail
// gives the same bytes as encodeFrame would.
Result<FrameParts> encodeFrameParts(Message message)
{
    // Below this a copy costs less than a second piece to write.
    constexpr std::size_t separateBytes = 64 * 1024;
    Arguments* arguments = nullptr;
    if (auto* call = std::get_if<Call>(&message)) {
        arguments = &call->arguments;
    } else if (auto* reply = std::get_if<Reply>(&message)) {
        arguments = &reply->arguments;
    }
    // Only the last argument qualifies, since its bytes end the body and can follow the head
    // without anything after them. The emptiness test must come first because back() needs an
    // element.
    Data* last = arguments && !arguments->empty() ? std::get_if<Data>(&arguments->back()) : nullptr;
    if (!last || last->bytes.size() < separateBytes) {
        auto frame = encodeFrame(message);
        if (!frame) {
            return frame.error();
        }
        return FrameParts{std::move(*frame), {}};
    }
    // Measured while the buffer is still in place: this is the length the prefix must announce,
    // and the limit has to apply to both parts together.
    const std::size_t size = bodySize(message);
    if (size > maximumBodyBytes || !namesFit(message)) {
        return tooLarge();
    }
    std::string tail = std::move(last->bytes);
    // A moved-from string has an unspecified value, so the clear guarantees that encodeFrame
    // writes a length of 0 and no bytes after it.
    last->bytes.clear();
    auto head = encodeFrame(message);
    if (!head) {
        return head.error();
    }
    // The head ends with the buffer's length, written as 0 above; the frame's length counted it.
    auto patch = [&head](std::size_t at, std::size_t value) {
        for (std::size_t i = 0; i < 4; ++i) {
            (*head)[at + i] = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
        }
    };
    // For a Reply whose only argument is a 65536-byte buffer, size is 1 + 8 + 4 + 1 + 4 + 65536 =
    // 65554 and the head is 22 bytes with its prefix. The first patch puts 65554 at offset 0, the
    // second puts 65536 at offset 18, the head's last four bytes.
    patch(0, size);
    patch(head->size() - 4, tail.size());
    return FrameParts{std::move(*head), std::move(tail)};
}

// Keeps no state: every call scans again from the start, so pass the whole prefix received so far,
// not just the new bytes. It follows the structure only and does not check UTF-8 or boolean
// values, so Found says where the buffer starts, not that the message is valid; decodeBody still
// decides that.
TrailingDataProbe probeTrailingData(std::string_view prefix, std::size_t bodyBytes)
{
    using Outcome = TrailingDataProbe::Outcome;
    const TrailingDataProbe more{Outcome::MoreBytes};
    const TrailingDataProbe absent{Outcome::Absent};
    std::size_t offset = 0;
    std::uint32_t length = 0;
    if (prefix.empty()) {
        return more;
    }
    const auto kind = static_cast<Kind>(prefix[offset++]);
    if (kind != Kind::Call && kind != Kind::Reply) {
        return absent;
    }
    if (!skip(prefix, offset, 8)) {
        return more;
    }
    if (kind == Kind::Call) {
        if (!lengthAt(prefix, offset, length)) {
            return more;
        }
        // Decided from the length alone, so the caller is not asked to wait for a name that the
        // decoder would refuse anyway.
        if (length > maximumNameBytes) {
            return absent;
        }
        if (!skip(prefix, offset, length)) {
            return more;
        }
    }
    std::uint32_t count = 0;
    if (!lengthAt(prefix, offset, count)) {
        return more;
    }
    if (count == 0 || count > maximumArgumentCount) {
        return absent;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (offset == prefix.size()) {
            return more;
        }
        const auto tag = static_cast<Tag>(prefix[offset++]);
        const bool last = i + 1 == count;
        // The tag of the last argument settles the question, so Absent is reported without waiting
        // for its payload.
        if (last && tag != Tag::Data) {
            return absent;
        }
        switch (tag) {
        case Tag::Nil:
            break;
        case Tag::Data:
        case Tag::String:
            if (!lengthAt(prefix, offset, length)) {
                return more;
            }
            if (last) {
                // The buffer must end exactly where the body does. In a Reply with one 65536-byte
                // buffer the bytes begin at offset 18, and 18 + 65536 matches a body of 65554. An
                // empty last buffer is found too, with an offset equal to the body's size and so
                // nothing left for a tail.
                return offset + length == bodyBytes ? TrailingDataProbe{Outcome::Found, offset}
                                                    : absent;
            }
            if (!skip(prefix, offset, length)) {
                return more;
            }
            break;
        case Tag::Int64:
            if (!skip(prefix, offset, 8)) {
                return more;
            }
            break;
        case Tag::Bool:
            if (!skip(prefix, offset, 1)) {
                return more;
            }
            break;
        default:
            return absent;
        }
    }
    return absent;
}

// First tries to read the head with the tail as its final buffer. If that fails before the tail is
// taken, the parts are joined and read normally, which costs a copy but gives the ordinary result
// or error.
Result<Message> decodeBody(std::string_view head, std::string tail)
{
    if (tail.empty()) {
        return decodeBody(head);
    }
    if (head.size() + tail.size() > maximumBodyBytes) {
        return violation("The message is larger than a frame may be.");
    }
    if (!head.empty() &&
        (static_cast<Kind>(head[0]) == Kind::Call || static_cast<Kind>(head[0]) == Kind::Reply)) {
        Reader reader(head.substr(1), tail);
        // Holds a successful empty list only so that the conditions below can assign to it. An
        // error assigned there is dropped, because the code after this block produces the final
        // answer.
        Result<Arguments> arguments = Arguments{};
        if (static_cast<Kind>(head[0]) == Kind::Call) {
            Call call;
            if (reader.u64(call.sequence) && reader.text(call.selector, maximumNameBytes) &&
                (arguments = reader.arguments()) && reader.atEnd()) {
                call.arguments = std::move(*arguments);
                return Message{std::move(call)};
            }
        } else {
            Reply reply;
            if (reader.u64(reply.sequence) && (arguments = reader.arguments()) && reader.atEnd()) {
                reply.arguments = std::move(*arguments);
                return Message{std::move(reply)};
            }
        }
    }
    // Not the shape the reader expected: the parts are read as one body, so that no input is
    // read differently for having come in two parts.
    if (tail.empty()) {
        return violation("The message's last buffer was read apart but does not end it.");
    }
    std::string whole;
    whole.reserve(head.size() + tail.size());
    whole.append(head).append(tail);
    return decodeBody(whole);
}

// Dispatches on the kind byte and reads the fields in the order encodeFrame writes them. Errors
// from the argument list are passed on unchanged because they say which part was bad.
Result<Message> decodeBody(std::string_view body)
{
    if (body.size() > maximumBodyBytes) {
        return violation("The message is larger than a frame may be.");
    }
    Reader reader(body);
    std::uint8_t kind = 0;
    if (!reader.u8(kind)) {
        return violation("The message is empty.");
    }
    switch (static_cast<Kind>(kind)) {
    case Kind::Hello: {
        Hello hello;
        // The version is read but not compared with protocolVersion, so a HELLO with any version
        // decodes and the caller has to judge it.
        if (!reader.u32(hello.version) || !reader.text(hello.serviceName, maximumNameBytes)) {
            return violation("HELLO is malformed.");
        }
        return finished(reader, std::move(hello));
    }
    case Kind::Accept: {
        Accept accept;
        if (!reader.u32(accept.version)) {
            return violation("ACCEPT is malformed.");
        }
        return finished(reader, accept);
    }
    case Kind::Call: {
        Call call;
        if (!reader.u64(call.sequence) || !reader.text(call.selector, maximumNameBytes)) {
            return violation("CALL is malformed.");
        }
        auto arguments = reader.arguments();
        if (!arguments) {
            return arguments.error();
        }
        call.arguments = std::move(*arguments);
        return finished(reader, std::move(call));
    }
    case Kind::Reply: {
        Reply reply;
        if (!reader.u64(reply.sequence)) {
            return violation("REPLY is malformed.");
        }
        auto arguments = reader.arguments();
        if (!arguments) {
            return arguments.error();
        }
        reply.arguments = std::move(*arguments);
        return finished(reader, std::move(reply));
    }
    case Kind::ReplyDropped: {
        ReplyDropped dropped;
        if (!reader.u64(dropped.sequence)) {
            return violation("REPLY_DROPPED is malformed.");
        }
        return finished(reader, dropped);
    }
    case Kind::Invalidate: {
        Invalidate invalidate;
        if (!reader.text(invalidate.reason, maximumNameBytes)) {
            return violation("INVALIDATE is malformed.");
        }
        return finished(reader, std::move(invalidate));
    }
    }
    return violation("The message kind is unknown.");
}

} // namespace quorvel::ipc::wire

namespace quorvel::ipc::wire {

// Expects everything received so far, from the first byte. A HELLO naming "db" has a body of 1 + 4
// + 4 + 2 = 11 bytes and a frame of 15: with 14 bytes the result is a success holding no HELLO,
// with 15 it holds one, and with 16 it is an error.
Result<std::optional<Hello>> decodeGreeting(std::string_view received)
{
    if (received.size() < frameHeaderBytes) {
        return std::optional<Hello>();
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < frameHeaderBytes; ++i) {
        length = (length << 8) | static_cast<unsigned char>(received[i]);
    }
    // The largest valid HELLO body is 1 + 4 + 4 + 1024 = 1033 bytes, well under the limit.
    // Checking before the completeness test below means that an announced length of 4096 fails as
    // soon as the four prefix bytes are there.
    if (length == 0 || length > maximumHelloBodyBytes) {
        return Error{"protocol_violation", "The first frame is not a HELLO."};
    }
    if (received.size() < frameHeaderBytes + length) {
        return std::optional<Hello>();
    }
    if (received.size() > frameHeaderBytes + length) {
        return Error{"protocol_violation", "The client sent more before it was accepted."};
    }
    auto message = decodeBody(received.substr(frameHeaderBytes, length));
    if (!message) {
        return message.error();
    }
    // A small message of another kind, such as an ACCEPT, passes the size check and decodes
    // without error, so the kind has to be tested here.
    auto* hello = std::get_if<Hello>(&*message);
    if (hello == nullptr) {
        return Error{"protocol_violation", "The first frame is not a HELLO."};
    }
    return std::optional<Hello>(std::move(*hello));
}

} // namespace quorvel::ipc::wire
