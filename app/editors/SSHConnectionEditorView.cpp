/*
 * Runs the form that creates or edits an SSH connection, and the model that saves it. Typing goes
 * from a field into a copy of the draft and through setDraft() into the model, whose changed()
 * makes render() recompute the notices and buttons; text flows back into the fields when the model
 * emits draftReplaced(). Saving and reloading share m_busy, so one excludes the other. A failed
 * save, or a newer revision seen in the app's state, sets m_needsReload, which bars saving until
 * reloaded() has taken in the saved settings. The sheet closes after a successful save and the
 * refresh that follows it.
 */
#include "app/editors/SSHConnectionEditorView.h"

#include <utility>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/PageContext.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::editors {

// The editor's own tasks: they run to the end whether or not the sheet still exists, and write
// to it only while it does.
struct SSHEditorTasks
{
    // Both pointers are guarded because the sheet or the app model may be destroyed while the task
    // is suspended. The parameters arrive ready-made, so nothing is read from the editor once the
    // call has started.
    static QCoro::Task<void> save(QPointer<SSHConnectionEditorModel> editor,
                                  QPointer<AppModel> model, core_client::JSONValue::Object params)
    {
        ActionResult<core_client::Connector> result =
            co_await model->perform<core_client::Connector>(
                core_client::CoreMethod::connectorConfigureSsh, std::move(params));
        if (!result) {
            if (editor) {
                editor->m_error = result.error().localizedDescription();
                // The draft is left alone. This flag makes canSave() false and save() return at
                // once until a reload succeeds. Both flags are set before changed(), so that
                // render() sees the final state.
                editor->m_needsReload = true;
                editor->m_busy = false;
                emit editor->changed();
            }
            co_return;
        }
        if (editor) {
            // m_saved comes first because the draft is rebuilt from it. From here on a new
            // connection counts as saved: the title takes the edit wording, and the draft carries
            // the revision that watchSavedRevision() compares with the app's state.
            editor->m_saved = std::make_unique<core_client::Connector>(*result);
            editor->m_draft = SSHConnectionDraft(editor->m_saved.get(), QStringLiteral("online"));
            // The fields are rewritten before the general redraw. m_busy is still true, so the
            // sheet can neither close nor save again while the refresh below runs.
            emit editor->draftReplaced();
            emit editor->changed();
        }
        // The app's state learns of the change even when the sheet is gone; a failure here is
        // the app model's to show.
        if (model) {
            // When the refreshed state holds the revision just stored in the draft,
            // watchSavedRevision() finds no difference, and the editor's own save is not taken for
            // a change made elsewhere. Rebuilding the draft only after the refresh would break
            // this.
            co_await model->refresh();
        }
        // Tested again because the sheet may have gone during the wait. m_busy must be cleared
        // before finished(): the sheet answers with accept(), which ends in done(), and done()
        // refuses while the editor is busy.
        if (editor) {
            editor->m_busy = false;
            emit editor->changed();
            emit editor->finished();
        }
    }

