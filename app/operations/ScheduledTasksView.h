#pragma once

// The scheduled tasks page: the tasks of the profile selected in the sidebar as cards kept by
// task id, each with its schedule in words. The Enabled switch shows the stored value only; a
// flip sends the task as drawn with the new value. The trash button removes a task at once.
// "New scheduled task" and "Edit" open the editor sheet. The page keeps no copy of the state.
// Cards are built as they scroll into view (a screenful ahead), and kept once built.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

class QPushButton;
class QScrollArea;

namespace quorvel::core_client {
struct ScheduledTask;
} // namespace quorvel::core_client

namespace quorvel::app::ui {
class ContentCard;
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class ScheduledTaskEditor;

class ScheduledTasksView final : public QWidget
{
public:
    explicit ScheduledTasksView(const ui::PageContext& context, QWidget* parent = nullptr);

    QPushButton* newTaskButton() const { return m_newTask; }
    // The open editor sheet, or null.
    ScheduledTaskEditor* editor() const;

    // Opens the editor for this task, or for a new one.
    void openEditor(const std::optional<core_client::ScheduledTask>& task);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    // Builds more cards when the built ones end less than a screenful below the visible part.
    void buildCardsInView();
    void scheduleBuildingCardsInView();

    QPointer<AppModel> m_model;
    std::function<std::chrono::system_clock::time_point()> m_now;
    QPushButton* m_newTask;
    ui::ContentCard* m_noProfileCard;
    ui::ContentCard* m_noTasksCard;
    ui::KeyedCardList* m_cards;
    QScrollArea* m_scrollArea = nullptr;
    // How many of the profile's tasks have cards, and how many it has.
    int m_builtCount = 0;
    int m_taskCount = 0;
    std::string m_listedProfileID;
    bool m_buildingScheduled = false;
    QPointer<ScheduledTaskEditor> m_editor;
};

} // namespace quorvel::app::operations
