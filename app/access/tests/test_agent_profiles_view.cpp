// The agent profiles page over the real model and a scripted core, built as the app builds it.

#include "app/access/AgentProfilesView.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/StatusPill.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QAbstractButton>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::StatusPill;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::app::ui::testing::widgetsOfType;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

// "writer" is selected; it holds r1 and c1, and r2 and c2 are denied to it (r2 also granted).
StateFixture sampleState()
{
    // Selects nothing by itself, so a test that needs a profile on the page calls selectProfile
    // afterwards. The records cover four cases: r1 and c1 are granted, r2 is granted and denied at
    // once, r3 and c2 are denied without a grant, and w1 is neither.
    StateFixture fixture;
    fixture.roots = {{"r1", "read", "Notes"}, {"r2", "brain", "Brain"}, {"r3", "read", "Archive"}};
    fixture.connectors = {{"c1", {}, "native", "linear-graphql", {}, "Linear"},
                          {"c2", {}, "native", "linear-graphql", {}, "Mail"}};
    fixture.workspaces = {{"w1", "Site"}, {"w2", "App"}};
    StateFixture::Profile writer{"writer", {"c1"}, {"r1", "r2"}, {}, {}};
    writer.name = "Writer";
    writer.workspaceIDs = {"w2"};
    writer.deniedRootIDs = {"r2", "r3"};
    writer.deniedConnectorIDs = {"c2"};
    // The order matters to the tests, which change the writer through profiles[1]. The default
    // profile at index 0 holds no grants and no denials.
    fixture.profiles = {{"default", {}, {}, {}, {}}, writer};
    return fixture;
}

// The state's JSON with one more profile, and that profile's own JSON (the create's answer).
std::pair<JSONValue, JSONValue> withNewProfile(StateFixture fixture, const std::string& id,
                                               const std::string& name)
{
    // The fixture comes in by value, so the appended profile stays out of the caller's copy.
    // Appending it last is what lets the code below take it from the back of the list.
    StateFixture::Profile created{id, {}, {}, {}, {}};
    created.name = name;
    fixture.profiles.push_back(created);
    JSONValue state = fixture.json();
    const JSONValue* profiles = state.member("access_profiles");
    // The profile is copied out while the state is still whole, because the pointer to the list
    // points into the state that the return statement moves away. The fixture must have written an
    // access_profiles array, since neither pointer is checked.
    JSONValue profile = profiles->arrayValue()->back();
    return {std::move(state), std::move(profile)};
}

// Rows are named by kind and record id, such as folderGrant.r1, connectorGrant.c1 or
// workspaceGrant.w1. Tests with a local variable called row reach this function as ::row, because
// the local hides it.
QWidget* row(PageHarness& h, const QString& objectName)
{
    return h.find<QWidget>(objectName);
}

// Gives null both for a missing row and for a row without a switch, because value(0) on an empty
// list returns a default value where an index would fail.
ToggleSwitch* toggleOf(QWidget* row)
{
    return row ? widgetsOfType<ToggleSwitch>(row).value(0) : nullptr;
}

bool showsDenied(QWidget* row)
{
    auto* pill = widgetsOfType<StatusPill>(row).value(0);
    // isHidden looks at the pill's own flag, so the answer does not depend on whether the page or
    // a parent is on screen. A row without a pill counts as not denied.
    return pill && !pill->isHidden();
}

// The row must hold at least one label, since front() on an empty list is undefined.
QString symbolOf(QWidget* row)
{
    // The first label of a row is its symbol, named by accessible name.
    return row->findChildren<QLabel*>().front()->accessibleName();
}

QStringList groupTitles(PageHarness& h)
{
    QStringList titles;
    for (QGroupBox* box : h.page()->findChildren<QGroupBox*>()) {
        // The prefix keeps other group boxes out of the list, such as createProfileBox. The
        // visibility check means that with no profile selected the result is empty even if the
        // boxes exist.
        if (box->isVisible() && box->objectName().startsWith(QStringLiteral("grantGroup."))) {
            titles.append(box->title());
        }
    }
    return titles;
}

// Collects the captions of the count tiles in the order the page holds them, whether visible or
// not, so that a test can compare the order as well as the set.
QStringList countLabels(PageHarness& h)
{
    QStringList labels;
    for (QLabel* label : h.page()->findChildren<QLabel*>(QStringLiteral("metadataLabel"))) {
        labels.append(label->text());
    }
    return labels;
}

// A missing tile gives an empty string, which fails a comparison with a number such as "0" and so
// is not mistaken for a zero count. A tile that does exist must contain a metadataValue label.
QString countValue(PageHarness& h, const QString& label)
{
    auto* tile = h.find<QWidget>(QStringLiteral("metadata.") + label);
    return tile ? tile->findChild<QLabel*>(QStringLiteral("metadataValue"))->text() : QString();
}

} // namespace

