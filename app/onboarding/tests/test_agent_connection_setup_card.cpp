// The connection setup card hosted on its own over the real model and a scripted core, with the
// virtual clock driving its ticks.

#include "app/onboarding/AgentConnectionSetupCard.h"

#include <memory>

#include <boost/json.hpp>

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/ConnectionSetupPrompt.h"
#include "foundation/Iso8601.h"

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

using namespace quorvel::app;
using quorvel::app::onboarding::AgentConnectionSetupCard;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

using namespace std::chrono_literals;

// The card's wall clock starts here and moves with the virtual clock.
const std::chrono::system_clock::time_point start =
    *quorvel::foundation::parseRfc3339("2030-01-01T00:00:00Z");

// The saved Configuration Mode a test gives the "builder" profile. The defaults describe a profile
// that has never used it: off, no allowed operations and no duration on record.
struct SetupMode
{
    bool enabled = false;
    std::vector<std::string> allowed = {};
    // An unset expiration field leaves its key out of the JSON instead of writing null, so the
    // card can be shown a profile with no saved duration at all.
    std::optional<std::string> expirationMode = {};
    std::optional<std::string> expiresAt = {};
};

// Builds a whole state answer from the fixture's JSON, then overwrites the mode of "builder" and,
// if asked, adds the summary. The other two profiles keep what the fixture writes for them.
JSONValue setupState(const SetupMode& mode, bool withSummary = true,
                     const std::string& marker = "state")
{
    StateFixture fixture;
    fixture.marker = marker;
    // Each profile has its part: "default" is the built-in one whose switch stays disabled,
    // "builder" carries the mode under test, and "other" is there to be switched to. The name with
    // an ampersand shows that the prompt takes the name as it is.
    fixture.profiles = {{"default", {}, {}, {}, {}},
                        {"builder", {}, {}, {}, {}, {}, {}, {}, {}, "Builder & Co"},
                        {"other", {}, {}, {}, {}}};
    boost::json::value value = *fixture.json().toJson();
    boost::json::object& state = value.as_object();
    for (auto& entry : state["access_profiles"].as_array()) {
        boost::json::object& profile = entry.as_object();
        if (profile["id"].as_string() != "builder") {
            continue;
        }
        boost::json::array allowed;
        for (const auto& id : mode.allowed) {
            allowed.emplace_back(id.c_str());
        }
        boost::json::object object{{"enabled", mode.enabled}, {"allowed_operations", allowed}};
        if (mode.expirationMode) {
            object["expiration_mode"] = mode.expirationMode->c_str();
        }
        if (mode.expiresAt) {
            object["expires_at"] = mode.expiresAt->c_str();
        }
        // Replaces the whole object, so nothing of the fixture's own mode is left to mix with the
        // fields set here.
        profile["configuration_mode"] = std::move(object);
    }
    // The card is expected to show the two "supported" entries and leave out the summary and the
    // prerequisite; the word "Hidden" makes it plain if one of those slips through.
    if (withSummary) {
        state["connection_setup"] = boost::json::object{{"summary", "Hidden summary"},
                                                        {"prerequisite", "Hidden prerequisite"},
                                                        {"supported_protocols", "MCP, CLI"},
                                                        {"supported_authentication", "Bearer"}};
    }
    return *JSONValue::fromJson(value);
}

// The card in a window of its own, as the chooser will host it.
struct Hosted
{
    // The order matters: the clock, the state and the selected profile are in place before the
    // card is built, so the card's first rendering already shows the profile under test. Declare
    // the harness before this object, because the card uses the harness's context and must be
    // destroyed first.
    explicit Hosted(PageHarness& h, const JSONValue& state, const QString& profileID)
    {
        // The virtual clock counts from zero, so its reading is added to the fixed start: after
        // advancing it by 1000 ms the card reads 2030-01-01T00:00:01Z.
        h.now = [&h] { return start + h.actions.clock->now(); };
        h.actions.stateJSON = state;
        h.actions.installState();
        h.selectProfile(profileID);
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        card = new AgentConnectionSetupCard(h.context(), h.context().navigate);
        layout->addWidget(card);
        window->resize(640, 480);
        // The window has to be shown, because isVisible() on a child widget is true only while its
        // ancestors are visible too, and the tests ask that of many parts of the card.
        window->show();
        h.settle();
    }

