/*
 * Shows one SSH connector as a card and takes its credential. New connector values, edits, imports
 * and finished calls change the card's members, and render() then brings the widgets in line with
 * them. A typed or imported key travels with the revision, the connector's updatedAt, that it was
 * entered for, so a connection changed in the meantime can be noticed before the key is used.
 * Import, save and removal run as tasks that report back to the card. The login method decides
 * whether the key or the password entry is shown, and server settings are edited in a separate
 * sheet.
 */
#include "app/editors/SSHConnectorView.h"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/CredentialCardParts.h"
#include "app/editors/SSHConnectionDraft.h"
#include "app/editors/SSHConnectionEditorView.h"
#include "app/editors/SSHPasswordEntryView.h"
#include "app/model/AppModel.h"
#include "app/ui/BoundedWait.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/FileDialogs.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/WrappingText.h"

namespace quorvel::app::editors {

namespace {

QString sshCardText(const std::string& text)
{
    return QString::fromStdString(text);
}

// Built once. The wording for an invalid key file also stands for a read that failed or took too
// long.
const QString& sshImportFailureText()
{
    static const QString text = QStringLiteral("Could not import the key. ") +
                                SSHKeyDraft::errorDescription(SSHKeyDraft::KeyFileError::invalid);
    return text;
}

// The worker starts outside the coroutine: g++ 12 lets a lambda that moves a coroutine's parameter
// into its capture and the coroutine frame both release the same text.
// A read that has not ended by then (a key on a hung mount) is given up: the import ends with
// its failure line, and the late result is dropped.
constexpr std::chrono::seconds sshKeyImportWaitLimit{15};

// The parameters are taken by value so that they live in the coroutine's frame while it waits;
// references could dangle once the caller has returned. An empty result means that the limit
// passed, while a KeyFileResult can carry a failure of its own.
QCoro::Task<std::optional<SSHKeyDraft::KeyFileResult>>
sshAwaitKeyFile(QFuture<SSHKeyDraft::KeyFileResult> read, std::shared_ptr<platform::Clock> clock)
{
    co_return co_await ui::resultWithin(std::move(read), std::move(clock), sshKeyImportWaitLimit);
}

// Wraps, but asks for its text's width on one line, so that a badge breaks its text only when the
// card is narrower than that (a wrapping QLabel asks for much less and would wrap at any width).
class SSHBadgeText final : public QLabel
{
public:
    SSHBadgeText()
    {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }

