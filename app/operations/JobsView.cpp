/*
 * Builds the jobs page and redraws it from the model. The constructor makes the filter boxes, the
 * buttons and four sections, lists the profiles, restores the remembered filters and draws once.
 * After that a new state, a busy change, another selected profile or a changed filter leads to
 * refresh(), which derives the lists from the current snapshot and syncs one keyed card list per
 * section. The filters and the sets of expanded cards live in m_viewModel rather than in the
 * widgets, so cards can come and go without losing them.
 */
#include "app/operations/JobsView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/CardElements.h"
#include "app/operations/JobCards.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/TaskEditorView.h"
#include "app/ui/ComputerTimeZone.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DashboardSection.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/EmptyState.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Theme.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

// The button has no parent yet; the action row's layout gives it one. The name is read as Latin-1,
// so it should stay plain ASCII.
QPushButton* jobsActionButton(const QString& title, QStringView symbol, const char* name)
{
    auto* button = new QPushButton(title);
    button->setObjectName(QString::fromLatin1(name));
    button->setIcon(QIcon(ui::symbolPixmap(
        symbol, 16, button->palette().color(QPalette::ButtonText), button->devicePixelRatioF())));
    // Keeps the width of its title and icon; never cut.
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

ui::ContentCard* jobsEmptyCard(const QString& title, const QString& symbol, const char* name)
{
    auto* card = new ui::ContentCard(new ui::EmptyState(title, symbol));
    card->setObjectName(QString::fromLatin1(name));
    return card;
}

// A section's content: its empty state above its cards, one of them shown.
QWidget* jobsSectionContent(ui::ContentCard* empty, ui::KeyedCardList* cards)
{
    // Adding both widgets to the column makes content their parent. Later refresh() shows or hides
    // only the empty card; the card list is left to its sync.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(empty);
    column->addWidget(cards);
    cards->setSpacing(10);
    return content;
}

// The keys of the filters the page keeps between visits.
const QString jobsKindMemory = QStringLiteral("jobs.kind");
const QString jobsProfileMemory = QStringLiteral("jobs.profile");

// Turns a pointer from one of the model's list functions back into the index that a card's
// update() takes. The record must be an element of this very vector, since the subtraction is
// undefined for any other: a pointer to the fourth element gives 3.
template <typename Record>
std::size_t jobsIndexIn(const std::vector<Record>& records, const Record* record)
{
    return static_cast<std::size_t>(record - records.data());
}

} // namespace

