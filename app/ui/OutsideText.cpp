#include "app/ui/OutsideText.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QTextLayout>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

namespace quorvel::app::ui {

namespace {

constexpr char16_t escapeOpen = u'\u27E6';
constexpr char16_t escapeClose = u'\u27E7';
constexpr char16_t ellipsis = u'\u2026';

void appendEscape(QString& out, char32_t codePoint)
{
    out.append(escapeOpen);
    out.append(QStringLiteral("U+"));
    out.append(QString::number(codePoint, 16).toUpper().rightJustified(4, QLatin1Char('0')));
    out.append(escapeClose);
}

// The code point at `index` and how many units it takes; an unpaired surrogate is itself.
char32_t codePointAt(QStringView text, qsizetype index, qsizetype& units)
{
    const char16_t c = text[index].unicode();
    if (QChar::isHighSurrogate(c) && index + 1 < text.size() &&
        QChar::isLowSurrogate(text[index + 1].unicode())) {
        units = 2;
        return QChar::surrogateToUcs4(c, text[index + 1].unicode());
    }
    units = 1;
    return c;
}

QString escaped(const QString& text, bool keepLineBreaks)
{
    // Most text needs nothing: it is copied only from the first character that does.
    qsizetype first = 0;
    for (; first < text.size(); ++first) {
        const char16_t c = text[first].unicode();
        if (c < 0x20 || c >= 0x7F) {
            if (keepLineBreaks && (c == u'\n' || c == u'\t')) {
                continue;
            }
            qsizetype units = 1;
            const char32_t codePoint = codePointAt(text, first, units);
            if (isEscapedCharacter(codePoint, keepLineBreaks) &&
                !(keepLineBreaks && c == u'\r' && first + 1 < text.size() &&
                  text[first + 1] == u'\n')) {
                break;
            }
            first += units - 1;
        }
    }
    if (first == text.size()) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 16);
    out.append(QStringView(text).left(first));
    for (qsizetype index = first; index < text.size();) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(text, index, units);
        const bool crlf = keepLineBreaks && codePoint == u'\r' && index + 1 < text.size() &&
                          text[index + 1] == u'\n';
        if (!crlf && isEscapedCharacter(codePoint, keepLineBreaks)) {
            appendEscape(out, codePoint);
        } else {
            out.append(QStringView(text).mid(index, units));
        }
        index += units;
    }
    return out;
}

const UNormalizer2* composing()
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    return U_FAILURE(status) ? nullptr : normalizer;
}

const UNormalizer2* compatibilityComposing()
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
    return U_FAILURE(status) ? nullptr : normalizer;
}

// The text in the normal form of `normalizer` (the text itself when ICU cannot tell).
QString normalized(QStringView text, const UNormalizer2* normalizer)
{
    if (!normalizer || text.isEmpty()) {
        return text.toString();
    }
    QString out(text.size() * 2 + 8, Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = unorm2_normalize(
            normalizer, reinterpret_cast<const UChar*>(text.utf16()),
            static_cast<int32_t>(text.size()), reinterpret_cast<UChar*>(out.data()),
            static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(length);
            continue;
        }
        if (U_FAILURE(status)) {
            return text.toString();
        }
        out.resize(length);
        return out;
    }
    return text.toString();
}

