/*
 * Blocks input to one widget tree by filtering the whole application's events while held.
 * setHeld() installs or removes the filter and shows or hides the note with it. For each input
 * event eventFilter() asks isInScope() whether the receiver descends from the scope; if so the
 * event ends there, otherwise it goes on untouched.
 */
#include "app/ui/InputHold.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>

#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

InputHold::InputHold(QWidget* scope) : QObject(scope), m_scope(scope), m_note(plainLabel(QString()))
{
    setObjectName(QStringLiteral("inputHold"));
    m_note->setObjectName(QStringLiteral("savingNote"));
    m_note->setText(noteText());
    m_note->setWordWrap(true);
    setTextStyle(m_note, TextStyle::caption);
    setTextColor(m_note, SemanticColor::secondary);
    // Hidden explicitly, so that showing the scope does not show the note along with it.
    m_note->setVisible(false);
}

InputHold::~InputHold()
{
    if (m_held) {
        qApp->removeEventFilter(this);
    }
}

QString InputHold::noteText()
{
    return QStringLiteral("Saving\u2026 The fields take no input until the save ends.");
}

void InputHold::setHeld(bool held)
{
    if (held == m_held) {
        return;
    }
    m_held = held;
    // Every event of the application passes here while held, so the filter is there only then.
    if (held) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
    m_note->setVisible(held);
}

bool InputHold::isInScope(const QObject* object) const
{
    // Popups of the scope's fields (a picker's list) are windows of their own: parents, not
    // window boundaries, say whose they are.
    for (; object; object = object->parent()) {
        if (object == m_scope) {
            return true;
        }
    }
    return false;
}

bool InputHold::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
        if (isInScope(watched)) {
            if (event->type() == QEvent::KeyPress) {
                // Only the press beeps; the release and the other events of the same keystroke are
                // swallowed silently.
                QApplication::beep();
            }
            // Accepting matters for ShortcutOverride: it tells Qt not to fire the shortcut but to
            // send the key as an ordinary KeyPress, which is then swallowed here too.
            event->accept();
            return true;
        }
        return false;
    default:
        return false;
    }
}

} // namespace quorvel::app::ui
