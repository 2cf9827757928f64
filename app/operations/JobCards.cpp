/*
 * Shows tasks, scheduled runs and upcoming occurrences as cards whose widgets are made once and
 * then refilled by update() from a record in a state snapshot. JobCard holds what tasks and runs
 * share: a disclosure card with a summary and details, and the path from begin() through the
 * inline editor and submit() to the subclass's send(), whose result returns through
 * submitFinished(). The pending action and its text live in the card and update() does not touch
 * them, so a state refresh leaves a half-written note in place. Occurrences have no actions and no
 * details, and stand apart from JobCard.
 */
#include "app/operations/JobCards.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/CardElements.h"
#include "app/operations/JobsModel.h"
#include "app/ui/DetailGrid.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

// Plain UTF-8 conversion without the display treatment. Ids need this form because m_id goes back
// to the model in requests; they pass through visibleText() only where they are shown.
QString jobText(const std::string& text)
{
    return QString::fromStdString(text);
}

// Only an absent value gives the no-value text; a present but empty string still goes through
// humanizedIdentifier().
QString jobIdentifierOrDash(const std::optional<std::string>& text)
{
    return text ? ui::visibleText(ui::humanizedIdentifier(*text)) : ui::noValueText;
}

// What agents wrote (titles, ids, notes) as the screens show outside text.
QString shownJobText(const std::string& text)
{
    return ui::visibleText(ui::fromOutsideUtf8(text));
}

// Uses visibleLines() where shownJobText() uses visibleText(), as descriptions, prompts and notes
// may run over several lines.
QString shownJobLines(const std::optional<std::string>& text)
{
    return text ? ui::visibleLines(ui::fromOutsideUtf8(*text)) : ui::noValueText;
}

QString shownProfile(const std::optional<std::string>& id, const core_client::CoreState* state)
{
    return ui::shownRecordName(state, ui::NamedRecord::agentProfile, id).text;
}

// An absent id takes its wording from workspaceLabel(), a present one from the record lookup that
// profiles use too.
QString shownWorkspace(const std::optional<std::string>& id, const core_client::CoreState* state)
{
    return id ? ui::shownRecordName(state, ui::NamedRecord::workspace, id).text
              : ui::workspaceLabel(id, state);
}

// Cut when the row runs out of room, so a card never widens the page: an identifier in the
// middle, as identifiers are.
ui::ElidedLabel* jobCaption(bool monospaced)
{
    auto* label = new ui::ElidedLabel(monospaced ? Qt::ElideMiddle : Qt::ElideRight);
    ui::setTextStyle(label, ui::TextStyle::caption);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    if (monospaced) {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font brings its own size; taking the label's keeps monospaced and
        // ordinary captions equally large. The text style must therefore be set before this.
        mono.setPointSizeF(label->font().pointSizeF());
        label->setFont(mono);
    }
    return label;
}

// A one-line headline that gives way to the pills and buttons beside it, cut at its end (the
// whole title stays in the tooltip).
ui::ElidedLabel* jobHeadline()
{
    auto* label = new ui::ElidedLabel(Qt::ElideRight);
    ui::setTextStyle(label, ui::TextStyle::headline);
    // Keeps a stub of the title readable when pills and buttons take nearly all the room.
    label->setMinimumWidth(80);
    return label;
}

QPushButton* jobButton(const QString& title, const char* name, bool destructive)
{
    auto* button = new QPushButton(title);
    button->setObjectName(QString::fromLatin1(name));
    if (destructive) {
        // Red while it can be pressed; a disabled one looks like every disabled button.
        QPalette palette = button->palette();
        // Active and Inactive are separate colour groups: without the second, the red would go
        // when the window loses focus. The Disabled group is left as it was.
        palette.setColor(QPalette::Active, QPalette::ButtonText,
                         ui::semanticColor(ui::SemanticColor::red, palette));
        palette.setColor(QPalette::Inactive, QPalette::ButtonText,
                         ui::semanticColor(ui::SemanticColor::red, palette));
        button->setPalette(palette);
    }
    return button;
}

