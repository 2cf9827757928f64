#include "platform/eventstore/IcalReader.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "foundation/Text.h"
#include "platform/eventstore/ContentLines.h"
#include "platform/eventstore/TextChecks.h"

#include <unicode/ucal.h>

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

// VCALENDAR > VEVENT > VALARM and VCALENDAR > VTIMEZONE > STANDARD are three levels; anything
// far deeper is not a calendar item, and bounding it keeps libical's recursion shallow.
constexpr int maximumNesting = 6;

Error malformed(std::string reason)
{
    return Error{"malformed_item", std::move(reason)};
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool hasBareCarriageReturn(std::string_view bytes)
{
    for (auto at = bytes.find('\r'); at != std::string_view::npos; at = bytes.find('\r', at + 1)) {
        if (at + 1 == bytes.size() || bytes[at + 1] != '\n') {
            return true;
        }
    }
    return false;
}

// Walks the text's physical lines as the pieces of its logical ones: `begins` before each line
// that is not a fold (false stops the walk), then `piece` with the line's text, without its line
// end and, for a fold, without its leading blank. False when `begins` stopped the walk.
template <typename Begins, typename Piece>
bool walkUnfolded(std::string_view bytes, Begins begins, Piece piece)
{
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto end = bytes.find('\n', position);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        std::string_view line = bytes.substr(position, end - position);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        } else if (!begins()) {
            return false;
        }
        piece(line);
        position = end + 1;
    }
    return true;
}

// Counts BEGIN/END nesting over unfolded lines (a line starting with a space or tab continues
// the previous one), before libical sees the text.
bool nestingWithinLimit(std::string_view bytes)
{
    int depth = 0;
    std::string prefix;
    const auto finishLine = [&]() -> bool {
        if (prefix.rfind("BEGIN:", 0) == 0) {
            if (++depth > maximumNesting) {
                return false;
            }
        } else if (prefix.rfind("END:", 0) == 0) {
            --depth;
        }
        prefix.clear();
        return true;
    };
    const auto piece = [&](std::string_view segment) {
        for (std::size_t index = 0; index < segment.size() && prefix.size() < 6; ++index) {
            prefix.push_back(upper(segment[index]));
        }
    };
    return walkUnfolded(bytes, finishLine, piece) && finishLine();
}

// Whether the text is UTF-8 once its folds are removed. RFC 5545 asks writers not to fold
// inside a character, but some do; the folds go before the value is read, so such a file
// holds valid text all the same. Only a file that fails the plain check pays for the copy.
bool isUtf8Text(std::string_view bytes)
{
    if (foundation::isValidUtf8(bytes)) {
        return true;
    }
    std::string unfolded;
    unfolded.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto end = bytes.find('\n', position);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        const bool folds =
            end + 1 < bytes.size() && (bytes[end + 1] == ' ' || bytes[end + 1] == '\t');
        if (!folds) {
            unfolded.append(bytes.substr(position, end + 1 - position));
            position = end + 1;
            continue;
        }
        const std::size_t lineEnd = end > position && bytes[end - 1] == '\r' ? end - 1 : end;
        unfolded.append(bytes.substr(position, lineEnd - position));
        position = end + 2;
    }
    return foundation::isValidUtf8(unfolded);
}

// What the store reads of a component, by the component's kind: a property libical had to drop
// (X-LIC-ERROR) that is not named here leaves the item as readable as it is for the other
// programs, which skip what they do not know too; one named here would make the answer wrong
// (an event without its end, a series without its rule).
bool isNeeded(icalcomponent_kind kind, std::string_view property)
{
    static constexpr std::string_view item[] = {"UID",
                                                "DTSTART",
                                                "DTEND",
                                                "DURATION",
                                                "DUE",
                                                "RRULE",
                                                "RDATE",
                                                "EXDATE",
                                                "RECURRENCE-ID",
                                                "STATUS",
                                                "PRIORITY",
                                                "COMPLETED",
                                                "PERCENT-COMPLETE",
                                                "CREATED",
                                                "LAST-MODIFIED",
                                                "ORGANIZER",
                                                "ATTENDEE",
                                                "SUMMARY",
                                                "DESCRIPTION",
                                                "LOCATION",
                                                "URL"};
    static constexpr std::string_view zone[] = {"TZID",       "DTSTART", "TZOFFSETFROM",
                                                "TZOFFSETTO", "RRULE",   "RDATE"};
    const auto named = [&](const auto& names) {
        return std::find(std::begin(names), std::end(names), property) != std::end(names);
    };
    switch (kind) {
    case ICAL_VEVENT_COMPONENT:
    case ICAL_VTODO_COMPONENT:
        return named(item);
    case ICAL_VTIMEZONE_COMPONENT:
    case ICAL_XSTANDARD_COMPONENT:
    case ICAL_XDAYLIGHT_COMPONENT:
        return named(zone);
    default:
        return false;
    }
}

// A text without a value reads as no text at all, as it does for every other program.
bool mayBeEmpty(std::string_view property)
{
    return property == "SUMMARY" || property == "DESCRIPTION" || property == "LOCATION" ||
           property == "URL";
}

std::string upperCased(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), upper);
    return result;
}

