#pragma once

// The jobs page: the one-off tasks that are ready or claimed, the scheduled runs that are due,
// the upcoming occurrences and the finished tasks and runs (with their notes and reasons, for as
// long as the core keeps them) of the installed state, narrowed by kind and agent profile, with the
// sheets that create a task and a scheduled task. The lists and the subtitle are computed again
// from the state, the filters and the wall clock at every redraw (each installed state, each
// change of the model's busy flag, each filter change); the page has no timer. Cards are kept by
// record id across installs and handed their new record each time; their expansion lives in the
// page's view-model.
//
// Threads: main thread only. The model outlives the page.

#include <chrono>
#include <functional>

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "app/operations/JobsModel.h"
#include "app/ui/PageContext.h"

class QComboBox;
class QDialog;
class QLabel;
class QPushButton;

namespace quorvel::app::ui {
class ContentCard;
class DashboardSection;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class ScheduledTaskEditor;
class TaskEditorView;

class JobsView final : public QWidget
{
public:
    explicit JobsView(const ui::PageContext& context, QWidget* parent = nullptr);

    const JobsViewModel& viewModel() const { return m_viewModel; }
    QComboBox* kindPicker() const { return m_kind; }
    QComboBox* profilePicker() const { return m_profile; }
    QPushButton* newTaskButton() const { return m_newTask; }
    QPushButton* newScheduledTaskButton() const { return m_newScheduledTask; }
    ui::DashboardSection* taskSection() const { return m_taskSection; }
    ui::DashboardSection* runSection() const { return m_runSection; }
    ui::DashboardSection* upcomingSection() const { return m_upcomingSection; }
    ui::DashboardSection* finishedSection() const { return m_finishedSection; }
    ui::KeyedCardList* taskCards() const { return m_taskCards; }
    ui::KeyedCardList* runCards() const { return m_runCards; }
    ui::KeyedCardList* occurrenceCards() const { return m_occurrenceCards; }
    // Keyed "task:<id>" and "run:<id>".
    ui::KeyedCardList* finishedCards() const { return m_finishedCards; }
    // The open sheets, or null.
    TaskEditorView* taskEditor() const;
    ScheduledTaskEditor* scheduledTaskEditor() const;
    QString subtitle() const;
    // Names the zone every time on the page is shown in.
    QLabel* zoneNote() const { return m_zoneNote; }
    // Says, while every profile is shown, why "New Scheduled Task" is greyed.
    QLabel* scheduleNote() const { return m_scheduleNote; }

    void openTaskEditor();
    void openScheduledTaskEditor();

private:
    void refresh();
    void refreshProfiles();
    // Keeps the filters in the model for the next visit.
    void rememberFilters();
    // The profile a new scheduled task is for: the filter's, else the sidebar's; empty for none.
    QString scheduleProfileID() const;
    JobsClock now() const;

    QPointer<AppModel> m_model;
    std::function<std::chrono::system_clock::time_point()> m_now;
    JobsViewModel m_viewModel;
    QStringList m_profileIDs;
    QStringList m_profileNames;
    QComboBox* m_kind;
    QComboBox* m_profile;
    QPushButton* m_newTask;
    QPushButton* m_newScheduledTask;
    QLabel* m_subtitle = nullptr;
    QLabel* m_zoneNote = nullptr;
    QLabel* m_scheduleNote = nullptr;
    ui::DashboardSection* m_taskSection;
    ui::DashboardSection* m_runSection;
    ui::DashboardSection* m_upcomingSection;
    ui::DashboardSection* m_finishedSection;
    ui::ContentCard* m_noTasks;
    ui::ContentCard* m_noRuns;
    ui::ContentCard* m_noUpcoming;
    ui::ContentCard* m_noFinished;
    ui::KeyedCardList* m_taskCards;
    ui::KeyedCardList* m_runCards;
    ui::KeyedCardList* m_occurrenceCards;
    ui::KeyedCardList* m_finishedCards;
    QPointer<TaskEditorView> m_taskEditor;
    QPointer<ScheduledTaskEditor> m_scheduledTaskEditor;
};

} // namespace quorvel::app::operations
