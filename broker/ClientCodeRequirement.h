#pragma once

// Who may talk to the broker: the requirement text every client must satisfy, built from the
// compiled trust profile, and the client kind each allowed signing identifier stands for.

#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace quorvel::codesign {
struct SigningInformation;
} // namespace quorvel::codesign

namespace quorvel::broker {

// The one failure of the requirement logic: an invalid profile or client, with its description.
struct ClientCodeRequirementError
{
    std::string description;
    friend bool operator==(const ClientCodeRequirementError&,
                           const ClientCodeRequirementError&) = default;
};

using ClientRequirementResult = foundation::Result<std::string, ClientCodeRequirementError>;

struct ClientCodeRequirement
{
    // (identifier "app.quorvel.desktop" or identifier "app.quorvel.cli" or identifier
    // "app.quorvel.mcp-stdio")
    static std::string allowedClientIdentifiers();

    // The requirement for a trust mode ("development" or "official", compared exactly) and the
    // expected team identifier (trimmed; required in official mode, ignored in development).
    static ClientRequirementResult value(std::string_view modeText, std::string_view teamID);

    // What the core the broker starts must satisfy before it is told anything: the core's
    // identifier, and in official mode the anchor and the pinned team as for clients.
    static ClientRequirementResult coreRequirement(std::string_view modeText,
                                                   std::string_view teamID);

    // "desktop", "cli" or "mcp_stdio" for the three allowed signing identifiers.
    static ClientRequirementResult clientKind(std::string_view signingIdentifier);

    // The client kind of a verified signature: the one that satisfied the requirement, so that
    // trust and kind come from one reading.
    static ClientRequirementResult clientKind(const codesign::SigningInformation& signature);
};

} // namespace quorvel::broker
