/*
 * Decides whether a caller may proceed by compiling the requirement text and testing the caller's
 * running code against it; a refusal comes back as an error value, success as an empty result.
 */
#include "eventkit_agent/service/RemindersAgentCodeIdentityVerifier.h"

namespace quorvel::eventkit::RemindersAgentCodeIdentityVerifier {

namespace {

BridgeRuntimeError cannotInspect()
{
    return {"reminders_agent_identity_denied",
            "The Reminders agent could not inspect the calling process."};
}

} // namespace

BridgeResult<void> requireProcess(const codesign::ProcessCode* code, std::string_view requirement)
{
    // A pid of zero or below names no single process, so it is treated like null.
    if (code == nullptr || code->pid() <= 0) {
        return cannotInspect();
    }
    auto compiled = codesign::Requirement::compile(requirement);
    if (!compiled) {
        return BridgeRuntimeError{"reminders_agent_trust_invalid",
                                  "The Reminders agent caller requirement is invalid."};
    }
    if (auto valid = code->checkValidity(*compiled); !valid) {
        // Both denials share one code; the message alone tells a failed look from a failed match.
        if (valid.error().code == "code_unavailable") {
            return cannotInspect();
        }
        return BridgeRuntimeError{"reminders_agent_identity_denied",
                                  "Only the signed Quorvel core may call the Reminders agent."};
    }
    return {};
}

} // namespace quorvel::eventkit::RemindersAgentCodeIdentityVerifier
