#include "platform/eventstore/IcalWriter.h"

#include <string_view>

#include "platform/eventstore/IcalSupport.h"
#include "platform/eventstore/TimeZones.h"

namespace quorvel::eventstore {

namespace {

constexpr const char* productId = "-//Quorvel//Event Store//EN";

void removeAll(icalcomponent* component, icalproperty_kind kind)
{
    while (icalproperty* property = icalcomponent_get_first_property(component, kind)) {
        icalcomponent_remove_property(component, property);
        icalproperty_free(property);
    }
}

icalproperty* newTextProperty(icalproperty_kind kind, const std::string& text)
{
    switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
        return icalproperty_new_summary(text.c_str());
    case ICAL_DESCRIPTION_PROPERTY:
        return icalproperty_new_description(text.c_str());
    case ICAL_LOCATION_PROPERTY:
        return icalproperty_new_location(text.c_str());
    case ICAL_URL_PROPERTY:
        return icalproperty_new_url(text.c_str());
    default:
        return icalproperty_new_uid(text.c_str());
    }
}

void setText(icalcomponent* component, icalproperty_kind kind,
             const std::optional<std::string>& text)
{
    removeAll(component, kind);
    if (text) {
        icalcomponent_add_property(component, newTextProperty(kind, *text));
    }
}

bool definesZone(icalcomponent* root, const std::string& name)
{
    for (icalcomponent* vtimezone =
             icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT);
         vtimezone != nullptr;
         vtimezone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
        icalproperty* id = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
        const char* text = id != nullptr ? icalproperty_get_tzid(id) : nullptr;
        if (text != nullptr && name == text) {
            return true;
        }
    }
    return false;
}

// Adds the system database's definition of the zone under its plain name, so that any reader
// (with or without a zone database of its own) places the time correctly.
void ensureZone(icalcomponent* root, const std::string& name)
{
    if (definesZone(root, name)) {
        return;
    }
    icaltimezone* zone = TimeZones::zone(name);
    icalcomponent* definition = zone != nullptr ? icaltimezone_get_component(zone) : nullptr;
    if (definition == nullptr) {
        return;
    }
    icalcomponent* copy = icalcomponent_new_clone(definition);
    icaltimezone_truncate_vtimezone(copy, icaltime_from_string("19700101T000000Z"),
                                    icaltime_from_string("25000101T000000Z"), 0);
    removeAll(copy, ICAL_TZID_PROPERTY);
    icalcomponent_add_property(copy, icalproperty_new_tzid(name.c_str()));
    icalcomponent_add_component(root, copy);
}

void setTime(icalcomponent* root, icalcomponent* component, icalproperty_kind kind,
             const std::optional<DateTime>& value)
{
    removeAll(component, kind);
    if (!value) {
        return;
    }
    const icaltimetype wall = ical::wallTime(*value);
    icalproperty* property = icalproperty_new(kind);
    icalproperty_set_value(property, value->isDate() ? icalvalue_new_date(wall)
                                                     : icalvalue_new_datetime(wall));
    if (value->kind == TimeKind::Zoned) {
        icalproperty_add_parameter(property, icalparameter_new_tzid(value->timeZone.c_str()));
        ensureZone(root, value->timeZone);
    }
    icalcomponent_add_property(component, property);
}

icaltimetype utcWall(Timestamp instant)
{
    return icaltime_from_timet_with_zone(ical::toSeconds(instant), 0,
                                         icaltimezone_get_utc_timezone());
}

void setUtc(icalcomponent* component, icalproperty_kind kind, std::optional<Timestamp> instant)
{
    removeAll(component, kind);
    if (!instant) {
        return;
    }
    icalproperty* property = icalproperty_new(kind);
    icalproperty_set_value(property, icalvalue_new_datetime(utcWall(*instant)));
    icalcomponent_add_property(component, property);
}

void stamp(icalcomponent* component, Timestamp now, bool isNew)
{
    setUtc(component, ICAL_DTSTAMP_PROPERTY, now);
    setUtc(component, ICAL_LASTMODIFIED_PROPERTY, now);
    int sequence = 0;
    if (!isNew) {
        if (icalproperty* old =
                icalcomponent_get_first_property(component, ICAL_SEQUENCE_PROPERTY)) {
            sequence = icalproperty_get_sequence(old) + 1;
        } else {
            sequence = 1;
        }
    }
    removeAll(component, ICAL_SEQUENCE_PROPERTY);
    icalcomponent_add_property(component, icalproperty_new_sequence(std::max(sequence, 0)));
}

void setCompletion(icalcomponent* component, bool completed, std::optional<Timestamp> date)
{
    removeAll(component, ICAL_STATUS_PROPERTY);
    icalcomponent_add_property(
        component,
        icalproperty_new_status(completed ? ICAL_STATUS_COMPLETED : ICAL_STATUS_NEEDSACTION));
    setUtc(component, ICAL_COMPLETED_PROPERTY, completed ? date : std::nullopt);
    if (icalproperty* percent =
            icalcomponent_get_first_property(component, ICAL_PERCENTCOMPLETE_PROPERTY)) {
        // Other tools read a task at 100% as done; keep the figure consistent with the status.
        if (completed) {
            icalproperty_set_percentcomplete(percent, 100);
        } else if (icalproperty_get_percentcomplete(percent) >= 100) {
            removeAll(component, ICAL_PERCENTCOMPLETE_PROPERTY);
        }
    }
}

void setPriority(icalcomponent* component, int priority)
{
    removeAll(component, ICAL_PRIORITY_PROPERTY);
    if (priority != 0) {
        icalcomponent_add_property(component, icalproperty_new_priority(priority));
    }
}

