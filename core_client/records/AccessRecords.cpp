#include "core_client/records/AccessRecords.h"

#include "core_client/decoding/RecordHash.h"
#include "foundation/Iso8601.h"

namespace quorvel::core_client {

bool ConfigurationMode::isManual() const
{
    return expirationMode && *expirationMode == "manual";
}

// Computed on each call rather than cached: it depends on `at`, and parsing one date-time
// costs less than keeping a cache in step with the fields.
bool ConfigurationMode::isActive(std::chrono::system_clock::time_point at) const
{
    if (!enabled) {
        return false;
    }
    if (isManual()) {
        return true;
    }
    if (!expiresAt) {
        return false;
    }
    // One parser takes both the form with fractional seconds and the form without.
    const auto expiry = foundation::parseRfc3339(*expiresAt);
    // Compared in whole microseconds: the clock's nanoseconds reach only the years 1678 to 2261,
    // so bringing an expiry in the years 0000 to 9999 to them could overflow, while bringing the
    // clock to microseconds cannot. The expiry is whole microseconds, so flooring `at` keeps the
    // answer exact.
    return expiry && *expiry > std::chrono::floor<std::chrono::microseconds>(at);
}

} // namespace quorvel::core_client

std::size_t std::hash<quorvel::core_client::Root>::operator()(
    const quorvel::core_client::Root& root) const noexcept
{
    return quorvel::core_client::decoding::recordHash(root);
}

std::size_t std::hash<quorvel::core_client::Workspace>::operator()(
    const quorvel::core_client::Workspace& workspace) const noexcept
{
    return quorvel::core_client::decoding::recordHash(workspace);
}
