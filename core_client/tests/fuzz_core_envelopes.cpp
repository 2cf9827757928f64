// The response and event readers take whatever bytes the broker relays.
#include "core_client/CoreEnvelopes.h"
#include "core_client/CoreEvent.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::core_client;
    // A view, not a copy: it is used only during this call, while the fuzzer's buffer is alive.
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto response = readCoreResponse(bytes, "mac-x-1");
    // Input that does not parse is an ordinary outcome; only a parsed response goes on to be
    // encoded.
    if (response) {
        (void)response->encode();
    }
    (void)readCoreEvent(bytes);
    if (auto value = JSONValue::decode(bytes)) {
        (void)value->encode(quorvel::foundation::prettyJson);
    }
    return 0;
}
