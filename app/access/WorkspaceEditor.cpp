/*
 * Builds a form from a workspace or from nothing, and hands its contents to the model as one
 * create or update operation. Whether a workspace was given decides the window title, the primary
 * button's text and which operation runs. The field values are recorded once the form is filled,
 * and later edits are found by comparing against that record. During a save the input hold doubles
 * as the "saving" flag, which both submit() and the close guard read. The operation's completion
 * releases the hold and, on success, closes the dialog.
 */
#include "app/access/WorkspaceEditor.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/RequestParameters.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/InputHold.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"

namespace quorvel::app::access {

namespace {

// An absent value and an empty one look the same in the form.
QString text(const std::optional<std::string>& value)
{
    return value ? QString::fromStdString(*value) : QString();
}

// The field is made without a parent; the dialog takes it over when the form layout is added to
// the dialog's column.
QLineEdit* field(const QString& name, const QString& objectName)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(objectName);
    edit->setAccessibleName(name);
    return edit;
}

} // namespace

WorkspaceEditor::WorkspaceEditor(AppModel* model, std::optional<core_client::Workspace> workspace,
                                 QWidget* parent)
    : QDialog(parent), m_model(model), m_workspace(std::move(workspace)),
      m_title(field(QStringLiteral("Title"), QStringLiteral("title"))),
      m_description(field(QStringLiteral("Description"), QStringLiteral("description"))),
      m_localPath(field(QStringLiteral("Local path hint"), QStringLiteral("localPath"))),
      m_repositoryURL(
          field(QStringLiteral("GitHub repository URL"), QStringLiteral("repositoryURL"))),
      m_repositoryFullName(
          field(QStringLiteral("GitHub owner/name"), QStringLiteral("repositoryFullName"))),
      m_labels(field(QStringLiteral("Labels (comma-separated)"), QStringLiteral("labels"))),
      m_folder(new QComboBox), m_buttons(new QDialogButtonBox)
{
    setObjectName(QStringLiteral("workspaceEditor"));
    setWindowTitle(isCreating() ? QStringLiteral("New Workspace")
                                : QStringLiteral("Edit Workspace"));

    // Loaded once; the sheet does not follow later states.
    if (m_workspace) {
        m_title->setText(QString::fromStdString(m_workspace->title));
        m_description->setText(text(m_workspace->description));
        m_localPath->setText(text(m_workspace->localPathHint));
        m_repositoryURL->setText(text(m_workspace->githubRepoUrl));
        m_repositoryFullName->setText(text(m_workspace->githubRepoFullName));
        m_rootID = text(m_workspace->rootId);
        // Two labels "api" and "docs" are shown as "api, docs".
        QStringList labels;
        for (const std::string& label : m_workspace->labels) {
            labels.append(QString::fromStdString(label));
        }
        m_labels->setText(labels.join(QStringLiteral(", ")));
    }

    m_folder->setObjectName(QStringLiteral("folder"));
    m_folder->setAccessibleName(QStringLiteral("Folder"));
    m_folder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // This item carries the empty id, which is also what a new form holds, so findData() below
    // selects it when no folder is set.
    m_folder->addItem(QStringLiteral("No folder"), QString());
    // Without a state the picker offers "No folder" alone.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (state) {
        QStringList ids;
        // The call also fills ids, which runs parallel to the names: one index serves both.
        const std::vector<ui::ShownName> names =
            ui::shownRecordNames(*state, ui::NamedRecord::folder, &ids);
        for (qsizetype index = 0; index < ids.size(); ++index) {
            ui::addNamedItem(m_folder, names.at(static_cast<std::size_t>(index)), ids.at(index));
        }
    }
    // An id no folder has: no choice shown, the id kept.
    m_folder->setCurrentIndex(m_folder->findData(m_rootID));
    // activated() reports only a choice made by the user. Setting the index in code leaves
    // m_rootID alone, so an id the picker cannot show survives until something is picked.
    connect(m_folder, &QComboBox::activated, this,
            [this](int index) { m_rootID = m_folder->itemData(index).toString(); });

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Title"), m_title);
    form->addRow(QStringLiteral("Description"), m_description);
    form->addRow(QStringLiteral("Local path hint"), m_localPath);
    form->addRow(QStringLiteral("GitHub repository URL"), m_repositoryURL);
    form->addRow(QStringLiteral("GitHub owner/name"), m_repositoryFullName);
    form->addRow(QStringLiteral("Labels (comma-separated)"), m_labels);
    form->addRow(QStringLiteral("Folder"), m_folder);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);

    m_cancel = m_buttons->addButton(QDialogButtonBox::Cancel);
    m_primary =
        m_buttons->addButton(isCreating() ? QStringLiteral("Create") : QStringLiteral("Save"),
                             QDialogButtonBox::AcceptRole);
    m_primary->setObjectName(QStringLiteral("primary"));
    // The button box's accepted() would close the sheet at once; the primary waits for the model.
    connect(m_primary, &QPushButton::clicked, this, [this] { submit(); });
    // Both callbacks read members that are set further down, m_hold and m_loaded, so they must not
    // be called before the constructor is done.
    auto* guard = ui::CloseGuard::install(this, {.hasChanges = [this] { return hasEdits(); },
                                                 .isBusy = [this] { return isSaving(); }});
    // Cancel goes through the guard and not to reject(), so that edited fields and a running save
    // are considered first.
    connect(m_cancel, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    connect(m_title, &QLineEdit::textChanged, this, [this] { updatePrimary(); });

    // What is typed while the workspace is saved would go with the sheet: input waits, and says
    // so.
    m_hold = new ui::InputHold(this);
    auto* column = new QVBoxLayout(this);
    column->addLayout(form);
    column->addWidget(m_hold->note());
    column->addWidget(m_buttons);
    ui::tabThroughButtonsAsDrawn(this, m_buttons, m_folder);
    setMinimumWidth(460);
    // Return presses the primary: set once the button sits in the dialog.
    m_primary->setAutoDefault(true);
    m_primary->setDefault(true);
    // The title was filled before textChanged was connected, so the button's first state has to be
    // set by hand.
    updatePrimary();
    // Taken after every field is filled; any earlier, the loading itself would count as an edit.
    m_loaded = fieldValues();
}

