/*
 * Builds the editable draft of one policy from a state snapshot. The profile is looked up first,
 * then the connector or folder, and a resource that is absent or not granted ends in the same
 * error. The state stores denied operations while the draft holds allowed ones, so each reader
 * starts from the operations the resource offers and takes the denied ones away. Where the profile
 * has no policy for the resource, defaults fill the draft, and these differ between connectors and
 * folders.
 */
#include "app/model/InlinePolicyDraft.h"

#include <algorithm>

namespace quorvel::app {

namespace {

using core_client::CoreState;
using core_client::RateLimit;

AppError unavailable()
{
    return AppError::other(
        QStringLiteral("This profile or resource is no longer available. Reopen its settings."));
}

// Returns a pointer into the range, or null when nothing matches. The range must outlive the
// pointer, so pass a part of the snapshot and not a temporary.
template <typename Range, typename Predicate>
auto firstWhere(const Range& range, Predicate predicate) -> decltype(&*range.begin())
{
    auto found = std::find_if(range.begin(), range.end(), predicate);
    return found == range.end() ? nullptr : &*found;
}

bool contains(const std::vector<std::string>& values, const std::string& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

InlinePolicyDraft withRateLimit(InlinePolicyDraft draft, const RateLimit& rateLimit)
{
    draft.rateLimitEnabled = rateLimit.enabled;
    draft.rateLimitUnits = rateLimit.units;
    draft.rateLimitWindow = rateLimit.windowSeconds;
    return draft;
}

ActionResult<InlinePolicyDraft> readConnector(const CoreState& state,
                                              const core_client::AccessProfile& profile,
                                              const std::string& connectorID)
{
    const auto* connector = firstWhere(
        state.connectors, [&](const core_client::Connector& c) { return c.id == connectorID; });
    if (!connector) {
        return unavailable();
    }
    // SSH connections are reached through their own credentials and need no grant.
    const bool isSsh = connector->runtime == "ssh";
    if (!isSsh && !contains(profile.connectorIds, connector->id)) {
        return unavailable();
    }
    std::set<std::string> operations;
    std::set<std::string> approvalDefaults;
    for (const auto& operation : connector->operationCatalog) {
        // Operations the connector does not allow are left out here, so they cannot appear in
        // `allowed` even when no policy denies them.
        if (!operation.connectorAllowed) {
            continue;
        }
        operations.insert(operation.id);
        if (operation.approvalDefault) {
            approvalDefaults.insert(operation.id);
        }
    }
    auto matches = [&](const core_client::ConnectorPolicy& p) {
        return p.connectorId == connector->id;
    };
    const auto* policy = firstWhere(profile.connectorOperationPolicies, matches);
    // A policy in connectorOperationPolicies wins; the profile's policy drafts are consulted only
    // for SSH connectors without one.
    if (!policy && isSsh && profile.connectorPolicyDrafts) {
        policy = firstWhere(*profile.connectorPolicyDrafts, matches);
    }

    InlinePolicyDraft draft;
    std::set<std::string> denied;
    if (policy) {
        // Without a policy, this connector starts with its approval-default operations denied.
        // Given list, create and delete, the last two with approvalDefault, `allowed` is {list}
        // and `approvals` is {create, delete}; another connector would start with all three
        // allowed.
        denied.insert(policy->deniedOperations.begin(), policy->deniedOperations.end());
    } else if (connector->manifestId == "apple-calendar-eventkit") {
        denied = approvalDefaults;
    }
    // set_difference() needs both inputs sorted, which std::set guarantees. A denied id that the
    // catalog no longer offers simply has no effect.
    std::set_difference(operations.begin(), operations.end(), denied.begin(), denied.end(),
                        std::inserter(draft.allowed, draft.allowed.end()));
    if (policy) {
        // Approvals are copied as stored, without checking them against the catalog or the denied
        // set, so an operation can be in `approvals` and not in `allowed`.
        draft.approvals.insert(policy->approvalRequiredOperations.begin(),
                               policy->approvalRequiredOperations.end());
    } else {
        draft.approvals = approvalDefaults;
    }
    return withRateLimit(std::move(draft),
                         policy ? policy->rateLimit : state.rateLimitDefaults.connector);
}

ActionResult<InlinePolicyDraft> readRoot(const CoreState& state,
                                         const core_client::AccessProfile& profile,
                                         const std::optional<std::string>& rootID)
{
    // The profile must list the folder; there is no exception like the one for SSH connectors.
    if (!rootID || !contains(profile.rootIds, *rootID)) {
        return unavailable();
    }
    const auto* root =
        firstWhere(state.roots, [&](const core_client::Root& r) { return r.id == *rootID; });
    if (!root) {
        return unavailable();
    }
    const auto* policy =
        firstWhere(profile.rootOperationPolicies,
                   [&](const core_client::RootPolicy& p) { return p.rootId == *rootID; });
    InlinePolicyDraft draft;
    for (const auto& operation : state.filesystemOperations) {
        // An operation with no root types, or an empty list of them, applies to folders of every
        // type.
        const bool applies = !operation.rootTypes || operation.rootTypes->empty() ||
                             contains(*operation.rootTypes, root->type);
        if (applies && !(policy && contains(policy->deniedOperations, operation.id))) {
            draft.allowed.insert(operation.id);
        }
    }
    // A folder without a policy starts with no approvals, unlike a connector, which takes its
    // catalog's defaults.
    if (policy) {
        draft.approvals.insert(policy->approvalRequiredOperations.begin(),
                               policy->approvalRequiredOperations.end());
    }
    return withRateLimit(std::move(draft),
                         policy ? policy->rateLimit : state.rateLimitDefaults.root);
}

} // namespace

ActionResult<InlinePolicyDraft>
InlinePolicyDraft::read(const CoreState& state, const std::string& profileID,
                        const std::optional<std::string>& connectorID,
                        const std::optional<std::string>& rootID)
{
    const auto* profile =
        firstWhere(state.accessProfiles,
                   [&](const core_client::AccessProfile& p) { return p.id == profileID; });
    if (!profile) {
        return unavailable();
    }
    if (connectorID) {
        return readConnector(state, *profile, *connectorID);
    }
    return readRoot(state, *profile, rootID);
}

} // namespace quorvel::app