// The order of the steps matters: the boxes get their first rows before their signals are
// connected, and every widget that refresh() touches exists before anything can call it.
JobsView::JobsView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model), m_now(context.now), m_kind(new QComboBox),
      m_profile(new QComboBox),
      m_newTask(jobsActionButton(QStringLiteral("New Task"), u"plus", "newTask")),
      m_newScheduledTask(jobsActionButton(QStringLiteral("New Scheduled Task"),
                                          u"calendar.badge.plus", "newScheduledTask")),
      m_taskCards(new ui::KeyedCardList), m_runCards(new ui::KeyedCardList),
      m_occurrenceCards(new ui::KeyedCardList), m_finishedCards(new ui::KeyedCardList)
{
    m_kind->setObjectName(QStringLiteral("jobType"));
    m_kind->setAccessibleName(QStringLiteral("Job type"));
    m_kind->setFixedWidth(145);
    // Each row shows the display text and carries the raw value as its data, which the change
    // handler and the restore below look up. The first row added to an empty box makes it current
    // and emits the change signal, which nothing hears yet.
    for (const JobKind kind : jobKinds) {
        m_kind->addItem(displayText(kind), rawValue(kind));
    }
    m_profile->setObjectName(QStringLiteral("profile"));
    m_profile->setAccessibleName(QStringLiteral("Profile"));
    m_profile->setFixedWidth(165);
    m_profile->addItem(QStringLiteral("All profiles"), allJobProfiles);

    connect(m_kind, &QComboBox::currentIndexChanged, this, [this] {
        const QString value = m_kind->currentData().toString();
        // Starts from all kinds, so row data that matches no known kind widens the list instead of
        // keeping the previous choice.
        m_viewModel.filters.kind = JobKind::all;
        for (const JobKind kind : jobKinds) {
            if (rawValue(kind) == value) {
                m_viewModel.filters.kind = kind;
            }
        }
        // Saved at every change, because the page may be gone by the next visit and has no later
        // moment for it.
        rememberFilters();
        refresh();
    });
    connect(m_profile, &QComboBox::currentIndexChanged, this, [this] {
        m_viewModel.filters.profileID = m_profile->currentData().toString();
        rememberFilters();
        refresh();
    });
    connect(m_newTask, &QPushButton::clicked, this, [this] { openTaskEditor(); });
    connect(m_newScheduledTask, &QPushButton::clicked, this, [this] { openScheduledTaskEditor(); });

    // The filters and buttons wrap to further lines in a narrow window instead of widening it.
    auto* actions = new QWidget;
    auto* actionRow = new ui::FlowLayout(actions, 8, 8);
    actionRow->setContentsMargins(0, 0, 0, 0);
    // A greyed button alone does not say why: beside it, while every profile is shown, the
    // page says what enables it (a scheduled task runs for one profile).
    m_scheduleNote = ui::plainLabel(QStringLiteral("Pick a profile to schedule a task."));
    m_scheduleNote->setObjectName(QStringLiteral("scheduleNote"));
    ui::setTextStyle(m_scheduleNote, ui::TextStyle::caption);
    ui::setTextColor(m_scheduleNote, ui::SemanticColor::secondary);
    // The explicit element type is needed because the controls are of different classes. They flow
    // in the order given here.
    for (QWidget* control : std::initializer_list<QWidget*>{m_kind, m_profile, m_newTask,
                                                            m_newScheduledTask, m_scheduleNote}) {
        actionRow->addWidget(control);
    }

    m_noTasks = jobsEmptyCard(QStringLiteral("No active one-off jobs"), QStringLiteral("checklist"),
                              "noTasks");
    m_noRuns = jobsEmptyCard(QStringLiteral("No due scheduled runs"),
                             QStringLiteral("calendar.badge.clock"), "noRuns");
    m_noUpcoming = jobsEmptyCard(QStringLiteral("No upcoming scheduled jobs"),
                                 QStringLiteral("clock"), "noUpcoming");
    m_noFinished = jobsEmptyCard(QStringLiteral("No finished jobs"),
                                 QStringLiteral("checkmark.circle"), "noFinished");
    m_taskCards->setObjectName(QStringLiteral("taskCards"));
    m_finishedCards->setObjectName(QStringLiteral("finishedCards"));
    m_runCards->setObjectName(QStringLiteral("runCards"));
    m_occurrenceCards->setObjectName(QStringLiteral("occurrenceCards"));
    // The zero is a placeholder; refresh() sets the real count at the end of the constructor.
    m_taskSection = new ui::DashboardSection(QStringLiteral("One-off Queue"), 0,
                                             jobsSectionContent(m_noTasks, m_taskCards));
    m_taskSection->setObjectName(QStringLiteral("taskSection"));
    m_runSection = new ui::DashboardSection(QStringLiteral("Due Scheduled Runs"), 0,
                                            jobsSectionContent(m_noRuns, m_runCards));
    m_runSection->setObjectName(QStringLiteral("runSection"));
    m_upcomingSection = new ui::DashboardSection(
        QStringLiteral("Upcoming"), 0, jobsSectionContent(m_noUpcoming, m_occurrenceCards));
    m_upcomingSection->setObjectName(QStringLiteral("upcomingSection"));
    m_finishedSection = new ui::DashboardSection(QStringLiteral("Finished"), 0,
                                                 jobsSectionContent(m_noFinished, m_finishedCards));
    m_finishedSection->setObjectName(QStringLiteral("finishedSection"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(22);
    // The times below are in this computer's zone, the one scheduled tasks run by; saying which
    // keeps an owner who thinks in another zone from misreading them.
    m_zoneNote = ui::plainLabel(QStringLiteral("Times are shown in ") +
                                QString::fromUtf8(ui::computerTimeZone().id()) +
                                QStringLiteral(", this computer's time zone."));
    m_zoneNote->setObjectName(QStringLiteral("zoneNote"));
    m_zoneNote->setWordWrap(true);
    ui::setTextStyle(m_zoneNote, ui::TextStyle::caption);
    ui::setTextColor(m_zoneNote, ui::SemanticColor::secondary);
    column->addWidget(m_zoneNote);
    column->addWidget(m_taskSection);
    column->addWidget(m_runSection);
    column->addWidget(m_upcomingSection);
    column->addWidget(m_finishedSection);
    // Takes up the spare height, so that the sections stay at the top when they do not fill the
    // page.
    column->addStretch(1);

    auto* page =
        new ui::Page(m_model, ui::Page::Options{QStringLiteral("Jobs"), QString(), false, actions,
                                                body, ui::Page::Body::verticalScroll});
    // The page makes the subtitle label itself, so it is fetched by its object name. The readers
    // of m_subtitle check for null in case no label is found.
    m_subtitle = page->findChild<QLabel*>(QStringLiteral("pageSubtitle"));
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] {
            // The profiles come first: this step may reset the profile filter, and the lists drawn
            // by refresh() must use the result.
            refreshProfiles();
            refresh();
        });
        // A busy change alters no list, but the cards take the flag in update() to switch their
        // buttons.
        connect(m_model, &AppModel::isBusyChanged, this, [this] { refresh(); });
    }
    // The first show takes the profiles as they are: the reset to all profiles answers changes.
    if (const core_client::CoreState* state = m_model ? m_model->state().get() : nullptr) {
        // The profiles' names as every screen shows them.
        for (const ui::ShownName& name :
             ui::shownRecordNames(*state, ui::NamedRecord::agentProfile, &m_profileIDs)) {
            m_profileNames.append(name.text);
        }
    }
    {
        // Row 0 is "All profiles", so the profile at index 0 goes to row 1, and so on. The names
        // and ids are parallel lists and must stay the same length.
        const QSignalBlocker blocker(m_profile);
        for (qsizetype index = 0; index < m_profileIDs.size(); ++index) {
            m_profile->addItem(m_profileNames.at(index), m_profileIDs.at(index));
        }
    }
    // The filters of the last visit: the page is built afresh at each one. A profile that has
    // gone since is not kept.
    if (m_model) {
        const QString kind = m_model->pageMemory(jobsKindMemory).toString();
        const QString profile = m_model->pageMemory(jobsProfileMemory).toString();
        // Without the blockers each setCurrentIndex() would run its change handler, which saves
        // and redraws while only one of the two filters has been restored.
        const QSignalBlocker kindBlocker(m_kind);
        const QSignalBlocker profileBlocker(m_profile);
        // On a first visit the remembered text is empty and matches no kind, so the default of all
        // kinds stays.
        for (const JobKind known : jobKinds) {
            if (rawValue(known) == kind) {
                m_viewModel.filters.kind = known;
                m_kind->setCurrentIndex(m_kind->findData(kind));
            }
        }
        // A remembered "all" needs no branch of its own, since it is already the default. For a
        // profile that is no longer listed, the stored id stays in the page memory until a filter
        // is next changed.
        if (m_profileIDs.contains(profile)) {
            m_viewModel.filters.profileID = profile;
            m_profile->setCurrentIndex(m_profile->findData(profile));
        }
        // While the filter is on all profiles, this selection decides whether a scheduled task can
        // be created and for whom, so the button and its note must be redrawn.
        connect(m_model, &AppModel::selectedAccessProfileIDChanged, this, [this] { refresh(); });
    }
    refresh();
}