// The property an X-LIC-ERROR is about, from libical's message, upper-cased; empty when the
// message names none this reader recognises.
std::string propertyInMessage(std::string_view message, std::string_view before,
                              std::string_view after)
{
    const auto start = message.find(before);
    if (start == std::string_view::npos) {
        return {};
    }
    message.remove_prefix(start + before.size());
    const auto end = message.find(after);
    return end == std::string_view::npos ? std::string() : upperCased(message.substr(0, end));
}

// Whether libical's complaint about a line of `kind` costs the store something it reads. A
// property name libical does not know (a later standard's, a lower-case x- name) and a
// parameter it cannot read (the property is kept without it) cost nothing; a value libical
// could not read costs its property, which matters when the store reads that property; anything
// else is not understood here and is taken to matter.
bool errorMatters(icalcomponent_kind kind, icalproperty* error)
{
    icalparameter* type = icalproperty_get_first_parameter(error, ICAL_XLICERRORTYPE_PARAMETER);
    if (type == nullptr) {
        return true;
    }
    const char* message = icalproperty_get_xlicerror(error);
    const std::string_view text = message != nullptr ? message : "";
    switch (icalparameter_get_xlicerrortype(type)) {
    case ICAL_XLICERRORTYPE_PROPERTYPARSEERROR:
    case ICAL_XLICERRORTYPE_PARAMETERNAMEPARSEERROR:
    case ICAL_XLICERRORTYPE_PARAMETERVALUEPARSEERROR:
        return false;
    case ICAL_XLICERRORTYPE_VALUEPARSEERROR: {
        if (const auto empty = propertyInMessage(text, "No value for ", " property");
            !empty.empty()) {
            return !mayBeEmpty(empty) && isNeeded(kind, empty);
        }
        const auto unreadable = propertyInMessage(text, " value in ", " property");
        return unreadable.empty() || isNeeded(kind, unreadable);
    }
    case ICAL_XLICERRORTYPE_COMPONENTPARSEERROR: {
        // A line without a name and value separator: libical quotes it after "tag: ".
        constexpr std::string_view marker = "tag: ";
        const auto quoted = text.find(marker);
        if (quoted == std::string_view::npos) {
            return true;
        }
        const std::string_view line = text.substr(quoted + marker.size());
        const std::string name = upperCased(line.substr(0, line.find_first_of(";: \t")));
        return isNeeded(kind, name);
    }
    default:
        return true;
    }
}

// The first complaint of libical's about a line of `component` itself that costs the store a
// property it reads, or null.
const char* neededPropertyLost(icalcomponent* component)
{
    const icalcomponent_kind kind = icalcomponent_isa(component);
    for (icalproperty* error = icalcomponent_get_first_property(component, ICAL_XLICERROR_PROPERTY);
         error != nullptr;
         error = icalcomponent_get_next_property(component, ICAL_XLICERROR_PROPERTY)) {
        if (errorMatters(kind, error)) {
            const char* message = icalproperty_get_xlicerror(error);
            return message != nullptr ? message : "";
        }
    }
    return nullptr;
}

// The same for a zone definition and its observances.
const char* zonePropertyLost(icalcomponent* vtimezone)
{
    if (const char* lost = neededPropertyLost(vtimezone)) {
        return lost;
    }
    for (icalcomponent* part = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
         part != nullptr; part = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
        if (const char* lost = neededPropertyLost(part)) {
            return lost;
        }
    }
    return nullptr;
}

// A property the store reads whose line has no value (RFC 5545: a name, parameters, a colon
// and the value): its only colons lie inside a quoted parameter value that never ends, as in
// DESCRIPTION;X-A="open:text". libical takes such a line's parameters for its value, and would
// serve them as the notes; RFC 5545 readers drop the line as malformed. Returns the line's
// property name; one line at a time, folds removed, in the component it belongs to.
std::optional<std::string> propertyWithoutValue(std::string_view bytes)
{
    std::vector<std::string> components;
    std::string name;       // upper-cased, up to its end
    bool named = false;     // the name has ended
    bool quoted = false;    // inside a quoted parameter value
    bool separated = false; // the colon before the value was seen
    bool colon = false;     // any colon at all
    std::string value;      // of BEGIN and END lines
    const auto finish = [&]() -> std::optional<std::string> {
        std::optional<std::string> lost;
        if (name == "BEGIN" && separated) {
            components.push_back(value);
        } else if (name == "END" && separated) {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (colon && !separated && !components.empty()) {
            const icalcomponent_kind kind = icalcomponent_string_to_kind(components.back().c_str());
            if (isNeeded(kind, name)) {
                lost = name;
            }
        }
        name.clear();
        value.clear();
        named = quoted = separated = colon = false;
        return lost;
    };
    const auto take = [&](std::string_view segment) {
        for (const char c : segment) {
            if (separated) {
                if (value.size() < 32 && c != ' ' && c != '\t') {
                    value.push_back(upper(c));
                }
                if (name != "BEGIN" && name != "END") {
                    return;
                }
                continue;
            }
            if (c == ':') {
                colon = true;
            }
            if (!named) {
                if (c == ';' || c == ':') {
                    named = true;
                } else if (name.size() < 64) {
                    name.push_back(upper(c));
                }
            }
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ':' && !quoted) {
                separated = true;
            }
        }
    };
    std::optional<std::string> lost;
    const auto begins = [&] {
        lost = finish();
        return !lost;
    };
    if (!walkUnfolded(bytes, begins, take)) {
        return lost;
    }
    return finish();
}

