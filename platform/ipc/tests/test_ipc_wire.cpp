/*
 * Checks the byte format of messages and the reader that cuts a byte stream back into frames.
 * Small builders spell out bytes by hand, so the encoder and decoder are also held against bytes
 * that neither of them made. Messages go out through encodeFrame or encodeFrameParts, and bodies
 * come back through decodeBody, whole or as a head and a tail. In the FrameReader tests prepare()
 * gives space, commit() says how much of it was filled, and next() hands out finished frames,
 * whose bytes must be used before the following prepare(). The last test matches argument lists
 * against a declaration, with no encoding involved.
 */
#include "platform/ipc/FrameReader.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/Value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace quorvel::ipc;

namespace {

// Writes the highest byte first, whatever the byte order of the machine: 9 becomes 00 00 00 09.
std::string u32(std::uint32_t value)
{
    std::string bytes;
    // The counter must be signed: it takes the values 24, 16, 8 and 0 and ends the loop at -8,
    // which an unsigned type could not reach.
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return bytes;
}

// The high half goes first. The cast of the second half drops the upper 32 bits, so
// 0x0102030405060708 gives 01020304 and then 05060708.
std::string u64(std::uint64_t value)
{
    return u32(static_cast<std::uint32_t>(value >> 32)) + u32(static_cast<std::uint32_t>(value));
}

std::string kind(wire::Kind value)
{
    return std::string(1, static_cast<char>(value));
}

// The length counts bytes, not characters. Nothing checks that the value is UTF-8, which lets the
// tests below build text that has to be refused.
std::string text(std::string_view value)
{
    return u32(static_cast<std::uint32_t>(value.size())) + std::string(value);
}

// Cuts the length header off, as decodeBody takes a body without it. If encoding fails, the test
// is marked as failed and an empty string is returned, so the caller can go on.
std::string bodyOf(const wire::Message& message)
{
    auto frame = wire::encodeFrame(message);
    EXPECT_TRUE(frame);
    return frame ? frame->substr(wire::frameHeaderBytes) : std::string();
}

// Feeds the stream in pieces of at most chunk bytes and collects the bodies. The views returned
// point into storage, so the caller has to keep storage alive and unchanged while using them.
std::vector<std::string_view> readAll(FrameReader& reader, std::string_view stream,
                                      std::size_t chunk, std::vector<std::string>& storage)
{
    std::vector<std::string_view> bodies;
    while (!stream.empty()) {
        auto space = reader.prepare();
        // A piece is also limited by the space the reader offers, so even a chunk as long as the
        // stream may take several rounds.
        const std::size_t count = std::min({chunk, space.size(), stream.size()});
        std::memcpy(space.data(), stream.data(), count);
        reader.commit(count);
        stream.remove_prefix(count);
        // One piece can complete several frames, so next() is asked until it has none. The outer
        // result tells of an error, the inner one whether a frame is ready.
        for (;;) {
            auto next = reader.next();
            EXPECT_TRUE(next);
            if (!next || !*next) {
                break;
            }
            storage.emplace_back(**next); // views die at the next prepare()
        }
    }
    // The views are made only after the last body is stored. Made earlier, they could dangle,
    // because storage moves its strings when it grows.
    for (const auto& body : storage) {
        bodies.emplace_back(body);
    }
    return bodies;
}

} // namespace

TEST(IpcWire, EveryMessageDecodesToWhatWasEncoded)
{
    const std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Row
    {
        const char* name;
        wire::Message message;
    };
    // The table goes to the edges: the largest call id, id 0 for a one-way call, both ends of the
    // integer range, letters of two bytes and empty values. The two-byte Data is given its length,
    // since a plain literal would end at its leading zero byte.
    const Row rows[] = {
        {"hello", wire::Hello{wire::protocolVersion, "app.quorvel.core-broker"}},
        {"accept", wire::Accept{wire::protocolVersion}},
        {"call without arguments", wire::Call{7, "ping:withReply:", {}}},
        {"one-way call", wire::Call{0, "receiveEvent:", {Data{"{\"type\":\"event\"}"}}}},
        {"every argument type",
         wire::Call{std::numeric_limits<std::uint64_t>::max(),
                    "values:withReply:",
                    {Nil{}, Data{std::string("\0\xFF", 2)}, std::string("Gr\xC3\xBC\xC3\x9F"),
                     smallest, largest, true, false}}},
        {"empty data and text", wire::Reply{1, {Data{}, std::string()}}},
        {"reply dropped", wire::ReplyDropped{42}},
        {"invalidate", wire::Invalidate{"protocol_violation"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = wire::decodeBody(bodyOf(row.message));
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, row.message);
    }
}

// The length counts the body without the header: one byte of kind and eight of id make 9. The
// bytes of the id all differ, so any swap in their order would show.
TEST(IpcWire, FrameCarriesItsBodyLengthBigEndian)
{
    auto frame = wire::encodeFrame(wire::ReplyDropped{0x0102030405060708});
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, u32(9) + kind(wire::Kind::ReplyDropped) + u64(0x0102030405060708));
}