// Serves only to compare the form with its loaded contents. The folder goes in by id, since the
// picker may show no choice. A field added to the form must be added here too, or edits to it
// close without a question.
QStringList WorkspaceEditor::fieldValues() const
{
    return {m_title->text(),
            m_description->text(),
            m_localPath->text(),
            m_repositoryURL->text(),
            m_repositoryFullName->text(),
            m_labels->text(),
            m_rootID};
}

bool WorkspaceEditor::isSaving() const
{
    return m_hold->isHeld();
}

void WorkspaceEditor::updatePrimary()
{
    // The result is only tested for presence; the title itself is sent as typed.
    m_primary->setEnabled(trimmedNonempty(m_title->text()).has_value());
}

void WorkspaceEditor::submit()
{
    // submit() is public and so repeats the button's conditions: a second call during a save, or
    // one without an acceptable title, does nothing.
    if (!m_model || isSaving() || !m_primary->isEnabled()) {
        return;
    }
    // The form's empty id means no folder, which the model is told as an absent value.
    const std::optional<QString> rootID =
        m_rootID.isEmpty() ? std::nullopt : std::optional<QString>(m_rootID);
    const QStringList labels = ui::commaSeparatedValues(m_labels->text());
    // Held before the operation starts, so that a completion arriving at once finds the hold to
    // release and a second press already sees a save running.
    m_hold->setHeld(true);
    auto closeOnSuccess = [this](bool succeeded) {
        // Released on either outcome, as a failed save must leave the fields usable. It comes
        // before accept() because the guard's busy check reads the same hold.
        m_hold->setHeld(false);
        if (succeeded) {
            accept();
        }
    };
    // The id comes from the record the sheet was given, so the update goes to that workspace
    // whatever is selected by now. Only creating passes a profile to grant to.
    if (m_workspace) {
        ui::startTask(this,
                      m_model->updateWorkspace(QString::fromStdString(m_workspace->id),
                                               m_title->text(), m_description->text(),
                                               m_localPath->text(), m_repositoryURL->text(),
                                               m_repositoryFullName->text(), rootID, labels),
                      closeOnSuccess);
        return;
    }
    // The profile selected at the press, not when the sheet opened.
    const QString selected = m_model->selectedAccessProfileID();
    // With no profile selected the workspace is created without naming one for the grant.
    const std::optional<QString> grantTo =
        selected.isEmpty() ? std::nullopt : std::optional<QString>(selected);
    ui::startTask(this,
                  m_model->createWorkspace(m_title->text(), m_description->text(),
                                           m_localPath->text(), m_repositoryURL->text(),
                                           m_repositoryFullName->text(), rootID, labels, grantTo),
                  closeOnSuccess);
}

} // namespace quorvel::app::access
