// The folders panel on the Connectors destination, over the real model, a scripted core and a
// scripted folder chooser.

#include "app/access/FolderResourcesPanel.h"

#include "app/access/InlinePolicyEditor.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/FullTextLabel.h"
#include "app/ui/OutsideText.h"
#include "app/ui/StatusPill.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>

using namespace quorvel::app;
using quorvel::app::access::FolderResourcesPanel;
using quorvel::app::access::InlineRootPolicyEditor;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::DisclosureCard;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::app::ui::testing::widgetsOfType;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// Answers with a fixed choice (nothing: the owner dismissed it) and remembers its titles.
class ScriptedFolderChooser final : public FolderChooser
{
public:
    std::optional<QString> choice;
    // One title is added per call, so the size of this list also tells how many times a folder was
    // asked for.
    QStringList titles;

    // The body never awaits anything, so the answer is ready without a dialog or an event from
    // outside the test.
    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override
    {
        titles.append(title);
        co_return choice;
    }
};

// "writer" holds r1 and r2; r2 and r3 are denied to it. "reader" holds r3 only.
StateFixture panelFolderState()
{
    StateFixture fixture;
    // The second value is the folder type. r3 has one that is neither "read" nor "brain", which
    // gives the tests a type the panel has no special case for.
    fixture.roots = {{"r1", "read", "Notes"}, {"r2", "brain", "Brain"}, {"r3", "mirror", "Odd"}};
    fixture.filesystemOperations = {{"filesystem.list", std::nullopt}};
    StateFixture::Profile writer{"writer", {}, {"r1", "r2"}, {}, {}};
    // Grants and denials overlap on r2 alone, so one profile covers three cases: r1 granted, r2
    // granted and denied, r3 denied without a grant.
    writer.deniedRootIDs = {"r2", "r3"};
    // For this profile r1 is granted while r2 is neither granted nor denied, so r2's switch starts
    // off and can still be flipped.
    StateFixture::Profile reader{"reader", {}, {"r1"}, {}, {}};
    // The order matters: tests reach "writer" as index 1 of the JSON profiles and "reader" as
    // index 2 of this list. A profile inserted earlier would shift both.
    fixture.profiles = {{"default", {}, {}, {}, {}}, writer, reader};
    return fixture;
}

// The panel alone in the harness's window, as the connectors page shows it under Folders.
void showPanel(PageHarness& h)
{
    // The layout belongs to the window, so adding the panel makes it the window's child and it is
    // destroyed with the window.
    h.window()->layout()->addWidget(new FolderResourcesPanel(h.context()));
    h.window()->resize(1000, 800);
    // A widget counts as visible only when its ancestors are shown too. Without this call the
    // positive visibility checks would fail and the negative ones would pass without proving
    // anything.
    h.window()->show();
    h.settle();
}

// A card is named after its folder, so "r1" is looked up as "folder.r1". The result is null when
// the folder has no card, which the removal test uses as its proof.
QWidget* folderCard(PageHarness& h, const QString& rootID)
{
    return h.find<QWidget>(QStringLiteral("folder.") + rootID);
}

// Clicking the card's button toggles it, so the click is sent only to a closed card. Calling this
// on an open card leaves it open.
void open(PageHarness& h, const QString& rootID)
{
    // For an empty list value(0) gives a null pointer, which the next check can report; front()
    // would be undefined there.
    auto* card = widgetsOfType<DisclosureCard>(folderCard(h, rootID)).value(0);
    QVERIFY(card);
    if (!card->isShowingDetails()) {
        h.click(card->button());
    }
}

// Null means that the card contains no editor at all, not that an editor is hidden, so tests can
// tell whether one was created.
InlineRootPolicyEditor* editorOf(PageHarness& h, const QString& rootID)
{
    auto editors = widgetsOfType<InlineRootPolicyEditor>(folderCard(h, rootID));
    return editors.isEmpty() ? nullptr : editors.front();
}

// A hint that is missing and one that is present but hidden both count as not shown. A closed card
// therefore reports false even if its hint exists.
bool showsHint(PageHarness& h, const QString& rootID)
{
    auto* hint = folderCard(h, rootID)->findChild<QLabel*>(QStringLiteral("grantHint"));
    return hint && hint->isVisible();
}

