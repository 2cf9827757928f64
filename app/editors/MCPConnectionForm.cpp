/*
 * Shows a connection draft as a form and writes the owner's edits back through the binding,
 * without keeping a draft of its own. An edit of a draft field goes from a widget signal to
 * `editDraft()`, which stores a changed copy in the binding, emits `edited()` and calls
 * `refresh()`. `refresh()` then reads the binding again and updates the widgets quietly, so
 * showing a value does not count as an edit. The typed token takes the same steps beside the
 * draft, through `setCredential()`. The binding is read before the constructor returns, so it must
 * be ready by then.
 */
#include "app/editors/MCPConnectionForm.h"

#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/FileDialogs.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"

namespace quorvel::app::editors {

namespace {

constexpr int mcpFormSpacing = 10;
constexpr int mcpArgumentsHeight = 64;

QLabel* mcpFormNote(const QString& text, bool secondary = true)
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::caption);
    if (secondary) {
        ui::setTextColor(label, ui::SemanticColor::secondary);
    }
    return label;
}

QLineEdit* mcpFormField(const QString& title, const char* objectName)
{
    auto* field = new QLineEdit;
    field->setObjectName(QLatin1String(objectName));
    field->setPlaceholderText(title);
    field->setAccessibleName(title);
    return field;
}

QComboBox* mcpFormPicker(const QString& title, const char* objectName)
{
    auto* picker = new QComboBox;
    picker->setObjectName(QLatin1String(objectName));
    picker->setAccessibleName(title);
    return picker;
}

