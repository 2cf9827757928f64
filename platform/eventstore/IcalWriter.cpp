/*
 * Writes reminders and events as iCalendar text, by two routes. A new item is built as a libical
 * component tree and serialized whole. An update compares the original with the changed value and
 * edits only the differing content lines of the existing text through Patch, while the parsed tree
 * is consulted for old values and zone definitions but not modified. Both routes supply VTIMEZONE
 * definitions, made from the system's ZoneRules, for the zones that the written times name. In an
 * update the times must be set before the zones are written, because Patch collects the zones as
 * it sets times, and the text is taken last.
 */
#include "platform/eventstore/IcalWriter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/eventstore/ContentLines.h"
#include "platform/eventstore/IcalSupport.h"
#include "platform/eventstore/TimeZones.h"
#include "platform/eventstore/ZoneRules.h"

namespace quorvel::eventstore {

namespace {

constexpr const char* productId = "-//Quorvel//Event Store//EN";

// Asks for the first property again after each removal, since the one just found is gone from the
// list. Removing only detaches a property, so it has to be freed as well.
void removeAll(icalcomponent* component, icalproperty_kind kind)
{
    while (icalproperty* property = icalcomponent_get_first_property(component, kind)) {
        icalcomponent_remove_property(component, property);
        icalproperty_free(property);
    }
}

// A kind without a case of its own becomes a UID, so a further text kind needs a case here before
// setText can be used with it.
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

// An absent text leaves the component without the property, while an empty string still writes one
// with an empty value.
void setText(icalcomponent* component, icalproperty_kind kind,
             const std::optional<std::string>& text)
{
    removeAll(component, kind);
    if (text) {
        icalcomponent_add_property(component, newTextProperty(kind, *text));
    }
}

// Names are compared exactly, case included, and a VTIMEZONE without a TZID is passed over.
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

// Counted as a leap year, so that a span of n of these is never shorter than n calendar years.
constexpr std::int64_t secondsPerYear = 366 * 86'400;

// A local wall-clock time at an offset, as a definition writes it.
icaltimetype localWall(std::int64_t instant, std::int32_t offset)
{
    // Adding the offset and reading the result as UTC gives the local fields. The zone is cleared
    // afterwards because libical would otherwise write the time with a Z.
    icaltimetype wall = icaltime_from_timet_with_zone(static_cast<std::time_t>(instant + offset), 0,
                                                      icaltimezone_get_utc_timezone());
    wall.zone = nullptr;
    return wall;
}

// Describes one change of offset. RFC 5545 reads an observance's DTSTART with the offset in force
// before the change, so start has to be computed with before.offset. The caller owns the returned
// component until it is added to a definition.
icalcomponent* observance(const ZoneRules::Period& before, const ZoneRules::Period& after,
                          icaltimetype start)
{
    icalcomponent* part =
        icalcomponent_new(after.isDaylight ? ICAL_XDAYLIGHT_COMPONENT : ICAL_XSTANDARD_COMPONENT);
    if (!after.abbreviation.empty()) {
        icalcomponent_add_property(part, icalproperty_new_tzname(after.abbreviation.c_str()));
    }
    icalcomponent_add_property(part, icalproperty_new_dtstart(start));
    icalcomponent_add_property(part, icalproperty_new_tzoffsetfrom(before.offset));
    icalcomponent_add_property(part, icalproperty_new_tzoffsetto(after.offset));
    return part;
}

// The system database's definition of a zone, from the system's own data: every change from
// `from` to the end of the database's table, then its rule for the years after, as yearly
// rules (every year), or, where the rule's days are not such rules, every change up to `to`.
ical::ComponentPtr zoneDefinition(const std::string& name, const ZoneRules& rules,
                                  std::int64_t from, std::int64_t to)
{
    ical::ComponentPtr definition(icalcomponent_new(ICAL_VTIMEZONE_COMPONENT));
    icalcomponent_add_property(definition.get(), icalproperty_new_tzid(name.c_str()));
    // The opening observance changes nothing: both its offsets are the one in force at the start.
    // It gives times between the start and the first listed change an offset to be read with.
    const ZoneRules::Period first = rules.at(from);
    icalcomponent_add_component(definition.get(),
                                observance(first, first, localWall(from, first.offset)));
    const auto yearly = rules.yearlyChanges();
    const std::int64_t tableEnd = rules.tableEnd();
    // Listed changes and yearly rules meet at one second after the table's end: with from at 100
    // and the table ending at 500, changes are listed to 501 and the rules are sought from 501.
    // Without yearly rules the list has to reach the last time needed. The maximum keeps the end
    // from falling before the start.
    const std::int64_t listedTo = yearly ? std::max(from, tableEnd + 1) : std::max(to, from);
    // Changes with the same offsets, abbreviation and daylight flag share one component: the first
    // gives its DTSTART, and each later one adds an RDATE. Ten such changes thus make one
    // component with nine RDATEs. The pointers are borrowed, since the definition owns the
    // components.
    std::map<std::tuple<std::int32_t, std::int32_t, std::string, bool>, icalcomponent*> parts;
    for (const auto& change : rules.changes(from + 1, listedTo)) {
        const icaltimetype wall = localWall(change.at, change.before.offset);
        const auto key = std::make_tuple(change.before.offset, change.after.offset,
                                         change.after.abbreviation, change.after.isDaylight);
        if (const auto found = parts.find(key); found != parts.end()) {
            icaldatetimeperiodtype date{};
            date.time = wall;
            date.period = icalperiodtype_null_period();
            icalcomponent_add_property(found->second, icalproperty_new_rdate(date));
            continue;
        }
        icalcomponent* part = observance(change.before, change.after, wall);
        parts.emplace(key, part);
        icalcomponent_add_component(definition.get(), part);
    }
    if (!yearly) {
        return definition;
    }
    const std::int64_t rulesFrom = std::max(from, tableEnd) + 1;
    // Each yearly change starts at its first change after the table (a change split across
    // two months may skip years in one of them).
    const auto firstChanges = rules.changes(rulesFrom, rulesFrom + 30 * secondsPerYear);
    for (const auto& change : *yearly) {
        for (const auto& found : firstChanges) {
            const icaltimetype wall = localWall(found.at, found.before.offset);
            // An actual change belongs to the rule when both periods and the month agree. For a
            // rule given by days of the month (week 0), the day must also be one of them. The
            // first match supplies DTSTART and ends the search; a rule with no match in the
            // searched years writes nothing.
            if (!(found.before == change.before) || !(found.after == change.after) ||
                wall.month != change.month ||
                (change.week == 0 && std::find(change.monthDays.begin(), change.monthDays.end(),
                                               wall.day) == change.monthDays.end())) {
                continue;
            }
            icalrecurrencetype rule;
            // Marks the BY lists as empty. libical reads each list up to its first unset entry, so
            // only what is filled in below counts.
            icalrecurrencetype_clear(&rule);
            rule.freq = ICAL_YEARLY_RECURRENCE;
            rule.by_month[0] = static_cast<short>(change.month);
            // libical's weekdays count from Sunday = 1; a position is eight per week.
            const short weekday = static_cast<short>(change.weekday + 1);
            // With Sunday as weekday 1, the last Sunday (week -1) becomes -(1 + 8) = -9 and the
            // second Sunday becomes 1 + 16 = 17. Any negative week is written as the last one. For
            // week 0 the bare weekday is used, and the month days added next narrow it to a single
            // date, such as the Sunday that falls within 8 to 14.
            rule.by_day[0] =
                change.week == 0
                    ? weekday
                    : static_cast<short>((change.week < 0 ? -1 : 1) *
                                         (weekday + 8 * (change.week < 0 ? 1 : change.week)));
            for (std::size_t i = 0; i < change.monthDays.size(); ++i) {
                rule.by_month_day[i] = static_cast<short>(change.monthDays[i]);
            }
            icalcomponent* part = observance(change.before, change.after, wall);
            // The rule has neither a count nor an end, so it holds for all later years.
            icalcomponent_add_property(part, icalproperty_new_rrule(rule));
            icalcomponent_add_component(definition.get(), part);
            break;
        }
    }
    return definition;
}

// The span a definition must cover for times at the given instants: from the start of the
// year before the first (a reader may place times near it by the changes around it) to two
// years past the last.
std::pair<std::int64_t, std::int64_t> zoneSpan(std::int64_t first, std::int64_t last)
{
    // For instants from 1970 on, taking off the remainder of the day first makes the span start at
    // midnight UTC. A first instant of 1,000,000,000 goes back to 999,993,600 and then by 366 days
    // to 968,371,200.
    const std::int64_t from = first - first % 86'400 - secondsPerYear;
    return {from, last + 2 * secondsPerYear};
}

// The system's definition of the zone a value names, under its plain name, so that any reader
// (with or without a zone database of its own) places the time correctly.
ical::ComponentPtr systemDefinition(const std::string& name, std::int64_t first, std::int64_t last)
{
    // A name the system has no rules for gives null. Callers then write no definition, although
    // the time itself still carries its TZID.
    const auto rules = ZoneRules::load(name);
    if (rules == nullptr) {
        return nullptr;
    }
    const auto [from, to] = zoneSpan(first, last);
    return zoneDefinition(name, *rules, from, to);
}

// The zones named by the given values, with the first and last instant of each.
std::map<std::string, std::pair<std::int64_t, std::int64_t>>
zonesOf(std::initializer_list<const std::optional<DateTime>*> values)
{
    // Absent, UTC, floating and date values name no zone and are skipped. The span rests on each
    // value's instant, which must therefore be filled in and agree with its wall-clock time.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> zones;
    for (const auto* value : values) {
        if (!value->has_value() || (*value)->kind != TimeKind::Zoned) {
            continue;
        }
        const std::int64_t instant = ical::toSeconds((*value)->instant);
        // A start and an end in the same zone share one entry, widened to hold both, so that a
        // single definition covers them.
        const auto [at, added] = zones.emplace((*value)->timeZone, std::pair{instant, instant});
        if (!added) {
            at->second.first = std::min(at->second.first, instant);
            at->second.second = std::max(at->second.second, instant);
        }
    }
    return zones;
}

// A definition the tree already has under the same name is kept as it is; Patch::writeZones, by
// contrast, checks such a definition and may replace it.
void addZones(icalcomponent* root, std::initializer_list<const std::optional<DateTime>*> values)
{
    for (const auto& [name, span] : zonesOf(values)) {
        if (definesZone(root, name)) {
            continue;
        }
        if (auto definition = systemDefinition(name, span.first, span.second)) {
            // The root takes ownership here and frees the definition together with its other
            // children.
            icalcomponent_add_component(root, definition.release());
        }
    }
}

// The wall-clock value carries no zone for a zoned time, so the TZID parameter has to name it. A
// UTC time is marked by its own Z, and a floating one by neither.
void setTime(icalcomponent* component, icalproperty_kind kind, const std::optional<DateTime>& value)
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

// Adds SEQUENCE without removing an earlier one, so this is for a component just created. An
// update counts the number up through stampLines instead.
void stampNew(icalcomponent* component, Timestamp now)
{
    setUtc(component, ICAL_DTSTAMP_PROPERTY, now);
    setUtc(component, ICAL_LASTMODIFIED_PROPERTY, now);
    icalcomponent_add_property(component, icalproperty_new_sequence(0));
}

// STATUS is added without removing an older one, so this too is meant for a fresh component. The
// date is used only for a completed reminder.
void setCompletion(icalcomponent* component, bool completed, Timestamp date)
{
    icalcomponent_add_property(
        component,
        icalproperty_new_status(completed ? ICAL_STATUS_COMPLETED : ICAL_STATUS_NEEDSACTION));
    if (completed) {
        setUtc(component, ICAL_COMPLETED_PROPERTY, date);
    }
}

// RFC 5545 gives 0 the meaning of no defined priority, so it is expressed by leaving the property
// out.
void setPriority(icalcomponent* component, int priority)
{
    removeAll(component, ICAL_PRIORITY_PROPERTY);
    if (priority != 0) {
        icalcomponent_add_property(component, icalproperty_new_priority(priority));
    }
}

// Two absent times are equal, and an absent and a present one differ. Past the first test both are
// present or both absent, so checking a alone is enough before b is read.
bool sameTime(const std::optional<DateTime>& a, const std::optional<DateTime>& b)
{
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || a->sameWallTime(*b);
}

// The caller owns the returned tree and should put it in a ComponentPtr at once.
icalcomponent* newCalendar()
{
    icalcomponent* root = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(root, icalproperty_new_version("2.0"));
    icalcomponent_add_property(root, icalproperty_new_prodid(productId));
    return root;
}

// Skips components with a RECURRENCE-ID, which stand for single detached occurrences, so that an
// edit reaches the item itself. Gives null when the calendar holds nothing else of this kind.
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

// Takes ownership of the value and frees it along with the text buffer, so a caller can pass a
// newly made value straight in. A value libical cannot write gives an empty string.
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

// A date gives eight digits, and a UTC time ends in Z. Zoned and floating times come out alike
// here, so a zoned one depends on the TZID parameter that setTime adds.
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
    // gmtime_r counts years from 1900 and months from 0, hence the two corrections.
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
    // Keeps a reference to the lines, which must outlive the patch and already have their item
    // selected. The root must be the parse of the same text, as the file's zone definitions are
    // looked up in it.
    Patch(ContentLines& lines, icalcomponent* root) : m_lines(lines), m_root(root) {}