// The two values are written together from the view-model. Only the combo handlers call this, so a
// reset made by refreshProfiles() is not stored until the user next changes a filter.
void JobsView::rememberFilters()
{
    if (m_model) {
        m_model->setPageMemory(jobsKindMemory, rawValue(m_viewModel.filters.kind));
        m_model->setPageMemory(jobsProfileMemory, m_viewModel.filters.profileID);
    }
}

// A profile picked in the filter wins over the model's selected one. The result is empty when
// neither exists, which refresh() uses to disable the button and openScheduledTaskEditor() to
// refuse.
QString JobsView::scheduleProfileID() const
{
    if (m_viewModel.filters.profileID != allJobProfiles) {
        return m_viewModel.filters.profileID;
    }
    // Every profile is shown: the profile the sidebar shows is the one meant.
    const std::optional<core_client::AccessProfile> selected =
        m_model ? m_model->selectedAccessProfile() : std::nullopt;
    return selected ? QString::fromStdString(selected->id) : QString();
}

QString JobsView::subtitle() const
{
    return m_subtitle ? m_subtitle->text() : QString();
}

TaskEditorView* JobsView::taskEditor() const
{
    return m_taskEditor.data();
}

ScheduledTaskEditor* JobsView::scheduledTaskEditor() const
{
    return m_scheduledTaskEditor.data();
}

