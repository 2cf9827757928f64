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

class QPainter;
class QRectF;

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

// Green, orange and red are the system hues made dark or light enough to read as text on the
// palette's window and base colours (4.5:1, as WCAG AA asks of body text).
QColor semanticColor(SemanticColor color, const QPalette& palette);
QColor withOpacity(QColor color, qreal opacity);

// The keyboard focus on a widget that paints itself: a ring in the palette's highlight colour, as
// the switches draw theirs.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius, const QPalette& palette);

// The WCAG contrast ratio of two opaque colours, from 1 to 21.
qreal contrastRatio(const QColor& first, const QColor& second);
// The colour darkened (on a light background) or lightened (on a dark one), keeping its hue,
// until it reaches the ratio against the opaque background; unchanged when it already does.
QColor readableOn(const QColor& color, const QColor& background, qreal ratio = 4.5);

// The base font grown or shrunk to the style (headline is bold).
QFont textStyleFont(TextStyle style, const QFont& base);

// The font a server's tool name is drawn in wherever it shows: the system's fixed-width font, at
// the size and weight of `like`, where letters that pass for one another in a proportional font
// ("I" and "l") differ.
QFont toolNameFont(const QFont& like);

// A square pixmap of the symbol in the colour, for the device pixel ratio given. "chevron.right"
// and "arrow.right" are drawn here; other names come from the symbols bundled with the app
// (symbols/, drawn for Quorvel), then from the icon theme under a freedesktop name, and an
// unknown name draws an outlined circle.
QPixmap symbolPixmap(QStringView name, int size, const QColor& color, qreal devicePixelRatio = 1);

} // namespace quorvel::app::ui
