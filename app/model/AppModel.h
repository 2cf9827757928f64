#pragma once

// AppModel: the desktop app's one model object. It holds the client of the core, the last state
// snapshot, the app-wide operation lock, the error and status texts the screens show, the
// reconnection to the core after it ends, and the frames of the actions through which the screens
// change the core. Screens never talk to the core: they read the published properties (Qt
// properties with change signals) and call the model's operations.
//
// Actions are QCoro coroutines that take their parameters by value. An action's body may throw
// ActionFailure; its frame catches everything, so no exception leaves the model. Every task the
// model starts by itself (the inbox-count loop, the status clearing, the reconnection loop, event
// handling) holds the model through a QPointer, looks at it after each suspension and catches
// everything.
//
// Fetched states are numbered when their request is sent; a fetch that comes back after a later
// one was installed is dropped, so the reconnection loop and the background refresh's reads while
// an action holds the lock, which do not take it, can never put back a state older than the one
// an action just installed.
//
// Threads: the Qt main thread only; signals fire there. The client, the registration manager,
// the platform services and the clock are the model's seams (see their headers); the platform
// services and the clock must outlive every task the model starts.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

#include "app/model/AppError.h"
#include "app/model/AppPairing.h"
#include "app/model/CoreClient.h"
#include "app/model/FolderChooser.h"
#include "app/model/InlinePolicyDraft.h"
#include "app/model/OperationLock.h"
#include "app/model/PolicyAutosave.h"
#include "app/model/RemindersAgentManaging.h"
#include "app/platform/AppInfo.h"
#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"
#include "app/platform/PlatformServices.h"
#include "core_client/CoreResults.h"

namespace quorvel::app {

// The agent profile the core creates itself and never removes: agents fall back on it, and its
// configuration mode cannot be switched.
inline constexpr std::string_view builtInAccessProfileID = "default";

namespace testing {
class AppModelProbe;
} // namespace testing

// An installed state is immutable and shared: screens may keep a snapshot while newer ones
// arrive.
using StateSnapshot = std::shared_ptr<const core_client::CoreState>;
using AuditEventList = std::shared_ptr<const std::vector<core_client::AuditEvent>>;
using ConnectorLogoCache = QHash<QString, QImage>;

// What the audit page searches the whole log for: the search as typed (trimmed), a decision
// ("allowed" or "denied") and an agent profile's id, each empty for any.
struct AuditSearchQuery
{
    QString text;
    QString decision;
    QString profileID;