// libical's parser asks for its input in pieces of a few dozen bytes. Its own source for a
// string looks for the end of the line again for every piece, which costs the square of a line's
// length: one unfolded line of a few MiB (an inline attachment) took seconds, and one of 64 MiB
// minutes. This source finds each line end once, so a file costs what reading it does.
struct LineSource
{
    std::string_view text;
    std::size_t position = 0;
    std::size_t lineEnd = 0; // one past the current line's LF (or the end of the text)

    static char* next(char* out, std::size_t size, void* data)
    {
        auto& source = *static_cast<LineSource*>(data);
        if (source.position >= source.text.size() || size < 2) {
            return nullptr;
        }
        if (source.position >= source.lineEnd) {
            const auto newline = source.text.find('\n', source.position);
            source.lineEnd = newline == std::string_view::npos ? source.text.size() : newline + 1;
        }
        const std::size_t count = std::min(source.lineEnd - source.position, size - 1);
        std::copy_n(source.text.data() + source.position, count, out);
        out[count] = '\0';
        source.position += count;
        return out;
    }
};

// What icalparser_parse_string does, with the source above (the text holds no NUL). A byte
// order mark that some programs put first is skipped, as libical's own reader of strings does.
icalcomponent* parseLinearly(std::string_view text)
{
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, byteOrderMark.size()) == byteOrderMark) {
        text.remove_prefix(byteOrderMark.size());
    }
    icalparser* parser = icalparser_new();
    if (parser == nullptr) {
        return nullptr;
    }
    LineSource source{text};
    icalparser_set_gen_data(parser, &source);
    const icalerrorstate state = icalerror_get_error_state(ICAL_MALFORMEDDATA_ERROR);
    icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, ICAL_ERROR_NONFATAL);
    icalcomponent* root = icalparser_parse(parser, &LineSource::next);
    icalerror_set_error_state(ICAL_MALFORMEDDATA_ERROR, state);
    icalparser_free(parser);
    return root;
}

bool isValidWallTime(const icaltimetype& wall)
{
    if (wall.year < 1 || wall.year > 9999 || wall.month < 1 || wall.month > 12 || wall.day < 1) {
        return false;
    }
    const std::chrono::year_month_day day{std::chrono::year(wall.year),
                                          std::chrono::month(static_cast<unsigned>(wall.month)),
                                          std::chrono::day(static_cast<unsigned>(wall.day))};
    if (!day.ok()) {
        return false;
    }
    return wall.is_date || (wall.hour >= 0 && wall.hour < 24 && wall.minute >= 0 &&
                            wall.minute < 60 && wall.second >= 0 && wall.second <= 60);
}

std::optional<icaltimetype> timeOf(icalproperty* property)
{
    icalvalue* value = icalproperty_get_value(property);
    if (value == nullptr) {
        return std::nullopt;
    }
    icaltimetype wall;
    switch (icalvalue_isa(value)) {
    case ICAL_DATE_VALUE:
        wall = icalvalue_get_date(value);
        wall.is_date = 1;
        break;
    case ICAL_DATETIME_VALUE:
        wall = icalvalue_get_datetime(value);
        break;
    default:
        return std::nullopt;
    }
    if (icaltime_is_null_time(wall) || !isValidWallTime(wall)) {
        return std::nullopt;
    }
    // A leap second is read as the second before it.
    if (!wall.is_date && wall.second == 60) {
        wall.second = 59;
    }
    return wall;
}

std::string_view withoutZonePrefix(std::string_view tzid)
{
    for (const std::string_view prefix :
         {std::string_view("/freeassociation.sourceforge.net/Tzfile/"),
          std::string_view("/freeassociation.sourceforge.net/")}) {
        if (tzid.substr(0, prefix.size()) == prefix) {
            return tzid.substr(prefix.size());
        }
    }
    return tzid;
}

// The system zone that a Windows zone name ("W. Europe Standard Time", as widely used calendar
// servers write TZIDs) stands for, by CLDR's Windows zone table as ICU carries it (the zone of
// the name's "001" territory). Empty when the name is not in the table.
std::string zoneOfWindowsName(std::string_view name)
{
    constexpr std::size_t maximumNameBytes = 128;
    if (name.empty() || name.size() > maximumNameBytes) {
        return {};
    }
    std::u16string windowsName;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return {};
        }
        windowsName.push_back(static_cast<char16_t>(c));
    }
    UChar found[128];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = ucal_getTimeZoneIDForWindowsID(
        windowsName.data(), static_cast<std::int32_t>(windowsName.size()), nullptr, found,
        static_cast<std::int32_t>(std::size(found)), &status);
    if (U_FAILURE(status) || length <= 0 || length >= std::int32_t(std::size(found))) {
        return {};
    }
    std::string zone;
    for (std::int32_t index = 0; index < length; ++index) {
        if (found[index] > 0x7E) {
            return {};
        }
        zone.push_back(static_cast<char>(found[index]));
    }
    return zone;
}

