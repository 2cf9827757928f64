#include "app/model/AppModel.h"

#include "app/model/ExternalLinks.h"

#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <variant>

namespace quorvel::app {

using core_client::CoreError;
using core_client::CoreEvent;
using core_client::CoreMethod;
using core_client::CoreResult;
using core_client::CoreState;
using core_client::JSONValue;
using platform::CancellationSource;
using platform::CancellationToken;

namespace {

// The two counts as the core sent them, added; a sum beyond the 64-bit range stops at its end
// instead of overflowing.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return a > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// What the reconnection loop reports for a failed attempt.
CoreError reconnectionFailure(const AppError& error)
{
    if (error.coreError()) {
        return *error.coreError();
    }
    return CoreError{"core_broker_unavailable", error.localizedDescription().toStdString(), {}};
}

} // namespace

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent), m_client(std::move(options.client)),
      m_remindersAgentService(std::move(options.remindersAgentService)),
      m_platform(std::move(options.platform)), m_clock(std::move(options.clock)),
      m_timings(options.timings), m_urlSchemes(std::move(options.urlSchemes)),
      m_timeZone(std::move(options.timeZone)), m_lock(*this, [this] { emit isBusyChanged(); })
{
    Q_ASSERT(m_client && m_remindersAgentService && m_platform && m_clock);
    // The client delivers events on the main thread, from the event loop, one at a time.
    m_client->setEventHandler([self = QPointer<AppModel>(this)](CoreEvent event) {
        if (self) {
            self->handle(std::move(event));
        }
    });
}

AppModel::~AppModel()
{
    // Sleeping tasks wake, find the model gone and end.
    for (auto* source : {&m_statusClear, &m_reconnect, &m_attentionRefresh}) {
        if (*source) {
            (*source)->cancel();
        }
    }
}

// MARK: - Published state

void AppModel::setSelectedAccessProfileID(const QString& profileID)
{
    if (m_selectedAccessProfileID == profileID &&
        m_selectedAccessProfileID.isNull() == profileID.isNull()) {
        return;
    }
    m_selectedAccessProfileID = profileID;
    emit selectedAccessProfileIDChanged();
}

void AppModel::setErrorMessage(const QString& message)
{
    if (m_errorMessage == message && m_errorMessage.isNull() == message.isNull()) {
        return;
    }
    m_errorMessage = message;
    emit errorMessageChanged();
}

void AppModel::setStatusMessage(const QString& message)
{
    if (m_statusMessage == message && m_statusMessage.isNull() == message.isNull()) {
        return;
    }
    m_statusMessage = message;
    emit statusMessageChanged();
}

void AppModel::setShowingOnboarding(bool showing)
{
    if (m_showingOnboarding == showing) {
        return;
    }
    m_showingOnboarding = showing;
    emit showingOnboardingChanged();
}

void AppModel::setCoreConnectionState(CoreConnectionState state)
{
    if (m_coreConnectionState == state) {
        return;
    }
    m_coreConnectionState = state;
    emit coreConnectionStateChanged();
}

void AppModel::setRemindersAgentRegistrationStatus(RemindersAgentRegistrationStatus status)
{
    if (m_remindersAgentRegistrationStatus == status) {
        return;
    }
    m_remindersAgentRegistrationStatus = status;
    emit remindersAgentRegistrationStatusChanged();
}

bool AppModel::applyInboxAttentionCount(qint64 count, std::uint64_t fetchNumber)
{
    if (fetchNumber <= m_inboxAttentionFetchNumber) {
        return false;
    }
    m_inboxAttentionFetchNumber = fetchNumber;
    if (m_inboxAttentionCount == count) {
        return false;
    }
    m_inboxAttentionCount = count;
    return true;
}

std::optional<RevealedToken> AppModel::revealedToken() const
{
    if (m_revealedTokens.empty()) {
        return std::nullopt;
    }
    return m_revealedTokens.front();
}

std::optional<core_client::AccessProfile> AppModel::selectedAccessProfile() const
{
    if (!m_state || m_selectedAccessProfileID.isNull()) {
        return std::nullopt;
    }
    const std::string id = m_selectedAccessProfileID.toStdString();
    for (const auto& profile : m_state->accessProfiles) {
        if (profile.id == id) {
            return profile;
        }
    }
    return std::nullopt;
}

void AppModel::revealToken(QString title, QString token)
{
    // A second credential issued while the first is still on screen waits its turn instead of
    // replacing it: a token the owner never saw cannot be shown again.
    m_revealedTokens.push_back({QUuid::createUuid(), std::move(title), std::move(token)});
    if (m_revealedTokens.size() == 1) {
        emit revealedTokenChanged();
    }
}

