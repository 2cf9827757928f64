#pragma once

// One entry of the core's access log: a request that reached the core, whether it was allowed
// or denied, and what it touched. Every key is the field's name; the keys inside `metadata` stay
// exactly as the core sent them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "core_client/JSONValue.h"

namespace quorvel::core_client {

// Identity in lists: id(). Rows are never merged by identity: two events with the same
// identity (an empty `eventId`, or equal content without one) stay two rows.
struct AuditEvent
{
    std::optional<std::string> eventId;
    std::string timestamp;
    std::string actor;
    std::string interface; // such as "mcp"
    std::string action;    // such as "approval_request_create"
    std::optional<std::string> rootId;
    std::optional<std::string> requestedPath;
    std::optional<std::string> resolvedPath;
    std::string allowedOrDenied; // "allowed" or "denied"
    std::optional<std::int64_t> bytesReturned;
    std::optional<std::int64_t> bytesWritten;
    std::optional<std::string> denialReason;
    std::optional<std::string> connectorId;
    std::optional<std::string> operationId;
    std::optional<std::string> resourceId;
    std::optional<std::string> accessProfileId;
    std::optional<std::string> accessCredentialId;
    std::optional<JSONValue::Object> metadata;

    // `eventId` when present, even when it is empty; otherwise "legacy-" and the SHA-256 of the
    // event's content, the same for the same content on every launch. Made when the record is
    // decoded (afterDecode); an event built or changed by hand must call afterDecode() again.
    const std::string& id() const { return m_id; }

    void afterDecode();

private:
    std::string m_id;
};
BOOST_DESCRIBE_STRUCT(AuditEvent, (),
                      (eventId, timestamp, actor, interface, action, rootId, requestedPath,
                       resolvedPath, allowedOrDenied, bytesReturned, bytesWritten, denialReason,
                       connectorId, operationId, resourceId, accessProfileId, accessCredentialId,
                       metadata))

namespace detail {

// The sixteen scalar fields in their fixed order, integers as decimal text.
using LegacyAuditStrings = std::array<std::optional<std::string_view>, 16>;

// The bytes that the legacy identifier hashes: each text prefixed by its UTF-8 length and ":",
// joined by "|", then "|", the length of the metadata bytes, ":", and those bytes (the map as
// compact JSON with sorted keys and "/" escaped; none when absent or unwritable).
std::string legacyAuditPreimage(const LegacyAuditStrings& strings,
                                const JSONValue::Object* metadata);

// "legacy-" and 64 lower-case hexadecimal digits. Never fails.
std::string legacyAuditIdentifier(const LegacyAuditStrings& strings,
                                  const JSONValue::Object* metadata);

} // namespace detail

} // namespace quorvel::core_client