bool isSpaceSeparator(char32_t codePoint)
{
    return u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

// Symbols (not spaces, not ignorable) that fonts draw as nothing at all: the blank braille
// pattern and the musical null notehead.
bool drawsBlank(char32_t codePoint)
{
    return codePoint == 0x2800 || codePoint == 0x1D159;
}

std::atomic<GlyphCheck>& glyphCheck()
{
    static std::atomic<GlyphCheck> check{nullptr};
    return check;
}

// A mark drawn over or around the letter before it, taking no room of its own.
bool isCombiningMark(char32_t codePoint)
{
    const auto type = u_charType(static_cast<UChar32>(codePoint));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// More marks than this on one letter draw over the lines around it.
constexpr int stackedMarksLimit = 2;

struct BreakIteratorCloser
{
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// The grapheme boundary at or before `index` (`after`: at or after it).
qsizetype graphemeBoundary(QStringView text, qsizetype index, bool after)
{
    if (index <= 0 || index >= text.size()) {
        return std::clamp<qsizetype>(index, 0, text.size());
    }
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
        if (U_FAILURE(status)) {
            iterator.reset();
            return index;
        }
    }
    status = U_ZERO_ERROR;
    ubrk_setText(iterator.get(), reinterpret_cast<const UChar*>(text.utf16()),
                 static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        return index;
    }
    const auto at = static_cast<int32_t>(index);
    if (ubrk_isBoundary(iterator.get(), at)) {
        return index;
    }
    // ICU moves an offset inside a surrogate pair to the pair's start first: asked from one
    // unit beyond, the nearest boundary on the wanted side is found from anywhere.
    const int32_t boundary =
        after ? ubrk_following(iterator.get(), at - 1) : ubrk_preceding(iterator.get(), at + 1);
    return boundary == UBRK_DONE ? index : boundary;
}

struct SpoofCheckerCloser
{
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

USpoofChecker* spoofChecker()
{
    thread_local std::unique_ptr<USpoofChecker, SpoofCheckerCloser> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerCloser> made(uspoof_open(&status));
        if (U_FAILURE(status)) {
            return std::unique_ptr<USpoofChecker, SpoofCheckerCloser>();
        }
        // Latin with one other script, except the two whose letters pass for Latin ones.
        uspoof_setRestrictionLevel(made.get(), USPOOF_MODERATELY_RESTRICTIVE);
        uspoof_setChecks(made.get(), USPOOF_RESTRICTION_LEVEL | USPOOF_MIXED_NUMBERS, &status);
        return U_FAILURE(status) ? std::unique_ptr<USpoofChecker, SpoofCheckerCloser>()
                                 : std::move(made);
    }();
    return checker.get();
}

bool mixesScripts(QStringView name)
{
    USpoofChecker* checker = spoofChecker();
    if (!checker) {
        return false;
    }
    // Each word on its own: a folder named in one script holding a file named in another, or a
    // name with a Latin extension, mixes nothing.
    static const QRegularExpression separators(QStringLiteral("[/._\\- ]"));
    for (QStringView part : name.split(separators, Qt::SkipEmptyParts)) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t result = uspoof_check2(checker, reinterpret_cast<const UChar*>(part.utf16()),
                                             static_cast<int32_t>(part.size()), nullptr, &status);
        if (U_SUCCESS(status) && result != 0) {
            return true;
        }
    }
    return false;
}

QString skeleton(QStringView shown)
{
    // Characters that show nothing are left out first, as later revisions of the skeleton's
    // definition do: "no\u200Dtes.txt" passes for "notes.txt" as much as "n\u043Etes.txt" does.
    // Spaces that cannot be seen count as what they look like: a space at either end as none,
    // a run of spaces of any kind as one. Full-width and other compatibility letters count as
    // the letters they stand for.
    QString visible;
    for (qsizetype index = 0; index < shown.size(); ++index) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(shown, index, units);
        if (isSpaceSeparator(codePoint)) {
            if (!visible.isEmpty() && !visible.endsWith(QLatin1Char(' '))) {
                visible.append(QLatin1Char(' '));
            }
        } else if (!u_hasBinaryProperty(static_cast<UChar32>(codePoint),
                                        UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            visible.append(shown.mid(index, units));
        }
        index += units - 1;
    }
    if (visible.endsWith(QLatin1Char(' '))) {
        visible.chop(1);
    }
    visible = normalized(visible, compatibilityComposing());
    const QStringView name(visible);
    USpoofChecker* checker = spoofChecker();
    if (!checker) {
        return visible;
    }
    QString out(name.size() + 8, Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = uspoof_getSkeleton(
            checker, 0, reinterpret_cast<const UChar*>(name.utf16()),
            static_cast<int32_t>(name.size()), reinterpret_cast<UChar*>(out.data()),
            static_cast<int32_t>(out.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(length);
            continue;
        }
        if (U_FAILURE(status)) {
            return name.toString();
        }
        out.resize(length);
        return out;
    }
    return name.toString();
}

} // namespace

QString fromOutsideUtf8(std::string_view utf8)
{
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (utf8.starts_with(byteOrderMark)) {
        utf8.remove_prefix(byteOrderMark.size());
        return QChar(0xFEFF) + QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    }
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

bool isEscapedCharacter(char32_t codePoint, bool keepLineBreaks)
{
    if (keepLineBreaks && (codePoint == u'\n' || codePoint == u'\t')) {
        return false;
    }
    if (codePoint < 0x20 || codePoint == 0x7F) {
        return true;
    }
    if (codePoint < 0x7F) {
        return false;
    }
    if (codePoint == escapeOpen || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return true;
    }
    const auto c = static_cast<UChar32>(codePoint);
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
        return true;
    default:
        break;
    }
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
        u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) || drawsBlank(codePoint)) {
        return true;
    }
    const GlyphCheck check = glyphCheck().load(std::memory_order_relaxed);
    // Latin letters and the common punctuation are in every font the screens use.
    return check && codePoint >= 0x0250 && codePoint != escapeClose &&
           !isSpaceSeparator(codePoint) && !check(codePoint);
}

