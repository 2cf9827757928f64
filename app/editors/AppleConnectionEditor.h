#pragma once

// The model behind one Apple Calendar or Reminders connection card. The core keeps such a
// connection as two records with revisions of their own: the shared settings (name and chosen
// calendars or lists) and one agent profile's access (on or off, operation modes, rate limit).
// The editor holds a draft of both beside the baselines last read or written, saves what is dirty
// 0.45 s after the last edit against those revisions, and after a failed save either reloads
// (dropping the draft) or reconciles it with the saved records.
//
// Ownership: the editor is shared. The card holds it, and so does every operation the card starts
// (startOperation), so a save begun as the card goes away still finishes. The debounce task holds
// it weakly and stops when it is gone.
//
// Every operation returns at once without effect while another runs (`busy`); none throws:
// failures land in saveError or discoveryError. Requests go through AppModel::perform() only.
//
// Threads: main thread only; `changed` fires there after any published field changes.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "core_client/JSONValue.h"
#include "core_client/records/AppleConnectionRecords.h"
#include "core_client/records/ResourceGrants.h"

namespace QCoro {
template <typename T> class Task;
} // namespace QCoro

namespace quorvel::core_client {
struct Connector;
} // namespace quorvel::core_client

namespace quorvel::app {
class AppModel;
namespace platform {
class Clock;
class CancellationSource;
} // namespace platform
} // namespace quorvel::app

namespace quorvel::app::editors {

// Operation id to "ask" (needs approval) or "off" (denied); no entry means allowed. Ordered by
// UTF-8 bytes, which is code-point order.
using OperationModes = std::map<std::string, std::string>;
// Chosen calendar or list identifiers, in code-point order.
using SourceSelection = std::set<std::string>;

class AppleConnectionEditor final : public QObject,
                                    public std::enable_shared_from_this<AppleConnectionEditor>
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds autosaveDelay{450};

    // `connector` is the saved connector, or null for one not saved yet (then the draft gets the
    // kind's default name). Sends nothing.
    static std::shared_ptr<AppleConnectionEditor> create(AppModel& model,
                                                         std::shared_ptr<platform::Clock> clock,
                                                         const core_client::Connector* connector,
                                                         QString connectorID, QString kind,
                                                         std::optional<QString> profileID);
    ~AppleConnectionEditor() override;

    // The mode map of a policy: "ask" for approval-required, then "off" for denied (which wins).
    static OperationModes modes(const core_client::ConnectorPolicy& policy);

    // Fixed at creation.
    const QString& connectorID() const { return m_connectorID; }
    const std::optional<QString>& profileID() const { return m_profileID; }
    const QString& kind() const { return m_kind; }
    bool isCalendar() const { return m_kind == QLatin1String("calendar"); }
    bool initiallyExists() const { return m_initiallyExists; }

    // The draft. Setters change the draft only; the caller arms the autosave (scheduleSave())
    // after an edit of its own.
    const QString& name() const { return m_name; }
    void setName(const QString& name);
    const SourceSelection& selected() const { return m_selected; }
    void setSelected(SourceSelection selected);
    const OperationModes& operationModes() const { return m_modes; }
    void setOperationModes(OperationModes modes);
    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool rateEnabled() const { return m_rateEnabled; }
    void setRateEnabled(bool enabled);
    std::int64_t units() const { return m_units; }
    void setUnits(std::int64_t units);
    std::int64_t window() const { return m_window; }
    void setWindow(std::int64_t window);

    // Baselines and the rest of the published state.
    const std::optional<core_client::AppleSettingsSnapshot>& settings() const { return m_settings; }
    const std::optional<core_client::AppleAccessSnapshot>& access() const { return m_access; }
    const std::vector<core_client::AppleReminderList>& resources() const { return m_resources; }
    const std::optional<core_client::AppleRemindersAuthorizationStatus>& authorization() const
    {
        return m_authorization;
    }
    bool busy() const { return m_busy; }
    bool loaded() const { return m_loaded; }
    bool discovered() const { return m_discovered; }
    const QString& saveMessage() const { return m_saveMessage; }
    const std::optional<QString>& saveError() const { return m_saveError; }
    const std::optional<QString>& discoveryError() const { return m_discoveryError; }

    QString statusText() const;
    bool needsSettings() const;
    bool sharedDirty() const;
    bool policyDirty() const;

    // First load: the saved records (for a connection that existed), then a quiet discovery.
    // Does its work once.
    QCoro::Task<void> load();
    // Drops the draft and reads both records again.
    QCoro::Task<void> reloadSaved();
    // Reads (or, with requestPermission, asks for) the authorization and lists the sources.
    QCoro::Task<void> discover(bool requestPermission);
    // Arms the debounced save; a newer call restarts the wait.
    void scheduleSave();
    // Saves what is dirty; `create` only for the first save of a new connection.
    QCoro::Task<void> save(bool create);
    // Re-reads both records, adopts them when they agree with the draft, then saves.
    QCoro::Task<void> reconcileAndSave();

    // The request parameters of the two saves, as they would be sent now.
    core_client::JSONValue::Object settingsSaveParameters() const;
    core_client::JSONValue::Object accessSaveParameters() const;

signals:
    void changed();

private:
    AppleConnectionEditor(AppModel& model, std::shared_ptr<platform::Clock> clock,
                          const core_client::Connector* connector, QString connectorID,
                          QString kind, std::optional<QString> profileID);

    void installAccess(core_client::AppleAccessSnapshot access);
    void installSettingsDraft(const core_client::AppleSettingsSnapshot& settings);
    void cancelScheduledSave();
    // The end of every operation that set `busy`: clear it, then re-arm the autosave when
    // something is still dirty.
    void finishOperation();
    bool policyDiffers(const core_client::AppleAccessSnapshot& access) const;
    static QCoro::Task<void> debounce(std::weak_ptr<AppleConnectionEditor> editor,
                                      std::shared_ptr<platform::Clock> clock,
                                      std::shared_ptr<platform::CancellationSource> cancellation);

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::Clock> m_clock;
    QString m_connectorID;
    std::optional<QString> m_profileID;
    QString m_kind;
    bool m_initiallyExists = false;

    QString m_name;
    SourceSelection m_selected;
    OperationModes m_modes;
    bool m_enabled = false;
    bool m_rateEnabled = false;
    std::int64_t m_units = 100;
    std::int64_t m_window = 60;

    std::optional<core_client::AppleSettingsSnapshot> m_settings;
    std::optional<core_client::AppleAccessSnapshot> m_access;
    std::vector<core_client::AppleReminderList> m_resources;
    std::optional<core_client::AppleRemindersAuthorizationStatus> m_authorization;
    bool m_busy = false;
    bool m_loaded = false;
    bool m_discovered = false;
    QString m_saveMessage;
    std::optional<QString> m_saveError;
    std::optional<QString> m_discoveryError;
    std::shared_ptr<platform::CancellationSource> m_scheduledSave;
};

// Stable: selected sources first, then by title, case-insensitive with digit runs by value.
void sortDiscoveredSources(std::vector<core_client::AppleReminderList>& sources,
                           const SourceSelection& selected);

} // namespace quorvel::app::editors