    // Takes the answer of a reload and either merges it into the draft or says why it cannot. The
    // early returns leave m_needsReload as it was, so a barred save stays barred and the refresh
    // button stays in view.
    static void reloaded(SSHConnectionEditorModel& editor,
                         ActionResult<core_client::CoreState> result)
    {
        editor.m_busy = false;
        if (!result) {
            editor.m_error = result.error().localizedDescription();
            emit editor.changed();
            return;
        }
        // Points into the result, which lives until this function returns; whatever the editor
        // keeps is copied from it below.
        const core_client::Connector* found = nullptr;
        for (const core_client::Connector& connector : result->connectors) {
            if (connector.id == editor.m_connectorID.toStdString()) {
                found = &connector;
                break;
            }
        }
        // A connector without SSH settings cannot be merged: a draft built from it would hold the
        // defaults of a new connection, and reconcile() would put those into the fields the owner
        // left alone.
        if (found && !found->ssh) {
            editor.m_error = QStringLiteral("This connection is no longer an SSH connection.");
            emit editor.changed();
            return;
        }
        // A missing connector means removal only if the editor has seen it saved. For a new
        // connection whose save failed, it means that the state holds none with this id, so the
        // draft stays as it is and may be saved again under the same id.
        if (!found && editor.m_saved) {
            editor.m_error =
                QStringLiteral("This connection was removed. Cancel and create a new connection.");
            emit editor.changed();
            return;
        }
        // A three-way merge of draft, old saved settings and new ones. If the port was 22 when the
        // edit began and is 2222 now, a draft still at 22 takes 2222, while a draft in which the
        // owner typed 2022 keeps it.
        if (found) {
            const SSHConnectionDraft saved(found, QStringLiteral("online"));
            // Must be built from the old m_saved, before that is replaced below. For a connection
            // not yet seen saved, m_saved is null and the base is the new-connection defaults, so
            // defaults the owner never touched give way to the saved values.
            const SSHConnectionDraft previous(editor.m_saved.get(), editor.m_initialCategory);
            editor.m_draft.reconcile(saved, previous);
            // This copy is the base of the next merge and what the identity warning compares the
            // draft with.
            editor.m_saved = std::make_unique<core_client::Connector>(*found);
            emit editor.draftReplaced();
        }
        // Reached after a merge, and also when a new connection was not found. In both cases
        // saving is possible again as soon as the draft passes validation.
        editor.m_needsReload = false;
        editor.m_error.reset();
        editor.m_recoveryMessage = QStringLiteral(
            "Your edited fields are kept; untouched fields now show the saved settings. Review "
            "the server, account and fingerprint before saving.");
        emit editor.changed();
    }
};

// The saved connector is copied because the caller's object may change while the sheet is open:
// the connector card passes the address of its own member, which it replaces when it is given new
// values.
SSHConnectionEditorModel::SSHConnectionEditorModel(AppModel* model, QString connectorID,
                                                   QString initialCategory,
                                                   const core_client::Connector* saved,
                                                   SSHConnectionDraft draft, QObject* parent)
    : QObject(parent), m_model(model), m_connectorID(std::move(connectorID)),
      m_initialCategory(std::move(initialCategory)),
      m_saved(saved ? std::make_unique<core_client::Connector>(*saved) : nullptr),
      m_draft(std::move(draft))
{
    // The starting point for watchSavedRevision(), taken before the signal is connected, so that a
    // later stateChanged() counts only if this connector's revision has moved since the sheet
    // opened.
    m_lastWatched = watchedRevision();
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this,
                &SSHConnectionEditorModel::watchSavedRevision);
    }
}

SSHConnectionEditorModel::~SSHConnectionEditorModel() = default;

// Accepts a draft at any time; it is the view that holds back typing while a save or reload runs.
// An error or recovery message stays in view during edits and is cleared by the next save.
void SSHConnectionEditorModel::setDraft(SSHConnectionDraft draft)
{
    m_draft = std::move(draft);
    emit changed();
}

// Leaves out m_busy and the app's own lock: save() tests the first itself, and render() adds the
// second for the button.
bool SSHConnectionEditorModel::canSave() const
{
    return !m_needsReload && !m_draft.validationMessage();
}

// The order matters: m_saved is null for a new connection and must be tested before it is
// dereferenced. A saved connector without a secret has no credential to lose, so its identity is
// not compared.
bool SSHConnectionEditorModel::showsIdentityWarning() const
{
    return m_saved && m_saved->hasSecret && m_draft.changesIdentity(*m_saved);
}

// Repeats the tests instead of relying on the button's state, then clears the messages of the last
// attempt, so that what render() shows next belongs to this one.
void SSHConnectionEditorModel::save()
{
    if (m_busy || m_needsReload || m_draft.validationMessage() || !m_model) {
        return;
    }
    m_busy = true;
    m_error.reset();
    m_recoveryMessage.reset();
    emit changed();
    // The parameters are built here, before the task runs, so it sends the draft as it stood at
    // the click. m_busy is already set, so a second click or a reload returns at its guard.
    ui::startTask(SSHEditorTasks::save(QPointer<SSHConnectionEditorModel>(this), m_model,
                                       m_draft.parameters(m_connectorID)));
}

