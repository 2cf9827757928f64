/*
 * Builds the code-signing requirement texts for the broker's clients and for its core, and maps a
 * client's signing identifier to its kind. The two requirement builders follow the same path: the
 * mode text picks the form, official mode adds the Apple anchor and the team, and a bad profile
 * comes back as an error value instead of a text. Nothing is stored between calls.
 */
#include "broker/ClientCodeRequirement.h"

#include "foundation/Text.h"
#include "platform/codesign/CodeSigning.h"

namespace quorvel::broker {
namespace {

ClientCodeRequirementError invalidProfile(std::string description)
{
    return {std::move(description)};
}

} // namespace

std::string ClientCodeRequirement::allowedClientIdentifiers()
{
    // The outer parentheses matter once value() joins this with "and", which binds tighter than
    // "or": without them the anchor would apply to the first identifier alone and the team to the
    // last. An identifier added here also needs its case in clientKind().
    return R"((identifier "app.quorvel.desktop" or identifier "app.quorvel.cli" or identifier "app.quorvel.mcp-stdio"))";
}

ClientRequirementResult ClientCodeRequirement::value(std::string_view modeText,
                                                     std::string_view teamID)
{
    if (modeText == "development") {
        return allowedClientIdentifiers();
    }
    if (modeText == "official") {
        const std::string team = foundation::trimWhitespace(teamID);
        // Checked after trimming, so a team of blanks fails like an absent one, while " AB12 " is
        // pinned as "AB12".
        if (team.empty()) {
            return invalidProfile("Official broker builds require a pinned Developer Team ID.");
        }
        return "anchor apple generic and " + allowedClientIdentifiers() +
               " and certificate leaf[subject.OU] = \"" + team + "\"";
    }
    // An empty or differently cased mode, such as "Official", ends here too; there is no fallback
    // to the development form.
    return invalidProfile("Unknown Quorvel broker trust mode: " + std::string(modeText) + ".");
}

ClientRequirementResult ClientCodeRequirement::coreRequirement(std::string_view modeText,
                                                               std::string_view teamID)
{
    // A single identifier joined only by "and" needs no parentheses.
    const std::string core = R"(identifier "app.quorvel.core")";
    if (modeText == "development") {
        return core;
    }
    if (modeText == "official") {
        const std::string team = foundation::trimWhitespace(teamID);
        if (team.empty()) {
            return invalidProfile("Official broker builds require a pinned Developer Team ID.");
        }
        return "anchor apple generic and " + core + " and certificate leaf[subject.OU] = \"" +
               team + "\"";
    }
    return invalidProfile("Unknown Quorvel broker trust mode: " + std::string(modeText) + ".");
}

ClientRequirementResult ClientCodeRequirement::clientKind(std::string_view signingIdentifier)
{
    if (signingIdentifier == "app.quorvel.desktop") {
        return std::string("desktop");
    }
    if (signingIdentifier == "app.quorvel.cli") {
        return std::string("cli");
    }
    if (signingIdentifier == "app.quorvel.mcp-stdio") {
        return std::string("mcp_stdio");
    }
    // The core's own identifier is refused here as well, since it is no client kind.
    return invalidProfile("The Quorvel XPC client identifier is not allowed.");
}

ClientRequirementResult
ClientCodeRequirement::clientKind(const codesign::SigningInformation& signature)
{
    if (signature.identifier.empty()) {
        return invalidProfile("The Quorvel XPC client has no signing identifier.");
    }
    return clientKind(signature.identifier);
}

} // namespace quorvel::broker
