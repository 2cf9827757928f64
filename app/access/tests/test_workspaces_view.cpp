// The workspaces page and its editor over the real model and a scripted core, built as the app
// builds them.

#include "app/access/WorkspaceEditor.h"
#include "app/access/WorkspacesView.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/Capsule.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace quorvel::app;
using quorvel::app::access::WorkspaceEditor;
using quorvel::app::access::WorkspacesView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// "writer" (selected in most tests) holds w1; "other" holds nothing.
StateFixture workspacesSampleState()
{
    // The three workspaces cover the cases a card can show. w1 has a description, a repository and
    // labels, w2 has just a path hint, and w3 has nothing but a title.
    StateFixture fixture;
    fixture.roots = {{"r1", "read", "Notes"}, {"r2", "brain", "Brain"}};
    StateFixture::Workspace site{"w1", "Site"};
    site.description = "Marketing site";
    site.githubRepoFullName = "acme/site";
    site.githubRepoURL = "https://github.com/acme/site";
    // Some Qt widget texts take an ampersand as a shortcut mark, so "R&D" shows whether labels
    // pass through unchanged.
    site.labels = {"web", "R&D"};
    site.rootID = "r1";
    StateFixture::Workspace app{"w2", "App"};
    app.localPathHint = "/src/app";
    StateFixture::Workspace bare{"w3", "Bare"};
    fixture.workspaces = {site, app, bare};
    StateFixture::Profile writer{"writer", {}, {}, {}, {}};
    writer.workspaceIDs = {"w1"};
    StateFixture::Profile other{"other", {}, {}, {}, {}};
    // "writer" is at index 1, the index the tests give to profileJSON.
    fixture.profiles = {{"default", {}, {}, {}, {}}, writer, other};
    return fixture;
}

// What the core answers for one workspace, taken from the state's JSON by position. A workspace
// appended to the three samples is at index 3. The return by value gives the caller a copy that
// outlives the local state.
JSONValue workspaceJSON(const StateFixture& fixture, std::size_t index)
{
    const JSONValue state = fixture.json();
    return state.member("workspaces")->arrayValue()->at(index);
}

// What "profile.grantWorkspace" answers: the profile.
JSONValue profileJSON(const StateFixture& fixture, std::size_t index)
{
    const JSONValue state = fixture.json();
    return state.member("access_profiles")->arrayValue()->at(index);
}

// Null when the workspace has no card, which the tests use to check that a card is absent.
QWidget* card(PageHarness& h, const QString& id)
{
    return h.find<QWidget>(QStringLiteral("workspace.") + id);
}

// Gives an empty string for a label that is missing or hidden, so a caller can't tell the two
// apart. isHidden looks at the label's own flag and does not depend on whether its parents are on
// screen.
QString cardText(QWidget* card, const QString& objectName)
{
    auto* label = card->findChild<QLabel*>(objectName);
    return label && !label->isHidden() ? label->text() : QString();
}

// Unchecked cast: the workspaces page must be the one shown.
WorkspacesView* view(PageHarness& h)
{
    return static_cast<WorkspacesView*>(h.page());
}

// An empty id presses New, and any other id presses Edit on that workspace's card. The page must
// be shown with a profile selected, since New is disabled and the cards are absent without one.
// The editor is destroyed after it closes, so a test that looks at it past that point holds it in
// a QPointer.
WorkspaceEditor* openEditor(PageHarness& h, const QString& workspaceID)
{
    if (workspaceID.isEmpty()) {
        h.click(h.find<QPushButton>(QStringLiteral("newWorkspace")));
    } else {
        h.click(card(h, workspaceID)->findChild<QPushButton*>(QStringLiteral("edit")));
    }
    return view(h)->editor();
}

} // namespace

