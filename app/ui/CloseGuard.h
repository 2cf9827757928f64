#pragma once

// The one rule for closing a sheet or an editor: Escape, the title bar's close button and the
// sheet's Cancel button all come here. A sheet with typed changes asks "Discard your changes?"
// (Cancel is the default answer) and closes only when the owner discards; a sheet that holds a
// secret shown only once asks every time. While the sheet is busy (saving), no way of closing does
// anything. What the sheet itself does to close programmatically (reject(), accept(), done()) is
// not guarded: those are the app's own decisions. Ctrl+Q in a guarded sheet asks the main window
// to quit, which asks first when anything typed would be lost (lossOnQuit()).
//
// The guard is an event filter on the sheet and a child of it. Threads: main thread only.

#include <functional>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

class QDialog;
class QWidget;

namespace quorvel::app::ui {

struct Confirmation;

class CloseGuard final : public QObject
{
public:
    enum class Kind
    {
        // Asks when hasChanges() says the owner typed something not saved.
        unsavedChanges,
        // Asks while holdsSecret() says the sheet shows a secret (always when it is empty): what
        // the sheet shows cannot be shown again.
        secretShownOnce,
    };

    struct Options
    {
        Kind kind = Kind::unsavedChanges;
        std::function<bool()> hasChanges = {};
        // For secretShownOnce: whether the secret is on the sheet now (a sheet that shows it only
        // after a step of its own); the sheet holds it from the start when empty.
        std::function<bool()> holdsSecret = {};
        // While true, Escape, the close button and Cancel do nothing.
        std::function<bool()> isBusy = {};
        // How the sheet goes once it may; the sheet's reject() when empty.
        std::function<void()> dismiss = {};
        // The question's second line; a general one when empty.
        QString informativeText = {};
        // For secretShownOnce: what the sheet calls the secret, in the question's title as in
        // its second line ("Close without the token?").
        QString secretName = QStringLiteral("token");
    };

    // Installs the guard on `sheet`; it lives as long as the sheet.
    static CloseGuard* install(QDialog* sheet, Options options);
    // The guard installed on `sheet`, if any.
    static CloseGuard* of(const QDialog* sheet);

    // What Escape, the close button and a Cancel button do.
    void requestClose();
    // The question while it is open.
    QMessageBox* question() const { return m_question; }

    // The texts of the questions, for the sheets that show them elsewhere.
    static QString unsavedChangesTitle();
    // "Discard your changes?" with `informativeText` and `confirmTitle`, drawn as destructive so
    // that Cancel is the default answer and Return keeps what was typed.
    static Confirmation discardQuestion(const QString& informativeText,
                                        const QString& confirmTitle);

    // What quitting would throw away inside `window` (its sheets and the editors on its pages):
    // typed changes in a shown sheet or a watched editor, or else a secret a shown sheet holds;
    // nothing when quitting loses nothing.
    enum class Loss
    {
        nothing,
        typedChanges,
        secretShownOnce,
    };
    static Loss lossOnQuit(const QWidget* window);
    // An editor on a page (no sheet of its own) that holds typed changes until they are saved:
    // quitting while it is shown and hasChanges() says so asks first. The watch lives as long as
    // the editor.
    static void watchEditor(QWidget* editor, std::function<bool()> hasChanges);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CloseGuard(QDialog* sheet, Options options);
    bool busy() const;
    bool mustAsk() const;
    void close();

    QDialog* m_sheet;
    Options m_options;
    QPointer<QMessageBox> m_question;
};

} // namespace quorvel::app::ui
