#pragma once

// Whether the process that started this one is the signed core broker.
//
// Inside the core, the addon serves the state-integrity record and the calendar agent only to a
// process whose parent satisfies the broker's code-signing requirement, built from the trust
// profile compiled into the addon. The check runs afresh on every guarded call: a core whose
// broker has gone has another parent from then on, and nothing is remembered between calls.
//
// Errors carry, as their message, the sentence the guarded JavaScript functions throw.
//
// Threads: the functions hold no state and may be called from any thread; the check blocks
// while it hashes the parent's executable.

#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace quorvel::addon {

inline constexpr std::string_view brokerSigningIdentifier = "app.quorvel.core-broker";

inline constexpr std::string_view missingTeamIdentifierText =
    "Official core builds require a pinned Developer Team ID.";
inline constexpr std::string_view invalidTrustModeText =
    "The Quorvel core broker trust mode is invalid.";
inline constexpr std::string_view invalidRequirementText =
    "The Quorvel core broker code requirement is invalid.";
inline constexpr std::string_view untrustedParentText =
    "quorvel-core was not launched by the signed Quorvel XPC broker.";
inline constexpr std::string_view verificationFailedText =
    "quorvel-core broker verification failed.";

// The requirement the broker's signature must satisfy under a trust profile: in official mode
// the anchor, the identifier and the team; in development mode the identifier alone. The text
// is compiled once here, so a returned text always compiles.
foundation::Result<std::string> brokerRequirementText(std::string_view trustMode,
                                                      std::string_view teamIdentifier);

// Checks the parent process (read now, held by pidfd while its running executable is hashed
// and verified) against brokerRequirementText.
foundation::Result<void> brokerParentIsTrusted(std::string_view trustMode,
                                               std::string_view teamIdentifier);

// The same, with the trust profile compiled into this build.
foundation::Result<void> brokerParentIsTrusted();

} // namespace quorvel::addon
