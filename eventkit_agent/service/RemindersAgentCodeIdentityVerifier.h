#pragma once

// Checks the running code of a calling process against a requirement text. The process is held
// by pidfd (the connection's peerCode()), never named by a bare pid that could be reused.
//
// Failures: "reminders_agent_identity_denied" when the process cannot be inspected or does not
// satisfy the requirement, "reminders_agent_trust_invalid" when the requirement does not
// compile.
//
// Thread safety: stateless; callable from any thread.

#include <string_view>

#include "eventkit_agent/operations/BridgeRuntimeError.h"
#include "platform/codesign/CodeSigning.h"

namespace quorvel::eventkit::RemindersAgentCodeIdentityVerifier {

// `code` may be null (no peer to inspect).
BridgeResult<void> requireProcess(const codesign::ProcessCode* code, std::string_view requirement);

} // namespace quorvel::eventkit::RemindersAgentCodeIdentityVerifier