    QSize sizeHint() const override
    {
        // A text 120 pixels wide with no margin asks for 122. The result is never below the
        // label's own minimum, and the height is worked out for the width chosen here, so that the
        // two agree.
        const int width = std::max(fontMetrics().horizontalAdvance(text()) + 2 * margin() + 2,
                                   minimumSizeHint().width());
        return {width, heightForWidth(width)};
    }
};

// A limit shown as a rounded badge with its symbol; the help text is the tooltip. The text wraps
// when the card is narrow, and the badge is never squeezed below the text's height.
QWidget* sshLimitBadge(const QString& objectName, QStringView symbol, const QString& help,
                       QLabel** text)
{
    // Built without its value: the label is handed back through the text parameter, and render()
    // fills it in whenever the limits may have changed.
    auto* badge = new QFrame;
    badge->setObjectName(objectName);
    badge->setAttribute(Qt::WA_StyledBackground);
    // The rule selects the badge by its object name, so it does not reach the label inside, whose
    // name has "Text" added. HexArgb keeps the fill colour's transparency, which the default form
    // of name() drops.
    badge->setStyleSheet(
        QStringLiteral("#%1 { background: %2; border-radius: 8px; }")
            .arg(objectName, ui::semanticColor(ui::SemanticColor::quaternaryFill, badge->palette())
                                 .name(QColor::HexArgb)));
    badge->setToolTip(ui::plainToolTip(help));
    badge->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    auto* row = new QHBoxLayout(badge);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    row->addWidget(ui::symbolLabel(symbol, 14, ui::SemanticColor::primary), 0, Qt::AlignTop);
    *text = new SSHBadgeText;
    (*text)->setObjectName(objectName + QStringLiteral("Text"));
    ui::setTextStyle(*text, ui::TextStyle::body, true);
    row->addWidget(*text, 1);
    return badge;
}

} // namespace

SSHConnectorView::SSHConnectorView(const ui::PageContext& context, core_client::Connector connector,
                                   QWidget* parent)
    : QWidget(parent), m_context(context), m_connector(std::move(connector))
{
    setObjectName(QStringLiteral("sshConnectorCard"));
    // Quitting asks while a key, its passphrase or a login password is typed and not saved.
    ui::CloseGuard::watchEditor(this, [this] {
        return !m_draft.privateKey.isEmpty() || !m_draft.passphrase.isEmpty() ||
               !m_passwordDraft.password.isEmpty();
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // makeContent() runs here and creates the widgets that render() writes to without a null test,
    // so the first render() has to come after it.
    m_box = new connectors::ConnectorBox(m_context, boxValues(), makeContent(),
                                         connectorPolicyEditorMaker(m_context.model));
    layout->addWidget(m_box);
    // A card without an app model still shows its connector, but saveKey() and removeKey() return
    // at once.
    if (AppModel* model = m_context.model) {
        connect(model, &AppModel::isBusyChanged, this, [this] { render(); });
    }
    render();
}

SSHConnectorView::~SSHConnectorView()
{
    // A confirmation left open would remove the key of a card that is gone.
    if (m_confirmation) {
        // Disconnected before it is closed, so that closing cannot call back into a card that is
        // being destroyed.
        QObject::disconnect(m_confirmation, nullptr, this, nullptr);
        m_confirmation->close();
    }
}

QDialog* SSHConnectorView::connectionEditor() const
{
    return m_connectionEditor.data();
}

// Leaves m_draft alone, so a typed key survives the update. The draft keeps the revision it was
// entered for, and render() can then find it stale and offer to use it for the new one.
void SSHConnectorView::setConnector(core_client::Connector connector)
{
    m_connector = std::move(connector);
    m_box->setValues(boxValues());
    render();
}

connectors::ConnectorBoxValues SSHConnectorView::boxValues() const
{
    connectors::ConnectorBoxValues values;
    values.title = sshCardText(m_connector.name);
    values.subtitle = QStringLiteral("SSH");
    values.connector = m_connector;
    // The first match decides. A connector with a stored secret and the setup status "failed"
    // reads "Credential update incomplete", not "Credential saved". The login method matters only
    // when no secret is stored; a connector without SSH settings gets the private key line.
    if (m_connector.setupStatus && *m_connector.setupStatus == "failed") {
        values.status = QStringLiteral("Credential update incomplete");
    } else if (m_connector.hasSecret) {
        values.status = QStringLiteral("Credential saved");
    } else if (m_connector.ssh && m_connector.ssh->usesPassword()) {
        values.status = QStringLiteral("Password required");
    } else {
        values.status = QStringLiteral("Private key required");
    }
    values.showsTest = false;
    values.initiallyExpanded = false;
    values.policyRevision = sshCardText(m_connector.updatedAt);
    return values;
}

// Builds the frame of the card once, leaving empty the texts that depend on the connector;
// render() fills those in.
QWidget* SSHConnectorView::makeContent()
{
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("sshContent"));
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_account = ui::plainLabel(QString());
    m_account->setObjectName(QStringLiteral("sshAccount"));
    m_account->setWordWrap(true);
    m_account->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(m_account);
    // The fingerprint is one word the owner compares character by character: it wraps anywhere
    // rather than being cut or widening the card.
    m_fingerprint = new ui::WrappingText;
    m_fingerprint->setObjectName(QStringLiteral("sshFingerprint"));
    ui::setTextStyle(m_fingerprint, ui::TextStyle::caption);
    column->addWidget(m_fingerprint);
    m_authentication = credentialCaption(QString(), ui::SemanticColor::primary,
                                         QStringLiteral("sshAuthentication"));
    column->addWidget(m_authentication);

    auto* edit = new QPushButton(QStringLiteral("Edit connection…"));
    edit->setObjectName(QStringLiteral("sshEditConnection"));
    connect(edit, &QPushButton::clicked, this, [this] { editConnection(); });
    column->addWidget(edit, 0, Qt::AlignLeft);

    auto* badges = new QHBoxLayout;
    badges->setSpacing(10);
    badges->addWidget(sshLimitBadge(QStringLiteral("sshTimeoutBadge"), u"timer",
                                    QStringLiteral("Maximum time for one SSH call, including "
                                                   "connecting and command execution. Closing the "
                                                   "connection does not guarantee remote processes "
                                                   "stop."),
                                    &m_timeoutBadge),
                      0, Qt::AlignTop);
    badges->addWidget(sshLimitBadge(QStringLiteral("sshOutputBadge"), u"text.alignleft",
                                    QStringLiteral("Maximum combined standard output and error "
                                                   "output per command. Exceeding this limit "
                                                   "closes the SSH connection."),
                                    &m_outputBadge),
                      0, Qt::AlignTop);
    badges->addStretch(1);
    column->addLayout(badges);

    QLabel* heading = ui::plainLabel(QStringLiteral("Remote account permissions"));
    ui::setTextStyle(heading, ui::TextStyle::headline);
    column->addWidget(heading);
    column->addWidget(credentialCaption(
        QStringLiteral("Agents can run commands with this account’s permissions, including "
                       "changing files and connecting to other servers. Use a dedicated account "
                       "with only the permissions you intend to share."),
        ui::SemanticColor::secondary));
    column->addWidget(credentialCaption(
        QStringLiteral("Verify this fingerprint through your server console or another trusted "
                       "source before saving a credential."),
        ui::SemanticColor::secondary));

    // Fixes the place of the credential entry between the warnings above and the note below. The
    // key entry stays in it, while renderCredentialEntry() adds and deletes the password entry.
    m_credentialSlot = new QVBoxLayout;
    m_credentialSlot->setContentsMargins(0, 0, 0, 0);
    m_credentialSlot->addWidget(makeKeyEntry());
    column->addLayout(m_credentialSlot);

    column->addWidget(credentialCaption(
        QStringLiteral("Commands run individually without an interactive terminal. Stopping "
                       "access does not undo changes or guarantee that background work stops."),
        ui::SemanticColor::secondary));
    return m_content;
}

QWidget* SSHConnectorView::makeKeyEntry()
{
    m_keyEntry = new QWidget;
    m_keyEntry->setObjectName(QStringLiteral("sshKeyEntry"));
    auto* column = new QVBoxLayout(m_keyEntry);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // Only the owner's typing and pasting edit the draft; the card writing an imported key or an
    // emptied draft into the fields is not an edit.
    m_key = secretField(QStringLiteral("SSH private key"), QStringLiteral("sshPrivateKey"));
    connect(m_key, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The revision on display goes along with each edit, which ties the key to the connection
        // the owner saw while typing. The passphrase below is handled the same way.
        m_draft.editKey(text, sshCardText(m_connector.updatedAt));
        render();
    });
    column->addWidget(m_key);
    column->addWidget(credentialCaption(
        QStringLiteral("Paste the complete key. Missing line breaks are restored for OpenSSH "
                       "keys."),
        ui::SemanticColor::secondary, QStringLiteral("sshKeyHelp")));
    auto* import = new QPushButton(QStringLiteral("Import private key…"));
    m_import = import;
    import->setObjectName(QStringLiteral("sshImportKey"));
    connect(import, &QPushButton::clicked, this, [this] { importKey(); });
    column->addWidget(import, 0, Qt::AlignLeft);
    m_passphrase =
        secretField(QStringLiteral("Passphrase (if encrypted)"), QStringLiteral("sshPassphrase"));
    connect(m_passphrase, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_draft.editPassphrase(text, sshCardText(m_connector.updatedAt));
        render();
    });
    column->addWidget(m_passphrase);
    // Return in either field presses "Save key" when it is enabled, as a form's default button.
    for (QLineEdit* field : {m_key, m_passphrase}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            // The button's state is the gate here: saveKey() tests neither m_saving nor canSave(),
            // so without this line Return could start a second save while one is running.
            if (m_saveKey->isEnabled()) {
                saveKey();
            }
        });
    }
    m_importErrorLine =
        credentialCaption(QString(), ui::SemanticColor::red, QStringLiteral("sshImportError"));
    column->addWidget(m_importErrorLine);

    // Warning and button share one widget, so that render() shows or hides them together.
    m_stale = new QWidget;
    m_stale->setObjectName(QStringLiteral("sshKeyStale"));
    auto* staleColumn = new QVBoxLayout(m_stale);
    staleColumn->setContentsMargins(0, 0, 0, 0);
    staleColumn->setSpacing(6);
    staleColumn->addWidget(credentialCaption(
        QStringLiteral("The connection changed. Review its server, account and fingerprint "
                       "before using this key."),
        ui::SemanticColor::orange, QStringLiteral("sshKeyWarning")));
    auto* retarget = new QPushButton(QStringLiteral("Use key for displayed connection"));
    m_retarget = retarget;
    retarget->setObjectName(QStringLiteral("sshKeyRetarget"));
    connect(retarget, &QPushButton::clicked, this, [this] {
        // The owner confirms that the key is meant for the connection as shown now. Only a
        // revision is passed, so nothing has to be typed again.
        m_draft.retarget(sshCardText(m_connector.updatedAt));
        render();
    });
    staleColumn->addWidget(retarget, 0, Qt::AlignLeft);
    column->addWidget(m_stale);

    auto* row = new QHBoxLayout;
    m_saveKey = new QPushButton(QStringLiteral("Save key"));
    m_saveKey->setObjectName(QStringLiteral("sshSaveKey"));
    connect(m_saveKey, &QPushButton::clicked, this, [this] { saveKey(); });
    row->addWidget(m_saveKey, 0, Qt::AlignVCenter);
    m_removeKey = new QPushButton(QStringLiteral("Remove key…"));
    m_removeKey->setObjectName(QStringLiteral("sshRemoveKey"));
    connect(m_removeKey, &QPushButton::clicked, this, [this] { confirmRemoval(); });
    row->addWidget(m_removeKey, 0, Qt::AlignVCenter);
    m_progress = smallProgressIndicator(QStringLiteral("sshKeyProgress"));
    row->addWidget(m_progress, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);
    return m_keyEntry;
}

