/*
 * Keeps an editable draft of one calendar or reminders connection beside the last snapshots read
 * from the core. The draft is dirty when it differs from m_settings (name and sources) or m_access
 * (one profile's permissions), and the revisions of those snapshots go along with a save as
 * expectedRevision. Reloading, discovery, saving and reconciling are coroutines that share m_busy:
 * a call made while another runs returns at once, and finishOperation schedules a save for
 * whatever is still dirty afterwards. A set m_saveError holds back autosaves until a reload, a
 * reconcile or a creating save clears it. Autosaves also wait for load to set m_loaded.
 */
#include "app/editors/AppleConnectionEditor.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <QCoro/QCoroTask>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/model/AppModel.h"
#include "app/model/RequestParameters.h"
#include "app/platform/CancellationToken.h"
#include "app/platform/Clock.h"
#include "core_client/CoreMethod.h"
#include "core_client/JSONValue.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::editors {

using core_client::AppleAccessSnapshot;
using core_client::AppleReminderList;
using core_client::AppleRemindersAuthorizationStatus;
using core_client::AppleSettingsSnapshot;
using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

// The four short texts go to m_saveMessage as progress notes. The two conflict texts go to
// m_saveError instead, so they also stop autosaving.
const QString appleSavedText = QStringLiteral("All changes saved");
const QString appleSavingText = QStringLiteral("Saving…");
const QString appleSaveFailedText = QStringLiteral("Couldn't save — draft kept");
const QString appleCheckedText = QStringLiteral("Saved state checked");
const QString appleConnectionConflictText =
    QStringLiteral("The connection changed elsewhere. Your draft is kept; reload the saved "
                   "settings to resolve the conflict.");
const QString applePermissionsConflictText =
    QStringLiteral("Permissions changed elsewhere. Your draft is kept; reload the saved settings "
                   "to resolve the conflict.");

std::string appleUtf8(const QString& text)
{
    return text.toStdString();
}

// Turning the saved list into a set makes comparisons with the draft ignore order and repeats: a
// saved list of b, a, a equals a draft holding a and b.
SourceSelection appleSelectionOf(const std::vector<std::string>& ids)
{
    return SourceSelection(ids.begin(), ids.end());
}

JSONValue appleStringArray(const std::vector<std::string>& values)
{
    JSONValue::Array array;
    array.reserve(values.size());
    for (const auto& value : values) {
        array.emplace_back(value);
    }
    return JSONValue(std::move(array));
}

// The editor parameter lives in this coroutine's frame until the operation has finished. Without
// such an owner, dropping the last outside reference during a request would destroy the editor
// while its own member coroutine still has to resume on it.
QCoro::Task<void> appleKeepAlive(std::shared_ptr<AppleConnectionEditor> editor,
                                 QCoro::Task<void> operation)
{
    co_await std::move(operation);
    (void)editor;
}

} // namespace

// The editor has to be owned by a shared_ptr, because scheduleSave hands weak_from_this() to the
// debounce; without an owner that pointer would be empty and no autosave would happen. The
// connector is only read during construction and its pointer is not kept, so it may be null or
// short-lived.
std::shared_ptr<AppleConnectionEditor>
AppleConnectionEditor::create(AppModel& model, std::shared_ptr<platform::Clock> clock,
                              const core_client::Connector* connector, QString connectorID,
                              QString kind, std::optional<QString> profileID)
{
    return std::shared_ptr<AppleConnectionEditor>(
        new AppleConnectionEditor(model, std::move(clock), connector, std::move(connectorID),
                                  std::move(kind), std::move(profileID)));
}

