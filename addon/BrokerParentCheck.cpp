#include "addon/BrokerParentCheck.h"

#include "platform/codesign/CodeSigning.h"

#include <QuorvelTrustProfile.h>

#include <algorithm>

#include <unistd.h>

namespace quorvel::addon {
namespace {

foundation::Error failure(std::string_view text)
{
    return foundation::Error{"broker_parent_untrusted", std::string(text)};
}

// Team identifiers are ten upper-case letters and digits; anything else would be spliced into
// the requirement text as syntax.
bool isPlainTeamIdentifier(std::string_view team)
{
    return std::all_of(team.begin(), team.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

} // namespace

foundation::Result<std::string> brokerRequirementText(std::string_view trustMode,
                                                      std::string_view teamIdentifier)
{
    const std::string identifierClause =
        "identifier \"" + std::string(brokerSigningIdentifier) + "\"";
    std::string text;
    if (trustMode == "official") {
        if (teamIdentifier.empty()) {
            return failure(missingTeamIdentifierText);
        }
        if (!isPlainTeamIdentifier(teamIdentifier)) {
            return failure(invalidRequirementText);
        }
        text = "anchor apple generic and " + identifierClause +
               " and certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) + "\"";
    } else if (trustMode == "development") {
        text = identifierClause;
    } else {
        return failure(invalidTrustModeText);
    }
    if (!codesign::Requirement::compile(text)) {
        return failure(invalidRequirementText);
    }
    return text;
}

foundation::Result<void> brokerParentIsTrusted(std::string_view trustMode,
                                               std::string_view teamIdentifier)
{
    auto text = brokerRequirementText(trustMode, teamIdentifier);
    if (!text) {
        return text.error();
    }
    auto requirement = codesign::Requirement::compile(*text);
    if (!requirement) {
        return failure(invalidRequirementText);
    }
    const pid_t parent = ::getppid();
    auto code = codesign::ProcessCode::forPid(parent);
    // A parent that ended between getppid() and the pidfd leaves us re-parented: the pid we
    // hold may then be another process, so it must still be our parent now.
    if (!code || ::getppid() != parent || !code->checkValidity(*requirement)) {
        return failure(untrustedParentText);
    }
    return {};
}

foundation::Result<void> brokerParentIsTrusted()
{
    return brokerParentIsTrusted(trust_profile::trustMode, trust_profile::teamIdentifier);
}

} // namespace quorvel::addon