// Runs after typing, imports, saves, and changes of lock or locale, so it must not disturb a field
// in use. The box around the content has its own values, which setConnector() updates.
void SSHConnectorView::render()
{
    const bool busy = m_context.model && m_context.model->isBusy();
    // Without SSH settings the content is hidden and its labels keep their last text; the test
    // below keeps the empty optional from being read.
    m_content->setVisible(m_connector.ssh.has_value());
    if (m_connector.ssh) {
        const core_client::SSHConnectorConfig& ssh = *m_connector.ssh;
        // The port is an identifier more than a quantity: never grouped.
        m_account->setText(sshCardText(ssh.connection.user) + QLatin1Char('@') +
                           sshCardText(ssh.connection.host) + QLatin1Char(':') +
                           QString::number(ssh.connection.port));
        m_fingerprint->setText(QStringLiteral("Server fingerprint: ") +
                               sshCardText(ssh.connection.hostKeySha256));
        m_authentication->setText(
            QStringLiteral("Authentication: ") +
            (ssh.usesPassword() ? QStringLiteral("Password") : QStringLiteral("Private key")));
        // Limits are held in milliseconds and bytes but shown in seconds and KiB: 30000 over 1000
        // reads 30 s, and 262144 over 1024 reads 256 KiB.
        m_timeoutBadge->setText(QStringLiteral("Timeout: ") +
                                localizedDecimal(ssh.limits.timeoutMs, 1000, 3) +
                                QStringLiteral(" s"));
        m_outputBadge->setText(QStringLiteral("Output limit: ") +
                               localizedDecimal(ssh.limits.outputBytes, 1024, 3) +
                               QStringLiteral(" KiB"));
    }
    // Called outside the test above because it copes with missing SSH settings itself and then
    // chooses the key entry.
    renderCredentialEntry();

    const QString displayed = sshCardText(m_connector.updatedAt);
    // The draft can change without typing, as after an import or a finished save. When field and
    // draft agree, setText() is skipped, since it would move the cursor to the end and clear the
    // undo history.
    if (m_key->text() != m_draft.privateKey) {
        m_key->setText(m_draft.privateKey);
    }
    if (m_passphrase->text() != m_draft.passphrase) {
        m_passphrase->setText(m_draft.passphrase);
    }
    m_importErrorLine->setText(m_importError.value_or(QString()));
    m_importErrorLine->setVisible(m_importError.has_value());
    m_stale->setVisible(m_draft.isStale(displayed));
    // The app's lock (taken by every refresh) holds back only the buttons that would start
    // another call; the key and passphrase fields keep their focus and what is typed into them.
    const bool actionsEnabled = !m_saving && !busy;
    // canSave() is given the revision on display, so that it can weigh the key against the
    // connection as it is now.
    m_saveKey->setEnabled(actionsEnabled && m_draft.canSave(displayed));
    m_retarget->setEnabled(actionsEnabled);
    // Importing opens a dialog and reads a file without calling the app model, so the app's lock
    // does not hold it back; a save or removal by this card does.
    m_import->setEnabled(!m_saving);
    m_removeKey->setEnabled(actionsEnabled);
    m_removeKey->setVisible(m_connector.hasSecret);
    m_progress->setVisible(m_saving);
}

