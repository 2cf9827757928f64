/*
 * Tests a ConnectorBox from outside: what it shows for a profile and a connector, what its switch,
 * menu and buttons send to the core, and what survives a new set of values. A test builds its own
 * Rig, installs a state, derives the box values from it and only then makes the box, because the
 * values copy the connector out of the installed state. Widgets are found by object name, and
 * requests are read from the harness's exchange. Answers arrive through the event loop, so tests
 * settle the harness before they check the outcome of a request.
 */
#include "app/connectors/ConnectorBox.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/connectors/ConnectorConfigurationView.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/StatusPill.h"
#include "app/ui/Tasks.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using testing::StateFixture;
using ui::testing::PageHarness;

namespace {

// The box is declared last and so destroyed first, while the harness, whose window is its parent,
// still exists. That order also keeps the window from deleting a box the unique_ptr still owns.
struct Rig
{
    PageHarness harness;
    // Counts calls of the policy editor maker, which is how a test tells a kept editor from a
    // rebuilt one.
    int editorsMade = 0;
    std::unique_ptr<ConnectorBox> box;

    // One connector "crm" and the profile "main" ("Main & Co"), selected.
    void install(const std::string& runtime, const std::string& manifestID, bool granted,
                 bool denied, bool selectProfile = true)
    {
        StateFixture fixture;
        StateFixture::Profile profile{"main", {}, {}, {}, {}};
        // The ampersand is there to show that menu texts double it while headings leave it alone.
        profile.name = "Main & Co";
        if (granted) {
            profile.connectorIDs = {"crm"};
        }
        if (denied) {
            profile.deniedConnectorIDs = {"crm"};
        }
        // The profile "other" holds the grant in each install, so a box that read the wrong
        // profile would look granted in the rows where "main" is not.
        fixture.profiles = {profile, {"other", {"crm"}, {}, {}, {}}};
        fixture.connectors = {{"crm", std::nullopt, runtime, manifestID, {}, "Acme CRM"}};
        harness.installState(fixture);
        // The empty id leaves no profile selected.
        harness.selectProfile(selectProfile ? "main" : "");
    }

    // Needs a prior install, since it copies the connector from the state. The revision becomes
    // the last part of the policy editor's identity, as in "main-crm-r1".
    ConnectorBoxValues values(QString revision = {}) const
    {
        ConnectorBoxValues values;
        values.title = "Acme CRM";
        values.subtitle = "Custom API";
        values.connector = connector();
        values.showsTest = true;
        values.policyRevision = std::move(revision);
        return values;
    }

    // Returns a copy, which stays valid when a later install replaces the state. The state must be
    // installed and hold at least one connector.
    quorvel::core_client::Connector connector() const
    {
        return harness.actions.model->state()->connectors.front();
    }

    void make(ConnectorBoxValues values)
    {
        // The box keeps the editor maker and calls it again when the identity changes, so the
        // captured Rig has to stay where it is for as long as the box lives.
        box = std::make_unique<ConnectorBox>(
            harness.context(), std::move(values), new QLabel("form"),
            [this](const quorvel::core_client::Connector&,
                   const quorvel::core_client::AccessProfile&) {
                ++editorsMade;
                auto* editor = new QLabel("policy editor");
                editor->setObjectName("policyEditor");
                return editor;
            },
            harness.window());
        harness.window()->layout()->addWidget(box.get());
        // The window is really shown because some tests ask isVisible(), which is false for
        // anything in a hidden window.
        harness.window()->show();
        harness.settle();
    }

