/*
 * Decodes the JSON text of calendar requests into typed request structures, refusing a malformed
 * one with the first error found. Each entry point parses the text into an object, has the key set
 * checked, reads the identifiers and bounded strings, and moves them into its result. Creating and
 * updating share one decoder for event fields, which differs only in whether a partial set of keys
 * will do. Date checks need a time zone, but the decoded requests carry dates as the text that was
 * sent, not as instants.
 */
#include "eventkit_agent/operations/CalendarRequests.h"

#include "eventkit_agent/operations/AppleEventKitBridgeProtocol.h"
#include "eventkit_agent/operations/CalendarDates.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace quorvel::eventkit::CalendarRequestDecoder {
namespace {

constexpr std::size_t maximumEventIdentifierBytes = 2048;
constexpr std::size_t maximumOtherTextBytes = 4096;
// 366 days of 86,400 seconds, 31,622,400 in all. A range of exactly this length is still accepted.
constexpr std::int64_t maximumRangeSeconds = 366 * 86'400;

const char* const unsupportedFields =
    "Calendar request has missing or unsupported fields. Calendar "
    "moves, recurrence and invitations are not supported.";
const char* const rangeAndLimit =
    "Queries require a positive range of at most 366 days and a limit of 1\u2013200.";

// The size is checked before parsing, so an oversized text costs no parse. Empty, oversized and
// unparsable input and JSON that is not an object all give the same error.
BridgeResult<boost::json::object> dictionary(std::string_view data)
{
    const BridgeRuntimeError invalid =
        invalidOption("Calendar request must be a bounded JSON object.");
    if (data.empty() || data.size() > std::size_t(appleEventKitMaximumRequestBytes)) {
        return invalid;
    }
    auto parsed = foundation::parseJson(data);
    if (!parsed || !parsed->is_object()) {
        return invalid;
    }
    // Moves the object out of the parsed value, which is local and about to be destroyed, instead
    // of copying the whole tree.
    return std::move(parsed->as_object());
}

// Looks at key names only: a key whose value is null counts as present, and value types are left
// to the callers. Each required key must also stand in `allowed`, or no object could pass both
// loops.
BridgeResult<void> checkKeys(const boost::json::object& object,
                             std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> allowed)
{
    for (auto key : required) {
        if (!object.contains(key)) {
            return invalidOption(unsupportedFields);
        }
    }
    for (const auto& member : object) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(member.key())) ==
            allowed.end()) {
            return invalidOption(unsupportedFields);
        }
    }
    return {};
}

// Reads a mandatory text. A null pointer, which is what if_contains gives for a missing key, is
// refused like a wrong type, a blank text or one over `maximum` bytes. The text is returned as
// sent, without trimming.
BridgeResult<std::string> string(const boost::json::value* value, std::size_t maximum)
{
    if (!value || !value->is_string() || value->get_string().size() > maximum ||
        foundation::isBlank(value->get_string())) {
        return invalidOption("Calendar field is empty or too large.");
    }
    return std::string(value->get_string());
}

// A missing key and a JSON null both succeed with an empty optional. Unlike string(), this accepts
// blank text, so "" comes back as a present, empty value.
BridgeResult<std::optional<std::string>> optionalString(const boost::json::value* value,
                                                        std::size_t maximum)
{
    if (!value || value->is_null()) {
        return std::optional<std::string>();
    }
    if (!value->is_string() || value->get_string().size() > maximum) {
        return invalidOption("Calendar text is too large.");
    }
    return std::optional<std::string>(std::string(value->get_string()));
}