void AppModel::dismissRevealedToken(const QUuid& id)
{
    if (m_revealedTokens.empty() || m_revealedTokens.front().id != id) {
        return;
    }
    m_revealedTokens.erase(m_revealedTokens.begin());
    emit revealedTokenChanged();
}

void AppModel::storeConnectorLogo(const QString& logoID, const QImage& image)
{
    m_connectorLogos.insert(logoID, image);
    emit connectorLogosChanged();
}

// MARK: - Installing a state

QCoro::Task<CoreResult<AppModel::FetchedState>> AppModel::fetchState()
{
    const std::uint64_t number = ++m_lastFetchNumber;
    JSONValue::Object parameters;
    if (!m_timeZone.isEmpty()) {
        parameters.emplace("timeZone", JSONValue(m_timeZone.toStdString()));
    }
    auto result = co_await m_client->call<CoreState>(CoreMethod::coreStateGet,
                                                     JSONValue(std::move(parameters)));
    if (!result) {
        co_return result.error();
    }
    co_return FetchedState{number, std::move(*result)};
}

bool AppModel::install(FetchedState fetched, bool updateAudit)
{
    if (fetched.number <= m_installedFetchNumber) {
        return false;
    }
    m_installedFetchNumber = fetched.number;

    // Every field first, then the signals, so that no observer sees half an install.
    m_state = std::make_shared<const CoreState>(std::move(fetched.state));
    ++m_stateRevision;

    std::set<QString> referencedLogos;
    for (const auto& connector : m_state->connectors) {
        if (connector.logoId) {
            referencedLogos.insert(QString::fromStdString(*connector.logoId));
        }
    }
    bool logosChanged = false;
    for (auto logo = m_connectorLogos.begin(); logo != m_connectorLogos.end();) {
        if (referencedLogos.count(logo.key()) == 0) {
            logo = m_connectorLogos.erase(logo);
            logosChanged = true;
        } else {
            ++logo;
        }
    }

    const auto& counts = m_state->operationalCounts;
    const bool countChanged = applyInboxAttentionCount(
        saturatingSum(counts.pendingApprovals, counts.unreadStatusUpdates), fetched.number);

    const bool unconfirmedChanged = !m_unconfirmedConfigurationProfileIDs.isEmpty() &&
                                    fetched.number > m_unconfirmedSinceFetchNumber;
    if (unconfirmedChanged) {
        m_unconfirmedConfigurationProfileIDs.clear();
    }

    const bool connectionChanged = m_coreConnectionState != CoreConnectionState::connected;
    m_coreConnectionState = CoreConnectionState::connected;

    if (updateAudit) {
        // Shares the snapshot's list rather than copying it.
        m_auditEvents = AuditEventList(m_state, &m_state->audit);
    }

    bool selectionChanged = false;
    if (!m_selectedAccessProfileID.isNull()) {
        const std::string selected = m_selectedAccessProfileID.toStdString();
        const bool stillThere =
            std::any_of(m_state->accessProfiles.begin(), m_state->accessProfiles.end(),
                        [&](const core_client::AccessProfile& p) { return p.id == selected; });
        if (!stillThere) {
            // The profile was removed: the profile pages show the built-in profile, which always
            // stays, rather than no profile at all; the first one if the state lacks it.
            m_selectedAccessProfileID = QString();
            for (const core_client::AccessProfile& profile : m_state->accessProfiles) {
                if (profile.id == builtInAccessProfileID || m_selectedAccessProfileID.isNull()) {
                    m_selectedAccessProfileID = QString::fromStdString(profile.id);
                }
                if (profile.id == builtInAccessProfileID) {
                    break;
                }
            }
            selectionChanged = true;
        }
    }

    for (const auto& [key, autosave] : m_policyEditors) {
        observePolicyEditor(key);
    }

    emit stateChanged();
    if (logosChanged) {
        emit connectorLogosChanged();
    }
    if (countChanged) {
        m_platform->setBadgeCount(m_inboxAttentionCount);
        emit inboxAttentionCountChanged();
    }
    if (unconfirmedChanged) {
        emit unconfirmedConfigurationProfileIDsChanged();
    }
    if (connectionChanged) {
        emit coreConnectionStateChanged();
    }
    if (updateAudit) {
        emit auditEventsChanged();
    }
    if (selectionChanged) {
        emit selectedAccessProfileIDChanged();
    }
    return true;
}