    bool operator==(const AuditSearchQuery&) const = default;
};

// The pages of one search read so far: every event of the log the core's coarse test kept,
// from the newest down to where the reading stopped, oldest first (the screen narrows them to
// its exact filter).
struct AuditSearchResults
{
    AuditSearchQuery query;
    AuditEventList events;
    // Where the next older page starts; none once the log's start is reached, or once as many
    // events are held as the model keeps (`full`).
    std::optional<std::int64_t> older;
    bool full = false;
    // Where the log ended at the newest reading: the next refresh asks only for what came since.
    std::int64_t end = 0;
};
// The last discovered resources by connector id (or by the service's fixed key for a connector
// not saved yet). An entry is empty while its discovery runs or after it failed, and absent when
// the core answered with no list.
using FastmailMailboxCache = QHash<QString, std::vector<core_client::FastmailMailbox>>;
using GmailLabelCache = QHash<QString, std::vector<core_client::GmailLabel>>;
using SlackConversationCache = QHash<QString, std::vector<core_client::SlackConversation>>;

// A newly issued credential token, shown once. `token` is a secret: never log or store it.
struct RevealedToken
{
    QUuid id; // fresh for every reveal
    QString title;
    QString token;
};

class AppModel final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(quorvel::app::StateSnapshot state READ state NOTIFY stateChanged)
    Q_PROPERTY(quorvel::app::ConnectorLogoCache connectorLogos READ connectorLogos NOTIFY
                   connectorLogosChanged)
    Q_PROPERTY(
        qint64 inboxAttentionCount READ inboxAttentionCount NOTIFY inboxAttentionCountChanged)
    Q_PROPERTY(CoreConnectionState coreConnectionState READ coreConnectionState NOTIFY
                   coreConnectionStateChanged)
    Q_PROPERTY(
        QSet<QString> unconfirmedConfigurationProfileIDs READ unconfirmedConfigurationProfileIDs
            NOTIFY unconfirmedConfigurationProfileIDsChanged)
    Q_PROPERTY(quorvel::app::AuditEventList auditEvents READ auditEvents NOTIFY auditEventsChanged)
    Q_PROPERTY(QString selectedAccessProfileID READ selectedAccessProfileID WRITE
                   setSelectedAccessProfileID NOTIFY selectedAccessProfileIDChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(
        QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool showingOnboarding READ showingOnboarding WRITE setShowingOnboarding NOTIFY
                   showingOnboardingChanged)
    Q_PROPERTY(std::optional<quorvel::app::RevealedToken> revealedToken READ revealedToken NOTIFY
                   revealedTokenChanged)
    Q_PROPERTY(quorvel::app::RemindersAgentRegistrationStatus remindersAgentRegistrationStatus READ
                   remindersAgentRegistrationStatus NOTIFY remindersAgentRegistrationStatusChanged)
    Q_PROPERTY(quorvel::app::FastmailMailboxCache fastmailMailboxesByConnector READ
                   fastmailMailboxesByConnector NOTIFY fastmailMailboxesByConnectorChanged)
    Q_PROPERTY(quorvel::app::GmailLabelCache gmailLabelsByConnector READ gmailLabelsByConnector
                   NOTIFY gmailLabelsByConnectorChanged)
    Q_PROPERTY(quorvel::app::SlackConversationCache slackConversationsByConnector READ
                   slackConversationsByConnector NOTIFY slackConversationsByConnectorChanged)

public:
    enum class CoreConnectionState
    {
        connecting,
        connected,
        reconnecting,
        unavailable,
    };
    Q_ENUM(CoreConnectionState)

    // The waits of the model; the defaults are the app's.
    struct Timings
    {
        std::chrono::milliseconds statusDuration{5000};
        std::chrono::milliseconds inboxAttentionInterval{30000};
        // One delay before each reconnection attempt.
        std::array<std::chrono::milliseconds, 5> reconnectDelays{
            std::chrono::milliseconds(250), std::chrono::milliseconds(750),
            std::chrono::milliseconds(1500), std::chrono::milliseconds(3000),
            std::chrono::milliseconds(5000)};
    };

    struct Options
    {
        std::unique_ptr<CoreClient> client;
        std::unique_ptr<RemindersAgentManaging> remindersAgentService;
        std::shared_ptr<platform::PlatformServices> platform;
        std::shared_ptr<platform::Clock> clock;
        Timings timings;
        // The URL schemes of pairing links; the build's declared schemes unless set.
        QStringList urlSchemes = platform::declaredUrlSchemes();
        // The owner's time zone (an IANA name), sent with every fetch of the state so that the
        // core's "today" is the owner's whichever client started the broker; nothing is sent
        // when empty. The app entry sets the system's.
        QString timeZone{};
    };

    // Every seam of the options must be set. Installs the core event handler at once; does not
    // connect.
    explicit AppModel(Options options, QObject* parent = nullptr);
    ~AppModel() override;

    // Published state.
    const StateSnapshot& state() const { return m_state; }
    const ConnectorLogoCache& connectorLogos() const { return m_connectorLogos; }
    qint64 inboxAttentionCount() const { return m_inboxAttentionCount; }
    CoreConnectionState coreConnectionState() const { return m_coreConnectionState; }
    const QSet<QString>& unconfirmedConfigurationProfileIDs() const
    {
        return m_unconfirmedConfigurationProfileIDs;
    }
    const AuditEventList& auditEvents() const { return m_auditEvents; }
    // Null when no profile is selected.
    const QString& selectedAccessProfileID() const { return m_selectedAccessProfileID; }
    void setSelectedAccessProfileID(const QString& profileID);
    // What a page keeps from one visit to the next while the app runs (its filters): the shell
    // builds a page afresh at each visit. Invalid for a key never set.
    QVariant pageMemory(const QString& key) const { return m_pageMemory.value(key); }
    void setPageMemory(const QString& key, const QVariant& value) { m_pageMemory[key] = value; }
    bool isBusy() const { return m_lock.isBusy(); }
    // Whether a read of the state runs or is due besides the lock's holder (see
    // refreshInBackground). A model destroyed meanwhile leaves that read waiting for good.
    bool isReadingWithoutLock() const { return m_lockFreeRead.running; }
    // Null when there is none; screens clear it when its alert is dismissed.
    const QString& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString& message);
    // Null when there is none; cleared 5 s after it was shown. Quorvel's own words, shown as
    // they are: a value from outside in it (a name an agent or a local server chose, a file's
    // name) goes through ui::embedded() where it joins them, and nowhere else.
    const QString& statusMessage() const { return m_statusMessage; }
    bool showingOnboarding() const { return m_showingOnboarding; }
    void setShowingOnboarding(bool showing);
    // The oldest token not yet dismissed: a token is never replaced before it was shown.
    std::optional<RevealedToken> revealedToken() const;
    RemindersAgentRegistrationStatus remindersAgentRegistrationStatus() const
    {
        return m_remindersAgentRegistrationStatus;
    }
    // The discovery caches; a form reads a missing entry as an empty list.
    const FastmailMailboxCache& fastmailMailboxesByConnector() const
    {
        return m_fastmailMailboxesByConnector;
    }
    const GmailLabelCache& gmailLabelsByConnector() const { return m_gmailLabelsByConnector; }
    const SlackConversationCache& slackConversationsByConnector() const
    {
        return m_slackConversationsByConnector;
    }