// Keeps a password entry exactly while the connector logs in with a password. One that is already
// there is given the new connector instead of being replaced, so an update does not reset it.
void SSHConnectorView::renderCredentialEntry()
{
    const bool password = m_connector.ssh && m_connector.ssh->usesPassword();
    if (password) {
        if (m_passwordEntry) {
            m_passwordEntry->setConnector(m_connector);
        } else {
            // A new entry each time password login is shown: its own state starts afresh, while
            // the draft it edits is the card's.
            m_passwordEntry = new SSHPasswordEntryView(m_context, m_connector, m_passwordDraft);
            m_credentialSlot->addWidget(m_passwordEntry);
        }
    } else if (m_passwordEntry) {
        // Deleting a widget also takes it out of its layout. The pointer is reset so that the next
        // switch to password login creates a new entry.
        delete m_passwordEntry;
        m_passwordEntry = nullptr;
    }
    // Hidden, not deleted: a key typed before a switch to password login stays in m_draft, and
    // render() can go on writing to the fields.
    m_keyEntry->setVisible(!password);
}

// The limits are written in the locale's number format, so they are formatted again when it
// changes. m_box is tested because events can arrive before the constructor has built the card.
void SSHConnectorView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LocaleChange && m_box) {
        render();
    }
}

void SSHConnectorView::editConnection()
{
    // One sheet at a time: a second one would edit the same connection from a separate draft.
    // Another click brings the open sheet forward.
    if (m_connectionEditor) {
        m_connectionEditor->raise();
        m_connectionEditor->activateWindow();
        return;
    }
    const QString category = QStringLiteral("online");
    // The parent is the window, not the card, so the sheet is not destroyed along with the card.
    // Its editor copies the connector, so a later setConnector() does not change what the sheet
    // compares with.
    auto* sheet =
        new SSHConnectionEditorView(m_context, sshCardText(m_connector.id), category, &m_connector,
                                    SSHConnectionDraft(&m_connector, category), window());
    m_connectionEditor = sheet;
    ui::openSheet(sheet);
}