// MARK: - Start-up and refreshes

QCoro::Task<void> AppModel::start()
{
    QPointer<AppModel> self(this);
    if (!m_attentionRefresh) {
        m_attentionRefresh.emplace();
        attentionLoop(self, m_attentionRefresh->token(), m_clock, m_timings.inboxAttentionInterval);
    }
    refreshRemindersAgentRegistration();
    std::optional<AppError> registrationError;
    if (m_remindersAgentRegistrationStatus == RemindersAgentRegistrationStatus::enabled) {
        auto registered = co_await ensureRemindersAgentRegistered();
        if (!self) {
            co_return;
        }
        if (!registered) {
            registrationError = registered.error();
        }
    }
    co_await refresh();
    if (!self) {
        co_return;
    }
    // The refresh's own error, if any, is the one worth showing.
    if (registrationError && m_errorMessage.isNull()) {
        setErrorMessage(registrationError->localizedDescription());
    }
}

QCoro::Task<void> AppModel::refresh()
{
    QPointer<AppModel> self(this);
    // Named rather than temporary: GCC 12 destroys closures made inside a co_await twice.
    std::function<QCoro::Task<void>()> body = [this, self]() -> QCoro::Task<void> {
        auto started = co_await m_client->start();
        if (!self) {
            throw ActionFailure(AppError::cancelled());
        }
        if (!started) {
            throw ActionFailure(AppError::core(started.error()));
        }
        co_await refetchState();
    };
    const bool succeeded = co_await run(std::move(body));
    if (!self) {
        co_return;
    }
    if (!succeeded) {
        setCoreConnectionState(CoreConnectionState::unavailable);
    }
}

QCoro::Task<void> AppModel::refreshInBackground(CancellationToken cancellation, AuditList audit)
{
    if (cancellation.isCancelled() || !m_state ||
        m_coreConnectionState != CoreConnectionState::connected) {
        co_return;
    }
    // A free lock is taken, so that an action started meanwhile waits for the read. A held one is
    // not waited for: an action may hold it for minutes while it waits for the owner (a consent
    // dialog), and reading the state changes nothing in the core. The numbering of fetches keeps
    // a read that overtakes an action's own fetch from installing an older state over a newer one.
    std::optional<OperationLock::Lease> lease = m_lock.tryAcquire();
    if (!lease) {
        co_await readStateWithoutLock(std::move(cancellation), audit);
        co_return;
    }
    QPointer<AppModel> self(this);
    try {
        // No start(): the client sets the connection up again by itself when a call needs it.
        auto fetched = co_await fetchState();
        if (self && fetched && !cancellation.isCancelled()) {
            install(std::move(*fetched), audit == AuditList::replaced);
        }
    } catch (...) {
        // Silent by design: the next refresh tries again.
    }
}

QCoro::Task<void> AppModel::readStateWithoutLock(CancellationToken cancellation, AuditList audit)
{
    // One read at a time: requests made while one runs are folded into one more read after it,
    // which is sent after every one of them and so sees all their changes (the audit list's
    // included, when any of them asked for it).
    if (m_lockFreeRead.running) {
        m_lockFreeRead.again = true;
        if (audit == AuditList::replaced) {
            m_lockFreeRead.againAudit = AuditList::replaced;
        }
        co_return;
    }
    QPointer<AppModel> self(this);
    m_lockFreeRead.running = true;
    try {
        do {
            if (m_lockFreeRead.again) {
                audit = m_lockFreeRead.againAudit;
            }
            m_lockFreeRead.again = false;
            m_lockFreeRead.againAudit = AuditList::kept;
            auto fetched = co_await fetchState();
            if (!self) {
                co_return;
            }
            if (fetched && !cancellation.isCancelled()) {
                install(std::move(*fetched), audit == AuditList::replaced);
            }
        } while (m_lockFreeRead.again && !cancellation.isCancelled() &&
                 m_coreConnectionState == CoreConnectionState::connected);
    } catch (...) {
        // Silent by design, like the background refresh.
    }
    if (self) {
        m_lockFreeRead = {};
    }
}

