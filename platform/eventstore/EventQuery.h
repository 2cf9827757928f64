#pragma once

// The occurrences of some calendars' events, asked for window by window: the way a search walks
// a long range a day at a time, stopping as soon as it has seen enough.
//
// A query holds the items the calendars had when it was made. Each window visits the
// occurrences that overlap it (an occurrence lasting no time when it lies inside it), one at a
// time, and the visitor may stop the walk at any of them: nothing after it is expanded. Windows
// asked in ascending order continue where the previous one ended, so each series' rules are
// stepped once over the whole walk, not again for every window, and only as far as the windows
// reach. An occurrence that spans several windows is visited in each. A window that starts
// before the previous one ended, or follows a stopped one, starts the expansion afresh.
//
// Order within a window: the occurrences carried over from the previous window, in the order
// they came, then the others by start, then by item (calendars in the order given, each by file
// name).
//
// Thread safety: not thread-safe; use it where the store is used. It must not outlive its store.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

#include "foundation/Result.h"
#include "platform/eventstore/RecurrenceExpander.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class EventQuery final
{
public:
    // Returns false to stop the walk.
    using Visitor = std::function<bool(const Occurrence&)>;

    // `expanded` counts every occurrence built (StoreStatistics::expandedOccurrences).
    EventQuery(std::vector<std::shared_ptr<const ParsedItem>> items,
               const RecurrenceExpander& expander, std::uint64_t& expanded, LogSink log);
    ~EventQuery();
    EventQuery(const EventQuery&) = delete;
    EventQuery& operator=(const EventQuery&) = delete;

    // Visits the occurrences overlapping [start, end). The result is false when an item's
    // expansion reached the iteration cap before `end`: some of its occurrences in the window
    // may be missing. "invalid_range" unless start < end.
    foundation::Result<bool> visit(Timestamp start, Timestamp end, const Visitor& visitor);

    // Files of the calendars that may hold events but could not be read (malformed, not UTF-8,
    // too large), calendar by calendar in the order given, each's by file name: their
    // occurrences are missing from every window.
    const std::vector<UnreadableItem>& unreadable() const { return m_unreadable; }
    std::size_t unreadableItems() const { return m_unreadable.size(); }
    void setUnreadableItems(std::vector<UnreadableItem> items) { m_unreadable = std::move(items); }

private:
    void restart(Timestamp from);
    void advance(std::size_t index);

    std::vector<std::shared_ptr<const ParsedItem>> m_items;
    const RecurrenceExpander& m_expander;
    std::uint64_t& m_expanded;
    LogSink m_log;
    std::vector<std::unique_ptr<OccurrenceCursor>> m_cursors;
    using Next = std::pair<Timestamp, std::size_t>; // next start, item
    std::priority_queue<Next, std::vector<Next>, std::greater<>> m_next;
    std::vector<Occurrence> m_carried; // overlapping the previous window and lasting past it
    std::vector<std::pair<std::size_t, bool>> m_capped; // cursors at the cap; logged yet
    std::optional<Timestamp> m_walkedTo;                // the end of the last window walked in full
    std::vector<UnreadableItem> m_unreadable;
};

} // namespace quorvel::eventstore
