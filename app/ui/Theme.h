#pragma once

// The semantic colours, text styles and symbols the shared views are drawn with, mapped onto Qt:
// the label colours follow the palette's text colour at decreasing strength, the named system
// colours are fixed, and symbols are drawn as vector shapes so they follow the text colour.
//
// Threads: main thread only (fonts and palettes are GUI objects).

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QStringView>

namespace quorvel::app::ui {

enum class SemanticColor
{
    primary,
    secondary,
    tertiary,
    quaternaryFill,
    separator,
    windowBackground,
    green,
    orange,
    red,
};

enum class TextStyle
{
    caption,
    body,
    headline,
    title,
    title2,
    largeTitle,
};

QColor semanticColor(SemanticColor color, const QPalette& palette);
QColor withOpacity(QColor color, qreal opacity);

// The base font grown or shrunk to the style (headline is bold).
QFont textStyleFont(TextStyle style, const QFont& base);

// A square pixmap of the symbol in the colour, for the device pixel ratio given. "chevron.right"
// and "arrow.right" are drawn here; other names come from the symbols bundled with the app
// (symbols/, drawn for Quorvel), then from the icon theme under a freedesktop name, and an
// unknown name draws an outlined circle.
QPixmap symbolPixmap(QStringView name, int size, const QColor& color, qreal devicePixelRatio = 1);

} // namespace quorvel::app::ui
