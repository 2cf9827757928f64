// Everything a peer sends passes the frame reader and the body decoder first.
#include "platform/ipc/FrameReader.h"
#include "platform/ipc/Message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::ipc;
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