BridgeResult<std::vector<std::string>> ids(const boost::json::object& object)
{
    const auto* value = object.if_contains("calendar_ids");
    const auto* array = value ? value->if_array() : nullptr;
    // The limit applies to the list as sent, before duplicates are dropped: a list over it is
    // refused even if its distinct identifiers would fit.
    if (!array || array->empty() ||
        array->size() > std::size_t(appleEventKitMaximumListIdentifiers)) {
        return invalidOption("calendar_ids must contain 1\u201364 identifiers.");
    }
    std::vector<std::string> identifiers;
    for (const auto& element : *array) {
        auto identifier = string(&element, std::size_t(appleEventKitMaximumIdentifierBytes));
        if (!identifier) {
            return identifier.error();
        }
        identifiers.push_back(std::move(*identifier));
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. ["b", "a",
    // "b"] becomes ["a", "b"], and the order of the request is lost.
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    return identifiers;
}

// The keys an event may carry. A new one also needs a type check in the loop of fields(), where a
// key not named there is read as optional text, and a copy into the result at its end.
const std::initializer_list<std::string_view> eventKeys = {
    "title", "notes", "location", "url", "start_at", "end_at", "all_day", "time_zone"};

// Decodes event fields, either a full set (`partial` false) or just the changes to make. It first
// checks every value's type and length, then the dates as a group and the URL, and only then
// copies. The later steps use get_string and get_bool without asking for the type again, so they
// depend on that order.
BridgeResult<CalendarEventFields> fields(const boost::json::object& object, bool partial)
{
    if (auto keys = partial
                        ? checkKeys(object, {}, eventKeys)
                        : checkKeys(object, {"title", "start_at", "end_at", "all_day", "time_zone"},
                                    eventKeys);
        !keys) {
        return keys.error();
    }
    // Only a partial set can get here empty; a full one has already failed for its missing
    // required keys.
    if (object.empty()) {
        return invalidOption("Provide event changes.");
    }
    CalendarEventFields result;
    for (const auto& member : object) {
        const std::string_view key = member.key();
        const auto* value = &member.value();
        // The only key whose value is not text; its type is checked after the loop.
        if (key == "all_day") {
            continue;
        }
        if (key == "title" || key == "start_at" || key == "end_at") {
            auto text = string(value, key == "title" ? maximumOtherTextBytes
                                                     : std::size_t(appleEventKitMaximumDateBytes));
            if (!text) {
                return text.error();
            }
        } else {
            // The decoded text is dropped here, as the loop only validates. This branch also takes
            // time_zone, whose null is legitimate for all-day events.
            auto text =
                optionalString(value, key == "notes" ? std::size_t(appleEventKitMaximumNotesBytes)
                                                     : maximumOtherTextBytes);
            if (!text) {
                return text.error();
            }
        }
    }
    const auto* allDay = object.if_contains("all_day");
    if (allDay && !allDay->is_bool()) {
        return invalidOption("all_day must be Boolean.");
    }
    const auto* startAt = object.if_contains("start_at");
    const auto* endAt = object.if_contains("end_at");
    const auto* timeZone = object.if_contains("time_zone");
    // Counts keys, not values, so "time_zone": null counts as supplied. The four go together
    // because a date text can be read only once all_day and the zone are known: changing start_at
    // alone gives 1 and is refused, while changing none gives 0 and skips the date checks.
    const int datePresent =
        (startAt != nullptr) + (endAt != nullptr) + (allDay != nullptr) + (timeZone != nullptr);
    if (datePresent != 0) {
        if (datePresent != 4) {
            return invalidOption(
                "Provide start_at, end_at, all_day and a valid time_zone together.");
        }
        std::string zone;
        if (allDay->get_bool()) {
            if (!timeZone->is_null()) {
                return invalidOption("All-day events are floating dates; use time_zone:null.");
            }
            // This zone serves only to compare the two days below. It is not stored, so the
            // result's time_zone stays absent.
            zone = defaultTimeZoneIdentifier();
        } else {
            if (timeZone->is_string()) {
                zone = eventTimeZone(timeZone->get_string());
            }
            // Catches two cases at once: a null time_zone, which never set `zone`, and a name for
            // which eventTimeZone returned nothing.
            if (zone.empty()) {
                return invalidOption("Timed events require a valid time_zone.");
            }
        }
        auto start = calendarEventDate(startAt->get_string(), allDay->get_bool(), zone);
        if (!start) {
            return start.error();
        }
        auto end = calendarEventDate(endAt->get_string(), allDay->get_bool(), zone);
        if (!end) {
            return end.error();
        }
        // Equal bounds are refused too. An all-day event covering only the 1st must therefore end
        // on the 2nd.
        if (!(*end > *start)) {
            return invalidOption("end_at must be after start_at; all-day end is exclusive.");
        }
    }
    // A null or empty url skips the parse and is accepted. Any other text must have a scheme,
    // since parse_uri does not take relative references.
    if (const auto* url = object.if_contains("url");
        url && url->is_string() && !url->get_string().empty()) {
        if (!boost::urls::parse_uri(std::string_view(url->get_string()))) {
            return invalidOption("url must be absolute.");
        }
    }

    // Gives nothing for a missing key and for null alike; suppliedKeys below keeps the two apart.
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto* value = object.if_contains(key);
        if (!value || !value->is_string()) {
            return std::nullopt;
        }
        return std::string(value->get_string());
    };
    result.title = text("title");
    result.notes = text("notes");
    result.location = text("location");
    result.url = text("url");
    result.start_at = text("start_at");
    result.end_at = text("end_at");
    result.time_zone = text("time_zone");
    if (allDay) {
        result.all_day = allDay->get_bool();
    }
    // Records each key that was sent, null ones included. With "notes": null the notes member is
    // empty but "notes" is in the set; without the key both are empty.
    for (const auto& member : object) {
        result.suppliedKeys.emplace(member.key());
    }
    return result;
}

} // namespace

