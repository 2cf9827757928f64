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
// one was installed is dropped, so the reconnection loop, which does not take the lock, can never
// put back a state older than the one an action just installed.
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
#include <vector>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include "app/model/AppError.h"
#include "app/model/CoreClient.h"
#include "app/model/InlinePolicyDraft.h"
#include "app/model/OperationLock.h"
#include "app/model/PolicyAutosave.h"
#include "app/model/RemindersAgentManaging.h"
#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"
#include "app/platform/PlatformServices.h"
#include "core_client/CoreResults.h"

namespace quorvel::app {

namespace testing {
class AppModelProbe;
} // namespace testing

// An installed state is immutable and shared: screens may keep a snapshot while newer ones
// arrive.
using StateSnapshot = std::shared_ptr<const core_client::CoreState>;
using AuditEventList = std::shared_ptr<const std::vector<core_client::AuditEvent>>;
using ConnectorLogoCache = QHash<QString, QImage>;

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
    bool isBusy() const { return m_lock.isBusy(); }
    // Null when there is none; screens clear it when its alert is dismissed.
    const QString& errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const QString& message);
    // Null when there is none; cleared 5 s after it was shown.
    const QString& statusMessage() const { return m_statusMessage; }
    bool showingOnboarding() const { return m_showingOnboarding; }
    void setShowingOnboarding(bool showing);
    // The oldest token not yet dismissed: a token is never replaced before it was shown.
    std::optional<RevealedToken> revealedToken() const;
    RemindersAgentRegistrationStatus remindersAgentRegistrationStatus() const
    {
        return m_remindersAgentRegistrationStatus;
    }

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
    // The silent refresh while the window is active: only when connected, a state is installed
    // and the lock is free (it never waits); errors are swallowed.
    QCoro::Task<void> refreshInBackground(platform::CancellationToken cancellation = {});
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

signals:
    void stateChanged();
    void connectorLogosChanged();
    void inboxAttentionCountChanged();
    void coreConnectionStateChanged();
    void unconfirmedConfigurationProfileIDsChanged();
    void auditEventsChanged();
    void selectedAccessProfileIDChanged();
    void isBusyChanged();
    void errorMessageChanged();
    void statusMessageChanged();
    void showingOnboardingChanged();
    void revealedTokenChanged();
    void remindersAgentRegistrationStatusChanged();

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
    void setRemindersAgentRegistrationStatus(RemindersAgentRegistrationStatus status);
    // Applies counts from the given fetch unless a later fetch set them already.
    bool applyInboxAttentionCount(qint64 count, std::uint64_t fetchNumber);

    const std::unique_ptr<CoreClient> m_client;
    const std::unique_ptr<RemindersAgentManaging> m_remindersAgentService;
    const std::shared_ptr<platform::PlatformServices> m_platform;
    const std::shared_ptr<platform::Clock> m_clock;
    const Timings m_timings;

    StateSnapshot m_state;
    std::uint64_t m_stateRevision = 0;
    ConnectorLogoCache m_connectorLogos;
    std::map<PolicyEditorKey, PolicyAutosave*> m_policyEditors; // children of the model
    qint64 m_inboxAttentionCount = 0;
    CoreConnectionState m_coreConnectionState = CoreConnectionState::connecting;
    QSet<QString> m_unconfirmedConfigurationProfileIDs;
    AuditEventList m_auditEvents;
    QString m_selectedAccessProfileID;
    QString m_errorMessage;
    QString m_statusMessage;
    bool m_showingOnboarding = false;
    std::vector<RevealedToken> m_revealedTokens; // oldest first
    RemindersAgentRegistrationStatus m_remindersAgentRegistrationStatus =
        RemindersAgentRegistrationStatus::notRegistered;

    OperationLock m_lock;
    std::uint64_t m_lastFetchNumber = 0;
    std::uint64_t m_installedFetchNumber = 0;
    std::uint64_t m_inboxAttentionFetchNumber = 0;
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
