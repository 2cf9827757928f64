#pragma once

// Whom the agent serves, fixed when it is built: the trust mode, the maker's team identifier
// (official builds) and the build epoch its client must present in the handshake. From these
// come the agent's service name and the code-signing requirement texts for its caller (the
// signed core) and for the agent itself (what the core's addon demands of it).
//
// Official mode: peers must chain to the anchor and carry the pinned team identifier.
// Development mode: peers are told apart by signing identifier only, and no team identifier may
// be configured. Every failure is "reminders_agent_trust_invalid".
//
// Thread safety: an immutable value.

#include <optional>
#include <string>
#include <string_view>

#include "eventkit_agent/operations/BridgeRuntimeError.h"

namespace quorvel::eventkit {

enum class RemindersAgentTrustMode
{
    Official,
    Development,
};

std::string_view trustModeText(RemindersAgentTrustMode mode);

class RemindersAgentTrustProfile final
{
public:
    // The mode text must be exactly "official" or "development".
    static BridgeResult<RemindersAgentTrustProfile>
    fromTexts(std::string_view mode, std::string_view expectedTeamIdentifier,
              std::string_view buildEpoch);
    // Trims the team identifier and the build epoch, then validates them for the mode.
    static BridgeResult<RemindersAgentTrustProfile> make(RemindersAgentTrustMode mode,
                                                         std::string_view expectedTeamIdentifier,
                                                         std::string_view buildEpoch);

    RemindersAgentTrustMode mode() const { return m_mode; }
    const std::string& expectedTeamIdentifier() const { return m_expectedTeamIdentifier; }
    const std::string& buildEpoch() const { return m_buildEpoch; }
    // The mach service name, which is also the agent's signing identifier and launchd label.
    std::string_view serviceName() const;
    std::string_view codeIdentifier() const { return serviceName(); }

    // The requirement text for a peer with this signing identifier (1 to 512 bytes, taken as
    // it is), with an optional package-type clause.
    BridgeResult<std::string> requirement(std::string_view identifier,
                                          std::optional<std::string_view> packageType) const;
    // What the agent demands of its caller.
    BridgeResult<std::string> coreRequirement() const;
    // What the agent's client demands of the agent.
    BridgeResult<std::string> agentRequirement() const;
    // Whether the text compiles in the requirement language.
    static BridgeResult<void> validateRequirement(std::string_view text);

    // The caller rule over signing facts already known and verified.
    bool acceptsCore(std::optional<std::string_view> identifier,
                     std::optional<std::string_view> teamIdentifier, bool appleGenericAnchor) const;

    friend bool operator==(const RemindersAgentTrustProfile&,
                           const RemindersAgentTrustProfile&) = default;

private:
    RemindersAgentTrustProfile(RemindersAgentTrustMode mode, std::string team, std::string epoch)
        : m_mode(mode), m_expectedTeamIdentifier(std::move(team)), m_buildEpoch(std::move(epoch))
    {}

    RemindersAgentTrustMode m_mode;
    std::string m_expectedTeamIdentifier;
    std::string m_buildEpoch;
};

} // namespace quorvel::eventkit
