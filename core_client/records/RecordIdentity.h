#pragma once

// The identity that keeps a listed record's row from one snapshot to the next. Identities
// restore a selection; they never merge rows, and two rows may share one.

#include <concepts>
#include <string>

#include "core_client/records/AccessRecords.h"

namespace quorvel::core_client {

// Records whose identity is their `id` field.
template <typename T>
requires requires(const T& record)
{
    {
        record.id
        } -> std::convertible_to<const std::string&>;
}
const std::string& identity(const T& record)
{
    return record.id;
}

// Records whose identity is computed: id() (audit events, occurrences, mailboxes, MCP tools,
// declared operations).
template <typename T>
requires requires(const T& record)
{
    {
        record.id()
        } -> std::convertible_to<const std::string&>;
}
const std::string& identity(const T& record)
{
    return record.id();
}

inline const std::string& identity(const ConnectorPolicy& policy)
{
    return policy.connectorId;
}

inline const std::string& identity(const RootPolicy& policy)
{
    return policy.rootId;
}

} // namespace quorvel::core_client