void SSHConnectorView::importKey()
{
    // Noted before the early return, so a click during a running import renews it as well. The key
    // is later stamped with this revision, not with the one on display when the read ends.
    m_importRevision = sshCardText(m_connector.updatedAt);
    if (!m_context.fileDialogs || m_importing) {
        return;
    }
    // Stays set from the opening of the dialog to the end of the read, so two imports cannot
    // overlap and overwrite each other's key.
    m_importing = true;
    ui::OpenFileRequest request;
    request.title = QStringLiteral("Import private key");
    m_context.fileDialogs->openFile(window(), request, this,
                                    [this](const std::optional<QString>& path) {
                                        // A cancelled dialog changes nothing; a chosen file is
                                        // still being imported until it has been read.
                                        if (path) {
                                            readImportedKey(*path);
                                        } else {
                                            m_importing = false;
                                        }
                                    });
}

void SSHConnectorView::readImportedKey(const QString& path)
{
    // Read on a worker thread, so that a slow disk does not freeze the window. The worker has its
    // own copy of the path and touches no member of the card, so it may outlast the card or the
    // time limit.
    QFuture<SSHKeyDraft::KeyFileResult> read =
        QtConcurrent::run([path] { return SSHKeyDraft::readKeyFile(path); });
    ui::startTask(this, sshAwaitKeyFile(std::move(read), m_context.clock),
                  [this](std::optional<SSHKeyDraft::KeyFileResult> outcome) {
                      m_importing = false;
                      // Two layers can fail: no outcome means that the time limit passed, and an
                      // outcome without a value means that the file could not be used. Either way
                      // the draft stays as it was.
                      if (!outcome || !*outcome) {
                          // The system's own words may name the file; the one fixed line is shown.
                          m_importError = sshImportFailureText();
                      } else {
                          // If the import began at revision A and the connection moved to B while
                          // the dialog was open, the key is stamped A. render() then asks
                          // isStale() about B, so the owner can be warned before saving.
                          const QString displayed =
                              m_importRevision.value_or(sshCardText(m_connector.updatedAt));
                          m_draft.editKey(SSHKeyDraft::keyFileText(outcome->value()), displayed);
                          m_importError.reset();
                      }
                      render();
                  });
}