bool applicationFontDraws(char32_t codePoint)
{
    static QMutex mutex;
    static QHash<char32_t, bool> known;
    const QMutexLocker lock(&mutex);
    if (const auto found = known.constFind(codePoint); found != known.constEnd()) {
        return *found;
    }
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return true;
    }
    // Laid out as a label lays it out, with the fonts the system falls back on: a code point no
    // font has comes out as glyph 0, the box.
    QTextLayout layout(QString::fromUcs4(&codePoint, 1), QGuiApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    bool draws = false;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QList<quint32> glyphs = run.glyphIndexes();
        draws = !glyphs.isEmpty() && !glyphs.contains(0U);
        if (!draws) {
            break;
        }
    }
    // Bounded: a text of many code points no font has adds at most this many.
    if (known.size() < 65536) {
        known.insert(codePoint, draws);
    }
    return draws;
}

GlyphCheck setGlyphCheck(GlyphCheck check)
{
    return glyphCheck().exchange(check);
}

QString visibleText(const QString& text)
{
    return escaped(text, false);
}

QString visibleLookAlike(const QString& text)
{
    const QString shown = visibleName(text);
    QString out;
    out.reserve(shown.size() + 16);
    for (qsizetype index = 0; index < shown.size();) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(shown, index, units);
        const QStringView character = QStringView(shown).mid(index, units);
        index += units;
        if (codePoint < 0x80 || codePoint == escapeOpen || codePoint == escapeClose ||
            isCombiningMark(codePoint) || isSpaceSeparator(codePoint)) {
            out.append(character);
            continue;
        }
        // What the character reads as on its own: a Cyrillic "а" as "a", a full-width "Ａ" as
        // "A"; an accented letter keeps its accent and is left as it is.
        const QString key = skeleton(character);
        const bool passesForAscii =
            !key.isEmpty() && std::all_of(key.begin(), key.end(), [](QChar c) {
                const char16_t u = c.unicode();
                return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                       (u >= u'0' && u <= u'9');
            });
        if (passesForAscii) {
            appendEscape(out, codePoint);
        } else {
            out.append(character);
        }
    }
    return out;
}

QString visibleLines(const QString& text)
{
    return escaped(text, true);
}

