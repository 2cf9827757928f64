// The Configuration Mode page over the real model and a scripted core, built as the app builds
// it, and the texts and rules it draws from.

#include "app/access/ConfigurationModeView.h"

#include <functional>

#include <boost/json.hpp>

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/ConnectorRecords.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
namespace core_client = quorvel::core_client;
using quorvel::app::access::ConfigurationModeView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

using Clock = std::chrono::system_clock;

// Checks the rules behind the page first, meaning its texts, which programs it lists and how a
// command line is written out, and then the page itself. A Mode describes the saved setting and
// takes two routes: decodedMode hands it to the rule functions, while modeStateWith writes it into
// a full state for the page. showFor installs that state, selects "builder" and opens the page, in
// that order. Clicks and flips then end in recorded core requests, which are compared with
// expected ones. Dialogs are answered through their real buttons, and failures are scripted before
// the action that meets them.
constexpr const char* future = "2999-01-01T00:00:00Z";
// Both dates lie far from the present, so whether a deadline has passed does not depend on when
// the tests run or on the small gap between two clock readings.
constexpr const char* past = "2000-01-01T00:00:00Z";

// The saved setting in test form. Rows fill it by position, as in Mode{true, {}, "timed", past},
// so the order of the members must not change. An unset optional means the key is missing from the
// state, which is not the same as an empty value.
struct Mode
{
    bool enabled = false;
    std::vector<std::string> allowed = {};
    // Unset is a case of its own: a mode enabled without a saved duration is shown as a timed one.
    std::optional<std::string> expirationMode = {};
    std::optional<std::string> expiresAt = {};
    std::optional<std::vector<std::string>> programs = {};
};

boost::json::array jsonTexts(const std::vector<std::string>& values)
{
    boost::json::array array;
    for (const auto& value : values) {
        array.emplace_back(value.c_str());
    }
    return array;
}

// Optional keys are written when they hold a value and otherwise left out, so the state has a
// missing key there and not a null.
boost::json::object modeJSON(const Mode& mode)
{
    boost::json::object object{{"enabled", mode.enabled},
                               {"allowed_operations", jsonTexts(mode.allowed)}};
    if (mode.expirationMode) {
        object["expiration_mode"] = mode.expirationMode->c_str();
    }
    if (mode.expiresAt) {
        object["expires_at"] = mode.expiresAt->c_str();
    }
    if (mode.programs) {
        object["local_server_connector_ids"] = jsonTexts(*mode.programs);
    }
    return object;
}

// Returns a pointer into the given state, so edits through it change that state, and it holds
// while the list is not resized. An unknown id gives null; the callers here dereference without
// checking, so they must pass ids that baseFixture contains.
boost::json::object* findByID(boost::json::object& state, const char* list, const std::string& id)
{
    for (auto& entry : state[list].as_array()) {
        if (entry.as_object()["id"].as_string() == id.c_str()) {
            return &entry.as_object();
        }
    }
    return nullptr;
}

// "builder" is the profile under test; "local" is an approved stdio program owned by nobody,
// "mine" one owned by "builder", "theirs" one owned by "other".
StateFixture baseFixture()
{
    StateFixture fixture;
    // "builder" has a display name that differs from its id, so a dialog text reveals which of the
    // two was used. The other profiles have no such name.
    fixture.profiles = {{"default", {}, {}, {}, {}},
                        {"builder", {}, {}, {}, {}, {}, {}, {}, {}, "Builder"},
                        {"other", {}, {}, {}, {}}};
    fixture.connectors = {{"local", std::nullopt, "mcp", "mcp-server", {}, "Local tools"},
                          {"mine", std::nullopt, "mcp", "mcp-server", {}, "Mine"},
                          {"theirs", std::nullopt, "mcp", "mcp-server", {}, "Theirs"}};
    return fixture;
}