// Each slot builds its own PageHarness, so selection, scripted answers and recorded calls do not
// pass from one test to the next. A slot whose name ends in _data fills the table for the slot of
// the same name, which then runs once per row. The Q_OBJECT macro inside a .cpp file is why the
// generated .moc file is included at the end.
class AgentProfilesViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // No profile is selected after the install, which is the condition under test. The profile
    // card is expected to exist but be hidden, so it is looked up and asked for its visibility.
    void withoutASelectedProfileOnlyTheCreateBoxAndTheHint()
    {
        PageHarness h;
        h.installState(sampleState());
        h.show(AppDestination::agentProfiles);
        QVERIFY(h.find<QGroupBox>(QStringLiteral("createProfileBox"))->isVisible());
        QVERIFY(h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        QVERIFY(h.findByText(
            QStringLiteral("Select an agent profile from the sidebar to configure its access")));
        QVERIFY(!h.find<QWidget>(QStringLiteral("profileCard"))->isVisible());
        QVERIFY(groupTitles(h).isEmpty());
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Agent Profiles"));
    }

    void createFollowsTheTrimmedNameAndSendsItAsTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks") << QStringLiteral("   ") << false;
        QTest::newRow("line breaks and tabs") << QStringLiteral("\n\t \n") << false;
        // An em space and a no-break space: trimming has to cover Unicode blanks as well as ASCII
        // ones, or a name that looks empty could be created.
        QTest::newRow("unicode spaces") << QStringLiteral("\u2003\u00a0") << false;
        // Trimming decides only whether the button is enabled. The request is expected to carry
        // the text with its two blanks on each side.
        QTest::newRow("blanks around a word") << QStringLiteral("  Writer  ") << true;
        QTest::newRow("markup and ampersand") << QStringLiteral("<b>R&D</b>") << true;
    }

    void createFollowsTheTrimmedNameAndSendsItAsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(bool, enabled);
        PageHarness h;
        h.installState(sampleState());
        h.show(AppDestination::agentProfiles);
        auto* field = h.find<QLineEdit>(QStringLiteral("newProfileName"));
        auto* create = h.find<QPushButton>(QStringLiteral("createProfile"));
        QCOMPARE(field->placeholderText(), QStringLiteral("New profile name"));
        QVERIFY(!create->isEnabled());
        h.type(field, typed);
        QCOMPARE(create->isEnabled(), enabled);
        if (!enabled) {
            // Return is a second way to submit and does not pass through the button, so a disabled
            // button alone does not prove that a blank name stays unsent.
            QTest::keyClick(field, Qt::Key_Return);
            h.settle();
            QVERIFY(h.actions.exchange().isEmpty());
            return;
        }
        // Both answers are set up before the click: the create call returns the profile alone, and
        // the state request that follows it returns a state that already contains that profile.
        auto [state, profile] = withNewProfile(sampleState(), "p-new", typed.toStdString());
        h.actions.stateJSON = state;
        h.actions.script(CoreMethod::profileCreate, {profile});
        h.click(create);
        // The name goes out untrimmed, and the three id lists are sent as empty arrays, so a new
        // profile starts with no grants.
        JSONValue::Object expected{{"name", JSONValue(typed.toStdString())},
                                   {"rootIds", JSONValue(JSONValue::Array{})},
                                   {"connectorIds", JSONValue(JSONValue::Array{})},
                                   {"workspaceIds", JSONValue(JSONValue::Array{})}};
        // The whole exchange is compared, so order and number both count: one create, then one
        // state request. A second create or an additional refresh would fail here.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{ActionHarness::line(CoreMethod::profileCreate, JSONValue(expected)),
                              ActionHarness::expected(CoreMethod::coreStateGet, "{}")}));
        // Success empties the field, and the empty field in turn disables the button, which guards
        // against creating the same profile twice.
        QCOMPARE(field->text(), QString());
        QVERIFY(!create->isEnabled());
    }

    void aCreatedProfileIsShownSelectedWithNothingGranted()
    {
        PageHarness h;
        h.installState(sampleState());
        // Starting with another profile selected makes the later check meaningful: the selection
        // has to move from writer to p-new as a result of the create.
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        auto [state, profile] = withNewProfile(sampleState(), "p-new", "Fresh");
        h.actions.stateJSON = state;
        h.actions.script(CoreMethod::profileCreate, {profile});
        h.type(h.find<QLineEdit>(QStringLiteral("newProfileName")), QStringLiteral("Fresh"));
        QTest::keyClick(h.find<QLineEdit>(QStringLiteral("newProfileName")), Qt::Key_Return);
        h.settle();

        QCOMPARE(h.model().selectedAccessProfileID(), QStringLiteral("p-new"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("profileName"))->text(), QStringLiteral("Fresh"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("profileId"))->text(), QStringLiteral("p-new"));
        for (const QString& label : {QStringLiteral("Folders"), QStringLiteral("Workspaces"),
                                     QStringLiteral("Connectors")}) {
            QCOMPARE(countValue(h, label), QStringLiteral("0"));
        }
        // Goes through the switches of the whole page, so a grant left showing from the writer,
        // such as r1 or w2, would be caught and named in the failure message.
        for (ToggleSwitch* toggle : widgetsOfType<ToggleSwitch>(h.page())) {
            QVERIFY2(!toggle->isOn(), qPrintable(toggle->accessibleName()));
        }
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Agent profile created."));
    }

    void aFailedCreateKeepsTheFieldAndTheSelection()
    {
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        // The failure is the only scripted answer. The typed name has to survive it so that the
        // owner can correct the name without typing it again, and the model joins code and message
        // as "invalid_name: Name taken".
        h.actions.script(CoreMethod::profileCreate,
                         {ActionHarness::failure("invalid_name", "Name taken")});
        auto* field = h.find<QLineEdit>(QStringLiteral("newProfileName"));
        h.type(field, QStringLiteral("Writer"));
        h.click(h.find<QPushButton>(QStringLiteral("createProfile")));
        QCOMPARE(field->text(), QStringLiteral("Writer"));
        QCOMPARE(h.model().selectedAccessProfileID(), QStringLiteral("writer"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("profileName"))->text(), QStringLiteral("Writer"));
        QCOMPARE(h.model().errorMessage(), QStringLiteral("invalid_name: Name taken"));
    }

    // The bound is the core's: at most 100 characters as the owner sees them, once the blanks at
    // the ends are gone. The field says how long the name is as it is typed; a name too long
    // is not sent, stays, and the page says why in its own words.
    void aNameLongerThanTheBoundStaysWithTheReason_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("count");
        QTest::addColumn<bool>("sent");
        const QString hundred(100, QLatin1Char('w'));
        QTest::newRow("100 without a space") << hundred << QStringLiteral("100 of 100 characters")
                                             << true;
        // 104 characters are entered: two blanks, the hundred, a line break and a blank. Trimming
        // leaves 100, so the name is within the bound and is sent.
        QTest::newRow("100 between blanks")
            << QStringLiteral("  ") + hundred + QStringLiteral("\n ") << QStringLiteral("100 of 100 characters") << true;
        // Each accented letter is two code units, e and a combining acute, so the string has a
        // length of 200 but shows 100 characters. A count based on QString::size() would refuse
        // it.
        QTest::newRow("100 accented, decomposed")
            << QStringLiteral("e\u0301").repeated(100) << QStringLiteral("100 of 100 characters")
            << true;
        // The first length past the bound; together with the rows of 100 it pins the limit as
        // inclusive.
        QTest::newRow("101") << hundred + QLatin1Char('x') << QStringLiteral("101 of 100 characters")
                             << false;
        QTest::newRow("200 typed") << QString(200, QLatin1Char('n'))
                                   << QStringLiteral("200 of 100 characters") << false;
        // The counter shows 1000 without a group separator, unlike the count tiles, which are
        // grouped for the locale.
        QTest::newRow("1,000 pasted") << QString(1000, QLatin1Char('p'))
                                      << QStringLiteral("1000 of 100 characters") << false;
    }

    void aNameLongerThanTheBoundStaysWithTheReason()
    {
        QFETCH(QString, typed);
        QFETCH(QString, count);
        QFETCH(bool, sent);
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        auto* field = h.find<QLineEdit>(QStringLiteral("newProfileName"));
        auto* counter = h.find<QLabel>(QStringLiteral("profileNameCount"));
        auto* refusal = h.find<QLabel>(QStringLiteral("profileNameRefusal"));
        QCOMPARE(counter->text(), QStringLiteral("0 of 100 characters"));
        QVERIFY(counter->isVisible());
        QVERIFY(!refusal->isVisible());
        field->setFocus();
        // insert() puts the whole text in at once, as a paste does, so the field has to accept
        // more than 100 characters. A maximum length on the field would cut the name silently and
        // the counter could not show 1000.
        field->insert(typed);
        QCOMPARE(counter->text(), count);
        // Going over the bound changes only the counter. The reason appears once the owner tries
        // to submit.
        QVERIFY(!refusal->isVisible());

        // The answers are prepared for the refused rows too. If a name that is too long were sent
        // by mistake, the create would succeed and the count of profile.create calls would show
        // it.
        auto [state, profile] = withNewProfile(sampleState(), "p-new", typed.toStdString());
        h.actions.stateJSON = state;
        h.actions.script(CoreMethod::profileCreate, {profile});
        // Discards what was recorded during setup, so that the next exchange holds only what
        // Return caused.
        h.actions.exchange();
        QTest::keyClick(field, Qt::Key_Return);
        h.settle();
        const QStringList exchanged = h.actions.exchange();
        // Filtering by method name leaves out the state request that follows a successful create,
        // so the expected size is exactly 1 or 0.
        QCOMPARE(exchanged.filter(QStringLiteral("profile.create")).size(), sent ? 1 : 0);
        if (sent) {
            QCOMPARE(field->text(), QString());
            QVERIFY(!refusal->isVisible());
            return;
        }
        QCOMPARE(field->text(), typed);
        QVERIFY(refusal->isVisible());
        QCOMPARE(refusal->text(), QStringLiteral("A profile name can be at most 100 characters."));
        QCOMPARE(refusal->textFormat(), Qt::PlainText);
        // The refusal comes from the page before any call is made, so the model must hold no
        // error. Otherwise the owner would be told twice in different words.
        QCOMPARE(h.model().errorMessage(), QString());
        QVERIFY(field->hasFocus());
        // The button is tried after Return because both routes have to apply the bound. The text
        // must still be complete after the second attempt.
        h.click(h.find<QPushButton>(QStringLiteral("createProfile")));
        QVERIFY(h.actions.exchange().filter(QStringLiteral("profile.create")).isEmpty());
        QCOMPARE(field->text(), typed);

        // Cut back to the bound, the name goes and the reason with it.
        field->setText(typed.left(100));
        // The edit alone clears the reason, with no new attempt to submit. The rows that get this
        // far are plain ASCII, so left(100) leaves exactly 100 characters.
        QVERIFY(!refusal->isVisible());
        QCOMPARE(counter->text(), QStringLiteral("100 of 100 characters"));
    }

    // The rename sheet holds the same bound: a name too long stays in the sheet with the reason.
    void aRenameLongerThanTheBoundStaysInTheSheet()
    {
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        access::AgentProfilesView* page = nullptr;
        // The access page may sit below, at or above the widget that the harness returns. This
        // loop searches the children and keeps the first match; the next one starts at the widget
        // itself and climbs through its parents if nothing was found.
        for (QWidget* down : h.page()->findChildren<QWidget*>()) {
            page = page ? page : dynamic_cast<access::AgentProfilesView*>(down);
        }
        for (QWidget* up = h.page(); up && !page; up = up->parentWidget()) {
            page = dynamic_cast<access::AgentProfilesView*>(up);
        }
        QVERIFY(page);
        // A QPointer becomes null if the sheet is deleted on closing, so the later checks can tell
        // a closed sheet from an open one without touching freed memory.
        QPointer<QDialog> sheet = page->rename();
        QVERIFY(sheet);
        auto* name = sheet->findChild<QLineEdit*>(QStringLiteral("profileNameField"));
        auto* counter = sheet->findChild<QLabel*>(QStringLiteral("profileNameCount"));
        auto* refusal = sheet->findChild<QLabel*>(QStringLiteral("profileNameRefusal"));
        QVERIFY(counter && refusal);
        // The sheet opens with the current name filled in, and the counter already reflects it:
        // "Writer" has 6 characters.
        QCOMPARE(counter->text(), QStringLiteral("6 of 100 characters"));
        const QString tooLong(150, QLatin1Char('r'));
        name->setText(tooLong);
        QCOMPARE(counter->text(), QStringLiteral("150 of 100 characters"));
        h.actions.exchange();
        h.click(sheet->findChild<QPushButton*>(QStringLiteral("renameProfileSave")));
        h.settle();
        // Only profile.update is looked for, because that is the call a rename makes. Its absence
        // shows that the sheet refused the name before asking the core.
        QVERIFY(h.actions.exchange().filter(QStringLiteral("profile.update")).isEmpty());
        QVERIFY(sheet && sheet->isVisible());
        QCOMPARE(name->text(), tooLong);
        QVERIFY(refusal->isVisible());
        QCOMPARE(refusal->text(), QStringLiteral("A profile name can be at most 100 characters."));
        // The refused sheet is still open at this point, so the test closes it itself before the
        // harness is destroyed.
        sheet->done(QDialog::Rejected);
    }

    // The create box follows the sheets' rule while a profile is made: what is typed meanwhile
    // is not taken (so the end of the save wipes nothing the owner meant to keep), the box says
    // so, and a second press or Return makes no second profile.
    void typingAndPressingWhileAProfileIsCreatedIsHeldAndSaidSo()
    {
        PageHarness h;
        h.installState(sampleState());
        h.show(AppDestination::agentProfiles);
        auto* field = h.find<QLineEdit>(QStringLiteral("newProfileName"));
        auto* create = h.find<QPushButton>(QStringLiteral("createProfile"));
        auto* note = h.find<QGroupBox>(QStringLiteral("createProfileBox"))
                         ->findChild<QLabel*>(QStringLiteral("savingNote"));
        QVERIFY(note && !note->isVisible());
        auto [state, profile] = withNewProfile(sampleState(), "p-new", "Alpha");
        h.actions.stateJSON = state;
        // A held call is recorded but gets no answer until answerHeld, which keeps the page in its
        // saving state long enough to be examined.
        h.actions.hold(CoreMethod::profileCreate);
        h.type(field, QStringLiteral("Alpha"));
        h.click(create);
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(),
                 QStringLiteral("Saving… The fields take no input until the save ends."));
        QTest::keyClicks(field, QStringLiteral("Beta"));
        QCOMPARE(field->text(), QStringLiteral("Alpha"));
        // Both ways of submitting are tried while the first create is pending. One held call
        // afterwards means that neither attempt started another.
        h.click(create);
        QTest::keyClick(field, Qt::Key_Return);
        h.settle();
        QCOMPARE(h.actions.client().heldCount(), std::size_t{1});
        // The answer carries the created profile, and the refresh after it finds the same profile
        // in stateJSON, which was set before the click.
        h.actions.client().answerHeld(0, ActionHarness::Reply(profile));
        h.settle();
        const QStringList sent = h.actions.exchange();
        // Nothing was drained since the harness was built, so this count covers the first click
        // and both repeated attempts.
        QCOMPARE(sent.filter(QStringLiteral("profile.create")).size(), 1);
        QVERIFY(!note->isVisible());
        QCOMPARE(field->text(), QString());
        // Typing has to work again once the save has ended, which shows that the lock is released
        // and does not just hide its note.
        QTest::keyClicks(field, QStringLiteral("Beta"));
        QCOMPARE(field->text(), QStringLiteral("Beta"));
    }

    // What is typed while the new name is saved is not taken, and the sheet says so: the sheet
    // that closes on success loses nothing, and one that stays after a failure holds what was
    // sent and takes typing again.
    void typingWhileTheRenameSavesIsHeldAndSaidSo_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("saved") << true;
        QTest::newRow("refused") << false;
    }

    void typingWhileTheRenameSavesIsHeldAndSaidSo()
    {
        QFETCH(bool, succeeds);
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        access::AgentProfilesView* page = nullptr;
        for (QWidget* down : h.page()->findChildren<QWidget*>()) {
            page = page ? page : dynamic_cast<access::AgentProfilesView*>(down);
        }
        if (!page) {
            page = dynamic_cast<access::AgentProfilesView*>(h.page());
        }
        QVERIFY(page);
        QPointer<QDialog> sheet = page->rename();
        QVERIFY(sheet);
        auto* name = sheet->findChild<QLineEdit*>(QStringLiteral("profileNameField"));
        auto* note = sheet->findChild<QLabel*>(QStringLiteral("savingNote"));
        QVERIFY(note && !note->isVisible());
        h.type(name, QStringLiteral("Lab writer"));
        // The hold must be in place before Return is pressed; otherwise the update could be
        // answered at once and the saving state would be over before it is checked.
        h.actions.hold(CoreMethod::profileUpdate);
        h.actions.exchange();
        QTest::keyClick(name, Qt::Key_Return);
        h.settle();
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(),
                 QStringLiteral("Saving\u2026 The fields take no input until the save ends."));
        // Adding and deleting are both tried, since a field that rejected only new characters
        // would still lose the last letter to Backspace.
        QTest::keyClicks(name, QStringLiteral(" two"));
        QTest::keyClick(name, Qt::Key_Backspace);
        QCOMPARE(name->text(), QStringLiteral("Lab writer"));
        // value(0) gives an empty string when nothing was sent, so a missing call fails the
        // comparison and does not crash the test.
        QCOMPARE(h.actions.exchange().value(0),
                 ActionHarness::expected(CoreMethod::profileUpdate,
                                         R"({"profileId":"writer","name":"Lab writer"})"));
        // A JSON null is enough for success, because the update returns no profile. The failure
        // takes the other path, where the sheet stays open with the name that was sent.
        h.actions.client().answerHeld(0, succeeds ? ActionHarness::Reply(JSONValue(nullptr))
                                                  : ActionHarness::failure("invalid_name",
                                                                           "Name taken"));
        h.settle();
        if (succeeds) {
            // Either outcome counts as closed: the sheet has been deleted and the pointer is null,
            // or it still exists but is hidden.
            QVERIFY(!sheet || !sheet->isVisible());
            return;
        }
        QVERIFY(sheet && sheet->isVisible());
        QVERIFY(!note->isVisible());
        QCOMPARE(name->text(), QStringLiteral("Lab writer"));
        // The refused sheet must accept input again. The text lands after "Lab writer", so the
        // earlier attempt to type " two" has left no trace.
        QTest::keyClicks(name, QStringLiteral(" two"));
        QCOMPARE(name->text(), QStringLiteral("Lab writer two"));
    }

    // Renaming sends the name as typed and closes on success; removing asks first, naming what
    // goes with the profile, and the default profile cannot be removed.
    void aProfileIsRenamedAndRemovedOnlyWhenTheOwnerConfirms()
    {
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        access::AgentProfilesView* page = nullptr;
        for (QWidget* up = h.page(); up && !page; up = up->parentWidget()) {
            page = dynamic_cast<access::AgentProfilesView*>(up);
        }
        for (QWidget* down : h.page()->findChildren<QWidget*>()) {
            page = page ? page : dynamic_cast<access::AgentProfilesView*>(down);
        }
        QVERIFY(page);
        QVERIFY(page->removeButton()->isEnabled());

        QPointer<QDialog> sheet = page->rename();
        QVERIFY(sheet);
        auto* name = sheet->findChild<QLineEdit*>(QStringLiteral("profileNameField"));
        QCOMPARE(name->text(), QStringLiteral("Writer"));
        // The field already contains "Writer", and the request below expects "Lab writer" alone,
        // so this input replaces the old name and does not add to it.
        h.type(name, QStringLiteral("Lab writer"));
        h.actions.exchange();
        h.click(sheet->findChild<QPushButton*>(QStringLiteral("renameProfileSave")));
        h.settle();
        QCOMPARE(h.actions.exchange().value(0),
                 ActionHarness::expected(CoreMethod::profileUpdate,
                                         R"({"profileId":"writer","name":"Lab writer"})"));
        QVERIFY(!sheet || !sheet->isVisible());

        // remove() only opens the question and returns, so the message box is looked up
        // afterwards, once pending events have run.
        page->remove();
        h.settle();
        auto* question = page->findChild<QMessageBox*>();
        QVERIFY(question && question->isVisible());
        // The name stands between the invisible marks U+2068 and U+2069, which isolate its text
        // direction. A name written right to left then cannot reorder the quotation marks or the
        // question around it.
        QCOMPARE(question->text(),
                 QStringLiteral("Remove the agent profile \u201C\u2068Writer\u2069\u201D?"));
        // With Cancel as the default button, pressing Return without reading does not remove the
        // profile.
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        question->button(QMessageBox::Cancel)->click();
        h.settle();
        QVERIFY(!h.actions.exchange().join(QString()).contains(QStringLiteral("profile.remove")));
        page->remove();
        h.settle();
        QVERIFY(ui::testing::answer(page->findChild<QMessageBox*>(), true));
        h.settle();
        // Looks for the call anywhere in the exchange, because other calls may be recorded
        // alongside the removal.
        QVERIFY(h.actions.exchange().contains(
            ActionHarness::expected(CoreMethod::profileRemove, R"({"profileId":"writer"})")));

        h.selectProfile(QStringLiteral("default"));
        h.settle();
        QVERIFY(!page->removeButton()->isEnabled());
    }

    void rowsShowGrantsDenialsAndSymbols_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("denied");
        // The symbol depends on the mode of the folder: r1 has mode read and shows a plain folder,
        // while r2 has mode brain and shows the folder with a plus badge.
        QTest::newRow("granted read folder") << "folderGrant.r1"
                                             << "folder" << true << true << false;
        // The switch position and the denial are independent. The stored grant keeps the switch
        // on, while the denial disables it and shows the pill.
        QTest::newRow("granted and denied writable folder")
            << "folderGrant.r2"
            << "folder.badge.plus" << true << false << true;
        QTest::newRow("denied folder") << "folderGrant.r3"
                                       << "folder" << false << false << true;
        QTest::newRow("granted connector") << "connectorGrant.c1"
                                           << "cable.connector" << true << true << false;
        QTest::newRow("denied connector") << "connectorGrant.c2"
                                          << "cable.connector" << false << false << true;
        // With neither a grant nor a denial the switch is off but enabled, so off and disabled
        // have separate causes.
        QTest::newRow("workspace not granted") << "workspaceGrant.w1"
                                               << "square.grid.2x2" << false << true << false;
        QTest::newRow("granted workspace") << "workspaceGrant.w2"
                                           << "square.grid.2x2" << true << true << false;
    }

    void rowsShowGrantsDenialsAndSymbols()
    {
        QFETCH(QString, row);
        QFETCH(QString, symbol);
        QFETCH(bool, on);
        QFETCH(bool, enabled);
        QFETCH(bool, denied);
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        QWidget* found = ::row(h, row);
        QVERIFY(found);
        QCOMPARE(symbolOf(found), symbol);
        QCOMPARE(toggleOf(found)->isOn(), on);
        QCOMPARE(toggleOf(found)->isEnabled(), enabled);
        QCOMPARE(showsDenied(found), denied);
    }

    void groupsListTheStateInItsOrderAndCountStoredIds()
    {
        PageHarness h;
        StateFixture fixture = sampleState();
        // Ids that name nothing in the state still count.
        fixture.profiles[1].rootIDs = {"r1", "ghost", "gone"};
        h.installState(fixture);
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        // The count is the number of stored ids, so r1, ghost and gone give 3, although only r1
        // names a folder in the state.
        QCOMPARE(countValue(h, QStringLiteral("Folders")), QStringLiteral("3"));
        QCOMPARE(countValue(h, QStringLiteral("Workspaces")), QStringLiteral("1"));
        QCOMPARE(countValue(h, QStringLiteral("Connectors")), QStringLiteral("1"));
        QCOMPARE(countLabels(h),
                 (QStringList{QStringLiteral("Folders"), QStringLiteral("Workspaces"),
                              QStringLiteral("Connectors")}));
        // The groups run folders, connectors, workspaces, while the count tiles above run folders,
        // workspaces, connectors. The two orders are checked separately.
        QCOMPARE(groupTitles(h),
                 (QStringList{QStringLiteral("Folders"), QStringLiteral("Connectors"),
                              QStringLiteral("Workspaces")}));
        QStringList folderNames;
        for (ToggleSwitch* toggle :
             widgetsOfType<ToggleSwitch>(h.find<QGroupBox>(QStringLiteral("grantGroup.Folders")))) {
            folderNames.append(toggle->accessibleName());
        }
        // Brain before Archive shows that the rows follow the state and are not sorted by name.
        // The switches carry the display names and not the ids.
        QCOMPARE(folderNames, (QStringList{QStringLiteral("Notes"), QStringLiteral("Brain"),
                                           QStringLiteral("Archive")}));
    }

    void countsAreGroupedForTheLocale()
    {
        // A default-constructed QLocale takes the current default, so this keeps it for restoring
        // later.
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        PageHarness h;
        StateFixture fixture = sampleState();
        fixture.profiles[1].workspaceIDs.clear();
        // Writes the ids w0 to w1233, which is 1234 in all. Only w1 and w2 exist as workspaces,
        // which does not matter, since stored ids are what is counted.
        for (int index = 0; index < 1234; ++index) {
            fixture.profiles[1].workspaceIDs.push_back("w" + std::to_string(index));
        }
        h.installState(fixture);
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        const QString shown = countValue(h, QStringLiteral("Workspaces"));
        // The default locale belongs to the whole process. It is restored before the comparison
        // because a failed QCOMPARE returns from the test at once and would leave US English set
        // for the tests that follow.
        QLocale::setDefault(before);
        QCOMPARE(shown, QStringLiteral("1,234"));
    }

    void emptyGroupsSayWhatIsMissingAndLeadToIt_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("destination");
        QTest::newRow("connectors")
            << "Connectors"
            << "No connections yet. Add one on the Connectors page to grant it to this profile."
            << "Open Connectors" << int(AppDestination::connectors);
        QTest::newRow("workspaces")
            << "Workspaces"
            << "No workspaces yet. Create one on the Workspaces page to grant it to this profile."
            << "Open Workspaces" << int(AppDestination::workspaces);
    }

    void emptyGroupsSayWhatIsMissingAndLeadToIt()
    {
        QFETCH(QString, group);
        QFETCH(QString, message);
        QFETCH(QString, action);
        QFETCH(int, destination);
        PageHarness h;
        // Apart from one profile the state is empty, so each group has nothing to list. The groups
        // themselves must remain visible, which the size of 3 checks.
        StateFixture fixture;
        StateFixture::Profile lone{"lone", {}, {}, {}, {}};
        fixture.profiles = {lone};
        h.installState(fixture);
        h.selectProfile(QStringLiteral("lone"));
        h.show(AppDestination::agentProfiles);
        QCOMPARE(groupTitles(h).size(), 3);
        QVERIFY(widgetsOfType<ToggleSwitch>(h.page()).isEmpty());
        auto* box = h.find<QGroupBox>(QStringLiteral("grantGroup.") + group);
        QVERIFY(box);
        QStringList shown;
        for (QLabel* label : box->findChildren<QLabel*>(QStringLiteral("emptyStateTitle"))) {
            // Hidden titles are skipped, so the comparison proves that the owner sees exactly one
            // message in this group.
            if (label->isVisible()) {
                shown.append(label->text());
            }
        }
        QCOMPARE(shown, QStringList{message});
        auto* button = box->findChild<QPushButton*>(QStringLiteral("emptyStateAction"));
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->text(), action);
        button->click();
        // Comparing the whole list shows that one press asks for one navigation, to the page where
        // the missing record can be added.
        QCOMPARE(h.navigations, (std::vector<AppDestination>{AppDestination(destination)}));
    }

    void anEmptyFolderGroupShowsOnlyItsTitle()
    {
        PageHarness h;
        StateFixture fixture;
        StateFixture::Profile lone{"lone", {}, {}, {}, {}};
        fixture.profiles = {lone};
        h.installState(fixture);
        h.selectProfile(QStringLiteral("lone"));
        h.show(AppDestination::agentProfiles);
        auto* box = h.find<QGroupBox>(QStringLiteral("grantGroup.Folders"));
        QVERIFY(box && box->isVisible());
        // QGroupBox draws its own title without a QLabel, so the title stays on screen while every
        // label inside the box has to be hidden.
        for (QLabel* label : box->findChildren<QLabel*>()) {
            QVERIFY2(!label->isVisible(), qPrintable(label->text()));
        }
    }

    void listedRecordsHideTheEmptyState()
    {
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        for (const char* group : {"grantGroup.Connectors", "grantGroup.Workspaces"}) {
            auto* box = h.find<QGroupBox>(QString::fromLatin1(group));
            QVERIFY(box);
            // The label is required to exist, so the check is that it is hidden while there are
            // rows and not that it was never built.
            auto* empty = box->findChild<QLabel*>(QStringLiteral("emptyStateTitle"));
            QVERIFY2(empty && !empty->isVisible(), group);
        }
    }

    void flipsAskTheModelAndTheSwitchFollowsOnlyTheInstalledState_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("params");
        // The writer already holds r1, so flipping its switch has to ask for a revoke. The same
        // goes for c1 in the next row, while w1 is not granted and its flip asks for a grant.
        QTest::newRow("grant folder")
            << "folderGrant.r1" << static_cast<int>(CoreMethod::profileRevokeRoot)
            << "{\"profileId\":\"writer\",\"rootId\":\"r1\"}";
        QTest::newRow("grant connector")
            << "connectorGrant.c1" << static_cast<int>(CoreMethod::profileRevokeConnector)
            << "{\"profileId\":\"writer\",\"connectorId\":\"c1\"}";
        QTest::newRow("grant workspace")
            << "workspaceGrant.w1" << static_cast<int>(CoreMethod::profileGrantWorkspace)
            << "{\"profileId\":\"writer\",\"workspaceId\":\"w1\"}";
    }

    void flipsAskTheModelAndTheSwitchFollowsOnlyTheInstalledState()
    {
        QFETCH(QString, row);
        QFETCH(int, method);
        QFETCH(QString, params);
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        ToggleSwitch* toggle = toggleOf(::row(h, row));
        const bool before = toggle->isOn();

        // Refused: nothing installed, the switch stays.
        h.actions.script(static_cast<CoreMethod>(method), {ActionHarness::failure("denied", "No")});
        h.flip(toggle);
        // A refused flip makes this one call and no state request after it. Reading the exchange
        // also clears it, so the size checked at the end covers the second flip alone.
        QCOMPARE(h.actions.exchange(),
                 QStringList{ActionHarness::expected(static_cast<CoreMethod>(method),
                                                     params.toUtf8().constData())});
        QCOMPARE(toggle->isOn(), before);
        QCOMPARE(h.model().errorMessage(), QStringLiteral("denied: No"));

        // Accepted, but the state the core reports back has not changed: still where it was.
        h.actions.script(static_cast<CoreMethod>(method), {JSONValue(nullptr)});
        h.flip(toggle);
        QCOMPARE(toggle->isOn(), before);
        // The accepted flip is followed by two further calls, where the refused one stood alone.
        // The switch still has not moved, because acceptance by itself says nothing about the
        // installed state.
        QCOMPARE(h.actions.exchange().size(), 3);
    }

    void aSwitchMovesWhenTheRefreshedStateSaysSo()
    {
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        // Held through a QPointer so that the check after the flip can tell whether the refresh
        // kept this row or replaced it.
        QPointer<ToggleSwitch> toggle = toggleOf(::row(h, QStringLiteral("workspaceGrant.w1")));
        QVERIFY(!toggle->isOn());
        StateFixture after = sampleState();
        after.profiles[1].workspaceIDs = {"w2", "w1"};
        // The changed state has to be in place before the flip, because the refresh that the flip
        // sets off is what fetches it and moves the switch.
        h.actions.stateJSON = after.json();
        h.flip(toggle);
        // The same row, now on.
        QVERIFY(toggle);
        QVERIFY(toggle->isOn());
        QCOMPARE(countValue(h, QStringLiteral("Workspaces")), QStringLiteral("2"));
    }

    void rowsAreKeptAcrossInstallsAndTheSelectionIsFollowed()
    {
        PageHarness h;
        h.installState(sampleState());
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        QPointer<QWidget> notes = ::row(h, QStringLiteral("folderGrant.r1"));
        QPointer<QWidget> archive = ::row(h, QStringLiteral("folderGrant.r3"));
        StateFixture reordered = sampleState();
        // Three changes in one install: r3 moves ahead of r1, r1 gets a new name, and r2
        // disappears.
        reordered.roots = {{"r3", "read", "Archive"}, {"r1", "read", "Notes renamed"}};
        h.installState(reordered);
        // Compares addresses, so a row rebuilt under the same object name would fail. Keeping the
        // widgets means that a refresh does not take the focus or a press away from the row in
        // use.
        QCOMPARE(::row(h, QStringLiteral("folderGrant.r1")), notes.data());
        QCOMPARE(::row(h, QStringLiteral("folderGrant.r3")), archive.data());
        QCOMPARE(toggleOf(notes)->accessibleName(), QStringLiteral("Notes renamed"));
        // Polls for the row to go, since its widget may be deleted only after the install has
        // returned.
        QTRY_VERIFY(!::row(h, QStringLiteral("folderGrant.r2")));

        h.selectProfile(QStringLiteral("default"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("profileName"))->text(), QStringLiteral("default"));
        // The same kept row now answers for the other profile. The default profile holds no
        // grants, so the switch for r1 goes from on to off.
        QVERIFY(!toggleOf(notes)->isOn());
        // An empty id clears the selection, and the page has to return to the hint it shows when
        // nothing was ever selected.
        h.selectProfile(QString());
        QVERIFY(h.find<QWidget>(QStringLiteral("noProfileCard"))->isVisible());
        QVERIFY(!h.find<QWidget>(QStringLiteral("profileCard"))->isVisible());
    }

    void namesAreShownAsPlainText()
    {
        PageHarness h;
        StateFixture fixture = sampleState();
        fixture.profiles[1].name = "<b>Writer</b> & co";
        fixture.roots[0].name = "<i>Notes</i>";
        h.installState(fixture);
        h.selectProfile(QStringLiteral("writer"));
        h.show(AppDestination::agentProfiles);
        auto* name = h.find<QLabel>(QStringLiteral("profileName"));
        // A QLabel detects rich text by default and would render the tags as formatting. Checking
        // the text alone would miss that, since text() returns the same string in either format.
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QCOMPARE(name->text(), QStringLiteral("<b>Writer</b> & co"));
        // Checks each label of the row, so a label added to the row later has to be set to plain
        // text as well.
        for (QLabel* label : ::row(h, QStringLiteral("folderGrant.r1"))->findChildren<QLabel*>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }
};

QUORVEL_QTEST_SUITE(AgentProfilesViewTest)
#include "test_agent_profiles_view.moc"
