/*
 * Builds an occurrence's identity text from its task and time, and hashes a relation through the
 * shared recordHash.
 */
#include "core_client/records/OperationalRecords.h"

#include "core_client/decoding/RecordHash.h"

namespace quorvel::core_client {

void ScheduledTaskOccurrence::afterDecode()
{
    m_id.reserve(taskId.size() + 1 + scheduledFor.size());
    // assign replaces the earlier text, so calling this again after a change does not pile
    // identities up.
    m_id.assign(taskId);
    m_id.push_back(':');
    m_id.append(scheduledFor);
}

} // namespace quorvel::core_client

std::size_t std::hash<quorvel::core_client::StatusUpdateRelation>::operator()(
    const quorvel::core_client::StatusUpdateRelation& relation) const noexcept
{
    return quorvel::core_client::decoding::recordHash(relation);
}