AppleConnectionEditor::AppleConnectionEditor(AppModel& model,
                                             std::shared_ptr<platform::Clock> clock,
                                             const core_client::Connector* connector,
                                             QString connectorID, QString kind,
                                             std::optional<QString> profileID)
    : m_model(&model), m_clock(std::move(clock)), m_connectorID(std::move(connectorID)),
      m_profileID(std::move(profileID)), m_kind(std::move(kind)),
      m_initiallyExists(connector != nullptr)
{
    // A connection still being added starts with a default name for its kind and no sources. It
    // has no m_settings either, so it never counts as dirty and only save(true) can store it.
    if (connector == nullptr) {
        m_name = isCalendar() ? QStringLiteral("Calendar") : QStringLiteral("Reminders");
        return;
    }
    // These values let the draft show something before load has fetched the real settings. They
    // cannot be saved by mistake, since sharedDirty stays false until m_settings exists.
    m_name = QString::fromStdString(connector->name);
    if (isCalendar()) {
        if (connector->constraints.appleCalendars) {
            for (const auto& grant : *connector->constraints.appleCalendars) {
                m_selected.insert(grant.calendarId);
            }
        }
    } else if (connector->constraints.appleReminderLists) {
        for (const auto& grant : *connector->constraints.appleReminderLists) {
            m_selected.insert(grant.listId);
        }
    }
}

// The pending debounce would find the editor gone and stop; ending its sleep now frees it at once.
AppleConnectionEditor::~AppleConnectionEditor()
{
    cancelScheduledSave();
}

// An operation in neither list gets no entry at all. Denied ids are written second, so they win
// over approval: with approval for a and b and denial for b, the result is a = "ask", b = "off".
OperationModes AppleConnectionEditor::modes(const core_client::ConnectorPolicy& policy)
{
    OperationModes result;
    for (const auto& id : policy.approvalRequiredOperations) {
        result[id] = "ask";
    }
    for (const auto& id : policy.deniedOperations) {
        result[id] = "off";
    }
    return result;
}

// Like the other setters, this signals only a real change, so writing back the value already held
// causes no further round of updates. Setters do not start the autosave; that takes a call to
// scheduleSave.
void AppleConnectionEditor::setName(const QString& name)
{
    if (name != m_name) {
        m_name = name;
        emit changed();
    }
}

void AppleConnectionEditor::setSelected(SourceSelection selected)
{
    if (selected != m_selected) {
        m_selected = std::move(selected);
        emit changed();
    }
}

// The whole map is compared with what modes() builds, which knows only "ask" and "off". An allowed
// operation must therefore be left out of the map; an entry with a third value would make the
// permissions look dirty.
void AppleConnectionEditor::setOperationModes(OperationModes modes)
{
    if (modes != m_modes) {
        m_modes = std::move(modes);
        emit changed();
    }
}

void AppleConnectionEditor::setEnabled(bool enabled)
{
    if (enabled != m_enabled) {
        m_enabled = enabled;
        emit changed();
    }
}

void AppleConnectionEditor::setRateEnabled(bool enabled)
{
    if (enabled != m_rateEnabled) {
        m_rateEnabled = enabled;
        emit changed();
    }
}

void AppleConnectionEditor::setUnits(std::int64_t units)
{
    if (units != m_units) {
        m_units = units;
        emit changed();
    }
}

void AppleConnectionEditor::setWindow(std::int64_t window)
{
    if (window != m_window) {
        m_window = window;
        emit changed();
    }
}

// On Linux the access decision is the calendar store's, recorded per entity type; the texts name
// that instead of a system settings pane.
QString AppleConnectionEditor::statusText() const
{
    // The order matters: an error from the latest check hides a status kept from an earlier one,
    // and a missing status means no check has succeeded yet. Statuses not named below end in the
    // invitation to connect.
    if (m_discoveryError) {
        return *m_discoveryError;
    }
    if (!m_authorization) {
        return QStringLiteral("Checking access to the calendar store…");
    }
    const std::string& status = m_authorization->status;
    if (status == "authorized" || status == "full_access") {
        return QStringLiteral("Calendar store access enabled");
    }
    if (status == "denied" || status == "write_only") {
        return QStringLiteral("Enable full access: choose Ask Again, then Allow.");
    }
    if (status == "restricted") {
        return QStringLiteral("Access is restricted on this computer.");
    }
    return QStringLiteral("Connect to choose the sources this app may use.");
}