QString visibleName(const QString& text)
{
    const QString shown = visibleText(text);
    // Most names need nothing more: inner single spaces and letters without marks.
    bool plain = !shown.startsWith(QLatin1Char(' ')) && !shown.endsWith(QLatin1Char(' ')) &&
                 !shown.contains(QStringLiteral("  "));
    for (qsizetype index = 0; plain && index < shown.size(); ++index) {
        plain = shown[index].unicode() < 0x0300 && shown[index].unicode() != 0x00A0;
    }
    if (plain) {
        return shown;
    }
    // Where the name's own text starts and ends: every space before or after it is shown.
    qsizetype textStart = 0;
    while (textStart < shown.size() && isSpaceSeparator(shown[textStart].unicode())) {
        ++textStart;
    }
    qsizetype textEnd = shown.size();
    while (textEnd > textStart && isSpaceSeparator(shown[textEnd - 1].unicode())) {
        --textEnd;
    }
    QString out;
    out.reserve(shown.size() + 16);
    char32_t previous = 0;
    for (qsizetype index = 0; index < shown.size();) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(shown, index, units);
        if (isSpaceSeparator(codePoint)) {
            const bool atEnd = index < textStart || index >= textEnd;
            if (codePoint != u' ' || atEnd || isSpaceSeparator(previous)) {
                appendEscape(out, codePoint);
            } else {
                out.append(QLatin1Char(' '));
            }
            previous = codePoint;
            index += units;
            continue;
        }
        if (!isCombiningMark(codePoint)) {
            out.append(QStringView(shown).mid(index, units));
            previous = codePoint;
            index += units;
            continue;
        }
        // A run of marks: shown as escapes when there are too many to read, or when the
        // composed form would fold them into the letter before them.
        const qsizetype runStart = index;
        int marks = 0;
        qsizetype runEnd = index;
        while (runEnd < shown.size()) {
            qsizetype markUnits = 1;
            const char32_t mark = codePointAt(shown, runEnd, markUnits);
            if (!isCombiningMark(mark)) {
                break;
            }
            ++marks;
            runEnd += markUnits;
        }
        bool escapeRun = marks > stackedMarksLimit;
        if (!escapeRun && previous != 0) {
            QString cluster;
            cluster.append(QString::fromUcs4(&previous, 1));
            const qsizetype baseLength = cluster.size();
            cluster.append(QStringView(shown).mid(runStart, runEnd - runStart));
            escapeRun = normalized(cluster, composing()) != cluster && cluster.size() > baseLength;
        }
        for (qsizetype at = runStart; at < runEnd;) {
            qsizetype markUnits = 1;
            const char32_t mark = codePointAt(shown, at, markUnits);
            if (escapeRun) {
                appendEscape(out, mark);
            } else {
                out.append(QStringView(shown).mid(at, markUnits));
            }
            at += markUnits;
        }
        previous = 0;
        index = runEnd;
    }
    return out;
}

QString isolatedPath(QStringView shown)
{
    if (!shown.contains(QLatin1Char('/'))) {
        return isolated(shown);
    }
    QString out;
    out.reserve(shown.size() + 16);
    out.append(QChar(leftToRightIsolate));
    bool first = true;
    for (QStringView part : shown.split(QLatin1Char('/'))) {
        if (!first) {
            out.append(QLatin1Char('/'));
        }
        first = false;
        if (!part.isEmpty()) {
            out.append(isolated(part));
        }
    }
    out.append(QChar(isolateEnd));
    return out;
}

QString withoutIsolates(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() < 0x2066 || c.unicode() > 0x2069) {
            out.append(c);
        }
    }
    return out;
}

QString embeddedPath(const QString& path)
{
    return isolatedPath(visibleName(path));
}

QString isolated(QStringView text)
{
    QString out;
    out.reserve(text.size() + 2);
    out.append(QChar(isolateStart));
    out.append(text);
    out.append(QChar(isolateEnd));
    return out;
}

QString embedded(const QString& text)
{
    return isolated(visibleText(text));
}

QString visibleSentence(const QString& sentence, const QStringList& values)
{
    const QString text = visibleText(sentence);
    // Longest first, so a value holding another is isolated whole.
    QStringList sorted;
    for (const QString& value : values) {
        if (!value.isEmpty()) {
            sorted.append(value);
        }
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // Where each value occurs in the escaped sentence, and how it shows there.
    struct Occurrence
    {
        qsizetype from;
        qsizetype length;
        QString shown;
    };
    std::vector<Occurrence> found;
    for (const QString& value : sorted) {
        const QString inSentence = visibleText(value);
        const QString shown = isolatedPath(visibleName(value));
        qsizetype from = 0;
        while ((from = text.indexOf(inSentence, from)) >= 0) {
            const qsizetype to = from + inSentence.size();
            const bool taken = std::any_of(found.begin(), found.end(), [&](const Occurrence& o) {
                return from < o.from + o.length && o.from < to;
            });
            if (!taken) {
                found.push_back({from, inSentence.size(), shown});
            }
            from = to;
        }
    }
    if (found.empty()) {
        return text;
    }
    std::sort(found.begin(), found.end(),
              [](const Occurrence& a, const Occurrence& b) { return a.from < b.from; });
    QString out;
    qsizetype at = 0;
    for (const Occurrence& occurrence : found) {
        out.append(QStringView(text).mid(at, occurrence.from - at));
        out.append(occurrence.shown);
        at = occurrence.from + occurrence.length;
    }
    out.append(QStringView(text).mid(at));
    return out;
}

QString jsonWithVisibleEscapes(QString json)
{
    qsizetype first = 0;
    for (; first < json.size(); ++first) {
        const char16_t c = json[first].unicode();
        if (c < 0x7F) {
            continue;
        }
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(json, first, units);
        if (codePoint == 0x7F || (codePoint != escapeOpen && isEscapedCharacter(codePoint, true))) {
            break;
        }
        first += units - 1;
    }
    if (first == json.size()) {
        return json;
    }
    QString out;
    out.reserve(json.size() + 64);
    out.append(QStringView(json).left(first));
    for (qsizetype index = first; index < json.size();) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(json, index, units);
        // The writer escapes the controls below U+0020, so a raw one is the layout's own line
        // break or indentation.
        if (codePoint >= 0x7F && codePoint != escapeOpen && isEscapedCharacter(codePoint, true)) {
            for (qsizetype unit = index; unit < index + units; ++unit) {
                out.append(QStringLiteral("\\u"));
                out.append(QString::number(json[unit].unicode(), 16).rightJustified(4, u'0'));
            }
        } else {
            out.append(QStringView(json).mid(index, units));
        }
        index += units;
    }
    return out;
}