bool hasOnlyYearlyRules(icalcomponent* vtimezone)
{
    for (icalcomponent* part = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT);
         part != nullptr; part = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
        for (icalproperty* rule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY);
             rule != nullptr; rule = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            if (icalproperty_get_rrule(rule).freq != ICAL_YEARLY_RECURRENCE) {
                return false;
            }
        }
    }
    return true;
}

struct TimeValue
{
    icaltimetype wall{};
    TimeKind kind = TimeKind::Utc;
    std::string zoneName;
    ical::ZonePtr zone; // null for dates and floating times (the default zone places them)
    Timestamp instant{};
    std::string unknownZone; // a TZID nothing resolves (the time is then read as floating)

    DateTime value() const { return ical::dateTimeFrom(wall, kind, zoneName, instant); }
};

// Resolves the TZIDs of one file, each once.
class ZoneResolver final
{
public:
    ZoneResolver(icalcomponent* root, const TimeZones& zones) : m_root(root), m_zones(zones) {}

    // The zone and the name to report; a null zone when the TZID cannot be resolved.
    const std::pair<ical::ZonePtr, std::string>& lookup(const std::string& tzid)
    {
        const auto found = m_cache.find(tzid);
        if (found != m_cache.end()) {
            return found->second;
        }
        const std::string name(withoutZonePrefix(tzid));
        std::pair<ical::ZonePtr, std::string> result{nullptr, name};
        if (icaltimezone* builtin = TimeZones::zone(name)) {
            result.first = ical::builtinZonePtr(builtin);
        } else {
            for (icalcomponent* vtimezone =
                     icalcomponent_get_first_component(m_root, ICAL_VTIMEZONE_COMPONENT);
                 vtimezone != nullptr;
                 vtimezone = icalcomponent_get_next_component(m_root, ICAL_VTIMEZONE_COMPONENT)) {
                icalproperty* id = icalcomponent_get_first_property(vtimezone, ICAL_TZID_PROPERTY);
                const char* text = id != nullptr ? icalproperty_get_tzid(id) : nullptr;
                if (text != nullptr && tzid == text && hasOnlyYearlyRules(vtimezone)) {
                    // A definition that lost a line libical could not read would place the
                    // times wrongly: the item is not read rather than misread.
                    if (const char* lost = zonePropertyLost(vtimezone)) {
                        m_lost = lost;
                    }
                    result.first = ical::zoneFromComponent(vtimezone);
                    break;
                }
            }
            if (result.first == nullptr) {
                const std::string mapped = zoneOfWindowsName(name);
                if (icaltimezone* builtin = mapped.empty() ? nullptr : TimeZones::zone(mapped)) {
                    result = {ical::builtinZonePtr(builtin), mapped};
                }
            }
        }
        return m_cache.emplace(tzid, std::move(result)).first->second;
    }

    const TimeZones& zones() const { return m_zones; }

    // What a zone definition this file's times used lost to a libical error, if anything.
    const std::optional<std::string>& lostZoneProperty() const { return m_lost; }

private:
    std::optional<std::string> m_lost;
    icalcomponent* m_root;
    const TimeZones& m_zones;
    std::map<std::string, std::pair<ical::ZonePtr, std::string>> m_cache;
};

// `floatingZone`, when set, places a floating time (no TZID) instead of the default zone: the
// exceptions and extra dates of a zoned series are read in the series' zone, as the other
// calendar programs read them.
std::optional<TimeValue> resolve(icalproperty* property, icaltimetype wall, ZoneResolver& resolver,
                                 icaltimezone* floatingZone = nullptr)
{
    TimeValue result;
    icaltimezone* placed = resolver.zones().defaultIcalZone();
    if (wall.is_date) {
        result.kind = TimeKind::Date;
    } else if (icaltime_is_utc(wall)) {
        result.kind = TimeKind::Utc;
        placed = icaltimezone_get_utc_timezone();
    } else if (icalparameter* parameter =
                   icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
        const char* tzid = icalparameter_get_tzid(parameter);
        const auto& [zone, name] = resolver.lookup(tzid != nullptr ? tzid : "");
        if (zone == nullptr) {
            result.kind = TimeKind::Floating;
            result.unknownZone = tzid != nullptr ? tzid : "";
        } else if (zone.get() == icaltimezone_get_utc_timezone()) {
            result.kind = TimeKind::Utc;
            placed = zone.get();
        } else {
            result.kind = TimeKind::Zoned;
            result.zone = zone;
            result.zoneName = name;
            placed = zone.get();
        }
    } else {
        result.kind = TimeKind::Floating;
        if (floatingZone != nullptr) {
            placed = floatingZone;
        }
    }
    wall.zone = nullptr;
    result.wall = wall;
    result.instant = ical::instantOf(wall, placed);
    return result;
}

std::optional<TimeValue> timeProperty(icalcomponent* component, icalproperty_kind kind,
                                      ZoneResolver& resolver, icaltimezone* floatingZone = nullptr)
{
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    if (property == nullptr) {
        return std::nullopt;
    }
    const auto wall = timeOf(property);
    if (!wall) {
        return std::nullopt;
    }
    return resolve(property, *wall, resolver, floatingZone);
}