// Uses the same two statuses as the "Ask Again" text in statusText, so the two have to change
// together. "write_only" counts as a refusal here.
bool AppleConnectionEditor::needsSettings() const
{
    return m_authorization &&
           (m_authorization->status == "denied" || m_authorization->status == "write_only");
}

// Without a saved baseline there is nothing to differ from, so this is false before the first load
// or save. An unsaved new connection therefore never triggers an autosave.
bool AppleConnectionEditor::sharedDirty() const
{
    if (!m_settings) {
        return false;
    }
    return appleUtf8(m_name) != m_settings->name ||
           m_selected != appleSelectionOf(m_settings->resourceIds);
}

// Takes the snapshot as an argument because it serves two purposes: policyDirty compares the draft
// with the known baseline, and reconcileAndSave compares it with a freshly read one.
bool AppleConnectionEditor::policyDiffers(const AppleAccessSnapshot& access) const
{
    const auto& limit = access.policy.rateLimit;
    return m_enabled != access.enabled || m_modes != modes(access.policy) ||
           m_rateEnabled != limit.enabled || m_units != limit.units ||
           m_window != limit.windowSeconds;
}

bool AppleConnectionEditor::policyDirty() const
{
    return m_access && policyDiffers(*m_access);
}

JSONValue::Object AppleConnectionEditor::settingsSaveParameters() const
{
    // A std::set of UTF-8 strings is already in code-point order.
    std::vector<std::string> resourceIds(m_selected.begin(), m_selected.end());
    // The literal "new" stands in for a revision as long as no settings have been loaded or saved;
    // after that the revision of m_settings is sent.
    return JSONValue::Object{
        {"connectorId", JSONValue(appleUtf8(m_connectorID))},
        {"kind", JSONValue(appleUtf8(m_kind))},
        {"name", JSONValue(appleUtf8(m_name))},
        {"resourceIds", appleStringArray(resourceIds)},
        {"expectedRevision", JSONValue(m_settings ? m_settings->revision : std::string("new"))},
    };
}

// Reverses modes(): "off" goes to the denied list, "ask" to the approval list, and anything else
// to neither. The profile id and revision come from m_access, so save calls this only when
// m_access is present; the empty strings are mere fallbacks.
JSONValue::Object AppleConnectionEditor::accessSaveParameters() const
{
    std::vector<std::string> denied;
    std::vector<std::string> approval;
    for (const auto& [id, mode] : m_modes) {
        if (mode == "off") {
            denied.push_back(id);
        } else if (mode == "ask") {
            approval.push_back(id);
        }
    }
    core_client::RateLimit limit{m_rateEnabled, m_units, m_window};
    JSONValue policy(JSONValue::Object{
        {"denied_operations", appleStringArray(denied)},
        {"approval_required_operations", appleStringArray(approval)},
        {"rate_limit", rateLimitJSON(limit)},
    });
    return JSONValue::Object{
        {"connectorId", JSONValue(appleUtf8(m_connectorID))},
        {"profileId", JSONValue(m_access ? m_access->profileId : std::string())},
        {"expectedRevision", JSONValue(m_access ? m_access->revision : std::string())},
        {"enabled", JSONValue(m_enabled)},
        {"policy", std::move(policy)},
    };
}

// Replaces the permission draft and its baseline together, which leaves policyDirty false. The
// snapshot is moved into m_access last because the lines before still read from it, and the signal
// follows once all fields agree.
void AppleConnectionEditor::installAccess(AppleAccessSnapshot access)
{
    m_enabled = access.enabled;
    m_modes = modes(access.policy);
    m_rateEnabled = access.policy.rateLimit.enabled;
    m_units = access.policy.rateLimit.units;
    m_window = access.policy.rateLimit.windowSeconds;
    m_access = std::move(access);
    emit changed();
}

