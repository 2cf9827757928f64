#pragma once

// Writes reminders and events into iCalendar text. A new item gets a fresh VCALENDAR; a changed
// one is written over the file's own content lines (ContentLines.h), rewriting only the
// properties whose values changed, in place and with the parameters the new value leaves true
// (new notes take the notes' alternate HTML form, X-ALT-DESC, away with the old text),
// so everything else (alarms, multi-valued categories, X- properties and their escaping,
// parameters, the order of properties) stays byte for byte as it was. Every write sets DTSTAMP
// and LAST-MODIFIED to the clock's time and raises SEQUENCE; a zoned time brings the zone's
// VTIMEZONE along (from 1970 on), placed before the item, unless the file already defines that
// TZID.
//
// The values must already be checked (EventStore does it): the writer does not validate text.
//
// Thread safety: const members may be called from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <libical/ical.h>

#include "foundation/Result.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class IcalWriter final
{
public:
    explicit IcalWriter(std::function<Timestamp()> clock);

    std::string newReminder(const Reminder& reminder, const std::string& uid) const;
    std::string newEvent(const Event& event, const std::string& uid) const;

    // The new text, or nothing when `changed` differs from `original` in no written field.
    // `text` is the file as read, `root` its parse (read only). "malformed_item" when the
    // item's own lines cannot be found in the text although the parse holds it: a save that
    // cannot be placed fails rather than pass for one that had nothing to write.
    foundation::Result<std::optional<std::string>> updatedReminder(std::string_view text,
                                                                   icalcomponent* root,
                                                                   const Reminder& original,
                                                                   const Reminder& changed) const;
    foundation::Result<std::optional<std::string>> updatedEvent(std::string_view text,
                                                                icalcomponent* root,
                                                                const Event& original,
                                                                const Event& changed) const;

    Timestamp now() const { return m_clock(); }

private:
    std::function<Timestamp()> m_clock;
};

} // namespace quorvel::eventstore
