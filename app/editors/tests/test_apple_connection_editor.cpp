// The Apple connection editor over the real model and a scripted core, in virtual time: what it
// sends (compared as parsed JSON), how it autosaves, and how it recovers from failures.

#include "app/editors/AppleConnectionEditor.h"

#include <QTest>

#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/tests/support/QtTestSuites.h"
#include "core_client/records/ConnectorRecords.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;
using namespace quorvel::app::testing;
using quorvel::core_client::CoreMethod;
using std::chrono::milliseconds;

namespace {

using Reply = ActionHarness::Reply;

// Scripted core answer for a settings read or save of connector c1. The texts are pasted into the
// JSON unescaped, so name must hold no quote or backslash, and idsJSON must be a complete array
// such as ["a","b"].
Reply settingsReply(const std::string& name, const std::string& idsJSON,
                    const std::string& revision, const std::string& kind = "calendar")
{
    return ActionHarness::json(("{\"connector_id\":\"c1\",\"kind\":\"" + kind + "\",\"name\":\"" +
                                name + "\",\"resource_ids\":" + idsJSON + ",\"revision\":\"" +
                                revision + "\"}")
                                   .c_str());
}

// Scripted core answer for an access read or save of c1 under profile p1. denied and ask are
// complete JSON arrays, and one id may stand in both. The defaults, limit off with 100 units in 60
// seconds, equal the draft a new editor starts with, so a test names them just when it wants
// something else.
Reply accessReply(bool enabled, const std::string& denied, const std::string& ask,
                  const std::string& revision, bool rateEnabled = false, int units = 100,
                  int window = 60)
{
    // The chain has to begin with a std::string, because two literals can't be joined with +. The
    // conditionals need their parentheses, since + binds more tightly than ?: and would otherwise
    // swallow the text before them.
    const std::string text =
        std::string("{\"connector_id\":\"c1\",\"profile_id\":\"p1\",\"enabled\":") +
        (enabled ? "true" : "false") +
        ",\"policy\":{\"connector_id\":\"c1\",\"denied_operations\":" + denied +
        ",\"approval_required_operations\":" + ask +
        ",\"rate_limit\":{\"enabled\":" + (rateEnabled ? "true" : "false") +
        ",\"units\":" + std::to_string(units) + ",\"window_seconds\":" + std::to_string(window) +
        "}},\"revision\":\"" + revision + "\"}";
    return ActionHarness::json(text.c_str());
}

// Scripted answer to an authorization query or request. status and granted are set independently
// and nothing here ties them together, so the caller must pass a pair that fits, such as
// "full_access" with true or "denied" with false.
Reply authorizationReply(const char* status, bool granted)
{
    return ActionHarness::json((std::string("{\"status\":\"") + status +
                                "\",\"granted\":" + (granted ? "true" : "false") + "}")
                                   .c_str());
}

// Puts the fake agent into the given registration state, then has the model read it again, so the
// model's view and the fake agree before the editor is asked to do anything. The tests that need a
// registered agent pass 1.
void setRegistration(ActionHarness& h, std::int64_t status)
{
    // The cast is unchecked: it relies on the harness having built its model with the fake
    // service.
    static_cast<FakeRemindersAgentService&>(AppModelProbe::remindersAgentService(*h.model))
        .statusNumber = status;
    h.model->refreshRemindersAgentRegistration();
}

// One expected call in the same text form that exchange() returns, so whole call sequences can be
// compared as string lists.
QString line(CoreMethod method, const char* json)
{
    return ActionHarness::expected(method, json);
}

// The state read that follows a successful save and closes its expected sequence. Where a save
// fails, the tests count on this line being absent.
QString stateLine()
{
    return line(CoreMethod::coreStateGet, "{}");
}

// A harness with a saved calendar connection c1 whose records read as given, loaded with
// profile p1 (or none). The registration is off, so the quiet discovery sends nothing.
struct Loaded
{
    // With no profile the access reply is still scripted but goes unread, since the editor then
    // asks for the settings alone. Passing a failure as settings gives an editor that is loaded
    // but has no settings baseline.
    explicit Loaded(std::optional<QString> profile = QStringLiteral("p1"),
                    Reply settings = settingsReply("Work", "[\"a\",\"b\"]", "s1"),
                    Reply access = accessReply(false, "[]", "[]", "a1"))
    {
        // A scripted reply goes on answering later calls of the same method until a test scripts
        // another one. The reload and reconcile tests depend on this: they read again and get s1
        // or a1 without scripting it a second time.
        h.script(CoreMethod::connectorAppleSettingsGet, {settings});
        h.script(CoreMethod::connectorAppleAccessGet, {access});
        h.installState();
        quorvel::core_client::Connector connector;
        connector.id = "c1";
        connector.name = "Work";
        // The connector is a local of this constructor while the editor lives on, so its address
        // is good just until the constructor ends. Whatever the editor needs from it later must
        // have been taken by then.
        editor = AppleConnectionEditor::create(*h.model, h.clock, &connector, "c1", "calendar",
                                               std::move(profile));
        // Runs the first read to its end, so a test body starts with the baselines s1 and a1 in
        // place and with the load's own calls already in the exchange. That is why tests note the
        // exchange size before they act.
        h.run(editor->load());
    }

    // Declared before the editor so that it is destroyed after it: the editor works on the
    // harness's model and clock.
    ActionHarness h;
    std::shared_ptr<AppleConnectionEditor> editor;
};

} // namespace

