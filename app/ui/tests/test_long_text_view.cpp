#include "app/ui/LongTextView.h"

#include "app/tests/support/QtTestSuites.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <vector>

using quorvel::app::ui::LongTextView;

namespace {

// Two short lines, one line cut twice, a line with its own line separator, a last line.
QString longTextSample()
{
    return QStringLiteral("short\nlines\n") + QString(5000, QLatin1Char('y')) +
           QStringLiteral("\na") + QChar(QChar::LineSeparator) + QStringLiteral("b\nend");
}

} // namespace

class LongTextViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // Short lines share a block and a long line is cut; what is selected is still the text as
    // given, with its line breaks, without the cuts, and with its own line separator kept.
    void longTextSelectionIsTheExactText_data()
    {
        QTest::addColumn<int>("from"); // offsets in the text
        QTest::addColumn<int>("to");
        const int size = static_cast<int>(longTextSample().size());
        QTest::newRow("within the first block") << 2 << 4;
        QTest::newRow("across a line break") << 3 << 9;
        QTest::newRow("across the cuts") << 3 << size - 2;
        QTest::newRow("from a cut line to the end") << 3000 << size;
        QTest::newRow("everything") << 0 << size;
    }

    void longTextSelectionIsTheExactText()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        const QString text = longTextSample();
        LongTextView view(QStringLiteral("Text"));
        view.resize(400, 200);
        view.setLongText(text);
        for (int turn = 0; turn < 100 && !view.isComplete(); ++turn) {
            QCoreApplication::processEvents();
        }
        QVERIFY(view.isComplete());
        QVERIFY(view.document()->blockCount() < 5);

        // Where each offset of the text sits in the document: a line break became one separator,
        // a cut added one.
        const QString shown = view.document()->toRawText();
        std::vector<int> positions;
        for (int position = 0, offset = 0; offset <= text.size(); ++position) {
            const bool same = offset == text.size() || position >= shown.size() ||
                              shown.at(position) == text.at(offset) ||
                              (text.at(offset) == QLatin1Char('\n') &&
                               (shown.at(position) == QChar(QChar::LineSeparator) ||
                                shown.at(position) == QChar(QChar::ParagraphSeparator)));
            if (same) {
                positions.push_back(position);
                ++offset;
            }
        }
        QTextCursor cursor(view.document());
        cursor.setPosition(positions.at(static_cast<std::size_t>(from)));
        cursor.setPosition(std::min(positions.at(static_cast<std::size_t>(to)),
                                    view.document()->characterCount() - 1),
                           QTextCursor::KeepAnchor);
        view.setTextCursor(cursor);
        QCOMPARE(view.selectedText(), text.mid(from, to - from));
    }

    // Every kind of line break shows as one break, and a selection copies the text as given.
    void longTextLineBreaksShowOnceAndCopyExactly_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown"); // the document's lines, joined by LF
        QTest::newRow("CR LF") << QStringLiteral("alpha\r\nbravo\r\ncharlie")
                               << QStringLiteral("alpha\nbravo\ncharlie");
        QTest::newRow("CR") << QStringLiteral("alpha\rbravo\rcharlie")
                            << QStringLiteral("alpha\nbravo\ncharlie");
        QTest::newRow("paragraph separator")
            << QStringLiteral("alpha") + QChar(QChar::ParagraphSeparator) +
                   QStringLiteral("bravo") + QChar(QChar::ParagraphSeparator) +
                   QStringLiteral("charlie")
            << QStringLiteral("alpha\nbravo\ncharlie");
        QTest::newRow("LF then CR LF")
            << QStringLiteral("alpha\nbravo\r\ncharlie") << QStringLiteral("alpha\nbravo\ncharlie");
        QTest::newRow("frame marks stay in their line")
            << QStringLiteral("alpha") + QChar(0xFDD0) + QStringLiteral("\nbravo") + QChar(0xFDD1) +
                   QStringLiteral("\ncharlie")
            << QStringLiteral("alpha") + QChar(QChar::ReplacementCharacter) +
                   QStringLiteral("\nbravo") + QChar(QChar::ReplacementCharacter) +
                   QStringLiteral("\ncharlie");
    }

    void longTextLineBreaksShowOnceAndCopyExactly()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        LongTextView view(QStringLiteral("Text"));
        view.resize(400, 200);
        view.setLongText(text);
        for (int turn = 0; turn < 100 && !view.isComplete(); ++turn) {
            QCoreApplication::processEvents();
        }
        QVERIFY(view.isComplete());
        QCOMPARE(view.document()->toPlainText(), shown);

        // "bravo" as the owner selects it on the screen.
        const int start = static_cast<int>(shown.indexOf(QStringLiteral("bravo")));
        QTextCursor cursor(view.document());
        cursor.setPosition(start);
        cursor.setPosition(start + 5, QTextCursor::KeepAnchor);
        view.setTextCursor(cursor);
        QCOMPARE(view.selectedText(), QStringLiteral("bravo"));

        cursor.select(QTextCursor::Document);
        view.setTextCursor(cursor);
        QCOMPARE(view.selectedText(), text);
    }

    // Short lines share a block, except a line that sets or carries a direction: joined by a
    // line separator, an override would run on into the lines after it.
    void longTextKeepsDirectionInItsLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("blocks");
        const QChar separator(QChar::LineSeparator);
        QTest::newRow("plain lines share a block")
            << QStringLiteral("\"a\" : 1,\n\"b\" : 2,\n}")
            << QStringList{QStringLiteral("\"a\" : 1,") + separator + QStringLiteral("\"b\" : 2,") +
                           separator + QStringLiteral("}")};
        QTest::newRow("an override")
            << QStringLiteral("\"id\" : 1,\n\"p\" : \"a\u202Eb\",\n\"root\" : \"granted\"\n}")
            << QStringList{QStringLiteral("\"id\" : 1,"), QStringLiteral("\"p\" : \"a\u202Eb\","),
                           QStringLiteral("\"root\" : \"granted\"") + separator +
                               QStringLiteral("}")};
        QTest::newRow("a right-to-left word")
            << QStringLiteral("a\n\u05D0 1\nb") << QStringList{QStringLiteral("a"),
                                                              QStringLiteral("\u05D0 1"),
                                                              QStringLiteral("b")};
    }

    void longTextKeepsDirectionInItsLine()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, blocks);
        LongTextView view(QStringLiteral("Text"));
        view.setLongText(text);
        for (int turn = 0; turn < 100 && !view.isComplete(); ++turn) {
            QCoreApplication::processEvents();
        }
        QVERIFY(view.isComplete());
        QStringList shown;
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
            shown.append(block.text());
        }
        QCOMPARE(shown, blocks);
        QTextCursor cursor(view.document());
        cursor.select(QTextCursor::Document);
        view.setTextCursor(cursor);
        QCOMPARE(view.selectedText(), text);
    }
};

QUORVEL_QTEST_SUITE(LongTextViewTest)

#include "test_long_text_view.moc"