// The search starts at the card because the switches of different folders share one object name.
// Callers ask again after a change instead of keeping the pointer.
ToggleSwitch* accessSwitch(PageHarness& h, const QString& rootID)
{
    return folderCard(h, rootID)->findChild<ToggleSwitch*>(QStringLiteral("agentAccess"));
}

// The question a remove button opened, if one is showing.
const char* const rootReply =
    R"({"id":"r9","name":"n","type":"read","path":"/p","created_at":"2026-01-01T00:00:00Z"})";

} // namespace

// Each test builds its own PageHarness, so model, scripted replies and widgets do not carry over
// between tests or data rows. The usual order is to install a state, select a profile if one is
// needed, show the panel, script the replies and then click. A slot ending in _data supplies the
// rows for the slot of the same name.
class FolderResourcesPanelTest final : public QObject
{
    Q_OBJECT

private slots:
    // A model that has received no state and a state without folders must look the same to the
    // user, so both rows share one set of checks.
    void withoutFoldersOnlyTheAddCardAndTheEmptyState_data()
    {
        QTest::addColumn<bool>("withState");
        QTest::newRow("no state") << false;
        QTest::newRow("no folders") << true;
    }

    void withoutFoldersOnlyTheAddCardAndTheEmptyState()
    {
        QFETCH(bool, withState);
        PageHarness h;
        if (withState) {
            h.installState(StateFixture());
        }
        showPanel(h);
        QVERIFY(h.find<QWidget>(QStringLiteral("addFolderCard"))->isVisible());
        QVERIFY(h.find<QWidget>(QStringLiteral("noFoldersCard"))->isVisible());
        QVERIFY(h.findByText(QStringLiteral("No folders configured")));
        // The list container is expected to exist and be hidden, since the pointer is used without
        // a null check.
        QVERIFY(!h.find<QWidget>(QStringLiteral("folderCards"))->isVisible());
    }

    // Only the "brain" folder may read as writable. The "mirror" type of r3 must fall back to the
    // same symbol and kind as "read", so an unfamiliar type does not promise write access.
    void cardsShowEveryFolderWithItsKind_data()
    {
        QTest::addColumn<QString>("rootID");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("kind");
        QTest::newRow("read-only") << "r1"
                                   << "folder"
                                   << "read only";
        QTest::newRow("writable") << "r2"
                                  << "folder.badge.plus"
                                  << "read / write";
        QTest::newRow("another type reads as read-only") << "r3"
                                                         << "folder"
                                                         << "read only";
    }

    void cardsShowEveryFolderWithItsKind()
    {
        QFETCH(QString, rootID);
        QFETCH(QString, symbol);
        QFETCH(QString, kind);
        PageHarness h;
        // No profile is selected, so the symbol and the kind have to come from the folder itself
        // and not from a grant.
        h.installState(panelFolderState());
        showPanel(h);
        QWidget* card = folderCard(h, rootID);
        QVERIFY(card);
        // The icon has no text to compare, so its accessible name stands in for the picture.
        QCOMPARE(card->findChild<QLabel*>(QStringLiteral("folderSymbol"))->accessibleName(),
                 symbol);
        QCOMPARE(card->findChild<QWidget*>(QStringLiteral("folderKind"))->accessibleName(), kind);
        // The fixture gives these folders no explicit path, so the test asks only that the tooltip
        // has some text.
        QCOMPARE(card->findChild<QLabel*>(QStringLiteral("folderPath"))->toolTip().isEmpty(),
                 false);
    }

