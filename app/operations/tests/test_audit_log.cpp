// The audit log's pure parts: which events the filters keep and in which order, the texts of the
// search, the scope, the cells and tooltips, the stored column layout, and the table model.

#include "app/operations/AuditColumnLayout.h"
#include "app/operations/AuditLog.h"
#include "app/operations/AuditTableModel.h"

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PlainText.h"
#include "core_client/records/CoreState.h"

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QTest>

#include <algorithm>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

using namespace quorvel::app::operations;
using quorvel::core_client::AuditEvent;
using quorvel::core_client::CoreState;
using quorvel::core_client::JSONValue;

namespace {

// The lookup tables the names come from. Ids are lower case and names capitalised, so a test can
// tell a looked-up name ("Writer") from a stored id shown as it is ("writer"). Tests use ids that
// are not here, such as "gone" and "old", for things removed since the event; adding them here
// would turn those cases into ordinary lookups.
CoreState auditState()
{
    CoreState state;
    state.accessProfiles.resize(2);
    state.accessProfiles[0].id = "writer";
    state.accessProfiles[0].name = "Writer";
    state.accessProfiles[1].id = "reader";
    state.accessProfiles[1].name = "Reader";
    state.connectors.resize(1);
    state.connectors[0].id = "linear";
    state.connectors[0].name = "Linear";
    state.roots.resize(1);
    state.roots[0].id = "notes";
    state.roots[0].name = "Notes";
    return state;
}

// The smallest event the tests start from: no operation, connector, folder, profile, path, reason
// or metadata. Tests rely on these being absent to get the dash or the fallback text, so a new
// default here changes many expected values. Callers that set further fields mostly run
// afterDecode() again, so that whatever it works out matches the new fields.
AuditEvent logAuditEvent(const std::string& id, const std::string& decision = "allowed")
{
    AuditEvent event;
    event.eventId = id;
    event.timestamp = "2026-03-02T09:15:00Z";
    event.actor = "mcp-client";
    event.interface = "mcp";
    event.action = "tool_call";
    event.allowedOrDenied = decision;
    event.afterDecode();
    return event;
}

// Turns positions into ids, keeping the order of the rows, so a comparison checks the order as
// well as the choice. The positions are not checked against the size: a filter that returned one
// outside the list would read past the end.
QStringList auditIdsOf(const std::vector<AuditEvent>& events, const std::vector<int>& rows)
{
    QStringList ids;
    for (int row : rows) {
        ids.append(QString::fromStdString(events[static_cast<std::size_t>(row)].id()));
    }
    return ids;
}

// Five events in list order: e1 acting as writer, e2 denied targeting reader by metadata, e3
// targeting writer by a non-string value, e4 through the desktop with no metadata, e5 with a
// path holding "Straße".
std::vector<AuditEvent> filterSample()
{
    // The expected ids in several tests rest on these details. The "writer" filter finds e1 and e2
    // by the acting profile, "reader" finds e2 by its target, and "client" finds the four whose
    // actor is "mcp-client" but not e4, whose actor is "owner". Each event is completed by
    // afterDecode() before the push, because the vector takes a copy.
    std::vector<AuditEvent> events;
    AuditEvent e1 = logAuditEvent("e1");
    e1.accessProfileId = "writer";
    e1.metadata = JSONValue::Object{{"note", JSONValue("plain")}};
    e1.afterDecode();
    events.push_back(e1);
    AuditEvent e2 = logAuditEvent("e2", "denied");
    e2.accessProfileId = "writer";
    e2.metadata = JSONValue::Object{{"target_access_profile_id", JSONValue("reader")}};
    e2.denialReason = "core_operation_denied";
    e2.afterDecode();
    events.push_back(e2);
    AuditEvent e3 = logAuditEvent("e3");
    e3.metadata = JSONValue::Object{{"target_access_profile_id", JSONValue(7)}};
    e3.afterDecode();
    events.push_back(e3);
    AuditEvent e4 = logAuditEvent("e4");
    e4.interface = "desktop";
    e4.actor = "owner";
    e4.afterDecode();
    events.push_back(e4);
    AuditEvent e5 = logAuditEvent("e5", "denied");
    e5.requestedPath = "/home/sam/Straße/plan.md";
    e5.metadata = JSONValue::Object{{"n", JSONValue(1)}};
    e5.afterDecode();
    events.push_back(e5);
    return events;
}

// A state whose server offers two tools that look alike: "read_file" and one whose blank is
// U+3164, which every screen shows as its escape.
CoreState lookAlikeToolState()
{
    // Builds on auditState(), so the tools belong to the connector "linear", the same id that
    // toolAuditEvent() puts into its events. The two must stay equal for an event's tool to be
    // looked up among these.
    CoreState state = auditState();
    quorvel::core_client::MCPConnectorConfig mcp;
    for (const char* name : {"read_file", "read\u3164file"}) {
        quorvel::core_client::MCPCatalogTool tool;
        tool.definition.name = name;
        mcp.tools.push_back(tool);
    }
    state.connectors[0].mcp = mcp;
    return state;
}

// A refused call of a server's tool. The prefix "mcp.tools." is what marks the rest of the
// operation id as a tool's own name, and the denial reason gives the Action cell a second part
// that competes with the name for room.
AuditEvent toolAuditEvent(const std::string& id, const std::string& tool)
{
    AuditEvent event = logAuditEvent(id, "denied");
    event.operationId = "mcp.tools." + tool;
    event.connectorId = "linear";
    event.denialReason = "Not granted to this profile";
    event.afterDecode();
    return event;
}

// Throws on malformed JSON, so a typing mistake in a test row stops that row instead of passing
// for an empty value.
boost::json::value auditParsed(const char* text)
{
    return boost::json::parse(text);
}

} // namespace