bool carriesDirection(QStringView line)
{
    for (qsizetype index = 0; index < line.size(); ++index) {
        // Nothing below the Hebrew block is written right to left or sets a direction.
        if (line[index].unicode() < 0x0590) {
            continue;
        }
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(line, index, units);
        index += units - 1;
        switch (u_charDirection(static_cast<UChar32>(codePoint))) {
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
        case U_ARABIC_NUMBER:
        case U_LEFT_TO_RIGHT_EMBEDDING:
        case U_LEFT_TO_RIGHT_OVERRIDE:
        case U_RIGHT_TO_LEFT_EMBEDDING:
        case U_RIGHT_TO_LEFT_OVERRIDE:
        case U_POP_DIRECTIONAL_FORMAT:
        case U_LEFT_TO_RIGHT_ISOLATE:
        case U_RIGHT_TO_LEFT_ISOLATE:
        case U_FIRST_STRONG_ISOLATE:
        case U_POP_DIRECTIONAL_ISOLATE:
            return true;
        default:
            break;
        }
    }
    return false;
}

namespace {

using Range = std::pair<qsizetype, qsizetype>; // [first, second)

// What a cut of `name` must leave: each ".." of the path, with the slashes beside it, and for
// each neighbour the place where the two differ (the first and last units between their common
// start and their common end; beside that place when one only lacks units the other has).
std::vector<Range> keptRanges(QStringView name, const QStringList& neighbours)
{
    std::vector<Range> kept;
    // Each escape whole: a cut that took "⟦U+202E⟧" out would show a name that turns its end
    // around as a plain one.
    for (qsizetype opened = name.indexOf(QChar(escapeOpen)); opened >= 0;
         opened = name.indexOf(QChar(escapeOpen), opened + 1)) {
        const qsizetype closed = name.indexOf(QChar(escapeClose), opened);
        if (closed < 0) {
            break;
        }
        kept.emplace_back(opened, closed + 1);
    }
    qsizetype start = 0;
    while (start <= name.size()) {
        qsizetype end = name.indexOf(QLatin1Char('/'), start);
        if (end < 0) {
            end = name.size();
        }
        if (name.mid(start, end - start) == u"..") {
            kept.emplace_back(std::max<qsizetype>(0, start - 1), std::min(name.size(), end + 1));
        }
        start = end + 1;
    }
    for (const QString& neighbour : neighbours) {
        if (neighbour == name || neighbour.isEmpty()) {
            continue;
        }
        const qsizetype shorter = std::min(name.size(), neighbour.size());
        qsizetype prefix = 0;
        while (prefix < shorter && name[prefix] == neighbour[prefix]) {
            ++prefix;
        }
        qsizetype suffix = 0;
        while (suffix < shorter - prefix &&
               name[name.size() - 1 - suffix] == neighbour[neighbour.size() - 1 - suffix]) {
            ++suffix;
        }
        const qsizetype end = name.size() - suffix;
        if (end > prefix) {
            // The first and the last unit that differ: while both show, the two names cannot
            // show alike however each is cut (a cut of one lands where the other shows a
            // letter), so the middle of a long difference may still give way.
            kept.emplace_back(prefix, prefix + 1);
            kept.emplace_back(end - 1, end);
        } else {
            kept.emplace_back(std::max<qsizetype>(0, prefix - 1),
                              std::min(name.size(), prefix + 1));
        }
    }
    return kept;
}

// The cut widened so that it neither splits a character as a user sees it nor an escape
// ("⟦U+0020⟧") written for one.
Range widenedCut(QStringView name, Range cut)
{
    qsizetype first = graphemeBoundary(name, cut.first, false);
    qsizetype last = graphemeBoundary(name, cut.second, true);
    const qsizetype opened = first > 0 ? name.lastIndexOf(QChar(escapeOpen), first - 1) : -1;
    if (opened >= 0) {
        const qsizetype closed = name.indexOf(QChar(escapeClose), opened);
        if (closed >= first) {
            first = opened;
        }
    }
    const qsizetype openedBefore = last > 0 ? name.lastIndexOf(QChar(escapeOpen), last - 1) : -1;
    if (openedBefore >= 0) {
        const qsizetype closed = name.indexOf(QChar(escapeClose), openedBefore);
        if (closed >= last) {
            last = closed + 1;
        }
    }
    return {first, std::min(last, name.size())};
}

// The cut of `remove` units (or a little more) nearest `ideal` among [low, high] that leaves
// every kept range and, when `keepEnd`, the last unit; none when there is none.
std::optional<Range> safeCut(QStringView name, qsizetype remove, qsizetype ideal, qsizetype low,
                             qsizetype high, const std::vector<Range>& kept)
{
    if (high < low) {
        return std::nullopt;
    }
    ideal = std::clamp(ideal, low, high);
    for (qsizetype step = 0; step <= std::max(ideal - low, high - ideal); ++step) {
        const std::array<qsizetype, 2> tried{ideal - step, ideal + step};
        for (std::size_t which = 0; which < (step == 0 ? 1U : 2U); ++which) {
            const qsizetype first = tried[which];
            if (first < low || first > high) {
                continue;
            }
            const Range cut = widenedCut(name, {first, first + remove});
            if (cut.second >= name.size() || cut.first >= cut.second) {
                continue;
            }
            const bool hides = std::any_of(kept.begin(), kept.end(), [&](const Range& range) {
                return cut.first < range.second && range.first < cut.second;
            });
            if (!hides) {
                return cut;
            }
        }
    }
    return std::nullopt;
}

} // namespace

