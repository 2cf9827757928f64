// The Apple connection card and its wrappers offscreen, over the real model and a scripted core:
// what the card shows for saved and new connections, what its controls send, and when.

#include "app/editors/AppleConnectionCard.h"

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QFile>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/editors/AppleConnectionEditor.h"
#include "app/editors/AppleConnectorViews.h"
#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/Tasks.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/tests/support/PageHarness.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using namespace quorvel::app::testing;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;

namespace {

using Reply = ActionHarness::Reply;

// Answers a settings read or save for connector "c1", with the kind fixed to calendar. The name
// goes into the JSON unescaped, so it must not hold quotes or backslashes, and idsJSON is itself
// JSON text, such as ["gone"].
Reply cardSettings(const std::string& name, const std::string& idsJSON, const std::string& revision)
{
    return ActionHarness::json(("{\"connector_id\":\"c1\",\"kind\":\"calendar\",\"name\":\"" +
                                name + "\",\"resource_ids\":" + idsJSON + ",\"revision\":\"" +
                                revision + "\"}")
                                   .c_str());
}

// Answers an access read or save for "c1" and profile "p1". The policy asks for approval of "read"
// and puts the rate limit at the ends of its ranges, 1 unit and 604800 seconds; the permission
// tests rely on these values.
Reply cardAccess(bool enabled, const std::string& revision)
{
    return ActionHarness::json(
        (std::string("{\"connector_id\":\"c1\",\"profile_id\":\"p1\",\"enabled\":") +
         (enabled ? "true" : "false") +
         ",\"policy\":{\"connector_id\":\"c1\",\"denied_operations\":[],"
         "\"approval_required_operations\":[\"read\"],\"rate_limit\":{\"enabled\":false,"
         "\"units\":1,\"window_seconds\":604800}},\"revision\":\"" +
         revision + "\"}")
            .c_str());
}

// One calendar connector with three operations, of which "hidden" is flagged false and gets no
// picker. An empty profile list stands for the default, a profile "p1" that is granted "c1", so a
// state without profiles cannot be asked for here.
StateFixture cardState(std::vector<StateFixture::Profile> profiles = {})
{
    StateFixture fixture;
    StateFixture::Connector calendar{"c1",
                                     std::nullopt,
                                     "native",
                                     "apple-calendar-eventkit",
                                     {{"read"}, {"write"}, {"hidden", false}}};
    calendar.name = "Team calendar";
    fixture.connectors = {calendar};
    fixture.profiles = profiles.empty()
                           ? std::vector<StateFixture::Profile>{{"p1", {"c1"}, {}, {}, {}}}
                           : std::move(profiles);
    return fixture;
}

// Sets up a model with scripted core replies and a visible host window; the card itself comes from
// build(). A test can thus add replies, a bundle or a registration status before the card exists
// and starts to send calls.
struct CardHarness
{
    explicit CardHarness(const StateFixture& fixture = cardState(),
                         const QString& profile = QStringLiteral("p1"))
    {
        // Default replies for the two reads that a saved card makes when it loads. The source
        // "gone" appears in no listing the tests supply, and access starts switched off.
        p.actions.script(CoreMethod::connectorAppleSettingsGet,
                         {cardSettings("Team calendar", "[\"gone\"]", "s1")});
        p.actions.script(CoreMethod::connectorAppleAccessGet, {cardAccess(false, "a1")});
        p.installState(fixture);
        // An empty profile name leaves the selection alone, for tests of a card without a selected
        // profile.
        if (!profile.isEmpty()) {
            p.selectProfile(profile);
        }
        host = std::make_unique<QWidget>();
        new QVBoxLayout(host.get());
        host->resize(900, 700);
        host->show();
    }

    // The app bundle the card runs the consent program from; none: the running program's.
    std::filesystem::path bundle;

    // A saved card gets its connector record from the model's state and a new one gets none; both
    // use the id "c1". The bundle is copied into the context here, so it must be set before this
    // call. Calls that the new card sends at once are settled on return and already stand in the
    // exchange.
    AppleConnectionCard* build(bool saved, const QString& kind = QStringLiteral("calendar"),
                               std::function<void()> onCancel = {})
    {
        std::optional<quorvel::core_client::Connector> connector;
        if (saved) {
            connector = p.model().state()->connectors.front();
        }
        ui::PageContext context = p.context();
        context.bundleDirectory = bundle;
        card = new AppleConnectionCard(context, connector, QStringLiteral("c1"), kind,
                                       std::move(onCancel));
        host->layout()->addWidget(card);
        p.settle();
        return card;
    }

