#pragma once

// The sheet that creates a one-off task: a title, a description and an optional workspace. The
// fields start empty each time the sheet is made and are kept as typed; "Create" is enabled once
// the title holds more than white space, sends the title untrimmed and the description as typed
// (the model trims it), and closes the sheet only when the model reports success. While its own
// request runs, a further "Create" or a dismissal does nothing, so one press never makes two
// tasks. Return in the title creates; in the description it starts a new line, and Ctrl+Return
// creates. Escape, the close button and Cancel over typed text ask before the sheet closes.
//
// Threads: main thread only. The model outlives the sheet.

#include <QDialog>
#include <QPointer>
#include <QString>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::ui {
class InputHold;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

// The sheet's fields as typed; an empty workspace id means none.
struct NewTaskForm
{
    QString title;
    QString description;
    QString workspaceID;

    bool canCreate() const;

    friend bool operator==(const NewTaskForm&, const NewTaskForm&) = default;
};

class TaskEditorView final : public QDialog
{
public:
    explicit TaskEditorView(AppModel* model, QWidget* parent = nullptr);

    const NewTaskForm& form() const { return m_form; }
    bool isCreating() const { return m_creating; }

    QLineEdit* titleField() const { return m_title; }
    QPlainTextEdit* descriptionField() const { return m_description; }
    QComboBox* workspacePicker() const { return m_workspace; }
    // The profile the task is created under, by name.
    QLabel* profileLabel() const { return m_profile; }
    QPushButton* createButton() const { return m_create; }
    QPushButton* cancelButton() const { return m_cancel; }

    // The "Create" button's work.
    void create();

    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showWorkspaces();
    void fitDescription();

    QPointer<AppModel> m_model;
    NewTaskForm m_form;
    bool m_creating = false;
    QLineEdit* m_title;
    QPlainTextEdit* m_description;
    QComboBox* m_workspace;
    QLabel* m_profile;
    QPushButton* m_create;
    QPushButton* m_cancel;
    ui::InputHold* m_hold;
};

} // namespace quorvel::app::operations
