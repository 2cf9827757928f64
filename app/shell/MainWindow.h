#pragma once

// The app's one main window: the root view as its content, the toolbar with the navigation's
// Feedback and Refresh, and the app's menu commands (update check, licences, the Help menu's
// onboarding item and the View menu's Refresh, Ctrl+R). Quitting (Ctrl+Q, the menu, the title
// bar's close button) asks "Discard your changes?" first while a sheet or an editor holds typed
// changes, and quits at once otherwise.
//
// Threads: main thread only. The model and the update controller belong to the application and
// must outlive the window.

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include "app/model/AppModel.h"
#include "app/shell/RootView.h"
#include "app/shell/UpdateController.h"

class QAction;
class QCloseEvent;
class QToolBar;

namespace quorvel::app::shell {

class MainWindow final : public QMainWindow
{
public:
    MainWindow(RootView::Options rootOptions, UpdateController* updates, QWidget* parent = nullptr);

    RootView* rootView() const { return m_root; }
    QAction* checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction* licensesAction() const { return m_licenses; }
    QAction* onboardingAction() const { return m_onboarding; }
    QAction* refreshAction() const { return m_refresh; }
    QToolBar* toolBar() const { return m_toolBar; }
    QAction* quitAction() const { return m_quit; }
    // The question before quitting while it is open.
    QMessageBox* quitQuestion() const { return m_quitQuestion.data(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<AppModel> m_model;
    QPointer<UpdateController> m_updates;
    RootView* m_root;
    QAction* m_checkForUpdates;
    QAction* m_licenses;
    QAction* m_onboarding;
    QAction* m_refresh;
    QToolBar* m_toolBar;
    QAction* m_quit;
    QPointer<QMessageBox> m_quitQuestion;
    // Set once the owner chose to discard: the close that follows goes through.
    bool m_discardConfirmed = false;
};

} // namespace quorvel::app::shell