// The page context may supply its own clock; the system clock is used when it does not. The
// scheduled task editor is handed the same m_now, so both go by one time source.
JobsClock JobsView::now() const
{
    return m_now ? m_now() : std::chrono::system_clock::now();
}

void JobsView::openTaskEditor()
{
    // A press while an editor is still there does nothing, so no second sheet is stacked on the
    // first.
    if (!m_model || m_taskEditor) {
        return;
    }
    auto* editor = new TaskEditorView(m_model, this);
    m_taskEditor = editor;
    m_viewModel.showingCreateTask = true;
    // Connected before the sheet opens, so that no ending is missed. A QDialog emits finished both
    // when accepted and when rejected, so either way the flag is cleared.
    connect(editor, &QDialog::finished, this, [this] { m_viewModel.showingCreateTask = false; });
    ui::openSheet(editor);
}

void JobsView::openScheduledTaskEditor()
{
    // The profile is settled at the moment of the press; changing the filter later does not alter
    // the id given to an open editor.
    const QString profileID = scheduleProfileID();
    if (!m_model || m_scheduledTaskEditor || profileID.isEmpty()) {
        return;
    }
    auto* editor = new ScheduledTaskEditor(
        ScheduledTaskEditor::Options{m_model, std::nullopt, profileID, m_now}, this);
    m_scheduledTaskEditor = editor;
    m_viewModel.showingCreateScheduledTask = true;
    connect(editor, &QDialog::finished, this,
            [this] { m_viewModel.showingCreateScheduledTask = false; });
    ui::openSheet(editor);
}

// Rebuilds the profile rows after a state change. The caller must run refresh() afterwards,
// because the filter may be reset here and the handlers that would redraw are blocked.
void JobsView::refreshProfiles()
{
    QStringList ids;
    QStringList names;
    if (const core_client::CoreState* state = m_model ? m_model->state().get() : nullptr) {
        for (const ui::ShownName& name :
             ui::shownRecordNames(*state, ui::NamedRecord::agentProfile, &ids)) {
            names.append(name.text);
        }
    }
    // Most state changes leave the profiles alone, so the box is not rebuilt under the user's
    // hand. Names are compared too, so that a rename alone still updates the rows.
    if (ids == m_profileIDs && names == m_profileNames) {
        return;
    }
    // Must be worked out before m_profileIDs is overwritten on the next line; afterwards the two
    // would always be equal.
    const bool idsChanged = ids != m_profileIDs;
    m_profileIDs = ids;
    m_profileNames = names;
    QString& selected = m_viewModel.filters.profileID;
    // With "b" chosen and the ids going from a, b to just a, the filter falls back to all
    // profiles. After a mere rename the choice stays.
    if (idsChanged && selected != allJobProfiles && !ids.contains(selected)) {
        selected = allJobProfiles;
    }
    // clear() and the first addItem() both change the current row. Unblocked, the handler would
    // overwrite the filter that selected refers to, and the choice would be lost before the last
    // line could restore it.
    const QSignalBlocker blocker(m_profile);
    m_profile->clear();
    m_profile->addItem(QStringLiteral("All profiles"), allJobProfiles);
    for (qsizetype index = 0; index < ids.size(); ++index) {
        m_profile->addItem(names.at(index), ids.at(index));
    }
    // A chosen id that is still kept but no longer listed marks no row.
    m_profile->setCurrentIndex(m_profile->findData(selected));
}

