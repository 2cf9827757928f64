#include "app/shell/MainWindow.h"

#include <QAction>
#include <QMenuBar>

namespace quorvel::app::shell {

MainWindow::MainWindow(RootView::Options rootOptions, UpdateController* updates, QWidget* parent)
    : QMainWindow(parent), m_model(rootOptions.model), m_updates(updates),
      m_root(new RootView(std::move(rootOptions)))
{
    setWindowTitle(QStringLiteral("Quorvel"));
    setObjectName(QStringLiteral("main"));
    resize(1240, 800);
    setUnifiedTitleAndToolBarOnMac(true);
    setCentralWidget(m_root);

    QMenu* appMenu = menuBar()->addMenu(QStringLiteral("&Quorvel"));
    m_checkForUpdates = appMenu->addAction(QStringLiteral("Check for Updates\u2026"));
    m_checkForUpdates->setEnabled(m_updates && m_updates->isConfigured());
    connect(m_checkForUpdates, &QAction::triggered, this, [this] {
        if (m_updates && m_updates->isConfigured()) {
            m_updates->checkForUpdates();
        }
    });
    appMenu->addSeparator();
    m_licenses = appMenu->addAction(QStringLiteral("Open Source Licenses\u2026"));
    connect(m_licenses, &QAction::triggered, this, [this] { m_root->showLicenses(); });
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction(QStringLiteral("&Quit Quorvel"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* viewMenu = menuBar()->addMenu(QStringLiteral("&View"));
    m_refresh = viewMenu->addAction(QStringLiteral("Refresh"));
    m_refresh->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(m_refresh, &QAction::triggered, this, [this] {
        if (!m_model) {
            return;
        }
        // Runs under the model's operation lock; quick presses queue behind one another.
        [](QPointer<AppModel> model) -> QCoro::Task<void> {
            try {
                if (model) {
                    co_await model->refresh();
                }
            } catch (...) {
            }
        }(m_model);
    });

    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    m_onboarding = helpMenu->addAction(QStringLiteral("Get started with Quorvel\u2026"));
    connect(m_onboarding, &QAction::triggered, this, [this] {
        if (m_model) {
            m_model->setShowingOnboarding(true);
        }
    });
}

} // namespace quorvel::app::shell
