// The network access and local service actions of AppModel: which ways in agents may use, and
// the mobile API's local HTTP service.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

// {"group": {"member": flag}}
JSONValue groupFlag(const char* group, const char* member, bool flag)
{
    // The object names one flag of one group: groupFlag("mcp", "enabled", true) gives {"mcp":
    // {"enabled": true}}, and the group's other flags are not mentioned in it.
    return JSONValue(
        JSONValue::Object{{group, JSONValue(JSONValue::Object{{member, JSONValue(flag)}})}});
}

} // namespace

// The MCP switches below both send through here and drop the returned bool, so their callers learn
// the outcome from the model and not from the call.
QCoro::Task<bool> AppModel::setNetworkAccess(JSONValue update)
{
    JSONValue::Object params{{"update", std::move(update)}};
    const bool succeeded =
        co_await simpleAction(CoreMethod::networkSet, std::move(params), StatusChange::show,
                              QStringLiteral("Network access updated."));
    co_return succeeded;
}

QCoro::Task<void> AppModel::setMCPEnabled(bool enabled)
{
    auto update = groupFlag("mcp", "enabled", enabled);
    co_await setNetworkAccess(std::move(update));
}

QCoro::Task<void> AppModel::setMCPStdioEnabled(bool enabled)
{
    auto update = groupFlag("mcp", "stdio_enabled", enabled);
    co_await setNetworkAccess(std::move(update));
}

QCoro::Task<void> AppModel::setCLIEnabled(bool enabled)
{
    // Sent directly and not through setNetworkAccess(), because the status text differs; the
    // request has the same form, for example {"update": {"cli": {"enabled": false}}}.
    JSONValue::Object params{{"update", groupFlag("cli", "enabled", enabled)}};
    co_await simpleAction(CoreMethod::networkSet, std::move(params), StatusChange::show,
                          QStringLiteral("CLI access updated."));
}

QCoro::Task<void> AppModel::setMobileAPIEnabled(bool enabled)
{
    // Host, port and path come from the loaded state, so nothing can be started before there is
    // one. The check stands ahead of the branch, so switching off without a state sends nothing
    // either.
    if (!m_state) {
        co_return;
    }
    // Read before the lock: the request carries the record of the state the switch showed.
    const core_client::LocalHTTPService service = m_state->localServices.mobileApi;
    if (!enabled) {
        co_await stopLocalService(QStringLiteral("mobileApi"));
        co_return;
    }
    JSONValue::Object params{{"service", JSONValue("mobileApi")},
                             {"host", JSONValue(service.host)},
                             {"port", JSONValue(service.port)},
                             {"path", JSONValue(service.path)}};
    co_await simpleAction(CoreMethod::localServiceStart, std::move(params), StatusChange::show,
                          QStringLiteral("Local service started."));
}

// The name goes to the core as given, with no check here; setMobileAPIEnabled(false) passes
// "mobileApi", the same name its start request uses.
QCoro::Task<void> AppModel::stopLocalService(QString service)
{
    JSONValue::Object params{{"service", jsonText(service)}};
    co_await simpleAction(CoreMethod::localServiceStop, std::move(params), StatusChange::show,
                          QStringLiteral("Local service stopped."));
}

} // namespace quorvel::app
