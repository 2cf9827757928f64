#include "app/ui/OutsideText.h"

#include <algorithm>
#include <memory>

#include <QFontMetrics>
#include <QHash>
#include <QRegularExpression>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

namespace quorvel::app::ui {

namespace {

constexpr char16_t escapeOpen = u'\u27E8';
constexpr char16_t escapeClose = u'\u27E9';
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

// The text with `keep` units of its start and end: "ab…yz".
QString middleCut(QStringView text, qsizetype keep)
{
    if (keep >= text.size()) {
        return text.toString();
    }
    keep = std::max<qsizetype>(keep, 0);
    // The end is what tells one name from the next ("….pem"): it gets the larger half.
    const qsizetype head = graphemeBoundary(text, keep / 2, false);
    const qsizetype tail = graphemeBoundary(text, text.size() - (keep - keep / 2), true);
    return text.left(head).toString() + QChar(ellipsis) + text.mid(tail).toString();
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
    QString visible;
    for (qsizetype index = 0; index < shown.size(); ++index) {
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(shown, index, units);
        if (!u_hasBinaryProperty(static_cast<UChar32>(codePoint),
                                 UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            visible.append(shown.mid(index, units));
        }
        index += units - 1;
    }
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
        return true;
    default:
        break;
    }
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR);
}

QString visibleText(const QString& text)
{
    return escaped(text, false);
}

QString visibleLines(const QString& text)
{
    return escaped(text, true);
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
    QString out = visibleText(sentence);
    // Longest first, so a value holding another is isolated whole.
    QStringList shown;
    for (const QString& value : values) {
        if (!value.isEmpty()) {
            shown.append(visibleText(value));
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& value : shown) {
        qsizetype from = 0;
        while ((from = out.indexOf(value, from)) >= 0) {
            // Inside an isolate already made: left as it is.
            const qsizetype opened = out.lastIndexOf(QChar(isolateStart), from);
            const qsizetype closed = out.lastIndexOf(QChar(isolateEnd), from);
            if (opened >= 0 && opened > closed) {
                from += value.size();
                continue;
            }
            out.insert(from + value.size(), QChar(isolateEnd));
            out.insert(from, QChar(isolateStart));
            from += value.size() + 2;
        }
    }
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

QString shortenedName(QStringView name, qsizetype length)
{
    if (length >= name.size()) {
        return name.toString();
    }
    // The last name, with the slash before it; a slash at the very end belongs to it.
    qsizetype slash = name.size() > 1 ? name.lastIndexOf(QLatin1Char('/'), name.size() - 2) : -1;
    const QStringView last = slash >= 0 ? name.mid(slash) : name;
    const QStringView folder = slash >= 0 ? name.left(slash) : QStringView();
    if (!folder.isEmpty() && length >= last.size() + 3) {
        return middleCut(folder, length - last.size() - 1) + last.toString();
    }
    // No folder part, or no room for it: the last name's middle gives way.
    return middleCut(last, length - 1);
}

QString elidedName(const QString& name, const QFontMetrics& metrics, int width)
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
        if (metrics.horizontalAdvance(shortenedName(name, middle)) <= width) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return shortenedName(name, low);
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
                                           "marked \u27E8U+\u2026\u27E9."));
            break;
        }
        index += units - 1;
    }
    if (mixesScripts(name)) {
        warnings.append(
            QStringLiteral("It mixes writing systems, so letters that look alike may differ."));
    }
    return warnings;
}

QString lookAlikeWarning(const QString& neighbour)
{
    return QStringLiteral("It looks like %1, another name here.")
        .arg(QChar(u'\u201C') + embedded(neighbour) + QChar(u'\u201D'));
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
                warnings.append(lookAlikeWarning(neighbour));
                break;
            }
        }
    }
    return joinedWarnings(warnings);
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
                own.append(lookAlikeWarning(names[other]));
                break;
            }
        }
        warnings.push_back(joinedWarnings(own));
    }
    return warnings;
}

} // namespace quorvel::app::ui