    // Two folders whose names differ only in characters the font cannot draw (here a check
    // stands in for a font without CJK glyphs) read apart on the path line as on the name line.
    void pathsThatDrawAlikeReadApart()
    {
        const auto previous = ui::setGlyphCheck(
            [](char32_t codePoint) { return codePoint < 0x4E00 || codePoint > 0x9FFF; });
        // The glyph check lives outside the harness, so it would leak into later tests. The guard
        // restores it even when a failed check returns early, and being declared before the
        // harness it runs after the harness is gone.
        const auto restore = qScopeGuard([previous] { ui::setGlyphCheck(previous); });
        StateFixture fixture;
        fixture.roots = {{"r1", "read", "R\u00E9sum\u00E9 \u00F1 \u65E5\u672C",
                          "/home/o/R\u00E9sum\u00E9 \u00F1 \u65E5\u672C"},
                         {"r2", "read", "R\u00E9sum\u00E9 \u00F1 \u4E2D\u56FD",
                          "/home/o/R\u00E9sum\u00E9 \u00F1 \u4E2D\u56FD"}};
        fixture.profiles = {{"default", {}, {}, {}, {}}};
        PageHarness h;
        h.installState(fixture);
        showPanel(h);
        QStringList names;
        QStringList paths;
        for (const QString& id : {QStringLiteral("r1"), QStringLiteral("r2")}) {
            auto* name =
                folderCard(h, id)->findChild<ui::FullTextLabel*>(QStringLiteral("folderName"));
            auto* path =
                folderCard(h, id)->findChild<ui::FullTextLabel*>(QStringLiteral("folderPath"));
            QVERIFY(name && path);
            names << name->fullText();
            paths << path->fullText();
        }
        // Each rejected character is replaced by its own bracketed code point, while the accented
        // letters before it stay as they are.
        QCOMPARE(names.value(0), QStringLiteral("R\u00E9sum\u00E9 \u00F1 ⟦U+65E5⟧⟦U+672C⟧"));
        QCOMPARE(paths,
                 (QStringList{QStringLiteral("/home/o/R\u00E9sum\u00E9 \u00F1 ⟦U+65E5⟧⟦U+672C⟧"),
                              QStringLiteral("/home/o/R\u00E9sum\u00E9 \u00F1 ⟦U+4E2D⟧⟦U+56FD⟧")}));
    }

    void withoutAProfileNoSwitchNoPillAndOnlyHints()
    {
        PageHarness h;
        h.installState(panelFolderState());
        showPanel(h);
        // r2 is denied to "writer", yet its pill must stay hidden here: a denial belongs to a
        // profile, and none is selected.
        for (const QString& id : {QStringLiteral("r1"), QStringLiteral("r2")}) {
            QVERIFY(!accessSwitch(h, id)->isVisible());
            QVERIFY(
                !folderCard(h, id)->findChild<QWidget*>(QStringLiteral("deniedPill"))->isVisible());
            // The hint sits in the card's details, so the card has to be open before its
            // visibility says anything.
            open(h, id);
            QVERIFY(showsHint(h, id));
            QVERIFY(!editorOf(h, id));
        }
    }

    // The rows are the three combinations "writer" has. The middle one matters most, because a
    // grant and a denial on the same folder must both remain visible.
    void grantsDenialsAndTheOpenCardsDetails_data()
    {
        QTest::addColumn<QString>("rootID");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("denied");
        QTest::newRow("granted") << "r1" << true << false;
        QTest::newRow("denied and granted") << "r2" << true << true;
        QTest::newRow("denied only") << "r3" << false << true;
    }

    void grantsDenialsAndTheOpenCardsDetails()
    {
        QFETCH(QString, rootID);
        QFETCH(bool, granted);
        QFETCH(bool, denied);
        PageHarness h;
        h.installState(panelFolderState());
        h.selectProfile(QStringLiteral("writer"));
        showPanel(h);
        ToggleSwitch* toggle = accessSwitch(h, rootID);
        QVERIFY(toggle->isVisible());
        QCOMPARE(toggle->isOn(), granted);
        // A denial locks the switch without changing what it shows: r2 stays on and r3 stays off,
        // and both are disabled.
        QCOMPARE(toggle->isEnabled(), !denied);
        QCOMPARE(
            folderCard(h, rootID)->findChild<QWidget*>(QStringLiteral("deniedPill"))->isVisible(),
            denied);
        // A closed card makes no editor.
        QVERIFY(!editorOf(h, rootID));
        open(h, rootID);
        // The editor depends on the grant alone, so r2 gets one although it is denied. The next
        // check makes the hint its exact opposite: an open card shows one or the other.
        QCOMPARE(editorOf(h, rootID) != nullptr, granted);
        QCOMPARE(showsHint(h, rootID), !granted);
        // Opening a card must not move the selection to another profile.
        QVERIFY(h.model().selectedAccessProfileID() == QStringLiteral("writer"));
    }