// Replaces the status pill at the front of `row` when the word changed.
void replaceJobStatusPill(QHBoxLayout* row, ui::StatusPill*& pill, QString& shownWord,
                          const QString& word)
{
    if (pill && shownWord == word) {
        return;
    }
    // On the first call there is no pill yet, and deleting null does nothing. Deleting a widget
    // also takes it out of its layout, so the new pill can go in at index 0, ahead of the pills
    // added when the row was built.
    delete pill;
    pill = new ui::StatusPill(word);
    shownWord = word;
    row->insertWidget(0, pill, 0, Qt::AlignVCenter);
}

// Rebuilds the grid only when its rows changed.
void replaceJobGrid(QVBoxLayout* column, ui::DetailGrid*& grid,
                    std::vector<std::pair<QString, QString>>& shown,
                    std::vector<std::pair<QString, QString>> rows)
{
    // The comparison is on the displayed strings, so a record change that alters none of them
    // keeps the existing grid widget.
    if (grid && rows == shown) {
        return;
    }
    delete grid;
    grid = new ui::DetailGrid(rows);
    grid->setObjectName(QStringLiteral("details"));
    // Moved only after the grid has been built from `rows`; the stored copy is what the next call
    // compares against.
    shown = std::move(rows);
    // Index 1 lies between the heading at 0 and the stretch that jobDetailsRow() put after it, so
    // the grid stays under its heading and the stretch stays last.
    column->insertWidget(1, grid);
}

// A detail panel beside a headed column for the grid: the details below a card's editor.
QWidget* jobDetailsRow(DetailPanel* panel, const QString& heading, QVBoxLayout*& gridColumn)
{
    // `gridColumn` is an output: the caller keeps it so that replaceJobGrid() can later insert the
    // grid. Until the first update() the column holds only the heading and the stretch.
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* column = new QWidget;
    gridColumn = new QVBoxLayout(column);
    gridColumn->setContentsMargins(0, 0, 0, 0);
    gridColumn->setSpacing(10);
    auto* title = ui::plainLabel(heading);
    ui::setTextStyle(title, ui::TextStyle::headline);
    gridColumn->addWidget(title);
    gridColumn->addStretch(1);
    // Equal stretch factors share the width evenly, and top alignment keeps the shorter side from
    // being centred against the longer one.
    row->addWidget(panel, 1, Qt::AlignTop);
    row->addWidget(column, 1, Qt::AlignTop);
    return body;
}

// Narrower than this, a job card's buttons and an upcoming run's times go below its text.
constexpr int jobSummaryBreakpoint = 420;

} // namespace

// ---------------------------------------------------------------------------------------------

JobCard::JobCard(AppModel* model, ui::DisclosureBinding isExpanded, QWidget* parent)
    : QWidget(parent), m_model(model), m_isExpanded(std::move(isExpanded))
{}

// Must be called from a subclass constructor, not from JobCard's: during the base constructor,
// virtual calls do not reach the subclass's makeSummary() and makeDetailsBody(). The widgets those
// create are what update() writes to.
void JobCard::build()
{
    m_card = new ui::DisclosureCard(
        m_isExpanded, [this] { return makeSummary(); },
        [this] {
            auto* details = new QWidget;
            auto* column = new QVBoxLayout(details);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(14);
            // The editor reports edits into m_actionText, so the card's copy, not the field, is
            // what submit() sends.
            m_editor = new JobActionEditor(
                JobActionEditor::Handlers{[this](const QString& text) { m_actionText = text; },
                                          [this] {
                                              // Closing keeps the text until the next begin().
                                              m_action.reset();
                                              showEditor();
                                          },
                                          [this] { submit(); }});
            column->addWidget(m_editor);
            column->addWidget(makeDetailsBody());
            return details;
        });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_card);
    // Relies on the details callback having run by now, since showEditor() uses m_editor. With no
    // action pending it hides the editor.
    showEditor();
}