    // Searches the card's whole subtree by object name and returns null when nothing of that type
    // has the name. It needs build() to have run, since it goes through the card pointer.
    template <typename T = QWidget> T* find(const char* name) const
    {
        return card->findChild<T*>(QString::fromLatin1(name));
    }
    // Reads the full text of an elided label, so that the result does not depend on how much fits
    // the window. A label that is not found gives "<missing>", which makes a comparison fail with
    // a readable value instead of crashing.
    QString text(const char* name) const
    {
        if (auto* elided = dynamic_cast<ui::ElidedLabel*>(find(name))) {
            return elided->fullText();
        }
        auto* label = find<QLabel>(name);
        return label ? label->text() : QStringLiteral("<missing>");
    }
    bool shown(const char* name) const
    {
        QWidget* widget = find(name);
        // Asks for visibility relative to the host, so a widget hidden by a collapsed parent
        // counts as not shown. A missing widget counts as not shown as well.
        return widget && widget->isVisibleTo(host.get());
    }
    // Puts the status number into the fake service first and then has the model read it again; in
    // the other order the model would keep the old status. The cast relies on the probed model
    // running with the fake service.
    void setRegistration(std::int64_t status)
    {
        static_cast<FakeRemindersAgentService&>(AppModelProbe::remindersAgentService(p.model()))
            .statusNumber = status;
        p.model().refreshRemindersAgentRegistration();
    }

    // Declared before the host, so it is destroyed after it: the card, a child of the host, goes
    // while the model it works on still exists.
    PageHarness p;
    std::unique_ptr<QWidget> host;
    AppleConnectionCard* card = nullptr;
};

// The text that the exchange log holds for one call, so that tests can compare whole sequences of
// calls.
QString cardLine(CoreMethod method, const char* json)
{
    return ActionHarness::expected(method, json);
}

} // namespace

// Each test builds its own harness, so replies, state and the call log do not carry over between
// tests. Most tests compare the exchange log, often just the part after a remembered size, to
// prove both what was sent and that nothing else was.
class AppleConnectionCardTest : public QObject
{
    Q_OBJECT

private slots:
    void newRemindersCard()
    {
        // The state has a profile "p1", but none is selected and it is not granted the connector,
        // hence the count of 0 profiles and no profile section.
        CardHarness c(cardState({{"p1", {}, {}, {}, {}}}), QString());
        bool cancelled = false;
        c.build(false, QStringLiteral("reminders"), [&cancelled] { cancelled = true; });
        QVERIFY(c.card->isExpanded());
        QCOMPARE(c.text("appleTitle"), QStringLiteral("Reminders"));
        QCOMPARE(c.text("appleSubtitle"), QStringLiteral("Selected lists and agent permissions"));
        QVERIFY(c.shown("cancelPending"));
        QVERIFY(!c.shown("connectionActions"));
        QVERIFY(!c.shown("agentAccess"));
        QCOMPARE(c.text("appleAffectedCount"), QStringLiteral("0 profiles"));
        QVERIFY(!c.shown("appleAffected"));
        QVERIFY(!c.shown("appleAbout"));
        QVERIFY(!c.shown("appleProfileSection"));
        QVERIFY(c.p.actions.exchange().isEmpty()); // nothing read for a new connection
        auto* add = c.find<QPushButton>("appleAdd");
        QVERIFY(add->isVisible() && add->isEnabled());
        // A name made only of blanks cannot be added, though the title still shows it unchanged.
        c.p.type(c.find<QLineEdit>("appleName"), QStringLiteral("  "));
        QVERIFY(!add->isEnabled());
        QCOMPARE(c.text("appleTitle"), QStringLiteral("  ")); // follows the field while unsaved
        c.p.click(c.find<QPushButton>("cancelPending"));
        QVERIFY(cancelled);
    }