// Builds the fixture's state and patches the builder's mode and the approvals into its JSON. The
// marker lets two states differ while the saved mode stays the same, which the refresh test relies
// on.
JSONValue modeStateWith(const Mode& builderMode, const std::string& marker = "state")
{
    StateFixture fixture = baseFixture();
    fixture.marker = marker;
    // The edits below go through references into this value, so it has to stay alive and unmoved
    // until it is converted back.
    boost::json::value value = *fixture.json().toJson();
    boost::json::object& state = value.as_object();
    (*findByID(state, "access_profiles", "builder"))["configuration_mode"] = modeJSON(builderMode);
    for (const auto& [id, owner] : std::vector<std::pair<std::string, const char*>>{
             {"local", nullptr}, {"mine", "builder"}, {"theirs", "other"}}) {
        boost::json::object& connector = *findByID(state, "connectors", id);
        boost::json::object& review =
            connector["mcp"].as_object()["local_launch_review"].as_object();
        // A program counts as reviewed when the approved fingerprint equals the current one, so
        // copying it approves the three programs.
        review["approved_fingerprint"] = review["fingerprint"];
        // "local" passes null here, which leaves its owner key as the fixture wrote it.
        if (owner) {
            connector["owner_access_profile_id"] = owner;
        }
    }
    return *JSONValue::fromJson(value);
}

// The state is set before it is installed, and settling comes last so that the page has taken it
// in when the caller checks it.
void install(PageHarness& h, const JSONValue& state)
{
    h.actions.stateJSON = state;
    h.actions.installState();
    h.settle();
}

// The cast is unchecked, so this may be used only while the Configuration Mode page is the one
// shown.
ConfigurationModeView* modeView(PageHarness& h)
{
    return static_cast<ConfigurationModeView*>(h.page());
}

// The state comes first because it contains the profile that is then selected. The page opens last
// and so starts out with both.
ConfigurationModeView* showFor(PageHarness& h, const Mode& mode)
{
    install(h, modeStateWith(mode));
    h.selectProfile(QStringLiteral("builder"));
    h.show(AppDestination::configurationMode);
    return modeView(h);
}

QString subtitle(PageHarness& h)
{
    return h.page()->findChild<QLabel*>(QStringLiteral("pageSubtitle"))->text();
}

// Finds a button by its exact text and gives null if there is none, so looking for "Enable for 30
// Minutes" also checks that the chosen duration reached the dialog.
QPushButton* dialogButton(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) {
            return qobject_cast<QPushButton*>(button);
        }
    }
    return nullptr;
}

QString setMode(const char* params)
{
    return ActionHarness::expected(CoreMethod::profileSetConfigurationMode, params);
}

// Looks for the row first, because the box's object name is the same in each row. Null means the
// program is not listed, which is how tests check that one is left out.
QCheckBox* programBox(PageHarness& h, const QString& id)
{
    QWidget* row = h.find<QWidget>(QStringLiteral("localProgram.") + id);
    return row ? row->findChild<QCheckBox*>(QStringLiteral("localProgramBox")) : nullptr;
}

// The record counterpart of modeJSON. A field added to Mode has to be added in both, or the rule
// functions and the page would be given different modes.
core_client::ConfigurationMode decodedMode(const Mode& mode)
{
    core_client::ConfigurationMode decoded;
    decoded.enabled = mode.enabled;
    decoded.allowedOperations = mode.allowed;
    decoded.expirationMode = mode.expirationMode;
    decoded.expiresAt = mode.expiresAt;
    decoded.localServerConnectorIds = mode.programs;
    return decoded;
}

} // namespace

// Lets a Mode travel through a test data column. The declaration belongs outside the unnamed
// namespace, after the complete type.
Q_DECLARE_METATYPE(Mode)

class ConfigurationModeViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void textsFollowTheSavedMode_data()
    {
        QTest::addColumn<bool>("hasProfile");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("active");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("caption");
        const QString idle = QStringLiteral("Let the selected agent change only the settings you "
                                            "allow");
        const QString starts =
            QStringLiteral("The selected duration starts when you enable Configuration Mode.");
        // The expected deadline goes through the same formatter as the page's, so the rows do not
        // depend on the local time zone or date style.
        const QString deadline = ui::formattedTimestamp(std::string(future));
        QTest::newRow("no profile") << false << Mode{} << false << idle << starts;
        QTest::newRow("manual") << true << Mode{true, {}, "manual", std::nullopt} << true
                                << QStringLiteral("Active until you turn it off")
                                << QStringLiteral("Stays enabled until you turn it off.");
        QTest::newRow("timed, deadline ahead")
            << true << Mode{true, {}, "timed", future} << true
            << QStringLiteral("Active until ") + deadline
            << QStringLiteral("Automatically expires ") + deadline +
                   QStringLiteral(". Changing permissions does not extend that deadline.");
        QTest::newRow("no saved duration counts as timed")
            << true << Mode{true, {}, std::nullopt, future} << true
            << QStringLiteral("Active until ") + deadline
            << QStringLiteral("Automatically expires ") + deadline +
                   QStringLiteral(". Changing permissions does not extend that deadline.");
        // The saved flag is still on, but a deadline in the year 2000 is over, so the mode is
        // shown as inactive and the texts return to the idle ones.
        QTest::newRow("timed, deadline passed but enabled")
            << true << Mode{true, {}, "timed", past} << false << idle << starts;
        // A saved "manual" duration does not count while the mode is off: the caption speaks of
        // what enabling would start.
        QTest::newRow("off, manual saved")
            << true << Mode{false, {}, "manual", std::nullopt} << false << idle << starts;
    }

    void textsFollowTheSavedMode()
    {
        QFETCH(bool, hasProfile);
        QFETCH(Mode, mode);
        QFETCH(bool, active);
        QFETCH(QString, subtitle);
        QFETCH(QString, caption);
        // One clock reading serves the three functions, so they judge the deadline against the
        // same moment.
        const auto now = Clock::now();
        // No value stands for having no profile selected, which gives the same texts as an
        // inactive mode.
        const std::optional<core_client::ConfigurationMode> saved =
            hasProfile ? std::optional(decodedMode(mode)) : std::nullopt;
        QCOMPARE(access::configurationModeShownActive(saved, now), active);
        QCOMPARE(access::configurationModeSubtitle(saved, now), subtitle);
        QCOMPARE(access::configurationModeCaption(saved, now), caption);

        if (!hasProfile) {
            return;
        }
        // The page draws the same.
        PageHarness h;
        showFor(h, mode);
        // The local variable hides the helper of the same name, so the helper is called with a
        // leading scope operator.
        QCOMPARE(::subtitle(h), subtitle);
        QCOMPARE(h.find<QLabel>(QStringLiteral("modeCaption"))->text(), caption);
        QCOMPARE(modeView(h)->modeSwitch()->isOn(), active);
    }

    void eligibleLocalPrograms_data()
    {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<bool>("reviewed");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("hasMCP");
        QTest::addColumn<bool>("eligible");
        QTest::newRow("owned by nobody") << "stdio" << true << QString() << true << true;
        // A program owned by the default profile is open to other profiles as well, whereas one
        // owned by "other" is not.
        QTest::newRow("owned by default") << "stdio" << true << "default" << true << true;
        QTest::newRow("owned by the profile") << "stdio" << true << "builder" << true << true;
        QTest::newRow("owned by another profile") << "stdio" << true << "other" << true << false;
        QTest::newRow("needs review") << "stdio" << false << QString() << true << false;
        QTest::newRow("remote server") << "http" << true << QString() << true << false;
        // The transport is compared exactly, so "STDIO" does not count as "stdio".
        QTest::newRow("transport differs in case") << "STDIO" << true << QString() << true << false;
        QTest::newRow("no MCP configuration") << "stdio" << true << QString() << false << false;
    }

    void eligibleLocalPrograms()
    {
        QFETCH(QString, transport);
        QFETCH(bool, reviewed);
        QFETCH(QString, owner);
        QFETCH(bool, hasMCP);
        QFETCH(bool, eligible);
        core_client::Connector connector;
        connector.id = "c";
        // A null string means no owner at all. Testing for empty instead would merge that with an
        // owner whose id is an empty string.
        if (!owner.isNull()) {
            connector.ownerAccessProfileId = owner.toStdString();
        }
        if (hasMCP) {
            core_client::MCPConnectorConfig mcp;
            mcp.connection.transport = transport.toStdString();
            // The pair holds the current and the approved fingerprint. "launch-2" with "launch-2"
            // is reviewed; "launch-2" with "launch-1" means that what was approved is no longer
            // what would be launched.
            mcp.localLaunchReview =
                core_client::MCPLocalLaunchReview{"launch-2", reviewed ? "launch-2" : "launch-1"};
            connector.mcp = mcp;
        }
        QCOMPARE(access::isEligibleLocalProgram(connector, "builder"), eligible);
    }

    void commandLineShowsEveryArgumentBoundary_data()
    {
        QTest::addColumn<QStringList>("elements"); // the command first; null: absent
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringList{"/usr/bin/srv", "--ro", "-v"}
                               << "/usr/bin/srv --ro -v";
        QTest::newRow("no arguments") << QStringList{"npx"} << "npx";
        // Without the quotes, one argument "a b" would look the same as the two arguments "a" and
        // "b".
        QTest::newRow("blank inside an argument")
            << QStringList{"/bin/srv", "a b"} << "/bin/srv \"a b\"";
        // An empty argument would vanish from the line, so it is shown as a pair of quotes.
        QTest::newRow("empty argument") << QStringList{"srv", ""} << "srv \"\"";
        // Inside the double quotes, quotes and backslashes get a backslash of their own, so C:\dir
        // is shown as "C:\\dir". An apostrophe leads to quoting too but needs no escape there.
        QTest::newRow("quotes and backslashes")
            << QStringList{"srv", "say \"hi\"", "C:\\dir", "it's"}
            << "srv \"say \\\"hi\\\"\" \"C:\\\\dir\" \"it's\"";
        QTest::newRow("a newline cannot start a new line")
            << QStringList{"srv", "ok\nrm -rf /"} << "srv \"ok\\nrm -rf /\"";
        QTest::newRow("tab and escape") << QStringList{"srv", "a\tb", QString("x\x1b[2Jy")}
                                        << "srv \"a\\tb\" \"x\\u{001b}[2Jy\"";
        // A line separator could break the line and a right-to-left override could reorder what
        // follows it, so both are spelled out and the line reads in its true order.
        QTest::newRow("line separator and right-to-left override")
            << QStringList{"srv", QString::fromUtf8("a\u2028b"), QString::fromUtf8("\u202Etxt")}
            << "srv \"a\\u{2028}b\" \"\\u{202e}txt\"";
        // These characters draw as a blank or have no fixed look, so an argument holding one could
        // pass for another. Their code points are shown instead.
        QTest::newRow("blank, private-use and unassigned characters")
            << QStringList{"srv", QString::fromUtf8("notes\u2800"), QString::fromUtf8("a\uE000"),
                           QString::fromUtf8("a\u0378")}
            << "srv \"notes\\u{2800}\" \"a\\u{e000}\" \"a\\u{0378}\"";
        // The quotes keep the command's place. Without them, "--ro" would look like the command
        // itself.
        QTest::newRow("absent command") << QStringList{QString(), "--ro"} << "\"\" --ro";
    }

    void commandLineShowsEveryArgumentBoundary()
    {
        QFETCH(QStringList, elements);
        QFETCH(QString, shown);
        core_client::MCPConnection connection;
        connection.transport = "stdio";
        // A null first element leaves the command unset, which is a different input from an empty
        // command.
        if (!elements.first().isNull()) {
            connection.command = elements.first().toStdString();
        }
        // With a command alone the argument list stays unset rather than empty, so the "no
        // arguments" row covers the absent list.
        if (elements.size() > 1) {
            std::vector<std::string> args;
            for (qsizetype i = 1; i < elements.size(); ++i) {
                args.push_back(elements[i].toStdString());
            }
            connection.args = args;
        }
        QCOMPARE(access::localProgramCommandLine(connection), shown);
    }

    void withoutAProfileOnlyTheEmptyCard()
    {
        PageHarness h;
        // A state is installed but no profile is selected, so the empty card appears for want of a
        // profile and not for want of a state.
        install(h, modeStateWith(Mode{}));
        h.show(AppDestination::configurationMode);
        QVERIFY(h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        QVERIFY(h.findByText(
            QStringLiteral("Select an agent profile before opening configuration mode")));
        for (const char* card : {"modeCard", "programsCard", "operationsCard"}) {
            QVERIFY(!h.find<QWidget>(QString::fromUtf8(card))->isVisible());
        }
        QCOMPARE(subtitle(h),
                 QStringLiteral("Let the selected agent change only the settings you allow"));
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Configuration Mode"));
    }

    // The core refuses Configuration Mode for the built-in profile: its page offers no switch
    // and says so.
    void theBuiltInProfileIsOfferedNoSwitch()
    {
        PageHarness h;
        install(h, modeStateWith(Mode{}));
        h.selectProfile(QStringLiteral("default"));
        h.show(AppDestination::configurationMode);
        QVERIFY(h.find<QWidget>(QStringLiteral("builtInProfileCard"))->isVisible());
        QVERIFY(!h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        for (const char* card : {"modeCard", "programsCard", "operationsCard"}) {
            QVERIFY(!h.find<QWidget>(QString::fromUtf8(card))->isVisible());
        }
        QVERIFY(!h.find<QWidget>(QStringLiteral("modeSwitch"))->isVisible());

        // Another profile gets its switch back.
        h.selectProfile(QStringLiteral("builder"));
        QVERIFY(!h.find<QWidget>(QStringLiteral("builtInProfileCard"))->isVisible());
        QVERIFY(h.find<QWidget>(QStringLiteral("modeSwitch"))->isVisible());
    }

    void operationsShowTheTableWithCaptions()
    {
        PageHarness h;
        // One operation is saved, so one box has to be ticked and the rest clear, which the loop
        // checks against the operation's id.
        showFor(h, Mode{false, {"configuration.rootPolicies.update"}});
        const auto& operations = access::configurationModeOperations();
        // Pins the size of the table: adding or removing an operation means changing this number.
        QCOMPARE(operations.size(), std::size_t(10));
        for (const auto& operation : operations) {
            QCheckBox* box = modeView(h)->operationBox(operation.id);
            QVERIFY2(box, qPrintable(operation.id));
            QCOMPARE(box->text(), operation.title);
            QCOMPARE(box->isChecked(), operation.id == "configuration.rootPolicies.update");
            // These two operations have captions of their own. The others show their id as the
            // caption.
            if (operation.id != "configuration.localServers.setup" &&
                operation.id != "configuration.connectors.discover") {
                QCOMPARE(operation.caption, operation.id);
            }
        }
        QVERIFY(h.findByText(QStringLiteral("Scheduled Tasks")));
    }

    void switchingOnConfirmsAndSends_data()
    {
        QTest::addColumn<QString>("duration");
        QTest::addColumn<QStringList>("ticks");
        QTest::addColumn<QString>("confirmTitle");
        QTest::addColumn<QString>("params");
        // The ticks are made with delete first, yet the request lists create first, so the order
        // of the clicks does not reach the core.
        QTest::newRow("timed") << "30 minutes"
                               << QStringList{"configuration.scheduledTasks.delete",
                                              "configuration.connectors.create"}
                               << "Enable for 30 Minutes"
                               << R"({"profileId":"builder","enabled":true,"expirationMode":"timed",
                  "allowedOperations":["configuration.connectors.create",
                                       "configuration.scheduledTasks.delete"]})";
        QTest::newRow("manual") << "Until I turn it off"
                                << QStringList{"configuration.rootPolicies.update"}
                                << "Enable Until I Turn It Off"
                                << R"({"profileId":"builder","enabled":true,
                                      "expirationMode":"manual",
                                      "allowedOperations":["configuration.rootPolicies.update"]})";
        // With nothing ticked the list is sent empty rather than left out. Leaving it out is what
        // the duration change does, and there it leaves the saved permissions alone.
        QTest::newRow("nothing ticked sends an empty list")
            << "30 minutes" << QStringList{} << "Enable for 30 Minutes"
            << R"({"profileId":"builder","enabled":true,"expirationMode":"timed",
                  "allowedOperations":[]})";
    }

    void switchingOnConfirmsAndSends()
    {
        QFETCH(QString, duration);
        QFETCH(QStringList, ticks);
        QFETCH(QString, confirmTitle);
        QFETCH(QString, params);
        PageHarness h;
        ConfigurationModeView* page = showFor(h, Mode{});
        // The duration is picked before the flip because the confirming button is named after it.
        h.pick(page->durationPicker(), duration);
        for (const QString& tick : ticks) {
            h.click(page->operationBox(tick));
        }
        QCOMPARE(h.actions.exchange(), QStringList()); // off: ticks stay on the page

        h.flip(page->modeSwitch());
        // The switch shows the saved state, so it goes back to off while the question is open.
        QVERIFY(!page->modeSwitch()->isOn());
        QMessageBox* box = page->confirmation();
        QVERIFY(box);
        // The isolate marks around the name keep its writing direction from disturbing the rest of
        // the question. The display name is used here, not the id.
        QCOMPARE(box->text(), QStringLiteral("Enable Configuration Mode for \u2068Builder\u2069?"));
        // The question contains a profile name, and plain text shows any markup in that name as
        // typed.
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY(box->informativeText().startsWith(
            QStringLiteral("The selected operations may create persistent connectors")));
        h.click(dialogButton(box, confirmTitle));
        QCOMPARE(h.actions.exchange(),
                 (QStringList{setMode(params.toUtf8().constData()),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
    }

    void cancelSendsNothing()
    {
        PageHarness h;
        ConfigurationModeView* page = showFor(h, Mode{});
        h.flip(page->modeSwitch());
        QMessageBox* box = page->confirmation();
        QVERIFY(box);
        box->reject();
        h.settle();
        // The page must also let go of the closed dialog, or it would still report an open
        // question.
        QVERIFY(!page->confirmation());
        QCOMPARE(h.actions.exchange(), QStringList());
        QVERIFY(!page->modeSwitch()->isOn());
    }

    void applyDurationChangesOnlyTheDuration()
    {
        PageHarness h;
        // The saved duration is missing and so counts as timed. That is why picking "30 minutes"
        // below is no change, while picking the manual duration is one.
        ConfigurationModeView* page =
            showFor(h, Mode{true, {"configuration.connectors.create"}, std::nullopt, future});
        QVERIFY(page->modeSwitch()->isOn());
        QVERIFY(!page->applyDurationButton()->isVisible());
        h.pick(page->durationPicker(), QStringLiteral("Until I turn it off"));
        QVERIFY(page->applyDurationButton()->isVisible());
        // Picking the saved duration again takes the button away: it depends on the difference
        // from the saved mode, not on whether the picker was used.
        h.pick(page->durationPicker(), QStringLiteral("30 minutes"));
        QVERIFY(!page->applyDurationButton()->isVisible());
        h.pick(page->durationPicker(), QStringLiteral("Until I turn it off"));
        h.click(page->applyDurationButton());
        h.click(dialogButton(page->confirmation(), QStringLiteral("Enable Until I Turn It Off")));
        // The request leaves out the allowed operations, so the saved permissions stay as they
        // are, and a second state read shows the result.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{setMode(R"({"profileId":"builder","enabled":true,
                                         "expirationMode":"manual"})"),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
    }

    void applyDurationHiddenWhileInactive()
    {
        PageHarness h;
        // The mode is still saved as enabled but its deadline has passed, so a differing duration
        // has nothing running to apply to.
        ConfigurationModeView* page = showFor(h, Mode{true, {}, "timed", past});
        h.pick(page->durationPicker(), QStringLiteral("Until I turn it off"));
        QVERIFY(!page->applyDurationButton()->isVisible());
    }

    void switchingOffSendsAtOnce()
    {
        PageHarness h;
        ConfigurationModeView* page = showFor(h, Mode{true, {}, "manual"});
        QVERIFY(page->modeSwitch()->isOn());
        // The failure is scripted before the flip because switching off sends the request straight
        // away, without a question.
        h.actions.script(CoreMethod::profileSetConfigurationMode,
                         {ActionHarness::failure("denied", "No")});
        h.flip(page->modeSwitch());
        QVERIFY(!page->confirmation());
        // A refused change ends the exchange: one request and no state read after it.
        QCOMPARE(h.actions.exchange(),
                 QStringList{setMode(R"({"profileId":"builder","enabled":false})")});
        // A refused change leaves the switch on the saved state.
        QVERIFY(page->modeSwitch()->isOn());
        QCOMPARE(h.model().errorMessage(), QStringLiteral("denied: No"));
    }

    void ticksSendOnlyWhileTheSavedModeIsEnabled_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("sends");
        QTest::newRow("enabled and active") << Mode{true, {}, "manual"} << true;
        // What counts is the saved flag, not whether the mode is still running, so ticks are sent
        // even after the deadline.
        QTest::newRow("enabled, deadline passed") << Mode{true, {}, "timed", past} << true;
        QTest::newRow("off") << Mode{false, {}, "manual"} << false;
    }

    void ticksSendOnlyWhileTheSavedModeIsEnabled()
    {
        QFETCH(Mode, mode);
        QFETCH(bool, sends);
        // The rows leave the list empty. Giving them the same saved operation here shows that a
        // click adds to the saved list and does not replace it.
        mode.allowed = {"configuration.scheduledTasks.update"};
        PageHarness h;
        ConfigurationModeView* page = showFor(h, mode);
        h.click(page->operationBox(QStringLiteral("configuration.connectors.update")));
        QStringList expected;
        if (sends) {
            // The request carries the full list, the saved operation together with the new tick,
            // rather than just the change.
            expected = {setMode(R"({"profileId":"builder","allowedOperations":
                                   ["configuration.connectors.update",
                                    "configuration.scheduledTasks.update"]})"),
                        ActionHarness::expected(CoreMethod::coreStateGet, "{}")};
        }
        QCOMPARE(h.actions.exchange(), expected);
        // The page's own list holds both operations in each row, whether or not a request went
        // out.
        QCOMPARE(page->allowedOperations(), (QStringList{"configuration.connectors.update",
                                                         "configuration.scheduledTasks.update"}));
    }

    void aRefreshKeepsTicksAndAChangedModeReplacesThem()
    {
        PageHarness h;
        ConfigurationModeView* page = showFor(h, Mode{false, {"configuration.connectors.create"}});
        h.click(page->operationBox(QStringLiteral("configuration.rootPolicies.update")));
        h.pick(page->durationPicker(), QStringLiteral("Until I turn it off"));

        // A refresh with the same saved mode: the draft stays.
        install(h, modeStateWith(Mode{false, {"configuration.connectors.create"}}, "again"));
        QCOMPARE(page->allowedOperations(), (QStringList{"configuration.connectors.create",
                                                         "configuration.rootPolicies.update"}));
        QVERIFY(
            page->operationBox(QStringLiteral("configuration.rootPolicies.update"))->isChecked());
        QCOMPARE(page->durationPicker()->currentText(), QStringLiteral("Until I turn it off"));

        // A changed saved mode replaces the draft and closes the dialog.
        h.flip(page->modeSwitch());
        QVERIFY(page->confirmation());
        // The dialog was opened for the old mode, so confirming it now would answer a question
        // about settings that have since been replaced.
        install(h,
                modeStateWith(Mode{true, {"configuration.scheduledTasks.create"}, "timed", future},
                              "changed"));
        QVERIFY(!page->confirmation());
        QCOMPARE(page->allowedOperations(), QStringList{"configuration.scheduledTasks.create"});
        QVERIFY(
            !page->operationBox(QStringLiteral("configuration.rootPolicies.update"))->isChecked());
        // The new mode is timed, so the picker leaves the manual duration that the draft had
        // chosen.
        QCOMPARE(page->durationPicker()->currentText(), QStringLiteral("30 minutes"));
        QVERIFY(page->modeSwitch()->isOn());
    }

    void changingTheProfileClosesTheDialogAndReloads()
    {
        PageHarness h;
        ConfigurationModeView* page = showFor(h, Mode{false, {"configuration.connectors.create"}});
        h.flip(page->modeSwitch());
        QVERIFY(page->confirmation());
        // The open question names the previous profile, so a new selection has to close it. The
        // exchange stays empty because closing counts as a cancel.
        h.selectProfile(QStringLiteral("other"));
        QVERIFY(!page->confirmation());
        QCOMPARE(page->allowedOperations(), QStringList());
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    void confirmUsesTheProfileSelectedThen()
    {
        PageHarness h;
        ConfigurationModeView* page = showFor(h, Mode{});
        h.flip(page->modeSwitch());
        // The page may delete the box when it closes. The guarded pointer turns null then, so the
        // check below does not read a deleted object.
        QPointer<QMessageBox> box = page->confirmation();
        // The built-in profile gets no special treatment here.
        h.model().setSelectedAccessProfileID(QStringLiteral("default"));
        QVERIFY(!box || !box->isVisible());
        h.settle();
        h.flip(page->modeSwitch());
        // This profile has no display name, so its id takes that place between the isolate marks.
        QVERIFY(page->confirmation()->text().endsWith(QStringLiteral("for \u2068default\u2069?")));
        h.click(dialogButton(page->confirmation(), QStringLiteral("Enable for 30 Minutes")));
        // The first entry is the confirmed request, which also shows that the earlier, closed
        // dialog sent nothing.
        QCOMPARE(h.actions.exchange().value(0),
                 setMode(R"({"profileId":"default","enabled":true,"expirationMode":"timed",
                            "allowedOperations":[]})"));
    }

    void localProgramsListTheEligibleAndSendTheSavedListChanged()
    {
        PageHarness h;
        // "gone" is on the saved list but is not a connector in the state, so it has no row. It is
        // there to show what happens to such an entry when the list is sent.
        ConfigurationModeView* page = showFor(h, Mode{false,
                                                      {"configuration.connectors.update"},
                                                      std::nullopt,
                                                      std::nullopt,
                                                      std::vector<std::string>{"mine", "gone"}});
        QVERIFY(programBox(h, QStringLiteral("local")));
        QVERIFY(programBox(h, QStringLiteral("mine")));
        // This program is approved too, but it belongs to "other", so it is left out because of
        // its owner.
        QVERIFY(!programBox(h, QStringLiteral("theirs")));
        QVERIFY(!programBox(h, QStringLiteral("local"))->isChecked());
        QVERIFY(programBox(h, QStringLiteral("mine"))->isChecked());
        auto* command = h.find<QWidget>(QStringLiteral("localProgram.local"))
                            ->findChild<QLabel*>(QStringLiteral("localProgramCommand"));
        QCOMPARE(command->text(), QStringLiteral("/usr/bin/srv --ro"));
        QCOMPARE(command->textFormat(), Qt::PlainText);

        // Mode off: the page's ticks go along, and the program list is the saved one changed.
        h.click(page->operationBox(QStringLiteral("configuration.connectors.create")));
        h.actions.script(CoreMethod::profileSetConfigurationMode,
                         {ActionHarness::failure("x", "y")});
        h.click(programBox(h, QStringLiteral("local")));
        // The saved list of "mine" and "gone" gains "local" and is sent in sorted order. Keeping
        // "gone" means a change to one program does not silently drop an entry the page cannot
        // show.
        QCOMPARE(h.actions.exchange(), QStringList{setMode(R"({"profileId":"builder",
                     "allowedOperations":["configuration.connectors.create",
                                          "configuration.connectors.update"],
                     "localServerConnectorIds":["gone","local","mine"]})")});
        // Refused: the box shows the saved list.
        QVERIFY(!programBox(h, QStringLiteral("local"))->isChecked());
    }

    void localProgramNamesAreShownAsWritten()
    {
        PageHarness h;
        // Built by hand because modeStateWith makes its own fixture and offers no way to change a
        // connector's name.
        StateFixture fixture = baseFixture();
        fixture.connectors[0].name = "R&D <b>tools</b>";
        boost::json::value value = *fixture.json().toJson();
        auto& review = (*findByID(value.as_object(), "connectors", "local"))["mcp"]
                           .as_object()["local_launch_review"]
                           .as_object();
        // Without the approval the program would not be eligible and there would be no row whose
        // name could be checked.
        review["approved_fingerprint"] = review["fingerprint"];
        install(h, *JSONValue::fromJson(value));
        h.selectProfile(QStringLiteral("builder"));
        h.show(AppDestination::configurationMode);
        // A check box reads a single ampersand as a shortcut marker, so "R&D" has to be stored as
        // "R&&D" to appear as written. The tags need no such change, since a check box draws its
        // text plainly.
        QCOMPARE(programBox(h, QStringLiteral("local"))->text(),
                 QStringLiteral("R&&D <b>tools</b>"));
    }

    void contentIsDisabledWhileBusy()
    {
        PageHarness h;
        // Starting from an enabled mode lets the flip send its request directly, with no dialog in
        // between.
        ConfigurationModeView* page = showFor(h, Mode{true, {}, "manual"});
        // Held before the flip, so the request stays unanswered and the busy time lasts long
        // enough to be checked.
        h.actions.hold(CoreMethod::profileSetConfigurationMode);
        h.flip(page->modeSwitch());
        QVERIFY(h.model().isBusy());
        QVERIFY(!page->modeSwitch()->isEnabled());
        QVERIFY(
            !page->operationBox(QStringLiteral("configuration.connectors.create"))->isEnabled());
        // Answers the first held call. The controls must come back once the reply has been
        // handled, which is why settling precedes the check.
        h.actions.client().answerHeld(0, JSONValue(nullptr));
        h.settle();
        QVERIFY(page->modeSwitch()->isEnabled());
    }
};

QUORVEL_QTEST_SUITE(ConfigurationModeViewTest)
#include "test_configuration_mode_view.moc"
