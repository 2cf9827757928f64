#pragma once

// The resources a connector may reach (grants, which the screens also build and send back) and
// the discovery results from which the owner picks them. Every key is the field's name except
// FastmailMailbox::mailboxId, which is read from "id" and from no other key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "core_client/decoding/RecordTraits.h"

namespace quorvel::core_client {

struct FastmailMailboxGrant
{
    static constexpr bool isEncodable = true;

    std::string accountId;
    std::string mailboxId;

    friend bool operator==(const FastmailMailboxGrant&, const FastmailMailboxGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(FastmailMailboxGrant, (), (accountId, mailboxId))

struct GmailLabelGrant
{
    static constexpr bool isEncodable = true;

    std::string labelId;

    friend bool operator==(const GmailLabelGrant&, const GmailLabelGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(GmailLabelGrant, (), (labelId))

// An absent team is left out when encoded and equals only an absent team.
struct SlackChannelGrant
{
    static constexpr bool isEncodable = true;

    std::optional<std::string> teamId;
    std::string channelId;

    friend bool operator==(const SlackChannelGrant&, const SlackChannelGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(SlackChannelGrant, (), (teamId, channelId))

struct AppleReminderListGrant
{
    static constexpr bool isEncodable = true;

    std::string listId;

    friend bool operator==(const AppleReminderListGrant&, const AppleReminderListGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(AppleReminderListGrant, (), (listId))

struct AppleCalendarGrant
{
    static constexpr bool isEncodable = true;

    std::string calendarId;

    friend bool operator==(const AppleCalendarGrant&, const AppleCalendarGrant&) = default;
};
BOOST_DESCRIBE_STRUCT(AppleCalendarGrant, (), (calendarId))

// A result of "connector.discoverFastmailMailboxes".
//
// Its identity is made when the record is decoded (afterDecode); one built or changed by hand
// must call afterDecode() again.
struct FastmailMailbox
{
    static constexpr std::array<decoding::KeyOverride, 1> jsonKeyOverrides{{{"mailboxId", "id"}}};

    std::string accountId;
    std::optional<std::string> accountName;
    std::string mailboxId;
    std::string name;
    std::string path;

    // `accountId` + ":" + `mailboxId`, joined as they are; never parsed back.
    const std::string& id() const { return m_id; }

    void afterDecode();

private:
    std::string m_id;
};
BOOST_DESCRIBE_STRUCT(FastmailMailbox, (), (accountId, accountName, mailboxId, name, path))

// A result of "connector.discoverGmailLabels". Identity in lists: `id`.
struct GmailLabel
{
    std::string id;
    std::string name;
    std::optional<std::string> type;

    friend bool operator==(const GmailLabel&, const GmailLabel&) = default;
};
BOOST_DESCRIBE_STRUCT(GmailLabel, (), (id, name, type))

// A result of "connector.discoverSlackConversations". Identity in lists: `id`.
struct SlackConversation
{
    std::string id;
    std::optional<std::string> name;
    std::optional<bool> isPrivate;
    std::optional<bool> isArchived;
    std::optional<bool> isMember;
    std::optional<std::int64_t> numMembers;
    std::optional<std::string> topic;
    std::optional<std::string> purpose;
};
BOOST_DESCRIBE_STRUCT(SlackConversation, (),
                      (id, name, isPrivate, isArchived, isMember, numMembers, topic, purpose))

// A reminder list, or a calendar when calendar discovery returns it. Identity in lists: `id`.
struct AppleReminderList
{
    std::string id;
    std::string title;
    std::optional<std::string> sourceTitle;
    bool allowsContentModifications = false;
    bool isDefault = false;
};
BOOST_DESCRIBE_STRUCT(AppleReminderList, (),
                      (id, title, sourceTitle, allowsContentModifications, isDefault))

// The answer of "connector.appleAuthorizationStatus" and of the two access requests.
// `status` words the screens tell apart: "authorized" and "full_access" (enabled), "denied" and
// "write_only" (full access must be enabled in settings), "restricted"; any other is none.
struct AppleRemindersAuthorizationStatus
{
    std::string status;
    bool granted = false;

    friend bool operator==(const AppleRemindersAuthorizationStatus&,
                           const AppleRemindersAuthorizationStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(AppleRemindersAuthorizationStatus, (), (status, granted))

} // namespace quorvel::core_client

template <> struct std::hash<quorvel::core_client::FastmailMailboxGrant>
{
    std::size_t operator()(const quorvel::core_client::FastmailMailboxGrant& grant) const noexcept;
};

template <> struct std::hash<quorvel::core_client::GmailLabelGrant>
{
    std::size_t operator()(const quorvel::core_client::GmailLabelGrant& grant) const noexcept;
};

template <> struct std::hash<quorvel::core_client::SlackChannelGrant>
{
    std::size_t operator()(const quorvel::core_client::SlackChannelGrant& grant) const noexcept;
};

template <> struct std::hash<quorvel::core_client::AppleReminderListGrant>
{
    std::size_t
    operator()(const quorvel::core_client::AppleReminderListGrant& grant) const noexcept;
};

template <> struct std::hash<quorvel::core_client::AppleCalendarGrant>
{
    std::size_t operator()(const quorvel::core_client::AppleCalendarGrant& grant) const noexcept;
};

template <> struct std::hash<quorvel::core_client::GmailLabel>
{
    std::size_t operator()(const quorvel::core_client::GmailLabel& label) const noexcept;
};