// Leaves the current error in view while the state is read; reloaded() then replaces or clears it.
// m_busy keeps a save from starting with settings that are about to be merged.
void SSHConnectionEditorModel::reload()
{
    if (m_busy || !m_model) {
        return;
    }
    m_busy = true;
    emit changed();
    ui::startTask(
        this, m_model->perform<core_client::CoreState>(core_client::CoreMethod::coreStateGet, {}),
        [this](ActionResult<core_client::CoreState> result) {
            SSHEditorTasks::reloaded(*this, std::move(result));
        });
}

// Nothing means that the app has no state or that the state lacks this connector, so a connection
// not yet created reads like a removed one. The caller compares the answer with the draft's
// revision to see whether it matters.
std::optional<QString> SSHConnectionEditorModel::watchedRevision() const
{
    if (!m_model || !m_model->state()) {
        return std::nullopt;
    }
    const std::string id = m_connectorID.toStdString();
    for (const core_client::Connector& connector : m_model->state()->connectors) {
        if (connector.id == id) {
            return QString::fromStdString(connector.updatedAt);
        }
    }
    return std::nullopt;
}

// Runs on each stateChanged(), so the first test drops those that left this connector's revision
// where it was.
void SSHConnectionEditorModel::watchSavedRevision()
{
    std::optional<QString> current = watchedRevision();
    if (current == m_lastWatched) {
        return;
    }
    m_lastWatched = std::move(current);
    // With the draft at revision A, a state that moves from A to B asks for a reload. If a reload
    // has already brought the draft to B, the state catching up with B asks for nothing. A removed
    // connector reads as no revision, which differs from A too.
    if (m_lastWatched != m_draft.revision && !m_needsReload) {
        m_needsReload = true;
        emit changed();
    }
}

namespace {

// Pass false for secondary where the text should keep the label's default colour, as the line
// above the command to copy does.
QLabel* sshCaption(const QString& text, bool secondary = true)
{
    QLabel* label = ui::plainLabel(text);
    label->setWordWrap(true);
    ui::setTextStyle(label, ui::TextStyle::caption);
    if (secondary) {
        ui::setTextColor(label, ui::SemanticColor::secondary);
    }
    return label;
}

// A label in the caption style above its text field.
QWidget* sshField(const QString& label, const QString& prompt, QLineEdit* field,
                  const char* objectName)
{
    // Made without a parent, like the label inside it; the layouts they are added to give them
    // one.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(sshCaption(label));
    field->setObjectName(QLatin1String(objectName));
    // The caption is a separate label that is not tied to the field, so the field needs a name of
    // its own for screen readers.
    field->setAccessibleName(label);
    field->setPlaceholderText(prompt);
    column->addWidget(field);
    return holder;
}

const QString sshPasswordHelp = QStringLiteral("Use the remote account’s SSH login password. "
                                               "Interactive prompts and MFA are not supported.");
const QString sshKeyHelp =
    QStringLiteral("Use an SSH private key, with its passphrase if encrypted.");

} // namespace

