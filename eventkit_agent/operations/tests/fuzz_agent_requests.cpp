// The agent decodes request bytes from its caller before anything else looks at them.
#include "eventkit_agent/operations/BridgeRequestDecoder.h"
#include "eventkit_agent/operations/BridgeResponseEncoder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The results are discarded: what a run looks for is a crash or a sanitizer report, not a wrong
// answer. The bytes need be neither UTF-8 nor null-terminated.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::eventkit;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A decoding error is encoded too, as it would be for a reply.
    if (auto search = BridgeRequestDecoder::searchRequest(bytes); !search) {
        (void)BridgeResponseEncoder::failure(search.error());
    }
    (void)BridgeRequestDecoder::createRequest(bytes);
    (void)BridgeRequestDecoder::completeRequest(bytes);
    (void)BridgeRequestDecoder::requestIdentifier(bytes);
    (void)BridgeResponseEncoder::failure(bytes, bytes);
    return 0;
}
