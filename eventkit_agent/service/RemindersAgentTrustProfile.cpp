/*
 * Turns the configured texts into a checked trust profile and derives the service name and
 * code-signing requirement texts from it. fromTexts maps the mode word and hands over to make,
 * which runs the checks for that mode before it calls the private constructor. coreRequirement and
 * agentRequirement supply the arguments for requirement, which assembles text without compiling
 * it; validateRequirement does the compiling. acceptsCore applies the caller rule directly to
 * signing facts instead of to a requirement text.
 */
#include "eventkit_agent/service/RemindersAgentTrustProfile.h"

#include "eventkit_agent/service/RemindersAgentConstants.h"
#include "foundation/Text.h"
#include "platform/codesign/CodeSigning.h"

namespace quorvel::eventkit {

namespace {

constexpr std::size_t maximumBuildEpochBytes = 64;
constexpr std::size_t teamIdentifierLength = 10;
constexpr std::size_t maximumIdentifierBytes = 512;

BridgeRuntimeError trustInvalid(std::string message)
{
    return {"reminders_agent_trust_invalid", std::move(message)};
}

// Explicit ranges keep the test independent of the locale and well defined for negative char
// values, unlike std::isalnum on a plain char.
bool isAsciiLetterOrDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Accepts 1 to 64 bytes of ASCII letters, digits, dots and hyphens: "54" and "1.2-b" pass, while
// "1_2" and the empty text fail.
bool isValidBuildEpoch(std::string_view epoch)
{
    if (epoch.empty() || epoch.size() > maximumBuildEpochBytes) {
        return false;
    }
    for (char c : epoch) {
        if (!isAsciiLetterOrDigit(c) && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

// Upper case only: "ABCDE12345" passes, "abcde12345" fails at its first letter, and a text of nine
// characters fails on length.
bool isValidTeamIdentifier(std::string_view team)
{
    if (team.size() != teamIdentifierLength) {
        return false;
    }
    for (char c : team) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

std::string inQuotes(std::string_view text)
{
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    result += text;
    result += '"';
    return result;
}

} // namespace

std::string_view trustModeText(RemindersAgentTrustMode mode)
{
    return mode == RemindersAgentTrustMode::Official ? "official" : "development";
}

BridgeResult<RemindersAgentTrustProfile> RemindersAgentTrustProfile::fromTexts(
    std::string_view mode, std::string_view expectedTeamIdentifier, std::string_view buildEpoch)
{
    if (mode == "official") {
        return make(RemindersAgentTrustMode::Official, expectedTeamIdentifier, buildEpoch);
    }
    if (mode == "development") {
        return make(RemindersAgentTrustMode::Development, expectedTeamIdentifier, buildEpoch);
    }
    return trustInvalid("The compiled Reminders agent trust mode is invalid.");
}

BridgeResult<RemindersAgentTrustProfile>
RemindersAgentTrustProfile::make(RemindersAgentTrustMode mode,
                                 std::string_view expectedTeamIdentifier,
                                 std::string_view buildEpoch)
{
    std::string team = foundation::trimWhitespace(expectedTeamIdentifier);
    std::string epoch = foundation::trimWhitespace(buildEpoch);
    if (mode == RemindersAgentTrustMode::Development) {
        // The text is already trimmed, so a team identifier made of blanks counts as absent here.
        if (!team.empty()) {
            return trustInvalid(
                "Development Reminders agent builds must not contain an official Team ID.");
        }
        if (!isValidBuildEpoch(epoch)) {
            return trustInvalid("The Reminders agent build epoch is invalid.");
        }
    } else {
        if (!isValidTeamIdentifier(team)) {
            return trustInvalid(
                "Official Reminders agent builds require a pinned Developer Team ID.");
        }
        // The word "development" would pass the character check, so official builds have to refuse
        // it by name.
        if (!isValidBuildEpoch(epoch) || epoch == "development") {
            return trustInvalid("The Reminders agent build epoch is invalid.");
        }
    }
    return RemindersAgentTrustProfile(mode, std::move(team), std::move(epoch));
}

std::string_view RemindersAgentTrustProfile::serviceName() const
{
    return m_mode == RemindersAgentTrustMode::Official ? remindersAgentOfficialServiceName
                                                       : remindersAgentDevelopmentServiceName;
}

// Builds the text clause by clause. In development mode, identifier a.b with package type APPL
// gives: identifier "a.b" and info[CFBundlePackageType] = "APPL". Official mode puts the anchor
// clause in front and adds the team clause before the package type.
BridgeResult<std::string>
RemindersAgentTrustProfile::requirement(std::string_view identifier,
                                        std::optional<std::string_view> packageType) const
{
    if (identifier.empty() || identifier.size() > maximumIdentifierBytes) {
        return trustInvalid("The Reminders agent code identifier is invalid.");
    }
    std::string text;
    if (m_mode == RemindersAgentTrustMode::Official) {
        // The anchor clause demands a certificate chain that ends at Apple's root, and the leaf's
        // OU field holds the team identifier. The identifier alone would not tell who signed the
        // code.
        text = "anchor apple generic and identifier " + inQuotes(identifier) +
               " and certificate leaf[subject.OU] = " + inQuotes(m_expectedTeamIdentifier);
    } else {
        text = "identifier " + inQuotes(identifier);
    }
    if (packageType) {
        text += " and info[CFBundlePackageType] = " + inQuotes(*packageType);
    }
    return text;
}

// The core is asked for no package type, whereas agentRequirement adds that clause for the agent.
BridgeResult<std::string> RemindersAgentTrustProfile::coreRequirement() const
{
    return requirement(remindersAgentCoreIdentifier, std::nullopt);
}

BridgeResult<std::string> RemindersAgentTrustProfile::agentRequirement() const
{
    return requirement(serviceName(), remindersAgentPackageType);
}

BridgeResult<void> RemindersAgentTrustProfile::validateRequirement(std::string_view text)
{
    // The compiled requirement is dropped; just the fact that it compiled matters here.
    if (!codesign::Requirement::compile(text)) {
        return trustInvalid("The Reminders agent code-signing requirement is invalid.");
    }
    return {};
}

bool RemindersAgentTrustProfile::acceptsCore(std::optional<std::string_view> identifier,
                                             std::optional<std::string_view> teamIdentifier,
                                             bool appleGenericAnchor) const
{
    // The identifier must be present and equal in both modes; development mode then looks at
    // nothing else.
    if (!identifier || *identifier != remindersAgentCoreIdentifier) {
        return false;
    }
    if (m_mode == RemindersAgentTrustMode::Development) {
        return true;
    }
    // A missing team identifier is a refusal, tested before it is dereferenced. A matching team
    // without the anchor is refused too.
    return teamIdentifier && *teamIdentifier == m_expectedTeamIdentifier && appleGenericAnchor;
}

} // namespace quorvel::eventkit
