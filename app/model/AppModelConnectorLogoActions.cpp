// The connector logo operations of AppModel: fetching a logo into the shared cache that the logo
// views read, and saving, replacing or removing a connector's logo.
//
// A cached image is never refreshed in place: a changed logo gets a new id from the core, and the
// old entry leaves the cache at the first install that no longer names it.

#include "app/model/AppModel.h"

#include "app/model/ConnectorLogo.h"
#include "app/model/RequestParameters.h"
#include "foundation/Base64.h"

#include <algorithm>
#include <span>
#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

QCoro::Task<void> AppModel::loadConnectorLogo(QString connectorID, QString logoID)
{
    // Both checks come before the lock, so any number of views showing one logo cause one fetch.
    if (m_connectorLogos.contains(logoID) || m_loadingLogos.contains(logoID)) {
        co_return;
    }
    m_loadingLogos.insert(logoID);
    QPointer<AppModel> self(this);
    try {
        OperationLock::Lease lease = co_await m_lock.acquire();
        if (!self) {
            co_return;
        }
        JSONValue params(JSONValue::Object{{"connectorId", jsonText(connectorID)}});
        auto logo = co_await m_client->call<std::optional<ConnectorLogo>>(
            CoreMethod::connectorLogoGet, std::move(params));
        if (!self) {
            co_return;
        }
        // Failures of every kind are silent: the view keeps its fallback icon.
        if (logo && *logo && (*logo)->id == logoID.toStdString()) {
            const auto image = connectorLogoImage(**logo);
            // Checked against the state current now: the reconnection loop installs without the
            // lock, and a logo no connector names any longer must not enter the cache.
            const std::string id = logoID.toStdString();
            const bool referenced =
                m_state && std::any_of(m_state->connectors.begin(), m_state->connectors.end(),
                                       [&](const core_client::Connector& connector) {
                                           return connector.logoId && *connector.logoId == id;
                                       });
            if (image && referenced) {
                storeConnectorLogo(logoID, *image);
            }
        }
        lease.release();
    } catch (...) {
        // Nothing to report: the next view that needs the logo asks again.
    }
    if (self) {
        m_loadingLogos.remove(logoID);
    }
}

QCoro::Task<bool> AppModel::setConnectorLogo(QString connectorID,
                                             std::optional<QString> expectedLogoID,
                                             std::optional<QByteArray> png,
                                             std::optional<QString> url, bool remove)
{
    QPointer<AppModel> self(this);
    std::optional<JSONValue> pngBase64;
    if (png) {
        pngBase64 = JSONValue(foundation::base64Encode(
            std::span(reinterpret_cast<const std::uint8_t*>(png->constData()),
                      static_cast<std::size_t>(png->size()))));
    }
    // Whatever is given is sent; the logo editor gives exactly one of the three.
    auto params = compact({
        {"connector_id", jsonText(connectorID)},
        {"expected_logo_id", expectedLogoID ? jsonText(*expectedLogoID) : JSONValue(nullptr)},
        {"png_base64", std::move(pngBase64)},
        {"url", url ? std::optional<JSONValue>(jsonText(*url)) : std::nullopt},
        {"remove", remove ? std::optional<JSONValue>(JSONValue(true)) : std::nullopt},
    });
    bool accepted = false;
    std::function<QCoro::Task<void>()> body = [this, &accepted,
                                               params = std::move(params)]() -> QCoro::Task<void> {
        co_await request<JSONValue>(CoreMethod::connectorLogoSet, params);
        accepted = true;
        // The install prunes the cache of a logo no connector names any longer.
        co_await refetchState();
    };
    co_await run(std::move(body));
    if (!self) {
        co_return accepted;
    }
    // After the lock is released, and also when only the re-fetch failed: the change is made.
    if (accepted) {
        showStatus(remove ? QStringLiteral("Logo removed.") : QStringLiteral("Logo saved."));
    }
    co_return accepted;
}

} // namespace quorvel::app