    // The pairing request waiting for the owner's consent; the root view shows its sheet while
    // there is one.
    const std::optional<AppPairingRequest>& pairingRequest() const { return m_pairingRequest; }
    // Clears the pairing request only while it is the one with this id, so that answering a
    // request that a newer one replaced never closes the newer one's sheet.
    void clearPairingRequest(const std::string& id);
    // The URL schemes pairing links may use, compared exactly.
    const QStringList& urlSchemes() const { return m_urlSchemes; }
    // Shows the text until another replaces it: no 5 s clearing (a pending one is cancelled).
    void showLastingStatus(const QString& text);

    // The selected profile in the current state, if both exist.
    std::optional<core_client::AccessProfile> selectedAccessProfile() const;

    // The token sheet closes: the token with this id is dropped and the next one, if any, shown.
    void dismissRevealedToken(const QUuid& id);

    // Start-up: the inbox-count loop (once), the agent registration check, then a refresh. Called
    // while there is no state yet; a second call checks and refreshes again.
    QCoro::Task<void> start();
    // The user's refresh: under the lock, starting the client when needed. A failure shows its
    // error and marks the core unavailable.
    QCoro::Task<void> refresh();
    // Whether a state installed replaces the audit list too.
    enum class AuditList
    {
        kept,
        replaced,
    };
    // The silent refresh while the window is active and after the core announces a change: only
    // when connected and a state is installed; errors are swallowed. It takes the lock when it is
    // free; while an action holds it, it reads the state without the lock (never waiting, never
    // installing a state older than one installed already), so new approvals reach the Inbox
    // and the badge while an action waits for the owner. The core announces events appended to
    // the audit log as a change: the refresh after an announcement replaces the audit list too.
    QCoro::Task<void> refreshInBackground(platform::CancellationToken cancellation = {},
                                          AuditList audit = AuditList::kept);
    // The same for the inbox counts alone, while the app is in the background.
    QCoro::Task<void> refreshInboxAttention(platform::CancellationToken cancellation = {});

    // A request under the lock for editors that handle the result themselves: no error text, no
    // status, no re-fetch. A task cancelled while it waited for the lock takes the lock, gives it
    // back and fails with a cancellation error without sending anything.
    template <typename T>
    QCoro::Task<ActionResult<T>> perform(core_client::CoreMethod method,
                                         core_client::JSONValue::Object params,
                                         platform::CancellationToken cancellation = {});

    // The inline policy editors' save: the call and a re-fetch under the lock. True when the core
    // accepted the change, even when the re-fetch then failed (its error is shown); the status
    // text follows an accepted change after the lock is released.
    QCoro::Task<bool> mutatePolicy(core_client::CoreMethod method,
                                   core_client::JSONValue::Object params, QString message);

    // Opens a web link that safeExternalUrl() accepts; anything else shows "Blocked a non-web
    // link.". No lock, no error text.
    void openExternalURL(const QString& text);
    // Puts the text on the clipboard and shows "Copied to clipboard.". No lock.
    void copyToClipboard(const QString& text,
                         platform::PlatformServices::ClipboardContent content =
                             platform::PlatformServices::ClipboardContent::plainText);

    // The autosave of one inline policy editor, made from `initial` on first use and kept (with
    // its edits and errors) for the model's life; `initial` is ignored afterwards.
    PolicyAutosave* policyEditor(const PolicyEditorKey& key, const InlinePolicyDraft& initial);
    // Feeds the editor's autosave the draft of the current state, if it can be read.
    void observePolicyEditor(const PolicyEditorKey& key);

    // Publishes the registration manager's status.
    void refreshRemindersAgentRegistration();
    // Brings the registration up to date, then publishes the status whatever the outcome.
    QCoro::Task<ActionResult<void>>
    ensureRemindersAgentRegistered(platform::CancellationToken cancellation = {});

    // Keeps a decoded connector logo until no connector of an installed state names it.
    void storeConnectorLogo(const QString& logoID, const QImage& image);