    // Adding sends the save with the revision "new", then reads the access of the selected
    // profile, then refreshes the state. The profile section appears once the connection is saved.
    void addConnectionCreatesAndShowsProfileSection()
    {
        CardHarness c;
        c.p.actions.script(CoreMethod::connectorAppleSettingsSave,
                           {cardSettings("Calendar", "[]", "s1")});
        c.build(false);
        QVERIFY(c.shown("appleAbout"));
        c.p.click(c.find<QPushButton>("appleAdd"));
        c.p.settle();
        QCOMPARE(c.p.actions.exchange(),
                 (QStringList{cardLine(CoreMethod::connectorAppleSettingsSave,
                                       "{\"connectorId\":\"c1\",\"kind\":\"calendar\","
                                       "\"name\":\"Calendar\",\"resourceIds\":[],"
                                       "\"expectedRevision\":\"new\"}"),
                              cardLine(CoreMethod::connectorAppleAccessGet,
                                       "{\"connectorId\":\"c1\",\"profileId\":\"p1\"}"),
                              cardLine(CoreMethod::coreStateGet, "{}")}));
        QVERIFY(!c.shown("appleAdd"));
        QVERIFY(c.shown("appleProfileSection"));
        QCOMPARE(c.text("appleSaveMessage"), QStringLiteral("All changes saved"));
    }

    // Follows the number of calls: 0 while the card is collapsed, 2 after the first expansion,
    // still 2 after an unchanged collapse and a second expansion, and 4 after a collapse with a
    // changed name.
    void savedCardLoadsOnFirstExpansionAndSavesOnCollapse()
    {
        CardHarness c;
        c.build(true);
        QVERIFY(!c.card->isExpanded());
        QVERIFY(c.shown("connectionActions"));
        QVERIFY(c.p.actions.exchange().isEmpty());
        // The header button toggles the card, so the same click expands it here and collapses it
        // further down.
        c.p.click(c.card->card()->button());
        c.p.settle();
        QCOMPARE(c.p.actions.exchange().size(), 2);
        QVERIFY(c.shown("appleProfileSection"));
        QCOMPARE(c.text("appleProfileHeading"), QStringLiteral("Access for p1"));
        c.p.click(c.card->card()->button()); // nothing dirty: nothing sent
        c.p.settle();
        QCOMPARE(c.p.actions.exchange().size(), 2);
        c.p.click(c.card->card()->button()); // loads only once
        c.p.settle();
        QCOMPARE(c.p.actions.exchange().size(), 2);
        // Scripted just before the change that needs it. The reply returns the new name with the
        // next revision, "s2".
        c.p.actions.script(CoreMethod::connectorAppleSettingsSave,
                           {cardSettings("Renamed", "[\"gone\"]", "s2")});
        c.p.type(c.find<QLineEdit>("appleName"), QStringLiteral("Renamed"));
        QCOMPARE(c.text("appleTitle"), QStringLiteral("Team calendar")); // the saved name
        c.p.click(c.card->card()->button());
        c.p.settle();
        QCOMPARE(c.p.actions.exchange().size(), 4); // the save and the state refresh
        // The first two entries are the reads from the first expansion, so the save is at index 2.
        QVERIFY(c.p.actions.exchange()[2].contains("\"name\":\"Renamed\""));
    }

    // In the last row the profile both grants and denies the connector: the text says "Denied" and
    // the switch is locked, yet it still stands at on.
    void headerGrant_data()
    {
        QTest::addColumn<QStringList>("granted");
        QTest::addColumn<QStringList>("denied");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("switchEnabled");
        QTest::newRow("on") << QStringList{"c1"} << QStringList{} << "Agent access on" << true;
        QTest::newRow("off") << QStringList{} << QStringList{} << "Agent access off" << true;
        QTest::newRow("denied wins") << QStringList{"c1"} << QStringList{"c1"} << "Denied" << false;
    }
    void headerGrant()
    {
        QFETCH(QStringList, granted);
        QFETCH(QStringList, denied);
        QFETCH(QString, text);
        QFETCH(bool, switchEnabled);
        StateFixture::Profile profile{"p1", {}, {}, {}, {}};
        for (const auto& id : granted) {
            profile.connectorIDs.push_back(id.toStdString());
        }
        for (const auto& id : denied) {
            profile.deniedConnectorIDs.push_back(id.toStdString());
        }
        CardHarness c(cardState({profile}));
        c.build(true);
        QCOMPARE(c.text("appleGrant"), text);
        // The switch position follows the grant alone; a denial changes the text and whether the
        // switch can be used.
        QCOMPARE(c.card->accessSwitch()->isOn(), !granted.isEmpty());
        QCOMPARE(c.card->accessSwitch()->isEnabled(), switchEnabled);
    }