// Each start discards the earlier text: a note typed for Complete does not turn into the reason
// when Fail is pressed next.
void JobCard::begin(JobAction action)
{
    m_action = action;
    m_actionText.clear();
    showEditor();
    // The expansion is stored outside the card, so opening means writing through the binding, if
    // it has a setter, and then letting the card refresh from it.
    if (m_isExpanded.setValue) {
        m_isExpanded.setValue(true);
    }
    m_card->refresh();
    // Comes last, once the editor is shown and the card opened, so the owner can type at once.
    m_editor->textField()->setFocus(Qt::OtherFocusReason);
}

void JobCard::submit()
{
    // Nothing is sent without a pending action, without a model, or while an earlier request runs;
    // a second Ctrl+Return before the answer is ignored. The model check here is the one send()
    // relies on.
    if (!m_action || m_submitting || !m_model) {
        return;
    }
    // The action and the text of this moment: later edits do not change what is sent.
    m_submitting = true;
    // The flag is already set when send() starts, so even a result delivered at once would be able
    // to clear it.
    send(*m_action, jobActionNote(m_actionText));
}

// Either result allows the next submit. After a failure the action and the text stay, so the
// editor remains open and the owner can try again; after a success both are dropped and the editor
// hides. The card's expansion is left as it is.
void JobCard::submitFinished(bool succeeded)
{
    m_submitting = false;
    if (succeeded) {
        m_action.reset();
        m_actionText.clear();
        showEditor();
    }
}

// Brings the editor in line with m_action and m_actionText, and is called after each change that
// must show. Without an action the wording is left alone, as the hidden editor needs none.
// setText() does not report back, so m_actionText is not rewritten from here.
void JobCard::showEditor()
{
    m_editor->setVisible(m_action.has_value());
    if (m_action) {
        m_editor->setAction(*m_action);
    }
    m_editor->setText(m_actionText);
}

// ---------------------------------------------------------------------------------------------

TaskCard::TaskCard(AppModel* model, ui::DisclosureBinding isExpanded, QWidget* parent)
    : JobCard(model, std::move(isExpanded), parent)
{
    // By now the object is a TaskCard, so build() reaches the overrides below.
    build();
}

// Only creates and arranges the widgets, with no record at hand; update() fills in the texts, adds
// the status pill and sets the button states.
QWidget* TaskCard::makeSummary()
{
    auto* summary = new QWidget;
    m_pillRow = new QHBoxLayout;
    m_pillRow->setSpacing(6);
    m_workspace = new MetadataPill(QString());
    m_workspace->setObjectName(QStringLiteral("workspacePill"));
    m_title = jobHeadline();
    m_title->setObjectName(QStringLiteral("title"));
    m_pillRow->addWidget(m_workspace, 0, Qt::AlignVCenter);

    auto* caption = new QHBoxLayout;
    caption->setSpacing(12);
    m_updated = jobCaption(false);
    // The Minimum policy makes the label's size hint its lower bound, so the time is shown whole
    // while the claimant and the id beside it are cut.
    m_updated->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    m_claimedBy = jobCaption(false);
    m_claimedBy->setObjectName(QStringLiteral("claimedBy"));
    m_taskID = jobCaption(true);
    m_taskID->setObjectName(QStringLiteral("taskID"));
    caption->addWidget(m_updated);
    caption->addWidget(m_claimedBy);
    caption->addWidget(m_taskID);
    caption->addStretch(1);

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addWidget(pillsBesideHeadline(m_pillRow, m_title));
    text->addLayout(caption);

    m_claim = jobButton(QStringLiteral("Claim"), "claim", false);
    m_complete = jobButton(QStringLiteral("Complete"), "complete", false);
    m_fail = jobButton(QStringLiteral("Fail"), "fail", true);
    m_cancel = jobButton(QStringLiteral("Cancel"), "cancel", false);
    // Claim and Cancel send their request on the click, without the editor. m_id is read at that
    // moment, so the request names the record the card was last given.
    connect(m_claim, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(this, m_model->claimTask(m_id), [] {});
        }
    });
    // Complete and Fail send nothing yet; they open the editor, and the request follows on its
    // confirmation.
    connect(m_complete, &QPushButton::clicked, this, [this] { begin(JobAction::complete); });
    connect(m_fail, &QPushButton::clicked, this, [this] { begin(JobAction::fail); });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_model) {
            ui::startTask(this, m_model->cancelTask(m_id, std::nullopt), [] {});
        }
    });

    layCardSummary(summary, text, {m_claim, m_complete, m_fail, m_cancel}, jobSummaryBreakpoint);
    return summary;
}

