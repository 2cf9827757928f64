/*
 * Turns a state and the inbox's filters into what the page shows. inboxApprovals() and
 * inboxUpdates() do the filtering, and the subtitle and unread ids are worked out from their
 * results, so texts, cards and the bulk action agree on what passes. Both lists hold pointers into
 * the state's own vectors, so the state must outlive them. A null state gives empty lists and zero
 * counts. The remaining functions derive single texts, most of them by falling back from one field
 * to the next.
 */
#include "app/operations/InboxModel.h"

#include <QUrl>

#include "app/model/ExternalLinks.h"
#include "app/ui/DisplayHelpers.h"

namespace quorvel::app::operations {

namespace {

// The value for all profiles passes every record, also one whose profile is not in the picker; any
// other value must equal the record's profile id exactly.
bool inboxProfileMatches(const InboxFilters& filters, const std::string& profileID)
{
    return filters.profileID == allProfilesValue ||
           filters.profileID == QString::fromStdString(profileID);
}

QString countedWord(std::size_t count, const QString& word)
{
    // Only a count of 1 takes the bare word, so zero reads "0 approvals". The caller puts the
    // number in front.
    return word + (count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

std::vector<const core_client::ApprovalRequest*> inboxApprovals(const core_client::CoreState* state,
                                                                const InboxFilters& filters)
{
    std::vector<const core_client::ApprovalRequest*> shown;
    if (filters.kind == InboxKind::updates || !state) {
        return shown;
    }
    // The loop variable must stay a reference: the addresses collected here have to be those of
    // the state's own elements, because InboxView subtracts the start of the vector from them to
    // get an index.
    for (const core_client::ApprovalRequest& request : state->approvals) {
        if (inboxProfileMatches(filters, request.accessProfileId) &&
            (filters.activity == InboxActivity::all || request.status == "pending")) {
            shown.push_back(&request);
        }
    }
    return shown;
}

std::vector<const core_client::StatusUpdate*> inboxUpdates(const core_client::CoreState* state,
                                                           const InboxFilters& filters)
{
    std::vector<const core_client::StatusUpdate*> shown;
    if (filters.kind == InboxKind::approvals || !state) {
        return shown;
    }
    for (const core_client::StatusUpdate& update : state->statusUpdates) {
        // With activity `all`, read updates pass too, which is why inboxUnreadUpdateIDs() tests
        // readAt once more.
        if (inboxProfileMatches(filters, update.accessProfileId) &&
            (filters.activity == InboxActivity::all || !update.readAt)) {
            shown.push_back(&update);
        }
    }
    return shown;
}

QString inboxSubtitle(const core_client::CoreState* state, const InboxFilters& filters)
{
    const std::size_t approvals = inboxApprovals(state, filters).size();
    const std::size_t updates = inboxUpdates(state, filters).size();
    const bool attention = filters.activity == InboxActivity::attention;
    switch (filters.kind) {
    case InboxKind::approvals:
        return QString::number(approvals) + QLatin1Char(' ') +
               (attention ? QStringLiteral("pending ") : QString()) +
               countedWord(approvals, QStringLiteral("approval"));
    case InboxKind::updates:
        return QString::number(updates) + QLatin1Char(' ') +
               (attention ? QStringLiteral("unread ") : QString()) +
               countedWord(updates, QStringLiteral("update"));
    // Leaves for the combined text below, which names no activity: 2 approvals and 1 update read
    // "2 approvals and 1 status update" under either setting.
    case InboxKind::all:
        break;
    }
    return QString::number(approvals) + QLatin1Char(' ') +
           countedWord(approvals, QStringLiteral("approval")) + QStringLiteral(" and ") +
           QString::number(updates) + QLatin1Char(' ') +
           countedWord(updates, QStringLiteral("status update"));
}

QStringList inboxUnreadUpdateIDs(const core_client::CoreState* state, const InboxFilters& filters)
{
    QStringList ids;
    for (const core_client::StatusUpdate* update : inboxUpdates(state, filters)) {
        if (!update->readAt) {
            ids.append(QString::fromStdString(update->id));
        }
    }
    return ids;
}

QString statusUpdateAuthor(const core_client::StatusUpdate& update)
{
    if (update.agentLabel) {
        return QString::fromStdString(*update.agentLabel);
    }
    if (update.contextLabel) {
        return QString::fromStdString(*update.contextLabel);
    }
    return ui::actorLabel(update.actor, update.interface);
}

QString relationText(const core_client::StatusUpdateRelation& relation)
{
    // The array holds pointers to the optionals, so one star reaches the optional and two reach
    // its text. A field that is set wins even when its text is empty.
    for (const auto* text : {&relation.label, &relation.id, &relation.system}) {
        if (*text) {
            return QString::fromStdString(**text);
        }
    }
    return ui::humanizedIdentifier(relation.type);
}

QString relationCountText(std::size_t count)
{
    if (count == 0) {
        return {};
    }
    return QString::number(count) + QLatin1Char(' ') +
           countedWord(count, QStringLiteral("relation"));
}

std::optional<QString> safeLinkHost(const std::optional<std::string>& url)
{
    if (!url) {
        return std::nullopt;
    }
    const std::optional<QUrl> accepted = safeExternalUrl(QString::fromStdString(*url));
    if (!accepted) {
        return std::nullopt;
    }
    // Without this flag QUrl may give the host in Unicode; with it the label "bücher" comes back
    // as "xn--bcher-kva".
    return accepted->host(QUrl::EncodeUnicode);
}

} // namespace quorvel::app::operations
