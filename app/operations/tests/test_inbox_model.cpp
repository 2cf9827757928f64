/*
 * Checks the plain functions that decide what the inbox lists and how it words it. The selection
 * functions take a state pointer, which may be null, and a set of filters; the tests build small
 * states in memory and compare the ids, their order and the subtitle. The remaining tests cover
 * the text helpers for authors and relations and the rule for which addresses may become links.
 * Nothing here needs a widget, a running core or a shared fixture.
 */
#include "app/operations/InboxModel.h"

#include "app/tests/support/QtTestSuites.h"

#include <QTest>

using namespace quorvel::app::operations;
using quorvel::core_client::AccessProfile;
using quorvel::core_client::ApprovalRequest;
using quorvel::core_client::CoreState;
using quorvel::core_client::StatusUpdate;
using quorvel::core_client::StatusUpdateRelation;

// Lets both enums serve as test data columns, which QtTest handles by metatype. The macro
// specialises a Qt template, so it stands outside any namespace and before the first use.
Q_DECLARE_METATYPE(quorvel::app::operations::InboxKind)
Q_DECLARE_METATYPE(quorvel::app::operations::InboxActivity)

namespace {

// Sets only the id and the two fields the filters look at, status and profile; everything else
// keeps its default.
ApprovalRequest approval(std::string id, std::string status, std::string profile)
{
    ApprovalRequest request;
    request.id = std::move(id);
    request.status = std::move(status);
    request.accessProfileId = std::move(profile);
    return request;
}

// An update counts as read when readAt has a value and as unread when it is absent, so the date
// itself does not matter to these tests.
StatusUpdate statusUpdate(std::string id, bool read, std::string profile)
{
    StatusUpdate update;
    update.id = std::move(id);
    update.accessProfileId = std::move(profile);
    if (read) {
        update.readAt = "2026-01-01T00:00:00Z";
    }
    return update;
}

// Profiles p1 and p2; approvals a1 pending (p1), a2 awaiting_upload (p1), a3 declined (p2),
// a4 pending under a profile that is gone; updates u1 unread (p1), u2 read (p1), u3 unread (p2).
CoreState mixedState()
{
    CoreState state;
    AccessProfile first;
    first.id = "p1";
    first.name = "First";
    AccessProfile second;
    second.id = "p2";
    second.name = "Second";
    state.accessProfiles = {first, second};
    state.approvals = {approval("a1", "pending", "p1"), approval("a2", "awaiting_upload", "p1"),
                       approval("a3", "declined", "p2"), approval("a4", "pending", "gone")};
    state.statusUpdates = {statusUpdate("u1", false, "p1"), statusUpdate("u2", true, "p1"),
                           statusUpdate("u3", false, "p2")};
    return state;
}

// Works for approvals and updates alike, since both have an id. The order is kept, so comparing
// the lists also checks that the selection follows the state's order.
template <typename Record> QStringList idsOf(const std::vector<const Record*>& records)
{
    QStringList ids;
    for (const Record* record : records) {
        ids.append(QString::fromStdString(record->id));
    }
    return ids;
}

} // namespace

