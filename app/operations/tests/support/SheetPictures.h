#pragma once

// Pictures of an operations page for the screenshot program: the window, dimmed under a sheet
// drawn where a sheet opens, and over the sheet what it raised itself (a question, a completion
// list), placed as on screen.

#include <QImage>

class QDialog;
class QWidget;

namespace quorvel::app::operations::testing {

QImage sheetPicture(QWidget& window, QWidget* sheet, QWidget* above = nullptr);

// The sheet with the question Escape in `field` raises over typed text, answered Cancel after.
QImage discardQuestionPicture(QWidget& window, QDialog* sheet, QWidget* field);

} // namespace quorvel::app::operations::testing
