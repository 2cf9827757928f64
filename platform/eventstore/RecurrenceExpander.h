#pragma once

// Expands one parsed item into its occurrences over a range. The series' first start always
// counts; each RRULE adds its starts, RDATE adds extra ones (a PERIOD with its own end), EXDATE
// removes starts, and a detached occurrence (RECURRENCE-ID) replaces the start it names and is
// placed by its own DTSTART/DTEND. Rules are stepped in the series' own zone, so an event at
// 09:00 Paris time stays at 09:00 across daylight-saving changes.
//
// Every item is expanded once per query; each step of a rule counts against the cap on
// iterations, and an item that reaches it is reported incomplete. For daily and longer rules
// without COUNT the expansion starts near the range instead of at the first start (libical's
// iterator can jump there; for hourly and shorter rules its jump loses the rule's alignment,
// so those are stepped from the start and rely on the cap).
//
// Thread safety: const members may be called from any thread.

#include <cstddef>
#include <vector>

#include "platform/eventstore/IcalReader.h"
#include "platform/eventstore/StoreTypes.h"
#include "platform/eventstore/TimeZones.h"

namespace quorvel::eventstore {

class RecurrenceExpander final
{
public:
    RecurrenceExpander(const TimeZones& zones, std::size_t maximumIterations);

    // Appends the item's occurrences that overlap [start, end) (an instant occurrence counts
    // when it lies in the range). Returns false when the cap cut the expansion short.
    bool expand(const ParsedItem& item, Timestamp start, Timestamp end,
                std::vector<Occurrence>& occurrences) const;

private:
    const TimeZones& m_zones;
    std::size_t m_maximumIterations;
};

} // namespace quorvel::eventstore
