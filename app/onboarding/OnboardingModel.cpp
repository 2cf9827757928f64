/*
 * Drives one agent app's setup through the core and records each step in a progress value that is
 * stored in the user defaults. An operation copies the progress, changes the copy, hands it to
 * setProgress() so that listeners hear of it, and then calls persist(). Profiles, credentials and
 * sources are looked up in the AppModel's current state by the ids in the progress. The busy flag
 * keeps prepare() and issueCredential() apart, while checkHistory() has a flag of its own and may
 * overlap either. Each co_await may return after the AppModel has gone, so the weak pointer is
 * tested again before it is used.
 */
#include "app/onboarding/OnboardingModel.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include <boost/json.hpp>

#include <QRegularExpression>
#include <QStringList>
#include <QUuid>

#include "app/model/AppModel.h"
#include "app/platform/UserDefaults.h"
#include "core_client/records/CoreState.h"
#include "foundation/Iso8601.h"
#include "foundation/Json.h"
#include "foundation/JsonWriteOptions.h"

namespace quorvel::app::onboarding {

using core_client::CoreMethod;
using core_client::JSONValue;

// Keeps the model alive while an operation runs; the last one to end deletes a released model.
class OnboardingModel::Running final
{
public:
    // An operation holds this object as a local of its coroutine, so the count covers the
    // suspended time too and drops on every way out, early co_return included.
    explicit Running(OnboardingModel* model) : m_model(model) { ++m_model->m_running; }
    ~Running() { m_model->operationEnded(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    OnboardingModel* m_model;
};

namespace {

// The constructor calls this once and keeps the result, so a model made before any state was
// loaded stays on the "unavailable" key even when a state arrives later.
std::string onboardingKey(const AppModel* model)
{
    if (model && model->state()) {
        return "onboarding.v1." + model->state()->status.configPath;
    }
    return "onboarding.v1.unavailable";
}

QString qtext(const std::string& text)
{
    return QString::fromStdString(text);
}

// The newest model made for each progress key. Only that one stores: a wizard closed while its
// operation ran keeps going, and its record must not land over what a reopened wizard saved.
std::map<std::string, std::uint64_t>& newestOnboardingModels()
{
    // Entries stay for the life of the process, so an old model that is still running can find out
    // that it has been superseded. There is no lock, because only the main thread comes here.
    static std::map<std::string, std::uint64_t> newest;
    return newest;
}

std::uint64_t nextOnboardingModelNumber()
{
    // Numbers start at 1, so the 0 that the map creates for an unknown key never equals a model's
    // number.
    static std::uint64_t last = 0;
    return ++last;
}

} // namespace

OnboardingModel::OnboardingModel(Options options, QObject* parent)
    : QObject(parent), m_model(options.model), m_defaults(options.defaults),
      m_bundleDirectory(std::move(options.bundleDirectory)),
      m_bridgeDataHome(std::move(options.bridgeDataHome)), m_now(std::move(options.now)),
      m_key(onboardingKey(options.model)), m_number(nextOnboardingModelNumber())
{
    // Registering here takes the right to store away from an older model of the same key at once,
    // even if this one never saves anything.
    newestOnboardingModels()[m_key] = m_number;
    // Undecodable data stays where it is until the next persist() replaces it.
    const boost::json::value* stored = m_defaults ? m_defaults->value(m_key) : nullptr;
    std::optional<OnboardingProgress> decoded =
        stored ? OnboardingProgress::fromJson(*stored) : std::nullopt;
    // A fresh progress is not stored yet: opening and closing the wizard without a persist()
    // leaves the defaults as they were.
    m_progress = decoded ? std::move(*decoded) : OnboardingProgress::fresh(now());
}

OnboardingModel::~OnboardingModel() = default;

// Deletion goes through the event loop, so a caller or signal handler still on the stack can
// return first. With operations running, only the mark is set and operationEnded() does the rest.
void OnboardingModel::release()
{
    m_released = true;
    if (m_running == 0) {
        deleteLater();
    }
}

// Called from the destructor of Running, while the operation's coroutine is still being torn down;
// deleteLater() keeps the model valid until that is over.
void OnboardingModel::operationEnded()
{
    --m_running;
    if (m_released && m_running == 0) {
        deleteLater();
    }
}

std::chrono::system_clock::time_point OnboardingModel::now() const
{
    return m_now ? m_now() : std::chrono::system_clock::now();
}

// An equal value emits nothing, so a listener that writes the same progress back does not start a
// loop. Storing is left to the caller.
void OnboardingModel::setProgress(OnboardingProgress progress)
{
    if (progress == m_progress) {
        return;
    }
    m_progress = std::move(progress);
    emit progressChanged();
}

void OnboardingModel::setBusy(bool busy)
{
    if (m_busy != busy) {
        m_busy = busy;
        emit busyChanged();
    }
}

void OnboardingModel::setError(std::optional<QString> error)
{
    if (m_error != error) {
        m_error = std::move(error);
        emit errorChanged();
    }
}

void OnboardingModel::setToken(std::optional<QString> token)
{
    if (m_token != token) {
        m_token = std::move(token);
        emit tokenChanged();
    }
}

// Before a credential was chosen this falls back to a fixed id: profile "setup-1" gives
// "setup-1-credential". The lookups and the first issue therefore agree on the id without anything
// being stored.
std::string OnboardingModel::credentialID() const
{
    return m_progress.credentialID.value_or(m_progress.profileID + "-credential");
}

// The id alone is not enough: the credential must also belong to this setup's profile. With
// liveOnly a revoked one is passed over.
std::optional<core_client::AccessCredential> OnboardingModel::findCredential(bool liveOnly) const
{
    if (!m_model || !m_model->state()) {
        return std::nullopt;
    }
    const std::string wanted = credentialID();
    for (const auto& credential : m_model->state()->accessCredentials) {
        if (credential.id == wanted && credential.accessProfileId == m_progress.profileID &&
            (!liveOnly || !credential.revokedAt)) {
            return credential;
        }
    }
    return std::nullopt;
}

// Includes a revoked credential, which tells issueCredential() that the current id is already used
// and a new one is needed.
std::optional<core_client::AccessCredential> OnboardingModel::previousCredential() const
{
    return findCredential(false);
}

std::optional<core_client::AccessCredential> OnboardingModel::existingCredential() const
{
    return findCredential(true);
}

// Asks the core's state and not the progress, so a profile that was created although its reply
// never arrived still counts, and prepare() does not create it again.
bool OnboardingModel::prepared() const
{
    if (!m_model || !m_model->state()) {
        return false;
    }
    const auto& profiles = m_model->state()->accessProfiles;
    return std::any_of(profiles.begin(), profiles.end(),
                       [this](const auto& profile) { return profile.id == m_progress.profileID; });
}

// The choice carries its kind as a prefix: "connector:7" matches the connector with id "7", and
// "sample" matches neither a connector nor a root.
std::optional<core_client::Connector> OnboardingModel::connector() const
{
    if (!m_model || !m_model->state()) {
        return std::nullopt;
    }
    for (const auto& connector : m_model->state()->connectors) {
        if ("connector:" + connector.id == m_progress.choice) {
            return connector;
        }
    }
    return std::nullopt;
}

std::optional<core_client::Root> OnboardingModel::root() const
{
    if (!m_model || !m_model->state()) {
        return std::nullopt;
    }
    for (const auto& root : m_model->state()->roots) {
        if ("root:" + root.id == m_progress.choice) {
            return root;
        }
    }
    return std::nullopt;
}

// The order runs from settled to tentative: the source the profile was made with, then the
// reviewed selection, then the current pick. The first two keep their captured name even if the
// connector or root is later renamed or removed.
QString OnboardingModel::sourceName() const
{
    if (m_progress.source) {
        return qtext(m_progress.source->name);
    }
    if (m_progress.review) {
        return qtext(m_progress.review->name);
    }
    if (auto found = connector()) {
        return qtext(found->name);
    }
    if (auto found = root()) {
        return qtext(found->name);
    }
    return QStringLiteral("Sample folder");
}

// Needs both the token in memory and a live credential in the state. After a restart the token is
// gone, so there is no configuration until a credential is issued again; one revoked meanwhile has
// the same effect.
std::optional<QString> OnboardingModel::configJSON() const
{
    if (!m_token || !existingCredential()) {
        return std::nullopt;
    }
    const std::filesystem::path bridge =
        m_bundleDirectory / "Contents" / "MacOS" / "quorvel-mcp-stdio";
    boost::json::object environment{{"QUORVEL_MCP_TOKEN", m_token->toStdString()}};
    if (m_bridgeDataHome) {
        environment.emplace("MARVETH_HOME", *m_bridgeDataHome);
    }
    boost::json::object server{{"command", bridge.string()}, {"env", std::move(environment)}};
    boost::json::object configuration{
        {"mcpServers", boost::json::object{{"quorvel", std::move(server)}}}};
    auto text = foundation::writeJson(configuration, foundation::prettyJson);
    if (!text) {
        return std::nullopt;
    }
    // The writer sets " : " after a key; the token sheet's snippets, and the clients' own
    // examples, write ": ". Only the key at the start of a line is touched, never a value.
    static const QRegularExpression key(QStringLiteral(R"(^(\s*"(?:[^"\\]|\\.)*") : )"));
    // The pattern has no multiline option, so its ^ matches only where a string begins. Splitting
    // first gives every line its own beginning, and a line such as "command" : "x" becomes
    // "command": "x".
    QStringList lines = QString::fromStdString(*text).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        line.replace(key, QStringLiteral("\\1: "));
    }
    return lines.join(QLatin1Char('\n'));
}

void OnboardingModel::persist()
{
    if (!m_defaults || newestOnboardingModels()[m_key] != m_number) {
        return;
    }
    // A failed write keeps the value in memory; there is nothing the owner could do about it here.
    (void)m_defaults->setValue(m_key, m_progress.toJson());
}

// Refused while busy, since a running operation continues from m_progress and would write its
// results into the new setup's record. The token and the event belong to the old profile and go
// with it.
void OnboardingModel::startNewSetup()
{
    if (m_busy) {
        return;
    }
    setProgress(OnboardingProgress::fresh(now()));
    setToken(std::nullopt);
    setError(std::nullopt);
    if (m_event) {
        m_event.reset();
        emit eventChanged();
    }
    persist();
}

// Can be repeated after a failure or a restart: a profile that exists is kept, a missing source is
// rebuilt, and only the remaining steps run. The id is saved before the core is asked for
// anything, so a later try looks for the same profile.
QCoro::Task<void> OnboardingModel::prepare()
{
    if (m_busy) {
        co_return;
    }
    Running running(this);
    setBusy(true);
    setError(std::nullopt);
    persist();

    // The loop runs once; it lets each failed step break to the shared ending, which shows the
    // error and clears busy. A break without a failure text means the AppModel went away, and
    // nothing is reported.
    std::optional<QString> failure;
    do {
        if (!m_model) {
            break;
        }
        co_await m_model->refresh();
        if (!m_model) {
            break;
        }
        // While disconnected, the state at hand cannot tell whether an earlier try created the
        // profile, so nothing is created on the strength of it.
        if (m_model->coreConnectionState() != AppModel::CoreConnectionState::connected) {
            failure = SetupError::reconnect();
            break;
        }
        if (!prepared()) {
            // A review is required only for creating. A profile that already exists passes this
            // step without one.
            if (!m_progress.review) {
                failure = SetupError::reviewSource();
                break;
            }
            JSONValue::Object params{{"profileId", m_progress.profileID},
                                     {"name", m_progress.app},
                                     {"source", m_progress.review->params()}};
            auto created = co_await m_model->perform<ReadOnlySetupResult>(CoreMethod::setupReadOnly,
                                                                          std::move(params));
            if (!created) {
                failure = created.error().localizedDescription();
                break;
            }
            // Copied after the await and not before, so edits made to the progress while the core
            // was working are kept.
            OnboardingProgress next = m_progress;
            next.source = created->source;
            setProgress(std::move(next));
            persist();
        }
        if (!m_model) {
            break;
        }
        co_await m_model->refresh();
        if (!m_model) {
            break;
        }
        // The source is missing when the profile exists but the reply that named its source was
        // never recorded. The rebuilt one is stored by the next persist(), once local access is
        // enabled.
        if (!m_progress.source) {
            rebuildSource();
        }
        auto enabled = co_await m_model->perform<core_client::CoreState>(
            CoreMethod::setupEnableLocalStdio, {});
        if (!enabled) {
            failure = enabled.error().localizedDescription();
            break;
        }
        // Step 3 is saved before the profile is selected, so losing the AppModel here costs only
        // the selection and not the finished preparation.
        OnboardingProgress next = m_progress;
        next.step = 3;
        setProgress(std::move(next));
        persist();
        if (!m_model) {
            break;
        }
        m_model->setSelectedAccessProfileID(qtext(m_progress.profileID));
        co_await m_model->refresh();
    } while (false);

    if (failure) {
        // The refresh after a failure picks up what the core may have done in spite of the error,
        // which a retry then finds through prepared(). Busy stays set until that is in.
        setError(failure);
        if (m_model) {
            co_await m_model->refresh();
        }
    }
    setBusy(false);
}

// Reconstructs the source from what the profile grants: its first connector or, if that is not in
// the state, its first root. When neither is found the progress is left unchanged, and check()
// then has no source to match.
void OnboardingModel::rebuildSource()
{
    if (!m_model || !m_model->state()) {
        return;
    }
    const auto& state = *m_model->state();
    const auto profile = std::find_if(
        state.accessProfiles.begin(), state.accessProfiles.end(),
        [this](const auto& candidate) { return candidate.id == m_progress.profileID; });
    if (profile == state.accessProfiles.end()) {
        return;
    }
    std::optional<ReadOnlySetupSource> rebuilt;
    if (!profile->connectorIds.empty()) {
        for (const auto& connector : state.connectors) {
            if (connector.id == profile->connectorIds.front()) {
                ReadOnlySetupSource source{"connector", connector.id, connector.name, {}};
                for (const auto& operation : connector.operationCatalog) {
                    // Only reads that the connector allows are taken: of an allowed read, a
                    // disallowed read and an allowed write, just the first is listed. check()
                    // later accepts no operation outside this list.
                    if (operation.capability == "read" && operation.connectorAllowed) {
                        source.operationIds.push_back(operation.id);
                    }
                }
                rebuilt = std::move(source);
                break;
            }
        }
    }
    if (!rebuilt && !profile->rootIds.empty()) {
        for (const auto& root : state.roots) {
            if (root.id == profile->rootIds.front()) {
                ReadOnlySetupSource source{"root", root.id, root.name, {}};
                for (const auto& operation : state.filesystemOperations) {
                    // Leaving this operation out means that, with a rebuilt source, a call to it
                    // does not complete the setup.
                    if (operation.capability == "read" && operation.id != "filesystem.roots.list") {
                        source.operationIds.push_back(operation.id);
                    }
                }
                rebuilt = std::move(source);
                break;
            }
        }
    }
    if (rebuilt) {
        OnboardingProgress next = m_progress;
        next.source = std::move(rebuilt);
        setProgress(std::move(next));
    }
}

std::string OnboardingModel::newCredentialID() const
{
    // QUuid writes hexadecimal digits in lower case.
    return m_progress.profileID + "-credential-" +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// Picks the id by case. A live credential is kept unless replace is set, and then a new id is
// paired with the old one; a revoked one also forces a new id. If none is found under the current
// id, that id is used, so repeating a failed first request does not pile up credentials.
QCoro::Task<void> OnboardingModel::issueCredential(bool replace)
{
    if (m_busy) {
        co_return;
    }
    Running running(this);
    setBusy(true);
    setError(std::nullopt);

    OnboardingProgress next = m_progress;
    const auto live = existingCredential();
    if (live && !replace) {
        // Running only counts operations and does not touch the busy flag, so this early way out
        // has to clear it itself.
        setBusy(false);
        co_return;
    }
    std::string chosen;
    if (live) {
        // Saved with the new id before the core is asked. Suppose "p-credential" is being replaced
        // by "p-credential-9" and the call fails: a retry without replace finds no credential
        // under the new id, uses that id again and still names "p-credential" as the one to
        // replace.
        next.pendingReplacementID = live->id;
        chosen = newCredentialID();
    } else if (replace || previousCredential()) {
        chosen = newCredentialID();
    } else {
        chosen = credentialID();
    }
    // The old token goes before the id changes, so it is never shown as belonging to the new
    // credential.
    setToken(std::nullopt);
    next.credentialID = chosen;
    setProgress(std::move(next));
    persist();

    if (m_model) {
        JSONValue::Object params{{"id", chosen},
                                 {"name", m_progress.app + " setup"},
                                 {"accessProfileId", m_progress.profileID}};
        if (m_progress.pendingReplacementID) {
            params.emplace("replaceCredentialId", *m_progress.pendingReplacementID);
        }
        auto issued = co_await m_model->perform<core_client::CredentialCreationResult>(
            CoreMethod::setupIssueCredential, std::move(params));
        if (issued) {
            // This is the only place a token comes from. configJSON() also looks for the
            // credential in the state, which the refresh below brings up to date.
            setToken(qtext(issued->token));
            OnboardingProgress after = m_progress;
            // Cleared only on success; after a failure the pending id stays in the record for the
            // next try.
            after.pendingReplacementID.reset();
            setProgress(std::move(after));
            persist();
        } else {
            setError(issued.error().localizedDescription());
        }
        if (m_model) {
            co_await m_model->refresh();
        }
    }
    setBusy(false);
}

// Asks the core for the profile's first request and lets check() decide whether it counts. It
// leaves the busy flag alone, so the wizard's other operations are not held up.
QCoro::Task<void> OnboardingModel::checkHistory()
{
    if (m_progress.completedEventID || !m_progress.source || !m_model) {
        co_return;
    }
    // One check at a time. One asked for meanwhile (the owner's click, a new event in the state)
    // may be about a request the running check read the log too early to see: it is folded into
    // one more check after this one.
    if (m_checkingHistory) {
        m_checkHistoryAgain = true;
        co_return;
    }
    Running running(this);
    m_checkingHistory = true;
    do {
        // Reset before the call, so that a request arriving during the await sets it again and
        // earns another pass.
        m_checkHistoryAgain = false;
        JSONValue::Object params{{"profileId", m_progress.profileID},
                                 {"sourceKind", m_progress.source->kind},
                                 {"sourceId", m_progress.source->id}};
        auto receipt = co_await m_model->perform<FirstRequestReceipt>(CoreMethod::setupFirstRequest,
                                                                      std::move(params));
        if (receipt) {
            if (receipt->event) {
                check({*receipt->event});
            }
        } else {
            setError(receipt.error().localizedDescription());
        }
    } while (m_checkHistoryAgain && !m_progress.completedEventID && m_progress.source && m_model);
    // The flag can still be set here when the setup was completed during the last pass; left so,
    // it would cause a needless second pass in a later check.
    m_checkHistoryAgain = false;
    m_checkingHistory = false;
}

void OnboardingModel::check(const std::vector<core_client::AuditEvent>& events)
{
    if (m_progress.completedEventID || !m_progress.source) {
        return;
    }
    // Sorting pointers leaves the caller's list as it is and copies no events. They stay valid
    // because the list outlives this call.
    std::vector<const core_client::AuditEvent*> ordered;
    ordered.reserve(events.size());
    for (const auto& event : events) {
        ordered.push_back(&event);
    }
    // std::string compares byte by byte; timestamps are ASCII, so that is code-unit order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->timestamp < b->timestamp; });
    const auto& source = *m_progress.source;
    const auto qualifies = [&](const core_client::AuditEvent& event) {
        // Only an allowed MCP call under this profile that names a credential counts, and creating
        // an approval request does not. The credential's id is not compared, so a call made with
        // an earlier credential of the profile qualifies as well.
        if (event.accessProfileId != m_progress.profileID || event.interface != "mcp" ||
            event.allowedOrDenied != "allowed" || event.action == "approval_request_create" ||
            !event.accessCredentialId) {
            return false;
        }
        const std::string operation = event.operationId.value_or("");
        if (std::find(source.operationIds.begin(), source.operationIds.end(), operation) ==
            source.operationIds.end()) {
            return false;
        }
        // A root source is matched by root id and any other kind by connector id, so the same
        // operation on a different source is not taken as proof.
        if (source.kind == "root") {
            return event.rootId == source.id;
        }
        return event.connectorId == source.id;
    };
    const auto found = std::find_if(ordered.begin(), ordered.end(),
                                    [&](const auto* event) { return qualifies(*event); });
    if (found == ordered.end()) {
        return;
    }
    const core_client::AuditEvent& event = **found;
    // Set before setProgress(), so a listener to progressChanged already sees the event. It is not
    // part of the stored record: after a restart only its id and time are known.
    m_event = event;
    OnboardingProgress next = m_progress;
    // With this id set, later calls of check() and checkHistory() return at once, so the first
    // event found stays the one on record.
    next.completedEventID = event.id();
    // The parser takes fractional seconds and whole seconds alike.
    if (auto instant = foundation::parseRfc3339(event.timestamp)) {
        next.completedAt = referenceSeconds(*instant);
    } else {
        next.completedAt = referenceSeconds(now());
    }
    setProgress(std::move(next));
    emit eventChanged();
    persist();
}

} // namespace quorvel::app::onboarding

#include "moc_OnboardingModel.cpp"
