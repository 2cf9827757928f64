#pragma once

// The one rule for what the owner types while a sheet saves: the sheet takes no input (keys,
// clicks, wheel, drops, shortcuts) until the save ends, and says so in a note, so that nothing is
// typed into a form whose values have already been sent and would go with the sheet when the save
// succeeds. A save can wait minutes behind another operation: the note stays as long as it does.
// A failed save gives the fields back as they were sent. Escape and the close button stay with the
// sheet's close guard, which does nothing while the sheet is busy.
//
// A page's own form (a name field and its "Create") follows the same rule with the form's box as
// the scope: the rest of the page stays live, and a second press while the first create runs
// lands on nothing instead of creating twice.
//
// The hold is a child of its scope. Threads: main thread only.

#include <QObject>

class QLabel;
class QWidget;

namespace quorvel::app::ui {

class InputHold final : public QObject
{
public:
    // `scope` is a sheet, or the box of a page's form.
    explicit InputHold(QWidget* scope);
    ~InputHold() override;

    // The note that says input waits; hidden while nothing is held. The scope places it, near
    // its buttons.
    QLabel* note() const { return m_note; }

    // Holds input from the press that starts a save to the save's end.
    void setHeld(bool held);
    bool isHeld() const { return m_held; }

    static QString noteText();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool isInScope(const QObject* object) const;

    QWidget* m_scope;
    QLabel* m_note;
    bool m_held = false;
};

} // namespace quorvel::app::ui