BridgeResult<CalendarScopeRequest> scope(std::string_view data)
{
    auto object = dictionary(data);
    if (!object) {
        return object.error();
    }
    // The same list as required and allowed makes the key set exact: nothing missing, nothing
    // extra.
    if (auto keys = checkKeys(*object, {"calendar_ids"}, {"calendar_ids"}); !keys) {
        return keys.error();
    }
    auto calendarIds = ids(*object);
    if (!calendarIds) {
        return calendarIds.error();
    }
    return CalendarScopeRequest{std::move(*calendarIds)};
}

// Only `query` may be left out. Both bounds are parsed to measure the range, and the instants are
// then discarded.
BridgeResult<CalendarSearchRequest> search(std::string_view data)
{
    auto object = dictionary(data);
    if (!object) {
        return object.error();
    }
    if (auto keys = checkKeys(*object, {"calendar_ids", "start_at", "end_at", "limit"},
                              {"calendar_ids", "start_at", "end_at", "limit", "query"});
        !keys) {
        return keys.error();
    }
    CalendarSearchRequest request;
    auto startAt =
        string(object->if_contains("start_at"), std::size_t(appleEventKitMaximumDateBytes));
    if (!startAt) {
        return startAt.error();
    }
    auto endAt = string(object->if_contains("end_at"), std::size_t(appleEventKitMaximumDateBytes));
    if (!endAt) {
        return endAt.error();
    }
    // A day stands for its start in the agent's zone; the search places it the same way with
    // the zone it is configured with, so the range is measured here as closely as it can be.
    auto end = calendarRangeBound(*endAt, {});
    if (!end) {
        return end.error();
    }
    auto start = calendarRangeBound(*startAt, {});
    if (!start) {
        return start.error();
    }
    const auto range = *end - *start;
    // The range must be longer than zero, so a search from a day to that same day is refused; the
    // end has to be at least the next day.
    if (range <= std::chrono::microseconds(0) ||
        range > std::chrono::seconds(maximumRangeSeconds)) {
        return invalidOption(rangeAndLimit);
    }
    const auto* limit = object->if_contains("limit");
    // The limit is checked as a number before it is narrowed to an integer: 20.0 passes, while
    // 20.5 rounds to 21, differs from itself and is refused. After these checks the cast below
    // loses nothing.
    const auto number = limit ? foundation::jsonNumber(*limit) : std::nullopt;
    if (!number || std::round(*number) != *number || *number < 1 ||
        *number > double(appleEventKitMaximumSearchResults)) {
        return invalidOption(rangeAndLimit);
    }
    request.limit = std::int64_t(*number);
    auto query =
        optionalString(object->if_contains("query"), std::size_t(appleEventKitMaximumQueryBytes));
    if (!query) {
        return query.error();
    }
    auto calendarIds = ids(*object);
    if (!calendarIds) {
        return calendarIds.error();
    }
    request.calendar_ids = std::move(*calendarIds);
    request.start_at = std::move(*startAt);
    request.end_at = std::move(*endAt);
    request.query = std::move(*query);
    return request;
}