// Sets m_gridColumn through the reference parameter; the grid itself first appears with update().
QWidget* TaskCard::makeDetailsBody()
{
    m_description = new DetailPanel(QStringLiteral("Description"), QString());
    m_description->setObjectName(QStringLiteral("description"));
    return jobDetailsRow(m_description, QStringLiteral("Task"), m_gridColumn);
}

// Called from submit(), which has checked m_model. The outcome must reach submitFinished(), or
// m_submitting would stay set and block later submits.
void TaskCard::send(JobAction action, std::optional<QString> note)
{
    auto finished = [this](bool succeeded) { submitFinished(succeeded); };
    if (action == JobAction::complete) {
        ui::startTask(this, m_model->completeTask(m_id, std::move(note)), finished);
    } else {
        ui::startTask(this, m_model->failTask(m_id, std::move(note)), finished);
    }
}

// `index` must be a position in this snapshot's tasks; at() throws on one out of range. The record
// is only borrowed from the snapshot for the call, and what the card needs later, such as the id,
// is copied into its members and widgets.
void TaskCard::update(const StateSnapshot& state, std::size_t index, bool busy)
{
    const core_client::TaskRecord& task = state->tasks.at(index);
    const core_client::CoreState* shown = state.get();
    m_id = jobText(task.id);
    const QString workspace = shownWorkspace(task.workspaceId, shown);

    replaceJobStatusPill(m_pillRow, m_status, m_statusWord, jobText(task.status));
    m_workspace->setText(workspace);
    m_title->setFullText(shownJobText(task.title));
    m_updated->setFullText(ui::formattedTimestamp(task.updatedAt));
    // The visibility set here is also what captionText() goes by, so an unclaimed task has no
    // empty entry in its caption.
    m_claimedBy->setVisible(task.claimedByActor.has_value());
    m_claimedBy->setFullText(task.claimedByActor ? QStringLiteral("Claimed by ") +
                                                       jobIdentifierOrDash(task.claimedByActor)
                                                 : QString());
    m_taskID->setFullText(ui::visibleText(m_id));
    m_card->setAccessibleName(shownJobText(task.title));

    const TaskCardButtons enabled = taskCardButtons(task.status, busy);
    // Enabled and hidden are separate: status and `busy` decide which buttons can be pressed,
    // while a finished status removes all four from view.
    m_claim->setEnabled(enabled.claim);
    m_complete->setEnabled(enabled.complete);
    m_fail->setEnabled(enabled.fail);
    m_cancel->setEnabled(enabled.cancel);
    const bool over = isFinishedTaskStatus(task.status);
    for (QPushButton* button : {m_claim, m_complete, m_fail, m_cancel}) {
        // Set on every update, in both directions, so a card handed an unfinished record after a
        // finished one gets its buttons back.
        button->setHidden(over);
    }

    m_description->setText(shownJobLines(task.description));
    // The labels are fixed, and absent values still get a row, so the grid keeps the same rows
    // whatever the task's status. A new update time usually alters the last row and so rebuilds
    // the grid.
    replaceJobGrid(
        m_gridColumn, m_grid, m_gridRows,
        {{QStringLiteral("Workspace"), workspace},
         {QStringLiteral("Created by"),
          ui::visibleText(ui::actorLabel(task.createdByActor, "mcp"))},
         {QStringLiteral("Created for"), shownProfile(task.createdByAccessProfileId, shown)},
         {QStringLiteral("Claimed by"), jobIdentifierOrDash(task.claimedByActor)},
         {QStringLiteral("Claimed profile"), shownProfile(task.claimedByAccessProfileId, shown)},
         {QStringLiteral("Claimed"), ui::formattedTimestamp(task.claimedAt)},
         {QStringLiteral("Claim expires"), ui::formattedTimestamp(task.claimExpiresAt)},
         {QStringLiteral("Completed"), ui::formattedTimestamp(task.completedAt)},
         {QStringLiteral("Completion actor"), jobIdentifierOrDash(task.completionActor)},
         {QStringLiteral("Completion note"), shownJobLines(task.completionNote)},
         {QStringLiteral("Failure reason"), shownJobLines(task.failureReason)},
         {QStringLiteral("Created"), ui::formattedTimestamp(task.createdAt)},
         {QStringLiteral("Updated"), ui::formattedTimestamp(task.updatedAt)}});
    // Comes after all texts and visibilities are set, so the disclosure card refreshes against the
    // new content.
    m_card->refresh();
}