// Redraws the whole page from one snapshot, one busy flag and one moment. It can be called at any
// time after construction has built the widgets, and it changes neither the filters nor the model.
void JobsView::refresh()
{
    // Holding the shared pointer to the end keeps the snapshot alive, and with it the record
    // pointers in the lists below and the indexes worked out from them.
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const bool busy = m_model && m_model->isBusy();
    const JobsFilters& filters = m_viewModel.filters;
    // Read once, so that the due list and the subtitle agree even if a run falls due while this
    // function is running.
    const JobsClock moment = now();

    const auto tasks = jobsTasks(state.get(), filters);
    const auto runs = jobsDueRuns(state.get(), filters, moment);
    const auto upcoming = jobsUpcoming(state.get(), filters);
    const auto finished = jobsFinished(state.get(), filters);
    if (m_subtitle) {
        m_subtitle->setText(jobsSubtitle(state.get(), filters, moment));
    }

    // True also when the filter is on all profiles but the model has a selected one. The button is
    // then enabled and the note hidden.
    const bool choseProfile = !scheduleProfileID().isEmpty();
    m_newScheduledTask->setEnabled(choseProfile);
    m_newScheduledTask->setToolTip(ui::plainToolTip(
        choseProfile
            ? QStringLiteral("Create a scheduled task for the selected agent profile.")
            : QStringLiteral("Select an agent profile before creating a scheduled task.")));
    m_scheduleNote->setVisible(!choseProfile);
    // The note's text is repeated as the button's description, so that a screen reader gives the
    // reason along with the disabled button.
    m_newScheduledTask->setAccessibleDescription(choseProfile ? QString() : m_scheduleNote->text());

    // The section of the kind that is filtered out is hidden whole. The finished section always
    // stays, since it holds both kinds and jobsFinished() has already filtered its content.
    m_taskSection->setVisible(filters.kind != JobKind::scheduled);
    m_runSection->setVisible(filters.kind != JobKind::oneOff);
    m_upcomingSection->setVisible(filters.kind != JobKind::oneOff);
    // Counts cover the full lists, not the cards drawn: with 73 tasks the section says 73 and
    // shows 50 cards.
    m_taskSection->setCount(static_cast<qint64>(tasks.size()));
    m_runSection->setCount(static_cast<qint64>(runs.size()));
    m_upcomingSection->setCount(static_cast<qint64>(upcoming.size()));
    m_noTasks->setVisible(tasks.empty());
    m_noRuns->setVisible(runs.empty());
    m_noUpcoming->setVisible(upcoming.empty());
    m_finishedSection->setCount(static_cast<qint64>(finished.size()));
    m_noFinished->setVisible(finished.empty());

    // The first 50 tasks, by record id, pointing back into the snapshot.
    QStringList taskIDs;
    // Runs parallel to taskIDs: entry i is the place in the snapshot of the task whose id is entry
    // i there. The loop reads state only when a task was found, so a null state is not
    // dereferenced.
    std::vector<std::size_t> taskIndexes;
    for (std::size_t shown = 0; shown < tasks.size() && shown < jobsTaskCardLimit; ++shown) {
        taskIDs.append(QString::fromStdString(tasks[shown]->id));
        taskIndexes.push_back(jobsIndexIn(state->tasks, tasks[shown]));
    }
    // The first function makes the card for an id, the second hands a card its current record.
    // Both capture local variables by reference, so they must not be kept after sync() returns.
    m_taskCards->sync(
        taskIDs,
        [this, &taskIDs](int index) -> QWidget* {
            // The binding ties the card to its id in the view-model's set, so a card made anew for
            // the same task opens as the user left it.
            return new TaskCard(m_model, setBinding(taskIDs.at(index), &m_viewModel.expandedTasks));
        },
        [&state, &taskIndexes, busy](QWidget* card, int index) {
            // The cast holds because this list's maker creates nothing but TaskCard.
            static_cast<TaskCard*>(card)->update(
                state, taskIndexes.at(static_cast<std::size_t>(index)), busy);
        });

    QStringList runIDs;
    std::vector<std::size_t> runIndexes;
    // Unlike the one-off queue, due runs have no card limit.
    for (const core_client::ScheduledTaskRun* run : runs) {
        runIDs.append(QString::fromStdString(run->id));
        runIndexes.push_back(jobsIndexIn(state->scheduledTaskRuns, run));
    }
    m_runCards->sync(
        runIDs,
        [this, &runIDs](int index) -> QWidget* {
            return new ScheduledRunCard(m_model,
                                        setBinding(runIDs.at(index), &m_viewModel.expandedRuns));
        },
        [&state, &runIndexes, busy](QWidget* card, int index) {
            static_cast<ScheduledRunCard*>(card)->update(
                state, runIndexes.at(static_cast<std::size_t>(index)), busy);
        });

    QStringList occurrenceIDs;
    std::vector<std::size_t> occurrenceIndexes;
    for (const core_client::ScheduledTaskOccurrence* occurrence : upcoming) {
        occurrenceIDs.append(QString::fromStdString(occurrence->id()));
        occurrenceIndexes.push_back(jobsIndexIn(state->scheduledTaskOccurrences, occurrence));
    }
    // Occurrence cards only display, so they get no model, no expansion binding and no busy flag.
    m_occurrenceCards->sync(
        occurrenceIDs, [](int) -> QWidget* { return new ScheduledOccurrenceCard; },
        [&state, &occurrenceIndexes](QWidget* card, int index) {
            static_cast<ScheduledOccurrenceCard*>(card)->update(
                state, occurrenceIndexes.at(static_cast<std::size_t>(index)));
        });

    // Finished tasks and runs: the same cards, whose buttons a finished status leaves disabled.
    QStringList finishedKeys;
    for (std::size_t shown = 0; shown < finished.size() && shown < jobsFinishedCardLimit; ++shown) {
        // The prefix in the key lets tasks and runs share one list: task 7 and run 7 become
        // "task:7" and "run:7" and get separate cards.
        finishedKeys.append(finished[shown].key());
    }
    m_finishedCards->sync(
        finishedKeys,
        [this, &finished](int index) -> QWidget* {
            const FinishedJob& job = finished.at(static_cast<std::size_t>(index));
            if (job.task) {
                // The binding uses the bare id and the same set as the queue above. A task
                // expanded there is therefore still expanded when it finishes and gets a new card
                // here.
                return new TaskCard(m_model, setBinding(QString::fromStdString(job.task->id),
                                                        &m_viewModel.expandedTasks));
            }
            return new ScheduledRunCard(m_model, setBinding(QString::fromStdString(job.run->id),
                                                            &m_viewModel.expandedRuns));
        },
        [&state, &finished, busy](QWidget* card, int index) {
            // The keys were added from the front of finished, so a card's index is also its
            // position in that list. The key's prefix settles the card's class when it is made,
            // which keeps the casts below in step with job.task.
            const FinishedJob& job = finished.at(static_cast<std::size_t>(index));
            if (job.task) {
                static_cast<TaskCard*>(card)->update(state, jobsIndexIn(state->tasks, job.task),
                                                     busy);
            } else {
                static_cast<ScheduledRunCard*>(card)->update(
                    state, jobsIndexIn(state->scheduledTaskRuns, job.run), busy);
            }
        });
}

} // namespace quorvel::app::operations
