#pragma once

// The sheet that creates a scheduled task (no task given) or edits one. Its form lives in a
// ScheduledTaskForm; the widgets only show it and hand the owner's edits to it. The form is
// loaded from the task each time the sheet is shown, and never follows the state afterwards;
// the workspaces offered do, and a save keeps the task switched on or off as the state has it.
// The profile is the task's, else the target given, else the sidebar's; it cannot be changed
// here. The first run is shown and typed on the clock of the task's zone (the one typed in the
// sheet, not this computer's), and a zone typed afterwards keeps the time typed. Saving sends
// the texts as typed and the start in UTC; the sheet closes only when the
// model reports success, and keeps every field otherwise. While its save runs a further press
// or a dismissal does nothing, so one press never creates two tasks. Escape, the close button and
// Cancel over unsaved edits ask before the sheet closes (ui::CloseGuard).
//
// Threads: main thread only. The model outlives the sheet.

#include <chrono>
#include <functional>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "app/operations/ScheduledTaskForm.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/OperationalRecords.h"

class QComboBox;
class QDateTimeEdit;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
class InputHold;
class TimeZoneField;
class ValueStepper;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

class ScheduledTaskEditor final : public QDialog
{
public:
    struct Options
    {
        AppModel* model = nullptr;
        std::optional<core_client::ScheduledTask> task;
        // The profile of a new task; none for the sidebar's.
        std::optional<QString> targetProfileID;
        // The moment a new task or an unreadable stored start begins at; the system clock when
        // empty.
        std::function<std::chrono::system_clock::time_point()> now;
    };

    explicit ScheduledTaskEditor(Options options, QWidget* parent = nullptr);
    ~ScheduledTaskEditor() override;

    const ScheduledTaskForm& form() const { return m_form; }
    const std::optional<core_client::ScheduledTask>& task() const { return m_options.task; }
    std::optional<core_client::AccessProfile> profile() const;
    bool isSaving() const { return m_saving; }

    QLabel* profileLabel() const { return m_profile; }
    QComboBox* workspacePicker() const { return m_workspace; }
    QLineEdit* titleField() const { return m_title; }
    QPlainTextEdit* promptField() const { return m_prompt; }
    QComboBox* repeatsPicker() const { return m_repeats; }
    ui::ValueStepper* intervalStepper() const { return m_interval; }
    QLabel* intervalLabel() const { return m_intervalLabel; }
    QComboBox* dayPicker() const { return m_weekday; }
    ui::ValueStepper* monthDayStepper() const { return m_monthDay; }
    QLabel* monthDayLabel() const { return m_monthDayLabel; }
    QLineEdit* ruleField() const { return m_customRule; }
    QDateTimeEdit* firstRunPicker() const { return m_firstRun; }
    QLineEdit* timezoneField() const;
    ui::TimeZoneField* timezonePicker() const { return m_timezone; }
    // What happens on a day the typed time does not exist; hidden when there is none.
    QLabel* skippedTimeNote() const { return m_skippedTime; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }

    // The save button's work.
    void submit();

    // Whether the form differs from what the sheet loaded, or a stepper holds a number typed and
    // not yet taken.
    bool hasEdits() const;

    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void load();
    void showForm();
    // The owner's granted workspaces, from the state installed now.
    void showWorkspaces();
    void redraw();
    void fitPrompt();

    Options m_options;
    QPointer<AppModel> m_model;
    ScheduledTaskForm m_form;
    std::optional<ScheduledTaskForm> m_loaded;
    bool m_saving = false;
    ui::InputHold* m_hold = nullptr;
    QFormLayout* m_layout;
    QLabel* m_profile;
    QComboBox* m_workspace;
    QLineEdit* m_title;
    QPlainTextEdit* m_prompt;
    QComboBox* m_repeats;
    QLabel* m_intervalLabel;
    ui::ValueStepper* m_interval;
    QComboBox* m_weekday;
    QLabel* m_monthDayLabel;
    ui::ValueStepper* m_monthDay;
    QLineEdit* m_customRule;
    QLabel* m_ruleHelp;
    QDateTimeEdit* m_firstRun;
    ui::TimeZoneField* m_timezone;
    QLabel* m_skippedTime;
    QDialogButtonBox* m_buttons;
    QPushButton* m_save;
    QPushButton* m_cancel;
};

} // namespace quorvel::app::operations