// Joins the uncut texts, not what the elided labels have room for: a claimed task gives "time |
// Claimed by name | id", an unclaimed one "time | id". isHidden() is used because isVisible()
// would also be false whenever a parent is not shown.
QString TaskCard::captionText() const
{
    QStringList parts{m_updated->fullText()};
    if (!m_claimedBy->isHidden()) {
        parts.append(m_claimedBy->fullText());
    }
    parts.append(m_taskID->fullText());
    return parts.join(QStringLiteral(" | "));
}

// ---------------------------------------------------------------------------------------------

ScheduledRunCard::ScheduledRunCard(AppModel* model, ui::DisclosureBinding isExpanded,
                                   QWidget* parent)
    : JobCard(model, std::move(isExpanded), parent)
{
    build();
}

QWidget* ScheduledRunCard::makeSummary()
{
    auto* summary = new QWidget;
    m_pillRow = new QHBoxLayout;
    m_pillRow->setSpacing(6);
    m_profile = new MetadataPill(QString());
    m_profile->setObjectName(QStringLiteral("profilePill"));
    m_workspace = new MetadataPill(QString());
    m_workspace->setObjectName(QStringLiteral("workspacePill"));
    m_title = jobHeadline();
    m_title->setObjectName(QStringLiteral("title"));
    // update() later puts the status pill at index 0, which makes the order status, profile,
    // workspace.
    m_pillRow->addWidget(m_profile, 0, Qt::AlignVCenter);
    m_pillRow->addWidget(m_workspace, 0, Qt::AlignVCenter);

    auto* caption = new QHBoxLayout;
    caption->setSpacing(12);
    m_scheduled = jobCaption(false);
    m_scheduled->setObjectName(QStringLiteral("scheduledFor"));
    // The time is what the owner reads the run by; the identifiers beside it give way first.
    m_scheduled->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    m_taskID = jobCaption(true);
    m_taskID->setObjectName(QStringLiteral("taskID"));
    m_runID = jobCaption(true);
    m_runID->setObjectName(QStringLiteral("runID"));
    caption->addWidget(m_scheduled);
    caption->addWidget(m_taskID);
    caption->addWidget(m_runID);
    caption->addStretch(1);

    auto* text = new QVBoxLayout;
    text->setSpacing(6);
    text->addWidget(pillsBesideHeadline(m_pillRow, m_title));
    text->addLayout(caption);

    // A run has no claim or cancel button; both of its actions go through the editor.
    m_complete = jobButton(QStringLiteral("Complete"), "complete", false);
    m_fail = jobButton(QStringLiteral("Fail"), "fail", true);
    connect(m_complete, &QPushButton::clicked, this, [this] { begin(JobAction::complete); });
    connect(m_fail, &QPushButton::clicked, this, [this] { begin(JobAction::fail); });

    layCardSummary(summary, text, {m_complete, m_fail}, jobSummaryBreakpoint);
    return summary;
}

// Has the same layout as the task's details, with the run's prompt in place of a description.
QWidget* ScheduledRunCard::makeDetailsBody()
{
    m_prompt = new DetailPanel(QStringLiteral("Prompt"), QString());
    m_prompt->setObjectName(QStringLiteral("prompt"));
    return jobDetailsRow(m_prompt, QStringLiteral("Run"), m_gridColumn);
}

