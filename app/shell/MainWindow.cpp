#include "app/shell/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QToolBar>
#include <QToolButton>

#include "app/ui/CloseGuard.h"
#include "app/ui/Sheets.h"

namespace quorvel::app::shell {

namespace {

RootView::Options withUpdates(RootView::Options options, UpdateController* updates)
{
    options.updates = updates;
    return options;
}

} // namespace

MainWindow::MainWindow(RootView::Options rootOptions, UpdateController* updates, QWidget* parent)
    : QMainWindow(parent), m_model(rootOptions.model), m_updates(updates),
      m_root(new RootView(withUpdates(std::move(rootOptions), updates)))
{
    setWindowTitle(QStringLiteral("Quorvel"));
    setObjectName(QStringLiteral("main"));
    // The icon theme's, when the desktop has one installed under the entry's name; else the one
    // built in.
    setWindowIcon(QIcon::fromTheme(QStringLiteral("app.quorvel"),
                                   QIcon(QStringLiteral(":/app/shell/icons/hicolor/scalable/apps/"
                                                        "app.quorvel.svg"))));
    // With its title bar and the desktop's panels it fits a 1280 by 800 screen; a smaller screen
    // gets a window as large as it holds.
    ui::fitToScreen(this, QSize(1240, 720));
    setUnifiedTitleAndToolBarOnMac(true);
    setCentralWidget(m_root);

    // The navigation's two actions, at the trailing end of the toolbar.
    m_toolBar = addToolBar(QStringLiteral("Toolbar"));
    m_toolBar->setObjectName(QStringLiteral("mainToolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->toggleViewAction()->setEnabled(false);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolBar->addWidget(spacer);
    AppNavigationView* navigation = m_root->navigationView();
    m_toolBar->addAction(navigation->feedbackAction());
    m_toolBar->addAction(navigation->refreshAction());
    if (auto* feedback =
            qobject_cast<QToolButton*>(m_toolBar->widgetForAction(navigation->feedbackAction()))) {
        feedback->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }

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
    m_quit = appMenu->addAction(QStringLiteral("&Quit Quorvel"));
    // Ctrl+Q on every desktop: the platform's own Quit binding is empty under some themes.
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setMenuRole(QAction::QuitRole);
    connect(m_quit, &QAction::triggered, this, &QWidget::close);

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

void MainWindow::closeEvent(QCloseEvent* event)
{
    const ui::CloseGuard::Loss loss =
        m_discardConfirmed ? ui::CloseGuard::Loss::nothing : ui::CloseGuard::lossOnQuit(this);
    if (loss == ui::CloseGuard::Loss::nothing) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (m_quitQuestion) {
        return;
    }
    ui::Confirmation confirmation;
    if (loss == ui::CloseGuard::Loss::typedChanges) {
        confirmation = ui::CloseGuard::discardQuestion(
            QStringLiteral("What you typed has not been saved. Quitting throws it away."),
            QStringLiteral("Discard and Quit"));
    } else {
        confirmation.title = QStringLiteral("Quit without the token?");
        confirmation.informativeText =
            QStringLiteral("The token cannot be shown again once Quorvel quits.");
        confirmation.confirmTitle = QStringLiteral("Quit");
    }
    confirmation.text = confirmation.title;
    // Drawn as destructive, so Cancel is the default answer and Return keeps everything.
    confirmation.destructive = true;
    // Over the sheet the owner is in, where there is one; the focus goes back there on Cancel.
    m_quitQuestion =
        ui::confirm(ui::frontmostOver(this), confirmation, this, [this](bool confirmed) {
            if (confirmed) {
                m_discardConfirmed = true;
                close();
            }
        });
}

} // namespace quorvel::app::shell