QString shortenedName(QStringView name, qsizetype length, const QStringList& neighbours)
{
    if (length >= name.size()) {
        return name.toString();
    }
    length = std::max<qsizetype>(length, 1);
    // The units a cut takes out; "…" stands in for them.
    const qsizetype remove = name.size() - length + 1;
    const std::vector<Range> kept = keptRanges(name, neighbours);
    // The folder part gives way first (the slash before the last name stays), in its middle,
    // so that both ends of the path show; a slash at the very end belongs to the last name.
    const qsizetype slash =
        name.size() > 1 ? name.lastIndexOf(QLatin1Char('/'), name.size() - 2) : -1;
    std::optional<Range> cut;
    if (slash > 0 && slash >= remove) {
        const qsizetype keep = slash - remove;
        cut = safeCut(name, remove, keep / 2, 0, slash - remove, kept);
    }
    if (!cut) {
        // Then the middle of the whole name, the end given the larger half: the last name's
        // end shows.
        const qsizetype lastName = name.size() - slash - 1;
        const qsizetype tail =
            std::max<qsizetype>(1, std::min(lastName, length - 1 - (length - 1) / 2));
        cut = safeCut(name, remove, (length - 1) / 2, 0, name.size() - remove - tail, kept);
    }
    if (!cut) {
        // No cut leaves what must show: the name whole, for the caller to wrap.
        return name.toString();
    }
    return name.left(cut->first).toString() + QChar(ellipsis) + name.mid(cut->second).toString();
}

