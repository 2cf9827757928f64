#pragma once

// Writes reminders and events into iCalendar text. A new item gets a fresh VCALENDAR; a changed
// one is written over the file's own parse, touching only the properties whose values changed,
// so everything the store does not model (alarms, categories, X- properties, parameters)
// stays as it was. Every write sets DTSTAMP and LAST-MODIFIED to the clock's time and raises
// SEQUENCE; a zoned time brings the zone's VTIMEZONE along (from 1970 on) unless the file
// already defines that TZID.
//
// The values must already be checked (EventStore does it): the writer does not validate text.
//
// Thread safety: const members may be called from any thread.

#include <functional>
#include <optional>
#include <string>

#include <libical/ical.h>

#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class IcalWriter final
{
public:
    explicit IcalWriter(std::function<Timestamp()> clock);

    std::string newReminder(const Reminder& reminder, const std::string& uid) const;
    std::string newEvent(const Event& event, const std::string& uid) const;

    // The new text, or nothing when `changed` differs from `original` in no written field.
    // `root` is the file's VCALENDAR and is modified.
    std::optional<std::string> updatedReminder(icalcomponent* root, const Reminder& original,
                                               const Reminder& changed) const;
    std::optional<std::string> updatedEvent(icalcomponent* root, const Event& original,
                                            const Event& changed) const;

    Timestamp now() const { return m_clock(); }

private:
    std::function<Timestamp()> m_clock;
};

} // namespace quorvel::eventstore
