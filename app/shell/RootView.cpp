#include "app/shell/RootView.h"

#include <memory>

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/shell/LicensesSheet.h"
#include "app/shell/TokenRevealSheet.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"

namespace quorvel::app::shell {

namespace {

// Drawn on a translucent rounded panel over the window while the first state is fetched.
QWidget* makeStartupOverlay()
{
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("startupOverlay"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral(
        "#startupOverlay { background: rgba(127, 127, 127, 60); border-radius: 12px; }"));
    auto* progress = new QProgressBar;
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    auto* label = new QLabel(QStringLiteral("Starting Quorvel\u2026"));
    label->setTextFormat(Qt::PlainText);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(progress);
    column->addWidget(label, 0, Qt::AlignHCenter);
    panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return panel;
}

AppNavigationView::Options navigationOptions(const RootView::Options& options)
{
    AppNavigationView::Options navigation;
    navigation.model = options.model;
    navigation.updates = options.updates;
    navigation.clock = options.clock;
    navigation.now = options.now;
    navigation.platform = options.platform;
    navigation.fileDialogs = options.fileDialogs;
    navigation.bundleDirectory = options.bundleDirectory;
    navigation.bridgeDataHome = options.bridgeDataHome;
    navigation.pages = options.pages;
    navigation.onboardingSheet = options.onboardingSheet;
    navigation.feedbackSheet = options.feedbackSheet;
    return navigation;
}

} // namespace

RootView::RootView(Options options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_model(m_options.model),
      m_navigation(new AppNavigationView(navigationOptions(m_options))),
      m_overlay(makeStartupOverlay())
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(m_navigation, 0, 0);
    grid->addWidget(m_overlay, 0, 0, Qt::AlignCenter);

    if (m_model) {
        connect(m_model, &AppModel::isBusyChanged, this, [this] { updateOverlay(); });
        connect(m_model, &AppModel::stateChanged, this, [this] { updateOverlay(); });
        connect(m_model, &AppModel::errorMessageChanged, this, [this] { updateErrorAlert(); });
        connect(m_model, &AppModel::revealedTokenChanged, this, [this] { updateTokenSheet(); });
        connect(m_model, &AppModel::pairingRequestChanged, this, [this] { updatePairingSheet(); });
    }
    updateOverlay();
}

RootView::~RootView()
{
    if (m_refresh) {
        m_refresh->cancel();
    }
    // The alert goes with the view: nothing is left to show it again over.
    if (m_errorAlert) {
        m_errorAlert->disconnect(this);
    }
}

std::string RootView::onboardingMarkerKey(const std::string& configPath)
{
    return "onboarding.presented." + configPath;
}

QMessageBox* RootView::errorAlert() const
{
    return m_errorAlert.data();
}

TokenRevealSheet* RootView::tokenSheet() const
{
    return m_tokenSheet.data();
}

QDialog* RootView::pairingSheet() const
{
    return m_pairingSheet.data();
}

LicensesSheet* RootView::licensesSheet() const
{
    return m_licensesSheet.data();
}

bool RootView::isShowingStartupOverlay() const
{
    return !m_overlay->isHidden();
}

void RootView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_started) {
        m_started = true;
        runStartTask();
    }
}