    template <typename T = QWidget> T* find(const char* name) const
    {
        return box->findChild<T*>(name);
    }
    // Asks whether the widget would be visible if the box were, so the window's own state does not
    // matter. A widget that does not exist counts as not shown.
    bool shown(const char* name) const
    {
        QWidget* widget = find(name);
        return widget && widget->isVisibleTo(box.get());
    }
    // Gives an empty string for a label that is missing, hidden or blank alike, so the tables can
    // write "no such section" as an empty text.
    QString text(const char* name) const
    {
        auto* label = find<QLabel>(name);
        return label && label->isVisibleTo(box.get()) ? label->text() : QString();
    }
    // Separators are listed as a dash, so they keep their place in the order.
    QStringList menuTexts() const
    {
        QStringList texts;
        for (QAction* action : box->actionsMenu()->actions()) {
            texts << (action->isSeparator() ? QString("—") : action->text());
        }
        return texts;
    }
    QAction* menuAction(const QString& text) const
    {
        for (QAction* action : box->actionsMenu()->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }
    QString pill() const
    {
        for (auto* pill : ui::testing::widgetsOfType<ui::StatusPill>(box.get())) {
            if (pill->objectName() == "statusPill") {
                return pill->text();
            }
        }
        return "<none>";
    }
};

} // namespace

class TestConnectorBox final : public QObject
{
    Q_OBJECT

private slots:
    void profileDependentParts_data()
    {
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<QString>("manifestID");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<bool>("profileSelected");
        QTest::addColumn<bool>("deniedPill");
        QTest::addColumn<bool>("toggleEnabled");
        QTest::addColumn<bool>("removeItem");
        QTest::addColumn<QString>("heading"); // empty: no policy section
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("editor");

        const QString grantHint =
            "Grant this connector to the selected profile to configure its capabilities.";
        const QString sshHint = "Capabilities save automatically while Agent access is off.";
        // "main" has the grant but is not selected, so the card must show no policy section and no
        // remove item. The expected switch state in this row is not compared, as the switch is
        // hidden.
        QTest::newRow("no profile")
            << "native"
            << "acme-crm" << true << false << false << false << true << false << ""
            << "" << false;
        QTest::newRow("granted") << "native"
                                 << "acme-crm" << true << false << true << false << true << true
                                 << "Capabilities for Main & Co"
                                 << "" << true;
        // Denial does not undo the grant: the switch stays on but is disabled, the denied pill
        // appears, and both the remove item and the editor remain.
        QTest::newRow("granted and denied") << "native"
                                            << "acme-crm" << true << true << true << true << false
                                            << true << "Capabilities for Main & Co"
                                            << "" << true;
        // Without the grant the heading stays and the hint takes the editor's place.
        QTest::newRow("not granted") << "native"
                                     << "acme-crm" << false << false << true << false << true
                                     << false << "Capabilities for Main & Co" << grantHint << false;
        // SSH is the exception to the row above: its editor is offered before the grant, with a
        // caption of its own.
        QTest::newRow("ssh not granted")
            << "ssh"
            << "ssh" << false << false << true << false << true << false
            << "Capabilities for Main & Co" << sshHint << true;
        // The calendar manifest alone changes the heading to "Operation permissions"; the
        // reminders row after it shows that a similar manifest keeps the usual one.
        QTest::newRow("calendar") << "native"
                                  << "apple-calendar-eventkit" << true << false << true << false
                                  << true << true << "Operation permissions for Main & Co"
                                  << "" << true;
        QTest::newRow("reminders") << "native"
                                   << "apple-reminders-eventkit" << true << false << true << false
                                   << true << true << "Capabilities for Main & Co"
                                   << "" << true;
    }