void SSHConnectorView::saveKey()
{
    // The revision is dereferenced below, so a draft without one has to stop here.
    if (!m_draft.revision || !m_context.model) {
        return;
    }
    // A copy, because the fields stay editable during the call. The draft is emptied only if it
    // still equals what was sent, so a passphrase corrected while the save runs is kept.
    const SSHKeyDraft submitted = m_draft;
    m_saving = true;
    render();
    // Sends the draft's own revision, not the one on display, so the call names the state of the
    // connection the key was entered for.
    ui::startTask(this,
                  m_context.model->setSSHKey(m_connector, submitted.privateKey,
                                             submitted.passphrase, *submitted.revision, false),
                  [this, submitted](bool succeeded) {
                      if (succeeded && m_draft == submitted) {
                          m_draft = SSHKeyDraft();
                      }
                      // Cleared on failure too, so the buttons come back and the key is still in
                      // place for another try.
                      m_saving = false;
                      render();
                  });
}

void SSHConnectorView::confirmRemoval()
{
    // Renewed at each click, even when the question is already open; removeKey() sends this
    // revision, not the one on display when the answer comes.
    m_removalRevision = sshCardText(m_connector.updatedAt);
    // Visibility is tested as well because a closed dialog may still exist for a while, and the
    // pointer alone would then swallow the click.
    if (m_confirmation && m_confirmation->isVisible()) {
        return;
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Remove SSH key?");
    confirmation.text = confirmation.title;
    confirmation.informativeText =
        QStringLiteral("This connection will stop working until a key is saved again.");
    confirmation.confirmTitle = QStringLiteral("Remove");
    confirmation.destructive = true;
    m_confirmation = ui::confirm(window(), confirmation, this, [this](bool confirmed) {
        if (confirmed) {
            removeKey();
        }
    });
}

void SSHConnectorView::removeKey()
{
    if (!m_context.model) {
        return;
    }
    // Shared with saveKey(), so the disabled buttons keep a save and a removal from running at the
    // same time.
    m_saving = true;
    render();
    const QString expected = m_removalRevision.value_or(sshCardText(m_connector.updatedAt));
    // The same call that saveKey() makes, but with no key, an empty passphrase and true as the
    // last argument.
    ui::startTask(this,
                  m_context.model->setSSHKey(m_connector, std::nullopt, QString(), expected, true),
                  [this](bool succeeded) {
                      // A successful removal also empties what was typed into the key and
                      // passphrase fields; after a failure it stays.
                      if (succeeded) {
                          m_draft = SSHKeyDraft();
                      }
                      m_saving = false;
                      render();
                  });
}

} // namespace quorvel::app::editors
