#pragma once

// The editable form of one operation policy of an agent profile (for one connector or one
// folder), the key that names such a policy, and the reader that takes a policy out of a state
// snapshot. The model feeds every newly installed state to the autosave object of each key.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "app/model/AppError.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app {

struct PolicyEditorKey
{
    std::string profileID;
    std::string kind; // "connector" or "root"
    std::string resourceID;

    friend auto operator<=>(const PolicyEditorKey&, const PolicyEditorKey&) = default;
};

struct InlinePolicyDraft
{
    std::set<std::string> allowed;   // the operations not denied
    std::set<std::string> approvals; // the operations that need the owner's approval
    bool rateLimitEnabled = false;
    std::int64_t rateLimitUnits = 0;
    std::int64_t rateLimitWindow = 0; // seconds

    friend bool operator==(const InlinePolicyDraft&, const InlinePolicyDraft&) = default;

    // The profile's policy for the connector (when a connector id is given) or else the folder.
    // Fails with "This profile or resource is no longer available. Reopen its settings." when the
    // profile or the resource is gone, or the profile does not hold the resource.
    static ActionResult<InlinePolicyDraft> read(const core_client::CoreState& state,
                                                const std::string& profileID,
                                                const std::optional<std::string>& connectorID,
                                                const std::optional<std::string>& rootID);
};

} // namespace quorvel::app
