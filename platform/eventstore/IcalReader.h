#pragma once

// Turns the bytes of one vdir item into reminder or event values. Only what the store needs is
// extracted; the file itself is kept as it is, and a save starts again from its bytes.
//
// Reading is as liberal as the other calendar and to-do programs are: a property libical
// cannot read (a name from a later standard, a lower-case x- name, an empty or malformed value)
// is left in the file untouched and out of the values, and costs the item nothing unless it is
// one the store reads (UID, the times and recurrence, title, notes, location, URL, status,
// priority, completion, creation and change dates, organizer and attendees) or belongs to a zone
// definition the item's times are read with. Which property libical dropped is read from its
// X-LIC-ERROR message; a complaint that names none this reader recognises is taken to matter.
// Lines may end in CR LF, LF or a bare CR.
//
// A file is refused ("malformed_item", with the reason in the message) when it is larger than
// the cap, nests components more than a few levels deep, does not
// parse as one VCALENDAR, loses a property the store reads to a libical error as above (or to a
// quoted parameter value that never ends, which libical would read as the value),
// holds to-dos of more than one UID, or has a date that is not a date; one that holds a NUL or
// invalid UTF-8 (once folds are removed: a fold inside a character is read as the character)
// is refused as "item_not_utf8", since RFC 5545 names no other encoding and no other can be
// told from the bytes. A file without a component of the wanted kind gives "item_not_found".
//
// A calendar file may hold events of several UIDs (a calendar exported whole): each UID is an
// item of its own, the first in ParsedItem itself and the others in its otherItems, and every
// event of such a file has Event::fileHoldsOtherItems set (the store reads them, never writes).
//
// Time zones: a TZID that names a zone of the system database is read with that database; any
// other TZID uses the file's own VTIMEZONE when its rules are yearly (time-zone rules always
// are; other frequencies would make libical expand them for centuries); any other TZID is looked
// up as a Windows zone name in CLDR's table (through ICU), as widely used calendar servers write
// them; a TZID that still cannot be resolved leaves the time floating,
// as libical itself does, and is named in Event::unknownTimeZone. A time the clock skips in
// spring takes the offset before the gap, one it gives twice in autumn is the first (RFC 5545
// §3.3.5).
//
// Time: the text reaches libical line by line from a source that finds each line end once, so
// reading a file costs what its bytes cost, however long its lines are.
//
// Thread safety: const members may be called from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "foundation/Result.h"
#include "platform/eventstore/IcalSupport.h"
#include "platform/eventstore/StoreTypes.h"
#include "platform/eventstore/TimeZones.h"

namespace quorvel::eventstore {

// What a series needs to be expanded: its first start as written, the zone it recurs in, its
// length, its rules, extra dates and exclusions.
struct RecurrenceSet
{
    icaltimetype start{}; // DTSTART's wall-clock fields, no zone attached
    TimeKind kind = TimeKind::Utc;
    ical::ZonePtr zone;               // the zone wall-clock times are in (null: default zone)
    std::chrono::seconds duration{0}; // timed series
    int durationDays = 0;             // date series
    // A zoned series whose DURATION has days or weeks: that many of `duration`'s days are
    // nominal (RFC 5545 3.3.6), reached in wall-clock time, so a day across a clock change
    // ends at the same time of day; the rest of `duration` is exact.
    int nominalDays = 0;
    std::vector<icalrecurrencetype> rules;
    struct ExtraDate
    {
        icaltimetype start{};
        std::optional<Timestamp> end; // a PERIOD's own end
        // The instant a date given in UTC or another zone names: the second pass of an hour
        // the series' clock repeats has the same wall-clock time as the first.
        std::optional<Timestamp> instant;
    };
    std::vector<ExtraDate> dates;
    std::vector<Timestamp> exclusions;
};

struct ParsedItem
{
    EntityType type = EntityType::Event;
    std::shared_ptr<const Reminder> reminder;
    std::shared_ptr<const Event> series; // null when the file holds only detached occurrences
    std::vector<std::shared_ptr<const Event>> detached;
    std::optional<RecurrenceSet> recurrence; // when the series has RRULE or RDATE
    // The events of the file's other UIDs, one item each, in the order they first appear.
    std::vector<std::shared_ptr<const ParsedItem>> otherItems;
};

struct ItemContext
{
    std::string id;
    std::string calendarId;
    ItemVersion version;
};

class IcalReader final
{
public:
    IcalReader(const TimeZones& zones, std::size_t maximumBytes);

    foundation::Result<std::shared_ptr<const ParsedItem>>
    read(std::string_view bytes, EntityType type, const ItemContext& context) const;

    // The parsed VCALENDAR after the checks of the file as a whole (size, text, nesting, one
    // VCALENDAR), for a save to modify; read() checks the item's own properties.
    foundation::Result<ical::ComponentPtr> parseCalendar(std::string_view bytes) const;

private:
    const TimeZones& m_zones;
    std::size_t m_maximumBytes;
};

} // namespace quorvel::eventstore