    // The chooser that chooseAndAddRoot() asks; without one, adding a folder finds no choice.
    void setFolderChooser(std::shared_ptr<FolderChooser> chooser)
    {
        m_folderChooser = std::move(chooser);
    }

    // MARK: App pairing (AppModelPairingActions.cpp)

    // A link the desktop handed the app: ignored unless isPairingUrl() accepts it for urlSchemes()
    // (no message, no change). Refreshes first while no state is installed (going on whatever
    // that gives), then asks the core for the request under the lock, with the text exactly as
    // received. Success closes the onboarding, makes it the pairing request (replacing any) and
    // activates the app; a failure shows the error's description and keeps the earlier request.
    // Never throws.
    QCoro::Task<void> beginPairing(QString url);

    // MARK: Access actions (AppModelAccessActions.cpp). Each runs the action pattern: lock,
    // clear the error, call, re-fetch and install the state, status text, release.

    // Asks for a folder before taking the lock (a dismissed chooser does nothing at all), adds it
    // as writable when `type` is exactly "brain", otherwise read-only, then grants it to the
    // profile selected at that moment, if any. A failed grant ends the action without a re-fetch.
    // True once the core holds a new folder (under `name`, when one is given), even when its
    // grant failed; false when nothing was chosen or the core refused the folder.
    QCoro::Task<bool> chooseAndAddRoot(QString type, std::optional<QString> name);
    QCoro::Task<void> removeRoot(QString rootID);
    // The grant toggles clear the status text on success.
    QCoro::Task<void> setRootGrant(QString profileID, QString rootID, bool granted);
    QCoro::Task<bool> setConnectorGrant(QString profileID, QString connectorID, bool granted);
    QCoro::Task<void> setWorkspaceGrant(QString profileID, QString workspaceID, bool granted);
    // Selects the new profile once the state that holds it is installed.
    QCoro::Task<void> createAccessProfile(QString name, std::optional<QString> id);
    QCoro::Task<void> renameAccessProfile(QString profileID, QString name);
    // Revokes the profile's credentials and withdraws their waiting requests (the core does);
    // a selection of the removed profile moves on as for any profile that went.
    QCoro::Task<void> removeAccessProfile(QString profileID);
    QCoro::Task<void> setProfileRateLimit(QString profileID, core_client::RateLimit rateLimit);
    // The token is revealed before the re-fetch, so a failed re-fetch cannot lose it.
    QCoro::Task<void> createAccessCredential(QString profileID, QString name);
    QCoro::Task<void> revokeAccessCredential(QString credentialID);
    // Revokes each credential in turn, under one lock and one re-fetch; stops at the first the
    // core refuses (that error is the one shown).
    QCoro::Task<void> revokeAccessCredentials(QStringList credentialIDs);
    // Inserts the created profile into the shown state at once (not an install), then re-fetches;
    // a failed re-fetch is reported but the profile is still returned. Nothing when the create
    // failed.
    QCoro::Task<std::optional<core_client::HumanProfile>>
    createHumanProfile(QString name, QString role, QStringList workspaceIDs);
    QCoro::Task<void> updateHumanProfile(QString profileID, QString name, QString role,
                                         QStringList workspaceIDs);
    QCoro::Task<void> createHumanCredential(QString profileID, QString name);
    QCoro::Task<void> revokeHumanCredential(QString credentialID);
    // Blank optional texts are left out; the new workspace is granted to `grantToProfileID` in
    // the same lock (a failed grant: false, no re-fetch).
    QCoro::Task<bool> createWorkspace(QString title, std::optional<QString> description,
                                      std::optional<QString> localPath,
                                      std::optional<QString> repositoryURL,
                                      std::optional<QString> repositoryFullName,
                                      std::optional<QString> rootID, QStringList labels,
                                      std::optional<QString> grantToProfileID);
    // Blank texts and a missing folder are sent as null, which clears them in the core.
    QCoro::Task<bool> updateWorkspace(QString workspaceID, QString title, QString description,
                                      QString localPath, QString repositoryURL,
                                      QString repositoryFullName, std::optional<QString> rootID,
                                      QStringList labels);
    QCoro::Task<void> removeWorkspace(QString workspaceID);

    // MARK: Configuration Mode actions (AppModelConfigurationModeActions.cpp)

