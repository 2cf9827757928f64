// App pairing in AppModel: turning a link another app opened into a pending request, and the
// request's lifetime as the pairing sheet sees it.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

void AppModel::setPairingRequest(std::optional<AppPairingRequest> request)
{
    if (m_pairingRequest == request) {
        return;
    }
    m_pairingRequest = std::move(request);
    emit pairingRequestChanged();
}

void AppModel::clearPairingRequest(const std::string& id)
{
    if (m_pairingRequest && m_pairingRequest->id == id) {
        setPairingRequest(std::nullopt);
    }
}

void AppModel::showLastingStatus(const QString& text)
{
    if (m_statusClear) {
        m_statusClear->cancel();
        m_statusClear.reset();
    }
    setStatusMessage(text);
}

QCoro::Task<void> AppModel::beginPairing(QString url)
{
    try {
        // Never logged: the link carries the other app's pairing code.
        if (!isPairingUrl(url, m_urlSchemes)) {
            co_return;
        }
        QPointer<AppModel> self(this);
        if (!m_state) {
            co_await refresh();
            if (!self) {
                co_return;
            }
        }
        // The text as received, not a QUrl's rewriting of it: the core parses the link.
        JSONValue::Object params{{"url", jsonText(url)}};
        auto result =
            co_await perform<AppPairingRequest>(CoreMethod::pairingBegin, std::move(params));
        if (!self) {
            co_return;
        }
        if (!result) {
            setErrorMessage(result.error().localizedDescription());
            co_return;
        }
        setShowingOnboarding(false);
        setPairingRequest(std::move(*result));
        m_platform->activateApplication();
    } catch (...) {
        // Nothing leaves the model; perform() reports its failures as values.
    }
}

} // namespace quorvel::app
