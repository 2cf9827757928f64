/*
 * Builds the password entry's widgets once and afterwards derives what they show in a single
 * method, render(). Typing, retargeting, a new connector value, a change of the model's busy state
 * and the start or end of a call each change some state and then call render(). The draft is a
 * reference to an object owned elsewhere, so edits made here are seen by the owner at once. Saving
 * and removal share the model's setSSHPassword call and the m_saving flag, which is raised before
 * the task starts and lowered in its completion.
 */
#include "app/editors/SSHPasswordEntryView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/editors/CredentialCardParts.h"
#include "app/model/AppModel.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"

namespace quorvel::app::editors {

namespace {

// The draft, the staleness check and the removal all take their revision from here, so they
// compare the same text. The timestamp is never parsed, only passed on as a string.
QString sshPasswordRevision(const core_client::Connector& connector)
{
    return QString::fromStdString(connector.updatedAt);
}

} // namespace

SSHPasswordEntryView::SSHPasswordEntryView(const ui::PageContext& context,
                                           core_client::Connector connector,
                                           SSHPasswordDraft& draft, QWidget* parent)
    : QWidget(parent), m_context(context), m_connector(std::move(connector)), m_draft(draft)
{
    setObjectName(QStringLiteral("sshPasswordEntry"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QWidget;
    outer->addWidget(m_stack);
    auto* column = new QVBoxLayout(m_stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_password =
        secretField(QStringLiteral("SSH login password"), QStringLiteral("sshLoginPassword"));
    // textEdited fires for the user's input but not for setText(), so when render() writes the
    // draft back into the field, that does not count as typing and does not call render() again.
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_draft.edit(text, sshPasswordRevision(m_connector));
        render();
    });
    // Return does not pass through the button, so its enabled state is consulted here; it carries
    // render()'s latest verdict on busy, saving and the draft.
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        if (m_save->isEnabled()) {
            save();
        }
    });
    column->addWidget(m_password);
    column->addWidget(credentialCaption(
        QStringLiteral("Enter the remote account’s login password. It stays in Quorvel and is "
                       "not shown to agents."),
        ui::SemanticColor::secondary, QStringLiteral("sshPasswordHelp")));
    m_sizeNotice =
        credentialCaption(QStringLiteral("The password must fit 4096 UTF-8 bytes."),
                          ui::SemanticColor::orange, QStringLiteral("sshPasswordSizeNotice"));
    column->addWidget(m_sizeNotice);

    m_stale = new QWidget;
    m_stale->setObjectName(QStringLiteral("sshPasswordStale"));
    auto* staleColumn = new QVBoxLayout(m_stale);
    staleColumn->setContentsMargins(0, 0, 0, 0);
    staleColumn->setSpacing(6);
    staleColumn->addWidget(credentialCaption(
        QStringLiteral("The connection changed. Review its server, account and fingerprint "
                       "before using this password."),
        ui::SemanticColor::orange, QStringLiteral("sshPasswordWarning")));
    auto* retarget = new QPushButton(QStringLiteral("Use password for displayed connection"));
    m_retarget = retarget;
    retarget->setObjectName(QStringLiteral("sshPasswordRetarget"));
    // Rebinds the password already typed to the revision now displayed; nothing is sent until it
    // is saved.
    connect(retarget, &QPushButton::clicked, this, [this] {
        m_draft.retarget(sshPasswordRevision(m_connector));
        render();
    });
    staleColumn->addWidget(retarget, 0, Qt::AlignLeft);
    column->addWidget(m_stale);

    auto* row = new QHBoxLayout;
    m_save = new QPushButton(QStringLiteral("Save password"));
    m_save->setObjectName(QStringLiteral("sshSavePassword"));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    row->addWidget(m_save, 0, Qt::AlignVCenter);
    m_remove = new QPushButton(QStringLiteral("Remove password…"));
    m_remove->setObjectName(QStringLiteral("sshRemovePassword"));
    connect(m_remove, &QPushButton::clicked, this, [this] { confirmRemoval(); });
    row->addWidget(m_remove, 0, Qt::AlignVCenter);
    m_progress = smallProgressIndicator(QStringLiteral("sshPasswordProgress"));
    row->addWidget(m_progress, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);

