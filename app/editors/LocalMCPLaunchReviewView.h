#pragma once

// The sheet in which the owner reads what the core would launch for a local MCP program (the
// executable, each argument, the working directory, how the token is handed over and the profile
// that asked) and approves that definition or revokes an earlier approval.
//
// The sheet shows a copy of the connector taken when it opens and never follows the state: the
// fingerprint it sends is the one of the definition the owner read. While a decision is being
// sent, neither Cancel, Escape nor closing the window ends it; a failed decision keeps the sheet
// open with its error. The decision's continuation runs only while the sheet lives.
//
// Texts from the launch definition are shown with their hidden characters spelt out (see
// escapedLaunchText), so a control, bidi or look-alike space character cannot change what the
// owner believes will run.
//
// Threads: main thread only. The context's model outlives the sheet.

#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "core_client/records/ConnectorRecords.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::editors {

enum class LaunchTextQuoting
{
    // Between double quotation marks: arguments, where blanks at the ends and empty arguments
    // must show.
    quoted,
    // As it is, with the same escapes: the executable, the folder and the variable name.
    bare,
};

// The text with a backslash before every backslash, double quotation mark and apostrophe; NUL,
// line feed, carriage return and tab as \0, \n, \r and \t; and every other character that does
// not print as itself as \u{…} with its code point in upper-case hexadecimal: controls, format
// characters (bidi controls, zero-width characters), private-use, unassigned and unpaired
// surrogate code points, line and paragraph separators, and every space but U+0020.
QString escapedLaunchText(const QString& text, LaunchTextQuoting quoting);

class LocalMCPLaunchReviewView final : public QDialog
{
public:
    LocalMCPLaunchReviewView(const ui::PageContext& context, core_client::Connector connector,
                             QWidget* parent = nullptr);
    ~LocalMCPLaunchReviewView() override;

    // The snapshot the sheet shows and decides on.
    const core_client::Connector& connector() const { return m_connector; }
    bool isSaving() const { return m_saving; }
    const std::optional<QString>& error() const { return m_error; }

    // The requesting profile: "name (id)" when the state knows the owner profile, else its id,
    // "default" when the connector names none.
    QString profileName() const;

    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeDetails(const core_client::MCPConnectorConfig& mcp,
                         const core_client::MCPLocalLaunchReview& review);
    void addField(QVBoxLayout* column, const QString& label, const QString& value,
                  const char* objectName);
    void decide(bool approved, QString fingerprint);
    void render();

    QPointer<AppModel> m_model;
    const core_client::Connector m_connector;
    bool m_saving = false;
    std::optional<QString> m_error;

    QLabel* m_errorLabel = nullptr;
    QPushButton* m_cancel = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_decision = nullptr;
};

} // namespace quorvel::app::editors