    // The same flip is made twice, first refused and then accepted. The switch has to show the
    // grant in the installed state, not the position the click gave it.
    void theSwitchAsksTheModelAndFollowsTheInstalledGrant()
    {
        PageHarness h;
        h.installState(panelFolderState());
        h.selectProfile(QStringLiteral("reader"));
        showPanel(h);
        open(h, QStringLiteral("r2"));
        QVERIFY(showsHint(h, QStringLiteral("r2")));
        h.actions.script(CoreMethod::profileGrantRoot, {ActionHarness::failure("x", "No.")});
        h.flip(accessSwitch(h, QStringLiteral("r2")));
        QVERIFY(!accessSwitch(h, QStringLiteral("r2"))->isOn());
        // The message joins the code and the text of the failure: "x" and "No." become "x: No.".
        QCOMPARE(h.model().errorMessage(), QStringLiteral("x: No."));

        StateFixture granted = panelFolderState();
        // Index 2 is "reader", the profile selected above.
        granted.profiles[2].rootIDs.push_back("r2");
        // This has to be in place before the flip. The scripted grant reply is null and carries no
        // grant, so the switch can turn on only from this state.
        h.actions.stateJSON = granted.json();
        h.actions.script(CoreMethod::profileGrantRoot, {JSONValue(nullptr)});
        h.flip(accessSwitch(h, QStringLiteral("r2")));
        QVERIFY(accessSwitch(h, QStringLiteral("r2"))->isOn());
        QVERIFY(editorOf(h, QStringLiteral("r2")));
        QVERIFY(!showsHint(h, QStringLiteral("r2")));
        QCOMPARE(h.actions.exchange().first(),
                 ActionHarness::expected(CoreMethod::profileGrantRoot,
                                         R"({"profileId":"reader","rootId":"r2"})"));
    }

    void anInstallKeepsTheEditorAndAnotherProfileReplacesIt()
    {
        PageHarness h;
        h.installState(panelFolderState());
        h.selectProfile(QStringLiteral("writer"));
        showPanel(h);
        open(h, QStringLiteral("r1"));
        // A QPointer becomes null when its object is deleted, so the test can tell a kept editor
        // from a replaced one without touching freed memory.
        QPointer<InlineRootPolicyEditor> first = editorOf(h, QStringLiteral("r1"));
        QVERIFY(first);
        h.installState(panelFolderState());
        // Comparing addresses proves that the editor was kept, not rebuilt with equal content.
        // Anything it holds in progress thus survives a refresh of the state.
        QCOMPARE(editorOf(h, QStringLiteral("r1")), first.data());
        QVERIFY(h.model().state());

        // "reader" holds r1 too, so an editor is needed before and after the switch. The old one
        // must still be destroyed, so that it cannot go on serving the previous profile.
        h.selectProfile(QStringLiteral("reader"));
        QVERIFY(!first);
        InlineRootPolicyEditor* second = editorOf(h, QStringLiteral("r1"));
        QVERIFY(second);
        // Open cards are remembered by folder and not by profile, so r1 stays open when the
        // selection changes.
        QCOMPARE(widgetsOfType<FolderResourcesPanel>(h.window()).front()->expandedRootIDs(),
                 QSet<QString>{QStringLiteral("r1")});
        // The other profile's autosave is its own.
        QVERIFY(second->autosave() != nullptr);

        // A null string clears the selection. The card is still open, so the hint takes the
        // editor's place.
        h.selectProfile(QString());
        QVERIFY(!editorOf(h, QStringLiteral("r1")));
        QVERIFY(showsHint(h, QStringLiteral("r1")));

        // Closing the card keeps it closed across installs.
        auto* card = widgetsOfType<DisclosureCard>(folderCard(h, QStringLiteral("r1"))).front();
        h.click(card->button());
        // The card widget itself is expected to outlive the install, as the same plain pointer is
        // read again afterwards.
        h.installState(panelFolderState());
        QVERIFY(!card->isShowingDetails());
    }