// Overwrites the name and the source selection with the saved ones, so unsaved edits to them are
// lost. Only a reload uses it; a save updates the baseline without touching the selection.
void AppleConnectionEditor::installSettingsDraft(const AppleSettingsSnapshot& settings)
{
    m_settings = settings;
    m_name = QString::fromStdString(settings.name);
    m_selected = appleSelectionOf(settings.resourceIds);
    emit changed();
}

// Cancelling wakes the sleeping debounce, which then ends without saving. A save already under way
// is not affected, because the debounce gives up its source before it starts one.
void AppleConnectionEditor::cancelScheduledSave()
{
    if (m_scheduledSave) {
        m_scheduledSave->cancel();
        m_scheduledSave.reset();
    }
}

// Each operation that set m_busy must end here or clear the flag itself, or no later one could
// start. An autosave that came due during the operation was dropped by save, so the dirty check
// schedules it anew.
void AppleConnectionEditor::finishOperation()
{
    m_busy = false;
    emit changed();
    if (sharedDirty() || policyDirty()) {
        scheduleSave();
    }
}

// m_loaded is set even if the reload failed, so a second call does not retry; reloadSaved is the
// way to try again. It is set after the reload because scheduleSave refuses to work before then.
// Discovery runs without asking for permission, so merely opening the editor raises no access
// question.
QCoro::Task<void> AppleConnectionEditor::load()
{
    if (m_loaded) {
        co_return;
    }
    if (m_initiallyExists) {
        co_await reloadSaved();
    }
    m_loaded = true;
    emit changed();
    co_await discover(false);
}

QCoro::Task<void> AppleConnectionEditor::reloadSaved()
{
    if (m_busy || !m_model) {
        co_return;
    }
    // The draft is about to be replaced, so its pending autosave is dropped.
    cancelScheduledSave();
    m_busy = true;
    emit changed();
    // The model may be destroyed during a request. The QPointer turns null in that case, which is
    // why it is tested again after a wait and before the next call.
    QPointer<AppModel> model = m_model;
    const std::string connectorID = appleUtf8(m_connectorID);
    std::optional<QString> failure;
    JSONValue::Object settingsParams{{"connectorId", JSONValue(connectorID)}};
    auto settings = co_await model->perform<AppleSettingsSnapshot>(
        CoreMethod::connectorAppleSettingsGet, std::move(settingsParams));
    if (!settings) {
        failure = settings.error().localizedDescription();
    } else {
        installSettingsDraft(*settings);
        // Permissions are read only when a profile was given; without one m_access stays as it is.
        // If this second request fails, the name and sources have already been replaced while the
        // permission draft is kept.
        if (m_profileID && model) {
            JSONValue::Object params{{"connectorId", JSONValue(connectorID)},
                                     {"profileId", JSONValue(appleUtf8(*m_profileID))}};
            auto access = co_await model->perform<AppleAccessSnapshot>(
                CoreMethod::connectorAppleAccessGet, std::move(params));
            if (!access) {
                failure = access.error().localizedDescription();
            } else {
                installAccess(std::move(*access));
            }
        } else if (m_profileID) {
            failure = AppError::cancelled().localizedDescription();
        }
    }
    if (failure) {
        m_saveError = failure;
    } else {
        m_saveError.reset();
        m_saveMessage = appleSavedText;
    }
    finishOperation();
}

