/*
 * Puts together in one image what the screen shows as separate windows, since grabbing a widget
 * leaves out dialogs and popups that are windows of their own. One function paints the layers from
 * the bottom up; the other raises the discard question, has it painted, then turns it down.
 */
#include "app/operations/tests/support/SheetPictures.h"

#include <algorithm>

#include <QDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include "app/ui/CloseGuard.h"

namespace quorvel::app::operations::testing {

QImage sheetPicture(QWidget& window, QWidget* sheet, QWidget* above)
{
    QPixmap picture = window.grab();
    if (!sheet) {
        return picture.toImage();
    }
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
    // A 560 px sheet in a 1000 px window starts at x = 220; one wider than the window starts at 0.
    const QPoint origin(std::max(0, (window.width() - sheet->width()) / 2), 40);
    painter.drawPixmap(origin, sheet->grab());
    if (above && above->isVisible()) {
        // A question is centred on its sheet; a list hangs where it opened on the sheet.
        QPoint place = above->mapToGlobal(QPoint()) - sheet->mapToGlobal(QPoint()) + origin;
        if (above->isWindow() && above->parentWidget() == sheet) {
            place = origin + QPoint((sheet->width() - above->width()) / 2,
                                    std::max(0, (sheet->height() - above->height()) / 3));
        }
        painter.fillRect(QRect(origin, sheet->size()), QColor(0, 0, 0, 40));
        painter.drawPixmap(place, above->grab());
    }
    return picture.toImage();
}

QImage discardQuestionPicture(QWidget& window, QDialog* sheet, QWidget* field)
{
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Escape);
    QTest::qWait(300);
    // With no guard or no question, `question` is null and the picture shows the sheet alone.
    ui::CloseGuard* guard = ui::CloseGuard::of(sheet);
    QMessageBox* question = guard ? guard->question() : nullptr;
    QImage picture = sheetPicture(window, sheet, question);
    if (question) {
        question->reject();
        QTest::qWait(100);
    }
    return picture;
}

} // namespace quorvel::app::operations::testing