    void profileDependentParts()
    {
        QFETCH(QString, runtime);
        QFETCH(QString, manifestID);
        QFETCH(bool, granted);
        QFETCH(bool, denied);
        QFETCH(bool, profileSelected);
        QFETCH(bool, deniedPill);
        QFETCH(bool, toggleEnabled);
        QFETCH(bool, removeItem);
        QFETCH(QString, heading);
        QFETCH(QString, caption);
        QFETCH(bool, editor);

        Rig rig;
        rig.install(runtime.toStdString(), manifestID.toStdString(), granted, denied,
                    profileSelected);
        rig.make(rig.values());
        // A saved card starts collapsed, and the policy section is checked in the open card.
        rig.box->setExpanded(true);

        QCOMPARE(rig.shown("deniedPill"), deniedPill);
        QCOMPARE(rig.box->accessSwitch()->isVisibleTo(rig.box.get()), profileSelected);
        if (profileSelected) {
            QCOMPARE(rig.box->accessSwitch()->isOn(), granted);
            QCOMPARE(rig.box->accessSwitch()->isEnabled(), toggleEnabled);
        }
        // Qt reads a single & in an action's text as a shortcut mark, so "Main & Co" has to appear
        // as "Main && Co" there. The heading, compared below, keeps the single one.
        QCOMPARE(rig.menuAction("Remove from Main && Co") != nullptr, removeItem);
        QCOMPARE(rig.menuTexts().first(), QString("Change logo…"));
        QCOMPARE(rig.menuTexts().last(), QString("Delete connection"));
        QCOMPARE(rig.text("policyHeading"), heading);
        QCOMPARE(rig.text("policyCaption"), caption);
        QCOMPARE(rig.shown("policyEditor"), editor);
        QCOMPARE(rig.shown("testConnector"), true);
        // Building and opening the card must not send anything to the core by itself.
        QVERIFY(rig.harness.actions.exchange().isEmpty());
    }

    void pillAndDeprecation_data()
    {
        QTest::addColumn<bool>("pending");
        QTest::addColumn<std::optional<QString>>("status");
        QTest::addColumn<QString>("pill");
        QTest::newRow("saved, no status") << false << std::optional<QString>() << "configured";
        QTest::newRow("pending, no status") << true << std::optional<QString>() << "not configured";
        // An empty status is still a given one: the pill shows it as it is and does not fall back
        // to "configured", which is for a status that is absent.
        QTest::newRow("empty status") << false << std::optional<QString>("") << "";
        QTest::newRow("given status")
            << false << std::optional<QString>("Needs program review")
            << "Needs program review";
    }

    void pillAndDeprecation()
    {
        QFETCH(bool, pending);
        QFETCH(std::optional<QString>, status);
        QFETCH(QString, pill);
        Rig rig;
        rig.install("native", "acme-crm", true, false);
        ConnectorBoxValues values = rig.values();
        values.status = status;
        if (pending) {
            // Having no connector is what makes the card a pending one.
            values.connector.reset();
        } else {
            // An empty notice still counts as a notice, so the saved card must show the
            // deprecation parts even though their text is blank.
            values.connector->deprecationNotice = "";
        }
        rig.make(values);
        QCOMPARE(rig.pill(), pill);
        QCOMPARE(rig.shown("deprecatedLine"), !pending);
        // Only the pending card opens by itself. The saved one is opened by the next step, so that
        // the notice inside can be checked in both cases.
        QCOMPARE(rig.box->isExpanded(), pending);
        rig.box->setExpanded(true);
        QCOMPARE(rig.shown("deprecationNotice"), !pending);
        QCOMPARE(rig.text("deprecationText"), QString());
    }

    void pendingCardOffersOnlyCancel()
    {
        Rig rig;
        rig.install("native", "acme-crm", true, false);
        int cancels = 0;
        ConnectorBoxValues values = rig.values();
        // The state still has "crm" granted to the selected profile, so what is hidden below is
        // hidden because the values lack a connector.
        values.connector.reset();
        values.onCancel = [&cancels] { ++cancels; };
        rig.make(values);
        QVERIFY(rig.box->isExpanded());
        QVERIFY(!rig.box->accessSwitch()->isVisibleTo(rig.box.get()));
        QVERIFY(!rig.shown("testConnector"));
        QVERIFY(!rig.shown("connectionActions"));
        QVERIFY(!rig.shown("policyHeading"));
        rig.harness.click(rig.find<QPushButton>("cancelPending"));
        QCOMPARE(cancels, 1);
        QVERIFY(rig.harness.actions.exchange().isEmpty());

        // Taking the callback away from a live box must also take its button away.
        values.onCancel = nullptr;
        rig.box->setValues(values);
        QVERIFY(!rig.shown("cancelPending"));
    }

