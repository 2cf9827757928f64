// The helpers pages are built with: detached tasks, sheets and alerts, button titles from data,
// the flow layout and the page's scrolling body.

#include "app/ui/ElidedLabel.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"

#include "app/tests/support/QtTestSuites.h"

#include <QCoro/QCoroSignal>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <stdexcept>

using namespace quorvel::app::ui;

namespace {

// Something a task waits on until the test opens it.
class Gate final : public QObject
{
    Q_OBJECT

public:
    // Emitting resumes the coroutines that are waiting at that moment. A signal is not remembered,
    // so a task has to be waiting on the gate before it is opened.
    void open() { emit opened(); }

signals:
    void opened();
};

// A QCoro task starts at once: the call runs up to the co_await, so the coroutine already waits on
// the gate when its task is handed over. The gate is held by reference and must outlive the wait.
QCoro::Task<int> valueAfter(Gate& gate, int value)
{
    co_await qCoro(&gate, &Gate::opened);
    co_return value;
}

// The exception is thrown after the wait, so it comes out of a resumed coroutine and not out of
// the call that created the task.
QCoro::Task<int> failureAfter(Gate& gate)
{
    co_await qCoro(&gate, &Gate::opened);
    throw std::runtime_error("refused");
}

} // namespace

class PageHelpersTest final : public QObject
{
    Q_OBJECT

private slots:
    void continuationsRunOnlyWhileTheirContextLives()
    {
        Gate gate;
        // Optionals tell a continuation that did not run from one that delivered a value.
        std::optional<int> kept;
        std::optional<int> dropped;
        auto living = std::make_unique<QObject>();
        auto closing = std::make_unique<QObject>();
        startTask(living.get(), valueAfter(gate, 7), [&](int value) { kept = value; });
        startTask(closing.get(), valueAfter(gate, 8), [&](int value) { dropped = value; });
        // Both tasks are still suspended here, which shows that the count includes a task from its
        // start and not just while its code executes.
        QCOMPARE(runningTaskCount(), 2);
        // The context has to go before the gate opens; afterwards the continuation could already
        // have run.
        closing.reset();
        gate.open();
        // The task without a context also leaves the count: it still runs to its end, and only its
        // continuation is dropped.
        QTRY_COMPARE(runningTaskCount(), 0);
        QCOMPARE(kept, std::optional<int>(7));
        QCOMPARE(dropped, std::nullopt);
    }

    void aThrowingTaskEndsQuietly()
    {
        Gate gate;
        bool continued = false;
        QObject context;
        // The same failure goes through both forms of startTask, with a context and continuation
        // and without them. In either form the exception must stay inside and the task must still
        // leave the count.
        startTask(&context, failureAfter(gate), [&](int) { continued = true; });
        startTask(failureAfter(gate));
        QCOMPARE(runningTaskCount(), 2);
        gate.open();
        QTRY_COMPARE(runningTaskCount(), 0);
        QVERIFY(!continued);
    }

