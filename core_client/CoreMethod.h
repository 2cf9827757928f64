#pragma once

// The closed set of methods the desktop app may call on the core, with the wire name of each
// and how long a call waits for its reply. The order is fixed: start-up requires the core to
// know every one of them.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::core_client {

enum class CoreMethod
{
    corePing,
    coreCapabilities,
    coreStateGet,
    coreInboxCountsGet,
    coreShutdown,
    networkSet,
    localServiceStart,
    localServiceStop,
    pairingBegin,
    pairingDecline,
    pairingApprove,
    setupEnableLocalStdio,
    setupFirstRequest,
    setupReadOnly,
    setupIssueCredential,
    rootAddRead,
    rootAddBrain,
    rootRemove,
    profileCreate,
    profileUpdate,
    profileRemove,
    profileGrantRoot,
    profileRevokeRoot,
    profileGrantConnector,
    profileRevokeConnector,
    profileGrantWorkspace,
    profileRevokeWorkspace,
    profileSetConnectorOperationPolicy,
    profileSetRootOperationPolicy,
    profileSetRateLimit,
    profileSetConfigurationMode,
    credentialCreate,
    credentialRevoke,
    humanProfileCreate,
    humanProfileUpdate,
    humanCredentialCreate,
    humanCredentialRevoke,
    connectorAppleSettingsGet,
    connectorAppleSettingsSave,
    connectorAppleAccessGet,
    connectorAppleAccessSave,
    connectorAppleAuthorizationStatus,
    connectorConfigurationJson,
    connectorLogoGet,
    connectorLogoSet,
    connectorConfigureFastmail,
    connectorConfigureLinear,
    connectorConfigureGmail,
    connectorConfigureSlack,
    connectorConfigureAppleCalendar,
    connectorRequestAppleCalendarAccess,
    connectorDiscoverAppleCalendars,
    connectorConfigureAppleReminders,
    connectorConfigureSsh,
    connectorSetSshKey,
    connectorSetSshPassword,
    connectorConfigurePostgres,
    connectorSetPostgresPassword,
    connectorDiscoverPostgres,
    connectorConfigureMcp,
    connectorDiscoverMcp,
    connectorReviewMcp,
    connectorReviewLocalMcpLaunch,
    connectorConnectMcpOAuth,
    connectorConnectDeclarativeOAuth,
    connectorCancelDeclarativeOAuth,
    connectorSetDeclarativeCredential,
    connectorClearDeclarativeCredential,
    connectorSetGmailOAuthApp,
    connectorSetSlackOAuthApp,
    connectorConnectGmailOAuth,
    connectorConnectSlackOAuth,
    connectorRequestAppleRemindersAccess,
    connectorRemove,
    connectorTestFastmail,
    connectorTestLinear,
    connectorTestGmail,
    connectorTestSlack,
    connectorDiscoverFastmailMailboxes,
    connectorDiscoverGmailLabels,
    connectorDiscoverAppleReminderLists,
    connectorDiscoverSlackConversations,
    auditRecent,
    approvalApprove,
    approvalDecline,
    approvalCancel,
    workspaceCreate,
    workspaceUpdate,
    workspaceRemove,
    taskCreate,
    taskClaim,
    taskComplete,
    taskFail,
    taskCancel,
    statusUpdatesMarkRead,
    scheduledTaskCreate,
    scheduledTaskUpdate,
    scheduledTaskRemove,
    scheduledTaskRunComplete,
    scheduledTaskRunFail,
};

inline constexpr std::size_t coreMethodCount = 100;

// The wire name, e.g. "core.state.get".
std::string_view wireName(CoreMethod method);

// The method whose wire name equals the text exactly.
std::optional<CoreMethod> coreMethodFromWireName(std::string_view name);

// Every method, in order.
std::span<const CoreMethod, coreMethodCount> allCoreMethods();

// How long a call of the method waits for its reply.
std::chrono::seconds timeLimit(CoreMethod method);

} // namespace quorvel::core_client