// With requestPermission, it registers the background agent, asks for access and then lists the
// sources. Without it, it only reads the present status, and stops early if the agent is not
// enabled. Every early exit goes through finishOperation so that m_busy is released.
QCoro::Task<void> AppleConnectionEditor::discover(bool requestPermission)
{
    if (m_busy || !m_model) {
        co_return;
    }
    m_busy = true;
    m_discoveryError.reset();
    emit changed();
    QPointer<AppModel> model = m_model;
    std::optional<AppleRemindersAuthorizationStatus> status;
    if (requestPermission) {
        auto registered = co_await model->ensureRemindersAgentRegistered();
        if (!registered) {
            m_discoveryError = registered.error().localizedDescription();
            finishOperation();
            co_return;
        }
        if (!model) {
            m_discoveryError = AppError::cancelled().localizedDescription();
            finishOperation();
            co_return;
        }
        const CoreMethod method = isCalendar() ? CoreMethod::connectorRequestAppleCalendarAccess
                                               : CoreMethod::connectorRequestAppleRemindersAccess;
        JSONValue::Object none;
        auto asked =
            co_await model->perform<AppleRemindersAuthorizationStatus>(method, std::move(none));
        if (!asked) {
            m_discoveryError = asked.error().localizedDescription();
            finishOperation();
            co_return;
        }
        status = *asked;
    } else {
        if (model->remindersAgentRegistrationStatus() !=
            RemindersAgentRegistrationStatus::enabled) {
            m_discoveryError = QStringLiteral("Connect to enable the calendar background service.");
            finishOperation();
            co_return;
        }
        JSONValue::Object params{{"kind", JSONValue(appleUtf8(m_kind))}};
        auto read = co_await model->perform<AppleRemindersAuthorizationStatus>(
            CoreMethod::connectorAppleAuthorizationStatus, std::move(params));
        if (!read) {
            m_discoveryError = read.error().localizedDescription();
            finishOperation();
            co_return;
        }
        status = *read;
    }
    // Published before the listing starts, so the access status can be shown while the sources are
    // still being fetched. A refusal ends the operation without an error, since statusText
    // describes it.
    m_authorization = status;
    emit changed();
    if (!status->granted || !model) {
        finishOperation();
        co_return;
    }
    const CoreMethod listing = isCalendar() ? CoreMethod::connectorDiscoverAppleCalendars
                                            : CoreMethod::connectorDiscoverAppleReminderLists;
    // Calendars arrive in the same AppleReminderList record as reminder lists, so one path handles
    // both kinds.
    JSONValue::Object none;
    auto sources =
        co_await model->perform<std::vector<AppleReminderList>>(listing, std::move(none));
    if (!sources) {
        m_discoveryError = sources.error().localizedDescription();
    } else {
        // The order follows the selection at this moment. Later calls to setSelected do not sort
        // again, so rows keep their places while sources are being ticked.
        std::vector<AppleReminderList> sorted = std::move(*sources);
        sortDiscoveredSources(sorted, m_selected);
        m_resources = std::move(sorted);
        m_discovered = true;
    }
    finishOperation();
}

void AppleConnectionEditor::scheduleSave()
{
    // Nothing is scheduled before loading, without a baseline to save against, or after a failure.
    // The last rule keeps a rejected draft from being sent again and again.
    if (!m_loaded || !m_settings || m_saveError) {
        return;
    }
    // Each call replaces the waiting one, so a run of quick edits leads to a single save, one
    // autosaveDelay after the last edit.
    cancelScheduledSave();
    m_scheduledSave = std::make_shared<platform::CancellationSource>();
    debounce(weak_from_this(), m_clock, m_scheduledSave);
}

// Static, with only a weak reference, so a waiting autosave does not keep the editor alive. The
// caller drops the task; a QCoro task starts at once and runs on without being awaited.
QCoro::Task<void>
AppleConnectionEditor::debounce(std::weak_ptr<AppleConnectionEditor> editor,
                                std::shared_ptr<platform::Clock> clock,
                                std::shared_ptr<platform::CancellationSource> cancellation)
{
    try {
        const bool elapsed = co_await clock->sleep(autosaveDelay, cancellation->token());
        // Both are checked because a cancel can still arrive after the delay has run out but
        // before this coroutine resumes.
        if (!elapsed || cancellation->isCancelled()) {
            co_return;
        }
        std::shared_ptr<AppleConnectionEditor> alive = editor.lock();
        if (!alive) {
            co_return;
        }
        // Cleared before saving, so that a cancel from now on cannot hit this finished wait and a
        // schedule made by finishOperation at the end of the save is not wiped out. The comparison
        // leaves a newer source alone.
        if (alive->m_scheduledSave == cancellation) {
            alive->m_scheduledSave.reset();
        }
        co_await appleKeepAlive(alive, alive->save(false));
    } catch (...) {
        // A task nobody awaits: nothing may escape it.
    }
}

