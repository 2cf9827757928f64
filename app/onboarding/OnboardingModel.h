#pragma once

// OnboardingModel: the model behind the onboarding wizard. It takes one new agent app from
// nothing to a proven first request: a read-only profile limited to one reviewed source with
// local stdio MCP access ("prepare"), the app's credential with its client configuration, and the
// check that the app made an allowed request through it. It talks to the core only through
// AppModel::perform() and AppModel::refresh().
//
// The progress is stored in the user defaults under "onboarding.v1." and the core's configuration
// path (or "unavailable" while no state was loaded when the model was made), so a setup survives
// closing the wizard and quitting the app. The token lives only in this object: never in the
// progress, the user defaults or a log.
//
// Lifetime: the wizard that made the model calls release() when it goes instead of deleting it.
// Each running operation keeps the model alive, so a prepare() under way when the sheet closes
// still saves its progress and selects the profile; the model deletes itself once released and
// idle. Only the newest model of a key stores: an older one still running (its wizard closed and
// another opened) finishes without writing over the newer wizard's progress. Threads: main thread
// only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/onboarding/OnboardingRecords.h"

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::platform {
class UserDefaults;
} // namespace quorvel::app::platform

namespace quorvel::core_client {
struct AccessCredential;
struct Connector;
struct Root;
} // namespace quorvel::core_client

namespace quorvel::app::onboarding {

class OnboardingModel final : public QObject
{
    Q_OBJECT

public:
    using SetupError = onboarding::SetupError;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options
    {
        AppModel* model = nullptr;
        platform::UserDefaults* defaults = nullptr;
        // The app bundle; the stdio bridge is named inside it without checking that it exists.
        std::filesystem::path bundleDirectory;
        // The wall clock; the system clock when empty.
        Clock now;
        // The data home the bridge's configuration names (MARVETH_HOME); none when the bridge
        // reaches the app's by itself.
        std::optional<std::string> bridgeDataHome = {};
    };

    explicit OnboardingModel(Options options, QObject* parent = nullptr);
    ~OnboardingModel() override;

    // The owner is done with the model: it goes now, or when its last operation ends.
    void release();

    const std::string& key() const { return m_key; }
    const OnboardingProgress& progress() const { return m_progress; }
    // The wizard's edits; in memory only until persist().
    void setProgress(OnboardingProgress progress);
    const std::optional<QString>& token() const { return m_token; }
    bool busy() const { return m_busy; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<core_client::AuditEvent>& completedEvent() const { return m_event; }
    bool checkingHistory() const { return m_checkingHistory; }

    // Derived afresh from the model's state and the progress on every call.
    std::string credentialID() const;
    std::optional<core_client::AccessCredential> previousCredential() const;
    std::optional<core_client::AccessCredential> existingCredential() const;
    bool prepared() const;
    std::optional<core_client::Connector> connector() const;
    std::optional<core_client::Root> root() const;
    QString sourceName() const;
    std::optional<QString> configJSON() const;

    void persist();
    void startNewSetup();
    QCoro::Task<void> prepare();
    QCoro::Task<void> issueCredential(bool replace);
    QCoro::Task<void> checkHistory();
    // Completes the setup with the earliest qualifying event (timestamp text order, stable).
    void check(const std::vector<core_client::AuditEvent>& events);

signals:
    void progressChanged();
    void tokenChanged();
    void busyChanged();
    void errorChanged();
    void eventChanged();

private:
    class Running;

    std::chrono::system_clock::time_point now() const;
    void setBusy(bool busy);
    void setError(std::optional<QString> error);
    void setToken(std::optional<QString> token);
    std::optional<core_client::AccessCredential> findCredential(bool liveOnly) const;
    void rebuildSource();
    std::string newCredentialID() const;
    void operationEnded();

    QPointer<AppModel> m_model;
    platform::UserDefaults* m_defaults;
    std::filesystem::path m_bundleDirectory;
    std::optional<std::string> m_bridgeDataHome;
    Clock m_now;
    std::string m_key;
    // Made later than every other model of the key while it is the newest; see persist().
    std::uint64_t m_number;
    OnboardingProgress m_progress;
    std::optional<QString> m_token;
    bool m_busy = false;
    std::optional<QString> m_error;
    std::optional<core_client::AuditEvent> m_event;
    bool m_checkingHistory = false;
    bool m_checkHistoryAgain = false;
    int m_running = 0;
    bool m_released = false;
};

} // namespace quorvel::app::onboarding