// The list comes from the installed state and the selected profile, while the editor keeps its own
// copy of the input from the moment it opens. Tests script the core's replies first, then press,
// then compare the requests in order. An accepted change ends with a state read that refreshes the
// cards; a refused one stops after its request and leaves the input in place.
class WorkspacesViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void withoutAProfileTheListGivesWayAndNewIsDisabled()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.show(AppDestination::workspaces);
        QVERIFY(h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        QVERIFY(
            h.findByText(QStringLiteral("Select an agent profile before configuring workspaces")));
        QVERIFY(!h.find<QPushButton>(QStringLiteral("newWorkspace"))->isEnabled());
        // The state does hold w1; its card is missing because no profile is selected.
        QVERIFY(!card(h, QStringLiteral("w1")));
        // The two empty cards exclude each other: a missing profile is not reported as a missing
        // workspace.
        QVERIFY(!h.find<QWidget>(QStringLiteral("noWorkspacesCard"))->isVisible());
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Workspaces"));
    }

    void withAProfileAndNoWorkspacesOnlyTheEmptyCard()
    {
        PageHarness h;
        StateFixture fixture = workspacesSampleState();
        fixture.workspaces.clear();
        h.installState(fixture);
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QVERIFY(h.find<QWidget>(QStringLiteral("noWorkspacesCard"))->isVisible());
        QVERIFY(h.findByText(QStringLiteral("No workspaces configured")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        QVERIFY(h.find<QPushButton>(QStringLiteral("newWorkspace"))->isEnabled());
    }

    void cardsShowRoutingDetailsLabelsAndAccess_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("details");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<bool>("access");
        // w1 has both a description and a repository name, and the description wins. Access is on
        // because "writer" holds w1 and neither of the others.
        QTest::newRow("description before owner/name")
            << "w1"
            << "Marketing site"
            << "https://github.com/acme/site" << QStringList{"web", "R&D"} << true;
        QTest::newRow("only a path hint") << "w2"
                                          << "/src/app" << QString() << QStringList{} << false;
        // With no description, repository or path, the card falls back to a fixed text instead of
        // an empty line.
        QTest::newRow("none of the three")
            << "w3"
            << "No routing details" << QString() << QStringList{} << false;
    }

    void cardsShowRoutingDetailsLabelsAndAccess()
    {
        QFETCH(QString, id);
        QFETCH(QString, details);
        QFETCH(QString, url);
        QFETCH(QStringList, labels);
        QFETCH(bool, access);
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QWidget* found = card(h, id);
        QVERIFY(found);
        QCOMPARE(cardText(found, QStringLiteral("workspaceDetails")), details);
        QCOMPARE(cardText(found, QStringLiteral("workspaceUrl")), url);
        QStringList shownLabels;
        // The labels are read from the accessible names and compared in order, so a reordered list
        // would fail as well.
        for (auto* capsule :
             found->findChildren<quorvel::app::ui::Capsule*>(QStringLiteral("labelCapsule"))) {
            shownLabels.append(capsule->accessibleName());
        }
        QCOMPARE(shownLabels, labels);
        auto* labelsBox = found->findChild<QWidget*>(QStringLiteral("workspaceLabels"));
        // The box keeps its wrapping layout on cards without labels too; this check runs for w2
        // and w3 as for w1.
        QVERIFY(dynamic_cast<quorvel::app::ui::FlowLayout*>(labelsBox->layout()));
        auto* toggle = found->findChild<ToggleSwitch*>(QStringLiteral("profileAccess"));
        QCOMPARE(toggle->isOn(), access);
        QCOMPARE(toggle->accessibleName(), QStringLiteral("Profile access"));
        // A URL is text, never a link.
        auto* urlLabel = found->findChild<QLabel*>(QStringLiteral("workspaceUrl"));
        // Plain text keeps any markup in a stored URL from being rendered, and the checks below
        // keep a click from opening it.
        QCOMPARE(urlLabel->textFormat(), Qt::PlainText);
        QVERIFY(!urlLabel->openExternalLinks());
        QVERIFY(!(urlLabel->textInteractionFlags() & Qt::LinksAccessibleByMouse));
    }

    // While the workspace is saved the sheet takes no typing and no second press, and says so;
    // Escape does not close it.
    void typingWhileTheWorkspaceSavesIsHeldAndSaidSo()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QPointer<WorkspaceEditor> editor = openEditor(h, QString());
        QVERIFY(editor);
        h.type(editor->titleField(), QStringLiteral("Docs"));
        auto* note = editor->findChild<QLabel*>(QStringLiteral("savingNote"));
        QVERIFY(note && !note->isVisible());
        // The create request now stays unanswered until answerHeld, which keeps the sheet in its
        // saving state for the checks in between.
        h.actions.hold(CoreMethod::workspaceCreate);
        // Takes the requests recorded so far, so that the count below covers just the save.
        h.actions.exchange();
        QTest::keyClick(editor->titleField(), Qt::Key_Return);
        h.settle();
        QVERIFY(editor->isSaving());
        QVERIFY(note->isVisible());
        QTest::keyClicks(editor->titleField(), QStringLiteral(" site"));
        QTest::keyClicks(editor->descriptionField(), QStringLiteral("About"));
        QTest::keyClick(editor->titleField(), Qt::Key_Return);
        QTest::keyClick(editor->titleField(), Qt::Key_Escape);
        h.settle();
        QVERIFY(editor && editor->isVisible());
        // The keys pressed while saving are dropped, not queued: the title is still "Docs" and the
        // description is still empty.
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Docs"));
        QCOMPARE(editor->descriptionField()->text(), QString());
        // The second Return sent nothing, so the held create is the single request.
        QCOMPARE(h.actions.exchange().size(), 1);
        // 0 picks the first held call. A failure is answered because success would close the
        // sheet, and the test needs to see it accept typing again.
        h.actions.client().answerHeld(0, ActionHarness::failure("core_invalid_params", "No."));
        h.settle();
        QVERIFY(editor && editor->isVisible());
        QVERIFY(!editor->isSaving() && !note->isVisible());
        QTest::keyClicks(editor->titleField(), QStringLiteral(" site"));
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Docs site"));
    }

    void switchesAndRemoveAskTheModel()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        auto* toggle = card(h, QStringLiteral("w2"))
                           ->findChild<ToggleSwitch*>(QStringLiteral("profileAccess"));
        h.actions.script(CoreMethod::profileGrantWorkspace, {ActionHarness::failure("x", "y")});
        h.flip(toggle);
        // The flip showed the switch as on; the refused grant puts it back to what the state
        // holds.
        QVERIFY(!toggle->isOn());
        QCOMPARE(h.actions.exchange(), QStringList{ActionHarness::expected(
                                           CoreMethod::profileGrantWorkspace,
                                           "{\"profileId\":\"writer\",\"workspaceId\":\"w2\"}")});

        // The sample without w1 is what the state read after the removal must return, so it has to
        // be set before the click.
        StateFixture removed = workspacesSampleState();
        removed.workspaces.erase(removed.workspaces.begin());
        h.actions.installState();
        h.actions.stateJSON = removed.json();
        h.click(card(h, QStringLiteral("w1"))->findChild<QToolButton*>(QStringLiteral("remove")));
        // The removal goes out straight from the click, with no question in between.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{ActionHarness::expected(CoreMethod::workspaceRemove,
                                                      "{\"workspaceId\":\"w1\"}"),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        // The card can outlive the new state by a turn of the event loop, so its absence is waited
        // for.
        QTRY_VERIFY(!card(h, QStringLiteral("w1")));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Workspace removed."));
    }

    void cardsAreKeptAcrossInstalls()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QPointer<QWidget> site = card(h, QStringLiteral("w1"));
        QPointer<QWidget> bare = card(h, QStringLiteral("w3"));
        StateFixture changed = workspacesSampleState();
        // The swap gives w3, w2, w1, and erasing index 1 leaves w3, w1. Index 1 is therefore w1
        // when its description changes.
        std::swap(changed.workspaces[0], changed.workspaces[2]);
        changed.workspaces.erase(changed.workspaces.begin() + 1);
        changed.workspaces[1].description = "Renamed";
        h.installState(changed);
        // Equal pointers show that the cards were reused and not rebuilt, even though the order
        // changed and a neighbour went away.
        QCOMPARE(card(h, QStringLiteral("w1")), site.data());
        QCOMPARE(card(h, QStringLiteral("w3")), bare.data());
        QCOMPARE(cardText(site, QStringLiteral("workspaceDetails")), QStringLiteral("Renamed"));
        QTRY_VERIFY(!card(h, QStringLiteral("w2")));
    }

    void createSendsTheFormAsTypedAndGrantsTheProfileSelectedAtThePress_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("labels");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("selectedAtPress");
        QTest::addColumn<QString>("expected");
        // The labels are split at commas, each piece is trimmed and blank ones are dropped, so "
        // a, ,b,,  c , " becomes a, b, c. The title is not trimmed and keeps its blanks.
        QTest::newRow("labels with blank pieces and doubled commas")
            << "  Docs  "
            << " a, ,b,,  c , "
            << "Brain"
            << "writer"
            << "{\"title\":\"  Docs  \",\"labels\":[\"a\",\"b\",\"c\"],\"rootId\":\"r2\", "
               "\"description\":\"About\",\"localPathHint\":\"/d\"}";
        // Without a folder rootId is left out altogether, while labels is sent even when it is
        // empty.
        QTest::newRow("only blanks and commas, no folder")
            << "Docs"
            << " , ,, "
            << "No folder"
            << "writer"
            << "{\"title\":\"Docs\",\"labels\":[],\"description\":\"About\",\"localPathHint\":\"/"
               "d\"}";
        // Repeated labels are kept. The sheet was opened under "writer", but the grant goes to
        // "other", the profile selected at the press.
        QTest::newRow("another profile chosen while the sheet was open")
            << "Docs"
            << "x, x"
            << "Notes"
            << "other"
            << "{\"title\":\"Docs\",\"labels\":[\"x\",\"x\"],\"rootId\":\"r1\",\"description\":"
               "\"About\", \"localPathHint\":\"/d\"}";
        // With no profile there is nobody to grant to, so the create is followed directly by the
        // state read.
        QTest::newRow("no profile at the press")
            << "Docs"
            << ""
            << "No folder"
            << ""
            << "{\"title\":\"Docs\",\"labels\":[],\"description\":\"About\",\"localPathHint\":\"/"
               "d\"}";
    }

    void createSendsTheFormAsTypedAndGrantsTheProfileSelectedAtThePress()
    {
        QFETCH(QString, title);
        QFETCH(QString, labels);
        QFETCH(QString, folder);
        QFETCH(QString, selectedAtPress);
        QFETCH(QString, expected);
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QPointer<WorkspaceEditor> editor = openEditor(h, QString());
        QVERIFY(editor && editor->isVisible());
        QVERIFY(editor->isCreating());
        QCOMPARE(editor->primaryButton()->text(), QStringLiteral("Create"));
        h.type(editor->titleField(), title);
        h.type(editor->descriptionField(), QStringLiteral("About"));
        h.type(editor->localPathField(), QStringLiteral("/d"));
        // Blanks alone count as no URL: none of the expected requests has a repository URL.
        h.type(editor->repositoryURLField(), QStringLiteral("   "));
        h.type(editor->labelsField(), labels);
        h.pick(editor->folderPicker(), folder);
        // The selection changes behind the open sheet, which must stay open with its input.
        h.selectProfile(selectedAtPress);

        StateFixture fixture = workspacesSampleState();
        StateFixture::Workspace created{"w9", title.toStdString()};
        fixture.workspaces.push_back(created);
        // The created workspace was appended to the three samples, so its JSON is at index 3. The
        // grant scripted below goes unused in the row without a profile.
        h.actions.script(CoreMethod::workspaceCreate, {workspaceJSON(fixture, 3)});
        h.actions.script(CoreMethod::profileGrantWorkspace, {profileJSON(fixture, 1)});
        h.click(editor->primaryButton());
        // The order is fixed by the data: the grant needs the id w9, which is known only from the
        // answer to the create. The state is read last, so that it includes both changes.
        QStringList exchange{
            ActionHarness::expected(CoreMethod::workspaceCreate, expected.toUtf8().constData())};
        if (!selectedAtPress.isEmpty()) {
            exchange.append(ActionHarness::expected(
                CoreMethod::profileGrantWorkspace,
                QStringLiteral("{\"profileId\":\"%1\",\"workspaceId\":\"w9\"}")
                    .arg(selectedAtPress)
                    .toUtf8()
                    .constData()));
        }
        exchange.append(ActionHarness::expected(CoreMethod::coreStateGet, "{}"));
        QCOMPARE(h.actions.exchange(), exchange);
        // The sheet is destroyed after the exchange, not during it, and the QPointer turns null
        // when that happens.
        QTRY_VERIFY(!editor);
    }

    void blankTitlesDisableThePrimary_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blanks") << "   " << false;
        // A tab counts as blank, just as spaces do.
        QTest::newRow("tab") << "\t" << false;
        QTest::newRow("a word") << " a " << true;
    }

    void blankTitlesDisableThePrimary()
    {
        QFETCH(QString, title);
        QFETCH(bool, enabled);
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        WorkspaceEditor* editor = openEditor(h, QString());
        h.type(editor->titleField(), title);
        QCOMPARE(editor->primaryButton()->isEnabled(), enabled);
        // The button stays the default even while disabled, which is how Return in the title field
        // reaches it.
        QVERIFY(editor->primaryButton()->isDefault());
        // Return presses the primary only when it is enabled.
        h.actions.script(CoreMethod::workspaceCreate, {ActionHarness::failure("bad", "Nope")});
        QTest::keyClick(editor->titleField(), Qt::Key_Return);
        h.settle();
        // The scripted failure ends the exchange after the create, so the enabled row counts one
        // request and not also a grant and a state read.
        QCOMPARE(h.actions.exchange().size(), enabled ? 1 : 0);
    }

    void aRefusedCreateKeepsTheSheetAndTheInput()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QPointer<WorkspaceEditor> editor = openEditor(h, QString());
        h.type(editor->titleField(), QStringLiteral("Docs"));
        h.type(editor->labelsField(), QStringLiteral("a,b"));
        h.actions.script(CoreMethod::workspaceCreate,
                         {ActionHarness::failure("invalid_workspace", "Bad title")});
        h.click(editor->primaryButton());
        // The pointer is checked before it is used, because a sheet that closed by mistake would
        // already have made it null.
        QVERIFY(editor);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Docs"));
        QCOMPARE(editor->labelsField()->text(), QStringLiteral("a,b"));
        QCOMPARE(h.model().errorMessage(), QStringLiteral("invalid_workspace: Bad title"));
        // What was typed goes only when the owner says so.
        editor->cancelButton()->click();
        // Cancel asks first because the sheet holds typed input, and the answer true lets it go.
        QVERIFY(ui::testing::answer(editor->findChild<QMessageBox*>(), true));
        QTRY_VERIFY(!editor);
        // Cancelling sends nothing; the one request is the refused create.
        QCOMPARE(h.actions.exchange().size(), 1);
    }

    void editLoadsOnceAndSavesClearedValuesAsNull()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QPointer<WorkspaceEditor> editor = openEditor(h, QStringLiteral("w1"));
        QVERIFY(!editor->isCreating());
        QCOMPARE(editor->primaryButton()->text(), QStringLiteral("Save"));
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Site"));
        QCOMPARE(editor->descriptionField()->text(), QStringLiteral("Marketing site"));
        QCOMPARE(editor->repositoryURLField()->text(),
                 QStringLiteral("https://github.com/acme/site"));
        QCOMPARE(editor->repositoryFullNameField()->text(), QStringLiteral("acme/site"));
        QCOMPARE(editor->localPathField()->text(), QString());
        // The stored labels are joined with a comma and a blank, a form that saving splits into
        // the same list again.
        QCOMPARE(editor->labelsField()->text(), QStringLiteral("web, R&D"));
        QCOMPARE(editor->folderPicker()->currentText(), QStringLiteral("Notes"));
        // "No folder" plus the two folders of the state makes three.
        QCOMPARE(editor->folderPicker()->count(), 3);
        QCOMPARE(editor->folderPicker()->itemText(0), QStringLiteral("No folder"));

        // A later state does not reach the open sheet.
        StateFixture changed = workspacesSampleState();
        changed.workspaces[0].title = "Changed elsewhere";
        // A picker that followed the state would now count four entries.
        changed.roots.push_back({"r3", "read", "Later"});
        h.installState(changed);
        QCOMPARE(editor->titleField()->text(), QStringLiteral("Site"));
        QCOMPARE(editor->folderPicker()->count(), 3);

        // An emptied field is sent as null, so that the stored value is cleared. Creating leaves
        // such a field out, since there is nothing to clear yet.
        h.type(editor->descriptionField(), QString());
        h.pick(editor->folderPicker(), QStringLiteral("No folder"));
        h.click(editor->primaryButton());
        // An update carries every field, changed or not: the title, URL, name and labels go back
        // as loaded, and the path hint is null because w1 has none.
        QCOMPARE(
            h.actions.exchange(),
            (QStringList{
                ActionHarness::expected(
                    CoreMethod::workspaceUpdate,
                    "{\"workspaceId\":\"w1\",\"title\":\"Site\",\"description\":null, "
                    "\"localPathHint\":null, \"githubRepoUrl\":\"https://github.com/acme/site\", "
                    "\"githubRepoFullName\":\"acme/site\",\"rootId\":null, "
                    "\"labels\":[\"web\",\"R&D\"]}"),
                ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        QTRY_VERIFY(!editor);
    }

    void aFolderIdNamingNoFolderIsKeptAndSentBack()
    {
        PageHarness h;
        StateFixture fixture = workspacesSampleState();
        // No folder in the state has this id.
        fixture.workspaces[1].rootID = "gone";
        h.installState(fixture);
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        QPointer<WorkspaceEditor> editor = openEditor(h, QStringLiteral("w2"));
        // Index -1 means that the picker shows no choice, not even "No folder". The id is kept
        // beside it, so opening and saving the sheet does not lose it.
        QCOMPARE(editor->folderPicker()->currentIndex(), -1);
        QCOMPARE(editor->rootID(), QStringLiteral("gone"));
        h.click(editor->primaryButton());
        // "gone" is sent back as it was. Sending null would detach the workspace from its folder
        // through an edit that never touched it.
        QCOMPARE(h.actions.exchange().value(0),
                 ActionHarness::expected(
                     CoreMethod::workspaceUpdate,
                     "{\"workspaceId\":\"w2\",\"title\":\"App\",\"description\":null, "
                     "\"localPathHint\":\"/src/app\",\"githubRepoUrl\":null, "
                     "\"githubRepoFullName\":null,\"rootId\":\"gone\", \"labels\":[]}"));
    }

    void aWorkspaceCreatedForTheSelectedProfileIsListedWithAccessOn()
    {
        PageHarness h;
        h.installState(workspacesSampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::workspaces);
        WorkspaceEditor* editor = openEditor(h, QString());
        h.type(editor->titleField(), QStringLiteral("Docs"));
        // The three answers must agree: the create returns w9, the grant returns "writer" holding
        // w1 and w9, and the state read returns both together.
        StateFixture after = workspacesSampleState();
        after.workspaces.push_back({"w9", "Docs"});
        after.profiles[1].workspaceIDs = {"w1", "w9"};
        h.actions.script(CoreMethod::workspaceCreate, {workspaceJSON(after, 3)});
        h.actions.script(CoreMethod::profileGrantWorkspace, {profileJSON(after, 1)});
        // The list is drawn from this state, so without it the new card would have nothing to come
        // from.
        h.actions.stateJSON = after.json();
        h.click(editor->primaryButton());
        QWidget* created = card(h, QStringLiteral("w9"));
        QVERIFY(created);
        // Access is on because "writer" now holds w9, with no flip of the switch by the owner.
        QVERIFY(created->findChild<ToggleSwitch*>(QStringLiteral("profileAccess"))->isOn());
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Workspace created."));
    }
};

QUORVEL_QTEST_SUITE(WorkspacesViewTest)
#include "test_workspaces_view.moc"