    // Sends the change, then confirms it by reading the state (twice at most) even when the
    // change failed; a profile whose state could not be read is marked unconfirmed. Refuses the
    // built-in profile and profiles the state lacks without sending anything.
    QCoro::Task<bool> changeConfigurationMode(QString profileID, bool enabled,
                                              bool includeSetupPermissions);
    // Switches off every profile that is, or may still be, in Configuration Mode, one lock turn
    // per profile; the candidates are chosen once, at the start.
    QCoro::Task<bool> disableAllConfigurationModes();
    // `allowedOperations` nothing: only the expiry mode changes.
    QCoro::Task<bool> enableConfigurationMode(QString profileID,
                                              std::optional<QStringList> allowedOperations,
                                              QString expirationMode);
    QCoro::Task<bool> disableConfigurationMode(QString profileID);
    QCoro::Task<bool> updateConfigurationPermissions(QString profileID,
                                                     QStringList allowedOperations);
    QCoro::Task<bool> setApprovedLocalMCPLaunches(QString profileID, QStringList allowedOperations,
                                                  QStringList connectorIDs);

    // MARK: Operations actions (AppModelOperationsActions.cpp)

    QCoro::Task<void> approve(QString requestID);
    QCoro::Task<void> cancelUpload(QString requestID);
    QCoro::Task<void> decline(QString requestID, std::optional<QString> reason);
    QCoro::Task<bool> createTask(QString title, std::optional<QString> description,
                                 std::optional<QString> workspaceID);
    QCoro::Task<void> claimTask(QString taskID);
    QCoro::Task<bool> completeTask(QString taskID, std::optional<QString> note);
    QCoro::Task<bool> failTask(QString taskID, std::optional<QString> reason);
    QCoro::Task<void> cancelTask(QString taskID, std::optional<QString> reason);
    QCoro::Task<void> markUpdatesRead(QStringList updateIDs);
    QCoro::Task<bool> createScheduledTask(QString profileID, std::optional<QString> workspaceID,
                                          QString title, QString prompt, bool enabled,
                                          core_client::Schedule schedule);
    // Without a workspace the update sends null, which detaches the task from its workspace.
    QCoro::Task<bool> updateScheduledTask(QString taskID, QString profileID,
                                          std::optional<QString> workspaceID, QString title,
                                          QString prompt, bool enabled,
                                          core_client::Schedule schedule);
    QCoro::Task<void> removeScheduledTask(QString taskID);
    QCoro::Task<bool> completeScheduledRun(QString runID, std::optional<QString> note);
    QCoro::Task<bool> failScheduledRun(QString runID, std::optional<QString> reason);
    // The last 250 audit events, without the lock; failures are silent and keep the list.
    QCoro::Task<void> refreshAuditEvents();

    // MARK: Searching the whole audit log (AppModelAuditSearch.cpp)

    // The results of the search asked for last, once its first page is in; none before.
    const std::optional<AuditSearchResults>& auditSearch() const { return m_auditSearch; }
    const std::optional<AuditSearchQuery>& auditSearchQuery() const { return m_auditSearchQuery; }
    // Starts a search of the whole log, newest first; the results replace any earlier search's
    // once its first page is in. Asking again for the query asked for last does nothing, unless
    // its first page failed. No lock; failures are silent and keep what was there.
    QCoro::Task<void> searchAudit(AuditSearchQuery query);
    // Reads the next older page of the current search, unless one is being read, the log's
    // start was reached or the model holds its most.
    QCoro::Task<void> loadOlderAuditEvents();
    // Adds what the log gained since the current search's newest reading (or, when more came
    // than a page, reads the search afresh).
    QCoro::Task<void> refreshAuditSearch();
    bool isLoadingOlderAuditEvents() const { return m_auditOlderLoading; }
    // Why the core could not read its audit log at the last reading of the events ("code:
    // message"), empty once a reading succeeded: an empty list must not pass for a log without
    // events.
    const QString& auditProblem() const { return m_auditProblem; }
    // The most events a search holds: what one owner can scroll through.
    static constexpr std::size_t maximumAuditSearchEvents = 20000;

    // MARK: Network access and local services (AppModelNetworkActions.cpp)

    // Sends the update object unchanged as "update" of "network.set".
    QCoro::Task<bool> setNetworkAccess(core_client::JSONValue update);
    QCoro::Task<void> setMCPEnabled(bool enabled);
    QCoro::Task<void> setMCPStdioEnabled(bool enabled);
    QCoro::Task<void> setCLIEnabled(bool enabled);
    // Starts the mobile API on the host, port and path of the current state's service record, or
    // stops it; without a state nothing happens.
    QCoro::Task<void> setMobileAPIEnabled(bool enabled);
    QCoro::Task<void> stopLocalService(QString service);

    // MARK: Connector actions (AppModelConnectorActions.cpp). Trimmed optional texts are left out
    // when blank; ids, credentials and expected revisions are sent unchanged.

