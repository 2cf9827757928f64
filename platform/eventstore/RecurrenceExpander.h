#pragma once

// Expands one parsed item into its occurrences, lazily and in the order of their starts. The
// series' first start always counts; each RRULE adds its starts, RDATE adds extra ones (a PERIOD
// with its own end), EXDATE removes starts, and a detached occurrence (RECURRENCE-ID) replaces
// the start it names and is placed by its own DTSTART/DTEND. An override with
// RANGE=THISANDFUTURE changes every later start too, up to the next such override, as RFC 5545
// and the other calendar programs have it: each is moved by the override's shift of the start
// (in wall-clock time), lasts as long as the override and shows the override's properties
// (Occurrence::event is then a copy of the override that is not itself detached). EXDATE and
// RECURRENCE-ID keep naming the starts the rules give. Rules are stepped in the series'
// wall-clock time, so an event at 09:00 Paris time stays at 09:00 across daylight-saving
// changes, and each start is placed in the zone on its own: one the clock skips in spring moves
// forward by the gap for that start alone, one the clock gives twice in autumn is the first
// (RFC 5545). A yearly rule with BYWEEKNO and plain weekdays (or none) is stepped here, not by
// libical.
//
// A cursor steps its rules only as far as its reader asks, so a reader that stops after a few
// occurrences of a minutely series never pays for the rest of it. Each step of a rule counts
// against the cap on iterations of the cursor; a cursor that reaches it reports where its rules
// stopped. Rules without COUNT start near the instant the cursor is positioned at instead of at
// the first start: daily and longer ones through libical's jump, hourly and shorter ones with
// nothing but an interval by starting afresh from their own last start before it (their starts
// are the first plus whole intervals of wall-clock time). Other hourly and shorter rules (with
// BY parts) are stepped from the first start and rely on the cap.
//
// Thread safety: const members may be called from any thread; a cursor belongs to one thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/eventstore/IcalReader.h"
#include "platform/eventstore/StoreTypes.h"
#include "platform/eventstore/TimeZones.h"

namespace quorvel::eventstore {

class OccurrenceCursor final
{
public:
    // Positioned at `from`: every occurrence that ends after it (or, lasting no time, lies at or
    // after it) is ahead, and no other is built.
    OccurrenceCursor(std::shared_ptr<const ParsedItem> item, const TimeZones& zones, Timestamp from,
                     std::size_t maximumIterations);
    ~OccurrenceCursor();
    OccurrenceCursor(const OccurrenceCursor&) = delete;
    OccurrenceCursor& operator=(const OccurrenceCursor&) = delete;

    // The start of the next occurrence; nothing when no occurrence is left.
    std::optional<Timestamp> nextStart();
    // Removes the next occurrence and returns it; only after nextStart() had a value.
    Occurrence take();
    // Once the cap ended the rules' stepping: the instant they had reached. Occurrences after it
    // may be missing.
    std::optional<Timestamp> cappedAt() const { return m_cappedAt; }

private:
    // What an override with RANGE=THISANDFUTURE does to the starts after its own.
    struct FutureChange
    {
        Timestamp after;        // the start it overrides
        std::int64_t shift = 0; // wall-clock seconds added to each later start
        std::chrono::seconds duration{0};
        int durationDays = 0;
        std::shared_ptr<const Event> event; // the override, as the later occurrences show it
    };
    struct Candidate
    {
        Timestamp instant;
        icaltimetype wall{};                  // series starts: wall-clock in the series' zone
        std::optional<Timestamp> explicitEnd; // an RDATE PERIOD's end, or a changed length
        std::shared_ptr<const Event> event;   // a detached occurrence or a single event
        Timestamp original{};                 // series starts: as the rules give it
        const FutureChange* change = nullptr; // series starts: the override that moved it
    };
    class RuleSource;

    void readFutureChanges();
    const FutureChange* changeFor(Timestamp original) const;

    const icaltimezone* placingZone() const;
    Timestamp instantOf(const icaltimetype& wall) const;
    Timestamp timedEnd(const Candidate& candidate) const;
    // `exact` is the start's instant where the value named one (a date given in UTC), else it
    // is placed from the wall-clock time.
    Candidate seriesCandidate(icaltimetype wall, std::optional<Timestamp> explicitEnd,
                              std::optional<Timestamp> exact = std::nullopt) const;
    bool reachesFrom(const Candidate& candidate) const;
    Occurrence build(const Candidate& candidate) const;
    bool isSkipped(Timestamp instant) const;

    std::shared_ptr<const ParsedItem> m_item;
    const TimeZones& m_zones;
    Timestamp m_from;
    std::size_t m_maximumIterations;
    std::size_t m_iterations = 0;
    std::optional<Timestamp> m_cappedAt;
    std::vector<Candidate> m_fixed; // first start, extra dates and detached ones, by start
    std::size_t m_nextFixed = 0;
    std::vector<std::unique_ptr<RuleSource>> m_rules;
    std::set<Timestamp> m_excluded;
    std::set<Timestamp> m_overridden;
    std::set<Timestamp> m_fixedSeriesStarts;  // rules do not repeat these
    std::optional<Timestamp> m_lastRuleStart; // two rules do not give one start twice
    std::vector<FutureChange> m_changes;      // by the start they override
    std::chrono::seconds m_earliestShift{0};  // the largest move back of a start (<= 0)
    std::chrono::seconds m_furthestReach{0};  // the largest move ahead of an end (>= 0)
};

class RecurrenceExpander final
{
public:
    RecurrenceExpander(const TimeZones& zones, std::size_t maximumIterations);

    // A cursor over the item's occurrences, positioned at `from`.
    std::unique_ptr<OccurrenceCursor> cursor(std::shared_ptr<const ParsedItem> item,
                                             Timestamp from) const;

    // Appends the item's occurrences that overlap [start, end) (an instant occurrence counts
    // when it lies in the range). Returns false when the cap cut the expansion short.
    bool expand(const std::shared_ptr<const ParsedItem>& item, Timestamp start, Timestamp end,
                std::vector<Occurrence>& occurrences) const;

    // The overlap rule of expand().
    static bool overlaps(Timestamp start, Timestamp end, Timestamp rangeStart, Timestamp rangeEnd);

private:
    const TimeZones& m_zones;
    std::size_t m_maximumIterations;
};

} // namespace quorvel::eventstore
