// How outside text is shown: every character that hides or moves text becomes a visible escape,
// values are isolated inside sentences, long names are cut in their folder part, and names that
// pass for others are flagged.

#include "app/ui/OutsideText.h"

#include "app/tests/support/QtTestSuites.h"

#include <QFontMetrics>
#include <QTest>
#include <QTextLayout>

using namespace quorvel::app::ui;

class OutsideTextTest final : public QObject
{
    Q_OBJECT

private slots:
    void hiddenCharactersBecomeVisibleEscapes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("lines");
        const QString plain = QStringLiteral("notes.txt");
        QTest::newRow("plain") << plain << plain << plain;
        QTest::newRow("byte order mark")
            << QStringLiteral("\uFEFFnotes.txt") << QStringLiteral("⟦U+FEFF⟧notes.txt")
            << QStringLiteral("⟦U+FEFF⟧notes.txt");
        QTest::newRow("zero width joiner")
            << QStringLiteral("no\u200Dtes.txt") << QStringLiteral("no⟦U+200D⟧tes.txt")
            << QStringLiteral("no⟦U+200D⟧tes.txt");
        QTest::newRow("zero width space")
            << QStringLiteral("note\u200Bs.txt") << QStringLiteral("note⟦U+200B⟧s.txt")
            << QStringLiteral("note⟦U+200B⟧s.txt");
        QTest::newRow("right-to-left override")
            << QStringLiteral("report\u202Efdp.exe") << QStringLiteral("report⟦U+202E⟧fdp.exe")
            << QStringLiteral("report⟦U+202E⟧fdp.exe");
        QTest::newRow("isolates") << QStringLiteral("a\u2067b\u2069c")
                                  << QStringLiteral("a⟦U+2067⟧b⟦U+2069⟧c")
                                  << QStringLiteral("a⟦U+2067⟧b⟦U+2069⟧c");
        QTest::newRow("right-to-left mark")
            << QStringLiteral("a\u200Fb") << QStringLiteral("a⟦U+200F⟧b")
            << QStringLiteral("a⟦U+200F⟧b");
        QTest::newRow("line separator")
            << QStringLiteral("sep\u2028secret.txt") << QStringLiteral("sep⟦U+2028⟧secret.txt")
            << QStringLiteral("sep⟦U+2028⟧secret.txt");
        QTest::newRow("paragraph separator and next line")
            << QStringLiteral("a\u2029b\u0085c") << QStringLiteral("a⟦U+2029⟧b⟦U+0085⟧c")
            << QStringLiteral("a⟦U+2029⟧b⟦U+0085⟧c");
        QTest::newRow("line feed, tab, escape, bell")
            << QStringLiteral("a\nb\tc\x1B\x07")
            << QStringLiteral("a⟦U+000A⟧b⟦U+0009⟧c⟦U+001B⟧⟦U+0007⟧")
            << QStringLiteral("a\nb\tc⟦U+001B⟧⟦U+0007⟧");
        QTest::newRow("CR LF and a lone CR")
            << QStringLiteral("a\r\nb\rc") << QStringLiteral("a⟦U+000D⟧⟦U+000A⟧b⟦U+000D⟧c")
            << QStringLiteral("a\r\nb⟦U+000D⟧c");
        QTest::newRow("variation selectors")
            << QStringLiteral("ok\uFE0F ") + QChar(0xDB40) + QChar(0xDD00)
            << QStringLiteral("ok⟦U+FE0F⟧ ⟦U+E0100⟧") << QStringLiteral("ok⟦U+FE0F⟧ ⟦U+E0100⟧");
        QTest::newRow("an escape written out is escaped")
            << QStringLiteral("⟦U+202E⟧") << QStringLiteral("⟦U+27E6⟧U+202E⟧")
            << QStringLiteral("⟦U+27E6⟧U+202E⟧");
        QTest::newRow("angle brackets are the text's own")
            << QStringLiteral("\u27E8U+202E\u27E9") << QStringLiteral("\u27E8U+202E\u27E9")
            << QStringLiteral("\u27E8U+202E\u27E9");
        QTest::newRow("unpaired surrogate")
            << QString(QChar(0xD800)) << QStringLiteral("⟦U+D800⟧") << QStringLiteral("⟦U+D800⟧");
        // What draws as blank or as the same box as another character.
        QTest::newRow("braille blank")
            << QStringLiteral("delete_file\u2800") << QStringLiteral("delete_file⟦U+2800⟧")
            << QStringLiteral("delete_file⟦U+2800⟧");
        QTest::newRow("private use and unassigned")
            << QStringLiteral("notes.txt\uE000 notes.txt\u0378")
            << QStringLiteral("notes.txt⟦U+E000⟧ notes.txt⟦U+0378⟧")
            << QStringLiteral("notes.txt⟦U+E000⟧ notes.txt⟦U+0378⟧");
        QTest::newRow("noncharacters")
            << QStringLiteral("a\uFDD0b\uFFFF") << QStringLiteral("a⟦U+FDD0⟧b⟦U+FFFF⟧")
            << QStringLiteral("a⟦U+FDD0⟧b⟦U+FFFF⟧");
        QTest::newRow("supplementary private use")
            << QString(QChar(0xDB80)) + QChar(0xDC00) << QStringLiteral("⟦U+F0000⟧")
            << QStringLiteral("⟦U+F0000⟧");
        QTest::newRow("letters of other scripts stay")
            << QStringLiteral("n\u043Etes \u05E9\u05DC\u05D5\u05DD \u00E9")
            << QStringLiteral("n\u043Etes \u05E9\u05DC\u05D5\u05DD \u00E9")
            << QStringLiteral("n\u043Etes \u05E9\u05DC\u05D5\u05DD \u00E9");
    }

    void hiddenCharactersBecomeVisibleEscapes()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QFETCH(QString, lines);
        QCOMPARE(visibleText(text), line);
        QCOMPARE(visibleLines(text), lines);
    }

    // A value in a sentence of the core's is escaped and isolated wherever it occurs; the
    // sentence around it shows as written.
    // A character the screens' font cannot draw shows as the same box as any other: escaped,
    // and the name holding it flagged. Which characters a font lacks is the installed check's to
    // say; here a check stands in for a font without CJK glyphs, and without a check nothing
    // changes, so no result depends on the machine's fonts.
    void charactersTheFontCannotDrawAreEscaped()
    {
        const QString text = QStringLiteral("report\u4E00.txt");
        QCOMPARE(visibleText(text), text);
        QVERIFY(!nameWarning(text));
        const GlyphCheck previous = setGlyphCheck(
            [](char32_t codePoint) { return codePoint < 0x4E00 || codePoint > 0x9FFF; });
        const QString shown = visibleText(text);
        const std::optional<QString> warning = nameWarning(text);
        const QString latin = visibleText(QStringLiteral("caf\u00E9 \u0436"));
        setGlyphCheck(previous);
        QCOMPARE(shown, QStringLiteral("report⟦U+4E00⟧.txt"));
        QVERIFY(warning && warning->contains(QStringLiteral("do not show as they are")));
        QCOMPARE(latin, QStringLiteral("caf\u00E9 \u0436"));
    }

    // Two names that drew as the same box, or as blanks, read apart and are flagged.
    void namesThatDrawAlikeReadApart()
    {
        const QStringList names{QStringLiteral("notes.txt\uE000"),
                                QStringLiteral("notes.txt\u0378"),
                                QStringLiteral("delete_file\u2800"), QStringLiteral("delete_file")};
        QStringList shown;
        for (const QString& name : names) {
            shown.append(visibleName(name));
        }
        QCOMPARE(shown.removeDuplicates(), 0);
        for (const QString& name : names.first(3)) {
            QVERIFY2(nameWarning(name), qPrintable(name));
        }
    }

    // A warning quotes the neighbour a name looks like as names are shown: its hidden spaces
    // as escapes, so the quote does not read as the name itself.
    void aWarningQuotesItsNeighbourAsANameShows()
    {
        const std::optional<QString> warning =
            nameWarning(QStringLiteral("notes.txt"), {QStringLiteral("notes.txt\u205F")});
        QVERIFY(warning);
        QVERIFY2(warning->contains(QStringLiteral("notes.txt⟦U+205F⟧")), qPrintable(*warning));
        QVERIFY2(!warning->contains(QChar(0x205F)), qPrintable(*warning));
    }

    // A server's tool name of more than the usual characters is flagged as such, and shown
    // quoted wherever it shows.
    void toolNamesOfUnusualCharactersAreFlagged()
    {
        QVERIFY(!toolNameWarning(QStringLiteral("read_file")));
        QVERIFY(!toolNameWarning(QStringLiteral("repo.list-issues_2")));
        const QString sentence =
            QStringLiteral("read_file on Github (read-only, approved by owner)");
        const std::optional<QString> warning = toolNameWarning(sentence);
        QVERIFY(warning && warning->contains(QStringLiteral("characters other than")));
        QCOMPARE(quotedToolName(sentence),
                 QChar(u'\u201C') + isolated(sentence) + QChar(u'\u201D'));
        const auto warnings =
            toolNameWarnings({QStringLiteral("read_file"), QStringLiteral("read_fiIe"), sentence});
        QVERIFY(warnings[0] && warnings[1]);
        QVERIFY(warnings[2] && warnings[2]->contains(QStringLiteral("characters other than")));
    }

    void aSentenceIsolatesItsValues()
    {
        const QString path = QStringLiteral("report\u202Efdp.exe");
        const QString shown = visibleSentence(
            QStringLiteral("Read a file: \"") + path + QStringLiteral("\" in \"granted\""), {path});
        QCOMPARE(shown, QStringLiteral("Read a file: \"\u2068report⟦U+202E⟧fdp.exe\u2069\" in "
                                       "\"granted\""));
        QCOMPARE(visibleSentence(QStringLiteral("a b a"), {QStringLiteral("a"), QString()}),
                 QStringLiteral("\u2068a\u2069 b \u2068a\u2069"));
        QCOMPARE(embedded(QStringLiteral("x\u202Ey")), QStringLiteral("\u2068x⟦U+202E⟧y\u2069"));
    }

    // The JSON stays JSON: hidden characters inside its strings become \u escapes, its own line
    // breaks and indentation stay.
    void jsonShowsHiddenCharactersAsJsonEscapes()
    {
        const QString json = QStringLiteral("{\n  \"path\" : \"report\u202Efdp.exe\",\n  \"v\" : "
                                            "\"ok") +
                             QChar(0xDB40) + QChar(0xDD00) +
                             QStringLiteral(" \u27E6 \u05D0\u2028\"\n}");
        QCOMPARE(jsonWithVisibleEscapes(json),
                 QStringLiteral("{\n  \"path\" : \"report\\u202efdp.exe\",\n  \"v\" : "
                                "\"ok\\udb40\\udd00 \u27E6 \u05D0\\u2028\"\n}"));
        const QString plain = QStringLiteral("{\n  \"a\" : \"\u00E9\"\n}");
        QCOMPARE(jsonWithVisibleEscapes(plain), plain);
    }

    void directionIsFoundInALine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("carries");
        QTest::newRow("ascii") << QStringLiteral("  \"a\" : 1,") << false;
        QTest::newRow("latin and cyrillic") << QStringLiteral("\u00E9\u043E") << false;
        QTest::newRow("hebrew") << QStringLiteral("\"\u05D0\"") << true;
        QTest::newRow("arabic digit") << QStringLiteral("\u0661") << true;
        QTest::newRow("override") << QStringLiteral("a\u202Eb") << true;
        QTest::newRow("isolate") << QStringLiteral("a\u2066b") << true;
    }

    void directionIsFoundInALine()
    {
        QFETCH(QString, line);
        QFETCH(bool, carries);
        QCOMPARE(carriesDirection(line), carries);
    }

    // A long name loses the middle of its folder part, then the middle of its last name; its
    // end always shows.
    void longNamesAreCutInTheirMiddle_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("shortened");
        QTest::newRow("fits") << QStringLiteral("a/b.txt") << 7 << QStringLiteral("a/b.txt");
        QTest::newRow("folder part") << QStringLiteral("public/yyyyyyyyyy/id_rsa") << 14
                                     << QStringLiteral("pub\u2026yyy/id_rsa");
        QTest::newRow("no folder") << QStringLiteral("public_xxxxxxxx_SECRET_KEYS.pem") << 11
                                   << QStringLiteral("publi\u2026S.pem");
        // The folder given up shows as a cut: the name does not read as one from the root.
        QTest::newRow("last name too long")
            << QStringLiteral("folder/a_long_name.pem") << 9 << QStringLiteral("fold\u2026.pem");
        QTest::newRow("never splits a character")
            << QStringLiteral("ab\U0001F600cdefgh") << 7 << QStringLiteral("ab\u2026fgh");
        // The mark of a character that turns the end around stays, whole.
        QTest::newRow("keeps an escape")
            << QStringLiteral("invoice_of_march\u27E6U+202E\u27E7fdp.exe") << 20
            << QStringLiteral("invo\u2026\u27E6U+202E\u27E7fdp.exe");
    }

    void longNamesAreCutInTheirMiddle()
    {
        QFETCH(QString, name);
        QFETCH(int, length);
        QFETCH(QString, shortened);
        QCOMPARE(shortenedName(name, length), shortened);
    }

    void elidedNamesKeepTheirEnd()
    {
        const QFontMetrics metrics(QFont(QStringLiteral("Monospace"), 10));
        const QString name =
            QStringLiteral("public/") + QString(200, QLatin1Char('y')) + QStringLiteral("/id_rsa");
        const int width = metrics.horizontalAdvance(QString(40, QLatin1Char('y')));
        const QString shown = elidedName(name, metrics, width);
        QVERIFY(metrics.horizontalAdvance(shown) <= width);
        QVERIFY2(shown.endsWith(QStringLiteral("/id_rsa")), qPrintable(shown));
        QVERIFY2(shown.startsWith(QStringLiteral("pub")), qPrintable(shown));
        QVERIFY(shown.contains(QChar(0x2026)));
        QCOMPARE(elidedName(QStringLiteral("short"), metrics, 1000), QStringLiteral("short"));
    }

    void namesThatPassForOthersAreFlagged_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("neighbours");
        QTest::addColumn<QString>("warning"); // a piece of it; empty: none
        const QStringList folder{QStringLiteral("notes.txt"), QStringLiteral("read_file")};
        QTest::newRow("plain") << QStringLiteral("notes.txt") << folder << QString();
        QTest::newRow("accented latin")
            << QStringLiteral("r\u00E9sum\u00E9.pdf") << folder << QString();
        QTest::newRow("one other script")
            << QStringLiteral("/home/\u0414\u043E\u043A/\u0437\u0430\u043C.txt") << folder
            << QString();
        QTest::newRow("cyrillic o") << QStringLiteral("n\u043Etes.txt") << QStringList()
                                    << QStringLiteral("mixes writing systems");
        QTest::newRow("hidden characters")
            << QStringLiteral("note\u200Bs.txt") << QStringList() << QStringLiteral("do not show");
        QTest::newRow("capital i for l")
            << QStringLiteral("read_fiIe") << folder << QStringLiteral("looks like");
        QTest::newRow("capital i alone")
            << QStringLiteral("read_fiIe") << QStringList() << QString();
        // What shows nothing counts for nothing when names are compared.
        QTest::newRow("zero width space beside the name")
            << QStringLiteral("note\u200Bs.txt") << folder << QStringLiteral("looks like");
        QTest::newRow("byte order mark beside the name")
            << QStringLiteral("\uFEFFnotes.txt") << folder << QStringLiteral("looks like");
        QTest::newRow("trailing space") << QStringLiteral("notes.txt ") << QStringList()
                                        << QStringLiteral("spaces that do not show");
        QTest::newRow("trailing space beside the name")
            << QStringLiteral("notes.txt ") << folder << QStringLiteral("looks like");
        QTest::newRow("no-break space beside the name")
            << QStringLiteral("my\u00A0notes") << QStringList{QStringLiteral("my notes")}
            << QStringLiteral("looks like");
        QTest::newRow("decomposed accent") << QStringLiteral("e\u0301vil.txt") << QStringList()
                                           << QStringLiteral("apart from their letters");
        QTest::newRow("decomposed accent beside the composed one")
            << QStringLiteral("e\u0301vil.txt") << QStringList{QStringLiteral("\u00E9vil.txt")}
            << QStringLiteral("looks like");
        QTest::newRow("stacked accents")
            << QStringLiteral("e") + QString(40, QChar(0x0301)) + QStringLiteral("vil.txt")
            << QStringList{QStringLiteral("\u00E9vil.txt")} << QStringLiteral("stacks");
        QTest::newRow("full width") << QStringLiteral("\uFF4E\uFF4F\uFF54\uFF45\uFF53.txt")
                                    << QStringList() << QStringLiteral("full-width");
        QTest::newRow("full width beside the name")
            << QStringLiteral("\uFF4E\uFF4F\uFF54\uFF45\uFF53.txt") << folder
            << QStringLiteral("looks like");
        QTest::newRow("roman numeral for l")
            << QStringLiteral("read_fi\u217Ce") << folder << QStringLiteral("looks like");
        QTest::newRow("climbs out") << QStringLiteral("q1/../../hr/ceo.xlsx") << QStringList()
                                    << QStringLiteral("climbs out");
        QTest::newRow("names in both directions")
            << QStringLiteral("\u05D7\u05E9\u05D1/2026/payroll.exe") << QStringList()
            << QStringLiteral("right to left");
    }

    // Spaces nobody can see, accents written apart from their letters and accents stacked on
    // one letter show as escapes in a name, so two names that differ in them read apart.
    void namesShowTheirHiddenSpacesAndMarks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("my notes.txt") << QStringLiteral("my notes.txt");
        QTest::newRow("trailing space")
            << QStringLiteral("notes.txt ") << QStringLiteral("notes.txt\u27E6U+0020\u27E7");
        QTest::newRow("two trailing spaces")
            << QStringLiteral("notes.txt  ")
            << QStringLiteral("notes.txt\u27E6U+0020\u27E7\u27E6U+0020\u27E7");
        QTest::newRow("leading space")
            << QStringLiteral(" notes.txt") << QStringLiteral("\u27E6U+0020\u27E7notes.txt");
        QTest::newRow("doubled space")
            << QStringLiteral("my  notes.txt") << QStringLiteral("my \u27E6U+0020\u27E7notes.txt");
        QTest::newRow("no-break space") << QStringLiteral("my\u00A0notes.txt")
                                        << QStringLiteral("my\u27E6U+00A0\u27E7notes.txt");
        QTest::newRow("ideographic space")
            << QStringLiteral("my\u3000notes") << QStringLiteral("my\u27E6U+3000\u27E7notes");
        QTest::newRow("composed accent")
            << QStringLiteral("\u00E9vil.txt") << QStringLiteral("\u00E9vil.txt");
        QTest::newRow("decomposed accent")
            << QStringLiteral("e\u0301vil.txt") << QStringLiteral("e\u27E6U+0301\u27E7vil.txt");
        QTest::newRow("a mark with no composed form stays")
            << QStringLiteral("q\u0301") << QStringLiteral("q\u0301");
        QTest::newRow("stacked accents")
            << QStringLiteral("e") + QString(3, QChar(0x0301)) + QStringLiteral("vil.txt")
            << QStringLiteral("e\u27E6U+0301\u27E7\u27E6U+0301\u27E7\u27E6U+0301\u27E7vil.txt");
    }

    void namesShowTheirHiddenSpacesAndMarks()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(visibleName(name), shown);
        // A name that differs shows differently.
        if (name != QStringLiteral("my notes.txt")) {
            QVERIFY(visibleName(name) != visibleName(QStringLiteral("notes.txt")));
        }
    }

    // A name that passes for another shows the characters that pass for A-Z, a-z or 0-9 as
    // escapes, and nothing else: accented letters and other writing systems stay as they are.
    void lookAlikeLettersShowAsEscapes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("latin") << QStringLiteral("invoice-paypal.pdf")
                               << QStringLiteral("invoice-paypal.pdf");
        QTest::newRow("cyrillic a") << QStringLiteral("invoice-p\u0430ypal.pdf")
                                    << QStringLiteral("invoice-p\u27E6U+0430\u27E7ypal.pdf");
        QTest::newRow("greek o and cyrillic p")
            << QStringLiteral("n\u03BFtes/\u0440lan.md")
            << QStringLiteral("n\u27E6U+03BF\u27E7tes/\u27E6U+0440\u27E7lan.md");
        QTest::newRow("full-width letter")
            << QStringLiteral("\uFF30ay") << QStringLiteral("\u27E6U+FF30\u27E7ay");
        QTest::newRow("accents stay") << QStringLiteral("r\u00E9sum\u00E9 na\u00EFve")
                                      << QStringLiteral("r\u00E9sum\u00E9 na\u00EFve");
        QTest::newRow("letters without a look-alike stay")
            << QStringLiteral("\u65E5\u672C/\u00F1") << QStringLiteral("\u65E5\u672C/\u00F1");
        QTest::newRow("hidden characters as ever")
            << QStringLiteral("pay\u200Bpal ")
            << QStringLiteral("pay\u27E6U+200B\u27E7pal\u27E6U+0020\u27E7");
    }

    void lookAlikeLettersShowAsEscapes()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(visibleLookAlike(name), shown);
    }

    // Each name of a path is isolated on its own and the path runs left to right, so a folder
    // written right to left keeps its place; a sentence's values are isolated the same way.
    void pathsKeepEachNameInItsPlace()
    {
        const QString hebrew = QStringLiteral("\u05D7\u05E9\u05D1\u05D5\u05E0\u05D9\u05D5\u05EA");
        QCOMPARE(isolatedPath(hebrew + QStringLiteral("/2026/payroll.exe")),
                 QStringLiteral("\u2066\u2068") + hebrew +
                     QStringLiteral("\u2069/\u20682026\u2069/\u2068payroll.exe\u2069\u2069"));
        QCOMPARE(isolatedPath(QStringLiteral("/a/")),
                 QStringLiteral("\u2066/\u2068a\u2069/\u2069"));
        QCOMPARE(isolatedPath(QStringLiteral("notes.txt")),
                 QStringLiteral("\u2068notes.txt\u2069"));
        QCOMPARE(withoutIsolates(isolatedPath(hebrew + QStringLiteral("/2026/x"))),
                 hebrew + QStringLiteral("/2026/x"));
        QCOMPARE(visibleSentence(QStringLiteral("Read a/b c"), {QStringLiteral("a/b c")}),
                 QStringLiteral("Read \u2066\u2068a\u2069/\u2068b c\u2069\u2069"));
        // A trailing space of a value shows inside the sentence too.
        QCOMPARE(visibleSentence(QStringLiteral("Read \"x \" now"), {QStringLiteral("x ")}),
                 QStringLiteral("Read \"\u2068x\u27E6U+0020\u27E7\u2069\" now"));
        // A rendered path keeps its names in order from left to right.
        const QString path = hebrew + QStringLiteral("/2026/payroll.exe");
        const QString other = QStringLiteral("2026/") + hebrew + QStringLiteral("/payroll.exe");
        QTextLayout first(isolatedPath(path), QFont());
        QTextLayout second(isolatedPath(other), QFont());
        for (QTextLayout* layout : {&first, &second}) {
            layout->beginLayout();
            layout->createLine().setLineWidth(10000);
            layout->endLayout();
        }
        // "payroll.exe" ends each path at its right end: the file stays a file.
        const auto rightmostIsFile = [](QTextLayout& layout, const QString& text) {
            const qsizetype at = text.indexOf(QStringLiteral("payroll.exe"));
            const qreal x = layout.lineAt(0).cursorToX(static_cast<int>(at));
            for (qsizetype index = 0; index < at; ++index) {
                if (layout.lineAt(0).cursorToX(static_cast<int>(index)) > x) {
                    return false;
                }
            }
            return true;
        };
        QVERIFY(rightmostIsFile(first, first.text()));
        QVERIFY(rightmostIsFile(second, second.text()));
    }

    // A cut shows as "…", never takes a ".." and never the only place where a name differs
    // from one beside it; where no cut is safe the name stays whole.
    void cutsNeverHideWhatTellsNamesApart_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("length");
        QTest::addColumn<QStringList>("neighbours");
        QTest::addColumn<QStringList>("mustShow");
        const QString climb =
            QStringLiteral("reports/2026/quarterly/q1/../../../../hr-private/salaries/ceo.xlsx");
        QTest::newRow("dot dot") << climb << 50 << QStringList()
                                 << QStringList{QStringLiteral("/../../../../hr"),
                                                QStringLiteral("/ceo.xlsx")};
        const QString left = QStringLiteral("home/owner/projects/alpha/2026/contracts/a.pdf");
        const QString right = QStringLiteral("home/owner/projects/omega/2026/contracts/a.pdf");
        QTest::newRow("differs in the middle")
            << left << 30 << QStringList{right} << QStringList{QStringLiteral("alpha")};
        QTest::newRow("differs in the middle, other side")
            << right << 30 << QStringList{left} << QStringList{QStringLiteral("omega")};
        // A long difference may give way in its middle while both its ends show.
        QTest::newRow("differs from its start")
            << QStringLiteral("public/") + QString(60, QLatin1Char('y')) + QStringLiteral("/id_rsa")
            << 30
            << QStringList{QStringLiteral("public_") + QString(60, QLatin1Char('x')) +
                           QStringLiteral("_KEYS.pem")}
            << QStringList{QStringLiteral("public/"), QStringLiteral("/id_rsa")};
        QTest::newRow("one letter more")
            << QStringLiteral("home/owner/projects/alpha/notes.txt") << 20
            << QStringList{QStringLiteral("home/owner/projects/alpha2/notes.txt")}
            << QStringList{QStringLiteral("alpha/")};
    }

    void cutsNeverHideWhatTellsNamesApart()
    {
        QFETCH(QString, name);
        QFETCH(int, length);
        QFETCH(QStringList, neighbours);
        QFETCH(QStringList, mustShow);
        const QString shown = shortenedName(name, length, neighbours);
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        for (const QString& part : mustShow) {
            QVERIFY2(shown.contains(part), qPrintable(shown + QStringLiteral(" / ") + part));
        }
        for (const QString& neighbour : neighbours) {
            QVERIFY(shown != shortenedName(neighbour, length, {name}));
        }
        // Nothing to cut safely: whole.
        QCOMPARE(shortenedName(QStringLiteral("../../../../x"), 5),
                 QStringLiteral("../../../../x"));
        // The folder part given up entirely still shows as a cut.
        QVERIFY(shortenedName(QStringLiteral("/etc/passwd_of_the_machine"), 12)
                    .startsWith(QChar(0x2026)) ||
                shortenedName(QStringLiteral("/etc/passwd_of_the_machine"), 12)
                    .contains(QChar(0x2026)));
    }

    void namesThatPassForOthersAreFlagged()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, neighbours);
        QFETCH(QString, warning);
        const std::optional<QString> flagged = nameWarning(name, neighbours);
        if (warning.isEmpty()) {
            QVERIFY2(!flagged, qPrintable(flagged.value_or(QString())));
        } else {
            QVERIFY(flagged);
            QVERIFY2(flagged->contains(warning), qPrintable(*flagged));
        }
    }
};

QUORVEL_QTEST_SUITE(OutsideTextTest)
#include "test_outside_text.moc"
