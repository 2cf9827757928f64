#include "app/shell/UpdateController.h"

#include "app/shell/QuorvelUpdateSettings.h"

namespace quorvel::app::shell {

UpdateController::Settings UpdateController::buildSettings()
{
    return {QString::fromUtf8(quorvelUpdateFeedUrl), QString::fromUtf8(quorvelUpdatePublicKey)};
}

UpdateController::UpdateController(Settings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_isConfigured(!m_settings.feedUrl.isEmpty() && !m_settings.publicKey.isEmpty()),
      m_isStarted(m_isConfigured)
{}

void UpdateController::checkForUpdates()
{
    if (!m_isConfigured) {
        return;
    }
    emit checkRequested();
}

} // namespace quorvel::app::shell
