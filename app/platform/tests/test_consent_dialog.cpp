// The consent program's dialog and what it records when the owner changes an earlier answer.

#include "app/consent/ConsentDialog.h"

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DecisionGuard.h"

#include <QFile>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

namespace app = quorvel::app;
namespace consent = quorvel::app::consent;

// Checks the consent program from its command line through to the state it stores. Argument lists
// are parsed into a request of purpose and access, and requests built directly in the tests open
// real dialogs that are driven with synthetic keys and clicks. A dialog keeps its result as a
// status, and the last test hands such statuses straight to the recording function and reads back
// the JSON it leaves. Two tests change process-wide state, the decision timing and an environment
// variable, and put the earlier value back at their end.
class ConsentDialogTest final : public QObject
{
    Q_OBJECT

private slots:
    void consentArgumentsAreExact_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // The enums travel as plain ints so that one column can also hold -1, which no valid row
        // uses.
        QTest::addColumn<int>("purpose"); // -1: refused
        QTest::addColumn<int>("access");
        using consent::Access;
        using consent::Purpose;
        QTest::newRow("ask for calendars")
            << QStringList{"--access", "calendars"} << int(Purpose::ask) << int(Access::calendars);
        QTest::newRow("change reminders") << QStringList{"--change", "reminders"}
                                          << int(Purpose::change) << int(Access::reminders);
        // The access value 0 in the refused rows is a filler: it is compared only when parsing
        // gave a request.
        QTest::newRow("nothing") << QStringList{} << -1 << 0;
        QTest::newRow("another access") << QStringList{"--change", "contacts"} << -1 << 0;
        QTest::newRow("one more") << QStringList{"--access", "calendars", "x"} << -1 << 0;
    }

    void consentArgumentsAreExact()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, purpose);
        QFETCH(int, access);
        const auto request = consent::parseConsentArguments(arguments);
        // A mismatch returns from the test here, so the fields below are read only from a request
        // that exists.
        QCOMPARE(request.has_value(), purpose >= 0);
        if (request) {
            QCOMPARE(int(request->purpose), purpose);
            QCOMPARE(int(request->access), access);
        }
    }

    // The dialog opens on "Don't Allow", and the style is told to draw its focus frame although
    // no key was pressed yet.
    void consentDialogShowsItsFocusFrameFromTheStart()
    {
        consent::ConsentDialog dialog({consent::Purpose::change, consent::Access::calendars});
        dialog.present();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QVERIFY(dialog.refuseButton()->hasFocus());
        // Neither button may be the default one, or Return in the dialog would press it and give
        // an answer without a deliberate choice.
        QVERIFY(!dialog.refuseButton()->isDefault() && !dialog.allowButton()->isDefault());
        QStyleOptionButton option;
        // initFrom copies the widget's state, including the window's keyboard focus attribute,
        // into the option, so the flags checked are those a style would receive when painting.
        option.initFrom(dialog.refuseButton());
        QVERIFY(option.state.testFlag(QStyle::State_HasFocus));
        QVERIFY(option.state.testFlag(QStyle::State_KeyboardFocusChange));
        // Return presses nothing; the refusal is the button.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(dialog.answer(), consent::undecidedStatus);
        QTest::keyClick(dialog.refuseButton(), Qt::Key_Space);
        QCOMPARE(dialog.answer(), consent::refusedStatus);
    }

    // The question may open under a key the owner meant for another window: its answers take
    // no key or click until the dialog has stayed put for a moment.
    void answersWaitAMomentAfterTheDialogOpens()
    {
        using namespace std::chrono_literals;
        auto now = std::chrono::steady_clock::time_point() + 1h;
        // The clock reads the local variable by reference, so adding to it moves the dialog's time
        // without sleeping. The earlier timing must be back before that variable goes out of
        // scope.
        const app::ui::DecisionTiming previous =
            app::ui::setDecisionTiming({[&now] { return now; }, 600ms});
        consent::ConsentDialog dialog({consent::Purpose::ask, consent::Access::reminders});
        dialog.present();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClick(dialog.refuseButton(), Qt::Key_Space);
        QTest::mouseClick(dialog.allowButton(), Qt::LeftButton);
        // Kept for later instead of compared here: a failing QCOMPARE returns at once and would
        // skip restoring the timing.
        const int early = dialog.answer();
        // Exactly the configured wait, so the click that follows also shows that the boundary
        // itself counts as long enough.
        now += 600ms;
        QTest::mouseClick(dialog.allowButton(), Qt::LeftButton);
        const int later = dialog.answer();
        app::ui::setDecisionTiming(previous);
        QCOMPARE(early, consent::undecidedStatus);
        QCOMPARE(later, consent::allowedStatus);
    }

    // A changed answer lands in the store's authorization state, where the agent reads it; a
    // closed question changes nothing.
    void consentChangeRecordsTheAnswer()
    {
        QTemporaryDir directory;
        // A null array means the variable was unset, while an empty one means it was set to
        // nothing; the restore at the end relies on that difference.
        const QByteArray saved = qgetenv("QUORVEL_EVENTSTORE_HOME");
        qputenv("QUORVEL_EVENTSTORE_HOME", directory.path().toUtf8() + "/store");
        // Gives an empty string while the file cannot be opened, which matches none of the
        // expected texts.
        const auto state = [&] {
            QFile file(directory.path() + QStringLiteral("/store/authorization.json"));
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                                  : QString();
        };
        using consent::Access;
        QCOMPARE(consent::recordChangedAnswer(Access::reminders, consent::refusedStatus),
                 consent::refusedStatus);
        QCOMPARE(state(), QStringLiteral(R"({"reminders":"denied"})"));
        QCOMPARE(consent::recordChangedAnswer(Access::reminders, consent::undecidedStatus),
                 consent::undecidedStatus);
        QCOMPARE(state(), QStringLiteral(R"({"reminders":"denied"})"));
        QCOMPARE(consent::recordChangedAnswer(Access::reminders, consent::allowedStatus),
                 consent::allowedStatus);
        QCOMPARE(consent::recordChangedAnswer(Access::calendars, consent::refusedStatus),
                 consent::refusedStatus);
        // The allowed answer has replaced the earlier denial, and calendars are stored under the
        // key "events". The text is compared whole, so key order and spacing count too.
        QCOMPARE(state(), QStringLiteral(R"({"events":"denied","reminders":"full_access"})"));
        if (saved.isNull()) {
            qunsetenv("QUORVEL_EVENTSTORE_HOME");
        } else {
            qputenv("QUORVEL_EVENTSTORE_HOME", saved);
        }
    }
};

QUORVEL_QTEST_SUITE(ConsentDialogTest)
#include "test_consent_dialog.moc"
