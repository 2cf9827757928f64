// Everything a peer sends passes the frame reader and the body decoder first.
#include "platform/ipc/FrameReader.h"
#include "platform/ipc/Message.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// What a service reads before a client has said HELLO: into a buffer no larger than a HELLO's
// frame, a few bytes at a time. Whatever it takes must be exactly one HELLO within that limit,
// read as the body decoder reads it.
void checkGreeting(std::string_view input)
{
    using namespace quorvel::ipc;
    constexpr std::size_t bufferBytes = wire::frameHeaderBytes + wire::maximumHelloBodyBytes;
    std::string received;
    while (!input.empty() && received.size() < bufferBytes) {
        const std::size_t count =
            std::min({input.size(), std::size_t{7}, bufferBytes - received.size()});
        received.append(input.substr(0, count));
        input.remove_prefix(count);
        auto greeting = wire::decodeGreeting(received);
        if (!greeting) {
            return;
        }
        if (!*greeting) {
            continue;
        }
        if (received.size() <= wire::frameHeaderBytes ||
            received.size() - wire::frameHeaderBytes > wire::maximumHelloBodyBytes) {
            std::abort();
        }
        auto whole = wire::decodeBody(std::string_view(received).substr(wire::frameHeaderBytes));
        const auto* hello = whole ? std::get_if<wire::Hello>(&*whole) : nullptr;
        if (hello == nullptr || !(*hello == **greeting)) {
            std::abort();
        }
        return;
    }
    // A full buffer always holds a decision: a greeting never waits for more than it may hold.
    if (received.size() == bufferBytes) {
        auto greeting = wire::decodeGreeting(received);
        if (greeting && !*greeting) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::ipc;
    checkGreeting(std::string_view(reinterpret_cast<const char*>(data), size));
    // Small chunks, so that frames cross reads as they do on a socket. Every frame from a few
    // bytes up may have its last buffer received apart, as large ones do on a connection.
    FrameReader reader(wire::maximumBodyBytes, 512);
    reader.receiveTrailingDataApart(16);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        auto space = reader.prepare();
        const std::size_t count = std::min(space.size(), input.size());
        std::memcpy(space.data(), input.data(), count);
        reader.commit(count);
        input.remove_prefix(count);
        for (;;) {
            auto next = reader.next();
            if (!next) {
                return 0;
            }
            if (!*next) {
                break;
            }
            const std::string tail = reader.takeTail();
            const std::string body = std::string(**next) + tail;
            auto message = wire::decodeBody(**next, tail);
            // Received apart or not, a body reads as the same body read whole.
            auto whole = wire::decodeBody(body);
            if (bool(message) != bool(whole) || (message && !(*message == *whole))) {
                std::abort();
            }
            if (!message) {
                continue;
            }
            // The encoding is canonical: what decodes must encode to the same bytes.
            auto frame = wire::encodeFrame(*message);
            if (!frame || frame->substr(wire::frameHeaderBytes) != body) {
                std::abort();
            }
        }
    }
    return 0;
}