class InboxModelTest final : public QObject
{
    Q_OBJECT

private slots:
    void selection_data()
    {
        QTest::addColumn<InboxKind>("kind");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<InboxActivity>("activity");
        QTest::addColumn<QStringList>("approvals");
        QTest::addColumn<QStringList>("updates");
        QTest::addColumn<QString>("subtitle");

        // Attention keeps pending approvals and unread updates. Of four approvals, a2 awaits an
        // upload and a3 is declined, which leaves a1 and a4; of three updates, u2 is read, which
        // leaves u1 and u3.
        QTest::newRow("defaults: pending and unread, state order")
            << InboxKind::all << "all" << InboxActivity::attention << QStringList{"a1", "a4"}
            << QStringList{"u1", "u3"} << "2 approvals and 2 status updates";
        QTest::newRow("all activity")
            << InboxKind::all << "all" << InboxActivity::all << QStringList{"a1", "a2", "a3", "a4"}
            << QStringList{"u1", "u2", "u3"} << "4 approvals and 3 status updates";
        QTest::newRow("one profile, attention")
            << InboxKind::all << "p1" << InboxActivity::attention << QStringList{"a1"}
            << QStringList{"u1"} << "1 approval and 1 status update";
        QTest::newRow("one profile, all activity")
            << InboxKind::all << "p1" << InboxActivity::all << QStringList{"a1", "a2"}
            << QStringList{"u1", "u2"} << "2 approvals and 2 status updates";
        // With one kind chosen the other list is empty and the subtitle leaves it out. The word
        // "pending" appears only under attention; with all activity the count stands alone.
        QTest::newRow("approvals only, singular")
            << InboxKind::approvals << "p1" << InboxActivity::attention << QStringList{"a1"}
            << QStringList{} << "1 pending approval";
        // The only approval of p2 is a3, which is declined, so nothing is left, and zero takes the
        // plural.
        QTest::newRow("approvals only, none")
            << InboxKind::approvals << "p2" << InboxActivity::attention << QStringList{}
            << QStringList{} << "0 pending approvals";
        QTest::newRow("approvals, all activity")
            << InboxKind::approvals << "all" << InboxActivity::all
            << QStringList{"a1", "a2", "a3", "a4"} << QStringList{} << "4 approvals";
        QTest::newRow("updates only, plural")
            << InboxKind::updates << "all" << InboxActivity::attention << QStringList{}
            << QStringList{"u1", "u3"} << "2 unread updates";
        QTest::newRow("updates, all activity, singular")
            << InboxKind::updates << "p2" << InboxActivity::all << QStringList{}
            << QStringList{"u3"} << "1 update";
        // The record a4 names a profile missing from the state. It is still listed under "all", as
        // the rows above show, and under its own id, but not under p1 or p2.
        QTest::newRow("a profile that is gone matches only its own id")
            << InboxKind::approvals << "gone" << InboxActivity::all << QStringList{"a4"}
            << QStringList{} << "1 approval";
    }

    void selection()
    {
        QFETCH(InboxKind, kind);
        QFETCH(QString, profile);
        QFETCH(InboxActivity, activity);
        QFETCH(QStringList, approvals);
        QFETCH(QStringList, updates);
        QFETCH(QString, subtitle);

        const CoreState state = mixedState();
        const InboxFilters filters{kind, profile, activity};
        // The lists and the subtitle are computed separately from the same state and filters, so a
        // rule changed in one of them alone shows up here.
        QCOMPARE(idsOf(inboxApprovals(&state, filters)), approvals);
        QCOMPARE(idsOf(inboxUpdates(&state, filters)), updates);
        QCOMPARE(inboxSubtitle(&state, filters), subtitle);
    }

    // A null state gives empty results, and the subtitle still reads as a full phrase with zeros.
    void withoutStateEverythingIsEmpty()
    {
        const InboxFilters filters;
        QVERIFY(inboxApprovals(nullptr, filters).empty());
        QVERIFY(inboxUpdates(nullptr, filters).empty());
        QCOMPARE(inboxSubtitle(nullptr, filters),
                 QStringLiteral("0 approvals and 0 status updates"));
        QVERIFY(inboxUnreadUpdateIDs(nullptr, filters).isEmpty());
    }

    // Uses 120 matching updates, so a limit below that on the number of ids returned would fail
    // the comparison.
    void bulkIdsCoverTheWholeFilteredList()
    {
        CoreState state;
        QStringList expected;
        for (int index = 0; index < 120; ++index) {
            const std::string id = "u" + std::to_string(index);
            state.statusUpdates.push_back(statusUpdate(id, false, "p1"));
            expected.append(QString::fromStdString(id));
        }
        // Unread as well, but under another profile, so the profile filter has to keep it out of
        // the ids.
        state.statusUpdates.push_back(statusUpdate("other", false, "p2"));
        InboxFilters filters;
        filters.profileID = QStringLiteral("p1");
        QCOMPARE(inboxUnreadUpdateIDs(&state, filters), expected);
        // All activity would list read updates too, yet the ids must still cover unread ones only.
        // With u0 now read, 119 remain, from u1 to u119.
        filters.activity = InboxActivity::all;
        state.statusUpdates[0].readAt = "2026-01-01T00:00:00Z";
        expected.removeFirst();
        QCOMPARE(inboxUnreadUpdateIDs(&state, filters), expected);
        // Showing approvals alone hides the updates, so there are no ids to mark.
        filters.kind = InboxKind::approvals;
        QVERIFY(inboxUnreadUpdateIDs(&state, filters).isEmpty());
    }