// A picker with its title before it, kept to the leading edge; in a narrow card the picker goes
// below its title rather than widening the card.
QWidget* mcpFormPickerRow(const QString& title, QComboBox* picker)
{
    auto* row = new QWidget;
    auto* flow = new ui::FlowLayout(row, -1, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    QLabel* label = ui::plainLabel(title);
    label->setBuddy(picker);
    flow->addWidget(label);
    flow->addWidget(picker);
    return row;
}

// Gives `holder` its layout, so widgets added to the column become its children. Zero margins keep
// the fields of a nested group in line with those of the form itself.
QVBoxLayout* mcpFormColumn(QWidget* holder)
{
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(mcpFormSpacing);
    return column;
}

// The editor's text without the paragraph separators the document keeps instead of line feeds.
// Not toPlainText(): it turns no-break spaces into spaces, which would change saved arguments.
QString mcpArgumentsText(const QPlainTextEdit* editor)
{
    // Blocks "a" and "b" come back as "a", U+2029, "b", which the next line turns into "a", LF,
    // "b". A line separator typed inside a block stays in the text;
    // `MCPConnectionDraft::argumentList()` splits at it.
    QString text = editor->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

// Called after each edit through `refresh()`, so equal text is left alone: setting it again would
// move the cursor to the end and drop the undo history.
void mcpShowText(QLineEdit* field, const QString& text)
{
    if (field->text() != text) {
        const QSignalBlocker quiet(field);
        field->setText(text);
    }
}

void mcpShowChoice(QComboBox* picker, const QString& value)
{
    const QSignalBlocker quiet(picker);
    // No matching choice: nothing selected, the value stays in the draft.
    picker->setCurrentIndex(picker->findData(value));
}

} // namespace

MCPConnectionForm::MCPConnectionForm(MCPConnectionBinding binding,
                                     std::shared_ptr<ui::FileDialogs> fileDialogs, QWidget* parent)
    : QWidget(parent), m_binding(std::move(binding)), m_fileDialogs(std::move(fileDialogs)),
      m_name(mcpFormField(QStringLiteral("Connection name"), "mcpName")),
      m_showUnder(mcpFormPicker(QStringLiteral("Show under"), "mcpShowUnder")),
      m_transport(mcpFormPicker(QStringLiteral("Connection"), "mcpTransport")),
      m_httpGroup(new QWidget), m_url(mcpFormField(QStringLiteral("MCP endpoint URL"), "mcpURL")),
      m_allowPrivateHTTP(
          new QCheckBox(QStringLiteral("Allow unencrypted HTTP on my private network"))),
      m_programGroup(new QWidget),
      m_command(mcpFormField(QStringLiteral("Absolute executable path"), "mcpCommand")),
      m_choose(new QPushButton(QStringLiteral("Choose…"))), m_arguments(new QPlainTextEdit),
      m_directory(mcpFormField(QStringLiteral("Working directory (optional absolute path)"),
                               "mcpDirectory")),
      m_authentication(mcpFormPicker(QStringLiteral("Authentication"), "mcpAuthentication")),
      m_tokenGroup(new QWidget),
      m_tokenEnvironment(mcpFormField(QStringLiteral("Token environment variable, e.g. MTS_TOKEN"),
                                      "mcpTokenEnvironment")),
      m_token(mcpFormField(QStringLiteral("Access token"), "mcpToken")), m_oauthGroup(new QWidget),
      m_oauthDisclosure(new QToolButton), m_oauthSettings(new QWidget),
      m_clientID(mcpFormField(QStringLiteral("Registered client ID (optional)"), "mcpClientID")),
      m_redirectURI(mcpFormField(QStringLiteral("Registered loopback callback URL (optional)"),
                                 "mcpRedirectURI"))
{
    // The second value of each choice is what goes into the draft and is looked up by
    // `mcpShowChoice()`, so it has to stay equal to the words the draft compares and sends. The
    // first is only the label. The authentication picker is left empty here and filled by
    // `refresh()`, as its choices depend on the transport.
    m_showUnder->addItem(QStringLiteral("Automatic"), QStringLiteral("automatic"));
    m_showUnder->addItem(QStringLiteral("Online services"), QStringLiteral("online"));
    m_showUnder->addItem(QStringLiteral("Local apps"), QStringLiteral("localApps"));
    m_transport->addItem(QStringLiteral("HTTP — local or remote URL"), QStringLiteral("http"));
    m_transport->addItem(QStringLiteral("stdio — local executable"), QStringLiteral("stdio"));

    // The HTTP group.
    m_httpGroup->setObjectName(QStringLiteral("mcpHTTPGroup"));
    QVBoxLayout* http = mcpFormColumn(m_httpGroup);
    http->addWidget(m_url);
    m_allowPrivateHTTP->setObjectName(QStringLiteral("mcpAllowPrivateHTTP"));
    http->addWidget(m_allowPrivateHTTP);
    http->addWidget(mcpFormNote(QStringLiteral(
        "HTTPS is required for public servers. Loopback HTTP is supported automatically.")));

    // The program group.
    m_programGroup->setObjectName(QStringLiteral("mcpProgramGroup"));
    QVBoxLayout* program = mcpFormColumn(m_programGroup);
    auto* commandRow = new QHBoxLayout;
    commandRow->addWidget(m_command, 1, Qt::AlignVCenter);
    m_choose->setObjectName(QStringLiteral("mcpChooseExecutable"));
    // Otherwise, inside a dialog, Return in one of the text fields could press this button and
    // open the file dialog.
    m_choose->setAutoDefault(false);
    commandRow->addWidget(m_choose, 0, Qt::AlignVCenter);
    program->addLayout(commandRow);
    // Said beside the field as it is typed; the core refuses such a path when it is saved.
    m_commandError = mcpFormNote(QStringLiteral("Enter the program's full path, starting with "
                                                "\u201C/\u201D."));
    m_commandError->setObjectName(QStringLiteral("mcpCommandError"));
    ui::setTextColor(m_commandError, ui::SemanticColor::red);
    program->addWidget(m_commandError);
    QLabel* argumentsTitle =
        mcpFormNote(QStringLiteral("Arguments — one argument per line"), false);
    argumentsTitle->setBuddy(m_arguments);
    program->addWidget(argumentsTitle);
    m_arguments->setObjectName(QStringLiteral("mcpArguments"));
    m_arguments->setAccessibleName(QStringLiteral("Arguments — one argument per line"));
    m_arguments->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_arguments->setFixedHeight(mcpArgumentsHeight);
    // Tab moves on to the next field instead of putting a tab character into an argument.
    m_arguments->setTabChangesFocus(true);
    m_arguments->setLineWrapMode(QPlainTextEdit::NoWrap);
    program->addWidget(m_arguments);
    program->addWidget(m_directory);
    // Said, not refused: the folder may be on a disk that is not mounted yet.
    m_directoryMissing = mcpFormNote(QStringLiteral("No folder exists at this path on this "
                                                    "computer. The program cannot start in it."));
    m_directoryMissing->setObjectName(QStringLiteral("mcpDirectoryMissing"));
    // `refresh()` touches this note only when the directory differs from the last one looked up,
    // so a draft with no directory relies on this call to keep the note out of sight.
    m_directoryMissing->hide();
    ui::setTextColor(m_directoryMissing, ui::SemanticColor::orange);
    program->addWidget(m_directoryMissing);
    program->addWidget(mcpFormNote(QStringLiteral(
        "Quorvel manages this program's MCP session. Store its token below, not in its "
        "arguments.")));

    // The token group.
    m_tokenGroup->setObjectName(QStringLiteral("mcpTokenGroup"));
    QVBoxLayout* token = mcpFormColumn(m_tokenGroup);
    token->addWidget(m_tokenEnvironment);
    m_token->setEchoMode(QLineEdit::Password);
    token->addWidget(m_token);

    // The OAuth group.
    m_oauthGroup->setObjectName(QStringLiteral("mcpOAuthGroup"));
    QVBoxLayout* oauth = mcpFormColumn(m_oauthGroup);
    oauth->addWidget(mcpFormNote(QStringLiteral(
        "Save the connection, then sign in through your browser. Tokens are stored in "
        "Keychain.")));
    m_oauthDisclosure->setObjectName(QStringLiteral("mcpOAuthSettingsDisclosure"));
    m_oauthDisclosure->setText(QStringLiteral("OAuth registration settings"));
    m_oauthDisclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_oauthDisclosure->setArrowType(Qt::RightArrow);
    m_oauthDisclosure->setCheckable(true);
    m_oauthDisclosure->setAutoRaise(true);
    oauth->addWidget(m_oauthDisclosure, 0, Qt::AlignLeft);
    m_oauthSettings->setObjectName(QStringLiteral("mcpOAuthSettings"));
    QVBoxLayout* settings = mcpFormColumn(m_oauthSettings);
    settings->addWidget(m_clientID);
    settings->addWidget(m_redirectURI);
    settings->addWidget(mcpFormNote(
        QStringLiteral("Leave these blank for servers that support dynamic client registration.")));
    // Has to agree with the unchecked disclosure button: `toggled` fires on a change only, and
    // `refresh()` leaves this widget alone. An opened section therefore stays open while the owner
    // types.
    m_oauthSettings->hide();
    oauth->addWidget(m_oauthSettings);

    QVBoxLayout* column = mcpFormColumn(this);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(m_name);
    column->addWidget(mcpFormPickerRow(QStringLiteral("Show under"), m_showUnder));
    column->addWidget(mcpFormNote(
        QStringLiteral("Display placement does not change network or process permissions.")));
    column->addWidget(mcpFormPickerRow(QStringLiteral("Connection"), m_transport));
    column->addWidget(m_httpGroup);
    column->addWidget(m_programGroup);
    column->addWidget(mcpFormPickerRow(QStringLiteral("Authentication"), m_authentication));
    column->addWidget(m_tokenGroup);
    column->addWidget(m_oauthGroup);

    // Only the owner's own edits write: typed text, picked choices, clicked toggles.
    const std::pair<QLineEdit*, QString MCPConnectionDraft::*> fields[] = {
        {m_name, &MCPConnectionDraft::name},
        {m_url, &MCPConnectionDraft::url},
        {m_command, &MCPConnectionDraft::command},
        {m_directory, &MCPConnectionDraft::directory},
        {m_tokenEnvironment, &MCPConnectionDraft::tokenEnvironment},
        {m_clientID, &MCPConnectionDraft::clientID},
        {m_redirectURI, &MCPConnectionDraft::redirectURI},
    };
    for (const auto& field : fields) {
        const auto member = field.second;
        // `textEdited` reports typing but not `setText()`, so values written by `refresh()` do not
        // come back as edits. `member` is copied because the loop variable is gone when the signal
        // arrives.
        connect(field.first, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            editDraft([&](MCPConnectionDraft& draft) { draft.*member = text; });
        });
    }
    const std::pair<QComboBox*, QString MCPConnectionDraft::*> pickers[] = {
        {m_showUnder, &MCPConnectionDraft::displayCategory},
        {m_transport, &MCPConnectionDraft::transport},
        {m_authentication, &MCPConnectionDraft::authType},
    };
    for (const auto& entry : pickers) {
        QComboBox* const picker = entry.first;
        const auto member = entry.second;
        // `activated` also fires when the owner picks the choice already shown. Picking the
        // current "Show under" thus still clears the seed and pins the category, though its value
        // does not change.
        connect(picker, &QComboBox::activated, this, [this, picker, member](int index) {
            const QString value = picker->itemData(index).toString();
            editDraft([&](MCPConnectionDraft& draft) {
                draft.*member = value;
                if (member == &MCPConnectionDraft::displayCategory) {
                    draft.seededCategory.clear();
                } else if (member == &MCPConnectionDraft::transport) {
                    // Runs after the new transport is in the draft, since the category is worked
                    // out from it. On a new "online" draft, choosing stdio moves "Show under" to
                    // "Local apps" in the same edit.
                    draft.followTransport();
                }
            });
        });
    }
    // `clicked` is not emitted by `setChecked()`, so the call in `refresh()` cannot loop back
    // here.
    connect(m_allowPrivateHTTP, &QCheckBox::clicked, this, [this](bool checked) {
        editDraft([&](MCPConnectionDraft& draft) { draft.allowPrivateHTTP = checked; });
    });
    // The plain text editor has no signal for typing alone: `textChanged` also comes from changes
    // made in code or to formatting. Text equal to the draft's is therefore no edit and stops
    // here.
    connect(m_arguments, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = mcpArgumentsText(m_arguments);
        if (m_binding.draft().arguments == text) {
            return;
        }
        editDraft([&](MCPConnectionDraft& draft) { draft.arguments = text; });
    });
    // The token is no part of the draft, so `editDraft()` cannot carry it; its last two steps are
    // repeated here.
    connect(m_token, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_binding.setCredential(text);
        emit edited();
        refresh();
    });
    connect(m_choose, &QPushButton::clicked, this, &MCPConnectionForm::chooseExecutable);
    connect(m_oauthDisclosure, &QToolButton::toggled, this, [this](bool open) {
        m_oauthDisclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_oauthSettings->setVisible(open);
    });

    refresh();
}

