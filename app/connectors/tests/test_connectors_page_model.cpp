/*
 * Tests the connectors page's logic without widgets: how a state is sorted into groups of cards,
 * and how the model reacts to a sequence of events. Listings and model fields are flattened into
 * short strings, so a table row can state a whole outcome and a mismatch prints readably. The
 * sequence test is a small interpreter: it reads steps from a row, calls the matching model method
 * for each, and compares the final summary. A counter replaces random ids, which makes the ids in
 * the expected strings predictable.
 */
#include "app/connectors/ConnectorsPageModel.h"

#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app::connectors;
using quorvel::core_client::Connector;
using quorvel::core_client::CoreState;

namespace {

// Builds a connector as if it had come from the core. An empty category leaves displayCategory
// unset, which is a different case from naming one.
Connector pageConnectorOf(const QString& id, const QString& manifestID,
                          const QString& category = {})
{
    Connector connector;
    connector.id = id.toStdString();
    connector.name = id.toStdString();
    connector.manifestId = manifestID.toStdString();
    if (!category.isEmpty()) {
        connector.displayCategory = category.toStdString();
    }
    // Called by hand because no decoding takes place here, and last, so that it sees the fields
    // set above.
    connector.afterDecode();
    return connector;
}

// Every group in both categories: services, online and local custom APIs, SSH and MCP on both
// sides, PostgreSQL, and the Apple kinds, interleaved so that state order shows.
CoreState fixtureState(bool onlineCustom = true)
{
    CoreState state;
    state.connectors = {
        pageConnectorOf("mcp-on", "mcp-server"),
        pageConnectorOf("slack", "slack-web-api"),
        pageConnectorOf("cust-local", "acme-crm", "localApps"),
        pageConnectorOf("ssh-on", "ssh"),
        pageConnectorOf("rem-1", "apple-reminders-eventkit"),
        pageConnectorOf("fm-2", "fastmail-jmap"),
        pageConnectorOf("cal-1", "apple-calendar-eventkit"),
        pageConnectorOf("mcp-local", "mcp-server", "localApps"),
        pageConnectorOf("pg", "postgresql"),
        pageConnectorOf("fm-1", "fastmail-jmap"),
        pageConnectorOf("lin", "linear-graphql"),
        pageConnectorOf("ssh-local", "ssh", "localApps"),
        pageConnectorOf("gm", "gmail-rest"),
        pageConnectorOf("cal-2", "apple-calendar-eventkit"),
    };
    if (onlineCustom) {
        // cust-b goes in before cust-a, so a listing sorted by name would not match the expected
        // order. It also has no category of its own, while cust-a names "online"; both must be
        // listed there.
        state.connectors.push_back(pageConnectorOf("cust-b", "zeta-api"));
        state.connectors.push_back(pageConnectorOf("cust-a", "acme-crm", "online"));
    }
    return state;
}

QString kindName(ConnectorCardKind kind)
{
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later.
    switch (kind) {
    case ConnectorCardKind::fastmail:
        return "fastmail";
    case ConnectorCardKind::linear:
        return "linear";
    case ConnectorCardKind::gmail:
        return "gmail";
    case ConnectorCardKind::slack:
        return "slack";
    case ConnectorCardKind::appleCalendar:
        return "calendar";
    case ConnectorCardKind::appleReminders:
        return "reminders";
    case ConnectorCardKind::mcp:
        return "mcp";
    case ConnectorCardKind::postgresql:
        return "postgresql";
    case ConnectorCardKind::ssh:
        return "ssh";
    case ConnectorCardKind::custom:
        return "custom";
    }
    return {};
}

// Writes each card as kind:id with a star after the kind of a pending one, such as
// "calendar*:new-id". An empty list gives an empty string, which is how the tables state an empty
// group.
QString entries(const std::vector<ListedCard>& cards)
{
    QStringList parts;
    for (const ListedCard& card : cards) {
        parts.append(kindName(card.kind) + (card.pending ? "*" : "") + ":" + card.connectorID);
    }
    return parts.join(' ');
}

// A dash marks an absent value, so it cannot be confused with an empty string.
QString text(const std::optional<QString>& value)
{
    return value.value_or("-");
}

// The model's fields in one line, for comparing the outcome of a sequence.
QString summary(const ConnectorsPageModel& model)
{
    QString ssh = "-";
    if (const auto& item = model.newSSHConnection()) {
        ssh = item->id + "@" + item->category;
    }
    QString mcp = "-";
    if (const auto& item = model.newMCPConnection()) {
        // The profile follows a slash, as in "@online/p1"; the SSH item above has no such part.
        mcp = item->id + "@" + item->category + "/" + item->profileID;
    }
    // The order and spacing of these parts are fixed by the expected strings in sequences_data(),
    // so a change here means changing the rows too.
    return QStringList{
        "category=" + rawValue(model.category()),
        "pending=" + text(model.pendingManifestID()) + "/" + text(model.pendingConnectorID()),
        "ssh=" + ssh,
        "mcp=" + mcp,
        "created=" + text(model.createdMCPID()),
        "reveal=" + text(model.pendingMCPRevealID()),
        "chooser=" + QString(model.showingChooser() ? "open" : "closed"),
        "chosen=" + QString(model.chosenSetup() ? "yes" : "no"),
    }
        .join(' ');
}

} // namespace

