// The Configuration Mode actions of AppModel, the only writers of "profile.setConfigurationMode".
//
// changeConfigurationMode() reads the state back even when the change failed, so the screens show
// what the core really holds; only when the state cannot be read (twice) is the profile marked
// unconfirmed, and the switch-off for all profiles then still treats it as a candidate.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace quorvel::app {

using core_client::CoreError;
using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

// What an agent needs to set up its own connections.
constexpr std::array<const char*, 4> setupPermissions{
    "configuration.connectors.create", "configuration.connectors.update",
    "configuration.localServers.setup", "configuration.connectors.discover"};

AppError profileUnavailable()
{
    return AppError::core(CoreError{
        "profile_unavailable", "Select an agent profile before enabling setup.", std::nullopt});
}

} // namespace

QCoro::Task<void> AppModel::changeConfigurationModeBody(QString profileID, bool enabled,
                                                        bool includeSetupPermissions)
{
    QPointer<AppModel> self(this);
    const std::string id = profileID.toStdString();
    const core_client::AccessProfile* profile = nullptr;
    if (m_state && id != builtInAccessProfileID) {
        auto found = std::find_if(m_state->accessProfiles.begin(), m_state->accessProfiles.end(),
                                  [&](const core_client::AccessProfile& p) { return p.id == id; });
        if (found != m_state->accessProfiles.end()) {
            profile = &*found;
        }
    }
    if (!profile) {
        throw ActionFailure(profileUnavailable());
    }

    JSONValue::Object params{{"profileId", jsonText(profileID)}, {"enabled", JSONValue(enabled)}};
    // The setup card sends the saved operations when it switches the mode off too, so the core
    // keeps exactly what the owner chose; the sidebar's switch-off sends only the flag.
    if (enabled || includeSetupPermissions) {
        // Sorted and without duplicates, whatever order the state holds them in.
        std::set<std::string> allowed(profile->configurationMode.allowedOperations.begin(),
                                      profile->configurationMode.allowedOperations.end());
        if (enabled && includeSetupPermissions) {
            allowed.insert(setupPermissions.begin(), setupPermissions.end());
        }
        JSONValue::Array operations(allowed.begin(), allowed.end());
        params.emplace("allowedOperations", JSONValue(std::move(operations)));
    }
    profile = nullptr; // the state may be replaced while the call runs

    JSONValue request(std::move(params));
    auto changed = co_await m_client->call<JSONValue>(CoreMethod::profileSetConfigurationMode,
                                                      std::move(request));
    if (!self) {
        throw ActionFailure(AppError::cancelled());
    }
    std::optional<AppError> changeFailure;
    if (!changed) {
        changeFailure = AppError::core(changed.error());
    }

    // Confirm by reading the state back, once more at once when that fails.
    auto fetched = co_await fetchState();
    if (!self) {
        throw ActionFailure(AppError::cancelled());
    }
    if (!fetched) {
        auto second = co_await fetchState();
        if (!self) {
            throw ActionFailure(AppError::cancelled());
        }
        fetched = std::move(second);
    }
    if (fetched) {
        install(std::move(*fetched), true);
        if (changeFailure) {
            throw ActionFailure(*changeFailure);
        }
        showStatus(enabled ? QStringLiteral("Configuration mode enabled.")
                           : QStringLiteral("Configuration mode disabled."));
        co_return;
    }
    m_unconfirmedConfigurationProfileIDs.insert(profileID);
    // Only a state read after this point confirms it (a background read may still be under way).
    m_unconfirmedSinceFetchNumber = m_lastFetchNumber;
    emit unconfirmedConfigurationProfileIDsChanged();
    if (changeFailure) {
        throw ActionFailure(*changeFailure);
    }
    throw ActionFailure(AppError::core(fetched.error()));
}

QCoro::Task<bool> AppModel::changeConfigurationMode(QString profileID, bool enabled,
                                                    bool includeSetupPermissions)
{
    std::function<QCoro::Task<void>()> body = [this, profileID, enabled,
                                               includeSetupPermissions]() -> QCoro::Task<void> {
        co_await changeConfigurationModeBody(profileID, enabled, includeSetupPermissions);
    };
    const bool succeeded = co_await run(std::move(body));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::disableAllConfigurationModes()
{
    QPointer<AppModel> self(this);
    // Chosen once: later candidates are looked up in whatever state is installed by then.
    QStringList candidates;
    if (m_state) {
        for (const auto& profile : m_state->accessProfiles) {
            const QString id = QString::fromStdString(profile.id);
            if (profile.id != builtInAccessProfileID &&
                (profile.configurationMode.enabled ||
                 m_unconfirmedConfigurationProfileIDs.contains(id))) {
                candidates.append(id);
            }
        }
    }
    if (candidates.isEmpty()) {
        co_return true;
    }
    int failures = 0;
    for (const QString& id : candidates) {
        // One lock turn per profile, so queued actions may run in between.
        std::function<QCoro::Task<void>()> body = [this, id]() -> QCoro::Task<void> {
            co_await changeConfigurationModeBody(id, false, false);
        };
        const bool succeeded = co_await run(std::move(body));
        if (!self) {
            co_return false;
        }
        if (!succeeded) {
            ++failures;
        }
    }
    if (failures == 0) {
        co_return true;
    }
    showStatus(QString());
    setErrorMessage(QStringLiteral("Could not confirm Configuration Mode was disabled for %1 "
                                   "profile(s). Refresh status before trying again.")
                        .arg(failures));
    co_return false;
}

QCoro::Task<bool> AppModel::enableConfigurationMode(QString profileID,
                                                    std::optional<QStringList> allowedOperations,
                                                    QString expirationMode)
{
    auto params = compact({
        {"profileId", jsonText(profileID)},
        {"enabled", JSONValue(true)},
        {"allowedOperations",
         allowedOperations ? std::optional<JSONValue>(strings(*allowedOperations)) : std::nullopt},
        {"expirationMode", jsonText(expirationMode)},
    });
    const bool succeeded =
        co_await simpleAction(CoreMethod::profileSetConfigurationMode, std::move(params),
                              StatusChange::show, QStringLiteral("Configuration mode enabled."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::disableConfigurationMode(QString profileID)
{
    JSONValue::Object params{{"profileId", jsonText(profileID)}, {"enabled", JSONValue(false)}};
    const bool succeeded =
        co_await simpleAction(CoreMethod::profileSetConfigurationMode, std::move(params),
                              StatusChange::show, QStringLiteral("Configuration mode disabled."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::updateConfigurationPermissions(QString profileID,
                                                           QStringList allowedOperations)
{
    JSONValue::Object params{{"profileId", jsonText(profileID)},
                             {"allowedOperations", strings(allowedOperations)}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::profileSetConfigurationMode, std::move(params), StatusChange::show,
        QStringLiteral("Configuration permissions updated."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::setApprovedLocalMCPLaunches(QString profileID,
                                                        QStringList allowedOperations,
                                                        QStringList connectorIDs)
{
    JSONValue::Object params{{"profileId", jsonText(profileID)},
                             {"allowedOperations", strings(allowedOperations)},
                             {"localServerConnectorIds", strings(connectorIDs)}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::profileSetConfigurationMode, std::move(params), StatusChange::show,
        QStringLiteral("Configuration permissions updated."));
    co_return succeeded;
}

} // namespace quorvel::app