MCPConnectionForm::~MCPConnectionForm() = default;

// Changes only how the token field is titled, not the draft, so `edited()` is not emitted.
void MCPConnectionForm::setHasSecret(bool hasSecret)
{
    if (m_hasSecret == hasSecret) {
        return;
    }
    m_hasSecret = hasSecret;
    refresh();
}

// Works on a fresh copy, so one field is changed on top of the binding's latest values and the
// other fields keep theirs. The copy is stored before `edited()` is emitted, so a listener that
// reads the binding finds the new value.
void MCPConnectionForm::editDraft(const std::function<void(MCPConnectionDraft&)>& change)
{
    MCPConnectionDraft draft = m_binding.draft();
    change(draft);
    m_binding.setDraft(std::move(draft));
    emit edited();
    // The owner may have answered the edit with changes of its own (a reset authentication).
    refresh();
}

void MCPConnectionForm::fillAuthenticationChoices(bool withOAuth)
{
    // The number of choices tells which set is loaded: 3 with OAuth, 2 without, 0 before the first
    // call. Adding a choice means changing this number as well.
    const bool hasOAuth = m_authentication->count() == 3;
    // Without the test for 0, a first call for a stdio draft would find `hasOAuth` and `withOAuth`
    // both false and leave the picker empty.
    if (m_authentication->count() > 0 && hasOAuth == withOAuth) {
        return;
    }
    const QSignalBlocker quiet(m_authentication);
    m_authentication->clear();
    m_authentication->addItem(QStringLiteral("None"), QStringLiteral("none"));
    m_authentication->addItem(QStringLiteral("Token"), QStringLiteral("bearerToken"));
    if (withOAuth) {
        m_authentication->addItem(QStringLiteral("OAuth sign-in"), QStringLiteral("oauth2"));
    }
}