    // Owns the card as well: the layout makes the card a child of this window, so the raw pointer
    // below is good only as long as the window lives.
    std::unique_ptr<QWidget> window;
    AgentConnectionSetupCard* card = nullptr;
};

// The text exchange() records for a mode change with these parameters, so that a test compares the
// complete request and its place in the sequence.
QString setMode(const char* params)
{
    return ActionHarness::expected(CoreMethod::profileSetConfigurationMode, params);
}

QString stateGet()
{
    return ActionHarness::expected(CoreMethod::coreStateGet, "{}");
}

// The card's own wording for a refused change. It points to the saved status instead of repeating
// the core's message, which goes to the model's errorMessage().
const QString failedFeedback =
    QStringLiteral("The request reported an error. Check the saved Configuration Mode status "
                   "above.");

} // namespace

// Declared before the tests use it as a data column.
Q_DECLARE_METATYPE(SetupMode)

class AgentConnectionSetupCardTest final : public QObject
{
    Q_OBJECT

private slots:
    // An empty profile id stands for no selection. The card itself stays in the window and hides
    // its content.
    void withoutAProfileTheCardIsEmpty()
    {
        PageHarness h;
        Hosted hosted(h, setupState({}), QString());
        QVERIFY(!hosted.card->content()->isVisible());
    }

    void showsTheSavedModeDurationAndSummary_data()
    {
        QTest::addColumn<SetupMode>("mode");
        QTest::addColumn<bool>("withSummary");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QString>("duration");
        // With no expiration mode saved, the duration falls back to 30 minutes, so this row and
        // the timed one read alike although their saved data differ.
        QTest::newRow("off, no saved duration")
            << SetupMode{} << true << false << "Duration: 30 minutes";
        QTest::newRow("manual and on")
            << SetupMode{true, {}, "manual"} << false << true << "Duration: Until you turn it off";
        // The deadline lies 30 minutes after the card's clock start, so the mode still counts as
        // on when the card is first rendered.
        QTest::newRow("timed and on") << SetupMode{true, {}, "timed", "2030-01-01T00:30:00Z"}
                                      << true << true << "Duration: 30 minutes";
    }

    void showsTheSavedModeDurationAndSummary()
    {
        QFETCH(SetupMode, mode);
        QFETCH(bool, withSummary);
        QFETCH(bool, on);
        QFETCH(QString, duration);
        PageHarness h;
        Hosted hosted(h, setupState(mode, withSummary), QStringLiteral("builder"));
        AgentConnectionSetupCard* card = hosted.card;
        QVERIFY(card->content()->isVisible());
        QCOMPARE(card->modeSwitch()->isOn(), on);
        QVERIFY(card->modeSwitch()->isEnabled());
        QCOMPARE(card->durationLabel()->text(), duration);
        QCOMPARE(card->summary()->isVisible(), withSummary);
        QVERIFY(!card->feedbackLabel()->isVisible());
        if (withSummary) {
            QStringList lines;
            // Collects the text of every label in the summary, so an extra line, such as the
            // prerequisite, fails the comparison just as a wrong one does.
            for (QLabel* label : card->summary()->findChildren<QLabel*>()) {
                lines.append(label->text());
            }
            QCOMPARE(lines, (QStringList{"Supported protocols: MCP, CLI",
                                         "Supported authentication: Bearer"}));
        }
    }