std::optional<Timestamp> instantProperty(icalcomponent* component, icalproperty_kind kind,
                                         ZoneResolver& resolver)
{
    const auto time = timeProperty(component, kind, resolver);
    if (!time) {
        return std::nullopt;
    }
    return time->instant;
}

std::optional<std::string> textProperty(icalcomponent* component, icalproperty_kind kind)
{
    icalproperty* property = icalcomponent_get_first_property(component, kind);
    if (property == nullptr) {
        return std::nullopt;
    }
    icalvalue* value = icalproperty_get_value(property);
    if (value == nullptr) {
        return std::nullopt;
    }
    const char* text = nullptr;
    switch (icalvalue_isa(value)) {
    case ICAL_TEXT_VALUE:
        text = icalvalue_get_text(value);
        break;
    case ICAL_URI_VALUE:
        text = icalvalue_get_uri(value);
        break;
    default:
        text = icalproperty_get_value_as_string(property);
        break;
    }
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> urlProperty(icalcomponent* component)
{
    auto text = textProperty(component, ICAL_URL_PROPERTY);
    if (!text || !isAbsoluteUrl(*text)) {
        return std::nullopt;
    }
    return text;
}

bool has(icalcomponent* component, icalproperty_kind kind)
{
    return icalcomponent_get_first_property(component, kind) != nullptr;
}

std::string uidOf(icalcomponent* component)
{
    return textProperty(component, ICAL_UID_PROPERTY).value_or(std::string());
}

// A timed value `seconds` after `start`, written in the start's zone.
DateTime timedAfter(const TimeValue& start, std::chrono::seconds seconds, const TimeZones& zones)
{
    const Timestamp instant = start.instant + seconds;
    icaltimetype wall{};
    switch (start.kind) {
    case TimeKind::Utc:
        return zones.utcTime(instant);
    case TimeKind::Zoned:
        wall = ical::wallAt(ical::toSeconds(instant), start.zone.get());
        wall.zone = nullptr;
        return ical::dateTimeFrom(wall, TimeKind::Zoned, start.zoneName, instant);
    default: {
        icaldurationtype duration = icaldurationtype_from_int(static_cast<int>(seconds.count()));
        wall = icaltime_add(start.wall, duration);
        wall.zone = nullptr;
        return ical::dateTimeFrom(wall, TimeKind::Floating, {},
                                  ical::instantOf(wall, zones.defaultIcalZone()));
    }
    }
}

DateTime dateAfter(const TimeValue& start, int days, const TimeZones& zones)
{
    icaltimetype wall = start.wall;
    icaltime_adjust(&wall, days, 0, 0, 0);
    wall.is_date = 1;
    return ical::dateTimeFrom(wall, TimeKind::Date, {},
                              ical::instantOf(wall, zones.defaultIcalZone()));
}

struct EventTimes
{
    TimeValue start;
    DateTime end;
    std::chrono::seconds duration{0};
    int durationDays = 0;
    int nominalDays = 0; // RecurrenceSet::nominalDays
};

Result<EventTimes> eventTimes(icalcomponent* component, ZoneResolver& resolver)
{
    const TimeZones& zones = resolver.zones();
    auto start = timeProperty(component, ICAL_DTSTART_PROPERTY, resolver);
    if (!start) {
        return malformed("The event has no valid DTSTART.");
    }
    EventTimes times{*start, {}, {}, 0, 0};
    const auto end = timeProperty(component, ICAL_DTEND_PROPERTY, resolver);
    icalproperty* durationProperty =
        icalcomponent_get_first_property(component, ICAL_DURATION_PROPERTY);
    if (start->kind == TimeKind::Date) {
        int days = 1;
        if (end) {
            const std::chrono::sys_days from{start->value().date};
            const std::chrono::sys_days to{end->value().date};
            days = static_cast<int>((to - from).count());
        } else if (durationProperty != nullptr) {
            const icaldurationtype duration = icalproperty_get_duration(durationProperty);
            days = duration.is_neg ? 0 : static_cast<int>(duration.days + duration.weeks * 7);
        }
        // An end before the start is read as an instant event rather than refused.
        times.durationDays = std::max(days, 0);
        times.end = dateAfter(*start, times.durationDays, zones);
        return times;
    }
    if (end && end->kind != TimeKind::Date && end->instant >= start->instant) {
        times.end = end->value();
        times.duration =
            std::chrono::duration_cast<std::chrono::seconds>(end->instant - start->instant);
        return times;
    }
    if (!end && durationProperty != nullptr) {
        const icaldurationtype duration = icalproperty_get_duration(durationProperty);
        const int seconds = icaldurationtype_as_int(duration);
        times.duration = std::chrono::seconds(std::max(seconds, 0));
        const int days = static_cast<int>(duration.days + duration.weeks * 7);
        if (start->kind == TimeKind::Zoned && !duration.is_neg && days > 0) {
            // Days are nominal: the end lies that many days later on the zone's clock, then
            // the hours, minutes and seconds exactly.
            times.nominalDays = days;
            icaltimetype endWall = start->wall;
            icaltime_adjust(&endWall, days, 0, 0, 0);
            const Timestamp instant = ical::instantOf(endWall, start->zone.get()) +
                                      (times.duration - std::chrono::days(days));
            times.end = timedAfter(
                *start, std::chrono::duration_cast<std::chrono::seconds>(instant - start->instant),
                zones);
            return times;
        }
    }
    times.end = timedAfter(*start, times.duration, zones);
    return times;
}

EventStatus statusOf(icalcomponent* component)
{
    icalproperty* property = icalcomponent_get_first_property(component, ICAL_STATUS_PROPERTY);
    if (property == nullptr) {
        return EventStatus::None;
    }
    switch (icalproperty_get_status(property)) {
    case ICAL_STATUS_TENTATIVE:
        return EventStatus::Tentative;
    case ICAL_STATUS_CONFIRMED:
        return EventStatus::Confirmed;
    case ICAL_STATUS_CANCELLED:
        return EventStatus::Cancelled;
    default:
        return EventStatus::None;
    }
}

// `seriesZone`: the zone of the series' DTSTART, which places a floating RECURRENCE-ID.
Result<Event> eventOf(icalcomponent* component, ZoneResolver& resolver, const ItemContext& context,
                      bool fileHasDetached, EventTimes& times, icaltimezone* seriesZone = nullptr)
{
    auto measured = eventTimes(component, resolver);
    if (!measured) {
        return measured.error();
    }
    times = std::move(*measured);
    Event event;
    event.id = context.id;
    event.calendarId = context.calendarId;
    event.uid = uidOf(component);
    event.title = textProperty(component, ICAL_SUMMARY_PROPERTY);
    event.notes = textProperty(component, ICAL_DESCRIPTION_PROPERTY);
    event.location = textProperty(component, ICAL_LOCATION_PROPERTY);
    event.url = urlProperty(component);
    event.start = times.start.value();
    event.end = times.end;
    if (!times.start.unknownZone.empty()) {
        event.unknownTimeZone = times.start.unknownZone;
    }
    event.status = statusOf(component);
    event.hasRecurrenceRules =
        has(component, ICAL_RRULE_PROPERTY) || has(component, ICAL_RDATE_PROPERTY);
    if (const auto recurrenceId =
            timeProperty(component, ICAL_RECURRENCEID_PROPERTY, resolver, seriesZone)) {
        event.isDetached = true;
        event.recurrenceId = recurrenceId->value();
        icalproperty* property =
            icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY);
        icalparameter* range = icalproperty_get_first_parameter(property, ICAL_RANGE_PARAMETER);
        event.changesFuture =
            range != nullptr && icalparameter_get_range(range) == ICAL_RANGE_THISANDFUTURE;
    } else if (has(component, ICAL_RECURRENCEID_PROPERTY)) {
        return malformed("The event has an unreadable RECURRENCE-ID.");
    }
    event.fileHasDetachedOccurrences = fileHasDetached;
    event.hasOrganizer = has(component, ICAL_ORGANIZER_PROPERTY);
    event.hasAttendees = has(component, ICAL_ATTENDEE_PROPERTY);
    event.creationDate = instantProperty(component, ICAL_CREATED_PROPERTY, resolver);
    event.lastModifiedDate = instantProperty(component, ICAL_LASTMODIFIED_PROPERTY, resolver);
    event.version = context.version;
    return event;
}

