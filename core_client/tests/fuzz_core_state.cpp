// The state decoder takes whatever bytes the core returns; every computed member of a decoded
// snapshot must be safe to read.
#include "core_client/CoreResults.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Keeps the reads of computed members from being optimised away.
volatile std::size_t observed;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::core_client;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto state = decodeResult<CoreState>(bytes);
    if (!state) {
        return 0;
    }
    std::size_t touched = 0;
    for (const auto& event : state->audit) {
        touched += event.id().size();
    }
    for (const auto& connector : state->connectors) {
        touched += connector.connectionCategory().size();
        touched += connectionCategoryOf(connector).size();
    }
    for (const auto& profile : state->accessProfiles) {
        touched += profile.configurationMode.isActive(std::chrono::system_clock::now());
    }
    for (const auto& occurrence : state->scheduledTaskOccurrences) {
        touched += occurrence.id().size();
    }
    touched += static_cast<std::size_t>(state->operationalCounts.deniedRequests24h() & 1);
    // The same bytes through the free-form value path must not crash either.
    if (auto value = JSONValue::decode(bytes)) {
        (void)decodeResult<CoreState>(*value);
    }
    observed = touched;
    return 0;
}