    // Without a model the entry still renders, but save() and remove() return without doing
    // anything.
    if (AppModel* model = m_context.model) {
        connect(model, &AppModel::isBusyChanged, this, [this] { render(); });
    }
    render();
}

SSHPasswordEntryView::~SSHPasswordEntryView()
{
    // The connections to this entry are cut before close(), so that no signal emitted while the
    // box closes reaches an object that is being destroyed.
    if (m_confirmation) {
        QObject::disconnect(m_confirmation, nullptr, this, nullptr);
        m_confirmation->close();
    }
}

// The draft keeps its own revision: a password typed at revision A is judged against B once a
// connector with updatedAt B arrives.
void SSHPasswordEntryView::setConnector(core_client::Connector connector)
{
    m_connector = std::move(connector);
    render();
}

void SSHPasswordEntryView::render()
{
    const QString displayed = sshPasswordRevision(m_connector);
    // The app's lock (taken by every refresh) holds back only the buttons that would start
    // another call; the password field keeps its focus and what is typed into it.
    const bool busy = m_context.model && m_context.model->isBusy();
    const bool actionsEnabled = !m_saving && !busy;
    // setText() moves the cursor to the end, so it is called only on a real difference, such as a
    // draft emptied after saving or a new entry opened on an existing draft. After a keystroke
    // both texts match and the cursor stays put.
    if (m_password->text() != m_draft.password) {
        m_password->setText(m_draft.password);
    }
    // An empty field never shows the size notice, whatever isValid() says of it.
    m_sizeNotice->setVisible(!m_draft.password.isEmpty() && !m_draft.isValid());
    m_stale->setVisible(m_draft.isStale(displayed));
    m_save->setEnabled(actionsEnabled && m_draft.canSave(displayed));
    m_retarget->setEnabled(actionsEnabled);
    m_remove->setEnabled(actionsEnabled);
    m_remove->setVisible(m_connector.hasSecret);
    m_progress->setVisible(m_saving);
}

void SSHPasswordEntryView::save()
{
    // The revision is dereferenced below, so a draft without one stops here. Size and staleness
    // are not checked again: the button and the Return key rely on the enabled state set by
    // render().
    if (!m_draft.revision || !m_context.model) {
        return;
    }
    // The field stays editable during the call, hence the copy. If "abc" is sent and the owner has
    // typed "abcd" by the time it succeeds, the drafts differ and "abcd" is kept.
    const SSHPasswordDraft submitted = m_draft;
    m_saving = true;
    render();
    ui::startTask(this,
                  m_context.model->setSSHPassword(m_connector, submitted.password,
                                                  *submitted.revision, false),
                  [this, submitted](bool succeeded) {
                      if (succeeded && m_draft == submitted) {
                          m_draft = SSHPasswordDraft();
                      }
                      m_saving = false;
                      render();
                  });
}

void SSHPasswordEntryView::confirmRemoval()
{
    // Captured before the visibility check, so asking again while the box is open updates the
    // revision without opening a second box.
    m_removalRevision = sshPasswordRevision(m_connector);
    if (m_confirmation && m_confirmation->isVisible()) {
        return;
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Remove SSH password?");
    confirmation.text = confirmation.title;
    confirmation.informativeText =
        QStringLiteral("This connection will stop working until a password is saved again.");
    confirmation.confirmTitle = QStringLiteral("Remove");
    confirmation.destructive = true;
    m_confirmation = ui::confirm(window(), confirmation, this, [this](bool confirmed) {
        if (confirmed) {
            remove();
        }
    });
}

void SSHPasswordEntryView::remove()
{
    if (!m_context.model) {
        return;
    }
    m_saving = true;
    render();
    // Sends the revision captured when removal was requested, even if setConnector() has brought a
    // newer one while the box was open.
    const QString expected = m_removalRevision.value_or(sshPasswordRevision(m_connector));
    ui::startTask(this, m_context.model->setSSHPassword(m_connector, std::nullopt, expected, true),
                  [this](bool succeeded) {
                      if (succeeded) {
                          m_draft = SSHPasswordDraft();
                      }
                      // Lowered on failure too, so the buttons become usable again and the draft
                      // remains for another try.
                      m_saving = false;
                      render();
                  });
}

} // namespace quorvel::app::editors
