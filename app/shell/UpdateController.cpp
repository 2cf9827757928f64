/*
 * Decides when update checks run and which outcomes the user sees. A coroutine calls the checker
 * on a timer and checkForUpdates() calls it on request; both share one UpdateChecker, whose result
 * arrives in checkFinishedWith(). m_showNextResult is what tells the two apart: it is set by a
 * request and used up by the next result. present() then replaces the alert on screen, and its
 * download button leads to openDownloadPage().
 */
#include "app/shell/UpdateController.h"

#include "app/model/ExternalLinks.h"
#include "app/platform/SystemClock.h"
#include "app/shell/QuorvelUpdateSettings.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace quorvel::app::shell {

UpdateController::Settings UpdateController::buildSettings()
{
    return {QString::fromUtf8(quorvelUpdateFeedUrl), QString::fromUtf8(quorvelUpdatePublicKey)};
}

QString UpdateController::buildVersion()
{
    return QString::fromUtf8(quorvelAppVersion);
}

UpdateController::UpdateController(Settings settings, QObject* parent)
    : UpdateController(std::move(settings), Options{}, parent)
{}

// m_isConfigured reads m_settings, so the member order matters. If either the address or the key
// is empty, no checker or timer is made and m_checker stays null.
UpdateController::UpdateController(Settings settings, Options options, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)),
      m_isConfigured(!m_settings.feedUrl.isEmpty() && !m_settings.publicKey.isEmpty()),
      m_isStarted(m_isConfigured), m_platform(std::move(options.platform))
{
    if (!m_isConfigured) {
        return;
    }
    m_checker = std::make_unique<UpdateChecker>(UpdateChecker::Options{
        m_settings.feedUrl, m_settings.publicKey,
        options.currentVersion.isEmpty() ? buildVersion() : options.currentVersion,
        options.transferTimeout});
    // Connected before the timer starts, so no result can be missed.
    connect(m_checker.get(), &UpdateChecker::finished, this, &UpdateController::checkFinishedWith);
    std::shared_ptr<platform::Clock> clock =
        options.clock ? std::move(options.clock) : std::make_shared<platform::SystemClock>();
    // The coroutine is static and takes a QPointer, the clock and a token as parameters, so it can
    // outlive this object while it sleeps without touching it.
    runAutomaticChecks(QPointer<UpdateController>(this), std::move(clock),
                       m_automaticChecks.token(), options.firstAutomaticCheckDelay,
                       options.automaticCheckInterval);
}

UpdateController::~UpdateController()
{
    // Cancelling ends the pending sleep's claim on this object. The alert has no parent, so it
    // must be deleted here; deleting null, when none is open, does nothing.
    m_automaticChecks.cancel();
    delete m_alert.data();
}

QCoro::Task<void> UpdateController::runAutomaticChecks(QPointer<UpdateController> self,
                                                       std::shared_ptr<platform::Clock> clock,
                                                       platform::CancellationToken cancellation,
                                                       std::chrono::milliseconds firstDelay,
                                                       std::chrono::milliseconds interval)
{
    try {
        std::chrono::milliseconds wait = firstDelay;
        while (true) {
            const bool elapsed = co_await clock->sleep(wait, cancellation);
            // The controller may have been destroyed during the sleep, so all three tests come
            // before self is used.
            if (!elapsed || !self || cancellation.isCancelled()) {
                co_return;
            }
            // A check already running (someone asked) stands for this one.
            self->m_checker->check();
            // With the default options the first check comes 10 seconds after start and the next
            // 24 hours after that. check() returns without waiting for the network, so a slow
            // answer does not shift the timer.
            wait = interval;
        }
    } catch (...) {
        // A failed sleep ends the automatic checks; asking for a check still works.
    }
}

QMessageBox* UpdateController::alert() const
{
    return m_alert.data();
}

void UpdateController::checkForUpdates()
{
    if (!m_isConfigured) {
        return;
    }
    // Set before check(), which does nothing when an automatic check is already running; that
    // check's result then answers the request and is shown.
    m_showNextResult = true;
    emit checkRequested();
    m_checker->check();
}

void UpdateController::checkFinishedWith(const UpdateCheckResult& result)
{
    m_lastResult = result;
    // Reading and clearing in one step means one request shows one result. A later automatic check
    // that fails or finds nothing new stays silent, but is still stored in m_lastResult and
    // signalled.
    const bool asked = std::exchange(m_showNextResult, false);
    if (asked || result.status == UpdateCheckResult::Status::updateAvailable) {
        present(result);
    }
    emit checkFinished(result);
}

void UpdateController::present(const UpdateCheckResult& result)
{
    // One alert at a time: a newer outcome replaces the one on screen.
    delete m_alert.data();

    // Shown with show() and not modal, so the app keeps running. Closing deletes the box and
    // m_alert, a QPointer, becomes null by itself.
    auto* alert = new QMessageBox();
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowTitle(QStringLiteral("Software Update"));
    alert->setTextFormat(Qt::PlainText);
    alert->setWindowModality(Qt::NonModal);
    switch (result.status) {
    case UpdateCheckResult::Status::upToDate:
        alert->setIcon(QMessageBox::Information);
        alert->setText(QStringLiteral("You\u2019re up to date."));
        alert->setInformativeText(QStringLiteral("Quorvel %1 is the newest version available.")
                                      .arg(result.currentVersion));
        alert->setStandardButtons(QMessageBox::Ok);
        break;
    case UpdateCheckResult::Status::updateAvailable: {
        alert->setIcon(QMessageBox::Information);
        alert->setText(QStringLiteral("A new version of Quorvel is available."));
        alert->setInformativeText(QStringLiteral("Quorvel %1 is available; you have %2.")
                                      .arg(result.latestVersion, result.currentVersion));
        if (m_platform) {
            QPushButton* download =
                alert->addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
            // The address is copied into the handler, because the result is only a reference and
            // the click comes after present() has returned.
            connect(download, &QPushButton::clicked, this,
                    [this, address = result.downloadAddress] { openDownloadPage(address); });
            alert->setDefaultButton(download);
            alert->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
        } else {
            alert->setStandardButtons(QMessageBox::Ok);
        }
        break;
    }
    case UpdateCheckResult::Status::failed:
        alert->setIcon(QMessageBox::Warning);
        alert->setText(QStringLiteral("Quorvel couldn\u2019t check for updates."));
        alert->setInformativeText(QString::fromStdString(result.error.message));
        alert->setStandardButtons(QMessageBox::Ok);
        break;
    }
    // setTextFormat() reaches only the main text: the informative text's label would read a
    // failure's text (which can carry what a server said) as rich text and open its links.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
    }
    m_alert = alert;
    alert->show();
}

void UpdateController::openDownloadPage(const QString& address)
{
    // The feed is signed, but the browser is only ever handed a web link.
    if (const auto url = safeExternalUrl(address); url && m_platform) {
        m_platform->openWebUrl(*url);
    }
}

} // namespace quorvel::app::shell

#include "moc_UpdateController.cpp"
