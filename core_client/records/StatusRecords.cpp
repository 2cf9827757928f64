/*
 * Adds the two inbox counts, clamping at both ends.
 */
#include "core_client/records/StatusRecords.h"

#include <algorithm>
#include <limits>

namespace quorvel::core_client {

std::int64_t InboxAttentionCounts::total() const
{
    const std::int64_t approvals = std::max<std::int64_t>(pendingApprovals, 0);
    const std::int64_t updates = std::max<std::int64_t>(unreadStatusUpdates, 0);
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // Compares before adding, since signed overflow is undefined; updates is at least 0, so the
    // subtraction cannot overflow. Counts of -3 and 5 give 5.
    return approvals > largest - updates ? largest : approvals + updates;
}

} // namespace quorvel::core_client