QCoro::Task<void> AppModel::refreshInboxAttention(CancellationToken cancellation)
{
    if (cancellation.isCancelled() || !m_state ||
        m_coreConnectionState != CoreConnectionState::connected) {
        co_return;
    }
    // Like the background refresh: a held lock is not waited for, the counts are read anyway.
    auto lease = m_lock.tryAcquire();
    QPointer<AppModel> self(this);
    try {
        const std::uint64_t number = ++m_lastFetchNumber;
        JSONValue noParameters(JSONValue::Object{});
        auto counts = co_await m_client->call<core_client::InboxAttentionCounts>(
            CoreMethod::coreInboxCountsGet, std::move(noParameters));
        if (self && counts && !cancellation.isCancelled() &&
            applyInboxAttentionCount(counts->total(), number)) {
            m_platform->setBadgeCount(m_inboxAttentionCount);
            emit inboxAttentionCountChanged();
        }
    } catch (...) {
        // Silent by design, like the background refresh.
    }
}

QCoro::Task<void> AppModel::attentionLoop(QPointer<AppModel> model, CancellationToken cancellation,
                                          std::shared_ptr<platform::Clock> clock,
                                          std::chrono::milliseconds interval)
{
    try {
        while (!cancellation.isCancelled()) {
            // co_await stays out of conditions: GCC 12 miscompiles it there.
            const bool elapsed = co_await clock->sleep(interval, cancellation);
            if (!elapsed || !model) {
                co_return;
            }
            // While the app is active the window's background refresh keeps the count current.
            if (!model->m_platform->isApplicationActive()) {
                co_await model->refreshInboxAttention(cancellation);
            }
        }
    } catch (...) {
        // A loop that cannot go on ends; the window's refreshes still update the count.
    }
}

// MARK: - The operation lock and the action pattern

QCoro::Task<bool> AppModel::run(std::function<QCoro::Task<void>()> body)
{
    QPointer<AppModel> self(this);
    OperationLock::Lease lease = co_await m_lock.acquire();
    if (!self) {
        co_return false;
    }
    setErrorMessage(QString());
    std::optional<AppError> failure;
    try {
        co_await body();
    } catch (...) {
        failure = errorOfCurrentException();
    }
    if (!self) {
        co_return false;
    }
    if (failure) {
        setErrorMessage(failure->displayText());
    }
    lease.release();
    co_return !failure;
}

QCoro::Task<void> AppModel::refetchState()
{
    QPointer<AppModel> self(this);
    auto fetched = co_await fetchState();
    if (!self) {
        throw ActionFailure(AppError::cancelled());
    }
    if (!fetched) {
        throw ActionFailure(AppError::core(fetched.error()));
    }
    install(std::move(*fetched), true);
}

QCoro::Task<bool> AppModel::mutatePolicy(CoreMethod method, JSONValue::Object params,
                                         QString message)
{
    QPointer<AppModel> self(this);
    bool submitted = false;
    {
        OperationLock::Lease lease = co_await m_lock.acquire();
        if (!self) {
            co_return false;
        }
        setErrorMessage(QString());
        std::optional<AppError> failure;
        try {
            co_await request<JSONValue>(method, std::move(params));
            submitted = true;
            co_await refetchState();
        } catch (...) {
            failure = errorOfCurrentException();
        }
        if (!self) {
            co_return submitted;
        }
        if (failure) {
            setErrorMessage(failure->displayText());
        }
    }
    if (submitted) {
        showStatus(message);
    }
    co_return submitted;
}

void AppModel::showStatus(const QString& text)
{
    if (m_statusClear) {
        m_statusClear->cancel();
    }
    setStatusMessage(text);
    if (text.isNull()) {
        return;
    }
    m_statusClear.emplace();
    clearStatusLater(QPointer<AppModel>(this), m_statusClear->token(), m_clock,
                     m_timings.statusDuration);
}

QCoro::Task<void> AppModel::clearStatusLater(QPointer<AppModel> model,
                                             CancellationToken cancellation,
                                             std::shared_ptr<platform::Clock> clock,
                                             std::chrono::milliseconds duration)
{
    try {
        const bool elapsed = co_await clock->sleep(duration, cancellation);
        if (elapsed && model && !cancellation.isCancelled()) {
            model->setStatusMessage(QString());
        }
    } catch (...) {
        // The text then stays until the next one replaces it.
    }
}

void AppModel::openExternalURL(const QString& text)
{
    if (auto url = safeExternalUrl(text)) {
        m_platform->openWebUrl(*url);
        return;
    }
    showStatus(QStringLiteral("Blocked a non-web link."));
}

void AppModel::copyToClipboard(const QString& text,
                               platform::PlatformServices::ClipboardContent content)
{
    m_platform->copyToClipboard(text, content);
    showStatus(QStringLiteral("Copied to clipboard."));
}

// MARK: - Policy editors

