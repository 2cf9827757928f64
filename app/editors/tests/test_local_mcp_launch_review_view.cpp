/*
 * Builds the launch review sheet over a scripted client and checks what it displays, which request
 * its decision sends and how it closes. A case fills in a connector fixture, installs it as state
 * JSON and constructs the sheet from the connector the model read back, so the displayed text has
 * passed through the state on its way. Clicks and key presses then drive the sheet, settle() lets
 * the pending work run, and exchange() yields the calls made. The two fingerprints of the fixture
 * steer the outcome: when they are equal the decision revokes, and when they differ it approves.
 */
#include "app/editors/LocalMCPLaunchReviewView.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

#include <chrono>

#include "app/editors/tests/support/MCPConnectorFixture.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DecisionGuard.h"
#include "app/ui/Tasks.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using quorvel::core_client::CoreMethod;
using testing::ActionHarness;
using testing::MCPConnectorFixture;
using testing::mcpStateJSON;
using ui::testing::PageHarness;

namespace {

// The two fingerprints differ, so this program was approved once but in another form, and the
// sheet must ask again. Cases that need an approved program copy launchFingerprint into
// approvedLaunchFingerprint.
MCPConnectorFixture pendingProgram()
{
    MCPConnectorFixture fixture;
    fixture.launchFingerprint = "sha256:launch-2";
    fixture.approvedLaunchFingerprint = "sha256:launch-1";
    fixture.args = std::vector<std::string>{"--read-only"};
    return fixture;
}

// The member order matters: members are destroyed in reverse, so the sheet goes before the harness
// whose context and window it was given.
struct ReviewSheet
{
    PageHarness harness;
    std::unique_ptr<LocalMCPLaunchReviewView> sheet;

    explicit ReviewSheet(const MCPConnectorFixture& fixture)
    {
        // The state has to be installed before the sheet is built, because the constructor call
        // below takes its connector from the model. The single fixture in the list makes front()
        // that connector.
        harness.actions.stateJSON = mcpStateJSON({fixture});
        harness.actions.installState();
        sheet = std::make_unique<LocalMCPLaunchReviewView>(
            harness.context(), harness.model().state()->connectors.front(), harness.window());
        // show() returns at once, unlike exec(), so a case keeps control and can click, change the
        // state or answer requests while the sheet is open.
        sheet->show();
    }

    // Looks the button up on each call and gives null when the sheet has none, which the last case
    // relies on.
    QPushButton* button(const char* name) const { return sheet->findChild<QPushButton*>(name); }
    QPushButton* decision() const { return button("launchReviewDecision"); }
    QPushButton* cancel() const { return button("launchReviewCancel"); }
    // The label's text while it is shown, else nothing.
    QString shown(const char* name) const
    {
        // isVisibleTo() asks whether the label would show if the sheet did, so the answer does not
        // depend on the sheet being on screen. An empty result can mean a missing label, a hidden
        // one or one without text; cases that must tell these apart look the label up themselves.
        auto* label = sheet->findChild<QLabel*>(name);
        return label && label->isVisibleTo(sheet.get()) ? label->text() : QString();
    }
    // The argument labels share one object name. Their text carries its own number, so comparing
    // the whole list checks the order as well as the wording.
    QStringList argumentLines() const
    {
        QStringList lines;
        for (QLabel* label : sheet->findChildren<QLabel*>("launchReviewArgument")) {
            lines.append(label->text());
        }
        return lines;
    }
};

} // namespace