    void grantFlipSendsAndAFailureSnapsBack()
    {
        Rig rig;
        rig.install("native", "acme-crm", false, false);
        rig.make(rig.values());
        // The refusal is scripted before the flip, so that it is ready when the request goes out.
        rig.harness.actions.script(CoreMethod::profileGrantConnector,
                                   {ActionHarness::failure("denied", "Not allowed.")});
        rig.harness.flip(rig.box->accessSwitch());
        rig.harness.settle();
        QCOMPARE(
            rig.harness.actions.exchange(),
            QStringList{ActionHarness::expected(CoreMethod::profileGrantConnector,
                                                R"({"profileId":"main","connectorId":"crm"})")});
        // The flip turned the switch on, but the profile still has no grant, so after the refusal
        // it has to be off again.
        QVERIFY(!rig.box->accessSwitch()->isOn());
        // The message joins the failure's code and text: "denied" and "Not allowed." give "denied:
        // Not allowed."
        QCOMPARE(rig.harness.model().errorMessage(), QString("denied: Not allowed."));
    }

    void menuRemovesFromProfileTestsAndDeletes()
    {
        Rig rig;
        // The manifest decides which test request the button sends; "linear-graphql" leads to
        // connectorTestLinear.
        rig.install("native", "linear-graphql", true, false);
        rig.make(rig.values());
        rig.menuAction("Remove from Main && Co")->trigger();
        // Lets the revoke finish before the next button is pressed.
        rig.harness.settle();
        rig.harness.click(rig.find<QPushButton>("testConnector"));
        rig.harness.settle();
        rig.menuAction("Delete connection")->trigger();
        // trigger() returns while the confirmation is still open, so it can be found as the active
        // modal widget and answered by a click.
        auto* confirmation = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(confirmation);
        QCOMPARE(confirmation->text(), QString("Delete Acme CRM?"));
        QCOMPARE(confirmation->informativeText(),
                 QString("This removes the connection and its grants from every agent profile. "
                         "The action cannot be undone."));
        QAbstractButton* remove = nullptr;
        for (QAbstractButton* button : confirmation->buttons()) {
            if (button->text() == "Delete") {
                remove = button;
            }
        }
        QVERIFY(remove);
        rig.harness.click(remove);
        rig.harness.settle();
        const QStringList exchange = rig.harness.actions.exchange();
        // Looked up one by one, because state re-reads can stand between the requests. The order
        // of the three is therefore not checked.
        QVERIFY(exchange.contains(ActionHarness::expected(
            CoreMethod::profileRevokeConnector, R"({"profileId":"main","connectorId":"crm"})")));
        QVERIFY(exchange.contains(
            ActionHarness::expected(CoreMethod::connectorTestLinear, R"({"connectorId":"crm"})")));
        QVERIFY(exchange.contains(
            ActionHarness::expected(CoreMethod::connectorRemove, R"({"connectorId":"crm"})")));
    }

    void installsKeepExpansionAndEditor()
    {
        Rig rig;
        rig.install("native", "acme-crm", true, false);
        rig.make(rig.values("r1"));
        QVERIFY(!rig.box->isExpanded());
        rig.box->card()->button()->click();
        QVERIFY(rig.box->isExpanded());
        QCOMPARE(rig.editorsMade, 1);
        QWidget* editor = rig.box->policyEditor();
        // The identity is made of profile, connector and revision. As long as it stays the same,
        // the editor widget must stay the same too.
        QCOMPARE(rig.box->policyEditorIdentity(), QString("main-crm-r1"));

        // A refresh and a new set of values with the same identity keep everything.
        rig.harness.installState(StateFixture{});
        // A default state was installed just before, so the model has changed twice by now. The
        // values then come back with revision "r1", the identity is again "main-crm-r1", and
        // neither the pointer nor the count may change.
        rig.install("native", "acme-crm", true, false);
        rig.box->setValues(rig.values("r1"));
        QVERIFY(rig.box->isExpanded());
        QCOMPARE(rig.box->policyEditor(), editor);
        QCOMPARE(rig.editorsMade, 1);

        // Collapsing hides the editor without making a new one.
        rig.box->card()->button()->click();
        QVERIFY(!editor->isVisible());
        rig.box->card()->button()->click();
        QVERIFY(editor->isVisible());
        QCOMPARE(rig.editorsMade, 1);

        // Only the revision differs, which gives "main-crm-r2" and a second editor. The old
        // pointer is not used from here on, since its widget has been replaced.
        ConnectorBoxValues next = rig.values("r2");
        rig.box->setValues(next);
        QCOMPARE(rig.editorsMade, 2);
        QCOMPARE(rig.box->policyEditorIdentity(), QString("main-crm-r2"));
    }

