#pragma once

// Pictures of an operations page for the screenshot program: the window, dimmed under a sheet
// drawn where a sheet opens, and over the sheet what it raised itself (a question, a completion
// list), placed as on screen.

#include <QImage>

class QWidget;

namespace quorvel::app::operations::testing {

QImage sheetPicture(QWidget& window, QWidget* sheet, QWidget* above = nullptr);

} // namespace quorvel::app::operations::testing
