#pragma once

// Small building blocks of every screen: plain-text labels, colour and font roles, symbol images,
// escaped tooltips and button titles made from data.
//
// Threads: main thread only.

#include <optional>

#include <QColor>
#include <QString>
#include <QStringView>

#include "app/ui/DisplayHelpers.h"
#include "app/ui/Theme.h"

class QComboBox;
class QLabel;
class QWidget;

namespace quorvel::app::ui {

// A label that shows its text as plain text, whatever it holds.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
void setTextColor(QWidget* widget, SemanticColor color);
// The orange caption under a name that says what the owner should check of it; hidden until
// showNameWarning() gives it a warning.
QLabel* nameWarningLabel(const QString& objectName, QWidget* parent = nullptr);
// "Check the name: …" for a warning (shown), else nothing (hidden).
void showNameWarning(QLabel* label, const std::optional<QString>& warning);
// A choice of a picker named by one of the owner's records (shownRecordNames()): its shown
// name, with what to check of the name in its tooltip.
void addNamedItem(QComboBox* picker, const ShownName& name, const QString& id);
void setTextStyle(QWidget* widget, TextStyle style, bool semibold = false);
// A label showing the symbol at the size in the colour, centred in a frame `frameWidth` wide
// (0: the symbol's own width).
QLabel* symbolLabel(QStringView symbol, int size, SemanticColor color, int frameWidth = 0,
                    QWidget* parent = nullptr);
void setSymbol(QLabel* label, QStringView symbol, int size, const QColor& color);
// Tooltips are rich text when they look like it; this shows the text exactly as written.
QString plainToolTip(const QString& text);
// A button or action title that shows the text as written: every "&" doubled, so that data never
// makes a mnemonic.
QString buttonTitle(const QString& text);

} // namespace quorvel::app::ui