void MCPConnectionForm::refresh()
{
    const MCPConnectionDraft draft = m_binding.draft();
    const bool http = draft.transport == QLatin1String("http");

    mcpShowText(m_name, draft.name);
    mcpShowChoice(m_showUnder, draft.displayCategory);
    mcpShowChoice(m_transport, draft.transport);
    mcpShowText(m_url, draft.url);
    {
        const QSignalBlocker quiet(m_allowPrivateHTTP);
        m_allowPrivateHTTP->setChecked(draft.allowPrivateHTTP);
    }
    mcpShowText(m_command, draft.command);
    // Rewriting equal text would send the cursor back to the start on each keystroke. Both this
    // comparison and the edit handler read through `mcpArgumentsText()`, so they agree on what is
    // equal.
    if (mcpArgumentsText(m_arguments) != draft.arguments) {
        const QSignalBlocker quiet(m_arguments);
        m_arguments->setPlainText(draft.arguments);
    }
    mcpShowText(m_directory, draft.directory);
    // Comes before the choice is shown, as refilling clears it. OAuth is offered over HTTP only: a
    // stdio draft that still holds "oauth2" shows a blank picker.
    fillAuthenticationChoices(http);
    mcpShowChoice(m_authentication, draft.authType);
    mcpShowText(m_tokenEnvironment, draft.tokenEnvironment);
    mcpShowText(m_token, m_binding.credential());
    const QString tokenTitle = m_hasSecret
                                   ? QStringLiteral("Replace saved token (leave blank to keep)")
                                   : QStringLiteral("Access token");
    m_token->setPlaceholderText(tokenTitle);
    m_token->setAccessibleName(tokenTitle);
    mcpShowText(m_clientID, draft.clientID);
    mcpShowText(m_redirectURI, draft.redirectURI);

    m_httpGroup->setVisible(http);
    m_programGroup->setVisible(!http);
    // "bin/tool" shows the error, "/opt/bin/tool" and an empty command do not. A blank before the
    // slash shows it too.
    m_commandError->setVisible(!draft.command.isEmpty() && !draft.command.startsWith(u'/'));
    // Looked up once per path shown, not on every refresh.
    if (draft.directory != m_checkedDirectory) {
        m_checkedDirectory = draft.directory;
        // Only a path starting with "/" is looked up; a relative or empty one hides the note. A
        // file at the path counts as missing, as `isDir()` is false for it. A folder created later
        // is noticed only after the path changes.
        m_directoryMissing->setVisible(draft.directory.startsWith(u'/') &&
                                       !QFileInfo(draft.directory).isDir());
    }
    m_tokenGroup->setVisible(draft.authType == QLatin1String("bearerToken"));
    m_tokenEnvironment->setVisible(draft.transport == QLatin1String("stdio"));
    m_oauthGroup->setVisible(draft.authType == QLatin1String("oauth2"));
}

void MCPConnectionForm::chooseExecutable()
{
    if (!m_fileDialogs) {
        return;
    }
    // One file, no directory, no filter, the dialog's own title.
    m_fileDialogs->openFile(
        window(), ui::OpenFileRequest{}, this, [this](std::optional<QString> path) {
            if (!path) {
                return;
            }
            // Goes through `editDraft()` because setting the field's text would not raise
            // `textEdited`, and the path would never reach the draft.
            editDraft([&](MCPConnectionDraft& draft) { draft.command = *path; });
        });
}

} // namespace quorvel::app::editors

#include "moc_MCPConnectionForm.cpp"