// As for tasks, submit() has already checked the model, and both outcomes end in submitFinished().
void ScheduledRunCard::send(JobAction action, std::optional<QString> note)
{
    auto finished = [this](bool succeeded) { submitFinished(succeeded); };
    if (action == JobAction::complete) {
        ui::startTask(this, m_model->completeScheduledRun(m_id, std::move(note)), finished);
    } else {
        ui::startTask(this, m_model->failScheduledRun(m_id, std::move(note)), finished);
    }
}

// Throws when `index` lies outside the snapshot's runs. A pending action and its text are left
// alone, so an update can arrive while the owner is writing.
void ScheduledRunCard::update(const StateSnapshot& state, std::size_t index, bool busy)
{
    const core_client::ScheduledTaskRun& run = state->scheduledTaskRuns.at(index);
    const core_client::CoreState* shown = state.get();
    m_id = jobText(run.id);
    const QString profile = shownProfile(run.accessProfileId, shown);

    replaceJobStatusPill(m_pillRow, m_status, m_statusWord, jobText(run.status));
    m_profile->setText(profile);
    // Only a run with a workspace names one.
    m_workspace->setVisible(run.workspaceId.has_value());
    // The text is cleared along with hiding the pill, so a reused card does not keep the workspace
    // of its previous record.
    m_workspace->setText(run.workspaceId ? shownWorkspace(run.workspaceId, shown) : QString());
    m_title->setFullText(shownJobText(run.titleSnapshot));
    m_scheduled->setFullText(ui::formattedTimestamp(run.scheduledFor));
    m_taskID->setFullText(shownJobText(run.taskId));
    m_runID->setFullText(ui::visibleText(m_id));
    m_card->setAccessibleName(shownJobText(run.titleSnapshot));

    // One answer serves both buttons: a run that can be completed can also be failed. Hiding is
    // decided apart from it, by the finished status alone, so a busy card still shows them.
    const bool enabled = runCardActionsEnabled(run.status, busy);
    m_complete->setEnabled(enabled);
    m_fail->setEnabled(enabled);
    m_complete->setHidden(isFinishedRunStatus(run.status));
    m_fail->setHidden(isFinishedRunStatus(run.status));

    m_prompt->setText(shownJobLines(run.promptSnapshot));
    // Unlike the pill above, the Workspace row is there for a run without a workspace too, with
    // the wording shownWorkspace() gives an absent id.
    replaceJobGrid(m_gridColumn, m_grid, m_gridRows,
                   {{QStringLiteral("Profile"), profile},
                    {QStringLiteral("Workspace"), shownWorkspace(run.workspaceId, shown)},
                    {QStringLiteral("Scheduled"), ui::formattedTimestamp(run.scheduledFor)},
                    {QStringLiteral("Completed"), ui::formattedTimestamp(run.completedAt)},
                    {QStringLiteral("Actor"), jobIdentifierOrDash(run.completionActor)},
                    {QStringLiteral("Completion note"), shownJobLines(run.completionNote)},
                    {QStringLiteral("Failure reason"), shownJobLines(run.failureReason)},
                    {QStringLiteral("Created"), ui::formattedTimestamp(run.createdAt)},
                    {QStringLiteral("Updated"), ui::formattedTimestamp(run.updatedAt)}});
    m_card->refresh();
}

// Follows the order on screen. The status comes from m_statusWord, which replaceJobStatusPill()
// keeps equal to the pill's word, and a hidden workspace pill is left out.
QStringList ScheduledRunCard::pillTexts() const
{
    QStringList texts{m_statusWord, m_profile->text()};
    if (!m_workspace->isHidden()) {
        texts.append(m_workspace->text());
    }
    return texts;
}

// ---------------------------------------------------------------------------------------------

