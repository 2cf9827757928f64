#pragma once

// The onboarding wizard "Your first request": four steps, App, Source, Permissions and Try it,
// from naming a local agent app to its first allowed request. All logic lives in the
// OnboardingModel the view makes when it is built; the view shows one page per step, decides what
// each control enables and stores the progress on every way it closes (its buttons, the window's
// close button, the shell clearing showingOnboarding).
//
// The view never deletes its model: it releases it, and the model goes once its last operation
// has ended, so closing the wizard during "Create read-only profile" still saves the progress and
// selects the new profile. The model is reached only through a QPointer.
//
// Threads: main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "app/ui/PageContext.h"

class QCloseEvent;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QProgressBar;
class QResizeEvent;
class QPushButton;
class QVBoxLayout;

namespace quorvel::app::onboarding {

class OnboardingModel;

class OnboardingView final : public QDialog
{
public:
    // `openConnectors` shows the Connectors page; the context gives the model, the user defaults,
    // the bundle, the clipboard and the wall clock.
    OnboardingView(const ui::PageContext& context, std::function<void()> openConnectors,
                   QWidget* parent = nullptr);
    ~OnboardingView() override;

    // Null once the model went (never while the view lives).
    OnboardingModel* setup() const;

    // Stores the progress wherever the wizard goes. While the model is busy the owner cannot
    // dismiss the wizard (Escape, the window's close button, "Continue later"), and while it holds
    // a credential created here each of them asks first; the shell still can (reject()), and the
    // running operation then finishes on its own.
    void done(int result) override;

    // Whether the title, "Continue later" and the step markers scroll with the steps: in a
    // short window (a small screen or a large scale factor), where a header held in place
    // would leave the steps a few lines.
    bool headerScrolls() const { return m_headerScrolls; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeHeader();

    void render();
    void rebuildPage(const QString& signature);
    QString pageSignature() const;
    QWidget* makeAppPage();
    QWidget* makeSourcePage();
    QWidget* makePermissionsPage();
    QWidget* makeTryItPage();
    void fillSourcePicker();
    void stateInstalled();
    void goBack();
    void pressPrimary();
    void setUpAnotherConnection();

    ui::PageContext m_context;
    std::function<void()> m_openConnectors;
    QPointer<OnboardingModel> m_setup;
    std::optional<std::vector<std::string>> m_lastAuditIDs;

    QWidget* m_content = nullptr;
    QWidget* m_header = nullptr;
    QVBoxLayout* m_column = nullptr;
    QVBoxLayout* m_scrolledColumn = nullptr;
    bool m_headerScrolls = false;
    std::vector<QLabel*> m_stepSymbols;
    std::vector<QLabel*> m_stepTitles;
    QVBoxLayout* m_pageHolder = nullptr;
    QWidget* m_page = nullptr;
    QString m_pageSignature;
    QLabel* m_error = nullptr;
    QLineEdit* m_appName = nullptr;
    QComboBox* m_sourcePicker = nullptr;
    QPushButton* m_back = nullptr;
    QProgressBar* m_busy = nullptr;
    QPushButton* m_primary = nullptr;
};

} // namespace quorvel::app::onboarding