    void confirmationAnswersTheContextWithoutBlocking()
    {
        QWidget window;
        window.show();
        // The context is an object apart from the window, so the answer is tied to its lifetime
        // and not to that of the box's parent.
        QObject context;
        std::optional<bool> answer;
        // The fields are the title, the text, the informative text, the title of the confirming
        // button and the flag for a destructive question.
        QMessageBox* box = confirm(&window,
                                   {QStringLiteral("Remove <b>it</b>?"), QStringLiteral("<i>x</i>"),
                                    QString(), QStringLiteral("Remove A&B"), true},
                                   &context, [&](bool confirmed) { answer = confirmed; });
        // open(), not exec(): the call has returned with the box showing.
        QVERIFY(box->isVisible());
        // Window modality blocks the parent window and leaves the application's other windows
        // usable.
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->windowTitle(), QStringLiteral("Remove <b>it</b>?"));
        // The button is found by the text it holds. The "&" of "Remove A&B" is doubled there,
        // because Qt reads a single one as the mark of a shortcut letter.
        QPushButton* remove = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QStringLiteral("Remove A&&B")) {
                remove = static_cast<QPushButton*>(button);
            }
        }
        QVERIFY(remove);
        // A destructive question does not go ahead on Return.
        QVERIFY(box->defaultButton() != remove);
        // The callback runs within the click, so the answer can be compared without waiting.
        remove->click();
        QCOMPARE(answer, std::optional<bool>(true));

        // Cleared so that the first box's answer cannot pass for the second's.
        answer.reset();
        // The destructive flag is left at its default here. The QPointer turns null when the box
        // is deleted, which is how its deletion is seen below.
        QPointer<QMessageBox> second =
            confirm(&window, {QStringLiteral("Go?"), QString(), QString(), QStringLiteral("Go")},
                    &context, [&](bool confirmed) { answer = confirmed; });
        // Escape has to give an explicit "false"; a caller is told of a refusal too. The answer is
        // there at once, while the deletion may need the event loop, hence the retrying check.
        QTest::keyClick(second.data(), Qt::Key_Escape);
        QCOMPARE(answer, std::optional<bool>(false));
        QTRY_VERIFY(!second);
    }

    void aShortQuestionIsAsWideAsItsTitle_data()
    {
        // In both rows the title is longer than the text, so a box sized by its text alone could
        // come out narrower than its title bar needs.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("the discard question") << "Discard your changes?"
                                              << "?";
        QTest::newRow("a longer title than text") << "Remove the folder grant?"
                                                  << "Remove?";
    }

    void aShortQuestionIsAsWideAsItsTitle()
    {
        QFETCH(QString, title);
        QFETCH(QString, text);
        QWidget window;
        window.show();
        QObject context;
        QPointer<QMessageBox> box =
            confirm(&window, {title, text, QString(), QStringLiteral("Discard"), true}, &context,
                    [](bool) {});
        // The width is read after the window is exposed, when the layout done on showing has
        // settled it.
        QVERIFY(QTest::qWaitForWindowExposed(box.data()));
        QVERIFY2(box->width() >= titleBarWidth(title), qPrintable(QString::number(box->width())));
        // The question is closed before the alert opens on the same window, so two window modal
        // boxes do not overlap.
        box->reject();
        QPointer<QMessageBox> told = alert(&window, title, text, &context);
        QVERIFY(QTest::qWaitForWindowExposed(told.data()));
        QVERIFY(told->width() >= titleBarWidth(title));
        told->reject();
    }

    void everyTextOfAConfirmationIsPlain()
    {
        QWidget window;
        window.show();
        QObject context;
        // A label left on Qt's automatic format would take this name for rich text and show a link
        // instead of the characters.
        const QString name = QStringLiteral("<a href=\"https://evil.example/\">Tracker</a>");
        QMessageBox* box =
            confirm(&window,
                    {QStringLiteral("Remove credential"), QStringLiteral("Remove ") + name + "?",
                     QStringLiteral("The credential of ") + name + QStringLiteral(" is deleted."),
                     QStringLiteral("Remove"), true},
                    &context, [](bool) {});
        QCOMPARE(box->informativeText(),
                 QStringLiteral("The credential of ") + name + QStringLiteral(" is deleted."));
        // The count keeps the loop honest: with no labels found, its checks would pass without
        // testing anything. The two expected are the text and the informative text; labels without
        // text are skipped.
        int texts = 0;
        for (const QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) {
                continue;
            }
            ++texts;
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(!label->openExternalLinks());
            QVERIFY(!(label->textInteractionFlags() & Qt::LinksAccessibleByMouse));
        }
        QCOMPARE(texts, 2);
        box->reject();
    }

    void alertRunsItsCallbackOnlyForALivingContext()
    {
        QWidget window;
        window.show();
        bool called = false;
        auto context = std::make_unique<QObject>();
        QMessageBox* box = alert(&window, QStringLiteral("Quorvel"), QStringLiteral("<b>bold</b>"),
                                 context.get(), [&] { called = true; });
        QCOMPARE(box->textFormat(), Qt::PlainText);
        // The context dies while the box is still open, so the box must notice that before it runs
        // the callback on accept.
        context.reset();
        box->accept();
        QVERIFY(!called);
    }

    void openSheetIsWindowModalAndDeletesItself()
    {
        QWidget window;
        window.show();
        // The dialog is watched through a QPointer because openSheet takes over its deletion.
        // Closing does not have to delete it at once, so the last check retries.
        QPointer<QDialog> sheet = new QDialog(&window);
        openSheet(sheet);
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        sheet->reject();
        QTRY_VERIFY(!sheet);
    }

    void buttonTitlesDoubleEveryAmpersand()
    {
        // Each "&" is doubled on its own: the four here become eight. A pair that is already
        // doubled is not recognised, so a title must pass through this once and not twice.
        QCOMPARE(buttonTitle(QStringLiteral("R&D && ops&")), QStringLiteral("R&&D &&&& ops&&"));
        QCOMPARE(buttonTitle(QStringLiteral("plain")), QStringLiteral("plain"));
    }

    void textColoursStayTheSameWhenSetAgain()
    {
        QLabel label;
        setTextColor(&label, SemanticColor::secondary);
        // The first result is the reference. A colour mixed from the label's current text colour
        // would fade further with each call, and the five repeats would show the drift.
        const QColor first = label.palette().color(QPalette::WindowText);
        for (int call = 0; call < 5; ++call) {
            setTextColor(&label, SemanticColor::secondary);
        }
        QCOMPARE(label.palette().color(QPalette::WindowText), first);
    }

    void elidedLabelsGiveWayAndKeepTheWholeText()
    {
        const QString url = QStringLiteral("https://github.com/example/a-very-long-repository-name"
                                           "-that-goes-on-and-on/<b>x</b>");
        ElidedLabel label(Qt::ElideMiddle);
        label.setFullText(url);
        QCOMPARE(label.textFormat(), Qt::PlainText);
        // The small minimum lets a layout shrink the label far below its text, while the size hint
        // still asks for the full width.
        QVERIFY(label.minimumSizeHint().width() < 80);
        QVERIFY(label.sizeHint().width() >= label.fontMetrics().horizontalAdvance(url));
        // At its size hint the whole text shows, also where letters have fractional widths.
        label.resize(label.sizeHint().width(), 20);
        label.show();
        QTRY_COMPARE(label.text(), url);
        ElidedLabel title;
        QFont bold = title.font();
        // A heavier font is set before the text, so the size hint must be measured with the
        // label's own font and not with the default one.
        bold.setWeight(QFont::DemiBold);
        title.setFont(bold);
        title.setFullText(QStringLiteral("Morning digest"));
        title.resize(title.sizeHint().width(), 20);
        title.show();
        QTRY_COMPARE(title.text(), QStringLiteral("Morning digest"));
        // 120 pixels cannot hold the address. Eliding in the middle puts the ellipsis, U+2026,
        // inside and keeps the start; the full text and the accessible name stay uncut.
        label.resize(120, 20);
        QTRY_VERIFY(label.text().contains(QChar(0x2026)));
        QVERIFY(label.text().startsWith(QStringLiteral("https")));
        QCOMPARE(label.fullText(), url);
        QCOMPARE(label.accessibleName(), url);
        // Tool tips can be read as rich text, so the markup in the address has to be escaped to
        // appear as typed.
        QVERIFY(label.toolTip().contains(QStringLiteral("&lt;b&gt;")));
    }

    void flowLayoutWrapsToTheWidthItIsGiven()
    {
        QWidget holder;
        auto* flow = new FlowLayout(&holder, 4, 4);
        std::vector<QLabel*> labels;
        for (int index = 0; index < 6; ++index) {
            auto* label = new QLabel(QStringLiteral("label %1").arg(index));
            // Fixed sizes free the sums below from fonts and styles.
            label->setFixedSize(60, 20);
            flow->addWidget(label);
            labels.push_back(label);
        }
        // Six labels and five gaps take 6 * 60 + 5 * 4 = 380 pixels, so they fit in one row of 20.
        QCOMPARE(flow->heightForWidth(1000), 20);
        // Two labels take 60 + 4 + 60 = 124 of the 130 pixels and a third would need 188, so there
        // are three rows with two gaps: 68.
        QCOMPARE(flow->heightForWidth(130), 3 * 20 + 2 * 4);
        QCOMPARE(flow->minimumSize().width(), 60);
        holder.resize(130, 100);
        holder.show();
        // The third label opens the second row, at 20 + 4 = 24 down. The second label sits at 60 +
        // 4 = 64 across.
        QTRY_COMPARE(labels[2]->geometry().topLeft(), QPoint(0, 24));
        QCOMPARE(labels[1]->geometry().topLeft(), QPoint(64, 0));
    }

    // Made narrow in one step, a window whose page has its actions beside the title takes the
    // width it is given: the page puts the actions below the title instead of holding it wider.
    void aWideHeaderDoesNotHoldAWindowWider()
    {
        auto* actions = new QLineEdit;
        // At a window width of 330 these actions leave at most 80 pixels for the title beside
        // them.
        actions->setFixedWidth(250);
        QWidget window;
        hostPage(&window, new Page(nullptr, Page::Options{QStringLiteral("Audit Log"),
                                                          QStringLiteral("11 events shown"), false,
                                                          actions, new QWidget}));
        window.resize(1000, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A zero wait lets the event loop handle pending layout requests before the positions are
        // read.
        QTest::qWait(0);
        QVERIFY(actions->y() < 40);
        window.resize(330, 400);
        QTest::qWait(0);
        // A header whose minimum width still counted the actions beside the title would push the
        // window wider than 330 here.
        QCOMPARE(window.width(), 330);
        QTRY_VERIFY(actions->y() > 40);
        QVERIFY(actions->geometry().right() < window.width());
    }

    void scrollingBodyScrollsOnlyDownwards()
    {
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        for (int index = 0; index < 40; ++index) {
            auto* label = new QLabel(QStringLiteral("A long line that wraps when the page is "
                                                    "narrow, number %1")
                                         .arg(index));
            // Wrapped labels can become as narrow as the page, at the price of height; forty of
            // them overflow the 300 pixels and give the scroll bar a range.
            label->setWordWrap(true);
            column->addWidget(label);
        }
        Page page(nullptr, Page::Options{QStringLiteral("Title"), QStringLiteral("Subtitle"), false,
                                         nullptr, content, Page::Body::verticalScroll});
        page.resize(320, 300);
        page.show();
        QVERIFY(page.scrollArea());
        QCOMPARE(page.scrollArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QTRY_VERIFY(page.scrollArea()->verticalScrollBar()->maximum() > 0);
        // With the horizontal bar switched off, content wider than the viewport would be cut off
        // with no way to reach it.
        QVERIFY(content->width() <= page.scrollArea()->viewport()->width());
    }
};

QUORVEL_QTEST_SUITE(PageHelpersTest)
#include "test_page_helpers.moc"
