#include "platform/eventstore/IcalWriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string_view>
#include <vector>

#include "platform/eventstore/ContentLines.h"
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

// A rule's parts but its end: two observances with equal parts are one rule, cut in two.
std::string ruleParts(icalproperty* rrule)
{
    icalrecurrencetype rule = icalproperty_get_rrule(rrule);
    rule.until = icaltime_null_time();
    rule.count = 0;
    char* text = icalrecurrencetype_as_string_r(&rule);
    if (text == nullptr) {
        return {};
    }
    std::string parts(text);
    icalmemory_free_buffer(text);
    return parts;
}

// libical's definition of a zone from the system database breaks its rules at 2038-01-19
// (where the database's table of changes ends and its rule takes over): in a zone that is on
// daylight time then, the daylight rule begins anew at that odd moment, changing from the
// daylight offset to itself, so every later change to daylight time happens at that time of
// day instead of its own (a day late in Chatham and Lord Howe). Such a rule, which recurs yet
// changes nothing, is the continuation of the last rule of its kind with the same parts: that
// one is made to run on to its end, and the broken one goes.
void mendRuleBreaks(icalcomponent* definition)
{
    std::vector<icalcomponent*> broken;
    for (icalcomponent* part = icalcomponent_get_first_component(definition, ICAL_ANY_COMPONENT);
         part != nullptr; part = icalcomponent_get_next_component(definition, ICAL_ANY_COMPONENT)) {
        icalproperty* from = icalcomponent_get_first_property(part, ICAL_TZOFFSETFROM_PROPERTY);
        icalproperty* to = icalcomponent_get_first_property(part, ICAL_TZOFFSETTO_PROPERTY);
        if (from != nullptr && to != nullptr &&
            icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY) != nullptr &&
            icalproperty_get_tzoffsetfrom(from) == icalproperty_get_tzoffsetto(to)) {
            broken.push_back(part);
        }
    }
    for (icalcomponent* part : broken) {
        icalproperty* rrule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY);
        const std::string parts = ruleParts(rrule);
        icalproperty* continued = nullptr;
        icaltimetype continuedUntil = icaltime_null_time();
        for (icalcomponent* other =
                 icalcomponent_get_first_component(definition, icalcomponent_isa(part));
             other != nullptr;
             other = icalcomponent_get_next_component(definition, icalcomponent_isa(part))) {
            icalproperty* otherRule = icalcomponent_get_first_property(other, ICAL_RRULE_PROPERTY);
            if (other == part || otherRule == nullptr ||
                std::find(broken.begin(), broken.end(), other) != broken.end()) {
                continue;
            }
            const icaltimetype until = icalproperty_get_rrule(otherRule).until;
            if (!icaltime_is_null_time(until) && ruleParts(otherRule) == parts &&
                (continued == nullptr || icaltime_compare(until, continuedUntil) > 0)) {
                continued = otherRule;
                continuedUntil = until;
            }
        }
        if (continued == nullptr) {
            continue; // nothing to carry it on: left as libical wrote it
        }
        icalrecurrencetype rule = icalproperty_get_rrule(continued);
        rule.until = icalproperty_get_rrule(rrule).until;
        icalproperty_set_rrule(continued, rule);
        icalcomponent_remove_component(definition, part);
        icalcomponent_free(part);
    }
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
    mendRuleBreaks(copy);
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

void stampNew(icalcomponent* component, Timestamp now)
{
    setUtc(component, ICAL_DTSTAMP_PROPERTY, now);
    setUtc(component, ICAL_LASTMODIFIED_PROPERTY, now);
    icalcomponent_add_property(component, icalproperty_new_sequence(0));
}