    // Traces initiallyExpanded through false, true, true, false. The first change opens the card,
    // the repeated true must not reopen what was collapsed by hand, and the return to false leaves
    // it closed.
    void onlyAFalseToTrueChangeExpands()
    {
        Rig rig;
        rig.install("native", "acme-crm", true, false);
        ConnectorBoxValues values = rig.values();
        rig.make(values);
        QVERIFY(!rig.box->isExpanded());
        values.initiallyExpanded = true;
        rig.box->setValues(values);
        QVERIFY(rig.box->isExpanded());
        QVERIFY(rig.box->card()->isShowingDetails());
        rig.box->setExpanded(false);
        rig.box->setValues(values); // still true: no change
        QVERIFY(!rig.box->isExpanded());
        values.initiallyExpanded = false;
        rig.box->setValues(values);
        QVERIFY(!rig.box->isExpanded());
    }

    void reviewLocalProgramWaitsWhileBusy()
    {
        Rig rig;
        rig.install("mcp", "mcp-server", true, false);
        int reviews = 0;
        ConnectorBoxValues values = rig.values();
        values.onReviewLocalProgram = [&reviews] { ++reviews; };
        rig.make(values);
        auto* review = rig.find<QPushButton>("reviewLocalProgram");
        QVERIFY(review->isVisibleTo(rig.box.get()));
        rig.harness.click(review);
        QCOMPARE(reviews, 1);

        // Holding the answer keeps the removal running and the model busy. It concerns another id,
        // so the button must follow the whole model's busy state and not just work on its own
        // connector.
        rig.harness.actions.hold(CoreMethod::connectorRemove);
        ui::startTask(rig.harness.model().removeConnector("other"));
        rig.harness.settle();
        QVERIFY(!review->isEnabled());
        // Answers the first held request, which ends the busy state and enables the button again.
        rig.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        rig.harness.settle();
        QVERIFY(review->isEnabled());

        // Without a callback there is nothing to review, so the button is hidden even though the
        // connector is unchanged.
        values.onReviewLocalProgram = nullptr;
        rig.box->setValues(values);
        QVERIFY(!review->isVisibleTo(rig.box.get()));
    }

    void configurationSheetOutlivesTheCard()
    {
        Rig rig;
        rig.install("native", "acme-crm", true, false);
        // The answer is held back so that the card can be destroyed while the sheet is still
        // waiting for it.
        rig.harness.actions.hold(CoreMethod::connectorConfigurationJson);
        rig.make(rig.values());
        rig.menuAction("View configuration")->trigger();
        rig.harness.settle();
        auto* sheet = dynamic_cast<ConnectorConfigurationView*>(
            rig.harness.find<QDialog>("connectorConfiguration"));
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        // The sheet was found under the harness window, and it must survive the end of the card
        // that opened it.
        rig.box.reset();
        rig.harness.actions.client().answerHeld(0, JSONValue("{}"));
        rig.harness.settle();
        // The late answer must reach the sheet without going through the destroyed card.
        QCOMPARE(sheet->json(), std::optional<QString>("{}"));
    }
};

QUORVEL_QTEST_SUITE(TestConnectorBox)
#include "test_connector_box.moc"