QString elidedName(const QString& name, const QFontMetrics& metrics, int width,
                   const QStringList& neighbours)
{
    if (metrics.horizontalAdvance(name) <= width) {
        return name;
    }
    qsizetype low = 0;
    // No more characters fit than the width takes of the narrowest ones; the bound keeps the
    // search short for a long text.
    const int narrowest = std::max(1, metrics.horizontalAdvance(QLatin1Char('.')) / 2);
    qsizetype high = std::min<qsizetype>(name.size() - 1, width / narrowest + 2);
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        // A length too short for any cut that keeps what must show gives the name whole: the
        // cut that fits, if any, is longer.
        const QString cut = shortenedName(name, middle, neighbours);
        if (cut.size() >= name.size() || metrics.horizontalAdvance(cut) <= width) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return shortenedName(name, low, neighbours);
}

namespace {

QStringList ownWarnings(QStringView name)
{
    QStringList warnings;
    for (qsizetype index = 0; index < name.size(); ++index) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(name, index, units);
        if (codePoint != escapeOpen && isEscapedCharacter(codePoint)) {
            warnings.append(QStringLiteral("It holds characters that do not show as they are, "
                                           "marked \u27E6U+\u2026\u27E7."));
            break;
        }
        index += units - 1;
    }
    bool hiddenSpace = false;
    bool stacked = false;
    char32_t previous = 0;
    int marks = 0;
    for (qsizetype index = 0; index < name.size(); ++index) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(name, index, units);
        if (isSpaceSeparator(codePoint)) {
            hiddenSpace = hiddenSpace || codePoint != u' ' || index == 0 ||
                          index + units == name.size() || isSpaceSeparator(previous);
        }
        marks = isCombiningMark(codePoint) ? marks + 1 : 0;
        stacked = stacked || marks > stackedMarksLimit;
        previous = codePoint;
        index += units - 1;
    }
    for (QStringView part : name.split(QLatin1Char('/'))) {
        if (part == u"..") {
            warnings.append(QStringLiteral("It climbs out of a folder with \u201C..\u201D."));
            break;
        }
    }
    if (hiddenSpace) {
        warnings.append(QStringLiteral("It has spaces that do not show (at an end, doubled, or "
                                       "not plain spaces), marked ⟦U+…⟧."));
    }
    if (stacked) {
        warnings.append(QStringLiteral("It stacks several accents on one letter."));
    }
    const QString composed = normalized(name, composing());
    if (composed != name) {
        warnings.append(QStringLiteral("Its accents are written apart from their letters, "
                                       "marked ⟦U+…⟧; the same name written "
                                       "the usual way is another name."));
    }
    if (normalized(composed, compatibilityComposing()) != composed) {
        warnings.append(QStringLiteral("It uses full-width or other look-alike forms of letters "
                                       "or digits."));
    }
    if (mixesScripts(name)) {
        warnings.append(
            QStringLiteral("It mixes writing systems, so letters that look alike may differ."));
    }
    bool rightToLeft = false;
    bool leftToRight = false;
    for (qsizetype index = 0; index < name.size(); ++index) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(name, index, units);
        switch (u_charDirection(static_cast<UChar32>(codePoint))) {
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
            rightToLeft = true;
            break;
        case U_LEFT_TO_RIGHT:
            leftToRight = true;
            break;
        default:
            break;
        }
        index += units - 1;
    }
    if (rightToLeft && leftToRight) {
        warnings.append(QStringLiteral("It mixes names written right to left and left to right; "
                                       "each part shows in its place from left to right."));
    }
    return warnings;
}

// The code points of `text` as "U+XXXX", at most a few, or "nothing".
QString codePointsNamed(QStringView text)
{
    QStringList named;
    qsizetype index = 0;
    for (; index < text.size() && named.size() < 4; ++index) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(text, index, units);
        named.append(QStringLiteral("U+") +
                     QString::number(codePoint, 16).toUpper().rightJustified(4, QLatin1Char('0')));
        index += units - 1;
    }
    if (named.isEmpty()) {
        return QStringLiteral("nothing");
    }
    return named.join(QLatin1Char(' ')) +
           (index < text.size() ? QStringLiteral(" \u2026") : QString());
}

