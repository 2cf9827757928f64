#include "app/ui/LongTextView.h"

#include "app/tests/support/PoolTasks.h"
#include "app/tests/support/QtTestSuites.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPlainTextDocumentLayout>
#include <QPointer>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>

#include <limits>
#include <memory>
#include <vector>

using quorvel::app::ui::LongTextView;

namespace {

// Two short lines, one line cut twice, a line with its own line separator, a last line.
QString longTextSample()
{
    return QStringLiteral("short\nlines\n") + QString(5000, QLatin1Char('y')) +
           QStringLiteral("\na") + QChar(QChar::LineSeparator) + QStringLiteral("b\nend");
}

// Every kind of line the cutting treats apart, again and again: short lines that share blocks, a
// line cut into pieces (one cut falling inside a surrogate pair), a line separator, CR LF, CR, a
// paragraph separator, a line that carries direction, frame marks.
QString mixedText(int repeats)
{
    const QString pair = QStringLiteral("\U0001F600");
    QString text;
    for (int index = 0; index < repeats; ++index) {
        text += QStringLiteral("short %1\nline two\r\n").arg(index);
        text += QString(5000, QLatin1Char('y')) + QLatin1Char('\n');
        text += QString(2047, QLatin1Char('z')) + pair + QStringLiteral("after\n");
        text += QStringLiteral("a") + QChar(QChar::LineSeparator) + QStringLiteral("b\rcr\r");
        text += QStringLiteral("para") + QChar(QChar::ParagraphSeparator);
        text += QStringLiteral("\"p\" : \"a\u202Eb\",\n\u05D0 1\n");
        text += QStringLiteral("mark") + QChar(0xFDD0) + QStringLiteral("\n");
    }
    return text + QStringLiteral("end");
}

// Runs the event loop until the view has its whole text; a document built aside arrives once its
// worker is done, so each round waits for the workers first (order, not time).
void completeText(LongTextView& view)
{
    for (int turn = 0; turn < 10000 && !view.isComplete(); ++turn) {
        quorvel::app::testing::waitForPoolTasks();
        QCoreApplication::processEvents();
    }
}

QStringList blocksOf(const QTextDocument& document)
{
    QStringList blocks;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        blocks.append(block.text());
    }
    return blocks;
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

    // A text built aside arrives as the document it would have been fed turn by turn: the same
    // blocks, the same characters, the view's font and margin, and selections that copy the
    // text exactly.
    void aDocumentBuiltAsideIsTheOneFedTurnByTurn_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("asideFrom"); // -1: the view's own threshold
        QTest::newRow("every kind of line") << mixedText(6) << qsizetype(0);
        QTest::newRow("one line") << QString(20000, QLatin1Char('w')) << qsizetype(0);
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("long enough to go aside by default") << mixedText(80) << qsizetype(-1);
    }

    void aDocumentBuiltAsideIsTheOneFedTurnByTurn()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, asideFrom);
        const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);

        LongTextView fed(QStringLiteral("Fed"));
        fed.setBuildAsideFrom(std::numeric_limits<qsizetype>::max());
        LongTextView aside(QStringLiteral("Aside"));
        if (asideFrom >= 0) {
            aside.setBuildAsideFrom(asideFrom);
        }
        for (LongTextView* view : {&fed, &aside}) {
            view->resize(400, 200);
            view->setFont(font);
            view->document()->setDocumentMargin(0);
        }
        int completions = 0;
        aside.setCompletionHandler([&completions] { ++completions; });
        fed.setLongText(text);
        aside.setLongText(text);
        // Nothing of it shows before the whole document does.
        QVERIFY(!aside.isComplete());
        QVERIFY(aside.document()->isEmpty());
        QPointer<QTextDocument> first = aside.document();
        completeText(fed);
        completeText(aside);
        QVERIFY(fed.isComplete());
        QVERIFY(aside.isComplete());
        QCOMPARE(completions, 1);
        QVERIFY(!first);
        QVERIFY(qobject_cast<QPlainTextDocumentLayout*>(aside.document()->documentLayout()));

        QCOMPARE(aside.document()->blockCount(), fed.document()->blockCount());
        QCOMPARE(aside.document()->toRawText(), fed.document()->toRawText());
        QCOMPARE(blocksOf(*aside.document()), blocksOf(*fed.document()));
        QCOMPARE(aside.document()->defaultFont(), fed.document()->defaultFont());
        QCOMPARE(aside.document()->documentMargin(), 0.0);
        QCOMPARE(aside.document()->defaultTextOption().wrapMode(),
                 fed.document()->defaultTextOption().wrapMode());
        QCOMPARE(aside.longText(), text);

        // The same selections copy the same text, which is the text as given.
        const int end = aside.document()->characterCount() - 1;
        for (const auto& [from, to] : {std::pair{0, end}, std::pair{3, end / 2},
                                        std::pair{end / 3, end - 1}, std::pair{end / 2, end}}) {
            if (from > to) {
                continue;
            }
            for (LongTextView* view : {&fed, &aside}) {
                QTextCursor cursor(view->document());
                cursor.setPosition(from);
                cursor.setPosition(to, QTextCursor::KeepAnchor);
                view->setTextCursor(cursor);
            }
            QCOMPARE(aside.selectedText(), fed.selectedText());
        }
        aside.selectAll();
        QCOMPARE(aside.selectedText(), text);
        if (!text.isEmpty()) {
            aside.moveCursor(QTextCursor::Start);
            QVERIFY(aside.find(text.right(3)));
            QCOMPARE(aside.selectedText(), text.right(3));
        }

        // A document adopted earlier goes when the next one comes.
        QPointer<QTextDocument> adopted = aside.document();
        aside.setLongText(text);
        completeText(aside);
        QCOMPARE(completions, 2);
        QVERIFY(!adopted);
        QCOMPARE(aside.document()->toRawText(), fed.document()->toRawText());
    }

    // A text set while an older one is still being built aside wins, whichever way it comes; the
    // older document never shows.
    void aNewerTextReplacesOneBeingBuilt_data()
    {
        QTest::addColumn<QString>("newer");
        QTest::newRow("built aside too") << QStringLiteral("newer\ntext");
        QTest::newRow("fed") << QStringLiteral("n");
    }

    void aNewerTextReplacesOneBeingBuilt()
    {
        QFETCH(QString, newer);
        LongTextView view(QStringLiteral("Text"));
        view.setBuildAsideFrom(2);
        int completions = 0;
        view.setCompletionHandler([&completions] { ++completions; });
        view.setLongText(mixedText(2));
        view.setLongText(newer);
        completeText(view);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(view.isComplete());
        QCOMPARE(completions, 1);
        QCOMPARE(view.longText(), newer);
        QCOMPARE(view.document()->toPlainText(), newer);
        view.selectAll();
        QCOMPARE(view.selectedText(), newer);
    }

    // A view that goes while its document is built leaves nothing behind to run.
    void aViewGoneWhileItsDocumentIsBuilt()
    {
        auto view = std::make_unique<LongTextView>(QStringLiteral("Text"));
        view->setBuildAsideFrom(0);
        view->setLongText(mixedText(2));
        view.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QUORVEL_QTEST_SUITE(LongTextViewTest)

#include "test_long_text_view.moc"
