#pragma once

// Sheets, confirmations and alerts: window-modal dialogs opened with open(), never exec(), so no
// nested event loop runs inside a coroutine. Results go to a callback that runs only while its
// context object lives. Every text is shown as plain text. When a confirmation or an alert closes,
// the focus goes back to where it was (returnFocusAfter()).
//
// Threads: main thread only.

#include <functional>

#include <QString>

class QDialog;
class QDialogButtonBox;
class QMessageBox;
class QObject;
class QRect;
class QSize;
class QWidget;

namespace quorvel::app::ui {

// How wide a window must be for a title bar to show `title` whole (bounded by the screen);
// confirmations and alerts are at least this wide.
int titleBarWidth(const QString& title);

// The room a window has on the screen it opens on: the screen's available geometry (without the
// desktop's panels) less the frame and title bar the window manager adds, which are not known
// before the window is shown.
QRect roomOnScreen(const QWidget* window);

// Gives a window that has not been shown yet the size it asks for where the screen has room for
// it, else as much as the screen has: on a small screen its title-bar buttons and its own buttons
// stay in reach (the window manager, or a dialog's parent, places a window that fits). Fixed-size
// windows stay fixed.
void fitToScreen(QWidget* window, QSize wanted);

// Makes the dialog a window-modal sheet that deletes itself when closed, and opens it.
void openSheet(QDialog* sheet);

// Tab reaches the buttons of `buttons` in the order they are drawn, each time `sheet` shows, right
// after `previous` when given. A button box left to itself can leave a button out of the Tab chain
// (the one drawn after the default) once it lays its buttons out in the platform's order.
void tabThroughButtonsAsDrawn(QDialog* sheet, QDialogButtonBox* buttons,
                              QWidget* previous = nullptr);

// Where a box about `window` opens: over the sheet (or the box) the owner is in when one is open
// over `window`, which blocks the window under it; else over `window` itself.
QWidget* frontmostOver(QWidget* window);

// Once `box` closes, the focus goes back to the widget that had it when the box opened (the field
// the owner was typing in, in the sheet the box was over), not to the window under the sheet.
// `field`, when given, takes it instead: the field the box is about.
void returnFocusAfter(QDialog* box, QWidget* field = nullptr);

struct Confirmation
{
    QString title;
    QString text;
    QString informativeText;
    // The title of the button that goes ahead (made from data: "&" is shown as written).
    QString confirmTitle;
    // The confirm button is drawn as destructive where the style can.
    bool destructive = false;
};

// Shows every text of the box (main, informative and detailed) as plain text with no live links.
// Call it again after setting a text the box had none of before.
void showTextsPlain(QMessageBox* box);

// Asks; `done` gets true when the owner confirmed, false when the sheet was cancelled or closed.
// Returns the open box (it deletes itself when it closes).
QMessageBox* confirm(QWidget* parent, const Confirmation& confirmation, QObject* context,
                     std::function<void(bool confirmed)> done);

// Tells; `done` (may be empty) runs when the owner dismissed it.
QMessageBox* alert(QWidget* parent, const QString& title, const QString& text, QObject* context,
                   std::function<void()> done = {});

} // namespace quorvel::app::ui
