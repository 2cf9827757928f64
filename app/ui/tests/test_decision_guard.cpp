// The wait of a deciding button counts from the moment the owner could first see it where it
// stands: its window shown again, raised in front of another, or exposed by the window system
// (uncovered) restarts it, also when the button moved while nobody could see it. Virtual time: the
// guard reads the test's clock.

#include "app/ui/DecisionGuard.h"

#include "app/tests/support/QtTestSuites.h"

#include <QExposeEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <functional>

using namespace quorvel::app;
using namespace std::chrono_literals;

namespace {

enum class Return
{
    // Nothing tells the window it was out of sight: the wait is not restarted.
    nothing,
    shownAgain,
    raised,
    uncovered,
};

} // namespace

Q_DECLARE_METATYPE(Return)

class DecisionGuardTest final : public QObject
{
    Q_OBJECT

private slots:
    // A click the guard drops (the first click on a window brought to the front is one) is
    // answered on the control, in the button's own words, and the next click after the wait
    // counts without a word.
    void aDroppedClickSaysWhyOnTheControl_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("said");
        QTest::newRow("mnemonic") << QStringLiteral("&Approve")
                                  << QStringLiteral("Click again to approve");
        QTest::newRow("ampersand") << QStringLiteral("Allow && Remember")
                                   << QStringLiteral("Click again to allow & remember");
    }

    void aDroppedClickSaysWhyOnTheControl()
    {
        QFETCH(QString, title);
        QFETCH(QString, said);
        auto now = std::chrono::steady_clock::time_point() + 1h;
        const ui::DecisionTiming previous = ui::setDecisionTiming({[&now] { return now; }, 600ms});
        const auto restore = qScopeGuard([&] {
            ui::setDecisionTiming(previous);
            QToolTip::hideText();
        });
        QWidget window;
        window.resize(400, 300);
        auto* approve = new QPushButton(title, &window);
        ui::guardDecision(approve);
        int approvals = 0;
        connect(approve, &QPushButton::clicked, &window, [&approvals] { ++approvals; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QToolTip::hideText();
        QCoreApplication::processEvents();

        now += 100ms;
        QTest::mouseClick(approve, Qt::LeftButton);
        QCOMPARE(approvals, 0);
        QVERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(said));

        QToolTip::hideText();
        QCoreApplication::processEvents();
        now += 600ms;
        QTest::mouseClick(approve, Qt::LeftButton);
        QCOMPARE(approvals, 1);
        QVERIFY(!QToolTip::isVisible());
    }

    void theWaitRestartsWhenTheWindowComesBackIntoSight_data()
    {
        QTest::addColumn<Return>("comesBack");
        QTest::addColumn<bool>("movedUnseen");
        QTest::addColumn<bool>("waits"); // a click 150 ms after the return lands on nothing

        QTest::newRow("nothing tells") << Return::nothing << false << false;
        QTest::newRow("shown again") << Return::shownAgain << false << true;
        QTest::newRow("raised") << Return::raised << false << true;
        QTest::newRow("uncovered") << Return::uncovered << false << true;
        QTest::newRow("moved unseen, then raised") << Return::raised << true << true;
        QTest::newRow("moved unseen, then uncovered") << Return::uncovered << true << true;
    }

    void theWaitRestartsWhenTheWindowComesBackIntoSight()
    {
        QFETCH(Return, comesBack);
        QFETCH(bool, movedUnseen);
        QFETCH(bool, waits);

        auto now = std::chrono::steady_clock::time_point() + 1h;
        const ui::DecisionTiming previous = ui::setDecisionTiming({[&now] { return now; }, 600ms});
        const auto restore = qScopeGuard([&] { ui::setDecisionTiming(previous); });

        QWidget window;
        window.resize(400, 300);
        auto* column = new QVBoxLayout(&window);
        auto* above = new QPushButton(QStringLiteral("Above"));
        auto* approve = new QPushButton(QStringLiteral("Approve"));
        column->addWidget(above);
        column->addWidget(approve);
        column->addStretch();
        ui::guardDecision(approve);
        int approvals = 0;
        connect(approve, &QPushButton::clicked, &window, [&approvals] { ++approvals; });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // Another window comes in front of this one.
        QWidget cover;
        cover.resize(400, 300);
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        cover.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&cover));
        now += 1s;
        if (movedUnseen) {
            // What was above the button goes while the window is covered: the button slides up
            // and is drawn there, unseen.
            above->hide();
            QTRY_COMPARE(approve->pos(), above->pos());
            approve->repaint();
        }
        QCoreApplication::processEvents();
        now += 3s;

        switch (comesBack) {
        case Return::nothing:
            break;
        case Return::shownAgain:
            window.hide();
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            break;
        case Return::raised:
            window.activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            break;
        case Return::uncovered: {
            // What the window system says when the cover goes: the window is exposed again,
            // and drawn anew.
            cover.hide();
            QExposeEvent exposed(QRegion(QRect(QPoint(0, 0), window.size())));
            QCoreApplication::sendEvent(window.windowHandle(), &exposed);
            break;
        }
        }
        QCoreApplication::processEvents();

        now += 150ms;
        QTest::mouseClick(approve, Qt::LeftButton);
        QCOMPARE(approvals, waits ? 0 : 1);
        QCOMPARE(ui::isDecisionSettled(approve), !waits);
        // Once it has been in sight for the whole wait, the click is the owner's.
        now += 450ms;
        QTest::mouseClick(approve, Qt::LeftButton);
        QCOMPARE(approvals, waits ? 1 : 2);
    }
};

QUORVEL_QTEST_SUITE(DecisionGuardTest)
#include "test_decision_guard.moc"