    // Capital letters come before small ones in code point order, A being 65 and a 97, so "Alpha"
    // precedes "alpha" and both precede "beta". The profiles are passed in another order, so the
    // result cannot come from the input order.
    void affectedProfilesInCodePointOrder()
    {
        StateFixture::Profile beta{"p1", {"c1"}, {}, {}, {}};
        beta.name = "beta";
        StateFixture::Profile upper{"p2", {"c1"}, {}, {}, {}};
        upper.name = "Alpha";
        StateFixture::Profile lower{"p3", {"c1"}, {}, {}, {}};
        lower.name = "alpha";
        CardHarness c(cardState({beta, lower, upper}));
        c.build(true);
        c.card->setExpanded(true);
        c.p.settle();
        QCOMPARE(c.text("appleAffectedCount"), QStringLiteral("3 profiles"));
        QCOMPARE(c.text("appleAffected"), QStringLiteral("Changes affect: Alpha, alpha, beta"));
    }

    // Until the sources have been listed, the card cannot tell whether a saved source still
    // exists, so it calls it saved and offers no removal. After a listing without it, the same
    // source is unavailable and can be removed.
    void unlistedSourcesBeforeAndAfterListing()
    {
        CardHarness c;
        c.build(true);
        c.card->setExpanded(true);
        c.p.settle();
        QCOMPARE(c.text("appleUnlisted"), QStringLiteral("Saved source: gone"));
        QVERIFY(!c.find("appleRemoveSource"));
        QCOMPARE(c.text("appleSelectedCount"), QStringLiteral("1 selected"));
        // Set after the card has loaded, so the button still reads "Connect" when the test comes
        // to click it.
        c.setRegistration(1);
        // Connecting takes two calls, a request for access and then the listing, so both need a
        // reply before the click.
        c.p.actions.script(CoreMethod::connectorRequestAppleCalendarAccess,
                           {ActionHarness::json("{\"status\":\"full_access\",\"granted\":true}")});
        c.p.actions.script(
            CoreMethod::connectorDiscoverAppleCalendars,
            {ActionHarness::json("[{\"id\":\"home\",\"title\":\"Home & Away\",\"source_title\":"
                                 "\"Local\",\"allows_content_modifications\":true,"
                                 "\"is_default\":true}]")});
        QCOMPARE(c.find<QPushButton>("appleStatusButton")->text(), QStringLiteral("Connect"));
        c.p.click(c.find<QPushButton>("appleStatusButton"));
        c.p.settle();
        QCOMPARE(c.text("appleUnlisted"), QStringLiteral("Unavailable source: gone"));
        QCOMPARE(c.find<QPushButton>("appleStatusButton")->text(), QStringLiteral("Refresh"));
        auto* toggle = c.find<QCheckBox>("appleSource");
        // Qt takes a single & in a button's text as the mark of a shortcut key, so the title's &
        // has to be doubled to be shown.
        QCOMPARE(toggle->text(), QStringLiteral("Home && Away"));
        // Ticking "home" gives 2 selected together with "gone"; removing "gone" leaves 1, and the
        // selection checked at the end is just "home".
        c.p.click(toggle);
        QCOMPARE(c.text("appleSelectedCount"), QStringLiteral("2 selected"));
        c.p.click(c.find<QPushButton>("appleRemoveSource"));
        QCOMPARE(c.text("appleSelectedCount"), QStringLiteral("1 selected"));
        QCOMPARE(c.card->editor()->selected(), (SourceSelection{"home"}));
    }