    // Switching on sends the union of the saved operations and the four setup operations, sorted
    // and without duplicates. Here two are saved, "configuration.connectors.create" is in both
    // sets, and so 2 + 4 gives five entries. The request names no duration, which leaves the saved
    // "manual" alone.
    void switchingOnAddsTheSetupOperationsAndKeepsTheDuration()
    {
        PageHarness h;
        Hosted hosted(
            h,
            setupState({false,
                        {"configuration.scheduledTasks.create", "configuration.connectors.create"},
                        "manual"}),
            QStringLiteral("builder"));
        h.flip(hosted.card->modeSwitch());
        // Exactly one change and then one state fetch: the card shows the new mode from the
        // fetched state.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{setMode(R"({"profileId":"builder","enabled":true,
                                         "allowedOperations":[
                                           "configuration.connectors.create",
                                           "configuration.connectors.discover",
                                           "configuration.connectors.update",
                                           "configuration.localServers.setup",
                                           "configuration.scheduledTasks.create"]})"),
                              stateGet()}));
        QCOMPARE(hosted.card->feedback(), QString());
        QVERIFY(!hosted.card->isChangingMode());
    }

    // Switching off adds nothing: the two saved operations go back as they were, only sorted. They
    // are saved in the opposite order here so that the sorting shows.
    void switchingOffSendsTheSavedOperationsSorted()
    {
        PageHarness h;
        Hosted hosted(h,
                      setupState({true,
                                  {"configuration.scheduledTasks.create",
                                   "configuration.connectors.create"},
                                  "manual"}),
                      QStringLiteral("builder"));
        QVERIFY(hosted.card->modeSwitch()->isOn());
        h.flip(hosted.card->modeSwitch());
        QCOMPARE(h.actions.exchange(),
                 (QStringList{setMode(R"({"profileId":"builder","enabled":false,
                                         "allowedOperations":[
                                           "configuration.connectors.create",
                                           "configuration.scheduledTasks.create"]})"),
                              stateGet()}));
    }

    // The built-in profile keeps its mode, but its prompt can still be copied, and copying sends
    // the core nothing.
    void theBuiltInProfileCannotBeSwitchedButCopies()
    {
        PageHarness h;
        Hosted hosted(h, setupState({}), QStringLiteral("default"));
        QVERIFY(!hosted.card->modeSwitch()->isEnabled());
        h.click(hosted.card->copyPromptButton());
        QCOMPARE(hosted.card->feedback(), QStringLiteral("Prompt copied."));
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    // The worst case of a change: the core refuses it, and both state fetches that follow fail
    // too. The card then cannot tell which mode is saved, so it hides the switch and offers a
    // refresh instead of showing a mode it cannot confirm.
    void aFailedChangeSaysSoAndBothFetchesFailingAskForARefresh()
    {
        PageHarness h;
        Hosted hosted(h, setupState({}), QStringLiteral("builder"));
        h.actions.script(CoreMethod::profileSetConfigurationMode,
                         {ActionHarness::failure("denied", "No")});
        // Two failures use up the fetches that follow the change; the third answer is for the
        // refresh button. It reports the mode as on, so the switch must follow the fetched state
        // and not the earlier refusal.
        h.actions.script(CoreMethod::coreStateGet,
                         {ActionHarness::failure("broker_closed", "Gone"),
                          ActionHarness::failure("broker_closed", "Gone"),
                          setupState({true, {}, "manual"}, true, "after")});
        h.flip(hosted.card->modeSwitch());
        // One change and two state fetches.
        QCOMPARE(h.actions.exchange().size(), 3);
        QCOMPARE(hosted.card->feedback(), failedFeedback);
        QVERIFY(hosted.card->feedbackLabel()->isVisible());
        QCOMPARE(hosted.card->feedbackLabel()->accessibleName(), failedFeedback);
        QCOMPARE(h.model().errorMessage(), QStringLiteral("denied: No"));
        QVERIFY(hosted.card->unconfirmedRow()->isVisible());
        QVERIFY(!hosted.card->modeSwitch()->isVisible());
        QVERIFY(h.findByText(QStringLiteral("Configuration Mode status unavailable.")));

        h.click(hosted.card->refreshStatusButton());
        QVERIFY(!hosted.card->unconfirmedRow()->isVisible());
        QVERIFY(hosted.card->modeSwitch()->isVisible());
        QVERIFY(hosted.card->modeSwitch()->isOn());
    }

    // The deadline is 1.5 s after the start. At 1 s the mode has half a second left and is on; at
    // 2 s it has passed and the switch shows off. The empty exchange shows that the card works
    // this out from its clock without asking the core.
    void aTimedModeShowsOffWithinASecondOfItsDeadline()
    {
        PageHarness h;
        Hosted hosted(h, setupState({true, {}, "timed", "2030-01-01T00:00:01.500Z"}),
                      QStringLiteral("builder"));
        QVERIFY(hosted.card->modeSwitch()->isOn());
        h.actions.clock->advance(1000ms);
        QVERIFY(hosted.card->modeSwitch()->isOn());
        h.actions.clock->advance(1000ms);
        QVERIFY(!hosted.card->modeSwitch()->isOn());
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    // An answer that arrives after the owner has moved to another profile belongs to the old one,
    // so its failure must not appear under the new one.
    void aProfileChangeMidChangeGetsNoFeedback()
    {
        PageHarness h;
        Hosted hosted(h, setupState({}), QStringLiteral("builder"));
        // Leaves a feedback line and an open prompt behind, so that the checks after the profile
        // change prove both were cleared and not just absent from the start.
        h.click(hosted.card->copyPromptButton());
        h.click(hosted.card->viewPromptButton());
        QVERIFY(hosted.card->promptPopup()->isVisible());
        // Keeps the change unanswered until answerHeld(), which is what makes it possible to
        // select another profile in the middle of it.
        h.actions.hold(CoreMethod::profileSetConfigurationMode);
        h.flip(hosted.card->modeSwitch());
        QVERIFY(hosted.card->isChangingMode());
        QVERIFY(!hosted.card->modeSwitch()->isEnabled());

        h.selectProfile(QStringLiteral("other"));
        QCOMPARE(hosted.card->feedback(), QString());
        QVERIFY(!hosted.card->promptPopup()->isVisible());
        // The refusal would normally set the failure feedback. Here it only ends the change, after
        // which the switch works for "other".
        h.actions.client().answerHeld(0, ActionHarness::failure("denied", "No"));
        h.settle();
        QCOMPARE(hosted.card->feedback(), QString());
        QVERIFY(!hosted.card->isChangingMode());
        QVERIFY(hosted.card->modeSwitch()->isEnabled());
    }

    void copyPutsThePromptOnTheClipboard_data()
    {
        QTest::addColumn<bool>("takes");
        QTest::addColumn<QString>("feedback");
        QTest::newRow("taken") << true << "Prompt copied.";
        QTest::newRow("refused") << false
                                 << "Copy failed. Open View prompt to select and copy the text.";
    }

    void copyPutsThePromptOnTheClipboard()
    {
        QFETCH(bool, takes);
        QFETCH(QString, feedback);
        PageHarness h;
        Hosted hosted(h, setupState({}), QStringLiteral("builder"));
        h.actions.platform->clipboardTakesText = takes;
        h.click(hosted.card->copyPromptButton());
        const QString prompt = QString::fromStdString(
            quorvel::core_client::ConnectionSetupPrompt::text("Builder & Co", "builder"));
        // The write is attempted in both rows; a refusing clipboard changes the feedback, not the
        // text handed over.
        QCOMPARE(h.actions.platform->clipboardWrites.size(), std::size_t(1));
        QCOMPARE(h.actions.platform->clipboardWrites[0].text, prompt);
        QVERIFY(h.actions.platform->clipboardWrites[0].content ==
                platform::PlatformServices::ClipboardContent::plainText);
        QCOMPARE(hosted.card->feedback(), feedback);
        QVERIFY(hosted.card->feedbackLabel()->isVisible());
        // The card's own line, not the shell's status text.
        QVERIFY(h.model().statusMessage().isEmpty());
        QCOMPARE(h.actions.exchange(), QStringList());
    }

    void viewPromptShowsTheSameTextInAPopup()
    {
        PageHarness h;
        Hosted hosted(h, setupState({}), QStringLiteral("builder"));
        h.click(hosted.card->viewPromptButton());
        QFrame* popup = hosted.card->promptPopup();
        QVERIFY(popup->isVisible());
        QVERIFY(popup->windowFlags() & Qt::Popup);
        QCOMPARE(popup->size(), QSize(520, 360));
        QCOMPARE(hosted.card->promptText()->toPlainText(),
                 QString::fromStdString(
                     quorvel::core_client::ConnectionSetupPrompt::text("Builder & Co", "builder")));
        QVERIFY(hosted.card->promptText()->isReadOnly());
    }

    void shortcutsNavigate()
    {
        PageHarness h;
        Hosted hosted(h, setupState({}), QStringLiteral("builder"));
        // The buttons are found by object name, so renaming either object breaks this test. The
        // order of the clicks is the order expected in the recorded navigations.
        h.click(hosted.card->findChild<QPushButton*>(QStringLiteral("viewMCPEndpoint")));
        h.click(hosted.card->findChild<QPushButton*>(QStringLiteral("createMCPCredential")));
        QCOMPARE(h.navigations, (std::vector<AppDestination>{AppDestination::networkMCP,
                                                             AppDestination::mcpCredentials}));
    }
};

// The test class is declared in this source file, so the moc output for it is included below,
// where the class is already complete.
QUORVEL_QTEST_SUITE(AgentConnectionSetupCardTest)
#include "test_agent_connection_setup_card.moc"
