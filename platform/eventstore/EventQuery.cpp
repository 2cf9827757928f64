/*
 * Merges the occurrences of many items into one walk by ascending start. A priority queue holds at
 * most one pending start for each item; taking an occurrence from its cursor lets that cursor
 * queue the following one. Occurrences that last past a window are set aside and offered first to
 * the next. Cursors, queue and set-aside occurrences are only reused when the previous window was
 * walked to its end; otherwise visit() rebuilds them from the new start.
 */
#include "platform/eventstore/EventQuery.h"

#include <algorithm>
#include <string>

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

EventQuery::EventQuery(std::vector<std::shared_ptr<const ParsedItem>> items,
                       const RecurrenceExpander& expander, std::uint64_t& expanded, LogSink log)
    : m_items(std::move(items)), m_expander(expander), m_expanded(expanded), m_log(std::move(log))
{}

EventQuery::~EventQuery() = default;

void EventQuery::restart(Timestamp from)
{
    m_cursors.clear();
    m_cursors.reserve(m_items.size());
    m_next = {};
    m_carried.clear();
    m_capped.clear();
    for (std::size_t index = 0; index < m_items.size(); ++index) {
        m_cursors.push_back(m_expander.cursor(m_items[index], from));
        advance(index);
    }
}

// Queues the item's next occurrence, if it has one.
void EventQuery::advance(std::size_t index)
{
    OccurrenceCursor& cursor = *m_cursors[index];
    if (const auto next = cursor.nextStart()) {
        m_next.emplace(*next, index);
    }
    // An item is listed once, however often this runs after its cursor was capped, so that its
    // logged flag lasts until restart().
    if (cursor.cappedAt() &&
        std::none_of(m_capped.begin(), m_capped.end(),
                     [index](const auto& capped) { return capped.first == index; })) {
        m_capped.emplace_back(index, false);
    }
}

Result<bool> EventQuery::visit(Timestamp start, Timestamp end, const Visitor& visitor)
{
    if (!(start < end)) {
        return Error{"invalid_range", "The range must end after it starts."};
    }
    if (!m_walkedTo || start < *m_walkedTo) {
        restart(start);
    }
    m_walkedTo.reset(); // set again once this window has been walked in full
    std::vector<Occurrence> carried;
    carried.swap(m_carried);
    for (auto& occurrence : carried) {
        if (!RecurrenceExpander::overlaps(occurrence.start.instant, occurrence.end.instant, start,
                                          end)) {
            continue;
        }
        if (!visitor(occurrence)) {
            return true;
        }
        if (occurrence.end.instant > end) {
            m_carried.push_back(std::move(occurrence));
        }
    }
    // Starts before the window are taken too: an occurrence beginning in a gap between two windows
    // may still reach into this one, and the overlap test drops it if not.
    while (!m_next.empty() && m_next.top().first < end) {
        const std::size_t index = m_next.top().second;
        m_next.pop();
        Occurrence occurrence = m_cursors[index]->take();
        ++m_expanded;
        advance(index);
        if (!RecurrenceExpander::overlaps(occurrence.start.instant, occurrence.end.instant, start,
                                          end)) {
            continue;
        }
        if (occurrence.end.instant > end) {
            m_carried.push_back(occurrence);
        }
        if (!visitor(occurrence)) {
            return true;
        }
    }
    m_walkedTo = end;
    bool complete = true;
    for (auto& [index, logged] : m_capped) {
        // A cursor capped at noon leaves a window ending at 12:00 whole, but makes one ending at
        // 13:00 incomplete.
        if (*m_cursors[index]->cappedAt() >= end) {
            continue;
        }
        complete = false;
        if (!logged) {
            logged = true;
            const ParsedItem& item = *m_items[index];
            const auto& id = item.series ? item.series->id : item.detached.front()->id;
            m_log("eventstore: the recurrence of " + id +
                  " reached the iteration cap; some occurrences are missing.");
        }
    }
    return complete;
}

} // namespace quorvel::eventstore