Result<RecurrenceSet> recurrenceOf(icalcomponent* series, const EventTimes& times,
                                   ZoneResolver& resolver)
{
    RecurrenceSet set;
    set.start = times.start.wall;
    set.kind = times.start.kind;
    set.zone = times.start.zone;
    set.duration = times.duration;
    set.durationDays = times.durationDays;
    set.nominalDays = times.nominalDays;
    icaltimezone* floatingZone = set.kind == TimeKind::Zoned ? set.zone.get() : nullptr;
    for (icalproperty* property = icalcomponent_get_first_property(series, ICAL_RRULE_PROPERTY);
         property != nullptr;
         property = icalcomponent_get_next_property(series, ICAL_RRULE_PROPERTY)) {
        icalrecurrencetype rule = icalproperty_get_rrule(property);
        if (rule.rscale != nullptr) {
            return malformed("Recurrence rules with RSCALE are not supported.");
        }
        if (rule.freq != ICAL_NO_RECURRENCE) {
            set.rules.push_back(rule);
        }
    }
    for (icalproperty* property = icalcomponent_get_first_property(series, ICAL_RDATE_PROPERTY);
         property != nullptr;
         property = icalcomponent_get_next_property(series, ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype value = icalproperty_get_rdate(property);
        RecurrenceSet::ExtraDate extra;
        icaltimetype start = value.time;
        if (icaltime_is_null_time(start)) {
            start = value.period.start;
            if (!icaltime_is_null_time(value.period.end)) {
                const auto end = resolve(property, value.period.end, resolver, floatingZone);
                if (end) {
                    extra.end = end->instant;
                }
            } else if (!icaldurationtype_is_null_duration(value.period.duration)) {
                const auto startValue = resolve(property, start, resolver, floatingZone);
                if (startValue) {
                    extra.end = startValue->instant +
                                std::chrono::seconds(
                                    std::max(icaldurationtype_as_int(value.period.duration), 0));
                }
            }
        }
        if (icaltime_is_null_time(start) || !isValidWallTime(start)) {
            return malformed("The event has an unreadable RDATE.");
        }
        // An extra date is written in its own zone; it is kept as an instant's wall time in
        // the series' zone so that the expansion treats every start alike.
        const auto resolved = resolve(property, start, resolver, floatingZone);
        if (!resolved) {
            return malformed("The event has an unreadable RDATE.");
        }
        if (set.kind == TimeKind::Date || resolved->kind == TimeKind::Date) {
            icaltimetype day = resolved->wall;
            day.is_date = set.kind == TimeKind::Date ? 1 : 0;
            extra.start = day;
        } else if (set.kind == TimeKind::Floating && resolved->kind == TimeKind::Floating) {
            extra.start = resolved->wall;
        } else {
            // A floating series is placed in the default zone, so a date given in UTC or a zone
            // is its instant's wall time there, not its own wall-clock fields.
            icaltimezone* zone = set.kind == TimeKind::Utc     ? icaltimezone_get_utc_timezone()
                                 : set.kind == TimeKind::Zoned ? set.zone.get()
                                                               : resolver.zones().defaultIcalZone();
            extra.start = ical::wallAt(ical::toSeconds(resolved->instant), zone);
            extra.start.zone = nullptr;
            if (resolved->kind == TimeKind::Utc || resolved->kind == TimeKind::Zoned) {
                extra.instant = resolved->instant;
            }
        }
        set.dates.push_back(extra);
    }
    for (icalproperty* property = icalcomponent_get_first_property(series, ICAL_EXDATE_PROPERTY);
         property != nullptr;
         property = icalcomponent_get_next_property(series, ICAL_EXDATE_PROPERTY)) {
        const auto wall = timeOf(property);
        if (!wall) {
            return malformed("The event has an unreadable EXDATE.");
        }
        const auto excluded = resolve(property, *wall, resolver, floatingZone);
        if (excluded) {
            set.exclusions.push_back(excluded->instant);
        }
    }
    return set;
}

Result<Reminder> reminderOf(icalcomponent* component, ZoneResolver& resolver,
                            const ItemContext& context, bool fileHasDetached)
{
    Reminder reminder;
    reminder.id = context.id;
    reminder.calendarId = context.calendarId;
    reminder.uid = uidOf(component);
    reminder.title = textProperty(component, ICAL_SUMMARY_PROPERTY);
    reminder.notes = textProperty(component, ICAL_DESCRIPTION_PROPERTY);
    reminder.url = urlProperty(component);
    if (const auto due = timeProperty(component, ICAL_DUE_PROPERTY, resolver)) {
        reminder.due = due->value();
    } else if (has(component, ICAL_DUE_PROPERTY)) {
        return malformed("The reminder has an unreadable DUE.");
    }
    if (icalproperty* priority =
            icalcomponent_get_first_property(component, ICAL_PRIORITY_PROPERTY)) {
        const int value = icalproperty_get_priority(priority);
        reminder.priority = value >= 0 && value <= 9 ? value : 0;
    }
    icalproperty* status = icalcomponent_get_first_property(component, ICAL_STATUS_PROPERTY);
    reminder.completionDate = instantProperty(component, ICAL_COMPLETED_PROPERTY, resolver);
    // Without a status, a to-do at 100% is done: that is how the other to-do programs read it.
    // A cancelled to-do is not open either: it reads as done (without a completion date), as
    // the to-do programs show it; marking it not done reopens it (NEEDS-ACTION).
    icalproperty* percent =
        icalcomponent_get_first_property(component, ICAL_PERCENTCOMPLETE_PROPERTY);
    const icalproperty_status statusValue =
        status != nullptr ? icalproperty_get_status(status) : ICAL_STATUS_NONE;
    reminder.completed = statusValue == ICAL_STATUS_COMPLETED ||
                         statusValue == ICAL_STATUS_CANCELLED ||
                         reminder.completionDate.has_value() ||
                         (status == nullptr && percent != nullptr &&
                          icalproperty_get_percentcomplete(percent) >= 100);
    reminder.creationDate = instantProperty(component, ICAL_CREATED_PROPERTY, resolver);
    reminder.lastModifiedDate = instantProperty(component, ICAL_LASTMODIFIED_PROPERTY, resolver);
    reminder.isRecurring = has(component, ICAL_RRULE_PROPERTY) ||
                           has(component, ICAL_RDATE_PROPERTY) || fileHasDetached;
    reminder.version = context.version;
    return reminder;
}

} // namespace

