#pragma once

// A configured connection to something outside the Mac's folders (a built-in service, a
// declared HTTP service, an MCP server, a PostgreSQL database, an SSH host, an Apple app) and
// its companions. The core sends them in the snapshot; the app never builds or changes one.
// Every key is the field's name; kinds, schemes and states are the core's words, kept as text.
// None of these records carries a secret: secrets are named by reference and reported by flags.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "core_client/records/ConnectionConfigurations.h"
#include "core_client/records/DeclarativeHTTPRecords.h"
#include "core_client/records/ResourceGrants.h"

namespace quorvel::core_client {

struct ConnectorAuth
{
    std::string type;
    std::optional<std::string> secretRef; // a reference to the stored secret, never the secret
};
BOOST_DESCRIBE_STRUCT(ConnectorAuth, (), (type, secretRef))

// The resource grants; an absent list and an empty list are told apart.
struct ConnectorConstraints
{
    std::optional<std::vector<FastmailMailboxGrant>> fastmailMailboxes;
    std::optional<std::vector<GmailLabelGrant>> gmailLabels;
    std::optional<std::vector<SlackChannelGrant>> slackChannels;
    std::optional<std::vector<AppleReminderListGrant>> appleReminderLists;
    std::optional<std::vector<AppleCalendarGrant>> appleCalendars;
};
BOOST_DESCRIBE_STRUCT(ConnectorConstraints, (),
                      (fastmailMailboxes, gmailLabels, slackChannels, appleReminderLists,
                       appleCalendars))

// An operation a connector offers, and the element of the snapshot's filesystem operations.
// Identity in lists: `id`.
struct OperationDefinition
{
    std::string id;
    std::string description;
    std::string capability;
    std::optional<std::string> category;
    std::string sensitivity;
    std::optional<std::vector<std::string>> rootTypes; // filesystem operations

    friend bool operator==(const OperationDefinition&, const OperationDefinition&) = default;
};
BOOST_DESCRIBE_STRUCT(OperationDefinition, (),
                      (id, description, capability, category, sensitivity, rootTypes))

// An entry of a connector's operation catalogue. Identity in lists: `id`.
struct ConnectorOperation
{
    std::string id;
    std::string title;
    std::string description;
    std::string capability;
    std::string category;
    std::string sensitivity;
    bool connectorAllowed = false;
    bool approvalDefault = false;
};
BOOST_DESCRIBE_STRUCT(ConnectorOperation, (),
                      (id, title, description, capability, category, sensitivity, connectorAllowed,
                       approvalDefault))

// The OAuth client settings the owner entered.
struct OAuthApp
{
    std::optional<std::string> clientId;
    std::optional<std::string> clientSecretRef;
    std::optional<std::string> redirectUri;
    std::optional<std::string> updatedAt;
};
BOOST_DESCRIBE_STRUCT(OAuthApp, (), (clientId, clientSecretRef, redirectUri, updatedAt))

// The core's verdict on those settings.
struct OAuthAppStatus
{
    std::string provider;
    std::string connectorId;
    std::optional<std::string> clientId;
    std::optional<std::string> redirectUri;
    bool clientSecretConfigured = false;
    bool clientSecretMissing = false;
    bool configured = false;
    std::vector<std::string> missingFields;
    std::optional<std::string> updatedAt;
};
BOOST_DESCRIBE_STRUCT(OAuthAppStatus, (),
                      (provider, connectorId, clientId, redirectUri, clientSecretConfigured,
                       clientSecretMissing, configured, missingFields, updatedAt))

// Identity in lists: `id`. Decoding ties no kind-specific block to `manifestId`.
//
// The connection category is worked out when the record is decoded (afterDecode); a connector
// built or changed by hand must call afterDecode() again.
struct Connector
{
    std::optional<std::string> logoId;
    std::optional<std::string> deprecationNotice;
    std::string id;
    std::string name;
    std::string runtime;    // "native" is told apart
    std::string manifestId; // the connector kind, such as "mcp-server" or "ssh"
    std::optional<std::string> ownerAccessProfileId;
    std::optional<std::string> displayCategory; // only "online" and "localApps" are honoured
    ConnectorAuth auth;
    std::optional<DeclarativeHTTPConfig> declarativeHttp;
    std::optional<MCPConnectorConfig> mcp;
    std::optional<std::string> mcpReviewFingerprint;
    std::optional<PostgresConnectorConfig> postgresql;
    std::optional<SSHConnectorConfig> ssh;
    std::optional<OAuthApp> oauthApp;
    std::optional<OAuthAppStatus> oauthAppStatus;
    std::string operationPresetId;
    std::vector<std::string> allowedOperations;
    ConnectorConstraints constraints;
    std::optional<std::string> setupStatus;
    bool requiresSecret = false;
    bool hasSecret = false;
    std::vector<OperationDefinition> operations;
    std::vector<ConnectorOperation> operationCatalog;
    std::string createdAt;
    std::string updatedAt; // sent back as the expected revision when a change is saved

    // "online" or "localApps": the owner's choice when it is one of the two; Apple apps, local
    // programs and MCP servers on a loopback address are local apps; everything else is online.
    std::string_view connectionCategory() const { return m_connectionCategory; }

    void afterDecode();

private:
    std::string_view m_connectionCategory = "online";
};
BOOST_DESCRIBE_STRUCT(Connector, (),
                      (logoId, deprecationNotice, id, name, runtime, manifestId,
                       ownerAccessProfileId, displayCategory, auth, declarativeHttp, mcp,
                       mcpReviewFingerprint, postgresql, ssh, oauthApp, oauthAppStatus,
                       operationPresetId, allowedOperations, constraints, setupStatus,
                       requiresSecret, hasSecret, operations, operationCatalog, createdAt,
                       updatedAt))

// The category rule on its own, for a connector's fields as decoded.
std::string_view connectionCategoryOf(const Connector& connector);

} // namespace quorvel::core_client

template <> struct std::hash<quorvel::core_client::OperationDefinition>
{
    std::size_t
    operator()(const quorvel::core_client::OperationDefinition& operation) const noexcept;
};