class TestConnectorsPageModel final : public QObject
{
    Q_OBJECT

private slots:
    void listing_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("pending"); // manifest id, or empty
        QTest::addColumn<bool>("withState");
        QTest::addColumn<bool>("onlineCustom");
        QTest::addColumn<QString>("cards");
        QTest::addColumn<QString>("customAPIs");
        QTest::addColumn<QString>("connections");
        QTest::addColumn<bool>("folders");

        // Groups have their own order of kinds, and state order counts within a kind: fm-2
        // precedes fm-1 as in the fixture, while mcp-on comes last although it is first in the
        // state.
        QTest::newRow("online") << "online"
                                << "" << true << true
                                << "fastmail:fm-2 fastmail:fm-1 linear:lin gmail:gm slack:slack"
                                << "custom:cust-b custom:cust-a"
                                << "ssh:ssh-on postgresql:pg mcp:mcp-on" << false;
        QTest::newRow("online, no online custom API")
            << "online"
            << "" << true << false << "fastmail:fm-2 fastmail:fm-1 linear:lin gmail:gm slack:slack"
            << ""
            << "ssh:ssh-on postgresql:pg mcp:mcp-on" << false;
        // The custom API stands among the cards here and its separate group is empty, unlike the
        // online category.
        QTest::newRow("local apps")
            << "localApps"
            << "" << true << true
            << "calendar:cal-1 calendar:cal-2 custom:cust-local reminders:rem-1"
            << ""
            << "ssh:ssh-local mcp:mcp-local" << false;
        // The pending card follows the saved cards of its own kind and comes before the next kind.
        QTest::newRow("local apps, pending calendar")
            << "localApps"
            << "apple-calendar-eventkit" << true << true
            << "calendar:cal-1 calendar:cal-2 calendar*:new-id custom:cust-local reminders:rem-1"
            << ""
            << "ssh:ssh-local mcp:mcp-local" << false;
        QTest::newRow("local apps, pending reminders")
            << "localApps"
            << "apple-reminders-eventkit" << true << true
            << "calendar:cal-1 calendar:cal-2 custom:cust-local reminders:rem-1 reminders*:new-id"
            << ""
            << "ssh:ssh-local mcp:mcp-local" << false;
        // A pending manifest is passed on purpose: the folders category must not show its card.
        QTest::newRow("folders hold only the panel")
            << "folders"
            << "apple-calendar-eventkit" << true << true << ""
            << ""
            << "" << true;
        QTest::newRow("no state") << "localApps"
                                  << "" << false << true << ""
                                  << ""
                                  << "" << false;
        // The pending card is built from the two ids passed in, so it does not depend on a loaded
        // state.
        QTest::newRow("no state, pending card stays")
            << "localApps"
            << "apple-reminders-eventkit" << false << true << "reminders*:new-id"
            << ""
            << "" << false;
    }

    void listing()
    {
        QFETCH(QString, category);
        QFETCH(QString, pending);
        QFETCH(bool, withState);
        QFETCH(bool, onlineCustom);
        const CoreState state = fixtureState(onlineCustom);
        // The manifest id and the connector id are either both set or both absent, as for a real
        // pending card.
        const std::optional<QString> pendingManifest =
            pending.isEmpty() ? std::nullopt : std::optional<QString>(pending);
        const std::optional<QString> pendingID =
            pending.isEmpty() ? std::nullopt : std::optional<QString>("new-id");
        // A null state stands for one that has not been loaded. The category is dereferenced
        // unchecked, so a row must use a name that connectorCategory() knows.
        const ConnectorListing listing = connectorListing(
            withState ? &state : nullptr, *connectorCategory(category), pendingManifest, pendingID);
        QTEST(entries(listing.cards), "cards");
        QTEST(entries(listing.customAPIs), "customAPIs");
        QTEST(entries(listing.connections), "connections");
        QTEST(listing.showsFolders, "folders");
    }

    void pendingCardKey()
    {
        // Pending cards share one fixed key whatever their id, while a saved card's key is its
        // connector id.
        QCOMPARE((ListedCard{ConnectorCardKind::appleCalendar, "apple-calendar-1", true}).key(),
                 QString("pending-connection"));
        QCOMPARE((ListedCard{ConnectorCardKind::mcp, "mcp-1", false}).key(), QString("mcp-1"));
        // The identity that keeps a card tells apart what the key alone does not.
        const ListedCard pending{ConnectorCardKind::appleCalendar, "apple-calendar-1", true};
        QVERIFY(
            pending.identity() !=
            (ListedCard{ConnectorCardKind::appleCalendar, "apple-calendar-2", true}).identity());
        // A saved connector may itself have the id "pending-connection". Its key would then equal
        // that of a pending card, so the identity has to tell the two apart.
        QVERIFY(pending.identity() !=
                (ListedCard{ConnectorCardKind::custom, "pending-connection", false}).identity());
        // Same id and both pending, so the kind alone must make the difference.
        QVERIFY(
            pending.identity() !=
            (ListedCard{ConnectorCardKind::appleReminders, "apple-calendar-1", true}).identity());
    }

    // Steps, separated by ";":
    //   profile P | profile none       the selected profile as observed
    //   state | state +ID:MANIFEST[:CATEGORY]   observe the state (after adding a connector)
    //   category C                     the owner picks a category
    //   add                            "Add connection"
    //   choose ssh|mcp|calendar|reminders
    //   dismiss                        the chooser closed (the choice is applied)
    //   saved                          the new MCP sheet saved its connection
    //   cancel                         the pending card's cancel
    //   sshClosed | mcpClosed          the sheet closed itself
    void sequences_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("expected");

        // What the summary shows after the category when nothing is open, pending or waiting; rows
        // that end in a full reset append it to their category.
        const QString idle = "pending=-/- ssh=- mcp=- created=- reveal=- chooser=closed chosen=no";
        // The first id drawn is 01BCDEF0-..., and the model puts the prefix before its lower-case
        // form.
        QTest::newRow("SSH choice keeps the category")
            << "category localApps; add; choose ssh; dismiss"
            << "category=localApps pending=-/- ssh=ssh-01bcdef0-1111-2222-3333-444455556666@"
               "localApps mcp=- created=- reveal=- chooser=closed chosen=no";
        // The p1 at the end is the profile that sequences() selects before the first step.
        QTest::newRow("MCP choice carries category and profile")
            << "add; choose mcp; dismiss"
            << "category=online pending=-/- ssh=- "
               "mcp=mcp-01bcdef0-1111-2222-3333-444455556666@online/p1 created=- reveal=- "
               "chooser=closed chosen=no";
        // Each choice draws a new id, so the surviving card carries 02. A pending card's id uses
        // just the first eight characters of the drawn one.
        QTest::newRow("two calendar choices leave one pending card")
            << "category localApps; add; choose calendar; dismiss; add; choose reminders; dismiss"
            << "category=localApps pending=apple-reminders-eventkit/apple-reminders-02bcdef0 "
               "ssh=- mcp=- created=- reveal=- chooser=closed chosen=no";
        // The choice is remembered until the chooser closes, so a profile change in between must
        // discard it or the sheet would open for the wrong profile.
        QTest::newRow("choose, change profile, dismiss creates nothing")
            << "add; choose ssh; profile p2; dismiss"
            << "category=online " + idle;
        QTest::newRow("a profile change closes an open chooser") << "add; profile p2"
                                                                 << "category=online " + idle;
        // Observing p1 a second time is not a change, so the reset tied to profile changes must
        // not run.
        QTest::newRow("profile observed again changes nothing")
            << "category localApps; add; choose calendar; dismiss; profile p1"
            << "category=localApps pending=apple-calendar-eventkit/apple-calendar-01bcdef0 "
               "ssh=- mcp=- created=- reveal=- chooser=closed chosen=no";
        QTest::newRow("close reports no choice") << "add; dismiss"
                                                 << "category=online " + idle;
        QTest::newRow("a category change cancels the pending card")
            << "category localApps; add; choose calendar; dismiss; category online"
            << "category=online " + idle;
        // At the moment of the change an SSH sheet and a second chooser are both open, and both
        // have to go.
        QTest::newRow("a category change closes the sheets and the chooser")
            << "add; choose ssh; dismiss; add; category localApps"
            << "category=localApps " + idle;
        QTest::newRow("the same category again keeps the pending card")
            << "category localApps; add; choose reminders; dismiss; category localApps"
            << "category=localApps pending=apple-reminders-eventkit/apple-reminders-01bcdef0 "
               "ssh=- mcp=- created=- reveal=- chooser=closed chosen=no";
        // The added connector has the very id given to the pending card, which marks it as the
        // saved form of that card.
        QTest::newRow("the pending id arriving ends the pending card")
            << "category localApps; add; choose calendar; dismiss; "
               "state +apple-calendar-01bcdef0:apple-calendar-eventkit"
            << "category=localApps " + idle;
        QTest::newRow("another connector arriving keeps the pending card")
            << "category localApps; add; choose calendar; dismiss; state +other:ssh"
            << "category=localApps pending=apple-calendar-eventkit/apple-calendar-01bcdef0 "
               "ssh=- mcp=- created=- reveal=- chooser=closed chosen=no";
        // The connector is already in the state when the save is reported, so the reveal happens
        // at once: the category switches and "created" is set, with nothing left in "reveal".
        QTest::newRow("MCP saved in the other category switches and expands")
            << "add; choose mcp; dismiss; "
               "state +mcp-01bcdef0-1111-2222-3333-444455556666:mcp-server:localApps; saved"
            << "category=localApps pending=-/- ssh=- mcp=- "
               "created=mcp-01bcdef0-1111-2222-3333-444455556666 reveal=- chooser=closed "
               "chosen=no";
        QTest::newRow("MCP saved in the same category only expands")
            << "add; choose mcp; dismiss; "
               "state +mcp-01bcdef0-1111-2222-3333-444455556666:mcp-server; saved"
            << "category=online pending=-/- ssh=- mcp=- "
               "created=mcp-01bcdef0-1111-2222-3333-444455556666 reveal=- chooser=closed "
               "chosen=no";
        // The save comes first, so the id waits in "reveal". The bare state step changes no ids
        // and must leave it waiting; the next one brings the connector and completes the reveal.
        QTest::newRow("MCP saved before it is in the state waits for it")
            << "add; choose mcp; dismiss; saved; state; "
               "state +mcp-01bcdef0-1111-2222-3333-444455556666:mcp-server:localApps"
            << "category=localApps pending=-/- ssh=- mcp=- "
               "created=mcp-01bcdef0-1111-2222-3333-444455556666 reveal=- chooser=closed "
               "chosen=no";
        // An unrelated arrival must not use up the waiting id, so it is still there at the end and
        // the category has not moved.
        QTest::newRow("MCP that never arrives is not revealed")
            << "add; choose mcp; dismiss; saved; state +other:ssh"
            << "category=online pending=-/- ssh=- mcp=- created=- "
               "reveal=mcp-01bcdef0-1111-2222-3333-444455556666 chooser=closed chosen=no";
        // The second add drops the waiting id. When the connector arrives afterwards, the page
        // stays online although the connector belongs to Local apps.
        QTest::newRow("Add connection cancels a waiting reveal")
            << "add; choose mcp; dismiss; saved; add; dismiss; "
               "state +mcp-01bcdef0-1111-2222-3333-444455556666:mcp-server:localApps"
            << "category=online " + idle;
        QTest::newRow("a profile change forgets the created MCP connection")
            << "add; choose mcp; dismiss; "
               "state +mcp-01bcdef0-1111-2222-3333-444455556666:mcp-server; saved; profile p2"
            << "category=online " + idle;
        QTest::newRow("a sheet closing itself clears its item")
            << "add; choose ssh; dismiss; sshClosed"
            << "category=online " + idle;
        QTest::newRow("cancel ends the pending card")
            << "category localApps; add; choose reminders; dismiss; cancel"
            << "category=localApps " + idle;
        // The chooser opens while p1 is selected and the profile then disappears, so the choice
        // has no profile to be applied to.
        QTest::newRow("no profile: a choice is dropped") << "add; profile none; choose ssh; dismiss"
                                                         << "category=online " + idle;
    }

    void sequences()
    {
        QFETCH(QString, steps);
        int uuids = 0;
        ConnectorsPageModel model([&uuids] {
            // Pads the counter to two digits, so the first id starts with 01BCDEF0 and the second
            // with 02BCDEF0. The letters are upper case to show that the model lowers them. The
            // character after %1 must not be a digit, or arg() would read it as part of the
            // marker.
            return QString("%1BCDEF0-1111-2222-3333-444455556666").arg(++uuids, 2, 10, QChar('0'));
        });
        CoreState state = fixtureState();
        std::optional<QString> profile = "p1";
        // Both observations come before the steps, so that a row starts from a known profile and
        // id list and later ones count as changes or repeats against these.
        model.observeSelectedProfile(profile);
        model.observeConnectors(&state);

        for (const QString& rawStep : steps.split(';')) {
            const QStringList words = rawStep.trimmed().split(' ');
            const QString& verb = words.front();
            // value() gives an empty string for a step without an argument, where indexing would
            // be out of range.
            const QString argument = words.value(1);
            if (verb == "profile") {
                // The local copy is updated with the model because the add and dismiss steps pass
                // it on, as the owner of the page would.
                profile = argument == "none" ? std::nullopt : std::optional<QString>(argument);
                model.observeSelectedProfile(profile);
            } else if (verb == "state") {
                if (argument.startsWith('+')) {
                    const QStringList parts = argument.mid(1).split(':');
                    // Added connectors stay in the state for the rest of the row. A missing third
                    // part gives an empty category, which pageConnectorOf() leaves unset.
                    state.connectors.push_back(pageConnectorOf(parts[0], parts[1], parts.value(2)));
                }
                model.observeConnectors(&state);
            } else if (verb == "category") {
                model.setCategory(*connectorCategory(argument));
            } else if (verb == "add") {
                // Adding needs a selected profile, so a row that adds after "profile none" fails
                // here instead of dereferencing an empty optional.
                QVERIFY(profile);
                model.addConnection(*profile);
            } else if (verb == "choose") {
                const std::map<QString, ConnectionSetupChoice> choices{
                    {"ssh", ConnectionSetupChoice::ssh},
                    {"mcp", ConnectionSetupChoice::mcp},
                    {"calendar", ConnectionSetupChoice::calendar},
                    {"reminders", ConnectionSetupChoice::reminders}};
                // at() throws for a name that is not in the map, so a mistyped choice cannot pass
                // unnoticed.
                model.choose(choices.at(argument));
            } else if (verb == "dismiss") {
                // Stands for the chooser having closed. The profile passed is the one selected
                // now, which may differ from the one in force when the chooser was opened.
                model.applySetupChoice(profile);
            } else if (verb == "saved") {
                model.newMCPConnectionSaved(&state);
            } else if (verb == "cancel") {
                model.cancelPending();
            } else if (verb == "sshClosed") {
                // Reports the id of the sheet that is open at this point; with none open, a
                // default item's id is sent.
                model.sshSheetClosed(model.newSSHConnection().value_or(NewSSHConnection{}).id);
            } else if (verb == "mcpClosed") {
                model.mcpSheetClosed(model.newMCPConnection().value_or(NewMCPConnection{}).id);
            } else {
                // Stops the row at an unknown verb, since a skipped step could let a misspelt row
                // pass.
                QFAIL(qPrintable("unknown step " + rawStep));
            }
        }
        QTEST(summary(model), "expected");
    }

    // Resets follow the id list, not every install: an install that keeps the ids keeps the
    // pending card even though its connector is now in another category.
    void sameIDsDoNothing()
    {
        // One fixed id is enough because a single pending card is made; its first eight
        // characters, in lower case, end the id expected below.
        ConnectorsPageModel model([] { return QString("ABCDEF01-0000-0000-0000-000000000000"); });
        CoreState state = fixtureState();
        model.observeSelectedProfile(QString("p1"));
        model.observeConnectors(&state);
        // The category comes first, because changing it afterwards would cancel the pending card.
        model.setCategory(ConnectorCategory::localApps);
        model.prepareNewInstance("apple-calendar-eventkit", "apple-calendar");
        QCOMPARE(text(model.pendingConnectorID()), QString("apple-calendar-abcdef01"));
        // A changed name makes the connector differ while the list of ids stays the same.
        state.connectors.front().name = "renamed";
        model.observeConnectors(&state);
        QCOMPARE(text(model.pendingConnectorID()), QString("apple-calendar-abcdef01"));
        // Losing the state altogether must not end the pending card either.
        model.observeConnectors(nullptr);
        QCOMPARE(text(model.pendingConnectorID()), QString("apple-calendar-abcdef01"));
    }
};

// The tests create no widgets, so the guiless form of the suite is enough.
QUORVEL_QTEST_GUILESS_SUITE(TestConnectorsPageModel)
#include "test_connectors_page_model.moc"