ScheduledOccurrenceCard::ScheduledOccurrenceCard(QWidget* parent)
    : QWidget(parent), m_upcoming(new MetadataPill(QStringLiteral("Upcoming"))),
      m_profile(new MetadataPill(QString())), m_workspace(new MetadataPill(QString())),
      m_title(jobHeadline()), m_scheduled(jobCaption(false)), m_taskID(jobCaption(true))
{
    // All widgets already exist from the initializer list; the body names and arranges them. With
    // no disclosure card and no buttons, there is no build() step and no action state.
    m_profile->setObjectName(QStringLiteral("profilePill"));
    m_workspace->setObjectName(QStringLiteral("workspacePill"));
    m_title->setObjectName(QStringLiteral("title"));
    m_scheduled->setObjectName(QStringLiteral("scheduledFor"));
    m_taskID->setObjectName(QStringLiteral("taskID"));
    // The time is read whole; the task's id beside it takes what the title and the pills leave,
    // cut in its middle, and never asks for its whole length.
    m_scheduled->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    // Ignored drops the size hint, so a long id cannot widen the row; the label gets its width
    // from the stretch factor of 1 it is given below.
    m_taskID->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(8);
    row->addWidget(ui::symbolLabel(u"clock", 14, ui::SemanticColor::secondary), 0,
                   Qt::AlignVCenter);
    auto* pills = new QHBoxLayout;
    pills->setSpacing(8);
    pills->addWidget(m_upcoming, 0, Qt::AlignVCenter);
    pills->addWidget(m_profile, 0, Qt::AlignVCenter);
    pills->addWidget(m_workspace, 0, Qt::AlignVCenter);
    auto* times = new QWidget;
    auto* timesRow = new QHBoxLayout(times);
    timesRow->setContentsMargins(0, 0, 0, 0);
    timesRow->setSpacing(8);
    timesRow->addWidget(m_scheduled, 0, Qt::AlignVCenter);
    timesRow->addWidget(m_taskID, 1, Qt::AlignVCenter);
    // In a narrow window the title goes below the pills and the times below the title.
    auto* text = new AdaptiveRow(jobSummaryBreakpoint, 8);
    text->addItem(pillsBesideHeadline(pills, m_title), 1, Qt::AlignVCenter);
    text->addItem(times, 1, Qt::AlignVCenter);
    row->addWidget(text, 1, Qt::AlignVCenter);
}

// `index` counts within the snapshot's occurrences and at() throws beyond them. No id is kept for
// later, as the card sends no requests.
void ScheduledOccurrenceCard::update(const StateSnapshot& state, std::size_t index)
{
    const core_client::ScheduledTaskOccurrence& occurrence =
        state->scheduledTaskOccurrences.at(index);
    m_profile->setText(shownProfile(occurrence.accessProfileId, state.get()));
    m_workspace->setVisible(occurrence.workspaceId.has_value());
    m_workspace->setText(
        occurrence.workspaceId ? shownWorkspace(occurrence.workspaceId, state.get()) : QString());
    m_title->setFullText(shownJobText(occurrence.title));
    m_scheduled->setFullText(ui::formattedTimestamp(occurrence.scheduledFor));
    m_taskID->setFullText(shownJobText(occurrence.taskId));
    // Set on the widget itself, since there is no inner disclosure card to carry the name.
    setAccessibleName(shownJobText(occurrence.title));
}

// The first text is the fixed "Upcoming", standing where a run's status would be; the workspace
// counts only while its pill is not hidden.
QStringList ScheduledOccurrenceCard::pillTexts() const
{
    QStringList texts{m_upcoming->text(), m_profile->text()};
    if (!m_workspace->isHidden()) {
        texts.append(m_workspace->text());
    }
    return texts;
}

// Gives the whole title even when the label shows it cut, as do the two accessors below for the
// time and the id.
QString ScheduledOccurrenceCard::titleText() const
{
    return m_title->fullText();
}

QString ScheduledOccurrenceCard::scheduledText() const
{
    return m_scheduled->fullText();
}

QString ScheduledOccurrenceCard::taskIDText() const
{
    return m_taskID->fullText();
}

} // namespace quorvel::app::operations
