/*
 * Translates between authorization statuses and the state file's words by a linear search of one
 * shared table, so both directions agree by construction.
 */
#include "platform/eventstore/AuthorizationStatus.h"

#include <array>

namespace quorvel::eventstore {

namespace {

struct StatusName
{
    AuthorizationStatus status;
    std::string_view name;
};

constexpr std::array<StatusName, 5> statusNames{{
    {AuthorizationStatus::NotDetermined, "not_determined"},
    {AuthorizationStatus::Restricted, "restricted"},
    {AuthorizationStatus::Denied, "denied"},
    {AuthorizationStatus::FullAccess, "full_access"},
    {AuthorizationStatus::WriteOnly, "write_only"},
}};

} // namespace

std::string_view authorizationStatusName(AuthorizationStatus status)
{
    for (const auto& entry : statusNames) {
        if (entry.status == status) {
            return entry.name;
        }
    }
    // Reached only by a value outside the table; it reads as undecided, not as a grant.
    return "not_determined";
}

std::optional<AuthorizationStatus> authorizationStatusFromName(std::string_view name)
{
    for (const auto& entry : statusNames) {
        if (entry.name == name) {
            return entry.status;
        }
    }
    // The match is exact: "Denied" or an empty word gives no status.
    return std::nullopt;
}

} // namespace quorvel::eventstore