    void deniedAccessExplainsTheWayBack()
    {
        CardHarness c;
        // Set before build(), so that the new card checks the authorization status while it is
        // being built and shows the denial at once.
        c.setRegistration(1);
        c.p.actions.script(CoreMethod::connectorAppleAuthorizationStatus,
                           {ActionHarness::json("{\"status\":\"denied\",\"granted\":false}")});
        c.build(false);
        QCOMPARE(c.find<QPushButton>("appleStatusButton")->text(), QStringLiteral("Check again"));
        QVERIFY(c.shown("appleAskAgain"));
        QCOMPARE(c.find<QPushButton>("appleAskAgain")->text(), QStringLiteral("Ask Again"));
        QVERIFY(c.shown("appleDeniedHelp"));
        QVERIFY(c.text("appleDeniedHelp")
                    .contains(QStringLiteral("To allow it, choose Ask Again, then Allow in the "
                                             "question that opens")));
        QVERIFY(c.text("appleDeniedHelp").contains(QStringLiteral("/authorization.json")));
        // Building the card has already sent a status check, so only the calls after this point
        // are compared.
        const auto before = c.p.actions.exchange().size();
        c.p.click(c.find<QPushButton>("appleStatusButton"));
        c.p.settle();
        // A quiet check: the status read again, never a request for access.
        QCOMPARE(c.p.actions.exchange().mid(before),
                 (QStringList{cardLine(CoreMethod::connectorAppleAuthorizationStatus,
                                       "{\"kind\":\"calendar\"}")}));
    }

    // "Ask Again" runs the bundle's consent program to change the answer, then checks quietly;
    // a question closed without an answer checks nothing.
    void askAgainRunsTheConsentProgramThenChecks_data()
    {
        // The exit code is the program's whole answer: 0 and 1 both mean that an answer was given
        // and lead to a status check, 2 leads to nothing, and 3 shows an error without a check.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("checks");
        QTest::addColumn<bool>("error");
        QTest::newRow("allowed") << 0 << true << false;
        QTest::newRow("refused again") << 1 << true << false;
        QTest::newRow("closed") << 2 << false << false;
        QTest::newRow("not recorded") << 3 << false << true;
    }

