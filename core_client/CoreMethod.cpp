/*
 * Keeps one table that ties each core method to its name on the wire and the seconds a call waits
 * for its reply. A method's enum value is its row number, so looking up by method is plain
 * indexing, while looking up by name searches the rows. Two compile-time checks guard the size and
 * the order that the indexing needs. allCoreMethods hands out a second array, built from the table
 * by the compiler. Requests, the capabilities check and the generated CommonJS module draw on
 * these functions, so a changed name reaches all three.
 */
#include "core_client/CoreMethod.h"

#include <algorithm>

namespace quorvel::core_client {
namespace {

struct MethodInfo
{
    // Must equal the row's position in the table; the compiler checks it below.
    CoreMethod method;
    // Sent as "method" in a request and looked for among the names the core offers, so it must
    // match the core's spelling exactly.
    std::string_view wireName;
    int seconds; // Apple-store and approval methods reach the agent (which answers within 170
                 // s, waited for 180 s by the core); OAuth waits for a person in a browser.
};

// A new method needs its row at the place its enumerator has in CoreMethod, or the build stops. It
// also becomes required: checkCoreCapabilities refuses a core that does not offer its name. Three
// limits occur: 60 s for ordinary calls, 210 s where the agent is involved, which leaves 30 s
// beyond the core's own 180 s wait, and 330 s for the OAuth sign-ins.
constexpr MethodInfo methods[] = {
    {CoreMethod::corePing, "core.ping", 60},
    {CoreMethod::coreCapabilities, "core.capabilities", 60},
    {CoreMethod::coreStateGet, "core.state.get", 60},
    {CoreMethod::coreInboxCountsGet, "core.inboxCounts.get", 60},
    {CoreMethod::coreShutdown, "core.shutdown", 60},
    {CoreMethod::networkSet, "network.set", 60},
    {CoreMethod::localServiceStart, "localService.start", 60},
    {CoreMethod::localServiceStop, "localService.stop", 60},
    {CoreMethod::pairingBegin, "pairing.begin", 60},
    {CoreMethod::pairingDecline, "pairing.decline", 60},
    {CoreMethod::pairingApprove, "pairing.approve", 60},
    {CoreMethod::setupEnableLocalStdio, "setup.enableLocalStdio", 60},
    {CoreMethod::setupFirstRequest, "setup.firstRequest", 60},
    {CoreMethod::setupReadOnly, "setup.readOnly", 60},
    {CoreMethod::setupIssueCredential, "setup.issueCredential", 60},
    {CoreMethod::rootAddRead, "root.addRead", 60},
    {CoreMethod::rootAddBrain, "root.addBrain", 60},
    {CoreMethod::rootRemove, "root.remove", 60},
    {CoreMethod::profileCreate, "profile.create", 60},
    {CoreMethod::profileUpdate, "profile.update", 60},
    {CoreMethod::profileRemove, "profile.remove", 60},
    {CoreMethod::profileGrantRoot, "profile.grantRoot", 60},
    {CoreMethod::profileRevokeRoot, "profile.revokeRoot", 60},
    {CoreMethod::profileGrantConnector, "profile.grantConnector", 60},
    {CoreMethod::profileRevokeConnector, "profile.revokeConnector", 60},
    {CoreMethod::profileGrantWorkspace, "profile.grantWorkspace", 60},
    {CoreMethod::profileRevokeWorkspace, "profile.revokeWorkspace", 60},
    {CoreMethod::profileSetConnectorOperationPolicy, "profile.setConnectorOperationPolicy", 60},
    {CoreMethod::profileSetRootOperationPolicy, "profile.setRootOperationPolicy", 60},
    {CoreMethod::profileSetRateLimit, "profile.setRateLimit", 60},
    {CoreMethod::profileSetConfigurationMode, "profile.setConfigurationMode", 60},
    {CoreMethod::credentialCreate, "credential.create", 60},
    {CoreMethod::credentialRevoke, "credential.revoke", 60},
    {CoreMethod::humanProfileCreate, "humanProfile.create", 60},
    {CoreMethod::humanProfileUpdate, "humanProfile.update", 60},
    {CoreMethod::humanCredentialCreate, "humanCredential.create", 60},
    {CoreMethod::humanCredentialRevoke, "humanCredential.revoke", 60},
    {CoreMethod::connectorAppleSettingsGet, "connector.appleSettings.get", 60},
    {CoreMethod::connectorAppleSettingsSave, "connector.appleSettings.save", 60},
    {CoreMethod::connectorAppleAccessGet, "connector.appleAccess.get", 60},
    {CoreMethod::connectorAppleAccessSave, "connector.appleAccess.save", 60},
    {CoreMethod::connectorAppleAuthorizationStatus, "connector.appleAuthorizationStatus", 60},
    {CoreMethod::connectorConfigurationJson, "connector.configurationJson", 60},
    {CoreMethod::connectorLogoGet, "connector.logo.get", 60},
    {CoreMethod::connectorLogoSet, "connector.logo.set", 60},
    {CoreMethod::connectorConfigureFastmail, "connector.configureFastmail", 60},
    {CoreMethod::connectorConfigureLinear, "connector.configureLinear", 60},
    {CoreMethod::connectorConfigureGmail, "connector.configureGmail", 60},
    {CoreMethod::connectorConfigureSlack, "connector.configureSlack", 60},
    {CoreMethod::connectorConfigureAppleCalendar, "connector.configureAppleCalendar", 60},
    {CoreMethod::connectorRequestAppleCalendarAccess, "connector.requestAppleCalendarAccess", 210},
    {CoreMethod::connectorDiscoverAppleCalendars, "connector.discoverAppleCalendars", 210},
    {CoreMethod::connectorConfigureAppleReminders, "connector.configureAppleReminders", 60},
    {CoreMethod::connectorConfigureSsh, "connector.configureSsh", 60},
    {CoreMethod::connectorSetSshKey, "connector.setSshKey", 60},
    {CoreMethod::connectorSetSshPassword, "connector.setSshPassword", 60},
    {CoreMethod::connectorConfigurePostgres, "connector.configurePostgres", 60},
    {CoreMethod::connectorSetPostgresPassword, "connector.setPostgresPassword", 60},
    {CoreMethod::connectorDiscoverPostgres, "connector.discoverPostgres", 60},
    {CoreMethod::connectorConfigureMcp, "connector.configureMcp", 60},
    {CoreMethod::connectorDiscoverMcp, "connector.discoverMcp", 60},
    {CoreMethod::connectorReviewMcp, "connector.reviewMcp", 60},
    {CoreMethod::connectorReviewLocalMcpLaunch, "connector.reviewLocalMcpLaunch", 60},
    {CoreMethod::connectorConnectMcpOAuth, "connector.connectMcpOAuth", 330},
    {CoreMethod::connectorConnectDeclarativeOAuth, "connector.connectDeclarativeOAuth", 330},
    {CoreMethod::connectorCancelDeclarativeOAuth, "connector.cancelDeclarativeOAuth", 60},
    {CoreMethod::connectorSetDeclarativeCredential, "connector.setDeclarativeCredential", 60},
    {CoreMethod::connectorClearDeclarativeCredential, "connector.clearDeclarativeCredential", 60},
    {CoreMethod::connectorSetGmailOAuthApp, "connector.setGmailOAuthApp", 60},
    {CoreMethod::connectorSetSlackOAuthApp, "connector.setSlackOAuthApp", 60},
    {CoreMethod::connectorConnectGmailOAuth, "connector.connectGmailOAuth", 330},
    {CoreMethod::connectorConnectSlackOAuth, "connector.connectSlackOAuth", 330},
    {CoreMethod::connectorRequestAppleRemindersAccess, "connector.requestAppleRemindersAccess",
     210},
    {CoreMethod::connectorRemove, "connector.remove", 60},
    {CoreMethod::connectorTestFastmail, "connector.testFastmail", 60},
    {CoreMethod::connectorTestLinear, "connector.testLinear", 60},
    {CoreMethod::connectorTestGmail, "connector.testGmail", 60},
    {CoreMethod::connectorTestSlack, "connector.testSlack", 60},
    {CoreMethod::connectorDiscoverFastmailMailboxes, "connector.discoverFastmailMailboxes", 60},
    {CoreMethod::connectorDiscoverGmailLabels, "connector.discoverGmailLabels", 60},
    {CoreMethod::connectorDiscoverAppleReminderLists, "connector.discoverAppleReminderLists", 210},
    {CoreMethod::connectorDiscoverSlackConversations, "connector.discoverSlackConversations", 60},
    {CoreMethod::auditRecent, "audit.recent", 60},
    {CoreMethod::approvalApprove, "approval.approve", 210},
    {CoreMethod::approvalDecline, "approval.decline", 60},
    {CoreMethod::approvalCancel, "approval.cancel", 60},
    {CoreMethod::workspaceCreate, "workspace.create", 60},
    {CoreMethod::workspaceUpdate, "workspace.update", 60},
    {CoreMethod::workspaceRemove, "workspace.remove", 60},
    {CoreMethod::taskCreate, "task.create", 60},
    {CoreMethod::taskClaim, "task.claim", 60},
    {CoreMethod::taskComplete, "task.complete", 60},
    {CoreMethod::taskFail, "task.fail", 60},
    {CoreMethod::taskCancel, "task.cancel", 60},
    {CoreMethod::statusUpdatesMarkRead, "statusUpdates.markRead", 60},
    {CoreMethod::scheduledTaskCreate, "scheduledTask.create", 60},
    {CoreMethod::scheduledTaskUpdate, "scheduledTask.update", 60},
    {CoreMethod::scheduledTaskRemove, "scheduledTask.remove", 60},
    {CoreMethod::scheduledTaskRunComplete, "scheduledTaskRun.complete", 60},
    {CoreMethod::scheduledTaskRunFail, "scheduledTaskRun.fail", 60},
};

// Catches a row missing or left over. Together with the order check it also means that no method
// appears twice.
static_assert(std::size(methods) == coreMethodCount);

// Compares each row's enum value with its index. If the first two rows were swapped,
// coreCapabilities, whose value is 1, would stand at index 0 and the result would be false.
constexpr bool tableIsInEnumOrder()
{
    for (std::size_t i = 0; i < std::size(methods); ++i) {
        if (static_cast<std::size_t>(methods[i].method) != i) {
            return false;
        }
    }
    return true;
}
// Without this, a misplaced row would compile and give its own name and time limit to calls of
// another method.
static_assert(tableIsInEnumOrder());

// Copies the method column in table order, so the list cannot drift from the table. Runs at
// compile time to fill allMethods.
constexpr std::array<CoreMethod, coreMethodCount> makeAllMethods()
{
    std::array<CoreMethod, coreMethodCount> all{};
    for (std::size_t i = 0; i < coreMethodCount; ++i) {
        all[i] = methods[i].method;
    }
    return all;
}

// Has static storage, so the span from allCoreMethods stays valid for the whole run.
constexpr std::array<CoreMethod, coreMethodCount> allMethods = makeAllMethods();

// The method must be one of the enumerators, as the index is used without a range check.
// pairingBegin has the value 8 and so gets the ninth row, "pairing.begin" with 60 s.
const MethodInfo& info(CoreMethod method)
{
    return methods[static_cast<std::size_t>(method)];
}

} // namespace

// The view points at a string literal in the table, so callers may keep it without a copy.
std::string_view wireName(CoreMethod method)
{
    return info(method).wireName;
}

// Goes through the rows from the first and compares whole names, case included: "audit.recent"
// gives auditRecent, while "audit.Recent" or an empty text gives nothing.
std::optional<CoreMethod> coreMethodFromWireName(std::string_view name)
{
    const auto* end = std::end(methods);
    const auto* found = std::find_if(
        std::begin(methods), end, [&](const MethodInfo& entry) { return entry.wireName == name; });
    if (found == end) {
        return std::nullopt;
    }
    return found->method;
}

// A view of allMethods, not a copy, in the order of the enum.
std::span<const CoreMethod, coreMethodCount> allCoreMethods()
{
    return allMethods;
}

// The table counts whole seconds, so connectorConnectGmailOAuth gives 330 s, five and a half
// minutes.
std::chrono::seconds timeLimit(CoreMethod method)
{
    return std::chrono::seconds(info(method).seconds);
}

} // namespace quorvel::core_client