QCoro::Task<void> RootView::runStartTask()
{
    QPointer<RootView> self(this);
    try {
        if (!m_model || m_model->state()) {
            co_return;
        }
        QPointer<AppModel> model = m_model;
        co_await model->start();
        if (!self || !model || !model->state()) {
            co_return;
        }
        const StateSnapshot state = model->state();
        if (state->accessProfiles.size() != 1 || !m_options.userDefaults) {
            co_return;
        }
        const std::string key = onboardingMarkerKey(state->status.configPath);
        if (m_options.userDefaults->boolean(key).value_or(false)) {
            co_return;
        }
        // Written before the sheet opens, so it opens by itself at most once per configuration.
        (void)m_options.userDefaults->setValue(key, true);
        model->setShowingOnboarding(true);
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

void RootView::setApplicationActive(bool active)
{
    if (m_refresh) {
        m_refresh->cancel();
        m_refresh.reset();
    }
    if (!active || !m_options.clock) {
        return;
    }
    m_refresh.emplace();
    refreshLoop(QPointer<RootView>(this), m_refresh->token());
}

QCoro::Task<void> RootView::refreshLoop(QPointer<RootView> view,
                                        platform::CancellationToken cancellation)
{
    try {
        if (!view || !view->m_model) {
            co_return;
        }
        // Held apart from the view: the clock outlives every sleep it started.
        std::shared_ptr<platform::Clock> clock = view->m_options.clock;
        const auto interval = view->m_options.refreshInterval;
        QPointer<AppModel> model = view->m_model;
        co_await model->refreshInBackground(cancellation);
        while (true) {
            if (cancellation.isCancelled() || !view) {
                co_return;
            }
            const bool slept = co_await clock->sleep(interval, cancellation);
            if (!slept || !view || !model) {
                co_return;
            }
            co_await model->refreshInBackground(cancellation);
        }
    } catch (...) {
        // A top-level task: nothing may escape it.
    }
}

void RootView::updateOverlay()
{
    const bool visible = m_model && m_model->isBusy() && !m_model->state();
    m_overlay->setVisible(visible);
    if (visible) {
        m_overlay->raise();
    }
}

void RootView::updateErrorAlert()
{
    if (!m_model) {
        return;
    }
    // A core's message may quote what a local server or an agent said: it shows what it holds.
    QString message =
        m_model->errorMessage().isNull() ? QString() : ui::visibleLines(m_model->errorMessage());
    if (message.isNull()) {
        if (m_errorAlert) {
            m_errorAlert->close();
        }
        return;
    }
    // An error of the core reads "core_some_code: message": the owner reads the message, and
    // the code is kept in the details for a report.
    static const QRegularExpression codePrefix(
        QStringLiteral("^([a-z][a-z0-9]*(?:_[a-z0-9]+)+): (?=\\S)"));
    QString code;
    if (const QRegularExpressionMatch match = codePrefix.match(message); match.hasMatch()) {
        code = match.captured(1);
        message = message.mid(match.capturedLength(0));
    }
    const QString details = code.isEmpty() ? QString() : QStringLiteral("Error code: ") + code;
    if (m_errorAlert) {
        m_errorAlert->setText(message);
        m_errorAlert->setDetailedText(details);
        ui::showTextsPlain(m_errorAlert);
        return;
    }
    // Over the sheet the owner is in, when the error is the sheet's (a save it sent): the focus
    // then goes back to that sheet, not to the window under it.
    auto* alert = new QMessageBox(ui::frontmostOver(this));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->setWindowTitle(QStringLiteral("Quorvel"));
    alert->setTextFormat(Qt::PlainText);
    alert->setText(message);
    alert->setDetailedText(details);
    alert->setStandardButtons(QMessageBox::Ok);
    alert->setEscapeButton(QMessageBox::Ok);
    // Dismissing the alert in any way clears the error text.
    auto answered = std::make_shared<bool>(false);
    connect(alert, &QDialog::finished, this, [this, answered] {
        *answered = true;
        m_errorAlert = nullptr;
        if (m_model) {
            m_model->setErrorMessage(QString());
        }
    });
    // The sheet under it went (a failed request that ends its sheet) and took the alert along
    // unread: the error shows again, over what is left.
    connect(alert, &QObject::destroyed, this, [this, answered] {
        if (!*answered) {
            QMetaObject::invokeMethod(
                this, [this] { updateErrorAlert(); }, Qt::QueuedConnection);
        }
    });
    m_errorAlert = alert;
    ui::showTextsPlain(alert);
    ui::returnFocusAfter(alert);
    alert->open();
}

void RootView::updateTokenSheet()
{
    if (!m_model) {
        return;
    }
    const std::optional<RevealedToken> token = m_model->revealedToken();
    if (m_tokenSheet && (!token || token->id != m_tokenSheet->tokenID())) {
        m_tokenSheet->close();
        m_tokenSheet = nullptr;
    }
    if (!token || m_tokenSheet) {
        return;
    }
    auto* sheet = new TokenRevealSheet(
        m_model, *token, m_options.bridgePath, this,
        QString::fromStdString(m_options.bridgeDataHome.value_or(std::string())));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    const QUuid id = token->id;
    // The token is dropped however the sheet closes; the next waiting one then opens.
    connect(sheet, &QDialog::finished, this, [this, id] {
        m_tokenSheet = nullptr;
        if (m_model) {
            m_model->dismissRevealedToken(id);
        }
    });
    m_tokenSheet = sheet;
    sheet->open();
}

void RootView::openUrl(const QString& url)
{
    if (m_model) {
        ui::startTask(m_model->beginPairing(url));
    }
}

void RootView::updatePairingSheet()
{
    if (!m_model) {
        return;
    }
    const std::optional<AppPairingRequest>& request = m_model->pairingRequest();
    if (m_pairingSheet && (!request || request->id != m_pairingSheetRequestID)) {
        // The sheet refuses to close itself; it may be running the very answer that cleared the
        // request, so it goes later.
        QDialog* sheet = m_pairingSheet;
        m_pairingSheet = nullptr;
        sheet->hide();
        sheet->deleteLater();
    }
    if (!request || m_pairingSheet || !m_options.pairingSheet) {
        return;
    }
    QDialog* sheet = m_options.pairingSheet(this, m_navigation->pageContext(), *request);
    if (!sheet) {
        return;
    }
    sheet->setObjectName(QStringLiteral("pairingSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    m_pairingSheet = sheet;
    m_pairingSheetRequestID = request->id;
    sheet->open();
}

void RootView::showLicenses()
{
    if (m_licensesSheet) {
        return;
    }
    auto* sheet =
        new LicensesSheet(m_options.licenseNotices ? m_options.licenseNotices() : QString(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    m_licensesSheet = sheet;
    sheet->open();
}

} // namespace quorvel::app::shell
