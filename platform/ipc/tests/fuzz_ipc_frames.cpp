// Everything a peer sends passes the frame reader and the body decoder first.
#include "platform/ipc/FrameReader.h"
#include "platform/ipc/Message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::ipc;
    // Small chunks, so that frames cross reads as they do on a socket.
    FrameReader reader(wire::maximumBodyBytes, 512);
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
            auto message = wire::decodeBody(**next);
            if (!message) {
                continue;
            }
            // The encoding is canonical: what decodes must encode to the same bytes.
            auto frame = wire::encodeFrame(*message);
            if (!frame || frame->substr(wire::frameHeaderBytes) != **next) {
                std::abort();
            }
        }
    }
    return 0;
}
