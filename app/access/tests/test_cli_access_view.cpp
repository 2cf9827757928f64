// The CLI access page over the real model and a scripted core, built as the app builds it.

#include "app/access/AccessPageParts.h"
#include "app/access/tests/support/AccessState.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::access::cliSampleArguments;
using quorvel::app::access::sampleTokenPlaceholder;
using quorvel::app::access::testing::at;
using quorvel::app::access::testing::installJSON;
using quorvel::app::access::testing::patchedState;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;

namespace {

// Drives the page through PageHarness: a test installs a state or leaves it out, shows the page,
// flips the switch and compares the recorded core calls with the expected request texts. States
// come from the fixture with the cli and mcp flags patched in, so one gate can change while the
// other holds still. Replies and scripted failures have to be in place before a flip, because the
// flip itself uses them up. The sample line is checked apart from that, against a program path
// derived from the bundle directory, which is set before the page is shown.
quorvel::core_client::JSONValue cliStateWith(bool cli, bool mcp = true)
{
    return patchedState(StateFixture{}, [&](boost::json::object& state) {
        at(state, {"network_access", "cli"})["enabled"] = cli;
        at(state, {"network_access", "mcp"})["enabled"] = mcp;
    });
}

// Yields null when the named widget is not a ToggleSwitch. Callers dereference the result
// directly, so the page has to be shown first.
ToggleSwitch* cliSwitch(PageHarness& h)
{
    return dynamic_cast<ToggleSwitch*>(h.find<QWidget>(QStringLiteral("allowCliCommands")));
}

// The body names cli alone, so a request that also carried the mcp flag would not compare equal.
QString cliUpdate(bool enabled)
{
    return ActionHarness::expected(CoreMethod::networkSet,
                                   enabled ? "{\"update\":{\"cli\":{\"enabled\":true}}}"
                                           : "{\"update\":{\"cli\":{\"enabled\":false}}}");
}

} // namespace

class CLIAccessViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void withoutAStateTheGateShowsOnAndTheTextsShow()
    {
        PageHarness h;
        h.show(AppDestination::accessCLI);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("CLI Access"));
        QVERIFY(cliSwitch(h)->isOn());
        QVERIFY(cliSwitch(h)->isEnabled());
        for (const char* text :
             {"Allow CLI commands", "Token-scoped command", "MCP remains independent",
              "Set QUORVEL_MCP_TOKEN or QUORVEL_ACCESS_TOKEN to an MCP credential issued for the "
              "intended agent profile."}) {
            QVERIFY2(h.findByText(QString::fromUtf8(text)), text);
        }
        // With no bundle directory set, the program path comes from the running application's own
        // folder. It is expected without quotes, which presumes a folder name the shell reads as
        // one plain word.
        QCOMPARE(h.find<QLabel>(QStringLiteral("cliSample"))->text(),
                 QStringLiteral("QUORVEL_MCP_TOKEN=") + sampleTokenPlaceholder + QLatin1Char(' ') +
                     QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-cli ") +
                     QString::fromUtf8("connector apple-reminders-\u2026 reminders.lists.list"));
    }

    // A path a shell would split or read specially is quoted, so the line pastes as it reads.
    void theSampleNamesTheBundlesProgramWhenItHoldsOne_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("quoted");
        QTest::newRow("plain path") << "Quorvel.app" << false;
        QTest::newRow("path with a blank") << "My Apps/Quorvel.app" << true;
        QTest::newRow("path with a quote") << "Sam's/Quorvel.app" << true;
    }

    void theSampleNamesTheBundlesProgramWhenItHoldsOne()
    {
        QFETCH(QString, folder);
        QFETCH(bool, quoted);
        // Declared before the harness, so the folder outlives the page that points into it and is
        // removed afterwards.
        QTemporaryDir root;
        const QString bundle = root.filePath(folder);
        QVERIFY(QDir(bundle).mkpath(QStringLiteral("Contents/MacOS")));
        const QString program = bundle + QStringLiteral("/Contents/MacOS/quorvel-cli");
        // An empty file is enough here: the sample has to name the program, and nothing runs it.
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        PageHarness h;
        h.bundleDirectory = bundle.toStdString();
        h.show(AppDestination::accessCLI);
        QString word = program;
        if (quoted) {
            // Inside single quotes a shell cannot escape a quote, so each one closes the quoting,
            // adds an escaped quote and opens it again: Sam's becomes 'Sam'\''s'.
            word = QLatin1Char('\'') + word.replace(QStringLiteral("'"), QStringLiteral("'\\''")) +
                   QLatin1Char('\'');
        }
        QCOMPARE(h.find<QLabel>(QStringLiteral("cliSample"))->text(),
                 QStringLiteral("QUORVEL_MCP_TOKEN=") + sampleTokenPlaceholder + QLatin1Char(' ') +
                     word + QLatin1Char(' ') + cliSampleArguments);
        // What a shell makes of the line's program word is the program's path.
        const QString line = h.find<QLabel>(QStringLiteral("cliSample"))->text();
        // The first blank ends the token assignment, so the program word starts one past it;
        // blanks inside the path come later and do no harm. The length drops the assignment, both
        // separating blanks and the arguments: a line of 60 with the first blank at 20 and 15
        // characters of arguments leaves 60 - 20 - 1 - 15 - 1 = 23.
        const QString shellWordShown = line.mid(line.indexOf(QLatin1Char(' ')) + 1,
                                                line.size() - line.indexOf(QLatin1Char(' ')) - 1 -
                                                    cliSampleArguments.size() - 1);
        QProcess shell;
        // printf repeats its format for further arguments and adds no newline, so an unquoted "My
        // Apps" would come back as "MyApps" and fail the comparison.
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral("printf '%s' ") + shellWordShown});
        QVERIFY(shell.waitForFinished(5000));
        QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), program);
    }

    void flippingSendsOnlyTheCliFlag()
    {
        PageHarness h;
        installJSON(h, cliStateWith(true));
        h.show(AppDestination::accessCLI);
        // The flip is followed by a state read, so the state it should find is set beforehand.
        h.actions.stateJSON = cliStateWith(false);
        h.flip(cliSwitch(h));
        QCOMPARE(h.actions.exchange(),
                 (QStringList{cliUpdate(false),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("CLI access updated."));
        QVERIFY(!cliSwitch(h)->isOn());
        h.flip(cliSwitch(h));
        // The first flip left entries 0 and 1, so the second request is entry 2. value() gives an
        // empty string if it is absent, which fails the comparison instead of reading out of
        // range.
        QCOMPARE(h.actions.exchange().value(2), cliUpdate(true));
    }

    // After a failure the switch keeps the owner's position; only a change of the stored gate
    // reloads it.
    void aFailedFlipStaysUntilTheStoredGateChanges()
    {
        PageHarness h;
        installJSON(h, cliStateWith(true));
        h.show(AppDestination::accessCLI);
        h.actions.script(CoreMethod::networkSet, {ActionHarness::failure("denied", "No.")});
        h.flip(cliSwitch(h));
        QVERIFY(!cliSwitch(h)->isOn());
        QCOMPARE(h.model().errorMessage(), QStringLiteral("denied: No."));
        // The mcp flag differs here while the stored cli gate is still on, so the switch stays
        // where the failed flip left it.
        installJSON(h, cliStateWith(true, false));
        QVERIFY(!cliSwitch(h)->isOn());
        // The stored gate now goes off, which the switch already shows. This step is needed so
        // that the next install is a real change from off to on.
        installJSON(h, cliStateWith(false));
        QVERIFY(!cliSwitch(h)->isOn());
        installJSON(h, cliStateWith(true));
        QVERIFY(cliSwitch(h)->isOn());
    }
};

QUORVEL_QTEST_SUITE(CLIAccessViewTest)
#include "test_cli_access_view.moc"