    // `grants` nothing: no "mailboxGrants" at all; an empty list clears them.
    QCoro::Task<bool>
    configureFastmail(std::optional<QString> connectorID, std::optional<QString> name,
                      std::optional<QString> token,
                      std::optional<std::vector<core_client::FastmailMailboxGrant>> grants);
    QCoro::Task<bool> configureLinear(std::optional<QString> connectorID,
                                      std::optional<QString> name, std::optional<QString> token);
    QCoro::Task<bool> configureGmail(std::optional<QString> connectorID,
                                     std::optional<QString> name, std::optional<QString> token,
                                     QStringList labelIDs);
    QCoro::Task<bool> configureSlack(std::optional<QString> connectorID,
                                     std::optional<QString> name, std::optional<QString> token,
                                     QStringList channelIDs);
    QCoro::Task<bool> setDeclarativeConnectorCredential(QString connectorID, QString credential);
    // An empty session token is left out of the credentials.
    QCoro::Task<bool> setAWSCredentials(QString connectorID, QString accessKeyID,
                                        QString secretAccessKey, QString sessionToken,
                                        QString expectedUpdatedAt);
    QCoro::Task<bool> clearDeclarativeConnectorCredential(QString connectorID);
    // The key is sent only when given; `clear` is sent always and alone picks the status text.
    QCoro::Task<bool> setSSHKey(core_client::Connector connector, std::optional<QString> privateKey,
                                QString passphrase, QString expectedUpdatedAt, bool clear);
    QCoro::Task<bool> setSSHPassword(core_client::Connector connector,
                                     std::optional<QString> password, QString expectedUpdatedAt,
                                     bool clear);
    QCoro::Task<bool> setPostgresPassword(core_client::Connector connector,
                                          std::optional<QString> password,
                                          QString expectedUpdatedAt, bool clear);
    QCoro::Task<bool> setGmailOAuthApp(std::optional<QString> connectorID, QString name,
                                       QString clientID, QString clientSecret, QString redirectURI);
    QCoro::Task<bool> clearGmailOAuthSecret(QString connectorID);
    QCoro::Task<bool> clearGmailOAuthApp(QString connectorID);
    QCoro::Task<bool> setSlackOAuthApp(std::optional<QString> connectorID,
                                       std::optional<QString> name, std::optional<QString> clientID,
                                       std::optional<QString> redirectURI);
    QCoro::Task<bool> clearSlackOAuthApp(QString connectorID);
    // Gmail's sign-in when `provider` is exactly "gmail", Slack's otherwise. The lock is held
    // while the owner signs in in the browser (up to the client's limit for sign-ins).
    QCoro::Task<bool> connectOAuth(QString provider, std::optional<QString> connectorID,
                                   std::optional<QString> name);
    QCoro::Task<bool> connectCustomOAuth(QString connectorID);
    // Without the lock, so that it reaches the core while a sign-in holds the lock; a failure
    // shows the error's description alone.
    QCoro::Task<void> cancelCustomOAuth(QString connectorID);
    QCoro::Task<void> removeConnector(QString connectorID);
    // A connector kind without a built-in test only gets a status text; nothing is sent. A test
    // does not re-fetch the state.
    QCoro::Task<void> testConnector(core_client::Connector connector);
    // Each empties its cache entry at once, then stores the core's list (or drops the entry when
    // the core has none). No re-fetch, no status.
    QCoro::Task<void> discoverFastmail(std::optional<QString> connectorID);
    QCoro::Task<void> discoverGmail(std::optional<QString> connectorID);
    QCoro::Task<void> discoverSlack(std::optional<QString> connectorID);
    // The saved configuration as JSON text, under the lock; errors are the caller's to show.
    QCoro::Task<ActionResult<QString>>
    connectorConfigurationJSON(QString connectorID, platform::CancellationToken cancellation = {});

    // MARK: Connector logos (AppModelConnectorLogoActions.cpp)

    // Fetches a logo once and keeps its image while some connector of the state names it. Calls
    // for a logo that is cached or already being fetched return at once; every failure is silent.
    QCoro::Task<void> loadConnectorLogo(QString connectorID, QString logoID);
    // Saves exactly what is given (a PNG, an address or removal). True when the core accepted the
    // change, also when the re-fetch then failed (its error is shown).
    QCoro::Task<bool> setConnectorLogo(QString connectorID, std::optional<QString> expectedLogoID,
                                       std::optional<QByteArray> png, std::optional<QString> url,
                                       bool remove);

    // MARK: MCP connection actions (AppModelMcpActions.cpp)