// The widgets that render() and writeDraftIntoFields() touch are created in the initialiser list.
// The body lays them out, connects the signals and fills them last. m_editor is a child of the
// dialog and goes with it.
SSHConnectionEditorView::SSHConnectionEditorView(const ui::PageContext& context,
                                                 QString connectorID, QString initialCategory,
                                                 const core_client::Connector* saved,
                                                 SSHConnectionDraft draft, QWidget* parent)
    : QDialog(parent), m_model(context.model),
      m_editor(new SSHConnectionEditorModel(context.model, std::move(connectorID),
                                            std::move(initialCategory), saved, std::move(draft),
                                            this)),
      m_content(new QWidget), m_title(ui::plainLabel(QString())), m_name(new QLineEdit),
      m_host(new QLineEdit), m_user(new QLineEdit), m_port(new QLineEdit),
      m_authentication(new QComboBox), m_authenticationHelp(sshCaption(QString())),
      m_fingerprint(new QLineEdit), m_timeout(new QLineEdit), m_output(new QLineEdit),
      m_savedNotice(sshCaption(QStringLiteral(
          "These settings are shared by every profile using this connection. Saving stops its "
          "active commands."))),
      m_identityWarning(ui::plainLabel(QStringLiteral(
          "Changing the server, port, username, fingerprint or authentication method removes "
          "the saved credential. Enter it again after checking the new connection."))),
      m_newNotice(sshCaption(QStringLiteral(
          "Creating a connection does not grant agent access. After saving its credential, "
          "enable the connection for the intended profile."))),
      m_error(ui::plainLabel(QString())),
      m_reloadNotice(sshCaption(QStringLiteral(
          "Your draft has been kept. Refresh the saved settings, then review your edits before "
          "saving again."))),
      m_reload(new QPushButton(QStringLiteral("Refresh saved settings, keep edits"))),
      m_validation(sshCaption(QString())), m_recovery(sshCaption(QString())),
      m_cancel(new QPushButton(QStringLiteral("Cancel"))), m_progress(new QProgressBar),
      m_save(new QPushButton(QStringLiteral("Save connection")))
{
    setObjectName(QStringLiteral("sshConnectionEditor"));
    resize(540, 700);

    m_title->setObjectName(QStringLiteral("sshEditorTitle"));
    ui::setTextStyle(m_title, ui::TextStyle::title2, true);
    auto* subtitle = ui::plainLabel(QStringLiteral(
        "Save the server details here, then enter its private key or password on the connection "
        "card."));
    subtitle->setWordWrap(true);
    ui::setTextColor(subtitle, ui::SemanticColor::secondary);

    // Connection group.
    auto* connection = new QVBoxLayout;
    connection->setSpacing(10);
    connection->addWidget(sshField(QStringLiteral("Connection name"),
                                   QStringLiteral("Production web server"), m_name, "sshName"));
    connection->addWidget(sshField(QStringLiteral("Hostname or IP address"),
                                   QStringLiteral("server.example.com"), m_host, "sshHost"));
    auto* accountRow = new QHBoxLayout;
    accountRow->addWidget(
        sshField(QStringLiteral("SSH username"), QStringLiteral("deploy"), m_user, "sshUser"), 1,
        Qt::AlignTop);
    QWidget* portField = sshField(QStringLiteral("Port"), QStringLiteral("22"), m_port, "sshPort");
    // The port keeps its width while the username, with stretch 1, takes the rest of the row.
    portField->setFixedWidth(100);
    accountRow->addWidget(portField, 0, Qt::AlignTop);
    connection->addLayout(accountRow);

    m_authentication->setObjectName(QStringLiteral("sshAuthentication"));
    m_authentication->setAccessibleName(QStringLiteral("Authentication"));
    // The item data, not the visible text, goes into the draft. It has to match the method names
    // the draft accepts, or validation fails.
    m_authentication->addItem(QStringLiteral("Private key"), QStringLiteral("privateKey"));
    m_authentication->addItem(QStringLiteral("Password"), QStringLiteral("password"));
    auto* authenticationRow = new QHBoxLayout;
    authenticationRow->addWidget(ui::plainLabel(QStringLiteral("Authentication")));
    authenticationRow->addWidget(m_authentication);
    authenticationRow->addStretch();
    connection->addLayout(authenticationRow);
    m_authenticationHelp->setObjectName(QStringLiteral("sshAuthenticationHelp"));
    connection->addWidget(m_authenticationHelp);

    connection->addWidget(sshField(QStringLiteral("Server host-key fingerprint"),
                                   QStringLiteral("SHA256:…"), m_fingerprint, "sshFingerprint"));
    connection->addWidget(sshCaption(QStringLiteral(
        "Verify the fingerprint through your server provider’s console or another trusted "
        "source. It identifies the server; it is not your private key.")));

    auto* disclosure = new QToolButton;
    disclosure->setObjectName(QStringLiteral("sshFingerprintHelp"));
    disclosure->setText(QStringLiteral("Find the fingerprint on your server"));
    disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure->setArrowType(Qt::RightArrow);
    disclosure->setCheckable(true);
    disclosure->setAutoRaise(true);
    auto* fingerprintSteps = new QWidget;
    fingerprintSteps->setObjectName(QStringLiteral("sshFingerprintSteps"));
    auto* steps = new QVBoxLayout(fingerprintSteps);
    steps->setContentsMargins(16, 0, 0, 0);
    steps->addWidget(sshCaption(QStringLiteral("In the server console, run:"), false));
    auto* command = ui::plainLabel(
        QStringLiteral("ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub -E sha256"));
    // The system's fixed font comes with a size of its own, so it is given the caption size to
    // match the lines around it.
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospaced.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
    command->setFont(monospaced);
    command->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    steps->addWidget(command);
    steps->addWidget(
        sshCaption(QStringLiteral("Use a host key offered by your server’s SSH configuration.")));
    // Hidden at first, in step with the unchecked button and its right arrow; toggled() then
    // changes arrow and steps together.
    fingerprintSteps->hide();
    connect(disclosure, &QToolButton::toggled, this, [disclosure, fingerprintSteps](bool open) {
        disclosure->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        fingerprintSteps->setVisible(open);
    });
    connection->addWidget(disclosure, 0, Qt::AlignLeft);
    connection->addWidget(fingerprintSteps);

    // Limits group.
    auto* limits = new QVBoxLayout;
    limits->setSpacing(8);
    auto* limitsTitle = ui::plainLabel(QStringLiteral("Execution limits"));
    ui::setTextStyle(limitsTitle, ui::TextStyle::headline);
    limits->addWidget(limitsTitle);
    auto* limitsRow = new QHBoxLayout;
    limitsRow->addWidget(sshField(QStringLiteral("Timeout (seconds)"), QStringLiteral("30"),
                                  m_timeout, "sshTimeout"),
                         1, Qt::AlignTop);
    limitsRow->addWidget(sshField(QStringLiteral("Output limit (KiB)"), QStringLiteral("256"),
                                  m_output, "sshOutput"),
                         1, Qt::AlignTop);
    limits->addLayout(limitsRow);
    limits->addWidget(sshCaption(QStringLiteral(
        "0.1–45 seconds for the whole call. 1–256 KiB of combined standard output and error "
        "output per command.")));

    // Notices, errors and recovery.
    m_savedNotice->setObjectName(QStringLiteral("sshSavedNotice"));
    m_identityWarning->setObjectName(QStringLiteral("sshIdentityWarning"));
    m_identityWarning->setWordWrap(true);
    ui::setTextStyle(m_identityWarning, ui::TextStyle::body);
    ui::setTextColor(m_identityWarning, ui::SemanticColor::orange);
    m_newNotice->setObjectName(QStringLiteral("sshNewNotice"));
    m_error->setObjectName(QStringLiteral("sshError"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ui::setTextColor(m_error, ui::SemanticColor::red);
    m_reloadNotice->setObjectName(QStringLiteral("sshReloadNotice"));
    m_reload->setObjectName(QStringLiteral("sshReload"));
    // Push buttons in a dialog are auto-default unless told otherwise, and then take over Return
    // while they have focus. Turning this off here and for the buttons below leaves "Save
    // connection" as the default button.
    m_reload->setAutoDefault(false);
    m_validation->setObjectName(QStringLiteral("sshValidation"));
    m_recovery->setObjectName(QStringLiteral("sshRecovery"));

    auto* form = new QWidget;
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(16);
    formColumn->addLayout(connection);
    formColumn->addLayout(limits);
    auto* notices = new QVBoxLayout;
    notices->setSpacing(6);
    notices->addWidget(m_savedNotice);
    notices->addWidget(m_identityWarning);
    notices->addWidget(m_newNotice);
    formColumn->addLayout(notices);
    formColumn->addWidget(m_error);
    auto* reloadColumn = new QVBoxLayout;
    reloadColumn->setSpacing(6);
    reloadColumn->addWidget(m_reloadNotice);
    reloadColumn->addWidget(m_reload, 0, Qt::AlignLeft);
    reloadColumn->addWidget(m_validation);
    formColumn->addLayout(reloadColumn);
    formColumn->addWidget(m_recovery);
    formColumn->addStretch();
    auto* scroll = new QScrollArea;
    // The form follows the viewport's width, so its captions wrap and no horizontal bar is needed.
    // Title and buttons lie outside the scroll area and stay in view.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(form);

    // Buttons.
    m_cancel->setObjectName(QStringLiteral("sshCancel"));
    m_cancel->setAutoDefault(false);
    m_save->setObjectName(QStringLiteral("sshSave"));
    m_save->setAutoDefault(false);
    m_save->setDefault(true);
    m_progress->setObjectName(QStringLiteral("sshProgress"));
    // An empty range turns the bar into a busy indicator, as the tasks report no progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 12);
    auto* buttonBox = new QDialogButtonBox;
    buttonBox->addButton(m_cancel, QDialogButtonBox::RejectRole);
    buttonBox->addButton(m_save, QDialogButtonBox::AcceptRole);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    buttonRow->addWidget(m_progress);
    buttonRow->addWidget(buttonBox);
    ui::tabThroughButtonsAsDrawn(this, buttonBox);

    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(m_title);
    column->addWidget(subtitle);
    column->addWidget(scroll, 1);
    column->addLayout(buttonRow);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_content);

    // Edits come from typing only; values the model writes into the fields are blocked.
    const std::pair<QLineEdit*, QString SSHConnectionDraft::*> fields[] = {
        {m_name, &SSHConnectionDraft::name},
        {m_host, &SSHConnectionDraft::host},
        {m_user, &SSHConnectionDraft::user},
        {m_port, &SSHConnectionDraft::port},
        {m_fingerprint, &SSHConnectionDraft::fingerprint},
        {m_timeout, &SSHConnectionDraft::timeoutSeconds},
        {m_output, &SSHConnectionDraft::outputKiB},
    };
    for (const auto& field : fields) {
        // Copied into the lambda because the table is a local that ends with the constructor. An
        // edit copies the draft, replaces one member and hands the whole back through setDraft(),
        // which triggers validation and the identity warning anew.
        const auto member = field.second;
        connect(field.first, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            SSHConnectionDraft edited = m_editor->draft();
            edited.*member = text;
            m_editor->setDraft(std::move(edited));
        });
    }
    // activated() comes from the owner's choice and not from setCurrentIndex(), so showing a draft
    // does not count as an edit.
    connect(m_authentication, &QComboBox::activated, this, [this](int index) {
        SSHConnectionDraft edited = m_editor->draft();
        edited.authentication = m_authentication->itemData(index).toString();
        m_editor->setDraft(std::move(edited));
    });
    connect(m_reload, &QPushButton::clicked, m_editor, &SSHConnectionEditorModel::reload);
    // A draft the model merged with a newer saved connection counts as changed too: asking
    // once too often costs a click, not what was typed.
    auto* guard = ui::CloseGuard::install(
        this,
        {.hasChanges = [this, loaded = m_editor->draft()] { return m_editor->draft() != loaded; },
         .isBusy = [this] { return m_editor->busy(); },
         .informativeText = QStringLiteral("What you typed in this connection is not saved.")});
    // Cancel asks the guard to close instead of calling reject(), so that the checks given to it
    // above apply.
    connect(m_cancel, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    connect(m_save, &QPushButton::clicked, m_editor, &SSHConnectionEditorModel::save);
    connect(m_editor, &SSHConnectionEditorModel::changed, this, [this] { render(); });
    connect(m_editor, &SSHConnectionEditorModel::draftReplaced, this,
            [this] { writeDraftIntoFields(); });
    connect(m_editor, &SSHConnectionEditorModel::finished, this, [this] { accept(); });
    // Without an app model the sheet still shows and edits the draft, but save() and reload()
    // return without doing anything.
    if (m_model) {
        connect(m_model, &AppModel::isBusyChanged, this, [this] { render(); });
    }

    writeDraftIntoFields();
    render();
}

SSHConnectionEditorView::~SSHConnectionEditorView() = default;

// accept() and reject() both end here, so this one test keeps the sheet open while a save or
// reload runs.
void SSHConnectionEditorView::done(int result)
{
    if (m_editor->busy()) {
        return;
    }
    QDialog::done(result);
}

void SSHConnectionEditorView::writeDraftIntoFields()
{
    const SSHConnectionDraft& draft = m_editor->draft();
    const std::pair<QLineEdit*, const QString*> fields[] = {
        {m_name, &draft.name},
        {m_host, &draft.host},
        {m_user, &draft.user},
        {m_port, &draft.port},
        {m_fingerprint, &draft.fingerprint},
        {m_timeout, &draft.timeoutSeconds},
        {m_output, &draft.outputKiB},
    };
    for (const auto& [field, value] : fields) {
        // setText() moves the cursor to the end and clears the undo history, so a field that
        // already shows its value is left alone. After a merge this spares the fields whose edits
        // were kept.
        if (field->text() != *value) {
            const QSignalBlocker quiet(field);
            field->setText(*value);
        }
    }
    const QSignalBlocker quiet(m_authentication);
    // An unknown method shows no choice and stays in the draft as it is.
    m_authentication->setCurrentIndex(m_authentication->findData(draft.authentication));
}

// Derives what is shown from the editor's state but writes neither the field texts nor the chosen
// method, so it can run after each typed character without moving the cursor.
void SSHConnectionEditorView::render()
{
    const SSHConnectionEditorModel& editor = *m_editor;
    const SSHConnectionDraft& draft = editor.draft();
    const bool saved = editor.saved() != nullptr;
    const QString title =
        saved ? QStringLiteral("Edit SSH connection") : QStringLiteral("New SSH connection");
    m_title->setText(title);
    setWindowTitle(title);
    // A method the draft does not know also gets the key help; reporting it is left to validation.
    m_authenticationHelp->setText(
        draft.authentication == QLatin1String("password") ? sshPasswordHelp : sshKeyHelp);
    m_savedNotice->setVisible(saved);
    m_identityWarning->setVisible(editor.showsIdentityWarning());
    m_newNotice->setVisible(!saved);
    m_error->setText(editor.error().value_or(QString()));
    m_error->setVisible(editor.error().has_value());
    m_reloadNotice->setVisible(editor.needsReload());
    m_reload->setVisible(editor.needsReload());
    // Held back while a reload is due: the merge may change the very fields it would complain
    // about, and saving is barred until then anyway.
    const std::optional<QString> validation =
        editor.needsReload() ? std::nullopt : draft.validationMessage();
    m_validation->setText(validation.value_or(QString()));
    m_validation->setVisible(validation.has_value());
    m_recovery->setText(editor.recoveryMessage().value_or(QString()));
    m_recovery->setVisible(editor.recoveryMessage().has_value());
    m_progress->setVisible(editor.busy());
    // The app's lock (taken by every refresh) holds back only what would start another call;
    // the fields keep focus and what is typed into them. While this sheet's own reload or save
    // runs, the fields turn read-only rather than disabled, so their focus survives it too.
    const bool appBusy = m_model && m_model->isBusy();
    m_save->setEnabled(editor.canSave() && !appBusy);
    m_reload->setEnabled(!editor.busy() && !appBusy);
    m_cancel->setEnabled(!editor.busy());
    m_authentication->setEnabled(!editor.busy());
    // These are the seven fields that writeDraftIntoFields() fills and the constructor connects; a
    // new field has to be added in all three places.
    for (QLineEdit* field : {m_name, m_host, m_user, m_port, m_fingerprint, m_timeout, m_output}) {
        field->setReadOnly(editor.busy());
    }
}

} // namespace quorvel::app::editors

#include "moc_SSHConnectionEditorView.cpp"
