#pragma once

// The inline form in which the owner confirms completing or failing a task or a scheduled run,
// with an optional note or reason. It keeps no text of its own: the card that owns the pending
// action and its text shows them here (setAction(), setText() never read as edits) and hears
// every edit through the text handler. Return inserts a line break in the note; Ctrl+Return
// confirms, as the confirm button does. Nothing is validated or disabled here.
//
// Threads: main thread only.

#include <functional>

#include <QString>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quorvel::app::operations {

enum class JobAction
{
    complete,
    fail,
};

class JobActionEditor final : public QWidget
{
public:
    struct Handlers
    {
        std::function<void(const QString&)> textEdited;
        std::function<void()> cancel;
        std::function<void()> submit;
    };

    explicit JobActionEditor(Handlers handlers, QWidget* parent = nullptr);

    void setAction(JobAction action);
    JobAction action() const { return m_action; }
    // Shows the text as given; no edit is reported.
    void setText(const QString& text);
    QString text() const;

    QLabel* titleLabel() const { return m_title; }
    QPlainTextEdit* textField() const { return m_text; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* confirmButton() const { return m_confirm; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fitText();

    Handlers m_handlers;
    JobAction m_action = JobAction::complete;
    QLabel* m_title;
    QPlainTextEdit* m_text;
    QPushButton* m_cancel;
    QPushButton* m_confirm;
};

} // namespace quorvel::app::operations