class TestLocalMCPLaunchReviewView final : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives one text and its two expected forms. They differ only in the outer quotation
    // marks: marks inside the text are escaped in the bare form too. In the line feed row a real
    // line break between two letters becomes a backslash and an n, giving four characters bare and
    // six quoted.
    void escapesWhatDoesNotPrintAsItself_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("quoted");
        QTest::addColumn<QString>("bare");

        QTest::newRow("empty") << QString() << QString("\"\"") << QString();
        QTest::newRow("trailing blank")
            << QString("--name ") << QString("\"--name \"") << QString("--name ");
        QTest::newRow("line feed") << QString("a\nb") << QString("\"a\\nb\"") << QString("a\\nb");
        QTest::newRow("carriage return and tab")
            << QString("a\r\tb") << QString("\"a\\r\\tb\"") << QString("a\\r\\tb");
        // The text starts from a QChar because a plain string literal would end at the NUL and
        // leave nothing to escape.
        QTest::newRow("NUL") << QString(QChar(0)) + "x" << QString("\"\\0x\"") << QString("\\0x");
        QTest::newRow("backslash")
            << QString("C:\\tmp") << QString("\"C:\\\\tmp\"") << QString("C:\\\\tmp");
        QTest::newRow("quotes") << QString("say \"hi\" it's")
                                << QString("\"say \\\"hi\\\" it\\'s\"")
                                << QString("say \\\"hi\\\" it\\'s");
        QTest::newRow("right-to-left override")
            << QString::fromUtf8("evil\u202Etxt.exe") << QString("\"evil\\u{202E}txt.exe\"")
            << QString("evil\\u{202E}txt.exe");
        QTest::newRow("no-break space")
            << QString::fromUtf8("a\u00A0b") << QString("\"a\\u{A0}b\"") << QString("a\\u{A0}b");
        QTest::newRow("ideographic space")
            << QString::fromUtf8("a\u3000") << QString("\"a\\u{3000}\"") << QString("a\\u{3000}");
        QTest::newRow("zero-width space") << QString::fromUtf8("a\u200Bb")
                                          << QString("\"a\\u{200B}b\"") << QString("a\\u{200B}b");
        QTest::newRow("line separator") << QString::fromUtf8("a\u2028b")
                                        << QString("\"a\\u{2028}b\"") << QString("a\\u{2028}b");
        // Line feed, carriage return, tab and NUL have short escapes, while this control character
        // and the delete character below take the code point form.
        QTest::newRow("escape control")
            << QString("\x1b[31m") << QString("\"\\u{1B}[31m\"") << QString("\\u{1B}[31m");
        QTest::newRow("delete control")
            << QString("\x7f") << QString("\"\\u{7F}\"") << QString("\\u{7F}");
        QTest::newRow("private use")
            << QString(QChar(0xE000)) << QString("\"\\u{E000}\"") << QString("\\u{E000}");
        QTest::newRow("unassigned")
            << QString(QChar(0x0378)) << QString("\"\\u{378}\"") << QString("\\u{378}");
        // Half of a surrogate pair is no character, so its own value is written out and the "z"
        // after it is untouched. It is built from a QChar because UTF-8 cannot carry a lone
        // surrogate.
        QTest::newRow("unpaired surrogate")
            << QString(QChar(0xD800)) + "z" << QString("\"\\u{D800}z\"") << QString("\\u{D800}z");
        // QString stores this emoji as two surrogates. They have to be judged as one code point;
        // taken singly, each half would be escaped like the unpaired one above.
        QTest::newRow("emoji kept")
            << QString::fromUtf8("ok \U0001F600") << QString::fromUtf8("\"ok \U0001F600\"")
            << QString::fromUtf8("ok \U0001F600");
        QTest::newRow("letters and accents kept")
            << QString::fromUtf8("café 東京") << QString::fromUtf8("\"café 東京\"")
            << QString::fromUtf8("café 東京");
    }

    void escapesWhatDoesNotPrintAsItself()
    {
        QFETCH(QString, text);
        QFETCH(QString, quoted);
        QFETCH(QString, bare);
        QCOMPARE(escapedLaunchText(text, LaunchTextQuoting::quoted), quoted);
        QCOMPARE(escapedLaunchText(text, LaunchTextQuoting::bare), bare);
    }

    // The rows cover the three sources of the text: the profiles granted the connection, a profile
    // found by its id, and an id that matches no profile and is shown alone. The ampersand in the
    // profile name has to come through single, neither doubled nor dropped.
    void namesTheRequestingProfile_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("shown");
        // The fixture grants the connection to both profiles: it is saved under both.
        QTest::newRow("no owner, saved under the profiles granted it")
            << QString() << QString("Default (default), Work & Play (work)");
        QTest::newRow("known profile") << QString("work") << QString("Work & Play (work)");
        QTest::newRow("unknown profile") << QString("ghost") << QString("ghost");
    }

    void namesTheRequestingProfile()
    {
        QFETCH(QString, owner);
        QFETCH(QString, shown);
        MCPConnectorFixture fixture = pendingProgram();
        // An empty column leaves the owner field of the fixture as it is, which makes the first
        // row.
        if (!owner.isEmpty()) {
            fixture.ownerProfileID = owner.toStdString();
        }
        ReviewSheet s(fixture);
        QCOMPARE(s.sheet->profileName(), shown);
        QCOMPARE(s.shown("launchReviewProfile"), shown);
    }

    void showsTheDefaultProfileIdWhenTheStateHasNoSuchProfile()
    {
        PageHarness harness;
        harness.actions.stateJSON = mcpStateJSON({pendingProgram()});
        harness.actions.installState();
        // Taken by value, so that it outlives the state it was read from once the next
        // installState() puts another in its place.
        const quorvel::core_client::Connector connector =
            harness.model().state()->connectors.front();
        testing::StateFixture onlyWork;
        // Only "work" is left in the state, so no display name can be found for the default
        // profile and its id stands alone. With both profiles known, the first row above reads
        // "Default (default)" instead.
        onlyWork.profiles = {{"work", {}, {}, {}, {}}};
        harness.installState(onlyWork);
        LocalMCPLaunchReviewView sheet(harness.context(), connector, harness.window());
        QCOMPARE(sheet.profileName(), QString("default"));
    }

    void showsTheDefinitionAsLaunched()
    {
        MCPConnectorFixture fixture = pendingProgram();
        fixture.name = "Files & more";
        fixture.command = "/opt/tools/bin/serve\u202Egnp.sh";
        // These arguments would mislead if printed raw: an empty one would vanish, one with a line
        // break would look like two, and a blank at the end could not be seen. Numbers and
        // quotation marks make the boundaries plain, so the fourth reads 4. "trailing " with its
        // blank inside the marks.
        fixture.args = std::vector<std::string>{"--root",       "",       "two\nlines", "trailing ",
                                                "a\tb\\c\"d'e", "\u00A0x"};
        fixture.cwd = "/srv/data";
        fixture.authType = "bearerToken";
        fixture.tokenEnv = "MTS_TOKEN";
        ReviewSheet s(fixture);

        QCOMPARE(s.shown("launchReviewTitle"), QString("Review local program"));
        QCOMPARE(s.shown("launchReviewConnectorName"), QString("Files & more"));
        // The path is escaped without surrounding quotation marks, whereas the arguments below are
        // quoted.
        QCOMPARE(s.shown("launchReviewExecutable"), QString("/opt/tools/bin/serve\\u{202E}gnp.sh"));
        QCOMPARE(s.argumentLines(),
                 QStringList({"1. \"--root\"", "2. \"\"", "3. \"two\\nlines\"", "4. \"trailing \"",
                              "5. \"a\\tb\\\\c\\\"d\\'e\"", "6. \"\\u{A0}x\""}));
        QVERIFY(s.shown("launchReviewNoArguments").isEmpty());
        QCOMPARE(s.shown("launchReviewDirectory"), QString("/srv/data"));
        QCOMPARE(s.shown("launchReviewAuthentication"), QString("Token from Keychain"));
        QCOMPARE(s.shown("launchReviewTokenVariable"), QString("MTS_TOKEN"));
        // Only the opening sentence is compared, so the rest of the warning can change without
        // breaking this case.
        QVERIFY(s.shown("launchReviewWarning")
                    .startsWith(
                        "Launching this program gives it access to this computer as your user."));
        // An earlier approval is no approval of this definition.
        QVERIFY(s.shown("launchReviewApproved").isEmpty());
        QCOMPARE(s.decision()->text(), QString("Approve local program"));
        QVERIFY(s.decision()->isEnabled());
        QVERIFY(s.cancel()->isEnabled());
        QVERIFY(s.shown("launchReviewError").isEmpty());
        QVERIFY(
            !s.sheet->findChild<QProgressBar*>("launchReviewProgress")->isVisibleTo(s.sheet.get()));
    }

    // A missing argument list and an empty one must read the same, and both rows share the checks
    // for the other fields.
    void fillsInWhatTheDefinitionLeavesOut_data()
    {
        QTest::addColumn<bool>("argumentsPresent");
        QTest::addColumn<QString>("authType");
        QTest::addColumn<QString>("authentication");
        QTest::newRow("no argument list, OAuth")
            << false << QString("oauth2") << QString("Token from Keychain");
        QTest::newRow("empty argument list, no auth") << true << QString("none") << QString("None");
    }

    void fillsInWhatTheDefinitionLeavesOut()
    {
        QFETCH(bool, argumentsPresent);
        QFETCH(QString, authType);
        QFETCH(QString, authentication);
        MCPConnectorFixture fixture = pendingProgram();
        // nullopt means that the definition has no argument list at all, while the empty vector is
        // a list with nothing in it.
        fixture.args = argumentsPresent ? std::optional(std::vector<std::string>()) : std::nullopt;
        fixture.authType = authType.toStdString();
        fixture.command.reset();
        ReviewSheet s(fixture);
        QCOMPARE(s.shown("launchReviewNoArguments"), QString("None"));
        QVERIFY(s.argumentLines().isEmpty());
        // shown() also returns an empty text for a missing or hidden label, so the next check is
        // needed to prove that the executable row is there and merely blank.
        QCOMPARE(s.shown("launchReviewExecutable"), QString());
        QVERIFY(s.sheet->findChild<QLabel*>("launchReviewExecutable")->isVisibleTo(s.sheet.get()));
        QCOMPARE(s.shown("launchReviewDirectory"),
                 QString::fromUtf8("Quorvel’s working directory (not specified)"));
        QCOMPARE(s.shown("launchReviewAuthentication"), authentication);
        // The label must not exist at all. Checking through shown() would also pass for a hidden
        // label.
        QVERIFY(s.sheet->findChild<QLabel*>("launchReviewTokenVariable") == nullptr);
    }

    // Sets one empty argument apart from no arguments: the program receives something in the first
    // case, so the sheet must not say "None".
    void oneEmptyArgumentShowsAsTwoQuotationMarks()
    {
        MCPConnectorFixture fixture = pendingProgram();
        fixture.args = std::vector<std::string>{""};
        ReviewSheet s(fixture);
        QCOMPARE(s.argumentLines(), QStringList({"1. \"\""}));
        QVERIFY(s.shown("launchReviewNoArguments").isEmpty());
    }

    void approvesTheFingerprintItShowedAndCloses()
    {
        ReviewSheet s(pendingProgram());
        // The state moves on under the open sheet: it keeps its snapshot and its fingerprint.
        MCPConnectorFixture changed = pendingProgram();
        changed.launchFingerprint = "sha256:launch-3";
        changed.args = std::vector<std::string>{"--write"};
        s.harness.actions.stateJSON = mcpStateJSON({changed});
        // By now the model holds launch-3 with "--write", but the sheet still displays
        // "--read-only". The request has to carry launch-2, the fingerprint of what was on
        // display; sending the current one would approve arguments the user never saw.
        s.harness.actions.installState();
        QCOMPARE(s.argumentLines(), QStringList({"1. \"--read-only\""}));

        s.harness.click(s.decision());
        s.harness.settle();
        const QStringList calls = s.harness.actions.exchange();
        QVERIFY(!calls.isEmpty());
        // Only the first call is compared, which leaves open what the model requests after the
        // decision.
        QCOMPARE(calls.front(),
                 ActionHarness::expected(CoreMethod::connectorReviewLocalMcpLaunch,
                                         "{\"connectorId\":\"mcp-1\",\"fingerprint\":\"sha256:"
                                         "launch-2\",\"approved\":true}"));
        QVERIFY(!s.sheet->isVisible());
        QCOMPARE(s.sheet->result(), int(QDialog::Accepted));
        QCOMPARE(s.harness.model().statusMessage(),
                 QString("Local program approved. Discover its tools next."));
    }

    // The sheet may open under a click meant for what was there before: its decision takes no
    // click until the sheet has stayed put for a moment.
    void theDecisionWaitsAMomentAfterTheSheetOpens()
    {
        using namespace std::chrono_literals;
        // A clock moved by hand, so the wait costs no real time and its limit can be hit exactly.
        auto now = std::chrono::steady_clock::time_point() + 1h;
        const ui::DecisionTiming previous = ui::setDecisionTiming({[&now] { return now; }, 600ms});
        // The installed clock refers to the local variable now, so it must not outlast this
        // function. The guard puts the former timing back even when a failed check returns early,
        // and since the sheet is declared later, it is destroyed before that happens.
        const auto restore = qScopeGuard([&] { ui::setDecisionTiming(previous); });
        ReviewSheet s(pendingProgram());
        s.harness.settle();
        s.harness.click(s.decision());
        QCOMPARE(s.harness.actions.exchange(), QStringList());
        QVERIFY(s.sheet->isVisible());
        // The first click came with no time passed and sent nothing. This one comes exactly 600 ms
        // after opening and counts, so the limit itself is already long enough.
        now += 600ms;
        s.harness.click(s.decision());
        const QStringList calls = s.harness.actions.exchange();
        QVERIFY(!calls.isEmpty());
        QCOMPARE(calls.front(),
                 ActionHarness::expected(CoreMethod::connectorReviewLocalMcpLaunch,
                                         "{\"connectorId\":\"mcp-1\",\"fingerprint\":\"sha256:"
                                         "launch-2\",\"approved\":true}"));
    }

    void revokesAnApprovedDefinition()
    {
        MCPConnectorFixture fixture = pendingProgram();
        // Equal fingerprints mark the definition on display as approved. The decision then calls
        // the same method with the same fingerprint, but with approved set to false.
        fixture.approvedLaunchFingerprint = fixture.launchFingerprint;
        ReviewSheet s(fixture);
        QCOMPARE(s.shown("launchReviewApproved"),
                 QString("This definition is approved. Revoking it stops its Quorvel sessions and "
                         "clears its tool catalog."));
        QCOMPARE(s.decision()->text(), QString("Revoke permission"));
        s.harness.click(s.decision());
        s.harness.settle();
        // value(0) gives an empty string for an empty list, so a missing call fails the comparison
        // rather than reading past the end.
        QCOMPARE(s.harness.actions.exchange().value(0),
                 ActionHarness::expected(CoreMethod::connectorReviewLocalMcpLaunch,
                                         "{\"connectorId\":\"mcp-1\",\"fingerprint\":\"sha256:"
                                         "launch-2\",\"approved\":false}"));
        QVERIFY(!s.sheet->isVisible());
    }

    // Return presses the button that changes nothing, whether the decision would approve the
    // program or revoke it.
    void aStrayReturnDecidesNothing_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::newRow("waiting for approval") << false;
        QTest::newRow("approved") << true;
    }

    void aStrayReturnDecidesNothing()
    {
        QFETCH(bool, approved);
        MCPConnectorFixture fixture = pendingProgram();
        if (approved) {
            fixture.approvedLaunchFingerprint = fixture.launchFingerprint;
        }
        ReviewSheet s(fixture);
        QVERIFY(!s.decision()->isDefault());
        QVERIFY(s.cancel()->isDefault());
        // The key goes to the sheet and not to a button, so the dialog's own handling picks the
        // default button, which the checks above require to be the cancel button.
        QTest::keyClick(s.sheet.get(), Qt::Key_Return);
        s.harness.settle();
        QCOMPARE(s.harness.actions.exchange(), QStringList());
        QCOMPARE(s.sheet->result(), int(QDialog::Rejected));
    }

    void aFailedDecisionKeepsTheSheetOpenWithItsError()
    {
        ReviewSheet s(pendingProgram());
        // The failure has to be scripted before the click, so that it is the answer to the request
        // the click sends.
        s.harness.actions.script(
            CoreMethod::connectorReviewLocalMcpLaunch,
            {ActionHarness::failure("core_revision_conflict", "The launch definition changed.")});
        s.harness.click(s.decision());
        s.harness.settle();
        QVERIFY(s.sheet->isVisible());
        // The saving state must end on failure as well as on success. While it lasts both buttons
        // are disabled and the sheet refuses to close, so the user could neither retry nor leave.
        QVERIFY(!s.sheet->isSaving());
        QVERIFY(s.shown("launchReviewError").contains("The launch definition changed."));
        QCOMPARE(s.shown("launchReviewError"), s.harness.model().errorMessage());
        QVERIFY(s.decision()->isEnabled());
        QVERIFY(s.cancel()->isEnabled());

        // The next attempt goes through and closes the sheet.
        s.harness.actions.script(CoreMethod::connectorReviewLocalMcpLaunch,
                                 {quorvel::core_client::JSONValue(nullptr)});
        // A null result counts as success, because the call returns nothing the sheet needs in
        // order to close.
        s.harness.click(s.decision());
        s.harness.settle();
        QVERIFY(!s.sheet->isVisible());
    }

    void nothingEndsTheSheetWhileSaving()
    {
        ReviewSheet s(pendingProgram());
        // Holding the method leaves the request unanswered, which freezes the sheet in its saving
        // state for the checks below.
        s.harness.actions.hold(CoreMethod::connectorReviewLocalMcpLaunch);
        s.harness.click(s.decision());
        s.harness.settle();
        QVERIFY(s.sheet->isSaving());
        QVERIFY(!s.cancel()->isEnabled());
        QVERIFY(!s.decision()->isEnabled());
        QVERIFY(s.sheet->findChild<QProgressBar*>("launchReviewProgress")->isVisible());

        // Escape, reject() and close() are separate ways out of a dialog, and each must be
        // refused. Otherwise the sheet could vanish while the outcome of the request is still
        // unknown.
        QTest::keyClick(s.sheet.get(), Qt::Key_Escape);
        QVERIFY(s.sheet->isVisible());
        s.sheet->reject();
        QVERIFY(s.sheet->isVisible());
        QVERIFY(!s.sheet->close());
        QVERIFY(s.sheet->isVisible());

        // Index 0 is the one request held here. Its answer closes the sheet as accepted, so the
        // refused attempts left no mark on the result.
        s.harness.actions.client().answerHeld(0, quorvel::core_client::JSONValue(nullptr));
        s.harness.settle();
        QVERIFY(!s.sheet->isVisible());
        QCOMPARE(s.sheet->result(), int(QDialog::Accepted));
    }

    void aBusyModelDisablesOnlyTheDecision()
    {
        ReviewSheet s(pendingProgram());
        s.harness.actions.hold(CoreMethod::connectorDiscoverMcp);
        // Discovery for another connector keeps the model busy without the sheet saving anything.
        // Cancel therefore stays enabled here, unlike during a save.
        ui::startTask(s.harness.model().discoverMCP(QStringLiteral("other")));
        s.harness.settle();
        QVERIFY(s.harness.model().isBusy());
        QVERIFY(!s.decision()->isEnabled());
        QVERIFY(s.cancel()->isEnabled());
        // A click that slips through does nothing.
        s.decision()->setEnabled(true);
        // A disabled button ignores click(), so it was enabled by force just before. The click now
        // reaches the handler, which has to notice the busy model by itself.
        s.decision()->click();
        s.harness.settle();
        QVERIFY(!s.sheet->isSaving());

        s.harness.actions.client().answerHeld(0, quorvel::core_client::JSONValue(nullptr));
        s.harness.settle();
        QVERIFY(!s.harness.model().isBusy());
        QVERIFY(s.decision()->isEnabled());
        QStringList calls = s.harness.actions.exchange();
        // The discovery request is among the recorded calls too, so the list is filtered for the
        // review method instead of being compared with an empty one.
        QVERIFY(calls.filter("connector.reviewLocalMcpLaunch").isEmpty());

        s.cancel()->click();
        QVERIFY(!s.sheet->isVisible());
        QCOMPARE(s.sheet->result(), int(QDialog::Rejected));
    }

    void withoutALaunchReviewShowsOnlyTheHeading()
    {
        // The fixture is used without the fingerprints that pendingProgram() sets. The sheet must
        // then leave out the buttons and the profile row altogether, hence the comparisons with
        // null.
        MCPConnectorFixture fixture;
        ReviewSheet s(fixture);
        QCOMPARE(s.shown("launchReviewConnectorName"), QString("Local tools"));
        QVERIFY(s.decision() == nullptr);
        QVERIFY(s.cancel() == nullptr);
        QVERIFY(s.sheet->findChild<QLabel*>("launchReviewProfile") == nullptr);
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
QUORVEL_QTEST_SUITE(TestLocalMCPLaunchReviewView)
#include "test_local_mcp_launch_review_view.moc"