    // Saves the connection and grants it to the profile selected when the call is made. Without a
    // selected profile or a text "connectorId" nothing is sent. A save whose state cannot be read
    // back still counts as done.
    QCoro::Task<bool> configureMCP(core_client::JSONValue::Object parameters);
    QCoro::Task<bool> reviewLocalMCPLaunch(QString connectorID, QString fingerprint, bool approved);
    QCoro::Task<bool> discoverMCP(QString connectorID);
    // Sends exactly the given tools, in order.
    QCoro::Task<bool> reviewMCP(QString connectorID, std::vector<core_client::MCPCatalogTool> tools,
                                QString reviewFingerprint, QString accessMode);
    QCoro::Task<bool> connectMCPOAuth(QString connectorID);

signals:
    void stateChanged();
    void connectorLogosChanged();
    void inboxAttentionCountChanged();
    void coreConnectionStateChanged();
    void unconfirmedConfigurationProfileIDsChanged();
    void auditEventsChanged();
    void auditSearchChanged();
    void auditProblemChanged();
    void selectedAccessProfileIDChanged();
    void isBusyChanged();
    void errorMessageChanged();
    void statusMessageChanged();
    void showingOnboardingChanged();
    void pairingRequestChanged();
    void revealedTokenChanged();
    void remindersAgentRegistrationStatusChanged();
    void fastmailMailboxesByConnectorChanged();
    void gmailLabelsByConnectorChanged();
    void slackConversationsByConnectorChanged();

private:
    friend class testing::AppModelProbe;

    struct FetchedState
    {
        std::uint64_t number = 0;
        core_client::CoreState state;
    };

    // The action pattern's frame: take the lock, clear the error, run the body, release. The
    // body's failure becomes the error text; false then.
    QCoro::Task<bool> run(std::function<QCoro::Task<void>()> body);

    // For action bodies: the call's result, or throws ActionFailure.
    template <typename T>
    QCoro::Task<T> request(core_client::CoreMethod method, core_client::JSONValue::Object params);
    // For action bodies: fetches and installs the state (audit included), or throws.
    QCoro::Task<void> refetchState();
    // Keeps what a reading of the audit events learnt of the log: `failure` of the reading, or
    // none when it succeeded (auditProblem()).
    void noteAuditReading(const core_client::CoreError* failure);

    // How an action leaves the status text when it succeeds.
    enum class StatusChange
    {
        show,  // the given text
        clear, // none, and no clearing pending
        keep,  // untouched
    };
    // The plain action: the call, the re-fetch and the status, inside run().
    QCoro::Task<bool> simpleAction(core_client::CoreMethod method,
                                   core_client::JSONValue::Object params, StatusChange change,
                                   QString status = {});
    // An add followed by its grant in the same lock (folders, workspaces); true once the core
    // holds the folder.
    QCoro::Task<bool> addRoot(QString path, QString type, std::optional<QString> name);
    // A call and its status text inside run(), without a re-fetch (connection tests).
    QCoro::Task<bool> actionWithoutRefetch(core_client::CoreMethod method,
                                           core_client::JSONValue::Object params, QString status);
    // The discovery shared by the three services: empty the entry, ask, store or drop the list.
    template <typename Item>
    QCoro::Task<void> discover(core_client::CoreMethod method, std::optional<QString> connectorID,
                               QString fixedKey, QHash<QString, std::vector<Item>> AppModel::*cache,
                               void (AppModel::*changed)());
    // The body of changeConfigurationMode(), run inside a frame by its callers.
    QCoro::Task<void> changeConfigurationModeBody(QString profileID, bool enabled,
                                                  bool includeSetupPermissions);

    // The background refresh's read while the lock is held (see refreshInBackground()).
    QCoro::Task<void> readStateWithoutLock(platform::CancellationToken cancellation,
                                           AuditList audit);
    // "core.state.get", numbered when sent.
    QCoro::Task<core_client::CoreResult<FetchedState>> fetchState();
    // Makes the fetched state the model's, unless an equal or later fetch is installed already
    // (then nothing changes and the result is false). Signals follow the whole install.
    bool install(FetchedState fetched, bool updateAudit);

    void showStatus(const QString& text);
    void revealToken(QString title, QString token);

    void handle(core_client::CoreEvent event);
    void scheduleReconnect(const core_client::CoreError& error);
    QCoro::Task<void> reconnectLoop(platform::CancellationToken cancellation);

    static QCoro::Task<void> attentionLoop(QPointer<AppModel> model,
                                           platform::CancellationToken cancellation,
                                           std::shared_ptr<platform::Clock> clock,
                                           std::chrono::milliseconds interval);
    static QCoro::Task<void> clearStatusLater(QPointer<AppModel> model,
                                              platform::CancellationToken cancellation,
                                              std::shared_ptr<platform::Clock> clock,
                                              std::chrono::milliseconds duration);

