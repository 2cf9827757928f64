/*
 * Builds the dialog that takes one new connection's settings and token, and drives the editor
 * object that holds them. The form reads and writes the editor through callbacks, and the editor's
 * change signal leads back to render(), which derives texts, visibility and enabling from the
 * editor's flags. Saving, reconciling and the refresh before closing run as tasks started on the
 * dialog. While the editor is busy the content is disabled and closing is refused; a close that
 * the guard lets through goes to dismiss(), which refreshes the model first.
 */
#include "app/editors/NewMCPConnectionView.h"

#include <utility>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "app/editors/MCPConnectionForm.h"
#include "app/editors/NewMCPConnectionEditor.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/PageContext.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/WrappingLabel.h"

namespace quorvel::app::editors {

namespace {

QLabel* newMCPCaption(const QString& text, bool secondary)
{
    // Captions name the owner's records, whose names may have no spaces: they wrap anywhere.
    QLabel* label = new ui::WrappingLabel(text);
    ui::setTextStyle(label, ui::TextStyle::caption);
    if (secondary) {
        ui::setTextColor(label, ui::SemanticColor::secondary);
    }
    return label;
}

} // namespace

// The editor is a child of the dialog. The widgets created here without a parent get one when
// their layout or scroll area takes them in. The form's callbacks reach the editor through `this`
// at each call, so they see its current draft and token.
NewMCPConnectionView::NewMCPConnectionView(const ui::PageContext& context, QString connectorID,
                                           const QString& category, QString profileID,
                                           std::function<void()> onSaved, QWidget* parent)
    : QDialog(parent), m_model(context.model), m_onSaved(std::move(onSaved)),
      m_editor(new NewMCPConnectionEditor(context.model, std::move(connectorID), category,
                                          std::move(profileID), this)),
      m_content(new QWidget),
      m_form(new MCPConnectionForm(
          MCPConnectionBinding{
              [this] { return m_editor->draft(); },
              [this](MCPConnectionDraft draft) { m_editor->setDraft(std::move(draft)); },
              [this] { return m_editor->credential(); },
              [this](QString credential) { m_editor->setCredential(std::move(credential)); }},
          context.fileDialogs)),
      m_error(ui::plainLabel(QString())), m_grantNotice(newMCPCaption(QString(), true)),
      m_reconcile(new QWidget),
      m_checkSaved(new QPushButton(QStringLiteral("Check saved connection"))),
      m_dismiss(new QPushButton(QStringLiteral("Cancel"))), m_progress(new QProgressBar),
      m_primary(new QPushButton(QStringLiteral("Save connection")))
{
    setObjectName(QStringLiteral("newMCPConnection"));
    setWindowTitle(QStringLiteral("New MCP connection"));
    resize(540, 620);

    auto* title = ui::plainLabel(QStringLiteral("New MCP connection"));
    title->setObjectName(QStringLiteral("newMCPTitle"));
    ui::setTextStyle(title, ui::TextStyle::title2, true);
    auto* subtitle = ui::plainLabel(QStringLiteral(
        "Save the connection here, then discover and select its tools on the connection card."));
    subtitle->setWordWrap(true);
    ui::setTextColor(subtitle, ui::SemanticColor::secondary);

    m_form->setObjectName(QStringLiteral("newMCPForm"));
    QLabel* toolsNote = newMCPCaption(
        QStringLiteral("No tools are enabled by saving this form. Discover tools starts the "
                       "configured local program; select its tools before an agent can use "
                       "them."),
        true);
    m_error->setObjectName(QStringLiteral("newMCPError"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ui::setTextColor(m_error, ui::SemanticColor::red);
    m_reconcile->setObjectName(QStringLiteral("newMCPReconcile"));
    auto* reconcileColumn = new QVBoxLayout(m_reconcile);
    reconcileColumn->setContentsMargins(0, 0, 0, 0);
    reconcileColumn->addWidget(newMCPCaption(
        QStringLiteral("Your draft is kept. Check what was saved before continuing."), false));
    m_checkSaved->setObjectName(QStringLiteral("newMCPCheckSaved"));
    // A focused push button without auto-default ignores Return, so the key travels up to
    // keyPressEvent(), which gives it to the primary button.
    m_checkSaved->setAutoDefault(false);
    reconcileColumn->addWidget(m_checkSaved, 0, Qt::AlignLeft);

    auto* scrolled = new QWidget;
    auto* scrolledColumn = new QVBoxLayout(scrolled);
    scrolledColumn->setContentsMargins(0, 0, 0, 0);
    scrolledColumn->setSpacing(0);
    scrolledColumn->addWidget(m_form);
    scrolledColumn->addSpacing(12);
    scrolledColumn->addWidget(toolsNote);
    m_grantNotice->setObjectName(QStringLiteral("newMCPGrantNotice"));
    scrolledColumn->addSpacing(8);
    scrolledColumn->addWidget(m_grantNotice);
    scrolledColumn->addSpacing(8);
    scrolledColumn->addWidget(m_error);
    scrolledColumn->addSpacing(8);
    scrolledColumn->addWidget(m_reconcile);
    scrolledColumn->addStretch();
    auto* scroll = new QScrollArea;
    // The inner widget follows the viewport's width, and with the horizontal bar off, long text
    // has to wrap to stay readable.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the viewport's width the same when a notice or an error
    // lengthens the column.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setWidget(scrolled);

    m_dismiss->setObjectName(QStringLiteral("newMCPDismiss"));
    m_dismiss->setAutoDefault(false);
    m_primary->setObjectName(QStringLiteral("newMCPPrimary"));
    m_primary->setAutoDefault(false);
    m_primary->setDefault(true);
    m_progress->setObjectName(QStringLiteral("newMCPProgress"));
    // An empty range makes the bar a moving busy indicator, as neither request reports progress.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 12);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_dismiss, 0, Qt::AlignVCenter);
    buttonRow->addStretch();
    buttonRow->addWidget(m_progress, 0, Qt::AlignVCenter);
    buttonRow->addWidget(m_primary, 0, Qt::AlignVCenter);

    // Everything visible sits in m_content, so render() can lock the form and the buttons with one
    // call while the dialog itself stays enabled.
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(title);
    column->addWidget(subtitle);
    column->addWidget(scroll, 1);
    column->addLayout(buttonRow);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_content);

    connect(m_primary, &QPushButton::clicked, this, &NewMCPConnectionView::save);
    connect(m_checkSaved, &QPushButton::clicked, this, &NewMCPConnectionView::reconcile);
    // Copied before the owner types, so values that the category seeded do not count as changes.
    const MCPConnectionDraft seeded = m_editor->draft();
    auto* guard = ui::CloseGuard::install(
        this,
        {.hasChanges =
             [this, seeded] {
                 // Once the connector is saved, closing loses no typed text, even if the grant is
                 // still to come. Before that, a typed token counts by itself, because it is kept
                 // apart from the draft.
                 return !m_editor->connectionSaved() &&
                        (m_editor->draft() != seeded || !m_editor->credential().isEmpty());
             },
         .isBusy = [this] { return m_editor->busy() || m_dismissing; },
         .dismiss = [this] { dismiss(); },
         .informativeText = QStringLiteral("What you typed in this connection is not saved.")});
    // The button asks the guard instead of calling dismiss(), so the conditions given above apply
    // to it too.
    connect(m_dismiss, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    connect(m_editor, &NewMCPConnectionEditor::changed, this, &NewMCPConnectionView::render);
    // render() does not touch the form's fields. They are reloaded only when the editor replaced
    // values itself, for example when it cleared the token after a save or turned OAuth into
    // "none" for a local program.
    connect(m_editor, &NewMCPConnectionEditor::valuesReplaced, m_form, &MCPConnectionForm::refresh);

    // Nothing has been emitted yet, so the first texts and hidden parts come from this direct
    // call.
    render();
}

NewMCPConnectionView::~NewMCPConnectionView() = default;

void NewMCPConnectionView::render()
{
    const NewMCPConnectionEditor& editor = *m_editor;
    // A saved connector leaves only the grant to send, and a reconcile compares the core's copy
    // with the submitted draft, so edits are locked in both states. While credential setup is
    // pending both flags are false, and the token can be typed again.
    m_form->setEnabled(!editor.connectionSaved() && !editor.needsReconcile());
    const std::optional<QString> grant =
        mcpGrantNotice(m_model ? m_model->state().get() : nullptr, editor.profileID());
    m_grantNotice->setText(grant.value_or(QString()));
    m_grantNotice->setVisible(grant.has_value());
    m_error->setText(editor.error().value_or(QString()));
    m_error->setVisible(editor.error().has_value());
    m_reconcile->setVisible(editor.needsReconcile());
    // In these states the core holds, or may hold, something sent from here, so leaving no longer
    // cancels it and the button reads "Close".
    const bool settled =
        editor.connectionSaved() || editor.needsReconcile() || editor.completingCredentialSetup();
    m_dismiss->setText(settled ? QStringLiteral("Close") : QStringLiteral("Cancel"));
    // The label follows what save() would send next: the connector again to complete its
    // credential, the grant alone when the connector is saved, or both. After a failed grant and a
    // matching reconcile, for instance, it reads "Finish setup".
    m_primary->setText(editor.completingCredentialSetup()
                           ? QStringLiteral("Finish credential setup")
                       : editor.connectionSaved() ? QStringLiteral("Finish setup")
                                                  : QStringLiteral("Save connection"));
    m_primary->setEnabled(editor.valid() && !editor.needsReconcile());
    m_progress->setVisible(editor.busy());
    // Disabling the container disables its children as well. Enabling it again leaves those
    // switched off by their own setEnabled(false), such as a locked form, as they were set above.
    m_content->setEnabled(!editor.busy());
}

void NewMCPConnectionView::save()
{
    // The button's state carries the conditions render() put on it, a valid draft and no reconcile
    // outstanding, so they are not repeated here.
    if (!m_primary->isEnabled() || m_editor->busy()) {
        return;
    }
    // True arrives after the connector, the grant and the attempted refresh, so the callback runs
    // once all of them are over. A failed request needs no handling, as its error has already been
    // rendered through changed(). Nothing here closes the dialog.
    ui::startTask(this, m_editor->save(), [this](bool saved) {
        if (saved && m_onSaved) {
            m_onSaved();
        }
    });
}

void NewMCPConnectionView::reconcile()
{
    // The outcome arrives through the editor's signals. Even when the saved connector matches, the
    // grant is not sent until the owner presses the primary button again.
    ui::startTask(this, m_editor->reconcile(), [] {});
}

void NewMCPConnectionView::dismiss()
{
    if (m_editor->busy() || m_dismissing) {
        return;
    }
    // With no model there is nothing to refresh, and the busy test has been made above, so the
    // base class closes the dialog directly.
    if (!m_model) {
        QDialog::done(QDialog::Rejected);
        return;
    }
    // Set before the task starts, so a second close request during the refresh is turned away here
    // and the guard sees the dialog as busy.
    m_dismissing = true;
    // The sheet closes on the state the core now holds, whatever was or was not saved.
    ui::startTask(this, m_model->refresh(), [this] {
        // Cleared before done(), which may refuse; otherwise a dialog kept open by a running save
        // could not be dismissed later.
        m_dismissing = false;
        // A save started meanwhile keeps the sheet open.
        done(QDialog::Rejected);
    });
}

// QDialog's accept() and reject() end here too, so a running save or reconcile also holds off
// those ways of closing.
void NewMCPConnectionView::done(int result)
{
    if (m_editor->busy()) {
        return;
    }
    QDialog::done(result);
}

void NewMCPConnectionView::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() == Qt::NoModifier &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // Accepted even when the primary button is disabled, so the key does not go on to
        // QDialog's own handling of Return.
        event->accept();
        // Only an enabled primary button answers Return.
        if (m_primary->isEnabled() && m_content->isEnabled()) {
            // click() emits the same signal as the mouse does, so Return passes through the checks
            // in save().
            m_primary->click();
        }
        return;
    }
    // Other keys keep QDialog's behaviour, Escape among them, which calls reject().
    QDialog::keyPressEvent(event);
}

} // namespace quorvel::app::editors