    // Each row takes away one more source of the name: first the agent label, then the context
    // label, until only the actor is left. An empty cell means the label is not set.
    void author_data()
    {
        QTest::addColumn<QString>("agentLabel");
        QTest::addColumn<QString>("contextLabel");
        QTest::addColumn<QString>("author");

        QTest::newRow("agent label first") << "Claude Desk"
                                           << "Release"
                                           << "Claude Desk";
        QTest::newRow("context label next") << ""
                                            << "Release"
                                            << "Release";
        QTest::newRow("actor last") << ""
                                    << ""
                                    << "MCP client";
    }

    void author()
    {
        QFETCH(QString, agentLabel);
        QFETCH(QString, contextLabel);
        QFETCH(QString, author);

        StatusUpdate update;
        update.actor = "mcp-client";
        update.interface = "mcp";
        // Assigned only when there is text, so that an empty cell leaves the optional without a
        // value instead of holding an empty string.
        if (!agentLabel.isEmpty()) {
            update.agentLabel = agentLabel.toStdString();
        }
        if (!contextLabel.isEmpty()) {
            update.contextLabel = contextLabel.toStdString();
        }
        QCOMPARE(statusUpdateAuthor(update), author);
    }

    // Removes one field at a time to walk the fallback order: label, then id, then system, and at
    // last the type, made readable as "Pull Request".
    void relationTexts()
    {
        StatusUpdateRelation relation{"pull_request", "42", "Fix", "https://x", "github"};
        QCOMPARE(relationText(relation), QStringLiteral("Fix"));
        relation.label.reset();
        QCOMPARE(relationText(relation), QStringLiteral("42"));
        relation.id.reset();
        QCOMPARE(relationText(relation), QStringLiteral("github"));
        relation.system.reset();
        QCOMPARE(relationText(relation), QStringLiteral("Pull Request"));

        // No relations gives no text at all, not "0 relations".
        QCOMPARE(relationCountText(0), QString());
        QCOMPARE(relationCountText(1), QStringLiteral("1 relation"));
        QCOMPARE(relationCountText(3), QStringLiteral("3 relations"));
    }

    // Only http and https addresses with a host and no user info give a link. The expected value
    // is the host alone, without path or query.
    void safeLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host"); // empty: no link

        // The scheme is matched whatever its case, and the host comes back in lower case.
        QTest::newRow("https in capitals") << "HTTPS://Example.com/s"
                                           << "example.com";
        QTest::newRow("http") << "http://example.org/x?y=1"
                              << "example.org";
        // The two escaped bytes are UTF-8 for the Cyrillic letter U+0430, which looks like a Latin
        // a. The host is returned in its ASCII (Punycode) form, so the difference can be seen.
        QTest::newRow("look-alike host in ASCII")
            << QString::fromUtf8("https://\xd0\xb0pple.com/") << "xn--pple-43d.com";
        QTest::newRow("file") << "file:///etc/passwd"
                              << "";
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "";
        QTest::newRow("mailto") << "mailto:a@example.com"
                                << "";
        QTest::newRow("no host") << "https:///path"
                                 << "";
        // Text before the @ can be mistaken for the host, so an address with user info gives no
        // link, with a password or without.
        QTest::newRow("user info") << "https://user:pw@example.com/"
                                   << "";
        QTest::newRow("user only") << "https://user@example.com/"
                                   << "";
        QTest::newRow("not an address") << "::::"
                                        << "";
    }

    void safeLinks()
    {
        QFETCH(QString, url);
        QFETCH(QString, host);

        const auto found = safeLinkHost(url.toStdString());
        // No link becomes an empty string here, to match the empty cells of the table.
        QCOMPARE(found.value_or(QString()), host);
        // An update or relation may have no address at all, and that gives no link either.
        QVERIFY(!safeLinkHost(std::nullopt));
    }
};

QUORVEL_QTEST_GUILESS_SUITE(InboxModelTest)

#include "test_inbox_model.moc"
