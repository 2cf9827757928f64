#include "app/ui/CloseGuard.h"

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QMessageBox>

#include "app/ui/Sheets.h"

namespace quorvel::app::ui {

namespace {

constexpr const char* guardProperty = "quorvelCloseGuard";

} // namespace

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

bool CloseGuard::busy() const
{
    return m_options.isBusy && m_options.isBusy();
}

bool CloseGuard::mustAsk() const
{
    if (m_options.kind == Kind::secretShownOnce) {
        return true;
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
        confirmation.title = QStringLiteral("Close without the token?");
        confirmation.informativeText =
            m_options.informativeText.isEmpty()
                ? QStringLiteral("The token cannot be shown again once this sheet is closed.")
                : m_options.informativeText;
        confirmation.confirmTitle = QStringLiteral("Close");
    } else {
        confirmation.title = unsavedChangesTitle();
        confirmation.informativeText =
            m_options.informativeText.isEmpty()
                ? QStringLiteral("What you typed here has not been saved.")
                : m_options.informativeText;
        confirmation.confirmTitle = QStringLiteral("Discard");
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
    } else if (event->type() == QEvent::Close) {
        // The title bar's close button, or a close() from anywhere: the sheet stays until the
        // question is answered, and goes through the sheet's own way of dismissing.
        event->ignore();
        requestClose();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace quorvel::app::ui