    // Puts a shell script in place of the consent program. It writes its arguments to the file
    // "asked", waits until the file "answer" exists and then exits with the code of the row.
    void askAgainRunsTheConsentProgramThenChecks()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, checks);
        QFETCH(bool, error);
        QTemporaryDir directory;
        const std::filesystem::path bundle =
            std::filesystem::path(directory.path().toStdString()) / "Quorvel.app";
        // The card looks for the program at this place inside the bundle, so the folders must be
        // laid out just so.
        const std::filesystem::path program = bundle / "Contents" / "MacOS" / "quorvel-consent";
        std::filesystem::create_directories(program.parent_path());
        const std::filesystem::path asked = bundle / "asked";
        // The question stays open until the test answers it, so the order is the test's, not
        // the machine's speed.
        const std::filesystem::path answer = bundle / "answer";
        {
            // The inner block closes the stream before the script is run. Otherwise part of the
            // text could still be buffered, and Linux refuses to execute a file that is open for
            // writing.
            std::ofstream script(program);
            script << "#!/bin/sh\necho \"$@\" > '" << asked.string() << "'\nwhile [ ! -e '"
                   << answer.string() << "' ]; do sleep 0.01; done\nexit " << exitCode << "\n";
        }
        // A file made by ofstream is not executable, so without this the script could not be
        // started.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        CardHarness c;
        // Must come before build(), which copies the bundle path into the card's context.
        c.bundle = bundle;
        c.setRegistration(1);
        // Two replies: one for the check while the card is built and one for the check after the
        // question, which happens in the first two rows.
        c.p.actions.script(CoreMethod::connectorAppleAuthorizationStatus,
                           {ActionHarness::json("{\"status\":\"denied\",\"granted\":false}"),
                            ActionHarness::json("{\"status\":\"denied\",\"granted\":false}")});
        c.build(false, QStringLiteral("reminders"));
        const auto before = c.p.actions.exchange().size();
        c.p.click(c.find<QPushButton>("appleAskAgain"));
        QVERIFY(!c.find<QPushButton>("appleAskAgain")->isEnabled()); // while the question is open
        // The script tests only that the file exists, so creating it empty is enough to answer.
        std::ofstream(answer).flush();
        // Waits for the program to finish. The card may then either enable the button again or
        // hide it, and both count as done.
        QTRY_VERIFY(c.find<QPushButton>("appleAskAgain")->isEnabled() ||
                    !c.shown("appleAskAgain"));
        c.p.settle();
        QFile arguments(QString::fromStdString(asked.string()));
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        // The script's echo joins the two arguments with a space and adds the line break, so this
        // proves both the option and the kind.
        QCOMPARE(arguments.readAll(), QByteArray("--change reminders\n"));
        QCOMPARE(c.p.actions.exchange().size() - before, checks ? 1 : 0);
        if (checks) {
            QCOMPARE(c.p.actions.exchange().mid(before),
                     (QStringList{cardLine(CoreMethod::connectorAppleAuthorizationStatus,
                                           "{\"kind\":\"reminders\"}")}));
        }
        QCOMPARE(c.shown("appleAskAgainError"), error);
    }

    void pendingApprovalShowsWhatToDo()
    {
        CardHarness c;
        // Another status number than the one the other tests use; with it the card shows the
        // approval hint.
        c.setRegistration(2);
        c.build(false);
        QVERIFY(c.shown("appleApproval"));
        QVERIFY(!c.text("appleApproval").isEmpty());
    }

    void switchOverSaveErrorOnlyExpands()
    {
        CardHarness c;
        // Takes the place of the settings reply that the harness scripted, so the first load
        // fails.
        c.p.actions.script(CoreMethod::connectorAppleSettingsGet,
                           {ActionHarness::failure("not_found", "No such connector.")});
        c.build(true);
        c.card->setExpanded(true);
        c.p.settle();
        QCOMPARE(c.text("appleSaveError"), QStringLiteral("No such connector."));
        // The failed load offers a reload but no retry.
        QVERIFY(!c.shown("appleRetry"));
        QVERIFY(c.shown("appleReload"));
        QVERIFY(c.shown("appleAdd"));
        c.card->setExpanded(false);
        c.p.settle();
        // Counted after the collapse, so that what follows can be put down to the switch alone.
        const auto before = c.p.actions.exchange().size();
        c.p.flip(c.card->accessSwitch());
        c.p.settle();
        QVERIFY(c.card->isExpanded());
        // The switch tried one reload (which failed again) and saved nothing.
        QCOMPARE(c.p.actions.exchange().mid(before),
                 (QStringList{
                     cardLine(CoreMethod::connectorAppleSettingsGet, "{\"connectorId\":\"c1\"}")}));
        // Flipping the switch has not changed the draft's access, so no later save can send a
        // grant that was never loaded properly.
        QVERIFY(!c.card->editor()->enabled());
    }

    // The profile starts without the grant and the card is never expanded, so the flip itself has
    // to load the settings and the access before it can save. That puts the access save at index
    // 2, behind the two reads.
    void switchSavesAccessAtOnce()
    {
        CardHarness c(cardState({{"p1", {}, {}, {}, {}}}));
        c.p.actions.script(CoreMethod::connectorAppleAccessSave, {cardAccess(true, "a2")});
        c.build(true);
        c.p.flip(c.card->accessSwitch());
        c.p.settle();
        const QStringList exchange = c.p.actions.exchange();
        QCOMPARE(exchange.size(), 4); // two reads, the access save, the state refresh
        QVERIFY(exchange[2].startsWith(QStringLiteral("connector.appleAccess.save")));
        QVERIFY(exchange[2].contains(QStringLiteral("\"enabled\":true")));
        QVERIFY(!c.card->isExpanded());
        QVERIFY(c.card->accessSwitch()->isOn());
    }

    // The pickers stand in the order of the connector's operations, "read" and then "write".
    // "read" starts at "Ask me" because the scripted policy lists it under approval.
    void permissionRowsAndSteppers()
    {
        CardHarness c;
        c.build(true);
        c.card->setExpanded(true);
        c.p.settle();
        QList<QComboBox*> pickers = c.card->findChildren<QComboBox*>(QStringLiteral("appleMode"));
        QCOMPARE(pickers.size(), 2); // "hidden" is not offered for this connector
        QCOMPARE(pickers[0]->currentText(), QStringLiteral("Ask me"));
        c.p.pick(pickers[0], QStringLiteral("Allow"));
        // "Allow" is kept as the absence of an entry, so choosing it for "read" empties the map.
        QVERIFY(c.card->editor()->operationModes().empty());
        // Two choices in a row for the same operation leave one entry, the later one.
        c.p.pick(pickers[1], QStringLiteral("Off"));
        c.p.pick(pickers[1], QStringLiteral("Ask me"));
        QCOMPARE(c.card->editor()->operationModes(), (OperationModes{{"write", "ask"}}));
        QVERIFY(!c.text("appleTechnical").contains(QStringLiteral("hidden")));
        // Loaded values at the ends of the ranges: the steppers stop there.
        auto steppers = ui::testing::widgetsOfType<ui::ValueStepper>(c.card);
        // The first stepper holds the units, from 1 to 1000000, and the second the window in
        // seconds, from 1 to 604800, which is 7 * 24 * 3600. The loaded values are the lowest
        // units and the longest window, so a step down from 1 stays 1 and a step up from 604800
        // stays there.
        QCOMPARE(steppers.size(), 2);
        QCOMPARE(steppers[0]->value(), 1);
        QCOMPARE(steppers[0]->steppedDown(), 1);
        QCOMPARE(steppers[0]->maximum(), 1'000'000);
        QCOMPARE(steppers[1]->value(), 604'800);
        QCOMPARE(steppers[1]->steppedUp(), 604'800);
        QCOMPARE(steppers[1]->minimum(), 1);
    }

    // The profile's own denial replaces the picker; the draft's mode stays as it was.
    void operationDeniedByProfile()
    {
        StateFixture::Profile profile{"p1", {"c1"}, {}, {}, {}};
        profile.deniedOperations = {"read"};
        CardHarness c(cardState({profile}));
        c.build(true);
        c.card->setExpanded(true);
        c.p.settle();
        // Of the two operations offered, only "write" still has a picker.
        QCOMPARE(c.card->findChildren<QComboBox*>(QStringLiteral("appleMode")).size(), 1);
        QCOMPARE(c.text("appleDeniedByProfile"), QStringLiteral("Denied by profile"));
        // The entry comes from the scripted access reply, which asks for approval of "read".
        // Keeping it means that the mode is still there if the profile's denial is lifted.
        QCOMPARE(c.card->editor()->operationModes(), (OperationModes{{"read", "ask"}}));
    }

    // Returning to the app re-reads the registration and checks access again, but only while
    // the card is expanded.
    void activationChecksAgainOnlyWhileExpanded()
    {
        CardHarness c;
        c.build(true);
        // With this status the first expansion also checks the authorization, which makes three
        // calls instead of two.
        c.setRegistration(1);
        c.p.actions.script(CoreMethod::connectorAppleAuthorizationStatus,
                           {ActionHarness::json("{\"status\":\"denied\",\"granted\":false}")});
        auto activate = [&c] {
            // What the application sends when the desktop activates it again.
            emit qApp->applicationStateChanged(Qt::ApplicationActive);
            c.p.settle();
        };
        activate();
        QVERIFY(c.p.actions.exchange().isEmpty());
        c.card->setExpanded(true);
        c.p.settle();
        const auto afterLoad = c.p.actions.exchange().size(); // two reads and a status check
        QCOMPARE(afterLoad, 3);
        activate();
        QCOMPARE(c.p.actions.exchange().mid(afterLoad),
                 (QStringList{cardLine(CoreMethod::connectorAppleAuthorizationStatus,
                                       "{\"kind\":\"calendar\"}")}));
        c.card->setExpanded(false);
        c.p.settle();
        activate();
        // The one extra call is the check made while expanded; the collapse had nothing to save,
        // and the last activation sent nothing.
        QCOMPARE(c.p.actions.exchange().size(), afterLoad + 1);
    }

    // Disabling the busy body keeps the keyboard focus on the card, and gives it back after.
    void busyBodyKeepsFocusOnTheCard()
    {
        CardHarness c;
        // Keeps the save unanswered, so the editor stays busy until the test releases the reply.
        c.p.actions.hold(CoreMethod::connectorAppleSettingsSave);
        c.build(true);
        c.card->setExpanded(true);
        c.p.settle();
        c.host->activateWindow();
        auto* name = c.find<QLineEdit>("appleName");
        name->setFocus();
        // Qt reports a focus widget only for the active window, so the focus checks below mean
        // nothing before this has succeeded.
        QVERIFY(QTest::qWaitForWindowActive(c.host.get()));
        // The typed letter makes the name "Team calendarx", which gives the save a change to send.
        QTest::keyClicks(name, QStringLiteral("x"));
        auto editor = c.card->editor();
        ui::startTask(editor->save(false));
        c.p.settle();
        QVERIFY(editor->busy());
        // The focused field is inside the body that is now disabled, so the focus must have moved
        // to the card itself instead of leaving it.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(c.card));
        // Index 0 is the first held call, the save. The reply returns the name just typed, so the
        // saved name and the field agree.
        c.p.actions.client().answerHeld(0, cardSettings("Team calendarx", "[\"gone\"]", "s2"));
        c.p.settle();
        QVERIFY(!editor->busy());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(name));
    }

    void identity_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("connector");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("identity");
        QTest::newRow("saved calendar") << "calendar-"
                                        << "c1"
                                        << "p1"
                                        << "calendar-c1-p1";
        QTest::newRow("no profile") << "reminders-"
                                    << "r1"
                                    << ""
                                    << "reminders-r1-none";
    }
    // The identity is the prefix, the connector id, a dash and the profile id; an empty profile id
    // becomes "none". The prefix already ends in a dash, so "calendar-", "c1" and "p1" give
    // "calendar-c1-p1".
    void identity()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, connector);
        QFETCH(QString, profile);
        QFETCH(QString, identity);
        QCOMPARE(appleCardIdentity(prefix, connector, profile), identity);
    }

    // A profile switch replaces the card; the old one, expanded, saves its draft for its profile.
    void profileSwitchSavesOldDraftFirst()
    {
        CardHarness c(cardState({{"p1", {"c1"}, {}, {}, {}}, {"p2", {}, {}, {}, {}}}));
        c.p.actions.script(CoreMethod::connectorAppleSettingsSave,
                           {cardSettings("Draft", "[\"gone\"]", "s2")});
        // Builds the wrapping view directly, since it is what replaces cards. The harness's own
        // card pointer stays null, so its find() and text() cannot be used here and the fields are
        // looked up through the view's card.
        auto* view =
            new AppleCalendarConnectorView(c.p.context(), c.p.model().state()->connectors.front());
        c.host->layout()->addWidget(view);
        QCOMPARE(view->identity(), QStringLiteral("calendar-c1-p1"));
        AppleConnectionCard* first = view->card();
        first->setExpanded(true);
        c.p.settle();
        // Emptied first, so that the field ends up holding just "Draft".
        first->findChild<QLineEdit*>(QStringLiteral("appleName"))->setText(QString());
        c.p.type(first->findChild<QLineEdit*>(QStringLiteral("appleName")),
                 QStringLiteral("Draft"));
        // Counted before the switch, so the first call after it must be the old card's save, ahead
        // of the calls for the new profile.
        const auto before = c.p.actions.exchange().size();
        c.p.selectProfile(QStringLiteral("p2"));
        c.p.settle();
        QCOMPARE(view->identity(), QStringLiteral("calendar-c1-p2"));
        // From here on the old pointer is only compared and no longer followed, as the switch has
        // replaced that card.
        QVERIFY(view->card() != first);
        QVERIFY(!view->card()->isExpanded());
        const QStringList sent = c.p.actions.exchange().mid(before);
        QVERIFY(!sent.isEmpty());
        QVERIFY(sent[0].startsWith(QStringLiteral("connector.appleSettings.save")));
        QVERIFY(sent[0].contains(QStringLiteral("\"name\":\"Draft\"")));
        // The new card's editor is bound to the new profile, so later edits are not saved for
        // "p1".
        QCOMPARE(view->card()->editor()->profileID(), std::optional<QString>(QStringLiteral("p2")));
    }
};

// Registers the class with the app's test suites. The moc include after it is needed because the
// Q_OBJECT class is declared in a .cpp file and not in a header.
QUORVEL_QTEST_SUITE(AppleConnectionCardTest)
#include "test_apple_connection_card.moc"