    void setText(std::string_view name, const std::optional<std::string>& text, bool isUri)
    {
        if (!text) {
            m_lines.set(name, {});
            return;
        }
        // The value passes through libical for the escaping its type needs: in a text, commas,
        // semicolons and line breaks are escaped, while a URI is written as it stands.
        const std::string value = asIcalString(isUri ? icalvalue_new_uri(text->c_str())
                                                     : icalvalue_new_text(text->c_str()));
        // The current line is handed in so that its other parameters, such as a language, survive
        // the new value; only the stale ones are dropped.
        m_lines.set(name, {ContentLines::line(name, m_lines.property(name), staleTextParameters, {},
                                              value)});
    }

    // Sets `name`; `replaced` names a property it replaces (DTEND replaces DURATION), whose
    // place it takes when it had none of its own.
    void setTime(std::string_view name, const std::optional<DateTime>& value,
                 std::string_view replaced = {})
    {
        // Stays empty for an absent value, which makes the set below remove the property.
        std::vector<std::string> lines;
        if (value) {
            std::vector<std::string> added;
            if (value->isDate()) {
                added.emplace_back("VALUE=DATE");
            } else if (value->kind == TimeKind::Zoned) {
                added.push_back("TZID=" + parameterValue(value->timeZone));
                // Remembered for writeZones, which looks only at zones of times set through this
                // method. A date, UTC or floating value needs no definition.
                m_zoned.push_back(*value);
            }
            lines.push_back(ContentLines::line(name, m_lines.property(name), staleTimeParameters,
                                               added, wallTimeText(*value)));
        }
        if (replaced.empty()) {
            m_lines.set(name, lines);
        } else {
            // Both names are handled in one call, so the item cannot end up with the new property
            // and the one it replaces side by side.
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

    // Writes the value without any escaping and keeps every parameter of the old line. It suits
    // numbers and fixed words; free text belongs in setText.
    void setPlain(std::string_view name, const std::optional<std::string>& value)
    {
        if (!value) {
            m_lines.set(name, {});
            return;
        }
        m_lines.set(name, {ContentLines::line(name, m_lines.property(name), {}, {}, *value)});
    }

    // Gives every zone the times set here name a definition that places them: the system's,
    // added where the file has none, or put in the place of the file's own where that one does
    // not place them as the system does (another program's definition may hold only the
    // changes near the time it was written for). A definition put in another's place covers
    // what that one did.
    void writeZones()
    {
        // Values are grouped so that each zone is decided once, for all its times together; a
        // definition that places the start correctly but not the end still has to be replaced.
        std::map<std::string, std::vector<DateTime>> byZone;
        for (const auto& value : m_zoned) {
            byZone[value.timeZone].push_back(value);
        }
        for (const auto& [name, values] : byZone) {
            std::int64_t first = ical::toSeconds(values.front().instant);
            std::int64_t last = first;
            for (const auto& value : values) {
                first = std::min(first, std::int64_t(ical::toSeconds(value.instant)));
                last = std::max(last, std::int64_t(ical::toSeconds(value.instant)));
            }
            icalcomponent* own = fileDefinition(name);
            // With no definition in the file there is nothing to compare, so the system's goes in
            // before the item. If the system does not know the name either, the file stays without
            // one.
            if (own == nullptr) {
                if (auto definition = systemDefinition(name, first, last)) {
                    m_lines.insertBeforeItem(ical::serialize(definition.get()));
                }
                continue;
            }
            // This copy is not a handle from systemZone, so instantOf places times by the file's
            // own definition through libical. Comparing the result with the instant each value
            // carries shows whether another reader of the file would arrive at the intended time.
            // A definition that cannot be copied counts as not placing them.
            const ical::ZonePtr placed = ical::zoneFromComponent(own);
            const bool placesAll =
                placed != nullptr &&
                std::all_of(values.begin(), values.end(), [&](const DateTime& value) {
                    return ical::instantOf(ical::wallTime(value), placed.get()) == value.instant;
                });
            if (placesAll) {
                continue;
            }
            // Cover the times the file's definition began at, as well as the new ones.
            for (icalcomponent* part = icalcomponent_get_first_component(own, ICAL_ANY_COMPONENT);
                 part != nullptr;
                 part = icalcomponent_get_next_component(own, ICAL_ANY_COMPONENT)) {
                if (icalproperty* start =
                        icalcomponent_get_first_property(part, ICAL_DTSTART_PROPERTY)) {
                    const icaltimetype wall = icalproperty_get_dtstart(start);
                    if (!icaltime_is_null_time(wall) && wall.year >= 1 && wall.year <= 9999) {
                        // zoneSpan goes back a year from the first instant, so a year is added
                        // here to cancel that. A DTSTART at 1,000,000,000 becomes 1,031,622,400,
                        // and the span then begins at 999,993,600, the midnight before it. The
                        // wall-clock seconds are taken as if in UTC, which is off by no more than
                        // the zone's offset.
                        first = std::min(first, ical::wallSeconds(wall) + secondsPerYear);
                    }
                }
            }
            // When the system has no rules for the name, the file's own definition is left in
            // place, even though it failed the comparison.
            if (auto definition = systemDefinition(name, first, last)) {
                m_lines.replaceZone(name, ical::serialize(definition.get()));
            }
        }
    }

private:
    // Returns a component still owned by the root, so it must not be freed or kept beyond it. When
    // several definitions share a name, the first is used.
    icalcomponent* fileDefinition(const std::string& name) const
    {
        for (icalcomponent* vtimezone =
                 icalcomponent_get_first_component(m_root, ICAL_VTIMEZONE_COMPONENT);
             vtimezone != nullptr;
             vtimezone = icalcomponent_get_next_component(m_root, ICAL_VTIMEZONE_COMPONENT)) {
            icalproperty* id = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
            const char* text = id != nullptr ? icalproperty_get_tzid(id) : nullptr;
            if (text != nullptr && name == text) {
                return vtimezone;
            }
        }
        return nullptr;
    }

    ContentLines& m_lines;
    icalcomponent* m_root;
    // The zoned times set in this save, in the order they were set. Zones that only untouched
    // properties use do not appear here and are left alone.
    std::vector<DateTime> m_zoned;
};

// The old number is read from the parsed component, which the patch does not change. A missing
// SEQUENCE counts as 0 and a negative one is raised to 0, so either gives 1, while 3 gives 4.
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

// The answer when the parsed tree holds the item but its lines cannot be picked out of the text.
// It is returned before any edit, so no half-changed text can reach the caller.
foundation::Error unplaced()
{
    return foundation::Error{"malformed_item",
                             "The item's lines could not be found in the file; nothing was saved."};
}

} // namespace

IcalWriter::IcalWriter(std::function<Timestamp()> clock) : m_clock(std::move(clock))
{
    // Has to come before the other libical calls made here, so that an error in a value is
    // reported by libical and does not end the process.
    ical::initialize();
}

std::string IcalWriter::newReminder(const Reminder& reminder, const std::string& uid) const
{
    // Read once, so that the creation, stamp and modification times agree, as does the completion
    // time when the reminder has none of its own.
    const Timestamp now = m_clock();
    ical::ComponentPtr root(newCalendar());
    icalcomponent* todo = icalcomponent_new(ICAL_VTODO_COMPONENT);
    // Attached before it is filled, so the root's ComponentPtr already owns the component while
    // the properties are added.
    icalcomponent_add_component(root.get(), todo);
    icalcomponent_add_property(todo, icalproperty_new_uid(uid.c_str()));
    setUtc(todo, ICAL_CREATED_PROPERTY, now);
    stampNew(todo, now);
    setText(todo, ICAL_SUMMARY_PROPERTY, reminder.title);
    setText(todo, ICAL_DESCRIPTION_PROPERTY, reminder.notes);
    setText(todo, ICAL_URL_PROPERTY, reminder.url);
    setTime(todo, ICAL_DUE_PROPERTY, reminder.due);
    addZones(root.get(), {&reminder.due});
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
    setTime(component, ICAL_DTSTART_PROPERTY, event.start);
    setTime(component, ICAL_DTEND_PROPERTY, event.end);
    // addZones takes pointers to optionals, while an event's start and end are plain values. These
    // copies provide them and must live until the call returns.
    const std::optional<DateTime> start = event.start;
    const std::optional<DateTime> end = event.end;
    addZones(root.get(), {&start, &end});
    return ical::serialize(root.get());
}

// Gives an empty optional when there is nothing to save, either because the calendar has no such
// to-do outside detached occurrences or because no compared field differs. An error means the
// lines could not be located. Otherwise the result is the complete new text of the file, not just
// the item.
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
    // Taken before the comparisons because it serves both as the completion time when none is
    // given and as the modification stamp.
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
        // Priority 0 becomes an absent value, which removes the line, in keeping with what
        // setPriority does for a new reminder.
        patch.setPlain("PRIORITY", changed.priority != 0 ? std::optional<std::string>(
                                                               std::to_string(changed.priority))
                                                         : std::nullopt);
        touched = true;
    }
    // A different completion date alone counts as a change only while the reminder is completed
    // and has a date. A date that is missing, or left on an open reminder, does not cause a
    // rewrite.
    if (changed.completed != original.completed ||
        (changed.completed && changed.completionDate &&
         changed.completionDate != original.completionDate)) {
        patch.setPlain("STATUS", std::string(changed.completed ? "COMPLETED" : "NEEDS-ACTION"));
        // Reopening a reminder passes no instant, which removes the COMPLETED line, so the file
        // does not hold a completion time next to NEEDS-ACTION.
        patch.setUtc("COMPLETED", changed.completed ? std::optional<Timestamp>(
                                                          changed.completionDate.value_or(now))
                                                    : std::nullopt);
        // Only a percentage already in the file is adjusted; none is introduced. Completing sets
        // it to 100. Reopening removes a figure of 100 or more but keeps a partial one, so 60
        // stays 60.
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
    // Leaves before the stamps are written, so a save without a real change does not raise
    // SEQUENCE or alter the modification time.
    if (!touched) {
        return std::optional<std::string>();
    }
    stampLines(patch, todo, now);
    // Must follow the setTime calls, which record the zones, and precede the reading of the text,
    // since the patch edits lines in place.
    patch.writeZones();
    return std::optional<std::string>(lines.text());
}

// Follows the same course as updatedReminder, with the same three outcomes. Detached occurrences
// are not touched: the item is the first VEVENT without a RECURRENCE-ID.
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
    // A change to either time rewrites both. If the file gave a DURATION, moving only the start
    // would shift the end with it, so the end is written out explicitly. Passing both through
    // setTime also lets writeZones check the zones of both.
    if (!changed.start.sameWallTime(original.start) || !changed.end.sameWallTime(original.end)) {
        patch.setTime("DTSTART", changed.start);
        // An end replaces a duration, where the duration stood.
        patch.setTime("DTEND", changed.end, "DURATION");
        touched = true;
    }
    if (!touched) {
        return std::optional<std::string>();
    }
    // The clock is read only once a change is certain; no event field needs the current time
    // earlier.
    stampLines(patch, component, m_clock());
    patch.writeZones();
    return std::optional<std::string>(lines.text());
}

} // namespace quorvel::eventstore