IcalReader::IcalReader(const TimeZones& zones, std::size_t maximumBytes)
    : m_zones(zones), m_maximumBytes(maximumBytes)
{
    ical::initialize();
}

Result<ical::ComponentPtr> IcalReader::parseCalendar(std::string_view bytes) const
{
    if (bytes.size() > m_maximumBytes) {
        return malformed("The file is larger than " + std::to_string(m_maximumBytes) + " bytes.");
    }
    // Lines ended by a bare CR (as some older programs write them) are read like any others.
    std::string normalized;
    if (hasBareCarriageReturn(bytes)) {
        normalized = ContentLines::withCrLfLineEnds(bytes);
        bytes = normalized;
    }
    if (bytes.find('\0') != std::string_view::npos || !isUtf8Text(bytes)) {
        // RFC 5545 has no way to name another encoding, and bytes that are not UTF-8 read as
        // Latin-1 as well as any other single-byte encoding: guessing could show wrong text as
        // the owner's. Such a file is named as unreadable, with its own code.
        return Error{"item_not_utf8", "The file is not UTF-8 text."};
    }
    if (!nestingWithinLimit(bytes)) {
        return malformed("The file nests components too deeply.");
    }
    if (const auto lost = propertyWithoutValue(bytes)) {
        return malformed("A property the item needs has no value (" + *lost +
                         ": a quoted parameter value does not end).");
    }
    ical::ComponentPtr root(parseLinearly(bytes));
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
        return malformed("The file is not one iCalendar object.");
    }
    return root;
}

