#pragma once

// How the screens show text that comes from outside Quorvel: paths, file names, tool names and
// descriptions, summaries and payloads that agents, local servers and other people's files
// choose. Such text must not pass for something else, so what the owner approves is what runs:
//
// - every character that shows nothing or changes how the text around it shows (format and
//   direction characters, controls, line and paragraph separators, variation selectors and the
//   other default-ignorable characters, unpaired surrogates) becomes a visible escape such as
//   "⟦U+202E⟧" (a "⟦" of the text itself is escaped too, so an escape cannot be faked); the
//   double brackets read as a code in any font, where angle brackets passed for parentheses;
// - a value set into a sentence of Quorvel's own is isolated (U+2068 … U+2069), so that letters
//   written right to left cannot reorder the sentence around it;
// - a long name is cut in the middle of its folder part, never at the end of its last name;
// - a name that mixes writing systems, or is confusable with another name beside it, is flagged
//   (ICU's spoof checker).
//
// Threads: any; nothing here keeps state but a thread-local spoof checker.

#include <optional>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>
#include <QStringView>

class QFontMetrics;

namespace quorvel::app::ui {

// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE: the marks isolated() adds.
inline constexpr char16_t isolateStart = u'\u2068';
inline constexpr char16_t isolateEnd = u'\u2069';

// True for a code point that visibleText() escapes: every one that does not draw as a visible
// glyph of its own. Cc, Cf, Zl, Zp, default-ignorable code points (variation selectors among
// them), surrogates, unassigned code points and noncharacters and private-use ones (each draws
// as the same box, or as whatever a font chose), symbols that draw blank (U+2800), code points
// the glyph check says the screens' font cannot draw, and "⟦" itself. With `keepLineBreaks`,
// LF and TAB are kept (a CR before an LF too; see visibleLines()).
bool isEscapedCharacter(char32_t codePoint, bool keepLineBreaks = false);

// Whether the screens' font (with the fonts the system falls back on) draws a code point; a
// code point it cannot draw shows as a box like any other it cannot draw.
using GlyphCheck = bool (*)(char32_t codePoint);
// The check of the application's font, read once per code point. The app installs it at start;
// until a check is installed, every code point counts as drawn (so what a text shows does not
// depend on the fonts of the machine that runs the tests).
bool applicationFontDraws(char32_t codePoint);
// Installs the check isEscapedCharacter() asks (null: every code point draws); returns the one
// it replaces.
GlyphCheck setGlyphCheck(GlyphCheck check);

// UTF-8 from outside as text, a byte order mark at its start kept (QString::fromUtf8 drops it,
// so "\uFEFFnotes.txt" would read as "notes.txt" while the file named is another). Invalid
// sequences become U+FFFD as with QString::fromUtf8.
QString fromOutsideUtf8(std::string_view utf8);

// One line of outside text (a name, a path, a title): every escaped character as "⟦U+XXXX⟧",
// line breaks and tabs included. A text with nothing to escape comes back shared, not copied.
QString visibleText(const QString& text);

// A name or path from outside on one line: as visibleText(), and besides, spaces that cannot be
// seen show as escapes too (any at its start or end, all but the first of a run, and every space
// other than U+0020), as do combining marks stacked more than two on one letter and marks that
// the composed form of the text would fold into their letter ("e⟦U+0301⟧" beside "é").
QString visibleName(const QString& text);

// A name that passes for another (nameWarning() flags it, or it has the lookAlikeKey() of a
// different name shown beside it): as visibleName(), and besides every character that reads as
// one of A-Z, a-z or 0-9 without being one shows as an escape ("invoice-p⟦U+0430⟧ypal"), so the
// name itself reads apart from the one it imitates, wherever it is cut.
QString visibleLookAlike(const QString& text);

// Outside text of several lines (a description, a body, a payload's string): as visibleText(),
// except that LF, CR LF and TAB keep their places.
QString visibleLines(const QString& text);

// The text between U+2068 and U+2069. Outside text set into a sentence of Quorvel's own goes
// through embedded(), which escapes and isolates it.
QString isolated(QStringView text);
QString embedded(const QString& text);

// U+2066 LEFT-TO-RIGHT ISOLATE: opens a path whose components are each isolated.
inline constexpr char16_t leftToRightIsolate = u'\u2066';

// A path shown already (escaped): every component isolated from the others, and the whole
// isolated left to right, so that a folder written right to left keeps its place in the path
// ("\u2066\u2068a\u2069/\u2068b\u2069\u2069"). A text without "/" is isolated as isolated() does.
QString isolatedPath(QStringView shown);
// The text without the isolation marks the functions here add (outside text holds none: its
// own marks are escaped).
QString withoutIsolates(QStringView text);
// visibleName() of a path, isolated as isolatedPath() does.
QString embeddedPath(const QString& path);

// A sentence of the core's that holds outside values (a request's summary holding the path the
// agent named): the sentence escaped, each occurrence of a value (shown by visibleName())
// isolated from the words around it as isolatedPath() does. Values that are empty or do not occur
// change nothing.
QString visibleSentence(const QString& sentence, const QStringList& values);

// Pretty JSON from the screens' writer with every escaped character of its strings written as
// the JSON escape "\uXXXX" (a surrogate pair for one above U+FFFF), so the text stays the same
// JSON and shows what it holds. The writer escapes only the controls below U+0020.
QString jsonWithVisibleEscapes(QString json);

// True when a line holds a character that sets or carries direction (an explicit direction
// mark, embedding, override or isolate, or a letter or digit written right to left): such a
// line must not share a paragraph with the lines around it.
bool carriesDirection(QStringView line);

// The name cut to at most `width` pixels: whole when it fits; else the middle of its folder
// part gives way ("/Users/…/Downloads/id_rsa"), and only when the last name alone is too wide
// its middle, so its end always shows. Cuts never split a character as a user sees it, a cut
// always shows as "…", and a cut never takes an escape ("⟦U+202E⟧"), a ".." of the path nor the
// only place where the name differs from one of `neighbours` (other names shown beside it): where
// no cut is safe the name comes back whole, for the caller to wrap.
QString elidedName(const QString& name, const QFontMetrics& metrics, int width,
                   const QStringList& neighbours = {});
// The same cut to at most `length` UTF-16 units, "…" counted as one.
QString shortenedName(QStringView name, qsizetype length, const QStringList& neighbours = {});

// What the owner should know about a name before deciding on it, or nothing: it holds
// characters shown as escapes, spaces that do not show, stacked or decomposed accents,
// full-width or other compatibility letters, names written in both directions, mixes writing
// systems, or is confusable with another of
// `neighbours` (the other names in its folder or tool list; the name itself among them is
// ignored). Read with the spoof checker of the ICU the app links.
std::optional<QString> nameWarning(QStringView name, const QStringList& neighbours = {});
// nameWarning() of each name against the others of the list, each name's skeleton read once.
std::vector<std::optional<QString>> nameWarnings(const QStringList& names);

// True for a server's tool name of the usual characters only: A-Z, a-z, 0-9, "_", "." and "-".
bool isPlainToolName(QStringView name);
// nameWarning() of a server's tool name, which besides says when the name holds more than the
// usual characters: spaces and punctuation let a name read as words ("read_file on Github
// (read-only)"), so such a name is read as the quoted name shown.
std::optional<QString> toolNameWarning(QStringView name, const QStringList& neighbours = {});
// toolNameWarning() of each name against the others of the list.
std::vector<std::optional<QString>> toolNameWarnings(const QStringList& names);
// A server's tool name as every screen shows it: escaped as visibleName() does, quoted and
// isolated, so that it reads as one name apart from Quorvel's words around it.
QString quotedToolName(const QString& name);

// The form the spoof checker reduces a name to: two names with the same key look alike. For
// comparing one name with many (a folder's), each key read once.
QString lookAlikeKey(QStringView name);

} // namespace quorvel::app::ui
