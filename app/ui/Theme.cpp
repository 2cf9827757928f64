/*
 * Turns palette colours, base fonts and symbol names into what the widgets draw with. Status hues
 * pass through readableOn, which shifts their lightness until contrastRatio is high enough; the
 * other semantic colours come straight from the palette, some of them faded. symbolPixmap tries
 * its own shapes, then a bundled file, then the icon theme, then a circle, and shares its results
 * through the application's pixmap cache, except for theme icons.
 */
#include "app/ui/Theme.h"

#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

namespace quorvel::app::ui {

QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

// The 2-wide pen is centred on the edge of `rect`, so the ring reaches 1 beyond it; a caller
// painting at its widget's border must inset the rectangle by at least that much. The painter's
// state is restored afterwards.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius, const QPalette& palette)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(withOpacity(palette.color(QPalette::Active, QPalette::Highlight), 0.8), 2));
    painter.drawRoundedRect(rect, radius, radius);
    painter.restore();
}

namespace {

// Undoes the sRGB encoding of a channel from 0 to 1, since luminance is a weighted sum of linear
// light.
qreal linearChannel(qreal channel)
{
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored.
qreal relativeLuminance(const QColor& color)
{
    return 0.2126 * linearChannel(color.redF()) + 0.7152 * linearChannel(color.greenF()) +
           0.0722 * linearChannel(color.blueF());
}

// The status hues stay recognisable while they read as text on both backgrounds a page uses.
QColor readableStatusColor(const QColor& hue, const QPalette& palette)
{
    // The second pass starts from the first one's result, so a colour already fit for the window
    // moves again only if it fails on the base.
    return readableOn(readableOn(hue, palette.color(QPalette::Window)),
                      palette.color(QPalette::Base));
}

} // namespace

qreal contrastRatio(const QColor& first, const QColor& second)
{
    const qreal a = relativeLuminance(first);
    const qreal b = relativeLuminance(second);
    // Taking the larger luminance on top makes the order of the arguments irrelevant. Black and
    // white give 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// A colour that has to be shifted comes back opaque, whatever its alpha was; one that already
// passes is returned untouched.
QColor readableOn(const QColor& color, const QColor& background, qreal ratio)
{
    if (contrastRatio(color, background) >= ratio) {
        return color;
    }
    // Black and white are the ends: one of them always reads on the background.
    const bool darken = relativeLuminance(background) >= 0.18;
    // A grey has no hue and reports -1, which fromHslF accepts back.
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    color.getHslF(&hue, &saturation, &lightness);
    // Each step covers a hundredth of the way to black or white, and the first that passes wins,
    // so the colour moves little further than needed. From a lightness of 0.5, step 20 gives 0.4
    // when darkening and 0.6 when lightening.
    for (int step = 1; step <= 100; ++step) {
        const float shifted = darken ? lightness * (1.0f - step / 100.0f)
                                     : lightness + (1.0f - lightness) * (step / 100.0f);
        const QColor candidate = QColor::fromHslF(hue, saturation, shifted);
        if (contrastRatio(candidate, background) >= ratio) {
            return candidate;
        }
    }
    // At a luminance of 0.18 black reaches 0.23 / 0.05 = 4.6 and white 1.05 / 0.23 = 4.57, so the
    // end colour meets the default ratio on either side of the split. A higher ratio may stay out
    // of reach.
    return darken ? QColor(Qt::black) : QColor(Qt::white);
}

QColor semanticColor(SemanticColor color, const QPalette& palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    switch (color) {
    case SemanticColor::primary:
        return text;
    case SemanticColor::secondary:
        // The faded text colours are translucent and blend with whatever lies behind them.
        return withOpacity(text, 0.6);
    case SemanticColor::tertiary:
        return withOpacity(text, 0.3);
    case SemanticColor::quaternaryFill:
        return withOpacity(text, 0.08);
    case SemanticColor::separator:
        return withOpacity(text, 0.15);
    case SemanticColor::windowBackground:
        return palette.color(QPalette::Window);
    case SemanticColor::green:
        return readableStatusColor(QColor(52, 199, 89), palette);
    case SemanticColor::orange:
        return readableStatusColor(QColor(255, 149, 0), palette);
    case SemanticColor::red:
        return readableStatusColor(QColor(255, 59, 48), palette);
    }
    return text;
}

QFont textStyleFont(TextStyle style, const QFont& base)
{
    QFont font = base;
    // A font sized in pixels reports -1 points; the scaled styles then start from 10, while body
    // and headline keep the pixel size. With a 12-point base, caption is 10.2 and title 20.4.
    const qreal size = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    switch (style) {
    case TextStyle::caption:
        font.setPointSizeF(size * 0.85);
        break;
    case TextStyle::body:
        break;
    case TextStyle::headline:
        font.setWeight(QFont::DemiBold);
        break;
    case TextStyle::title:
        font.setPointSizeF(size * 1.7);
        break;
    case TextStyle::title2:
        font.setPointSizeF(size * 1.4);
        break;
    case TextStyle::largeTitle:
        font.setPointSizeF(size * 2.6);
        break;
    }
    return font;
}

QFont toolNameFont(const QFont& like)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A font is sized in either points or pixels, and the unused one reads -1, so the one in use
    // is copied.
    if (like.pointSizeF() > 0) {
        font.setPointSizeF(like.pointSizeF());
    } else if (like.pixelSize() > 0) {
        font.setPixelSize(like.pixelSize());
    }
    font.setWeight(like.weight());
    return font;
}

namespace {

QString freedesktopIconName(QStringView symbol)
{
    if (symbol == u"tray") {
        return QStringLiteral("mail-inbox");
    }
    if (symbol == u"checkmark.circle") {
        return QStringLiteral("emblem-ok");
    }
    if (symbol == u"folder") {
        return QStringLiteral("folder");
    }
    if (symbol == u"magnifyingglass") {
        return QStringLiteral("edit-find");
    }
    // Empty means there is no theme counterpart, which leads the caller to the circle.
    return {};
}

// The bundled symbols are drawn in black; the colour is laid over whatever they cover.
bool paintBundledSymbol(QPainter& painter, QStringView name, int size, const QColor& color)
{
    // Both failure returns come before anything is painted, so the caller can go on to the next
    // source with a clean pixmap.
    const QString path =
        QStringLiteral(":/quorvel/symbols/") + name.toString() + QStringLiteral(".svg");
    if (!QFile::exists(path)) {
        return false;
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return false;
    }
    renderer.render(&painter, QRectF(0, 0, size, size));
    // SourceIn keeps the drawn shape's alpha and takes the new colour: an edge pixel covered by
    // half, under a colour of alpha 0.6, ends at 0.3. The mode stays set on the painter, so
    // nothing more should be drawn with it.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(0, 0, size, size), color);
    return true;
}

} // namespace

// The key must name everything the drawing depends on; rgba64 includes alpha, so a faded symbol
// and an opaque one are kept apart.
QPixmap symbolPixmap(QStringView name, int size, const QColor& color, qreal devicePixelRatio)
{
    // Views draw the same few symbols again on every paint (a chevron on each row of a payload
    // tree), and reading and rendering a bundled symbol's file costs far more than the copy: each
    // is drawn once. A theme's icon is asked for each time, since the theme may change.
    const QString key = QStringLiteral("quorvel.symbol:") + name.toString() + QLatin1Char(':') +
                        QString::number(size) + QLatin1Char(':') +
                        QString::number(quint64(color.rgba64()), 16) + QLatin1Char(':') +
                        QString::number(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) {
        return cached;
    }
    // Size 16 at a ratio of 2 allocates 32 by 32 pixels, while the painter still works in 0 to 16.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's content is undefined, and recolouring a bundled symbol relies on alpha being
    // zero outside its shape.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, qMax(1.5, size / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    const qreal s = size;
    if (name == u"chevron.right") {
        QPainterPath path;
        path.moveTo(s * 0.38, s * 0.2);
        path.lineTo(s * 0.66, s * 0.5);
        path.lineTo(s * 0.38, s * 0.8);
        painter.drawPath(path);
    } else if (name == u"arrow.right") {
        QPainterPath path;
        path.moveTo(s * 0.18, s * 0.5);
        path.lineTo(s * 0.82, s * 0.5);
        path.moveTo(s * 0.56, s * 0.24);
        path.lineTo(s * 0.82, s * 0.5);
        path.lineTo(s * 0.56, s * 0.76);
        painter.drawPath(path);
    } else if (paintBundledSymbol(painter, name, size, color)) {
        // Drawn from the symbols bundled with the app.
    } else if (const QString themeName = freedesktopIconName(name);
               !themeName.isEmpty() && QIcon::hasThemeIcon(themeName)) {
        // A theme icon keeps its own colours, so `color` has no effect, and returning here
        // bypasses the cache.
        QIcon::fromTheme(themeName).paint(&painter, QRect(0, 0, size, size));
        return pixmap;
    } else {
        painter.drawEllipse(QRectF(s * 0.15, s * 0.15, s * 0.7, s * 0.7));
    }
    // Painting ends before the pixmap is shared with the cache. If the cache drops it later, the
    // next call draws it again.
    painter.end();
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

} // namespace quorvel::app::ui
