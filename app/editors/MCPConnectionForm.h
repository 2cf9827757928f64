#pragma once

// The form in which the owner enters or changes an MCP connection: its name, where the
// connectors page lists it, how the core reaches the server (an HTTP URL or a local program over
// stdio) and how it authenticates. The MCP connector card shows it for a saved connection, the
// new-connection sheet for one being created.
//
// The form owns no state: it edits a draft and a typed token that its owner keeps, through a
// binding (read and write accessors). Every control writes straight into the draft through the
// binding, and `edited` follows each such write. What the form shows follows the draft's
// transport and authentication type: switching them only shows or hides groups, clearing
// nothing. Values that the owner changes itself (an adopted connector, a reset) reach the
// widgets through refresh(), which never reads as an edit. A value with no matching choice
// (a "folders" category, "oauth2" over stdio) shows no selection and stays in the draft.
//
// Threads: main thread only. The binding's targets and the file dialogs outlive the form.

#include <functional>
#include <memory>

#include <QString>
#include <QWidget>

#include "app/editors/MCPConnectionDraft.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace quorvel::app::ui {
class FileDialogs;
} // namespace quorvel::app::ui

namespace quorvel::app::editors {

// Where the form reads and writes; the owner keeps both values.
struct MCPConnectionBinding
{
    std::function<MCPConnectionDraft()> draft;
    std::function<void(MCPConnectionDraft)> setDraft;
    std::function<QString()> credential;
    std::function<void(QString)> setCredential;
};

class MCPConnectionForm final : public QWidget
{
    Q_OBJECT

public:
    MCPConnectionForm(MCPConnectionBinding binding, std::shared_ptr<ui::FileDialogs> fileDialogs,
                      QWidget* parent = nullptr);
    ~MCPConnectionForm() override;

    // A token is already stored: the token field offers to replace it instead.
    bool hasSecret() const { return m_hasSecret; }
    void setHasSecret(bool hasSecret);

    // Shows the bound values; call it after changing them other than through the form.
    void refresh();

    // The "Choose…" button: a file chooser for one file; a chosen file's path replaces the
    // executable path, cancelling changes nothing.
    void chooseExecutable();

signals:
    // The owner's draft or token was changed through the form.
    void edited();

private:
    void editDraft(const std::function<void(MCPConnectionDraft&)>& change);
    void fillAuthenticationChoices(bool withOAuth);

    MCPConnectionBinding m_binding;
    std::shared_ptr<ui::FileDialogs> m_fileDialogs;
    bool m_hasSecret = false;
    QLabel* m_commandError = nullptr;
    QLabel* m_directoryMissing = nullptr;
    QString m_checkedDirectory;

    QLineEdit* m_name;
    QComboBox* m_showUnder;
    QComboBox* m_transport;
    QWidget* m_httpGroup;
    QLineEdit* m_url;
    QCheckBox* m_allowPrivateHTTP;
    QWidget* m_programGroup;
    QLineEdit* m_command;
    QPushButton* m_choose;
    QPlainTextEdit* m_arguments;
    QLineEdit* m_directory;
    QComboBox* m_authentication;
    QWidget* m_tokenGroup;
    QLineEdit* m_tokenEnvironment;
    QLineEdit* m_token;
    QWidget* m_oauthGroup;
    QToolButton* m_oauthDisclosure;
    QWidget* m_oauthSettings;
    QLineEdit* m_clientID;
    QLineEdit* m_redirectURI;
};

} // namespace quorvel::app::editors
