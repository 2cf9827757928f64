/*
 * Copies what the user enters into a plain form struct and turns that form into a single
 * createTask request to the model. Signals from the widgets write into m_form, and create() reads
 * only m_form, so refilling the workspace list when the model changes cannot alter what is sent.
 * m_creating ties the rest together: it is set before the request starts, cleared in its
 * completion, and read by create(), reject() and the close guard.
 */
#include "app/operations/TaskEditorView.h"

#include <algorithm>
#include <optional>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/RequestParameters.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/InputHold.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

// Used only to look up the name on the profile label. The createTask call below is passed no
// profile, so changing this id changes what the sheet says and nothing in the request.
const char* const ownerTaskProfileID = "default";

} // namespace

// Trims only for the test: "   " is refused and " a " passes, while the title itself keeps its
// spaces.
bool NewTaskForm::canCreate() const
{
    return trimmedNonempty(title).has_value();
}

TaskEditorView::TaskEditorView(AppModel* model, QWidget* parent)
    : QDialog(parent), m_model(model), m_title(new QLineEdit), m_description(new QPlainTextEdit),
      m_workspace(new QComboBox), m_profile(ui::plainLabel(QString()))
{
    setObjectName(QStringLiteral("taskEditor"));
    setWindowTitle(QStringLiteral("New Task"));
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setAccessibleName(QStringLiteral("Title"));
    m_description->setObjectName(QStringLiteral("description"));
    m_description->setAccessibleName(QStringLiteral("Description"));
    m_description->setTabChangesFocus(true);
    // The filter sees key presses before the description does, which is what lets eventFilter()
    // take Ctrl+Return away from it.
    m_description->installEventFilter(this);
    m_workspace->setObjectName(QStringLiteral("workspace"));
    m_workspace->setAccessibleName(QStringLiteral("Workspace"));
    m_workspace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_profile->setObjectName(QStringLiteral("profile"));
    m_profile->setWordWrap(true);

    // Every edit goes to the form; programmatic updates are made under signal blockers.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString& text) {
        // textEdited comes from typing and not from setText(), so filling the field from code
        // would leave the form and the button as they were.
        m_form.title = text;
        m_create->setEnabled(m_form.canCreate());
    });
    connect(m_description, &QPlainTextEdit::textChanged, this, [this] {
        m_form.description = m_description->toPlainText();
        fitDescription();
    });
    // activated is emitted only for a choice by the user, so rebuilding the rows never overwrites
    // the chosen id.
    connect(m_workspace, &QComboBox::activated, this,
            [this](int index) { m_form.workspaceID = m_workspace->itemData(index).toString(); });

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Title"), m_title);
    form->addRow(QStringLiteral("Description"), m_description);
    form->addRow(QStringLiteral("Workspace"), m_workspace);
    form->addRow(QStringLiteral("Profile"), m_profile);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

    auto* buttons = new QDialogButtonBox;
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_create = buttons->addButton(QStringLiteral("Create"), QDialogButtonBox::AcceptRole);
    m_create->setObjectName(QStringLiteral("create"));
    m_create->setEnabled(false);
    // The box's accepted() would close at once; the sheet closes when the model says so.
    connect(m_create, &QPushButton::clicked, this, [this] { create(); });
    // Changes are measured against a fresh form. Text typed and erased again counts as none, while
    // picking a workspace alone counts as one.
    auto* guard = ui::CloseGuard::install(
        this, {.hasChanges = [this] { return m_form != NewTaskForm(); },
               .isBusy = [this] { return m_creating; },
               .informativeText = QStringLiteral("What you typed in this task is not saved.")});
    connect(m_cancel, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { showWorkspaces(); });
    }

    // What is typed while the task is created would go with the sheet: input waits, and says so.
    m_hold = new ui::InputHold(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->addLayout(form);
    column->addWidget(m_hold->note());
    column->addWidget(buttons);
    ui::tabThroughButtonsAsDrawn(this, buttons, m_workspace);
    setFixedWidth(480);
    // Only once the button is inside the dialog does it become the dialog's default.
    m_create->setAutoDefault(true);
    m_create->setDefault(true);
    // stateChanged reports later changes only, so the first fill is made here.
    showWorkspaces();
    fitDescription();
}