TEST(IpcWire, MalformedBodiesAreRefused)
{
    // A valid call up to its selector. The rows add the argument count and the arguments, so what
    // is wrong with them lies in what they add.
    const std::string call = kind(wire::Kind::Call) + u64(1) + text("echo:withReply:");
    struct Row
    {
        const char* name;
        std::string body;
    };
    // Most rows break a single rule. A count of 3 with two bytes left cannot be met even by
    // one-byte arguments, while the row above the count limit supplies a byte for each argument,
    // so that only the limit can refuse it. In the trailing-byte row the zero byte is a complete
    // nil argument and "!" is left over. C3 28 lacks a continuation byte, ED A0 80 encodes a
    // surrogate, and FF never occurs in UTF-8.
    const Row rows[] = {
        {"empty", ""},
        {"kind zero", std::string(1, '\0')},
        {"unknown kind", std::string(1, '\x07')},
        {"hello without a name", kind(wire::Kind::Hello) + u32(1)},
        {"hello name longer than the body", kind(wire::Kind::Hello) + u32(1) + u32(100) + "ab"},
        {"hello name not UTF-8", kind(wire::Kind::Hello) + u32(1) + text("\xC3\x28")},
        {"hello name longer than a name may be",
         kind(wire::Kind::Hello) + u32(1) + text(std::string(wire::maximumNameBytes + 1, 'a'))},
        {"accept with a trailing byte", kind(wire::Kind::Accept) + u32(1) + "x"},
        {"accept truncated", kind(wire::Kind::Accept) + "\x00\x00"},
        {"call without an argument count", call},
        {"argument count above what is left", call + u32(3) + std::string(2, '\0')},
        {"argument count above the limit", call + u32(wire::maximumArgumentCount + 1) +
                                               std::string(wire::maximumArgumentCount + 1, '\0')},
        {"unknown argument tag", call + u32(1) + "\x05"},
        {"boolean other than 0 or 1", call + u32(1) + "\x04\x02"},
        {"integer truncated", call + u32(1) + "\x03" + std::string(7, '\0')},
        {"data length above what is left", call + u32(1) + "\x01" + u32(0xFFFFFFFF) + "x"},
        {"text not UTF-8", call + u32(1) + "\x02" + text("\xED\xA0\x80")},
        {"selector not UTF-8", kind(wire::Kind::Call) + u64(1) + text("\xFF") + u32(0)},
        {"trailing bytes after the arguments", call + u32(1) + std::string(1, '\0') + "!"},
        {"reply truncated", kind(wire::Kind::Reply) + u64(1)},
        {"reply dropped truncated", kind(wire::Kind::ReplyDropped) + u32(0)},
        {"reply dropped with a trailing byte", kind(wire::Kind::ReplyDropped) + u64(1) + "x"},
        {"invalidate with trailing bytes", kind(wire::Kind::Invalidate) + text("bye") + "x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = wire::decodeBody(row.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().code, "protocol_violation");
    }
}

TEST(IpcWire, MessagesTooLargeForAFrameAreNotEncoded)
{
    struct Row
    {
        const char* name;
        wire::Message message;
    };
    // The data in the first row equals the body limit by itself, so the fields around it push the
    // body over. The other two exceed the name limit by one byte while their bodies stay small.
    const Row rows[] = {
        {"data filling the whole frame",
         wire::Call{1, "echo:withReply:", {Data{std::string(wire::maximumBodyBytes, 'x')}}}},
        {"selector too long", wire::Call{1, std::string(wire::maximumNameBytes + 1, 's'), {}}},
        {"service name too long", wire::Hello{1, std::string(wire::maximumNameBytes + 1, 'n')}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto frame = wire::encodeFrame(row.message);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error().code, "message_too_large");
    }
    // The largest body that fits is still encoded.
    const std::size_t overhead = 1 + 8 + 4 + 15 + 4 + 1 + 4;
    // The overhead is kind 1, id 8, selector length 4, selector 15, argument count 4, tag 1 and
    // data length 4, together 37. Data of the limit minus 37 fills the body exactly. A longer
    // selector here would need a new sum.
    EXPECT_TRUE(wire::encodeFrame(wire::Call{
        1, "echo:withReply:", {Data{std::string(wire::maximumBodyBytes - overhead, 'x')}}}));
}

TEST(IpcWire, FramesInTwoPartsAreTheSameBytes)
{
    struct Row
    {
        const char* name;
        wire::Message message;
        bool separate; // the last buffer's bytes go in the tail
    };
    const std::string large(200'000, 'q');
    // Only a large Data in last place is split off. A small one, a large one with another argument
    // after it, and a large text all stay in the head.
    const Row rows[] = {
        {"call ending in a large buffer",
         wire::Call{7, "echo:withReply:", {std::string("first"), Data{large}}}, true},
        {"reply of one large buffer", wire::Reply{8, {Data{large}}}, true},
        {"small buffer", wire::Reply{9, {Data{std::string(100, 'q')}}}, false},
        {"large buffer not last", wire::Call{0, "send:", {Data{large}, std::int64_t{5}}}, false},
        {"large text", wire::Reply{10, {large}}, false},
        {"no arguments", wire::ReplyDropped{11}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parts = wire::encodeFrameParts(row.message);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->head + parts->tail, *wire::encodeFrame(row.message));
        // The tail holds exactly the 200,000 bytes of the buffer, so its tag and length stay in
        // the head.
        EXPECT_EQ(parts->tail.size(), row.separate ? large.size() : 0u);
    }
    // The size limit applies to both parts together: a reply adds its own fields to data that
    // already fills the limit.
    auto tooLarge =
        wire::encodeFrameParts(wire::Reply{1, {Data{std::string(wire::maximumBodyBytes, 'x')}}});
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().code, "message_too_large");
}

TEST(IpcFrameReader, FramesSurviveAnyCutOfTheStream)
{
    std::string stream;
    std::vector<wire::Message> messages = {
        wire::Hello{1, "app.quorvel.test"},
        wire::Call{3, "echo:withReply:", {Data{std::string(100'000, 'z')}}},
        wire::ReplyDropped{3},
        wire::Reply{4, {std::string("done")}},
    };
    for (const auto& message : messages) {
        stream += *wire::encodeFrame(message);
    }
    // A piece of one byte cuts inside every field, the length header included. The last value
    // offers the whole stream, so that several frames can be waiting at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        // The second value is far below the 100,000 bytes of the call, so the reader has to make
        // more room for that frame while it arrives.
        FrameReader reader(wire::maximumBodyBytes, 1024);
        std::vector<std::string> storage;
        auto bodies = readAll(reader, stream, chunk, storage);
        ASSERT_EQ(bodies.size(), messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            auto decoded = wire::decodeBody(bodies[i]);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, messages[i]);
        }
        // Once the last frame is handed out nothing may be left over; a remainder would be taken
        // for the start of a next frame.
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST(IpcFrameReader, LastBuffersReceivedApartAreReadAsTheWholeFrame)
{
    const std::string large(100'000, 'z');
    struct Row
    {
        const char* name;
        wire::Message message;
        bool apart; // whether its last buffer is received into a string of its own
    };
    // The large buffer in the third row is not the last argument, and the last one is empty, so
    // nothing is split off. The small call stays below the threshold of 1000 set on the reader.
    const Row rows[] = {
        {"call ending in a buffer", wire::Call{3, "echo:withReply:", {Data{large}}}, true},
        {"reply ending in a buffer", wire::Reply{4, {std::int64_t{7}, Nil{}, Data{large}}}, true},
        {"reply ending in an empty buffer", wire::Reply{5, {Data{large}, std::string("x"), Data{}}},
         false},
        {"call ending in text", wire::Call{6, "push:", {std::string(large)}}, false},
        {"small call", wire::Call{7, "echo:withReply:", {Data{"small"}}}, false},
        {"hello", wire::Hello{1, "app.quorvel.test"}, false},
    };
    std::string stream;
    for (const auto& row : rows) {
        stream += *wire::encodeFrame(row.message);
    }
    for (std::size_t chunk :
         {std::size_t{3}, std::size_t{777}, std::size_t{65536}, stream.size()}) {
        SCOPED_TRACE(chunk);
        FrameReader reader(wire::maximumBodyBytes, 1024);
        reader.receiveTrailingDataApart(1000);
        // Counts frames over all reads, since a frame rarely ends with a piece. It gives the row
        // to compare with, and at the end it shows that none was lost.
        std::size_t row = 0;
        std::string_view rest = stream;
        while (!rest.empty()) {
            auto space = reader.prepare();
            const std::size_t count = std::min({chunk, space.size(), rest.size()});
            std::memcpy(space.data(), rest.data(), count);
            reader.commit(count);
            rest.remove_prefix(count);
            for (;;) {
                auto next = reader.next();
                ASSERT_TRUE(next);
                if (!*next) {
                    break;
                }
                ASSERT_LT(row, std::size(rows));
                SCOPED_TRACE(rows[row].name);
                // The tail belongs to the frame just returned by next(), so it is taken before
                // next() is called again. Otherwise the body would lack its last buffer.
                auto tail = reader.takeTail();
                // Whole frames that arrived in one read are never split.
                if (chunk < stream.size()) {
                    EXPECT_EQ(!tail.empty(), rows[row].apart);
                }
                // The same call serves both cases: with an empty tail the body is decoded as a
                // whole.
                auto decoded = wire::decodeBody(**next, std::move(tail));
                ASSERT_TRUE(decoded) << decoded.error().message;
                EXPECT_EQ(*decoded, rows[row].message);
                ++row;
            }
        }
        EXPECT_EQ(row, std::size(rows));
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

// The cut moves over every position, inside length fields too, although the reader itself only
// splits before the data of a last buffer. The decoder must not rely on where the parts meet.
TEST(IpcWire, ABodyInTwoPartsReadsAsTheWholeBodyWhereverItIsCut)
{
    const std::vector<wire::Message> messages = {
        wire::Call{3, "echo:withReply:", {Data{"abcdef"}}},
        wire::Reply{4, {std::int64_t{7}, Data{"xyz"}}},
        wire::Reply{5, {Data{"xyz"}, std::string("text")}},
        wire::Invalidate{"gone"},
    };
    for (const auto& message : messages) {
        const std::string body = bodyOf(message);
        // Both ends count: at 0 everything is in the tail, at body.size() the tail is empty. The 9
        // bytes of the "gone" message thus give 10 cuts.
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            SCOPED_TRACE(body.size());
            SCOPED_TRACE(cut);
            const auto whole = wire::decodeBody(body);
            const auto parts =
                wire::decodeBody(std::string_view(body).substr(0, cut), body.substr(cut));
            ASSERT_EQ(bool(parts), bool(whole));
            if (whole) {
                EXPECT_EQ(*parts, *whole);
            }
            // With an empty tail there is no byte to drop from it, and body.size() - cut - 1 would
            // wrap around to a huge length. At a cut of 8 in 9 bytes it is 0, which is still fine.
            if (cut == body.size()) {
                continue;
            }
            // A body cut short is refused either way.
            const auto shortened = wire::decodeBody(std::string_view(body).substr(0, cut),
                                                    body.substr(cut, body.size() - cut - 1));
            // The shortened body is compared with how the same bytes decode in one piece, so both
            // forms must agree on refusing it.
            EXPECT_EQ(bool(shortened), bool(wire::decodeBody(body.substr(0, body.size() - 1))));
        }
    }
}

TEST(IpcFrameReader, LengthsOutOfRangeAreRefusedFromTheHeaderAlone)
{
    struct Row
    {
        const char* name;
        std::uint32_t length;
    };
    const Row rows[] = {
        {"zero", 0},
        {"one above the limit", static_cast<std::uint32_t>(wire::maximumBodyBytes + 1)},
        {"largest u32", 0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Built with its default limit, which therefore has to refuse a length one above
        // maximumBodyBytes.
        FrameReader reader;
        auto space = reader.prepare();
        const std::string header = u32(row.length);
        std::memcpy(space.data(), header.data(), header.size());
        reader.commit(header.size());
        auto next = reader.next();
        // Only the four header bytes were committed. The reader must refuse here and not wait for,
        // or make room for, a body of that length.
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().code, "protocol_violation");
    }
}

TEST(IpcFrameReader, SpaceForALargeFrameGrowsOnlyWithWhatArrives)
{
    const std::size_t chunk = 4096;
    // A reply of one buffer filling the largest frame, as far as its head goes.
    const std::size_t body = wire::maximumBodyBytes;
    // After the length come kind 1, id 8, argument count 4, tag 1 and data length 4, which is 18
    // bytes. The data therefore announces body - 18, and the head with its length header is 22
    // bytes long.
    const std::string head = u32(static_cast<std::uint32_t>(body)) + std::string(1, '\x04') +
                             std::string(8, '\0') + u32(1) + std::string(1, '\x01') +
                             u32(static_cast<std::uint32_t>(body - 18));
    // Both ways of receiving are tried, as a buffer received apart needs its own space, which must
    // not be sized from the announced length either.
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart);
        FrameReader reader(wire::maximumBodyBytes, chunk);
        if (apart) {
            reader.receiveTrailingDataApart(1000);
        }
        auto space = reader.prepare();
        std::memcpy(space.data(), head.data(), head.size());
        reader.commit(head.size());
        ASSERT_TRUE(reader.next());

        // A peer that announced 32 MiB and sent 64 KiB costs about twice that, not 32 MiB.
        std::size_t received = head.size();
        while (received < 64 * 1024) {
            space = reader.prepare();
            // The bound follows what has arrived: at 22 bytes received it is 4096 + 4096 = 8192,
            // and at 60,000 it is 64,096. Space reserved from the announced length would break it
            // at once.
            EXPECT_LE(space.size(), std::max(chunk, received) + chunk);
            const std::size_t count = std::min<std::size_t>(space.size(), 1000);
            std::memset(space.data(), 'x', count);
            reader.commit(count);
            received += count;
            auto next = reader.next();
            ASSERT_TRUE(next);
            // The frame is far from complete, so next() has to report neither an error nor a
            // frame.
            ASSERT_FALSE(*next);
        }
    }
}

TEST(IpcValue, ArgumentsMatchOnlyTheirDeclaration)
{
    using Type = ArgumentType;
    // Only the text is marked optional. That allows a Nil in its place, but the argument still has
    // to be there.
    const std::vector<ArgumentSpec> declared = {
        {Type::Data}, {Type::String, true}, {Type::Int64}, {Type::Bool}};
    struct Row
    {
        const char* name;
        Arguments arguments;
        bool matches;
    };
    // Empty data and a negative integer are ordinary values. Types are not converted, so true does
    // not pass for an integer nor 1 for a bool. The last row has the right type but an overlong
    // UTF-8 sequence, so the content of a text counts as well.
    const Row rows[] = {
        {"exact", {Data{"x"}, std::string("t"), std::int64_t{1}, true}, true},
        {"nil where optional", {Data{}, Nil{}, std::int64_t{-1}, false}, true},
        {"nil where required", {Nil{}, std::string("t"), std::int64_t{1}, true}, false},
        {"one missing", {Data{"x"}, std::string("t"), std::int64_t{1}}, false},
        {"one extra", {Data{"x"}, std::string("t"), std::int64_t{1}, true, true}, false},
        {"text for data", {std::string("x"), std::string("t"), std::int64_t{1}, true}, false},
        {"data for text", {Data{"x"}, Data{"t"}, std::int64_t{1}, true}, false},
        {"bool for integer", {Data{"x"}, std::string("t"), true, true}, false},
        {"integer for bool",
         {Data{"x"}, std::string("t"), std::int64_t{1}, std::int64_t{1}},
         false},
        {"text not UTF-8", {Data{"x"}, std::string("\xC0\xAF"), std::int64_t{1}, true}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(argumentsMatch(declared, row.arguments), row.matches);
    }
}