PolicyAutosave* AppModel::policyEditor(const PolicyEditorKey& key, const InlinePolicyDraft& initial)
{
    if (auto found = m_policyEditors.find(key); found != m_policyEditors.end()) {
        return found->second;
    }
    auto* autosave = new PolicyAutosave(initial, m_stateRevision, this);
    m_policyEditors.emplace(key, autosave);
    return autosave;
}

void AppModel::observePolicyEditor(const PolicyEditorKey& key)
{
    if (!m_state) {
        return;
    }
    auto found = m_policyEditors.find(key);
    if (found == m_policyEditors.end()) {
        return;
    }
    std::optional<std::string> connectorID;
    std::optional<std::string> rootID;
    if (key.kind == "connector") {
        connectorID = key.resourceID;
    } else if (key.kind == "root") {
        rootID = key.resourceID;
    }
    auto draft = InlinePolicyDraft::read(*m_state, key.profileID, connectorID, rootID);
    if (draft) {
        found->second->observe(*draft, m_stateRevision);
    }
}

// MARK: - Agent registration

void AppModel::refreshRemindersAgentRegistration()
{
    setRemindersAgentRegistrationStatus(
        app::remindersAgentRegistrationStatus(m_remindersAgentService->status()));
}

QCoro::Task<ActionResult<void>>
AppModel::ensureRemindersAgentRegistered(CancellationToken cancellation)
{
    QPointer<AppModel> self(this);
    auto outcome = co_await m_remindersAgentService->ensureRegistered(std::move(cancellation));
    if (self) {
        refreshRemindersAgentRegistration();
    }
    co_return outcome;
}

// MARK: - Events and reconnection

void AppModel::handle(CoreEvent event)
{
    if (const auto* terminated = std::get_if<CoreEvent::Terminated>(&event.value)) {
        scheduleReconnect(terminated->error);
    } else if (const auto* open = std::get_if<CoreEvent::OpenExternalURL>(&event.value)) {
        openExternalURL(QString::fromStdString(open->url));
    } else if (const auto* other = std::get_if<CoreEvent::Unknown>(&event.value);
               other && other->name == "state.changed") {
        // Something outside the app's own requests changed the state, such as an agent's call
        // that waits for the owner's approval or one the core wrote to the audit log: the owner
        // sees it now, not at the next refresh, also while an action holds the lock. The
        // state's audit list is the newest events, as the audit screens show them.
        refreshInBackground({}, AuditList::replaced);
    }
    // Ready, state integrity and other events change nothing here.
}

void AppModel::scheduleReconnect(const CoreError&)
{
    // A loop already running absorbs the new termination.
    if (m_reconnect) {
        return;
    }
    setCoreConnectionState(CoreConnectionState::reconnecting);
    m_reconnect.emplace();
    reconnectLoop(m_reconnect->token());
}

QCoro::Task<void> AppModel::reconnectLoop(CancellationToken cancellation)
{
    QPointer<AppModel> self(this);
    const auto clock = m_clock;
    const auto delays = m_timings.reconnectDelays;
    std::size_t attempt = 0;
    const bool firstDelayElapsed = co_await clock->sleep(delays[0], cancellation);
    if (!firstDelayElapsed || !self) {
        co_return;
    }
    while (!cancellation.isCancelled()) {
        std::optional<CoreError> failure;
        try {
            auto started = co_await m_client->start();
            if (!self) {
                co_return;
            }
            if (!started) {
                failure = started.error();
            } else {
                auto fetched = co_await fetchState();
                if (!self) {
                    co_return;
                }
                if (!fetched) {
                    failure = fetched.error();
                } else {
                    // A later fetch that an action installed meanwhile stays; the connection
                    // works either way.
                    install(std::move(*fetched), true);
                }
            }
        } catch (...) {
            if (!self) {
                co_return;
            }
            failure = reconnectionFailure(errorOfCurrentException());
        }
        if (!failure) {
            setErrorMessage(QString());
            m_reconnect.reset();
            showStatus(QStringLiteral("Local core reconnected."));
            co_return;
        }
        if (attempt + 1 == delays.size()) {
            setCoreConnectionState(CoreConnectionState::unavailable);
            setErrorMessage(QString::fromStdString(failure->displayText()));
            m_reconnect.reset();
            co_return;
        }
        ++attempt;
        const bool elapsed = co_await clock->sleep(delays[attempt], cancellation);
        if (!elapsed || !self) {
            co_return;
        }
    }
}

} // namespace quorvel::app

#include "moc_AppModel.cpp"