// The neighbour quoted, and where the two differ named by code points: the characters look
// alike on screen, their numbers do not.
QString lookAlikeWarning(const QString& name, const QString& neighbour)
{
    qsizetype prefix = 0;
    const qsizetype shorter = std::min(name.size(), neighbour.size());
    while (prefix < shorter && name[prefix] == neighbour[prefix]) {
        ++prefix;
    }
    if (prefix > 0 && name[prefix - 1].isHighSurrogate()) {
        --prefix;
    }
    qsizetype suffix = 0;
    while (suffix < shorter - prefix &&
           name[name.size() - 1 - suffix] == neighbour[neighbour.size() - 1 - suffix]) {
        ++suffix;
    }
    if (suffix > 0 && name[name.size() - suffix].isLowSurrogate()) {
        --suffix;
    }
    return QStringLiteral("It looks like %1, another name here; where this one has %2, that one "
                          "has %3.")
        .arg(QChar(u'\u201C') + isolated(visibleName(neighbour)) + QChar(u'\u201D'),
             codePointsNamed(QStringView(name).mid(prefix, name.size() - suffix - prefix)),
             codePointsNamed(
                 QStringView(neighbour).mid(prefix, neighbour.size() - suffix - prefix)));
}

std::optional<QString> joinedWarnings(const QStringList& warnings)
{
    if (warnings.isEmpty()) {
        return std::nullopt;
    }
    return warnings.join(QLatin1Char(' '));
}

} // namespace

std::optional<QString> nameWarning(QStringView name, const QStringList& neighbours)
{
    QStringList warnings = ownWarnings(name);
    if (!neighbours.isEmpty()) {
        const QString own = skeleton(name);
        for (const QString& neighbour : neighbours) {
            if (neighbour != name && skeleton(neighbour) == own) {
                warnings.append(lookAlikeWarning(name.toString(), neighbour));
                break;
            }
        }
    }
    return joinedWarnings(warnings);
}

bool isPlainToolName(QStringView name)
{
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
               u == u'_' || u == u'.' || u == u'-';
    });
}

namespace {

std::optional<QString> withToolCharacters(QStringView name, std::optional<QString> warning)
{
    if (isPlainToolName(name)) {
        return warning;
    }
    QString text = QStringLiteral("Its name holds characters other than A\u2013Z, a\u2013z, "
                                  "0\u20139, \u201C_\u201D, \u201C.\u201D and \u201C-\u201D; "
                                  "read it as the quoted name shown.");
    if (warning) {
        text += QLatin1Char(' ') + *warning;
    }
    return text;
}

} // namespace

std::optional<QString> toolNameWarning(QStringView name, const QStringList& neighbours)
{
    return withToolCharacters(name, nameWarning(name, neighbours));
}

std::vector<std::optional<QString>> toolNameWarnings(const QStringList& names)
{
    std::vector<std::optional<QString>> warnings = nameWarnings(names);
    for (qsizetype index = 0; index < names.size(); ++index) {
        auto& warning = warnings[static_cast<std::size_t>(index)];
        warning = withToolCharacters(names[index], std::move(warning));
    }
    return warnings;
}

QString quotedToolName(const QString& name)
{
    return QChar(u'\u201C') + isolated(visibleName(name)) + QChar(u'\u201D');
}

QString lookAlikeKey(QStringView name)
{
    return skeleton(name);
}

std::vector<std::optional<QString>> nameWarnings(const QStringList& names)
{
    QHash<QString, QList<qsizetype>> bySkeleton;
    std::vector<QString> skeletons;
    skeletons.reserve(static_cast<std::size_t>(names.size()));
    for (qsizetype index = 0; index < names.size(); ++index) {
        skeletons.push_back(skeleton(names[index]));
        bySkeleton[skeletons.back()].append(index);
    }
    std::vector<std::optional<QString>> warnings;
    warnings.reserve(skeletons.size());
    for (qsizetype index = 0; index < names.size(); ++index) {
        QStringList own = ownWarnings(names[index]);
        for (qsizetype other : bySkeleton.value(skeletons[static_cast<std::size_t>(index)])) {
            if (names[other] != names[index]) {
                own.append(lookAlikeWarning(names[index], names[other]));
                break;
            }
        }
        warnings.push_back(joinedWarnings(own));
    }
    return warnings;
}

} // namespace quorvel::app::ui