bool sameTime(const std::optional<DateTime>& a, const std::optional<DateTime>& b)
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || a->sameWallTime(*b);
}

icalcomponent* newCalendar()
{
    icalcomponent* root = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(root, icalproperty_new_version("2.0"));
    icalcomponent_add_property(root, icalproperty_new_prodid(productId));
    return root;
}

icalcomponent* itemComponent(icalcomponent* root, icalcomponent_kind kind)
{
    for (icalcomponent* component = icalcomponent_get_first_component(root, kind);
         component != nullptr; component = icalcomponent_get_next_component(root, kind)) {
        if (icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY) == nullptr) {
            return component;
        }
    }
    return nullptr;
}

} // namespace

IcalWriter::IcalWriter(std::function<Timestamp()> clock) : m_clock(std::move(clock))
{
    ical::initialize();
}

std::string IcalWriter::newReminder(const Reminder& reminder, const std::string& uid) const
{
    const Timestamp now = m_clock();
    ical::ComponentPtr root(newCalendar());
    icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
    icalcomponent_add_component(root.get(), todo);
    icalcomponent_add_property(todo, icalproperty_new_uid(uid.c_str()));
    setUtc(todo, ICAL_CREATED_PROPERTY, now);
    stamp(todo, now, true);
    setText(todo, ICAL_SUMMARY_PROPERTY, reminder.title);
    setText(todo, ICAL_DESCRIPTION_PROPERTY, reminder.notes);
    setText(todo, ICAL_URL_PROPERTY, reminder.url);
    setTime(root.get(), todo, ICAL_DUE_PROPERTY, reminder.due);
    setPriority(todo, reminder.priority);
    setCompletion(todo, reminder.completed, reminder.completionDate.value_or(now));
    return ical::serialize(root.get());
}

std::string IcalWriter::newEvent(const Event& event, const std::string& uid) const
{
    const Timestamp now = m_clock();
    ical::ComponentPtr root(newCalendar());
    icalcomponent* component = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(root.get(), component);
    icalcomponent_add_property(component, icalproperty_new_uid(uid.c_str()));
    setUtc(component, ICAL_CREATED_PROPERTY, now);
    stamp(component, now, true);
    setText(component, ICAL_SUMMARY_PROPERTY, event.title);
    setText(component, ICAL_DESCRIPTION_PROPERTY, event.notes);
    setText(component, ICAL_LOCATION_PROPERTY, event.location);
    setText(component, ICAL_URL_PROPERTY, event.url);
    setTime(root.get(), component, ICAL_DTSTART_PROPERTY, event.start);
    setTime(root.get(), component, ICAL_DTEND_PROPERTY, event.end);
    return ical::serialize(root.get());
}

std::optional<std::string> IcalWriter::updatedReminder(icalcomponent* root,
                                                       const Reminder& original,
                                                       const Reminder& changed) const
{
    icalcomponent* todo = itemComponent(root, ICAL_VTODO_COMPONENT);
    if (todo == nullptr) {
        return std::nullopt;
    }
    const Timestamp now = m_clock();
    bool touched = false;
    if (changed.title != original.title) {
        setText(todo, ICAL_SUMMARY_PROPERTY, changed.title);
        touched = true;
    }
    if (changed.notes != original.notes) {
        setText(todo, ICAL_DESCRIPTION_PROPERTY, changed.notes);
        touched = true;
    }
    if (changed.url != original.url) {
        setText(todo, ICAL_URL_PROPERTY, changed.url);
        touched = true;
    }
    if (!sameTime(changed.due, original.due)) {
        setTime(root, todo, ICAL_DUE_PROPERTY, changed.due);
        touched = true;
    }
    if (changed.priority != original.priority) {
        setPriority(todo, changed.priority);
        touched = true;
    }
    if (changed.completed != original.completed ||
        (changed.completed && changed.completionDate &&
         changed.completionDate != original.completionDate)) {
        setCompletion(todo, changed.completed, changed.completionDate.value_or(now));
        touched = true;
    }
    if (!touched) {
        return std::nullopt;
    }
    stamp(todo, now, false);
    return ical::serialize(root);
}

std::optional<std::string> IcalWriter::updatedEvent(icalcomponent* root, const Event& original,
                                                    const Event& changed) const
{
    icalcomponent* component = itemComponent(root, ICAL_VEVENT_COMPONENT);
    if (component == nullptr) {
        return std::nullopt;
    }
    bool touched = false;
    if (changed.title != original.title) {
        setText(component, ICAL_SUMMARY_PROPERTY, changed.title);
        touched = true;
    }
    if (changed.notes != original.notes) {
        setText(component, ICAL_DESCRIPTION_PROPERTY, changed.notes);
        touched = true;
    }
    if (changed.location != original.location) {
        setText(component, ICAL_LOCATION_PROPERTY, changed.location);
        touched = true;
    }
    if (changed.url != original.url) {
        setText(component, ICAL_URL_PROPERTY, changed.url);
        touched = true;
    }
    if (!changed.start.sameWallTime(original.start) || !changed.end.sameWallTime(original.end)) {
        removeAll(component, ICAL_DURATION_PROPERTY);
        setTime(root, component, ICAL_DTSTART_PROPERTY, changed.start);
        setTime(root, component, ICAL_DTEND_PROPERTY, changed.end);
        touched = true;
    }
    if (!touched) {
        return std::nullopt;
    }
    stamp(component, m_clock(), false);
    return ical::serialize(root);
}

} // namespace quorvel::eventstore
