#pragma once

// What the inbox shows for a state and its filters: the approvals and status updates that pass
// (in the state's order, never sorted), the subtitle, the ids the bulk "read" action sends, and
// the texts the status update card derives. Pure functions; the view-model holds the filters and
// the expanded card ids the page keeps while it lives.
//
// Threads: any; nothing here keeps state.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QSet>
#include <QString>
#include <QStringList>

#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

enum class InboxKind
{
    all,
    approvals,
    updates,
};

enum class InboxActivity
{
    attention,
    all,
};

inline const QString allProfilesValue = QStringLiteral("all");

struct InboxFilters
{
    InboxKind kind = InboxKind::all;
    QString profileID = allProfilesValue;
    InboxActivity activity = InboxActivity::attention;
};

struct InboxViewModel
{
    InboxFilters filters;
    QSet<QString> expandedApprovals;
    QSet<QString> expandedUpdates;
};

// A section draws at most this many cards; counts cover the whole list.
inline constexpr std::size_t inboxCardLimit = 50;

// `state` may be null (nothing loaded yet).
std::vector<const core_client::ApprovalRequest*> inboxApprovals(const core_client::CoreState* state,
                                                                const InboxFilters& filters);
std::vector<const core_client::StatusUpdate*> inboxUpdates(const core_client::CoreState* state,
                                                           const InboxFilters& filters);
QString inboxSubtitle(const core_client::CoreState* state, const InboxFilters& filters);
// Every unread update the filters pass, shown or not, in list order.
QStringList inboxUnreadUpdateIDs(const core_client::CoreState* state, const InboxFilters& filters);

// The agent label, else the context label, else the actor's label.
QString statusUpdateAuthor(const core_client::StatusUpdate& update);
// The label, else the id, else the system, else the type made readable.
QString relationText(const core_client::StatusUpdateRelation& relation);
// "1 relation", "3 relations"; empty for none.
QString relationCountText(std::size_t count);
// The host of an address safeExternalUrl() accepts, in its ASCII form so that a look-alike host
// shows as what it is; nothing for any other text.
std::optional<QString> safeLinkHost(const std::optional<std::string>& url);

} // namespace quorvel::app::operations