// Each slot builds its own harness or Loaded, so no state passes from one test to the next. A slot
// ending in _data supplies the rows for the slot of the same name, which runs once for each row.
class AppleConnectionEditorTest : public QObject
{
    Q_OBJECT

private slots:
    // Without a saved connector the name comes from the kind and nothing is selected. With one,
    // the name is the connector's and the kind decides which of its grant lists becomes the
    // selection.
    void initialDraft_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("withConnector");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("selected");
        QTest::newRow("new calendar") << "calendar" << false << "Calendar" << QStringList{};
        QTest::newRow("new reminders") << "reminders" << false << "Reminders" << QStringList{};
        // The connector lists cal-2 before cal-1, yet cal-1 is expected first: the selection is an
        // ordered set, so the order of the grants is lost.
        QTest::newRow("saved calendar takes calendar grants")
            << "calendar" << true << "Saved" << QStringList{"cal-1", "cal-2"};
        QTest::newRow("saved reminders takes list grants")
            << "reminders" << true << "Saved" << QStringList{"list-1"};
    }
    // The same connector carries calendar and reminder grants in both saved rows, so a draft that
    // read the wrong list, or both, would show foreign ids.
    void initialDraft()
    {
        QFETCH(QString, kind);
        QFETCH(bool, withConnector);
        QFETCH(QString, name);
        QFETCH(QStringList, selected);
        ActionHarness h;
        quorvel::core_client::Connector connector;
        connector.id = "c1";
        connector.name = "Saved";
        connector.constraints.appleCalendars =
            std::vector<quorvel::core_client::AppleCalendarGrant>{{"cal-2"}, {"cal-1"}};
        connector.constraints.appleReminderLists =
            std::vector<quorvel::core_client::AppleReminderListGrant>{{"list-1"}};
        auto editor =
            AppleConnectionEditor::create(*h.model, h.clock, withConnector ? &connector : nullptr,
                                          "c1", kind, QStringLiteral("p1"));
        QCOMPARE(editor->name(), name);
        QStringList ids;
        for (const auto& id : editor->selected()) {
            ids.append(QString::fromStdString(id));
        }
        QCOMPARE(ids, selected);
        QCOMPARE(editor->initiallyExists(), withConnector);
        // Permissions are not taken from the connector: until an access record is read, the draft
        // has no modes, is disabled and has the limit off at 100 units in 60 seconds.
        QVERIFY(editor->operationModes().empty());
        QVERIFY(!editor->enabled() && !editor->rateEnabled());
        QCOMPARE(editor->units(), 100);
        QCOMPARE(editor->window(), 60);
        QVERIFY(!editor->loaded() && !editor->settings() && !editor->access());
        // Creating an editor sends nothing; the first calls come from load or discover.
        QVERIFY(h.client().calls().empty());
    }

    // An operation in neither list gets no entry at all, so an empty policy gives an empty map. In
    // the last row a is both denied and subject to approval and comes out as off, while b, which
    // needs approval alone, comes out as ask.
    void modesOfPolicy_data()
    {
        QTest::addColumn<QStringList>("denied");
        QTest::addColumn<QStringList>("ask");
        QTest::addColumn<QStringList>("expected"); // "id=mode"
        QTest::newRow("empty") << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("ask only") << QStringList{} << QStringList{"a"} << QStringList{"a=ask"};
        QTest::newRow("off beats ask")
            << QStringList{"a"} << QStringList{"a", "b"} << QStringList{"a=off", "b=ask"};
    }
    void modesOfPolicy()
    {
        QFETCH(QStringList, denied);
        QFETCH(QStringList, ask);
        QFETCH(QStringList, expected);
        quorvel::core_client::ConnectorPolicy policy;
        for (const auto& id : denied) {
            policy.deniedOperations.push_back(id.toStdString());
        }
        for (const auto& id : ask) {
            policy.approvalRequiredOperations.push_back(id.toStdString());
        }
        QStringList got;
        // The rows list the ids in ascending order, which the map's iteration has to match.
        for (const auto& [id, mode] : AppleConnectionEditor::modes(policy)) {
            got.append(QString::fromStdString(id + "=" + mode));
        }
        QCOMPARE(got, expected);
    }

    // Each row makes one edit to a draft loaded as name Work, ids a and b, disabled, with no modes
    // and the limit off at 100 and 60. Name and selection count as shared settings; the enabled
    // flag, modes and limit belong to the profile's access. Neither half may mark the other dirty,
    // because each is saved by its own call.
    void dirtyChecks_data()
    {
        QTest::addColumn<std::function<void(AppleConnectionEditor&)>>("edit");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<bool>("policy");
        using Edit = std::function<void(AppleConnectionEditor&)>;
        // The lambda is wrapped because the column was declared as std::function; a bare lambda
        // has a type of its own and would not match the column.
        QTest::newRow("nothing") << Edit([](AppleConnectionEditor&) {}) << false << false;
        QTest::newRow("name") << Edit([](AppleConnectionEditor& e) { e.setName("Home"); }) << true
                              << false;
        // The comparison doesn't trim, so a trailing blank alone is enough to make the settings
        // dirty.
        QTest::newRow("name with a blank differs")
            << Edit([](AppleConnectionEditor& e) { e.setName("Work "); }) << true << false;
        // The selection is compared as a set: {b, a} equals the loaded [a, b], so picking the same
        // sources in another order causes no save.
        QTest::newRow("same selection") << Edit([](AppleConnectionEditor& e) {
            e.setSelected({"b", "a"});
        }) << false << false;
        QTest::newRow("selection")
            << Edit([](AppleConnectionEditor& e) { e.setSelected({"a"}); }) << true << false;
        QTest::newRow("enabled") << Edit([](AppleConnectionEditor& e) { e.setEnabled(true); })
                                 << false << true;
        QTest::newRow("mode") << Edit([](AppleConnectionEditor& e) {
            e.setOperationModes({{"op", "ask"}});
        }) << false << true;
        QTest::newRow("rate limit")
            << Edit([](AppleConnectionEditor& e) { e.setRateEnabled(true); }) << false << true;
        // Units and window count as changes even while the limit is off, since the access save
        // sends them in that state too.
        QTest::newRow("units") << Edit([](AppleConnectionEditor& e) { e.setUnits(5); }) << false
                               << true;
        QTest::newRow("window") << Edit([](AppleConnectionEditor& e) { e.setWindow(5); }) << false
                                << true;
    }
    void dirtyChecks()
    {
        QFETCH(std::function<void(AppleConnectionEditor&)>, edit);
        QFETCH(bool, shared);
        QFETCH(bool, policy);
        Loaded l;
        // Both baselines have to be there first. Without them the dirty checks answer false
        // whatever the draft holds, and the rows that expect false would pass without testing
        // anything.
        QVERIFY(l.editor->settings() && l.editor->access());
        edit(*l.editor);
        QCOMPARE(l.editor->sharedDirty(), shared);
        QCOMPARE(l.editor->policyDirty(), policy);
    }

    // Dirty means different from what was last read or saved. This editor has read nothing, so
    // even a changed name and enabled flag don't count; a new connection is stored through
    // save(true) instead of through the dirty checks.
    void noBaselineIsNeverDirty()
    {
        ActionHarness h;
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "calendar",
                                                    QStringLiteral("p1"));
        editor->setName("Other");
        editor->setEnabled(true);
        QVERIFY(!editor->sharedDirty());
        QVERIFY(!editor->policyDirty());
    }

    // An empty status means that no discovery is run, so the editor is asked for its text before
    // it knows any authorization. Of the states listed, denied and write_only are the two that
    // call for a visit to the settings; restricted does not.
    void statusText_data()
    {
        QTest::addColumn<QString>("discoveryError");
        QTest::addColumn<QString>("status"); // empty: no authorization
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("needsSettings");
        QTest::newRow("checking") << ""
                                  << ""
                                  << "Checking access to the calendar store…" << false;
        QTest::newRow("authorized") << ""
                                    << "authorized"
                                    << "Calendar store access enabled" << false;
        QTest::newRow("full access") << ""
                                     << "full_access"
                                     << "Calendar store access enabled" << false;
        QTest::newRow("denied") << ""
                                << "denied"
                                << "Enable full access: choose Ask Again, then Allow."
                                << true;
        QTest::newRow("write only")
            << ""
            << "write_only"
            << "Enable full access: choose Ask Again, then Allow." << true;
        QTest::newRow("restricted") << ""
                                    << "restricted"
                                    << "Access is restricted on this computer." << false;
        QTest::newRow("not determined")
            << ""
            << "not_determined"
            << "Connect to choose the sources this app may use." << false;
        // The column value "bad" serves just as a flag that the listing is to fail. The text
        // expected is the message of the scripted failure, and it wins although the status is
        // authorized.
        QTest::newRow("error first") << "bad"
                                     << "authorized"
                                     << "listing failed" << false;
    }
    void statusText()
    {
        QFETCH(QString, discoveryError);
        QFETCH(QString, status);
        QFETCH(QString, text);
        QFETCH(bool, needsSettings);
        ActionHarness h;
        h.installState();
        // The agent must be registered here, or the quiet discovery below would end before asking
        // for the status.
        setRegistration(h, 1);
        // Kept in step with the status, because the editor goes on to list sources when access is
        // granted and stops when it is not.
        const bool granted = status == "authorized" || status == "full_access";
        h.script(CoreMethod::connectorAppleAuthorizationStatus,
                 {authorizationReply(status.toUtf8().constData(), granted)});
        h.script(CoreMethod::connectorDiscoverAppleCalendars,
                 {discoveryError.isEmpty() ? Reply(ActionHarness::json("[]"))
                                           : ActionHarness::failure("x", "listing failed")});
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "calendar",
                                                    std::nullopt);
        if (!status.isEmpty()) {
            h.run(editor->discover(false));
        }
        QCOMPARE(editor->statusText(), text);
        QCOMPARE(editor->needsSettings(), needsSettings);
    }

    // Creation sends the settings with "new", resource ids in code-point order (U+FF21 before
    // U+1F600, which UTF-16 order would reverse), then reads this profile's access, then the state.
    void createSendsNewRevisionAndReadsAccess()
    {
        ActionHarness h;
        // The reply differs on purpose from what is sent: name without blanks, ids in another
        // order. That shows whether the draft takes over the core's answer.
        h.script(CoreMethod::connectorAppleSettingsSave,
                 {settingsReply("Team", "[\"b\",\"a\"]", "s1")});
        h.script(CoreMethod::connectorAppleAccessGet, {accessReply(true, "[\"x\"]", "[]", "a1")});
        h.installState();
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "calendar",
                                                    QStringLiteral("p1"));
        // There is no saved connector to read, so this load completes without a call, but it still
        // marks the editor as loaded.
        h.run(editor->load());
        QVERIFY(editor->loaded());
        QVERIFY(h.exchange().isEmpty()); // nothing saved, agent not registered
        editor->setName(" Team ");
        // The two escaped ids are the UTF-8 forms of U+1F600 and U+FF21. Compared as bytes they
        // sort by code point: b (62), z (7A), then EF..., then F0.... In UTF-16 the first would
        // begin with the surrogate D83D and so come before FF21.
        editor->setSelected({"z", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1", "b"});
        editor->scheduleSave(); // no baseline: nothing armed
        QCOMPARE(h.clock->sleeperCount(), std::size_t(0));
        // The argument true asks for creation, which goes ahead without a baseline. Edits to a
        // connection that exists are saved with false.
        h.run(editor->save(true));
        QCOMPARE(
            h.exchange(),
            (QStringList{line(CoreMethod::connectorAppleSettingsSave,
                              "{\"connectorId\":\"c1\",\"kind\":\"calendar\",\"name\":\" Team \","
                              "\"resourceIds\":[\"b\",\"z\",\"\xEF\xBC\xA1\",\"\xF0\x9F\x98\x80\"],"
                              "\"expectedRevision\":\"new\"}"),
                         line(CoreMethod::connectorAppleAccessGet,
                              "{\"connectorId\":\"c1\",\"profileId\":\"p1\"}"),
                         stateLine()}));
        // The name was sent as typed, blanks included, and the draft now shows what the core
        // stored.
        QCOMPARE(editor->name(), QStringLiteral("Team"));
        QCOMPARE(editor->saveMessage(), QStringLiteral("All changes saved"));
        // The access record read after the creation fills the draft as well: enabled comes from
        // the reply, and its denied x becomes the mode off.
        QVERIFY(editor->enabled());
        QCOMPARE(editor->operationModes(), (OperationModes{{"x", "off"}}));
        QVERIFY(!editor->busy());
    }

    // With no profile there is no access record to ask for, so the state read follows the settings
    // save directly.
    void createWithoutProfileReadsNoAccess()
    {
        ActionHarness h;
        h.script(CoreMethod::connectorAppleSettingsSave,
                 {settingsReply("Reminders", "[]", "s1", "reminders")});
        h.installState();
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "reminders",
                                                    std::nullopt);
        h.run(editor->load());
        h.run(editor->save(true));
        QCOMPARE(h.exchange(), (QStringList{line(CoreMethod::connectorAppleSettingsSave,
                                                 "{\"connectorId\":\"c1\",\"kind\":\"reminders\","
                                                 "\"name\":\"Reminders\",\"resourceIds\":[],"
                                                 "\"expectedRevision\":\"new\"}"),
                                            stateLine()}));
        // No access baseline was read, so a change to the enabled flag can't become dirty and no
        // access save would follow from it.
        editor->setEnabled(true);
        QVERIFY(!editor->policyDirty());
    }

    // The saved message depends on the settings alone here: a missing access record is normal
    // without a profile and doesn't count as a failed load.
    void loadWithoutProfileReadsSettingsOnly()
    {
        Loaded l(std::nullopt);
        QCOMPARE(l.h.exchange(), (QStringList{line(CoreMethod::connectorAppleSettingsGet,
                                                   "{\"connectorId\":\"c1\"}")}));
        QVERIFY(l.editor->settings());
        QVERIFY(!l.editor->access());
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("All changes saved"));
    }

    // Off beats ask, lists sorted, the rate limit object sent while the limit is off.
    void accessSaveParameters()
    {
        // dup stands in both lists and must come back as off alone, while m stays ask.
        Loaded l(QStringLiteral("p1"), settingsReply("Work", "[\"a\",\"b\"]", "s1"),
                 accessReply(false, "[\"dup\"]", "[\"dup\",\"m\"]", "a1"));
        l.h.script(CoreMethod::connectorAppleAccessSave, {accessReply(true, "[]", "[]", "a2")});
        // Marks where the load's calls end. mid(before) then gives just what the test itself
        // caused.
        const auto before = l.h.exchange().size();
        auto modes = l.editor->operationModes();
        QCOMPARE(modes, (OperationModes{{"dup", "off"}, {"m", "ask"}}));
        // With dup off and m ask already there, the denied list becomes c, dup and the approval
        // list b, m. dup must not return to the approval list, although the loaded record had it
        // there.
        modes["c"] = "off";
        modes["b"] = "ask";
        l.editor->setOperationModes(modes);
        l.editor->setEnabled(true);
        l.editor->scheduleSave();
        // The debounce lasts 450 ms. Just the access is dirty, so no settings save comes first,
        // and the expected revision is the a1 that was loaded.
        l.h.clock->advance(milliseconds(450));
        QCOMPARE(
            l.h.exchange().mid(before),
            (QStringList{
                line(CoreMethod::connectorAppleAccessSave,
                     "{\"connectorId\":\"c1\",\"profileId\":\"p1\",\"expectedRevision\":\"a1\","
                     "\"enabled\":true,\"policy\":{\"denied_operations\":[\"c\",\"dup\"],"
                     "\"approval_required_operations\":[\"b\",\"m\"],\"rate_limit\":"
                     "{\"enabled\":false,\"units\":100,\"window_seconds\":60}}}"),
                stateLine()}));
    }

    // The second edit at 300 ms replaces the wait started at 0, so the save is due at 750 and not
    // at 450. Advancing 449 reaches 749 with nothing sent; one more millisecond sends a single
    // save with the latest name.
    void editsDebounceIntoOneSave()
    {
        Loaded l;
        l.h.script(CoreMethod::connectorAppleSettingsSave,
                   {settingsReply("Home 2", "[\"a\",\"b\"]", "s2")});
        const auto before = l.h.exchange().size();
        l.editor->setName("Home");
        l.editor->scheduleSave();
        l.h.clock->advance(milliseconds(300));
        l.editor->setName("Home 2");
        l.editor->scheduleSave();
        l.h.clock->advance(milliseconds(449));
        QCOMPARE(l.h.exchange().size(), before);
        l.h.clock->advance(milliseconds(1));
        QCOMPARE(l.h.exchange().mid(before),
                 (QStringList{line(CoreMethod::connectorAppleSettingsSave,
                                   "{\"connectorId\":\"c1\",\"kind\":\"calendar\",\"name\":"
                                   "\"Home 2\",\"resourceIds\":[\"a\",\"b\"],"
                                   "\"expectedRevision\":\"s1\"}"),
                              stateLine()}));
        // The reply's revision becomes the new baseline, which the next save has to name as
        // expected.
        QCOMPARE(l.editor->settings()->revision, std::string("s2"));
        // Well past another debounce, the count is still the one save and its state read, so no
        // wait from the first edit was left behind.
        l.h.clock->advance(milliseconds(1000));
        QCOMPARE(l.h.exchange().size(), before + 2);
    }

    // Whether something is sent depends on the draft when the wait ends, not on edits having
    // happened. The name is back at its baseline by 200 ms, so advancing far past the debounce
    // produces no call.
    void revertedEditSendsNothing()
    {
        Loaded l;
        const auto before = l.h.exchange().size();
        l.editor->setName("Other");
        l.editor->scheduleSave();
        l.h.clock->advance(milliseconds(200));
        l.editor->setName("Work");
        l.editor->scheduleSave();
        l.h.clock->advance(milliseconds(1000));
        QCOMPARE(l.h.exchange().size(), before);
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("All changes saved"));
    }

    // A reload throws the draft away. If the armed save survived, it could fire against the
    // freshly read records, so the clock is moved past 450 ms to show that the two reads remain
    // the only calls.
    void reloadCancelsPendingSave()
    {
        Loaded l;
        const auto before = l.h.exchange().size();
        l.editor->setName("Other");
        l.editor->scheduleSave();
        l.h.run(l.editor->reloadSaved());
        l.h.clock->advance(milliseconds(1000));
        QCOMPARE(
            l.h.exchange().mid(before),
            (QStringList{line(CoreMethod::connectorAppleSettingsGet, "{\"connectorId\":\"c1\"}"),
                         line(CoreMethod::connectorAppleAccessGet,
                              "{\"connectorId\":\"c1\",\"profileId\":\"p1\"}")}));
        QCOMPARE(l.editor->name(), QStringLiteral("Work"));
    }

    // The debounce holds the editor weakly: released before it fires, nothing is sent.
    void releasedEditorSavesNothing()
    {
        Loaded l;
        const auto before = l.h.exchange().size();
        l.editor->setName("Other");
        l.editor->scheduleSave();
        // This is the test's only owning pointer, so the editor goes away here unless the sleeping
        // save owns it too.
        l.editor.reset();
        l.h.clock->advance(milliseconds(1000));
        QCOMPARE(l.h.exchange().size(), before);
    }

    // A save already running keeps the editor alive until it ends (the card may be gone).
    void runningSaveOutlivesItsHolder()
    {
        Loaded l;
        // The call is left unanswered until answerHeld, which keeps the save in the middle of its
        // work while the test drops the editor.
        l.h.hold(CoreMethod::connectorAppleSettingsSave);
        l.editor->setName("Other");
        l.editor->scheduleSave();
        l.h.clock->advance(milliseconds(450));
        l.editor.reset();
        QCOMPARE(l.h.client().heldCount(), std::size_t(1));
        l.h.client().answerHeld(0, settingsReply("Other", "[\"a\",\"b\"]", "s2"));
        // Lets the work resumed by the answer run before the calls are looked at.
        quorvel::app::platform::testing::settle();
        // The state read comes after the save's answer, so it can be seen just when the save went
        // on to its end without the test's pointer.
        QCOMPARE(l.h.client().calls().back().method, CoreMethod::coreStateGet);
    }

    // The two halves are saved one after the other, settings first, each with its own revision.
    // When the second fails the first stays saved: settings move to s2 and access stays at a1, so
    // a retry needs to send the access alone.
    void settingsSavedThenAccessFails()
    {
        Loaded l;
        l.h.script(CoreMethod::connectorAppleSettingsSave,
                   {settingsReply("Home", "[\"a\",\"b\"]", "s2")});
        l.h.script(CoreMethod::connectorAppleAccessSave,
                   {ActionHarness::failure("revision_conflict", "The access changed.")});
        const auto before = l.h.exchange().size();
        l.editor->setName("Home");
        l.editor->setEnabled(true);
        l.h.run(l.editor->save(false));
        QCOMPARE(l.h.exchange().size(), before + 2); // both saves, no state refresh
        QCOMPARE(l.editor->settings()->revision, std::string("s2"));
        QCOMPARE(l.editor->access()->revision, std::string("a1"));
        QVERIFY(l.editor->enabled()); // draft kept
        QCOMPARE(l.editor->saveError(),
                 std::optional<QString>(QStringLiteral("The access changed.")));
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("Couldn't save — draft kept"));
        // The failure is reported by the editor itself and is not put into the model's general
        // error message.
        QVERIFY(l.h.model->errorMessage().isEmpty());
        // Autosave is paused while the error stands.
        l.editor->setUnits(7);
        l.editor->scheduleSave();
        l.h.clock->advance(milliseconds(1000));
        l.h.run(l.editor->save(false));
        QCOMPARE(l.h.exchange().size(), before + 2);
    }

    // The settings revision moved but the saved content equals the draft: no conflict, the
    // baseline moves on and the dirty access is saved against the revisions just read.
    void reconcileAdoptsMovedButEqualRevision()
    {
        Loaded l;
        // The replies are used in order: the first save fails and leaves the error standing, the
        // second answers the save that reconcileAndSave makes.
        l.h.script(CoreMethod::connectorAppleAccessSave,
                   {ActionHarness::failure("revision_conflict", "stale"),
                    accessReply(true, "[]", "[]", "a2")});
        l.editor->setEnabled(true);
        l.h.run(l.editor->save(false));
        QVERIFY(l.editor->saveError());
        // The revision is new and the ids come in reverse, but as a set they equal the draft's.
        // The access read isn't scripted again, so it still answers a1, and that is the revision
        // the access save must name.
        l.h.script(CoreMethod::connectorAppleSettingsGet,
                   {settingsReply("Work", "[\"b\",\"a\"]", "s9")});
        const auto before = l.h.exchange().size();
        l.h.run(l.editor->reconcileAndSave());
        QCOMPARE(
            l.h.exchange().mid(before),
            (QStringList{
                line(CoreMethod::connectorAppleSettingsGet, "{\"connectorId\":\"c1\"}"),
                line(CoreMethod::connectorAppleAccessGet,
                     "{\"connectorId\":\"c1\",\"profileId\":\"p1\"}"),
                line(CoreMethod::connectorAppleAccessSave,
                     "{\"connectorId\":\"c1\",\"profileId\":\"p1\",\"expectedRevision\":\"a1\","
                     "\"enabled\":true,\"policy\":{\"denied_operations\":[],"
                     "\"approval_required_operations\":[],\"rate_limit\":"
                     "{\"enabled\":false,\"units\":100,\"window_seconds\":60}}}"),
                stateLine()}));
        QCOMPARE(l.editor->settings()->revision, std::string("s9"));
        QCOMPARE(l.editor->access()->revision, std::string("a2"));
        QVERIFY(!l.editor->saveError());
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("All changes saved"));
    }

    // Access moved too, but to what the draft holds: adopted, and nothing is left to save.
    void reconcileAdoptsEqualAccess()
    {
        Loaded l;
        l.h.script(CoreMethod::connectorAppleAccessSave,
                   {ActionHarness::failure("revision_conflict", "stale")});
        l.editor->setEnabled(true);
        l.h.run(l.editor->save(false));
        l.h.script(CoreMethod::connectorAppleAccessGet, {accessReply(true, "[]", "[]", "a5")});
        const auto before = l.h.exchange().size();
        l.h.run(l.editor->reconcileAndSave());
        // The two calls are the settings read and the access read.
        QCOMPARE(l.h.exchange().size(), before + 2);
        QCOMPARE(l.editor->access()->revision, std::string("a5"));
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("Saved state checked"));
    }

    // The same adoption for the settings half: the save of Home fails, the read returns Home under
    // s5, and the draft is then clean. The message tells a check that found nothing to send apart
    // from a completed save.
    void reconcileWithNothingToSaveShowsChecked()
    {
        Loaded l;
        l.h.script(CoreMethod::connectorAppleSettingsSave,
                   {ActionHarness::failure("x", "offline")});
        l.editor->setName("Home");
        l.h.run(l.editor->save(false));
        l.h.script(CoreMethod::connectorAppleSettingsGet,
                   {settingsReply("Home", "[\"a\",\"b\"]", "s5")});
        const auto before = l.h.exchange().size();
        l.h.run(l.editor->reconcileAndSave());
        QCOMPARE(l.h.exchange().size(), before + 2); // the two reads, no save
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("Saved state checked"));
        QVERIFY(!l.editor->saveError());
    }

    // A conflict means that the record read differs both from the baseline and from the draft.
    // reads counts the calls made before the reconcile stops: a settings conflict or a failed
    // settings read ends it after one, an access conflict after two.
    void reconcileConflicts_data()
    {
        QTest::addColumn<Reply>("settings");
        QTest::addColumn<Reply>("access");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("reads");
        // The baseline name is Work, the draft says Home and the core now says Renamed, so
        // overwriting would lose somebody else's change.
        QTest::newRow("name changed elsewhere")
            << settingsReply("Renamed", "[\"a\",\"b\"]", "s9")
            << accessReply(false, "[]", "[]", "a1")
            << "The connection changed elsewhere. Your draft is kept; reload the saved settings "
               "to resolve the conflict."
            << 1;
        // The settings already equal the draft, so this row gets as far as the access read, where
        // a newly denied op matches neither the draft nor a1. The settings reply keeps revision s1
        // so that the revision check shared by the rows holds here too.
        QTest::newRow("permissions changed elsewhere")
            << settingsReply("Home", "[\"a\",\"b\"]", "s1")
            << accessReply(false, "[\"op\"]", "[]", "a9")
            << "Permissions changed elsewhere. Your draft is kept; reload the saved settings to "
               "resolve the conflict."
            << 2;
        QTest::newRow("read fails") << Reply(ActionHarness::failure("x", "gone"))
                                    << accessReply(false, "[]", "[]", "a1") << "gone" << 1;
    }
    void reconcileConflicts()
    {
        QFETCH(Reply, settings);
        QFETCH(Reply, access);
        QFETCH(QString, error);
        QFETCH(int, reads);
        Loaded l;
        // A failed save is the way into the error state that reconcileAndSave is meant to clear.
        l.h.script(CoreMethod::connectorAppleSettingsSave,
                   {ActionHarness::failure("x", "offline")});
        l.editor->setName("Home");
        l.h.run(l.editor->save(false));
        l.h.script(CoreMethod::connectorAppleSettingsGet, {settings});
        l.h.script(CoreMethod::connectorAppleAccessGet, {access});
        const auto before = l.h.exchange().size();
        l.h.run(l.editor->reconcileAndSave());
        QCOMPARE(l.h.exchange().size(), before + reads); // reads only, nothing saved
        // The new message replaces the earlier "offline", so the user sees why the reconcile
        // stopped.
        QCOMPARE(l.editor->saveError(), std::optional<QString>(error));
        QCOMPARE(l.editor->name(), QStringLiteral("Home"));
        // After a conflict the draft and both baselines stay as they were, so the changed record
        // isn't quietly accepted as the new starting point.
        QCOMPARE(l.editor->settings()->revision, std::string("s1"));
        QCOMPARE(l.editor->access()->revision, std::string("a1"));
        QCOMPARE(l.editor->saveMessage(), QStringLiteral("Couldn't save — draft kept"));
    }

    // discover(false) doesn't register the agent. Without a registration it returns before asking
    // the core anything, and the status text invites the user to connect.
    void quietDiscoveryNeedsRegisteredAgent()
    {
        ActionHarness h;
        h.installState();
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "reminders",
                                                    std::nullopt);
        h.run(editor->discover(false));
        QVERIFY(h.exchange().isEmpty());
        QCOMPARE(editor->statusText(),
                 QStringLiteral("Connect to enable the calendar background service."));
        QVERIFY(!editor->authorization());
    }

    // The agent is registered, so the status is asked for, but access is not granted. The listing
    // must then be skipped, and discovered stays false so that an empty list isn't taken for a
    // result.
    void notGrantedListsNothing()
    {
        ActionHarness h;
        h.installState();
        setRegistration(h, 1);
        h.script(CoreMethod::connectorAppleAuthorizationStatus,
                 {authorizationReply("not_determined", false)});
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "reminders",
                                                    std::nullopt);
        h.run(editor->discover(false));
        QCOMPARE(h.exchange(), (QStringList{line(CoreMethod::connectorAppleAuthorizationStatus,
                                                 "{\"kind\":\"reminders\"}")}));
        QVERIFY(!editor->discovered());
    }

    // The app model can go while the registration runs; the request after it is then not made.
    void aModelGoneDuringRegistrationEndsTheDiscovery()
    {
        // The model is built by hand because the test has to destroy it while the editor and the
        // clock live on.
        auto clock = std::make_shared<quorvel::app::platform::testing::VirtualClock>();
        auto agent = std::make_unique<FakeRemindersAgentService>();
        // The fake is set up before it is moved into the model. Its registration takes 100 ms of
        // virtual time, which leaves a gap in which the model can be removed.
        agent->statusAfterEnsure = 1;
        agent->ensureClock = clock;
        agent->ensureDelay = milliseconds(100);
        auto model = std::make_unique<AppModel>(AppModel::Options{
            std::make_unique<ScriptedCoreClient>(),
            std::move(agent),
            std::make_shared<quorvel::app::platform::testing::RecordingPlatformServices>(),
            clock,
            {}});
        auto editor =
            AppleConnectionEditor::create(*model, clock, nullptr, "c1", "reminders", std::nullopt);
        // Held in a named local so that it lives until the end of the test; an unnamed result
        // would be destroyed at once.
        auto discovery = editor->discover(true);
        Q_UNUSED(discovery);
        quorvel::app::platform::testing::settle();
        // Makes sure the registration is still waiting when the model goes; otherwise the test
        // would not reach the case it is for.
        QVERIFY(editor->busy());
        model.reset();
        // The registration now completes and the discovery resumes without a model. It has to end
        // as cancelled and clear busy, or the editor would refuse further operations.
        clock->advance(milliseconds(100));
        quorvel::app::platform::testing::settle();
        QVERIFY(!editor->busy());
        QCOMPARE(editor->discoveryError(),
                 std::optional<QString>(AppError::cancelled().localizedDescription()));
        QVERIFY(!editor->discovered());
    }

    // discover(true) registers the agent first and then asks for access. The answer to that
    // request serves as the authorization, so no separate status query is sent before the listing.
    void connectRegistersAsksAndSortsListing()
    {
        ActionHarness h;
        h.installState();
        auto& agent =
            static_cast<FakeRemindersAgentService&>(AppModelProbe::remindersAgentService(*h.model));
        agent.statusAfterEnsure = 1;
        h.script(CoreMethod::connectorRequestAppleRemindersAccess,
                 {authorizationReply("full_access", true)});
        // The lists arrive as 3, 2, 10. The selected 10 must move to the front, though by number
        // it would be last, and "List 2" must precede "list 3" in spite of the different case.
        h.script(CoreMethod::connectorDiscoverAppleReminderLists,
                 {ActionHarness::json(
                     "[{\"id\":\"3\",\"title\":\"list 3\",\"allows_content_modifications\":true,"
                     "\"is_default\":false},{\"id\":\"2\",\"title\":\"List 2\","
                     "\"allows_content_modifications\":true,\"is_default\":false},"
                     "{\"id\":\"10\",\"title\":\"List 10\",\"allows_content_modifications\":true,"
                     "\"is_default\":true}]")});
        quorvel::core_client::Connector connector;
        connector.id = "c1";
        connector.name = "Lists";
        connector.constraints.appleReminderLists =
            std::vector<quorvel::core_client::AppleReminderListGrant>{{"10"}};
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, &connector, "c1",
                                                    "reminders", std::nullopt);
        h.run(editor->discover(true));
        QCOMPARE(agent.ensureCount, 1);
        QCOMPARE(h.exchange(),
                 (QStringList{line(CoreMethod::connectorRequestAppleRemindersAccess, "{}"),
                              line(CoreMethod::connectorDiscoverAppleReminderLists, "{}")}));
        QStringList titles;
        for (const auto& source : editor->resources()) {
            titles.append(QString::fromStdString(source.title));
        }
        QCOMPARE(titles, (QStringList{"List 10", "List 2", "list 3"}));
        QVERIFY(editor->discovered());
        QCOMPARE(editor->statusText(), QStringLiteral("Calendar store access enabled"));
    }

    // Selected sources first, then titles case-insensitively with digit runs by value, also
    // under the C locale the tests run in (whose own collation is case-sensitive).
    void discoveredSourcesSort_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QStringList>("expected");
        // A plain byte comparison would put the capitals first: Beta, Zeta team, alpha.
        QTest::newRow("case") << QStringList{"Zeta team", "alpha", "Beta"} << QStringList{}
                              << QStringList{"alpha", "Beta", "Zeta team"};
        // Compared character by character, "week 10" would come before "Week 9"; by value 9 is
        // less than 10.
        QTest::newRow("numbers") << QStringList{"week 10", "Week 9", "week 1"} << QStringList{}
                                 << QStringList{"week 1", "Week 9", "week 10"};
        QTest::newRow("selected first")
            << QStringList{"alpha", "Zeta team", "beta"} << QStringList{"Zeta team"}
            << QStringList{"Zeta team", "alpha", "beta"};
    }

    void discoveredSourcesSort()
    {
        QFETCH(QStringList, titles);
        QFETCH(QStringList, selected);
        QFETCH(QStringList, expected);
        std::vector<quorvel::core_client::AppleReminderList> sources;
        SourceSelection chosen;
        for (const QString& title : titles) {
            quorvel::core_client::AppleReminderList source;
            // The id differs from the title, so the selection can be matched by id alone. A sort
            // that looked up titles in the chosen set would fail the selected-first row.
            source.id = "id-" + title.toStdString();
            source.title = title.toStdString();
            sources.push_back(source);
            if (selected.contains(title)) {
                chosen.insert(source.id);
            }
        }
        sortDiscoveredSources(sources, chosen);
        QStringList sorted;
        for (const auto& source : sources) {
            sorted.append(QString::fromStdString(source.title));
        }
        QCOMPARE(sorted, expected);
    }

    // When the registration fails, the discovery ends before its first call to the core, and the
    // registration's own message becomes the status text.
    void failedRegistrationSendsNothing()
    {
        ActionHarness h;
        h.installState();
        static_cast<FakeRemindersAgentService&>(AppModelProbe::remindersAgentService(*h.model))
            .outcome = AppError::other("Approve it first.");
        auto editor = AppleConnectionEditor::create(*h.model, h.clock, nullptr, "c1", "calendar",
                                                    std::nullopt);
        h.run(editor->discover(true));
        QVERIFY(h.exchange().isEmpty());
        QCOMPARE(editor->statusText(), QStringLiteral("Approve it first."));
    }

    void operationsWhileSavingDoNothing()
    {
        Loaded l;
        // With the agent registered, the discovery below is held back by the running save and not
        // by a missing registration.
        setRegistration(l.h, 1);
        l.h.hold(CoreMethod::connectorAppleSettingsSave);
        l.editor->setName("Other");
        l.h.run(l.editor->save(false));
        // The save's call is held, so run comes back with the save unfinished and the editor busy.
        QVERIFY(l.editor->busy());
        // Discovery, reload, reconcile and a second save each return without a call. A reload let
        // through here would replace the draft while its save is still under way.
        const auto before = l.h.exchange().size();
        l.h.run(l.editor->discover(false));
        l.h.run(l.editor->reloadSaved());
        l.h.run(l.editor->reconcileAndSave());
        l.h.run(l.editor->save(false));
        QCOMPARE(l.h.exchange().size(), before);
        l.h.client().answerHeld(0, settingsReply("Other", "[\"a\",\"b\"]", "s2"));
        quorvel::app::platform::testing::settle();
        QVERIFY(!l.editor->busy());
    }

    // An edit made while another operation runs is saved once it ends.
    void editDuringDiscoveryIsSavedAfterIt()
    {
        Loaded l;
        setRegistration(l.h, 1);
        // Holding the status query keeps the discovery running while the edit's debounce ends.
        l.h.hold(CoreMethod::connectorAppleAuthorizationStatus);
        l.h.run(l.editor->discover(false));
        l.editor->setName("Later");
        l.editor->scheduleSave();
        // The wait is over but the editor is busy, so the save can't start now. The edit must not
        // be dropped on that account.
        l.h.clock->advance(milliseconds(450));
        const auto before = l.h.exchange().size();
        // The answer is denied, so the discovery ends without a listing call that would disturb
        // the count.
        l.h.client().answerHeld(0, authorizationReply("denied", false));
        quorvel::app::platform::testing::settle();
        QCOMPARE(l.h.exchange().size(), before);
        l.h.script(CoreMethod::connectorAppleSettingsSave,
                   {settingsReply("Later", "[\"a\",\"b\"]", "s2")});
        // A further 450 ms brings the save and its state read, with no new edit needed.
        l.h.clock->advance(milliseconds(450));
        QCOMPARE(l.h.exchange().size(), before + 2);
        // This check is a plain text search, so it relies on the exchange writing its JSON without
        // blanks after the colons.
        QVERIFY(l.h.exchange()[int(before)].contains("\"name\":\"Later\""));
    }

    // loaded means that the load has finished, not that it succeeded. The error is kept, there is
    // no settings baseline, and the save message stays empty because no save was tried.
    void failedLoadStillLoads()
    {
        Loaded l(QStringLiteral("p1"), ActionHarness::failure("not_found", "No such connector."));
        QVERIFY(l.editor->loaded());
        QVERIFY(!l.editor->settings());
        QCOMPARE(l.editor->saveError(),
                 std::optional<QString>(QStringLiteral("No such connector.")));
        QVERIFY(l.editor->saveMessage().isEmpty());
    }
};

// The class declares Q_OBJECT in a source file, so the generated moc code has to be included
// below, after the class definition; without it the test would not link.
QUORVEL_QTEST_SUITE(AppleConnectionEditorTest)
#include "test_apple_connection_editor.moc"
