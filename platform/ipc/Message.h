#pragma once

// The wire format of a connection. Every message is a frame: a 32-bit big-endian body length
// (1 to 32 MiB) and the body. A body starts with its kind and is followed by the kind's fields;
// integers are big-endian, texts and byte buffers carry a 32-bit length, and every argument
// starts with a tag:
//
//   HELLO          u32 version, text service name          client -> service, first message
//   ACCEPT         u32 version                             service -> client, answer to HELLO;
//                                                          sent with SCM_CREDENTIALS
//   CALL           u64 sequence (0: one-way), text selector, u32 count, arguments
//   REPLY          u64 sequence, u32 count, arguments
//   REPLY_DROPPED  u64 sequence                            the call will never be answered
//   INVALIDATE     text reason                             the sender ends the connection
//
//   argument tags: 0 nil, 1 data (u32 length, bytes), 2 text (u32 length, UTF-8),
//                  3 int64 (8 bytes), 4 bool (one byte, 0 or 1)
//
// Decoding is strict: an unknown kind or tag, a length that runs past the body, a boolean byte
// other than 0 or 1, text that is not UTF-8 or bytes left over after the last field all make
// the body unreadable, and an unreadable body ends the connection. Every encoding is canonical,
// so decoding and encoding again gives the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/Result.h"
#include "platform/ipc/Value.h"

namespace quorvel::ipc::wire {

using foundation::Error;
using foundation::Result;

inline constexpr std::uint32_t protocolVersion = 1;
inline constexpr std::size_t frameHeaderBytes = 4;
inline constexpr std::size_t maximumBodyBytes = 32 * 1024 * 1024;
inline constexpr std::size_t maximumNameBytes = 1024; // service names, selectors, reasons
inline constexpr std::size_t maximumArgumentCount = 4096;
// Until a client has said HELLO it has shown nothing but its user: its first frame may be no
// larger than a HELLO can be (kind, version, a name of maximumNameBytes), rounded up.
inline constexpr std::size_t maximumHelloBodyBytes = 2 * 1024;

enum class Kind : std::uint8_t
{
    Hello = 1,
    Accept = 2,
    Call = 3,
    Reply = 4,
    ReplyDropped = 5,
    Invalidate = 6,
};

struct Hello
{
    std::uint32_t version = protocolVersion;
    std::string serviceName;

    friend bool operator==(const Hello&, const Hello&) = default;
};

struct Accept
{
    std::uint32_t version = protocolVersion;

    friend bool operator==(const Accept&, const Accept&) = default;
};

struct Call
{
    std::uint64_t sequence = 0;
    std::string selector;
    Arguments arguments;

    friend bool operator==(const Call&, const Call&) = default;
};

struct Reply
{
    std::uint64_t sequence = 0;
    Arguments arguments;

    friend bool operator==(const Reply&, const Reply&) = default;
};

struct ReplyDropped
{
    std::uint64_t sequence = 0;

    friend bool operator==(const ReplyDropped&, const ReplyDropped&) = default;
};

struct Invalidate
{
    std::string reason;

    friend bool operator==(const Invalidate&, const Invalidate&) = default;
};

using Message = std::variant<Hello, Accept, Call, Reply, ReplyDropped, Invalidate>;

// The whole frame, length prefix included. Fails with "message_too_large" when the body would
// exceed maximumBodyBytes or a name exceeds maximumNameBytes. Texts are written as given; the
// caller has checked them against the interface.
Result<std::string> encodeFrame(const Message& message);

// The same frame in two parts, `head` then `tail`: a call or reply whose last argument is a
// large data buffer has that buffer's bytes moved into `tail` instead of copied, so that they
// can go out with a gather write. Otherwise `tail` is empty.
struct FrameParts
{
    std::string head;
    std::string tail;
};
Result<FrameParts> encodeFrameParts(Message message);

// Reads one body (without its length prefix). Fails with "protocol_violation".
Result<Message> decodeBody(std::string_view body);

// A CALL or REPLY whose last argument is a data buffer that ends the body can be received in two
// parts: the head, then the buffer's bytes straight into the string the message will own. The
// probe looks at the start of a body of `bodyBytes` bytes: MoreBytes while it cannot tell yet,
// Absent for any other shape, Found with the offset where the buffer's bytes begin.
struct TrailingDataProbe
{
    enum class Outcome
    {
        MoreBytes,
        Absent,
        Found,
    };
    Outcome outcome;
    std::size_t offset = 0;
};
TrailingDataProbe probeTrailingData(std::string_view prefix, std::size_t bodyBytes);

// A client's first bytes, as a service reads them before the client has said HELLO: absent while
// they do not yet hold a whole frame, the HELLO once they hold exactly one, and
// "protocol_violation" for a first frame of another kind, a length of zero or above
// maximumHelloBodyBytes, or bytes after the HELLO (a client waits for ACCEPT before it sends
// anything else). The length is judged from the prefix alone, before the body arrives.
Result<std::optional<Hello>> decodeGreeting(std::string_view received);

// Reads a body received as `head` followed by `tail` exactly as decodeBody reads the two joined;
// `tail` is moved into the last argument when the body has the shape the probe found.
Result<Message> decodeBody(std::string_view head, std::string tail);

} // namespace quorvel::ipc::wire
