#include "app/ui/CloseGuard.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>

#include "app/ui/Sheets.h"

namespace quorvel::app::ui {

namespace {

constexpr const char* guardProperty = "quorvelCloseGuard";

// The typed-changes check of a page's editor, as a child of the editor.
class EditorWatch final : public QObject
{
public:
    EditorWatch(QWidget* editor, std::function<bool()> hasChanges)
        : QObject(editor), m_editor(editor), m_hasChanges(std::move(hasChanges))
    {
        setObjectName(QStringLiteral("unsavedEditsWatch"));
    }

    bool holdsChanges() const { return m_editor->isVisible() && m_hasChanges && m_hasChanges(); }

private:
    QWidget* m_editor;
    std::function<bool()> m_hasChanges;
};

// The main window a sheet belongs to: the window of the widget it was opened over.
QWidget* ownerWindow(QDialog* sheet)
{
    QWidget* window = sheet;
    while (window->parentWidget()) {
        window = window->parentWidget()->window();
    }
    return window;
}

} // namespace

void CloseGuard::watchEditor(QWidget* editor, std::function<bool()> hasChanges)
{
    new EditorWatch(editor, std::move(hasChanges));
}

CloseGuard::Loss CloseGuard::lossOnQuit(const QWidget* window)
{
    Loss loss = Loss::nothing;
    // Sheets are children of the widgets they were opened over, so one walk finds them all.
    for (QObject* object : window->findChildren<QObject*>()) {
        if (auto* watch = dynamic_cast<EditorWatch*>(object)) {
            if (watch->holdsChanges()) {
                return Loss::typedChanges;
            }
        } else if (auto* guard = dynamic_cast<CloseGuard*>(object)) {
            if (!guard->m_sheet->isVisible() || !guard->mustAsk()) {
                continue;
            }
            if (guard->m_options.kind == Kind::unsavedChanges) {
                return Loss::typedChanges;
            }
            loss = Loss::secretShownOnce;
        }
    }
    return loss;
}

CloseGuard::CloseGuard(QDialog* sheet, Options options)
    : QObject(sheet), m_sheet(sheet), m_options(std::move(options))
{
    setObjectName(QStringLiteral("closeGuard"));
}

CloseGuard* CloseGuard::install(QDialog* sheet, Options options)
{
    auto* guard = new CloseGuard(sheet, std::move(options));
    sheet->installEventFilter(guard);
    sheet->setProperty(guardProperty, QVariant::fromValue<QObject*>(guard));
    return guard;
}

CloseGuard* CloseGuard::of(const QDialog* sheet)
{
    return dynamic_cast<CloseGuard*>(sheet->property(guardProperty).value<QObject*>());
}

QString CloseGuard::unsavedChangesTitle()
{
    return QStringLiteral("Discard your changes?");
}

Confirmation CloseGuard::discardQuestion(const QString& informativeText,
                                         const QString& confirmTitle)
{
    Confirmation confirmation;
    confirmation.title = unsavedChangesTitle();
    confirmation.text = confirmation.title;
    confirmation.informativeText = informativeText;
    confirmation.confirmTitle = confirmTitle;
    confirmation.destructive = true;
    return confirmation;
}

bool CloseGuard::busy() const
{
    return m_options.isBusy && m_options.isBusy();
}

bool CloseGuard::mustAsk() const
{
    if (m_options.kind == Kind::secretShownOnce) {
        return !m_options.holdsSecret || m_options.holdsSecret();
    }
    return m_options.hasChanges && m_options.hasChanges();
}

void CloseGuard::close()
{
    if (m_options.dismiss) {
        m_options.dismiss();
    } else {
        m_sheet->reject();
    }
}

void CloseGuard::requestClose()
{
    if (busy() || m_question) {
        return;
    }
    if (!mustAsk()) {
        close();
        return;
    }
    Confirmation confirmation;
    if (m_options.kind == Kind::secretShownOnce) {
        confirmation.title = QStringLiteral("Close without the %1?").arg(m_options.secretName);
        confirmation.informativeText =
            m_options.informativeText.isEmpty()
                ? QStringLiteral("The %1 cannot be shown again once this sheet is closed.")
                      .arg(m_options.secretName)
                : m_options.informativeText;
        confirmation.confirmTitle = QStringLiteral("Close");
    } else {
        confirmation =
            discardQuestion(m_options.informativeText.isEmpty()
                                ? QStringLiteral("What you typed here has not been saved.")
                                : m_options.informativeText,
                            QStringLiteral("Discard"));
    }
    confirmation.text = confirmation.title;
    // Drawn as destructive, so Cancel is the default answer and Return keeps the sheet.
    confirmation.destructive = true;
    QPointer<QWidget> focused = m_sheet->focusWidget();
    QPointer<QDialog> sheet = m_sheet;
    m_question = confirm(m_sheet, confirmation, this, [this, sheet, focused](bool confirmed) {
        if (!sheet) {
            return;
        }
        // The sheet may have started saving or been closed by the app meanwhile.
        if (confirmed && sheet->isVisible() && !busy()) {
            close();
            return;
        }
        // Back to where the owner was typing, not to the window under the sheet.
        if (sheet->isVisible()) {
            sheet->activateWindow();
            if (focused && focused->isVisible()) {
                focused->setFocus(Qt::OtherFocusReason);
            }
        }
    });
}

bool CloseGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_sheet) {
        return QObject::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Cancel)) {
            key->accept();
            requestClose();
            return true;
        }
        // The main window's Quit cannot be reached while its sheet is open (the sheet blocks
        // it): the sheet passes it on, and the main window asks before anything typed goes.
        if (key->matches(QKeySequence::Quit) ||
            key->keyCombination() == QKeyCombination(Qt::CTRL, Qt::Key_Q)) {
            key->accept();
            if (!busy() && !m_question) {
                if (QWidget* window = ownerWindow(m_sheet); window != m_sheet) {
                    window->close();
                }
            }
            return true;
        }
    } else if (event->type() == QEvent::Close) {
        // With nothing to ask and no way of its own to go, the sheet closes as any dialog does:
        // rejected from inside the close, so that a sheet deleted on close is deleted.
        if (!busy() && !m_question && !mustAsk() && !m_options.dismiss) {
            return false;
        }
        // The title bar's close button, or a close() from anywhere: the sheet stays until the
        // question is answered, and goes through the sheet's own way of dismissing.
        event->ignore();
        requestClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quorvel::app::ui