Result<std::shared_ptr<const ParsedItem>> IcalReader::read(std::string_view bytes, EntityType type,
                                                           const ItemContext& context) const
{
    auto root = parseCalendar(bytes);
    if (!root) {
        return root.error();
    }
    const icalcomponent_kind wanted =
        type == EntityType::Reminder ? ICAL_VTODO_COMPONENT : ICAL_VEVENT_COMPONENT;
    // The file's components by UID, in the order each UID first appears.
    struct Group
    {
        icalcomponent* series = nullptr;
        std::vector<icalcomponent*> detached;
    };
    std::vector<Group> groups;
    std::map<std::string, std::size_t> groupOfUid;
    for (icalcomponent* component = icalcomponent_get_first_component(root->get(), wanted);
         component != nullptr; component = icalcomponent_get_next_component(root->get(), wanted)) {
        const std::string uid = uidOf(component);
        if (uid.empty()) {
            return malformed("A component has no UID.");
        }
        auto [found, isNew] = groupOfUid.try_emplace(uid, groups.size());
        if (isNew) {
            // A to-do list's item is one reminder; a calendar file exported whole holds many
            // events, each of which is read.
            if (!groups.empty() && type == EntityType::Reminder) {
                return malformed("The file holds more than one item (UID).");
            }
            groups.emplace_back();
        }
        Group& group = groups[found->second];
        if (const char* lost = neededPropertyLost(component)) {
            return malformed(std::string("A property the item needs does not parse (") + lost +
                             ").");
        }
        if (has(component, ICAL_RECURRENCEID_PROPERTY)) {
            group.detached.push_back(component);
        } else if (group.series != nullptr) {
            return malformed("The file holds two components with the same UID.");
        } else {
            group.series = component;
        }
    }
    if (groups.empty()) {
        return Error{"item_not_found", type == EntityType::Reminder ? "The file holds no VTODO."
                                                                    : "The file holds no VEVENT."};
    }

    ZoneResolver resolver(root->get(), m_zones);
    if (type == EntityType::Reminder) {
        const Group& group = groups.front();
        if (group.series == nullptr) {
            return malformed("The file holds only occurrences of a reminder.");
        }
        auto reminder = reminderOf(group.series, resolver, context, !group.detached.empty());
        if (!reminder) {
            return reminder.error();
        }
        if (const auto& lost = resolver.lostZoneProperty()) {
            return malformed("A zone definition the item uses does not parse (" + *lost + ").");
        }
        auto item = std::make_shared<ParsedItem>();
        item->type = type;
        item->reminder = std::make_shared<const Reminder>(std::move(*reminder));
        return std::shared_ptr<const ParsedItem>(std::move(item));
    }

    const bool sharesFile = groups.size() > 1;
    std::vector<std::shared_ptr<ParsedItem>> items;
    items.reserve(groups.size());
    for (const Group& group : groups) {
        auto item = std::make_shared<ParsedItem>();
        item->type = type;
        // Kept alive by the resolver's cache of the file's zones.
        icaltimezone* seriesZone = nullptr;
        if (group.series != nullptr) {
            EventTimes times;
            auto event = eventOf(group.series, resolver, context, !group.detached.empty(), times);
            if (!event) {
                return event.error();
            }
            if (event->hasRecurrenceRules) {
                auto recurrence = recurrenceOf(group.series, times, resolver);
                if (!recurrence) {
                    return recurrence.error();
                }
                item->recurrence = std::move(*recurrence);
            }
            event->fileHoldsOtherItems = sharesFile;
            item->series = std::make_shared<const Event>(std::move(*event));
            if (times.start.kind == TimeKind::Zoned) {
                seriesZone = times.start.zone.get();
            }
        }
        for (icalcomponent* component : group.detached) {
            EventTimes times;
            auto event = eventOf(component, resolver, context, true, times, seriesZone);
            if (!event) {
                return event.error();
            }
            event->fileHoldsOtherItems = sharesFile;
            item->detached.push_back(std::make_shared<const Event>(std::move(*event)));
        }
        items.push_back(std::move(item));
    }
    if (const auto& lost = resolver.lostZoneProperty()) {
        return malformed("A zone definition the item uses does not parse (" + *lost + ").");
    }
    std::shared_ptr<ParsedItem> first = std::move(items.front());
    first->otherItems.assign(std::make_move_iterator(items.begin() + 1),
                             std::make_move_iterator(items.end()));
    return std::shared_ptr<const ParsedItem>(std::move(first));
}

} // namespace quorvel::eventstore
