#pragma once

// Whether the user let Quorvel use reminders or calendars, per entity type.

#include <optional>
#include <string_view>

namespace quorvel::eventstore {

enum class AuthorizationStatus
{
    NotDetermined,
    Restricted,
    Denied,
    FullAccess,
    WriteOnly,
};

// "not_determined", "restricted", "denied", "full_access", "write_only": the words of the
// state file.
std::string_view authorizationStatusName(AuthorizationStatus status);
std::optional<AuthorizationStatus> authorizationStatusFromName(std::string_view name);

} // namespace quorvel::eventstore