void TaskEditorView::showWorkspaces()
{
    // clear() and addItem() move the current row, which is not a choice by the user and must not
    // be signalled as one.
    const QSignalBlocker blocker(m_workspace);
    m_workspace->clear();
    // The empty id on this row is what findData() matches while the form has no workspace, so a
    // new sheet starts on it.
    m_workspace->addItem(QStringLiteral("Private / unscoped"), QString());
    // One snapshot serves both the rows and the profile name. Without a model or a state, the list
    // holds just the row above.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (state) {
        QStringList ids;
        // ids and titles run in parallel: position 2 in both is the same workspace.
        const std::vector<ui::ShownName> titles =
            ui::shownRecordNames(*state, ui::NamedRecord::workspace, &ids);
        for (qsizetype index = 0; index < ids.size(); ++index) {
            ui::addNamedItem(m_workspace, titles.at(static_cast<std::size_t>(index)),
                             ids.at(index));
        }
    }
    // A chosen workspace that has gone stays chosen in the form and marks no row.
    m_workspace->setCurrentIndex(m_workspace->findData(m_form.workspaceID));
    // The owner's tasks are created under the built-in profile, whichever the page filters by.
    m_profile->setText(ui::shownRecordName(state.get(), ui::NamedRecord::agentProfile,
                                           std::string(ownerTaskProfileID))
                           .text);
}

// The document of a QPlainTextEdit gives its height in lines, wrapped ones included, not in
// pixels. An empty text therefore counts 1 and is raised to 3, and 12 lines are cut to 8.
void TaskEditorView::fitDescription()
{
    // Grows with its lines from 3 to 8, then scrolls.
    const int lines =
        std::clamp(static_cast<int>(m_description->document()->size().height()), 3, 8);
    const QMargins margins = m_description->contentsMargins();
    // Turns lines into pixels and adds the space around the text. With 5 lines of 16 px, a
    // document margin of 4 and edges of 1, that is 80 + 8 + 2 = 90 px.
    m_description->setFixedHeight(
        lines * m_description->fontMetrics().lineSpacing() +
        static_cast<int>(2 * m_description->document()->documentMargin()) + margins.top() +
        margins.bottom());
}

// Public, so it repeats the checks that the button's enabled state makes for a click.
void TaskEditorView::create()
{
    if (m_creating || !m_model || !m_form.canCreate()) {
        return;
    }
    // The form marks "no workspace" with an empty string, but the model is told so with an empty
    // optional.
    const std::optional<QString> workspaceID =
        m_form.workspaceID.isEmpty() ? std::nullopt : std::optional<QString>(m_form.workspaceID);
    // Set before the task starts, so a completion that ran at once would still be the last to
    // write the flag.
    m_creating = true;
    m_hold->setHeld(true);
    ui::startTask(this, m_model->createTask(m_form.title, m_form.description, workspaceID),
                  [this](bool succeeded) {
                      // Cleared before accept(), so the sheet no longer counts as busy when it
                      // closes. After a failure the form is untouched and Create can be pressed
                      // again.
                      m_creating = false;
                      m_hold->setHeld(false);
                      if (succeeded) {
                          accept();
                      }
                  });
}

// Qt sends Escape and the closing of the window through here as well as direct calls. Only the
// flag is tested; typed text is not looked at. Success closes through accept() and is not held
// back.
void TaskEditorView::reject()
{
    if (m_creating) {
        return;
    }
    QDialog::reject();
}

bool TaskEditorView::eventFilter(QObject* watched, QEvent* event)
{
    // Return belongs to the description (a line break); Ctrl+Return creates.
    if (watched == m_description && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Key_Enter is the one on the keypad. Testing the flag alone also accepts Ctrl together
        // with other modifiers, such as Ctrl+Shift+Return.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers().testFlag(Qt::ControlModifier)) {
            if (m_create->isEnabled()) {
                m_create->click();
            }
            // Consumed even while Create is disabled, so the key press never reaches the
            // description.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace quorvel::app::operations