// Most tests come in pairs: Qt Test runs the slot with the suffix _data first, then the test once
// for each row, and QFETCH finds a column by its name and type. A renamed slot or column must
// therefore change in both halves. The search tests ask the filter twice, directly and through a
// prebuilt index, because both ways must give the same rows.
class AuditLogTest final : public QObject
{
    Q_OBJECT

private slots:
    void filterKeepsEventsLastToFirst_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("decision");
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("turkic");
        QTest::addColumn<QStringList>("expected");
        // The value that switches the profile or the decision filter off; the search is switched
        // off by an empty text instead.
        const QString all = allAuditValue;
        QTest::newRow("no filter, last first")
            << all << all << "" << false << QStringList{"e5", "e4", "e3", "e2", "e1"};
        QTest::newRow("acting profile")
            << "writer" << all << "" << false << QStringList{"e2", "e1"};
        // A profile matches as the acting or as the target one. e2 acts as writer and targets
        // reader, so it is found here and in the row above.
        QTest::newRow("target profile as a string")
            << "reader" << all << "" << false << QStringList{"e2"};
        // e3 holds the number 7 as its target. Only a string counts as a profile id, so the filter
        // "7" finds nothing rather than e3.
        QTest::newRow("target profile not a string is ignored")
            << "7" << all << "" << false << QStringList{};
        QTest::newRow("denied") << all << "denied"
                                << "" << false << QStringList{"e5", "e2"};
        // The decision is compared with the stored value, case included: "denied" finds e5 and e2,
        // while "Denied", the word a cell shows, finds nothing.
        QTest::newRow("decision exact") << all << "Denied"
                                        << "" << false << QStringList{};
        QTest::newRow("profile and decision") << "writer"
                                              << "allowed"
                                              << "" << false << QStringList{"e1"};
        // The blanks include a no-break space and an ideographic space, so trimming has to know
        // Unicode blanks and not only ASCII ones. What is left is empty and keeps all five events.
        QTest::newRow("blank search filters nothing")
            << all << all << " \t\u00a0\u3000\n"
            << false << QStringList{"e5", "e4", "e3", "e2", "e1"};
        // e4 stores "desktop" and "owner" but nowhere "Desktop app", so this match can only come
        // from a label made for display.
        QTest::newRow("label: Desktop app")
            << all << all << "Desktop app" << false << QStringList{"e4"};
        QTest::newRow("trimmed, any case")
            << all << all << "  DESKTOP APP  " << false << QStringList{"e4"};
        // Each of the five events lacks at least one of the values shown as a dash, so a search
        // for the dash keeps them all, not just e4.
        QTest::newRow("no metadata shows a dash")
            << all << all << "\u2014" << false << QStringList{"e5", "e4", "e3", "e2", "e1"};
        // The path holds "Straße". Full folding turns the sharp s into "ss", so both sides become
        // "strasse"; plain lower-casing would leave the two different.
        QTest::newRow("full case folding") << all << all << "STRASSE" << false << QStringList{"e5"};
        QTest::newRow("profile name") << all << all << "reader" << false << QStringList{"e2"};
        QTest::newRow("denial reason")
            << all << all << "operation_denied" << false << QStringList{"e2"};
        // Metadata is searched as indented JSON with a blank on both sides of the colon. A change
        // of that format would break this search and the exact text expected in
        // searchTextHasTheTwentyOneValuesInOrder().
        QTest::newRow("metadata JSON")
            << all << all << "\"note\" : \"plain\"" << false << QStringList{"e1"};
        QTest::newRow("capital I")
            << all << all << "CLIENT" << false << QStringList{"e5", "e3", "e2", "e1"};
        QTest::newRow("capital I under Turkic rules is dotless")
            << all << all << "CLIENT" << true << QStringList{};
        QTest::newRow("dotted capital I under Turkic rules")
            << all << all << "CL\u0130ENT" << true << QStringList{"e5", "e3", "e2", "e1"};
        QTest::newRow("dotted capital I otherwise keeps its dot")
            << all << all << "CL\u0130ENT" << false << QStringList{};
    }

    // Runs each row through the plain filter and then through an index. The index holds texts
    // already folded, so it must be built with the same Turkic setting and the same state as the
    // filter call; otherwise a folded search would be compared with texts folded by other rules.
    void filterKeepsEventsLastToFirst()
    {
        QFETCH(QString, profile);
        QFETCH(QString, decision);
        QFETCH(QString, search);
        QFETCH(bool, turkic);
        QFETCH(QStringList, expected);
        const std::vector<AuditEvent> events = filterSample();
        const CoreState state = auditState();
        const AuditFilters filters{profile, decision, search};
        QCOMPARE(auditIdsOf(events, filterAuditEvents(events, filters, &state, turkic)), expected);

        // The index built for the page gives the same rows.
        auto index = buildAuditSearchIndex(std::make_shared<std::vector<AuditEvent>>(events),
                                           std::make_shared<CoreState>(state), turkic);
        QCOMPARE(
            auditIdsOf(events, filterAuditEvents(events, filters, &state, turkic, index.get())),
            expected);
    }

    // Compares an index carried over to a changed list with one built anew. The sample has five
    // events: the older index covers e1 to e4 and the newer list e2 to e5, so three texts are
    // carried over and one is new.
    void aContinuedIndexHoldsWhatABuiltOneHolds()
    {
        const std::vector<AuditEvent> all = filterSample();
        // With three events the two lists still share one, the least that lets the test see a text
        // that was kept. With two they would share none and the loop below would check no pairs at
        // all.
        QVERIFY(all.size() >= 3);
        const CoreState state = auditState();
        const auto older = buildAuditSearchIndex(
            std::make_shared<const std::vector<AuditEvent>>(all.begin(), all.end() - 1),
            std::make_shared<const CoreState>(state), false);
        // One event dropped at the start, one added at the end.
        auto newer = std::make_shared<const std::vector<AuditEvent>>(all.begin() + 1, all.end());
        // The step must describe exactly how the newer list differs from the older one, here one
        // dropped and one added. The texts are carried over by position, so a wrong count would
        // pair them with the wrong events.
        const auto continued =
            continuedAuditSearchIndex(*older, newer, AuditListStep{1, 1});
        const auto built =
            buildAuditSearchIndex(newer, std::make_shared<const CoreState>(state), false);
        // Equal folded texts at equal positions show that the shift by one is right: the text of
        // e2, at position 1 in the older index, now stands at position 0.
        QCOMPARE(continued->folded, built->folded);
        // The kept texts keep their pairs; the added one is scanned without.
        for (std::size_t position = 0; position < built->folded.size(); ++position) {
            const AuditTextPairs* pairs = continued->pairsAt(position);
            // Four texts are held, so positions 0 to 2 must have pairs and position 3, the added
            // e5, must have none. Null is a valid answer that readers of the index have to handle.
            QCOMPARE(pairs != nullptr, position + 1 < built->folded.size());
            if (pairs) {
                QVERIFY(pairs->bits == built->pairsAt(position)->bits);
            }
        }
        // A text found in several events, a single letter and a text found in none. The rows must
        // equal those of a filter without an index, which shows that the missing pairs of the last
        // text cost no match.
        for (const QString& search : {QStringLiteral("mcp client"), QStringLiteral("e"),
                                      QStringLiteral("no such text anywhere")}) {
            const AuditFilters filters{allAuditValue, allAuditValue, search};
            QCOMPARE(filterAuditEvents(*newer, filters, &state, false, continued.get()),
                     filterAuditEvents(*newer, filters, &state, false));
        }
    }

    // Types "mcp client" one letter at a time and hands each step the rows of the step before. A
    // text holding the longer search also holds the shorter one, so the earlier rows already
    // contain every later match, provided the profile and the decision stay the same between the
    // steps.
    void aLongerSearchOverTheRowsShownFindsTheSame()
    {
        const std::vector<AuditEvent> events = filterSample();
        const CoreState state = auditState();
        for (const QString& profile : {allAuditValue, QStringLiteral("writer")}) {
            std::vector<int> shown;
            QString typed;
            for (const QChar character : QStringLiteral("mcp client")) {
                typed += character;
                const AuditFilters filters{profile, allAuditValue, typed};
                const std::vector<int> full = filterAuditEvents(events, filters, &state, false);
                // At the first letter there are no earlier rows. Passing the still empty list
                // would mean that no event is a candidate, not that all are, so the shortcut
                // starts at the second letter.
                if (typed.size() > 1) {
                    QCOMPARE(filterAuditEvents(events, filters, &state, false, nullptr, &shown),
                             full);
                }
                // Set after the comparison, because the call above still reads the rows of the
                // shorter search. They stand last to first, and the narrowed result has to keep
                // that order to equal the full one.
                shown = full;
            }
            // Guards against a test that compares empty lists: for "writer" the rows of e2 and e1
            // must still be there after the last letter.
            QVERIFY(!shown.empty());
        }
        // Only the candidates are looked at, in their order.
        const std::vector<int> candidates{0, 3};
        // A default filter drops neither event. A pass over the whole list would give e4 before
        // e1, so the ascending answer shows that the order of the candidates is kept and not
        // turned round. Callers must pass them in the order they want.
        QCOMPARE(auditIdsOf(events, filterAuditEvents(events, AuditFilters{}, &state, false,
                                                      nullptr, &candidates)),
                 (QStringList{"e1", "e4"}));
    }

    void turkicFoldingFollowsTheLocale_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("turkic");
        QTest::addColumn<QString>("folded");
        QTest::newRow("I") << "DIŞ" << false << "diş";
        QTest::newRow("I, Turkic") << "DIŞ" << true << "dış";
        QTest::newRow("dotted I, Turkic") << "\u0130STANBUL" << true << "istanbul";
        QTest::newRow("sharp s") << "Straße" << false << "strasse";
        // The capital sigma folds to the ordinary small one even at the end of a word, where
        // lower-casing would write the final form. Without this a word would be found or missed
        // depending on where the letter stands.
        QTest::newRow("final sigma") << "ΟΔΟΣ" << false << "οδοσ";
    }

    // The folding depends on the row; the three locale checks do not and are simply repeated with
    // each. They tie the flag that the other tests pass by hand to the locales that set it,
    // Turkish and Azerbaijani.
    void turkicFoldingFollowsTheLocale()
    {
        QFETCH(QString, text);
        QFETCH(bool, turkic);
        QFETCH(QString, folded);
        QCOMPARE(foldedForSearch(text, turkic), folded);
        QCOMPARE(usesTurkicCaseRules(QLocale(QLocale::Turkish, QLocale::Turkey)), true);
        QCOMPARE(usesTurkicCaseRules(QLocale(QLocale::Azerbaijani)), true);
        QCOMPARE(usesTurkicCaseRules(QLocale(QLocale::German)), false);
    }

    // Fixes the text that a search looks through: stored values first, then shown names, then
    // paths, reason and metadata, joined by single blanks. The order matters because a search may
    // run across two neighbouring values, as "Linear team/ENG" would.
    void searchTextHasTheTwentyOneValuesInOrder()
    {
        const CoreState state = auditState();
        AuditEvent full = logAuditEvent("full", "denied");
        full.action = "connector.call";
        full.operationId = "issue.create";
        full.connectorId = "linear";
        full.resourceId = "team/ENG";
        full.rootId = "notes";
        full.accessProfileId = "writer";
        full.accessCredentialId = "cred-1";
        full.requestedPath = "a.txt";
        full.resolvedPath = "/srv/a.txt";
        full.denialReason = "rate_limited";
        full.metadata = JSONValue::Object{{"target_access_profile_id", JSONValue("reader")}};
        full.afterDecode();
        // Stored and shown forms both appear: "issue.create" with "Issue Create", "linear" with
        // "Linear". The folder gives only its id "notes" and not the name "Notes", because the
        // scope names the connector when an event has both.
        QCOMPARE(auditSearchText(full, &state),
                 QStringLiteral("connector.call issue.create Issue Create mcp MCP mcp-client "
                                "MCP client linear team/ENG notes Linear team/ENG writer Writer "
                                "Reader cred-1 a.txt /srv/a.txt rate_limited reader {\n"
                                "  \"target_access_profile_id\" : \"reader\"\n}"));

        // Absent values are left out; the always-present ones fall back.
        const AuditEvent bare = logAuditEvent("bare");
        // With no state and no optional fields, the readable operation is made from the action.
        // The five dashes stand for scope, resource, acting profile, target profile and metadata;
        // ids, paths, credential and reason leave nothing behind, not even a blank.
        QCOMPARE(auditSearchText(bare, nullptr),
                 QStringLiteral("tool_call Tool Call mcp MCP mcp-client MCP client \u2014 "
                                "\u2014 \u2014 \u2014 \u2014"));
    }

    // The search takes a name as every screen shows it, besides what is stored.
    void searchFindsWhatTheOwnerSees_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("found");
        // The visible form of the blank letter U+3164: its code between two white square brackets.
        // A user who sees this on the screen can type or copy it into the search.
        const QString blank = QStringLiteral("\u27E6U+3164\u27E7");
        QTest::newRow("tool as shown")
            << QStringLiteral("read") + blank + QStringLiteral("file") << QStringList{"e2"};
        // The cell also puts invisible direction marks between the quotes and the name, as
        // serverToolsKeepTheirNames() shows. The search is typed without them and must match all
        // the same.
        QTest::newRow("tool quoted as shown")
            << QStringLiteral("tool \u201Cread") + blank + QStringLiteral("file\u201D")
            << QStringList{"e2"};
        QTest::newRow("tool as stored") << QStringLiteral("read\u3164file") << QStringList{"e2"};
        // The quotes belong to the search, so the whole name has to match: e1 is found, and e2,
        // whose name differs in one character, is not.
        QTest::newRow("plain tool") << QStringLiteral("\u201Cread_file\u201D") << QStringList{"e1"};
        // The path stores the right-to-left override itself. Searching for its escape finds it, so
        // escaping applies to paths as well as to tool names.
        QTest::newRow("escape of a path")
            << QStringLiteral("report\u27E6U+202E\u27E7fdp") << QStringList{"e3"};
        QTest::newRow("escape in no event")
            << QStringLiteral("\u27E6U+200B\u27E7") << QStringList{};
    }

    // Gives three events to the filter, two tools that look alike and one path with a hidden
    // character, and expects the same ids with and without an index.
    void searchFindsWhatTheOwnerSees()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, found);
        const CoreState state = lookAlikeToolState();
        AuditEvent path = logAuditEvent("e3");
        path.requestedPath = "report\u202Efdp.exe";
        path.afterDecode();
        const std::vector<AuditEvent> events{toolAuditEvent("e1", "read_file"),
                                             toolAuditEvent("e2", "read\u3164file"), path};
        AuditFilters filters;
        filters.search = search;
        const std::vector<int> rows = filterAuditEvents(events, filters, &state, false);
        QStringList shown = auditIdsOf(events, rows);
        // The ids are sorted because the expected lists are written in ascending order. This test
        // is about which events match; the order is checked by filterKeepsEventsLastToFirst().
        std::sort(shown.begin(), shown.end());
        QCOMPARE(shown, found);
        // The index built off the GUI thread finds the same.
        const auto index =
            buildAuditSearchIndex(std::make_shared<const std::vector<AuditEvent>>(events),
                                  std::make_shared<const CoreState>(state), false);
        QStringList indexed =
            auditIdsOf(events, filterAuditEvents(events, filters, &state, false, index.get()));
        std::sort(indexed.begin(), indexed.end());
        QCOMPARE(indexed, found);
    }

    // A name written with a look-alike letter or a hidden character is found by the name it
    // passes for, as the name checks compare names; the plain name is found as before.
    void searchFindsLookAlikeAndHiddenCharacters_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("zero-width space") << QStringLiteral("sendmail") << QStringList{"h1", "p1"};
        QTest::newRow("zero-width space, upper case")
            << QStringLiteral("SENDMAIL") << QStringList{"h1", "p1"};
        // The event c1 has a Cyrillic letter where p2 has a Latin one. Both spellings of the
        // search must find both events, so the search text and the stored text have to be reduced
        // in the same way.
        QTest::newRow("Cyrillic a") << QStringLiteral("read_data") << QStringList{"c1", "p2"};
        QTest::newRow("Cyrillic a, searched as written")
            << QStringLiteral("reаd_data") << QStringList{"c1", "p2"};
        QTest::newRow("a part of it") << QStringLiteral("d_da") << QStringList{"c1", "p2"};
        // A search made of a hidden character alone is not taken for a blank one, which would keep
        // all four events. It is matched as it stands and finds only the name that holds it.
        QTest::newRow("hidden character only") << QStringLiteral("​") << QStringList{"h1"};
        QTest::newRow("another name") << QStringLiteral("readmail") << QStringList{};
    }

    // The state here has no tool list, so the matches come from the names in the events and not
    // from comparing tools of a server. The plain "sendmail" stands in a path, which shows that
    // the look-alike search is not limited to tool names.
    void searchFindsLookAlikeAndHiddenCharacters()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, found);
        const CoreState state = auditState();
        AuditEvent path = logAuditEvent("p1");
        path.requestedPath = "/usr/sbin/sendmail";
        path.afterDecode();
        const std::vector<AuditEvent> events{toolAuditEvent("h1", "send​mail"),
                                             toolAuditEvent("c1", "reаd_data"),
                                             toolAuditEvent("p2", "read_data"), path};
        AuditFilters filters;
        filters.search = search;
        QStringList shown = auditIdsOf(events, filterAuditEvents(events, filters, &state, false));
        std::sort(shown.begin(), shown.end());
        QCOMPARE(shown, found);
        const auto index =
            buildAuditSearchIndex(std::make_shared<const std::vector<AuditEvent>>(events),
                                  std::make_shared<const CoreState>(state), false);
        QStringList indexed =
            auditIdsOf(events, filterAuditEvents(events, filters, &state, false, index.get()));
        std::sort(indexed.begin(), indexed.end());
        QCOMPARE(indexed, found);
    }

    // The Action cell of a flagged tool at the widths the column takes: the flag is drawn and the
    // name keeps both its ends, whatever the flag's words and the reason give up for it.
    void actionCellKeepsTheNameBesideTheFlag_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("words"); // room for the flag's words beside the whole name
        QTest::newRow("minimum") << 150 << false;
        QTest::newRow("default") << 190 << false;
        QTest::newRow("wide") << 900 << true;
    }

    // Checks what the cell draws at a given width, not the full text it stands for. Two names with
    // a hidden letter must be flagged, one short and one too long for a narrow column; the
    // ordinary long name in the last row must not be.
    void actionCellKeepsTheNameBesideTheFlag()
    {
        QFETCH(int, width);
        QFETCH(bool, words);
        AuditTableModel model;
        // Neither this name nor the plain one in the last row is in the state's tool list, so the
        // flag must not depend on finding the tool there.
        const std::string longName = "read\u3164file_from_the_shared_project_folder";
        auto events = std::make_shared<std::vector<AuditEvent>>(std::vector<AuditEvent>{
            toolAuditEvent("e1", "read_file"), toolAuditEvent("e2", "read\u3164file"),
            toolAuditEvent("e3", longName),
            toolAuditEvent("e4", "read_file_from_the_shared_"
                                 "project_folder")});
        auto state = std::make_shared<CoreState>(lookAlikeToolState());
        // The positions ascend here, so table row n shows event n and the loop below can use one
        // number for both.
        model.setContent(events, state, {0, 1, 2, 3});
        // The widths have to be measured in the font used for tool names. Metrics of another font
        // would make the fit checked below meaningless.
        const QFont font = quorvel::app::ui::toolNameFont(QGuiApplication::font());
        const QFontMetrics metrics(font);
        // The room set aside for the symbol. The same number goes into shownAction() and into the
        // sum at the end of the loop, so the text has to leave exactly this much free.
        const int flagWidth = metrics.ascent() + 4;
        const QString blank = QStringLiteral("\u27E6U+3164\u27E7");
        for (int row : {1, 2}) {
            const AuditTableModel::ShownAction shown =
                model.shownAction(row, metrics, width, flagWidth);
            // When the flag is also given in words, they are drawn before the name and take up
            // width. They are not part of the returned texts, so the test adds them itself before
            // measuring.
            const QString flagWords =
                shown.flagInWords ? QStringLiteral("Check the name \u00b7 ") : QString();
            // The direction marks sit between the opening quote and the name, so the comparisons
            // with the start of the text below would fail if they were left in.
            const QString drawn = quorvel::app::ui::withoutIsolates(shown.operation + shown.reason);
            QVERIFY2(shown.flagged, qPrintable(drawn));
            // At 900 pixels the words must appear. For the narrow widths nothing is demanded
            // either way: they may be dropped as long as the symbol stays and the name is kept.
            if (words) {
                QVERIFY2(shown.flagInWords, qPrintable(drawn));
            }
            // The name quoted, and its escape, the only place where it differs from a neighbour.
            QVERIFY2(drawn.startsWith(QStringLiteral("tool \u201Cread")) ||
                         drawn.startsWith(QStringLiteral("\u201C")),
                     qPrintable(drawn));
            // The closing quote must survive the shortening. It shows that the cut was made inside
            // the name or in the reason, and that the end of the name is still marked.
            QVERIFY2(drawn.contains(QStringLiteral("\u201D")), qPrintable(drawn));
            QVERIFY2(drawn.contains(blank), qPrintable(drawn));
            // Words, name, reason and symbol together must fit the column. At the minimum of 150
            // pixels this is what forces the shortening, since the long name alone has over forty
            // characters.
            QVERIFY2(metrics.horizontalAdvance(flagWords + drawn) + flagWidth <= width,
                     qPrintable(flagWords + drawn));
            // The whole cell's text still names the flag for what reads it without the symbol.
            QVERIFY(model.index(row, static_cast<int>(AuditColumn::action))
                        .data()
                        .toString()
                        .startsWith(QStringLiteral("Check the name \u00b7 ")));
        }
        // A row with nothing to flag draws no flag.
        const AuditTableModel::ShownAction plain = model.shownAction(3, metrics, width, flagWidth);
        QVERIFY(!plain.flagged && !plain.flagInWords);
    }

    void scopeNamesTheConnectorElseTheFolder_data()
    {
        QTest::addColumn<QString>("connector");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("withState");
        QTest::addColumn<QString>("expected");
        QTest::newRow("connector") << "linear"
                                   << "notes" << true << "Linear";
        // A connector that no longer exists still decides the scope. Its id is shown, and the
        // folder "notes" is not used in its place although it could be named.
        QTest::newRow("removed connector shows its id") << "gone"
                                                        << "notes" << true << "gone";
        QTest::newRow("folder") << ""
                                << "notes" << true << "Notes";
        QTest::newRow("removed folder") << ""
                                        << "old" << true << "old";
        QTest::newRow("no state") << "linear"
                                  << "" << false << "linear";
        QTest::newRow("neither") << ""
                                 << "" << true << "\u2014";
        // The prefix "unknown:" is a marker of this test and not stored data. It tells the test to
        // put the rest into the metadata instead of the folder id.
        QTest::newRow("an id an agent named that names no folder")
            << ""
            << "unknown:My folder" << true << "Unknown folder \u201cMy folder\u201d";
    }

    void scopeNamesTheConnectorElseTheFolder()
    {
        QFETCH(QString, connector);
        QFETCH(QString, root);
        QFETCH(bool, withState);
        QFETCH(QString, expected);
        const CoreState state = auditState();
        AuditEvent event = logAuditEvent("e");
        if (!connector.isEmpty()) {
            event.connectorId = connector.toStdString();
        }
        // Cutting off the eight characters of "unknown:" leaves "My folder", stored as
        // "unknownRootId" with no folder id set. The expected text quotes it and calls it unknown,
        // so it cannot be taken for the name of a configured folder.
        if (root.startsWith(QStringLiteral("unknown:"))) {
            event.metadata =
                JSONValue::Object{{"unknownRootId", JSONValue(root.mid(8).toStdString())}};
        } else if (!root.isEmpty()) {
            event.rootId = root.toStdString();
        }
        QCOMPARE(auditScope(event, withState ? &state : nullptr), expected);
    }

    // The row says what happened to a request, not only whether a step of it went through:
    // asking is not allowing, and a call that stopped waiting is not a refusal of the request.
    void outcomesSayWhatHappened_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("decision");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("asked") << "approval_request_create"
                               << "allowed"
                               << ""
                               << "Asked";
        QTest::newRow("approved") << "approval.approve"
                                  << "allowed"
                                  << ""
                                  << "Approved";
        // The decision stored here is "allowed", because the owner's act of declining went
        // through. The outcome has to come from the action, or a declined request would read as
        // allowed.
        QTest::newRow("declined") << "approval.decline"
                                  << "allowed"
                                  << ""
                                  << "Declined";
        QTest::newRow("expired") << "approval_request_expire"
                                 << "denied"
                                 << ""
                                 << "Expired";
        QTest::newRow("withdrawn") << "approval_request_withdraw"
                                   << "denied"
                                   << ""
                                   << "Withdrawn";
        QTest::newRow("ran") << "tools/call"
                             << "allowed"
                             << ""
                             << "Ran";
        // Allowed, received by the server, and ended without its result: how it ended.
        QTest::newRow("timed out at the server") << "tools/call"
                                                 << "allowed"
                                                 << "core_mcp_timeout"
                                                 << "Timed Out";
        // The code "core_call_withdrawn" has two meanings. On an allowed call it reads
        // "Interrupted", on a denied one, further below, "Withdrawn", so code and decision must be
        // read together.
        QTest::newRow("interrupted at the server") << "tools/call"
                                                   << "allowed"
                                                   << "core_call_withdrawn"
                                                   << "Interrupted";
        QTest::newRow("ended unknown at the server") << "tools/call"
                                                     << "allowed"
                                                     << "core_mcp_unavailable"
                                                     << "Unknown";
        QTest::newRow("still waiting") << "tools/call"
                                       << "denied"
                                       << "core_approval_pending"
                                       << "Waiting";
        QTest::newRow("call declined") << "tools/call"
                                       << "denied"
                                       << "core_approval_declined"
                                       << "Declined";
        QTest::newRow("call withdrawn") << "tools/call"
                                        << "denied"
                                        << "core_call_withdrawn"
                                        << "Withdrawn";
        QTest::newRow("refused") << "tools/call"
                                 << "denied"
                                 << "core_operation_denied"
                                 << "Denied";
        // "Ran" is for a tool call. Another allowed action without a code, such as a profile
        // change, keeps the plain word "Allowed".
        QTest::newRow("owner's change") << "profile.update"
                                        << "allowed"
                                        << ""
                                        << "Allowed";
    }

    // Builds the metadata that goes with each row and then checks the Decision cell and the parts
    // of the Action cell. The operation is stored in the metadata alone, so the approval rows can
    // show "Filesystem Read" only if the cell looks there.
    void outcomesSayWhatHappened()
    {
        QFETCH(QString, action);
        QFETCH(QString, decision);
        QFETCH(QString, code);
        QFETCH(QString, outcome);
        AuditEvent event = logAuditEvent("e", decision.toStdString());
        event.action = action.toStdString();
        JSONValue::Object metadata{{"operationId", JSONValue("filesystem.read")}};
        if (!code.isEmpty()) {
            metadata.emplace("code", JSONValue(code.toStdString()));
        }
        // The core records how a call the server received ended, and says it in words.
        static const std::map<QString, std::string> endings{
            {QStringLiteral("core_mcp_timeout"), "timed_out"},
            {QStringLiteral("core_call_withdrawn"), "interrupted"},
            {QStringLiteral("core_mcp_unavailable"), "unknown"},
        };
        // Both conditions are needed. A denied call with "core_call_withdrawn" is in the map too,
        // but gets no recorded ending, since it was refused and not cut short.
        const bool endedAtServer = decision == QStringLiteral("allowed") && endings.contains(code);
        if (endedAtServer) {
            metadata.emplace("outcome", JSONValue(endings.at(code)));
            metadata.emplace("reason", JSONValue("The server received the call."));
        }
        if (action == QStringLiteral("approval.decline")) {
            metadata.emplace("reason", JSONValue("Not now"));
        }
        event.metadata = metadata;
        event.afterDecode();
        QCOMPARE(auditCellText(event, AuditColumn::decision, nullptr), outcome);
        // The owner's decision names the operation asked for, and the reason shows in the row.
        const QString shown = auditCellText(event, AuditColumn::action, nullptr);
        // The prefix covers the owner's "approval.approve" and "approval.decline" as well as the
        // "approval_request_" actions. All of them must name the operation that was asked for and
        // not the approval step.
        if (action.startsWith(QStringLiteral("approval"))) {
            QVERIFY2(shown.startsWith(QStringLiteral("Filesystem Read")), qPrintable(shown));
        }
        if (action == QStringLiteral("approval.decline")) {
            QVERIFY2(shown.endsWith(QStringLiteral("Not now")), qPrintable(shown));
        }
        if (endedAtServer) {
            QVERIFY2(shown.endsWith(QStringLiteral("The server received the call.")),
                     qPrintable(shown));
        }
    }

    // A local server's tool is named by its real name, never made readable, so two tools that
    // differ in one letter never read alike.
    void serverToolsKeepTheirNames()
    {
        AuditEvent event = logAuditEvent("e", "allowed");
        event.operationId = "mcp.tools.read_fiIe";
        event.afterDecode();
        QCOMPARE(auditCellText(event, AuditColumn::action, nullptr),
                 QStringLiteral("tool \u201C\u2068read_fiIe\u2069\u201D"));
        // A blank at the end of a name is shown as its escape; otherwise this tool would look the
        // same as "read_file". The blanks inside the next name stay as they are.
        event.operationId = "mcp.tools.read_file ";
        event.afterDecode();
        QCOMPARE(auditCellText(event, AuditColumn::action, nullptr),
                 QStringLiteral("tool \u201C\u2068read_file\u27E6U+0020\u27E7\u2069\u201D"));
        // The cell's tooltip names it as the cell does: a name that reads as words is quoted
        // there too, above the reason.
        event.operationId = "mcp.tools.read_file on Github (read-only)";
        event.denialReason = "Declined by the owner.";
        event.afterDecode();
        QCOMPARE(auditCellToolTip(event, AuditColumn::action),
                 QStringLiteral("tool \u201C\u2068read_file on Github (read-only)\u2069\u201D\n"
                                "Declined by the owner."));
    }

    // One event with nearly all fields set, read column by column, then a bare one for the
    // fallbacks. Cells show names while tooltips give the stored value behind them: "Notes"
    // against "notes", "plan.md" against the full resolved path.
    void cellsAndTooltips()
    {
        const CoreState state = auditState();
        AuditEvent event = logAuditEvent("e", "denied");
        event.operationId = "filesystem.read_file";
        event.rootId = "notes";
        event.requestedPath = "plan.md";
        event.resolvedPath = "/home/sam/Notes/plan.md";
        event.accessProfileId = "gone";
        event.denialReason = "<b>outside</b> & root";
        event.bytesReturned = 1500;
        event.bytesWritten = 0;
        event.metadata = JSONValue::Object{{"target_access_profile_id", JSONValue("writer")}};
        event.afterDecode();
        // A fixed locale keeps the time and the byte counts independent of the machine. The
        // expected time is formatted with the same locale for that reason.
        const QLocale locale(QLocale::English, QLocale::UnitedStates);
        QStringList cells;
        QStringList tips;
        for (AuditColumn column : auditColumns) {
            cells.append(auditCellText(event, column, &state, locale));
            tips.append(auditCellToolTip(event, column));
        }
        // The profile "gone" is not in the state and shows its id. Bytes written win over bytes
        // returned even when they are zero, so the last cell reads "0 bytes" and not 1.5 kB.
        // Markup in the reason stays unescaped here; escaping for tooltips is left to the table
        // model.
        QCOMPARE(cells, (QStringList{quorvel::app::ui::formattedTimestamp(event.timestamp, locale),
                                     "Denied", "Filesystem Read File \u00b7 <b>outside</b> & root",
                                     "Notes", "plan.md", "MCP", "mcp-client", "gone", "Writer",
                                     "0 bytes"}));
        QCOMPARE(tips,
                 (QStringList{"", "<b>outside</b> & root",
                              "filesystem.read_file\n<b>outside</b> & root", "notes",
                              "/home/sam/Notes/plan.md", "MCP", "mcp-client", "gone", "writer", ""}));

        AuditEvent bare = logAuditEvent("bare");
        QCOMPARE(auditCellText(bare, AuditColumn::resource, nullptr), QStringLiteral("\u2014"));
        QCOMPARE(auditCellText(bare, AuditColumn::bytes, nullptr), QStringLiteral("\u2014"));
        QCOMPARE(auditCellText(bare, AuditColumn::actingProfile, nullptr),
                 QStringLiteral("\u2014"));
        QCOMPARE(auditCellText(bare, AuditColumn::action, nullptr), QStringLiteral("Tool Call"));
        QCOMPARE(auditCellToolTip(bare, AuditColumn::action), QStringLiteral("tool_call"));
        QCOMPARE(auditCellToolTip(bare, AuditColumn::decision), QString());
        // With no bytes written the returned ones are shown, in steps of a thousand: 1500 becomes
        // "1.5 kB" and 2,000,000 becomes "2.0 MB".
        bare.bytesReturned = 1500;
        QCOMPARE(auditBytesText(bare, locale), QStringLiteral("1.5 kB"));
        bare.bytesReturned = 2'000'000;
        QCOMPARE(auditBytesText(bare, locale), QStringLiteral("2.0 MB"));
    }

    // The row says how a call came in and what an owner's change changed, not only the
    // method's name ("Network Set" for switching the CLI on and for moving an endpoint alike).
    void interfaceAndChangeSayHowAndWhat_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QString>("interfaceText");
        QTest::addColumn<QString>("actionText");
        QTest::addColumn<QString>("actionTip");
        QTest::newRow("an agent over stdio")
            << "mcp" << "tool_call" << "{}" << "MCP" << "Tool Call" << "tool_call";
        QTest::newRow("an agent over HTTP")
            << "mcp" << "tool_call" << R"({"transport":"http"})" << "MCP over HTTP"
            << "Tool Call" << "tool_call";
        // The same metadata as in the row above, but on another interface. The transport must not
        // be added to "CLI".
        QTest::newRow("only MCP names its transport")
            << "cli" << "tool_call" << R"({"transport":"http"})" << "CLI" << "Tool Call"
            << "tool_call";
        QTest::newRow("the CLI switched on")
            << "desktop" << "network.set" << R"({"change":"Allow CLI commands: on"})" << "Desktop"
            << "Network Set \u00b7 Allow CLI commands: on" << "network.set\nAllow CLI commands: on";
        // The order is fixed: operation, change, reason. The cell joins them with a middle dot and
        // the tooltip puts each on a line of its own. The reason comes from the metadata here, as
        // the event has no denial reason.
        QTest::newRow("the endpoint moved, and refused")
            << "desktop" << "network.set"
            << R"({"change":"MCP HTTP endpoint address: 127.0.0.1:8080/mcp","reason":"Busy"})"
            << "Desktop"
            << "Network Set \u00b7 MCP HTTP endpoint address: 127.0.0.1:8080/mcp \u00b7 Busy"
            << "network.set\nMCP HTTP endpoint address: 127.0.0.1:8080/mcp\nBusy";
        // In the raw string the backslash reaches the JSON parser, which turns the sequence into a
        // real control character. The cell and the tooltip must then show its escape and not the
        // character.
        QTest::newRow("a change's words are escaped")
            << "desktop" << "network.set" << R"({"change":"Mobile API: on\u0007"})" << "Desktop"
            << "Network Set \u00b7 Mobile API: on\u27e6U+0007\u27e7"
            << "network.set\nMobile API: on\u27e6U+0007\u27e7";
    }

    void interfaceAndChangeSayHowAndWhat()
    {
        QFETCH(QString, interface);
        QFETCH(QString, action);
        QFETCH(QString, metadata);
        QFETCH(QString, interfaceText);
        QFETCH(QString, actionText);
        QFETCH(QString, actionTip);
        AuditEvent event = logAuditEvent("e", "allowed");
        event.interface = interface.toStdString();
        event.action = action.toStdString();
        event.operationId.reset();
        const auto decoded = JSONValue::fromJson(auditParsed(metadata.toUtf8().constData()));
        // Ends the test before the next line reads through the results: both are empty when the
        // row's text is not a JSON object.
        QVERIFY(decoded && decoded->objectValue());
        event.metadata = *decoded->objectValue();
        event.afterDecode();
        QCOMPARE(auditCellText(event, AuditColumn::interface, nullptr), interfaceText);
        QCOMPARE(auditCellToolTip(event, AuditColumn::interface), interfaceText);
        QCOMPARE(auditCellText(event, AuditColumn::action, nullptr), actionText);
        QCOMPARE(auditCellToolTip(event, AuditColumn::action), actionTip);
    }

    void subtitleCountsTheRowsShown_data()
    {
        QTest::addColumn<int>("shown");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << 0 << "0 events shown";
        QTest::newRow("one") << 1 << "1 event shown";
        QTest::newRow("many") << 250 << "250 events shown";
    }

    void subtitleCountsTheRowsShown()
    {
        QFETCH(int, shown);
        QFETCH(QString, expected);
        QCOMPARE(auditSubtitle(static_cast<std::size_t>(shown)), expected);
    }

    // The JSON is compared as text, because layouts already stored depend on its keys and column
    // ids. Swapping places 0 and 4 exchanges "time" and "resource", so an order lost on the way
    // cannot pass for the default one.
    void columnLayoutRoundTripsByID()
    {
        AuditColumnLayout layout = AuditColumnLayout::defaults();
        std::swap(layout.order[0], layout.order[4]);
        layout.hidden = {AuditColumn::actor, AuditColumn::bytes};
        layout.widths = {{AuditColumn::time, 210}, {AuditColumn::scope, 111}};
        const boost::json::value stored = layout.toJSON();
        QCOMPARE(
            QString::fromStdString(boost::json::serialize(stored)),
            QStringLiteral(R"({"order":["resource","decision","action","scope","time","interface",)"
                           R"("actor","actingProfile","targetProfile","bytes"],"hidden":["actor",)"
                           R"("bytes"],"widths":{"time":210,"scope":111}})"));
        QVERIFY(AuditColumnLayout::fromJSON(&stored) == layout);
    }

    void columnLayoutReadsForgivingly_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QStringList>("hidden");
        QTest::addColumn<QString>("widths");
        const QStringList defaultOrder{"time",          "decision",  "action", "scope",
                                       "resource",      "interface", "actor",  "actingProfile",
                                       "targetProfile", "bytes"};
        QTest::newRow("nothing stored") << "" << defaultOrder << QStringList{} << "";
        QTest::newRow("not an object") << "[1, 2]" << defaultOrder << QStringList{} << "";
        QTest::newRow("order not a list")
            << R"({"order": "time"})" << defaultOrder << QStringList{} << "";
        // One entry of the wrong type discards the whole layout and not just that entry: the
        // hidden "time" is shown again too. The rows for a width in words and a negative width
        // expect the same.
        QTest::newRow("order with a number") << R"({"order": ["bytes", 3], "hidden": ["time"]})"
                                             << defaultOrder << QStringList{} << "";
        QTest::newRow("widths not numbers") << R"({"hidden": ["time"], "widths": {"time": "wide"}})"
                                            << defaultOrder << QStringList{} << "";
        QTest::newRow("negative width") << R"({"hidden": ["time"], "widths": {"time": -5}})"
                                        << defaultOrder << QStringList{} << "";
        // Unknown ids and the second "bytes" are dropped, which leaves bytes, actor. Each missing
        // column then goes in at its default place: time to interface fill 0 to 5 and push bytes
        // to 6, acting profile takes 7 and target profile 8, and actor ends at 9.
        QTest::newRow("unknown ids ignored, missing at their default place")
            << R"({"order": ["bytes", "legacy", "actor", "bytes"], "hidden": ["nope", "scope"]})"
            << QStringList{"time",      "decision", "action",        "scope",         "resource",
                           "interface", "bytes",    "actingProfile", "targetProfile", "actor"}
            << QStringList{"scope"} << "";
        // A table without columns would leave nothing to click, so the first column in order, here
        // "time", is taken out of the hidden ones and the other nine stay hidden. The order names
        // only "actor", which lands at its default place once the rest are filled in.
        QTest::newRow("everything hidden keeps the first shown")
            << R"({"order": ["actor"], "hidden": ["time", "decision", "action", "scope",
                  "resource", "interface", "actor", "actingProfile", "targetProfile", "bytes"]})"
            << defaultOrder
            << QStringList{"decision", "action",        "scope",         "resource", "interface",
                           "actor",    "actingProfile", "targetProfile", "bytes"}
            << "";
        // The stored 20 for "time" is raised to that column's minimum of 135 and 400 for "action"
        // is kept. The width for "bytes" is dropped because that column has a fixed one, and the
        // unknown "zzz" is ignored.
        QTest::newRow("widths held at the minimum, fixed ones kept")
            << R"({"widths": {"time": 20, "action": 400, "bytes": 300, "zzz": 50}})" << defaultOrder
            << QStringList{} << "time=135 action=400";
    }

    void columnLayoutReadsForgivingly()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, order);
        QFETCH(QStringList, hidden);
        QFETCH(QString, widths);
        boost::json::value value;
        if (!stored.isEmpty()) {
            value = auditParsed(stored.toUtf8().constData());
        }
        // An empty text in the table stands for a layout that was never stored, which reaches the
        // reader as a null pointer and not as a JSON null.
        const AuditColumnLayout layout =
            AuditColumnLayout::fromJSON(stored.isEmpty() ? nullptr : &value);
        QStringList orderIDs;
        QStringList hiddenIDs;
        for (AuditColumn column : layout.order) {
            orderIDs.append(QString::fromLatin1(auditColumnSpec(column).id));
            // Hidden columns are collected while walking through the order, so the expected lists
            // follow the columns' places and not the order in which the ids were stored.
            if (layout.hidden.count(column) > 0) {
                hiddenIDs.append(QString::fromLatin1(auditColumnSpec(column).id));
            }
        }
        QStringList widthTexts;
        for (const auto& [column, width] : layout.widths) {
            widthTexts.append(QString::fromLatin1(auditColumnSpec(column).id) + QLatin1Char('=') +
                              QString::number(width));
        }
        QCOMPARE(orderIDs, order);
        QCOMPARE(hiddenIDs, hidden);
        QCOMPARE(widthTexts.join(QLatin1Char(' ')), widths);
        // Holds for each row, including the one that stores 300 for this column: the fixed width
        // is 75 whatever the layout says.
        QCOMPARE(layout.width(AuditColumn::bytes), 75);
    }

    // Goes through the model's life: content set, replaced, renamed by a new state, and emptied.
    // Rows are positions in the shared event list, so the same position must give the same event
    // in each column and role.
    void tableModelServesRowsByPosition()
    {
        AuditTableModel model;
        // Attached before the first content, so it also checks the signals and indexes of the
        // later changes and reports a broken model as a failure of this test.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Two events share an identity: they stay two rows.
        std::vector<AuditEvent> list = filterSample();
        list.push_back(logAuditEvent("e1", "denied"));
        auto events = std::make_shared<std::vector<AuditEvent>>(list);
        auto state = std::make_shared<CoreState>(auditState());
        // Row 0 is the added event at position 5, row 1 the first e1 and row 2 the denied e2. The
        // two rows named e1 differ in their decision, so a lookup by id instead of position would
        // show up below.
        model.setContent(events, state, {5, 0, 1});
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.columnCount(), 10);
        QCOMPARE(model.eventAt(0)->id(), std::string("e1"));
        QCOMPARE(model.eventAt(1)->id(), std::string("e1"));
        QCOMPARE(model.index(0, 1).data(AuditTableModel::decisionRole).toString(),
                 QStringLiteral("denied"));
        QCOMPARE(model.index(1, 1).data(AuditTableModel::decisionRole).toString(),
                 QStringLiteral("allowed"));
        QCOMPARE(model.index(1, static_cast<int>(AuditColumn::actingProfile)).data().toString(),
                 QStringLiteral("Writer"));
        QCOMPARE(model.headerData(8, Qt::Horizontal).toString(), QStringLiteral("Target Profile"));
        // Rows are enabled but not selectable or editable; a view cannot select them through the
        // model.
        QCOMPARE(model.flags(model.index(0, 0)), Qt::ItemFlags(Qt::ItemIsEnabled));
        const auto bytes = static_cast<int>(AuditColumn::bytes);
        QCOMPARE(model.index(0, bytes).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
                 Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));

        // Tooltips are escaped and absent when empty.
        QCOMPARE(model.index(2, 1).data(Qt::ToolTipRole).toString(),
                 quorvel::app::ui::plainToolTip(QStringLiteral("core_operation_denied")));
        // This changes the local list alone. The model still holds the vector copied from it
        // earlier, so the new reason becomes visible only through the new content set below.
        list[1].denialReason = "<b>x</b> & y";
        model.setContent(std::make_shared<std::vector<AuditEvent>>(list), state, {1});
        QCOMPARE(model.index(0, 1).data(Qt::ToolTipRole).toString(),
                 quorvel::app::ui::plainToolTip(QStringLiteral("<b>x</b> & y")));
        // Looks at the escaped characters themselves. The comparison above uses the same helper on
        // both sides and would still pass if the helper stopped escaping.
        QVERIFY(model.index(0, 1)
                    .data(Qt::ToolTipRole)
                    .toString()
                    .contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; y")));
        model.setContent(events, state, {5, 0, 1});
        // An allowed event has no reason to show. The model must give an invalid value and not an
        // empty string, and the same goes for the Time column, which has no tooltip.
        QVERIFY(!model.index(1, 1).data(Qt::ToolTipRole).isValid());
        QVERIFY(!model.index(0, 0).data(Qt::ToolTipRole).isValid());

        // A new state renames without moving rows.
        auto renamed = std::make_shared<CoreState>(auditState());
        renamed->accessProfiles[0].name = "Author";
        // Only the state is replaced. Row 1 must still be the first e1, now with its acting
        // profile shown as "Author", so names are looked up when asked for and not kept from
        // before.
        model.setState(renamed);
        QCOMPARE(model.index(1, static_cast<int>(AuditColumn::actingProfile)).data().toString(),
                 QStringLiteral("Author"));

        // With no events the position 0 points at nothing. The model must report no rows instead
        // of following it, and the empty row list below gives none even though events are there.
        model.setContent(nullptr, nullptr, {0});
        QCOMPARE(model.rowCount(), 0);
        model.setContent(events, state, {});
        QCOMPARE(model.rowCount(), 0);
    }
};

QUORVEL_QTEST_SUITE(AuditLogTest)

#include "test_audit_log.moc"
