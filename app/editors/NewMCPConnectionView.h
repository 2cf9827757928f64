#pragma once

// The "New MCP connection" sheet: the shared MCP connection form over a NewMCPConnectionEditor,
// its messages, and the buttons whose labels and enabling follow the editor's flags. A
// successful save (connector and grant) calls `onSaved`; the sheet does not close itself then,
// its opener does. "Cancel" / "Close", Escape and the window's close button ask before they drop
// typed changes (ui::CloseGuard), then refresh the app's state and close. While the editor is busy
// the whole sheet is disabled and nothing closes it.
//
// Threads: main thread only. The context's model outlives the sheet.

#include <functional>
#include <memory>

#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::editors {

class MCPConnectionForm;
class NewMCPConnectionEditor;

class NewMCPConnectionView final : public QDialog
{
public:
    // `connectorID` is the id the page chose for the new connector, `category` the page's
    // category ("online", "folders" or "localApps") and `profileID` the profile to grant it to.
    NewMCPConnectionView(const ui::PageContext& context, QString connectorID,
                         const QString& category, QString profileID, std::function<void()> onSaved,
                         QWidget* parent = nullptr);
    ~NewMCPConnectionView() override;

    NewMCPConnectionEditor& editor() { return *m_editor; }
    MCPConnectionForm& form() { return *m_form; }

    // Refused while the editor is busy.
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();
    void save();
    void reconcile();
    // The dismiss button, Escape and the close button: refresh, then close.
    void dismiss();

    QPointer<AppModel> m_model;
    std::function<void()> m_onSaved;
    NewMCPConnectionEditor* m_editor;
    bool m_dismissing = false;
    QWidget* m_content;
    MCPConnectionForm* m_form;
    QLabel* m_error;
    QLabel* m_grantNotice;
    QWidget* m_reconcile;
    QPushButton* m_checkSaved;
    QPushButton* m_dismiss;
    QProgressBar* m_progress;
    QPushButton* m_primary;
};

} // namespace quorvel::app::editors
