/*
 * Makes the identity of a decoded mailbox and defines the std::hash specialisations that let
 * grants and labels serve as keys in unordered containers. Each specialisation hands the whole
 * record to recordHash, so they share one way of hashing.
 */
#include "core_client/records/ResourceGrants.h"

#include "core_client/decoding/RecordHash.h"

namespace quorvel::core_client {

void FastmailMailbox::afterDecode()
{
    // Room for both parts and the colon: "u1" and "m7" need 2 + 1 + 2 = 5 characters and give
    // "u1:m7".
    m_id.reserve(accountId.size() + 1 + mailboxId.size());
    m_id.assign(accountId);
    m_id.push_back(':');
    m_id.append(mailboxId);
}

} // namespace quorvel::core_client

using quorvel::core_client::decoding::recordHash;

std::size_t std::hash<quorvel::core_client::FastmailMailboxGrant>::operator()(
    const quorvel::core_client::FastmailMailboxGrant& grant) const noexcept
{
    // The operator is noexcept, so an exception leaving recordHash would end the program.
    return recordHash(grant);
}

std::size_t std::hash<quorvel::core_client::GmailLabelGrant>::operator()(
    const quorvel::core_client::GmailLabelGrant& grant) const noexcept
{
    return recordHash(grant);
}

std::size_t std::hash<quorvel::core_client::SlackChannelGrant>::operator()(
    const quorvel::core_client::SlackChannelGrant& grant) const noexcept
{
    return recordHash(grant);
}

std::size_t std::hash<quorvel::core_client::AppleReminderListGrant>::operator()(
    const quorvel::core_client::AppleReminderListGrant& grant) const noexcept
{
    return recordHash(grant);
}

std::size_t std::hash<quorvel::core_client::AppleCalendarGrant>::operator()(
    const quorvel::core_client::AppleCalendarGrant& grant) const noexcept
{
    return recordHash(grant);
}

std::size_t std::hash<quorvel::core_client::GmailLabel>::operator()(
    const quorvel::core_client::GmailLabel& label) const noexcept
{
    return recordHash(label);
}