void setCompletion(icalcomponent* component, bool completed, Timestamp date)
{
    icalcomponent_add_property(
        component,
        icalproperty_new_status(completed ? ICAL_STATUS_COMPLETED : ICAL_STATUS_NEEDSACTION));
    if (completed) {
        setUtc(component, ICAL_COMPLETED_PROPERTY, date);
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

// Parameters that a new value makes false: a text's alternate representation (and an encoding
// of the old bytes) describes the old text; a time's value type and zone are written anew.
const std::vector<std::string_view> staleTextParameters = {"ALTREP", "ENCODING"};
const std::vector<std::string_view> staleTimeParameters = {"VALUE", "TZID"};

std::string asIcalString(icalvalue* value)
{
    char* text = icalvalue_as_ical_string_r(value);
    std::string result = text != nullptr ? std::string(text) : std::string();
    if (text != nullptr) {
        icalmemory_free_buffer(text);
    }
    icalvalue_free(value);
    return result;
}

std::string wallTimeText(const DateTime& value)
{
    const icaltimetype wall = ical::wallTime(value);
    char buffer[80]; // room for any int the format could meet, so nothing is ever cut
    if (value.isDate()) {
        std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", wall.year, wall.month, wall.day);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02d%s", wall.year, wall.month,
                      wall.day, wall.hour, wall.minute, wall.second,
                      value.kind == TimeKind::Utc ? "Z" : "");
    }
    return buffer;
}

std::string utcText(Timestamp instant)
{
    const std::time_t seconds = ical::toSeconds(instant);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[80]; // as above
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

// A parameter value, quoted when it holds a character that ends one.
std::string parameterValue(const std::string& text)
{
    return text.find_first_of(";:,") == std::string::npos ? text : "\"" + text + "\"";
}

// The changes of one save, made on the file's own content lines: only the properties set here
// are rewritten, each where it stood and with the parameters the new value leaves true.
class Patch final
{
public:
    Patch(ContentLines& lines, icalcomponent* root) : m_lines(lines), m_root(root) {}

    void setText(std::string_view name, const std::optional<std::string>& text, bool isUri)
    {
        if (!text) {
            m_lines.set(name, {});
            return;
        }
        const std::string value = asIcalString(isUri ? icalvalue_new_uri(text->c_str())
                                                     : icalvalue_new_text(text->c_str()));
        m_lines.set(name, {ContentLines::line(name, m_lines.property(name), staleTextParameters, {},
                                              value)});
    }

    // Sets `name`; `replaced` names a property it replaces (DTEND replaces DURATION), whose
    // place it takes when it had none of its own.
    void setTime(std::string_view name, const std::optional<DateTime>& value,
                 std::string_view replaced = {})
    {
        std::vector<std::string> lines;
        if (value) {
            std::vector<std::string> added;
            if (value->isDate()) {
                added.emplace_back("VALUE=DATE");
            } else if (value->kind == TimeKind::Zoned) {
                added.push_back("TZID=" + parameterValue(value->timeZone));
                ensureZone(value->timeZone);
            }
            lines.push_back(ContentLines::line(name, m_lines.property(name), staleTimeParameters,
                                               added, wallTimeText(*value)));
        }
        if (replaced.empty()) {
            m_lines.set(name, lines);
        } else {
            m_lines.set({name, replaced}, lines);
        }
    }

    void setUtc(std::string_view name, std::optional<Timestamp> instant)
    {
        if (!instant) {
            m_lines.set(name, {});
            return;
        }
        m_lines.set(name, {ContentLines::line(name, m_lines.property(name), staleTimeParameters, {},
                                              utcText(*instant))});
    }

    // The notes; an alternate form of them (X-ALT-DESC, the HTML copy some programs show in
    // preference) would keep the old text, so it goes with it, as ALTREP does.
    void setNotes(const std::optional<std::string>& text)
    {
        setText("DESCRIPTION", text, false);
        m_lines.set("X-ALT-DESC", {});
    }

    void setPlain(std::string_view name, const std::optional<std::string>& value)
    {
        if (!value) {
            m_lines.set(name, {});
            return;
        }
        m_lines.set(name, {ContentLines::line(name, m_lines.property(name), {}, {}, *value)});
    }

private:
    // Adds the system database's definition of the zone under its plain name, so that any
    // reader (with or without a zone database of its own) places the time correctly.
    void ensureZone(const std::string& name)
    {
        if (definesZone(m_root, name) || !m_zonesAdded.insert(name).second) {
            return;
        }
        icaltimezone* zone = TimeZones::zone(name);
        icalcomponent* definition = zone != nullptr ? icaltimezone_get_component(zone) : nullptr;
        if (definition == nullptr) {
            return;
        }
        ical::ComponentPtr copy(icalcomponent_new_clone(definition));
        icaltimezone_truncate_vtimezone(copy.get(), icaltime_from_string("19700101T000000Z"),
                                        icaltime_from_string("25000101T000000Z"), 0);
        removeAll(copy.get(), ICAL_TZID_PROPERTY);
        icalcomponent_add_property(copy.get(), icalproperty_new_tzid(name.c_str()));
        m_lines.insertBeforeItem(ical::serialize(copy.get()));
    }

    ContentLines& m_lines;
    icalcomponent* m_root;
    std::set<std::string> m_zonesAdded;
};

void stampLines(Patch& patch, icalcomponent* component, Timestamp now)
{
    patch.setUtc("DTSTAMP", now);
    patch.setUtc("LAST-MODIFIED", now);
    int sequence = 1;
    if (icalproperty* old = icalcomponent_get_first_property(component, ICAL_SEQUENCE_PROPERTY)) {
        sequence = std::max(icalproperty_get_sequence(old), 0) + 1;
    }
    patch.setPlain("SEQUENCE", std::to_string(sequence));
}

foundation::Error unplaced()
{
    return foundation::Error{"malformed_item",
                             "The item's lines could not be found in the file; nothing was saved."};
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
    stampNew(todo, now);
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
    stampNew(component, now);
    setText(component, ICAL_SUMMARY_PROPERTY, event.title);
    setText(component, ICAL_DESCRIPTION_PROPERTY, event.notes);
    setText(component, ICAL_LOCATION_PROPERTY, event.location);
    setText(component, ICAL_URL_PROPERTY, event.url);
    setTime(root.get(), component, ICAL_DTSTART_PROPERTY, event.start);
    setTime(root.get(), component, ICAL_DTEND_PROPERTY, event.end);
    return ical::serialize(root.get());
}

foundation::Result<std::optional<std::string>>
IcalWriter::updatedReminder(std::string_view text, icalcomponent* root, const Reminder& original,
                            const Reminder& changed) const
{
    icalcomponent* todo = itemComponent(root, ICAL_VTODO_COMPONENT);
    if (todo == nullptr) {
        return std::optional<std::string>();
    }
    ContentLines lines = ContentLines::parse(text);
    if (!lines.selectItem("VTODO")) {
        return unplaced();
    }
    Patch patch(lines, root);
    const Timestamp now = m_clock();
    bool touched = false;
    if (changed.title != original.title) {
        patch.setText("SUMMARY", changed.title, false);
        touched = true;
    }
    if (changed.notes != original.notes) {
        patch.setNotes(changed.notes);
        touched = true;
    }
    if (changed.url != original.url) {
        patch.setText("URL", changed.url, true);
        touched = true;
    }
    if (!sameTime(changed.due, original.due)) {
        patch.setTime("DUE", changed.due);
        touched = true;
    }
    if (changed.priority != original.priority) {
        patch.setPlain("PRIORITY", changed.priority != 0 ? std::optional<std::string>(
                                                               std::to_string(changed.priority))
                                                         : std::nullopt);
        touched = true;
    }
    if (changed.completed != original.completed ||
        (changed.completed && changed.completionDate &&
         changed.completionDate != original.completionDate)) {
        patch.setPlain("STATUS", std::string(changed.completed ? "COMPLETED" : "NEEDS-ACTION"));
        patch.setUtc("COMPLETED", changed.completed ? std::optional<Timestamp>(
                                                          changed.completionDate.value_or(now))
                                                    : std::nullopt);
        if (icalproperty* percent =
                icalcomponent_get_first_property(todo, ICAL_PERCENTCOMPLETE_PROPERTY)) {
            // Other tools read a task at 100% as done; keep the figure consistent with the status.
            if (changed.completed) {
                patch.setPlain("PERCENT-COMPLETE", std::string("100"));
            } else if (icalproperty_get_percentcomplete(percent) >= 100) {
                patch.setPlain("PERCENT-COMPLETE", std::nullopt);
            }
        }
        touched = true;
    }
    if (!touched) {
        return std::optional<std::string>();
    }
    stampLines(patch, todo, now);
    return std::optional<std::string>(lines.text());
}

foundation::Result<std::optional<std::string>> IcalWriter::updatedEvent(std::string_view text,
                                                                        icalcomponent* root,
                                                                        const Event& original,
                                                                        const Event& changed) const
{
    icalcomponent* component = itemComponent(root, ICAL_VEVENT_COMPONENT);
    if (component == nullptr) {
        return std::optional<std::string>();
    }
    ContentLines lines = ContentLines::parse(text);
    if (!lines.selectItem("VEVENT")) {
        return unplaced();
    }
    Patch patch(lines, root);
    bool touched = false;
    if (changed.title != original.title) {
        patch.setText("SUMMARY", changed.title, false);
        touched = true;
    }
    if (changed.notes != original.notes) {
        patch.setNotes(changed.notes);
        touched = true;
    }
    if (changed.location != original.location) {
        patch.setText("LOCATION", changed.location, false);
        touched = true;
    }
    if (changed.url != original.url) {
        patch.setText("URL", changed.url, true);
        touched = true;
    }
    if (!changed.start.sameWallTime(original.start) || !changed.end.sameWallTime(original.end)) {
        patch.setTime("DTSTART", changed.start);
        // An end replaces a duration, where the duration stood.
        patch.setTime("DTEND", changed.end, "DURATION");
        touched = true;
    }
    if (!touched) {
        return std::optional<std::string>();
    }
    stampLines(patch, component, m_clock());
    return std::optional<std::string>(lines.text());
}

} // namespace quorvel::eventstore