// Stores the shared settings first and the permissions second, sending only what is dirty. With
// create set, the settings are sent even if unchanged and an earlier error does not block the
// attempt, which makes it the way to retry a failed first save.
QCoro::Task<void> AppleConnectionEditor::save(bool create)
{
    if (m_busy || !m_model) {
        co_return;
    }
    if (m_saveError && !create) {
        co_return;
    }
    if (!create && !sharedDirty() && !policyDirty()) {
        co_return;
    }
    m_busy = true;
    m_saveError.reset();
    m_saveMessage = appleSavingText;
    emit changed();
    QPointer<AppModel> model = m_model;
    std::optional<QString> failure;
    if (create || sharedDirty()) {
        JSONValue::Object params = settingsSaveParameters();
        auto saved = co_await model->perform<AppleSettingsSnapshot>(
            CoreMethod::connectorAppleSettingsSave, std::move(params));
        if (!saved) {
            failure = saved.error().localizedDescription();
        } else {
            // Taking over the new revision at once matters if the permissions fail next: the
            // settings no longer count as dirty on their own account, and a later save sends the
            // current revision. The selection is not overwritten, so sources ticked during the
            // request stay dirty and are saved afterwards.
            m_settings = *saved;
            m_name = QString::fromStdString(saved->name);
            emit changed();
        }
    }
    // Skipped after a failed settings save, so permissions are not sent on top of settings that
    // were refused.
    if (!failure && m_access && policyDirty() && model) {
        JSONValue::Object params = accessSaveParameters();
        auto saved = co_await model->perform<AppleAccessSnapshot>(
            CoreMethod::connectorAppleAccessSave, std::move(params));
        if (!saved) {
            failure = saved.error().localizedDescription();
        } else {
            installAccess(std::move(*saved));
        }
    }
    if (!failure) {
        m_saveMessage = appleSavedText;
        emit changed();
        // A new connection has no permission baseline until it exists in the core. Reading it now
        // gives m_access its first value, from which point permission edits can be saved.
        if (create && m_profileID && model) {
            JSONValue::Object params{{"connectorId", JSONValue(appleUtf8(m_connectorID))},
                                     {"profileId", JSONValue(appleUtf8(*m_profileID))}};
            auto access = co_await model->perform<AppleAccessSnapshot>(
                CoreMethod::connectorAppleAccessGet, std::move(params));
            if (!access) {
                failure = access.error().localizedDescription();
            } else {
                installAccess(std::move(*access));
            }
        }
    }
    if (!failure && !model) {
        failure = AppError::cancelled().localizedDescription();
    }
    if (failure) {
        m_saveError = failure;
        m_saveMessage = appleSaveFailedText;
        finishOperation();
        co_return;
    }
    // The model is known to exist here, since a vanished one became a failure above. m_busy stays
    // set during the refresh, so edits made meanwhile wait for finishOperation.
    co_await model->refresh();
    finishOperation();
}