    void setCoreConnectionState(CoreConnectionState state);
    void setStatusMessage(const QString& message);
    void setPairingRequest(std::optional<AppPairingRequest> request);
    void setRemindersAgentRegistrationStatus(RemindersAgentRegistrationStatus status);
    // Applies counts from the given fetch unless a later fetch set them already.
    bool applyInboxAttentionCount(qint64 count, std::uint64_t fetchNumber);

    const std::unique_ptr<CoreClient> m_client;
    const std::unique_ptr<RemindersAgentManaging> m_remindersAgentService;
    const std::shared_ptr<platform::PlatformServices> m_platform;
    const std::shared_ptr<platform::Clock> m_clock;
    const Timings m_timings;
    std::shared_ptr<FolderChooser> m_folderChooser; // may be null

    StateSnapshot m_state;
    std::uint64_t m_stateRevision = 0;
    ConnectorLogoCache m_connectorLogos;
    QSet<QString> m_loadingLogos; // logo ids whose fetch has started and not ended
    FastmailMailboxCache m_fastmailMailboxesByConnector;
    GmailLabelCache m_gmailLabelsByConnector;
    SlackConversationCache m_slackConversationsByConnector;
    std::map<PolicyEditorKey, PolicyAutosave*> m_policyEditors; // children of the model
    qint64 m_inboxAttentionCount = 0;
    CoreConnectionState m_coreConnectionState = CoreConnectionState::connecting;
    QSet<QString> m_unconfirmedConfigurationProfileIDs;
    AuditEventList m_auditEvents;
    std::optional<AuditSearchQuery> m_auditSearchQuery;
    std::optional<AuditSearchResults> m_auditSearch;
    QString m_auditProblem;
    // Raised with each new query: answers of an older one are dropped.
    std::uint64_t m_auditSearchGeneration = 0;
    bool m_auditSearchReading = false;
    bool m_auditOlderLoading = false;
    bool m_auditNewerLoading = false;
    QString m_selectedAccessProfileID;
    QHash<QString, QVariant> m_pageMemory;
    QString m_errorMessage;
    QString m_statusMessage;
    bool m_showingOnboarding = false;
    // The background refresh's read while an action holds the lock: at most one runs, and
    // `again` asks it for one more read when it ends.
    struct LockFreeRead
    {
        bool running = false;
        bool again = false;
        // Whether a read asked for meanwhile replaces the audit list.
        AuditList againAudit = AuditList::kept;
    };
    LockFreeRead m_lockFreeRead;
    std::optional<AppPairingRequest> m_pairingRequest;
    const QStringList m_urlSchemes;
    const QString m_timeZone;
    std::vector<RevealedToken> m_revealedTokens; // oldest first
    RemindersAgentRegistrationStatus m_remindersAgentRegistrationStatus =
        RemindersAgentRegistrationStatus::notRegistered;

    OperationLock m_lock;
    std::uint64_t m_lastFetchNumber = 0;
    std::uint64_t m_installedFetchNumber = 0;
    std::uint64_t m_inboxAttentionFetchNumber = 0;
    // The unconfirmed profiles stay until a state fetched after this number is installed.
    std::uint64_t m_unconfirmedSinceFetchNumber = 0;
    std::optional<platform::CancellationSource> m_statusClear;
    std::optional<platform::CancellationSource> m_reconnect;
    std::optional<platform::CancellationSource> m_attentionRefresh;
};

template <typename T>
QCoro::Task<ActionResult<T>> AppModel::perform(core_client::CoreMethod method,
                                               core_client::JSONValue::Object params,
                                               platform::CancellationToken cancellation)
{
    QPointer<AppModel> self(this);
    OperationLock::Lease lease = co_await m_lock.acquire();
    if (!self) {
        co_return AppError::cancelled();
    }
    // Checked only now, so a task cancelled while waiting in line still takes its turn briefly.
    if (cancellation.isCancelled()) {
        co_return AppError::cancelled();
    }
    core_client::JSONValue request(std::move(params));
    auto result = co_await m_client->call<T>(method, std::move(request));
    lease.release();
    if (!result) {
        co_return AppError::core(result.error());
    }
    co_return std::move(*result);
}

template <typename T>
QCoro::Task<T> AppModel::request(core_client::CoreMethod method,
                                 core_client::JSONValue::Object params)
{
    QPointer<AppModel> self(this);
    core_client::JSONValue request(std::move(params));
    auto result = co_await m_client->call<T>(method, std::move(request));
    if (!self) {
        throw ActionFailure(AppError::cancelled());
    }
    if (!result) {
        throw ActionFailure(AppError::core(result.error()));
    }
    co_return std::move(*result);
}

} // namespace quorvel::app