// Reading and deleting an event both take this request type. The identifier is checked for
// blankness and length only, not for its form.
BridgeResult<CalendarEventRequest> event(std::string_view data)
{
    auto object = dictionary(data);
    if (!object) {
        return object.error();
    }
    if (auto keys = checkKeys(*object, {"calendar_ids", "event_id"}, {"calendar_ids", "event_id"});
        !keys) {
        return keys.error();
    }
    auto calendarIds = ids(*object);
    if (!calendarIds) {
        return calendarIds.error();
    }
    auto eventId = string(object->if_contains("event_id"), maximumEventIdentifierBytes);
    if (!eventId) {
        return eventId.error();
    }
    return CalendarEventRequest{std::move(*calendarIds), std::move(*eventId)};
}

// The event fields lie at the top level beside the two calendar keys, so there is no key check up
// front. ids() and string() refuse a missing calendar key themselves, and fields() judges whatever
// remains.
BridgeResult<CalendarCreateRequest> create(std::string_view data)
{
    auto object = dictionary(data);
    if (!object) {
        return object.error();
    }
    auto calendarIds = ids(*object);
    if (!calendarIds) {
        return calendarIds.error();
    }
    const auto* calendarIdValue = object->if_contains("calendar_id");
    auto calendarId = string(calendarIdValue, std::size_t(appleEventKitMaximumIdentifierBytes));
    if (!calendarId) {
        return calendarId.error();
    }
    // Both keys must go before fields() runs, as it would refuse them as unsupported. Their values
    // have been copied out by now; calendarIdValue points into the erased member and must not be
    // used after this.
    object->erase("calendar_id");
    object->erase("calendar_ids");
    auto eventFields = fields(*object, false);
    if (!eventFields) {
        return eventFields.error();
    }
    return CalendarCreateRequest{std::move(*calendarIds), std::move(*calendarId),
                                 std::move(*eventFields)};
}

BridgeResult<CalendarUpdateRequest> update(std::string_view data)
{
    auto object = dictionary(data);
    if (!object) {
        return object.error();
    }
    if (auto keys = checkKeys(*object, {"calendar_ids", "event_id", "changes"},
                              {"calendar_ids", "event_id", "changes"});
        !keys) {
        return keys.error();
    }
    const auto* changes = object->if_contains("changes");
    // The pointer can be used without a null test because checkKeys has established that "changes"
    // is present.
    if (!changes->is_object()) {
        return invalidOption("changes must be an object.");
    }
    auto calendarIds = ids(*object);
    if (!calendarIds) {
        return calendarIds.error();
    }
    auto eventId = string(object->if_contains("event_id"), maximumEventIdentifierBytes);
    if (!eventId) {
        return eventId.error();
    }
    // Partial decoding accepts a single change such as {"title": "Lunch"}, but refuses an empty
    // object and an incomplete set of date keys.
    auto eventFields = fields(changes->get_object(), true);
    if (!eventFields) {
        return eventFields.error();
    }
    return CalendarUpdateRequest{std::move(*calendarIds), std::move(*eventId),
                                 std::move(*eventFields)};
}

} // namespace quorvel::eventkit::CalendarRequestDecoder