// Recovers from a failed save without giving up the draft: it reads the latest saved state,
// reports a conflict if that state moved away from the draft, and otherwise adopts it as the new
// baseline and saves. Without m_settings there is nothing to compare, so a failed creation has to
// go through save(true) instead.
QCoro::Task<void> AppleConnectionEditor::reconcileAndSave()
{
    if (m_busy || !m_settings || !m_model) {
        co_return;
    }
    const std::string rememberedRevision = m_settings->revision;
    m_busy = true;
    emit changed();
    QPointer<AppModel> model = m_model;
    std::optional<QString> failure;
    JSONValue::Object settingsParams{{"connectorId", JSONValue(appleUtf8(m_connectorID))}};
    auto latestSettings = co_await model->perform<AppleSettingsSnapshot>(
        CoreMethod::connectorAppleSettingsGet, std::move(settingsParams));
    // A conflict needs both a new revision and different content. If r1 became r2 and the saved
    // name is now "Work" while the draft says "Home", it is one; if r2 already holds the draft's
    // name and sources, it is not. With r1 unchanged, any difference is just the owner's unsaved
    // edit.
    if (!latestSettings) {
        failure = latestSettings.error().localizedDescription();
    } else if (latestSettings->revision != rememberedRevision &&
               (latestSettings->name != appleUtf8(m_name) ||
                appleSelectionOf(latestSettings->resourceIds) != m_selected)) {
        failure = appleConnectionConflictText;
    } else {
        if (m_access && model) {
            JSONValue::Object params{{"connectorId", JSONValue(appleUtf8(m_connectorID))},
                                     {"profileId", JSONValue(m_access->profileId)}};
            auto latestAccess = co_await model->perform<AppleAccessSnapshot>(
                CoreMethod::connectorAppleAccessGet, std::move(params));
            if (!latestAccess) {
                failure = latestAccess.error().localizedDescription();
            } else if (m_access && latestAccess->revision != m_access->revision &&
                       policyDiffers(*latestAccess)) {
                failure = applePermissionsConflictText;
            } else {
                // Only the baseline is replaced, not the draft as installAccess would do. The
                // owner's permission edits stay dirty and are sent with the latest revision by the
                // save below.
                m_access = std::move(*latestAccess);
            }
        } else if (m_access) {
            failure = AppError::cancelled().localizedDescription();
        }
        // The settings baseline moves only after the permissions have passed too. After a
        // permissions conflict the old m_settings revision is therefore still the one compared
        // next time.
        if (!failure) {
            m_settings = std::move(*latestSettings);
            m_saveError.reset();
            m_saveMessage = appleCheckedText;
        }
    }
    if (failure) {
        m_saveError = failure;
    }
    // The flag must be cleared before save, which returns at once while it is set. finishOperation
    // is not used because it would schedule a second, delayed save beside this direct one. If
    // nothing is dirty, save returns early and the "checked" message stays.
    m_busy = false;
    emit changed();
    if (!m_saveError) {
        co_await save(false);
    }
}

// Puts selected sources first and sorts each group by title. With "Work" selected, the input "list
// 10", "List 2", "Work" becomes "Work", "List 2", "list 10": case is ignored and 2 comes before 10
// by value.
void sortDiscoveredSources(std::vector<AppleReminderList>& sources, const SourceSelection& selected)
{
    UErrorCode status = U_ZERO_ERROR;
    // The C and POSIX locales map to en_US_POSIX, whose collation puts every capital letter
    // before every small one at the primary level, so no strength makes it case-insensitive
    // there; the root collation is.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") {
        locale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status)) {
        // Secondary strength ignores case; numeric collation compares digit runs by value.
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    // If the collator or its numeric setting is unavailable, titles are compared byte by byte, so
    // sorting still works but capitals and digit runs are no longer treated specially.
    const bool usable = U_SUCCESS(status) && collator;
    auto before = [&](const AppleReminderList& left, const AppleReminderList& right) {
        const bool leftSelected = selected.count(left.id) > 0;
        const bool rightSelected = selected.count(right.id) > 0;
        if (leftSelected != rightSelected) {
            return leftSelected;
        }
        if (!usable) {
            return left.title < right.title;
        }
        UErrorCode compareStatus = U_ZERO_ERROR;
        const auto order =
            collator->compare(icu::UnicodeString::fromUTF8(left.title),
                              icu::UnicodeString::fromUTF8(right.title), compareStatus);
        // A failed comparison reports "not less", as equal titles do.
        return U_SUCCESS(compareStatus) && order == UCOL_LESS;
    };
    // Stable, so titles that differ only in case, which the collator treats as equal, keep the
    // order in which they arrived.
    std::stable_sort(sources.begin(), sources.end(), before);
}

} // namespace quorvel::app::editors

#include "moc_AppleConnectionEditor.cpp"