    // An empty or blank name falls back to the last part of the chosen path, so "/home/o/Projects"
    // is sent as "Projects". Other names are sent without their outer spaces. A grant is requested
    // only in the row with a selected profile, after the add that supplies the folder's id and
    // before the state is read.
    void addingSendsTheNameAsTypedAndKeepsIt_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QStringList>("exchange");
        QTest::newRow("empty name, no profile")
            << QString() << "addReadOnly" << QString()
            << QStringList{
                   ActionHarness::expected(CoreMethod::rootAddRead,
                                           R"({"path":"/home/o/Projects","name":"Projects"})"),
                   ActionHarness::expected(CoreMethod::coreStateGet, "{}")};
        QTest::newRow("blank name, writable")
            << "   "
            << "addWritable" << QString()
            << QStringList{
                   ActionHarness::expected(CoreMethod::rootAddBrain,
                                           R"({"path":"/home/o/Projects","name":"Projects"})"),
                   ActionHarness::expected(CoreMethod::coreStateGet, "{}")};
        QTest::newRow("name trimmed, granted to the selection")
            << "  My notes "
            << "addReadOnly"
            << "writer"
            << QStringList{
                   ActionHarness::expected(CoreMethod::rootAddRead,
                                           R"({"path":"/home/o/Projects","name":"My notes"})"),
                   ActionHarness::expected(CoreMethod::profileGrantRoot,
                                           R"({"profileId":"writer","rootId":"r9"})"),
                   ActionHarness::expected(CoreMethod::coreStateGet, "{}")};
    }

    void addingSendsTheNameAsTypedAndKeepsIt()
    {
        QFETCH(QString, typed);
        QFETCH(QString, button);
        QFETCH(QString, profile);
        QFETCH(QStringList, exchange);
        PageHarness h;
        auto chooser = std::make_shared<ScriptedFolderChooser>();
        chooser->choice = QStringLiteral("/home/o/Projects");
        h.model().setFolderChooser(chooser);
        h.installState(panelFolderState());
        if (!profile.isEmpty()) {
            h.selectProfile(profile);
        }
        showPanel(h);
        auto* field = h.find<QLineEdit>(QStringLiteral("rootName"));
        QCOMPARE(field->placeholderText(), QStringLiteral("Optional display name"));
        if (!typed.isEmpty()) {
            h.type(field, typed);
        }
        // Both kinds of add are scripted although a row uses just one, which keeps the test body
        // free of branches. The reply's id, r9, is the one the grant request must carry.
        h.actions.script(CoreMethod::rootAddRead, {ActionHarness::json(rootReply)});
        h.actions.script(CoreMethod::rootAddBrain, {ActionHarness::json(rootReply)});
        const JSONValue state = panelFolderState().json();
        // The reply is the profile at index 1, "writer". Rows without a profile send no grant and
        // leave it unused.
        h.actions.script(CoreMethod::profileGrantRoot,
                         {state.member("access_profiles")->arrayValue()->at(1)});
        h.click(h.find<QPushButton>(button));
        // Comparing the whole list also catches an extra request or a changed order.
        QCOMPARE(h.actions.exchange(), exchange);
        // The field keeps the raw text: "  My notes " stays as it is although "My notes" was sent.
        QCOMPARE(field->text(), typed);
        // A list with a single entry also proves that one click asked once.
        QCOMPARE(chooser->titles,
                 QStringList{button == "addWritable"
                                 ? QStringLiteral("Select a writable Quorvel folder")
                                 : QStringLiteral("Select a read-only source folder")});
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Folder added."));
        QVERIFY(h.find<QPushButton>(button)->isEnabled());
    }

    // The choice is left unset, so the chooser reports a dismissal. That must end the action
    // before any request is sent.
    void aDismissedChooserAddsNothingAndSaysNothing()
    {
        PageHarness h;
        auto chooser = std::make_shared<ScriptedFolderChooser>();
        h.model().setFolderChooser(chooser);
        h.installState(panelFolderState());
        showPanel(h);
        h.click(h.find<QPushButton>(QStringLiteral("addReadOnly")));
        QCOMPARE(chooser->titles.size(), 1);
        QVERIFY(h.actions.exchange().isEmpty());
        // The test asks for a null string, which is stricter than an empty one.
        QVERIFY(h.model().errorMessage().isNull());
    }

    // The name stays a draft in the rows where no folder was added. A refused grant comes after a
    // successful add, so the name has already been used and quitting loses nothing.
    void aNameCountsAsTakenOnlyOnceAFolderIsAddedUnderIt_data()
    {
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<QByteArray>("addRefused");
        QTest::addColumn<QByteArray>("grantRefused");
        QTest::addColumn<bool>("stillTyped");
        QTest::newRow("chooser dismissed") << false << QByteArray() << QByteArray() << true;
        QTest::newRow("folder refused")
            << true << QByteArray("No such folder.") << QByteArray() << true;
        QTest::newRow("added, grant refused")
            << true << QByteArray() << QByteArray("Not now.") << false;
        QTest::newRow("added and granted") << true << QByteArray() << QByteArray() << false;
    }

    // Quitting asks over a typed name until a folder was really added under it.
    void aNameCountsAsTakenOnlyOnceAFolderIsAddedUnderIt()
    {
        QFETCH(bool, chosen);
        QFETCH(QByteArray, addRefused);
        QFETCH(QByteArray, grantRefused);
        QFETCH(bool, stillTyped);
        PageHarness h;
        auto chooser = std::make_shared<ScriptedFolderChooser>();
        if (chosen) {
            chooser->choice = QStringLiteral("/home/o/Projects");
        }
        h.model().setFolderChooser(chooser);
        h.installState(panelFolderState());
        h.selectProfile(QStringLiteral("writer"));
        showPanel(h);
        auto* field = h.find<QLineEdit>(QStringLiteral("rootName"));
        h.type(field, QStringLiteral("Projects"));
        // This is the starting point: the typed name counts as a possible loss before the click,
        // so a later result of nothing must come from the add.
        QCOMPARE(ui::CloseGuard::lossOnQuit(h.window()), ui::CloseGuard::Loss::typedChanges);
        // An empty refusal text stands for success. In the dismissed row neither reply is used.
        h.actions.script(CoreMethod::rootAddRead,
                         {addRefused.isEmpty() ? ActionHarness::json(rootReply)
                                               : ActionHarness::failure("core_invalid_params",
                                                                        addRefused.constData())});
        const JSONValue state = panelFolderState().json();
        h.actions.script(CoreMethod::profileGrantRoot,
                         {grantRefused.isEmpty()
                              ? state.member("access_profiles")->arrayValue()->at(1)
                              : ActionHarness::failure("denied", grantRefused.constData())});
        h.click(h.find<QPushButton>(QStringLiteral("addReadOnly")));
        h.settle();
        // The field holds the same text in all four rows, so the quit check cannot simply ask
        // whether the field is empty.
        QCOMPARE(field->text(), QStringLiteral("Projects"));
        QCOMPARE(ui::CloseGuard::lossOnQuit(h.window()),
                 stillTyped ? ui::CloseGuard::Loss::typedChanges : ui::CloseGuard::Loss::nothing);
        // Typed on after an add, the name is a draft again.
        h.type(field, QStringLiteral("Projects 2"));
        QCOMPARE(ui::CloseGuard::lossOnQuit(h.window()), ui::CloseGuard::Loss::typedChanges);
    }

    // The button is pressed twice, once answered with Cancel and once with the go-ahead, to show
    // that the request depends on the answer and not on the click.
    void removeAsksFirst()
    {
        PageHarness h;
        h.installState(panelFolderState());
        showPanel(h);
        StateFixture fewer = panelFolderState();
        // The first folder is r1. This state is prepared early but must not be read during the
        // cancelled round, where r1's card has to remain.
        fewer.roots.erase(fewer.roots.begin());
        h.actions.stateJSON = fewer.json();
        h.click(folderCard(h, QStringLiteral("r1"))
                    ->findChild<QToolButton*>(QStringLiteral("removeFolder")));
        // One click only asks; Cancel (the default) keeps the folder.
        QPointer<QMessageBox> question = ui::testing::openQuestion(h.window());
        QVERIFY(question);
        QVERIFY(h.actions.exchange().isEmpty());
        // With Cancel as the default, pressing Enter out of habit does not remove the folder.
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        question->button(QMessageBox::Cancel)->click();
        h.settle();
        QVERIFY(h.actions.exchange().isEmpty());
        QVERIFY(folderCard(h, QStringLiteral("r1")));
        h.click(folderCard(h, QStringLiteral("r1"))
                    ->findChild<QToolButton*>(QStringLiteral("removeFolder")));
        question = ui::testing::openQuestion(h.window());
        QCOMPARE(ui::testing::goAheadButton(question)->text(), QStringLiteral("Remove"));
        QVERIFY(ui::testing::answer(question, true));
        h.settle();
        // The cancelled round sent nothing, so this list belongs to the second round alone: the
        // removal first, then the read of the new state.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{ActionHarness::expected(CoreMethod::rootRemove, R"({"rootId":"r1"})"),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        h.settle();
        // The card disappears because the state read after the removal no longer lists r1.
        QVERIFY(!folderCard(h, QStringLiteral("r1")));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Folder removed."));
    }
};

// The moc output is included after this line because a Q_OBJECT class defined in a source file
// needs its generated code in the same translation unit.
QUORVEL_QTEST_SUITE(FolderResourcesPanelTest)
#include "test_folder_resources_panel.moc"
