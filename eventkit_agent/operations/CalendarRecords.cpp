/*
 * Builds the JSON objects for event records, search results and deletion confirmations. The search
 * overload runs each event through the record overload, so an event has the same shape in a search
 * answer as when it is converted alone. The functions copy out of const records and keep no state
 * between calls.
 */
#include "eventkit_agent/operations/CalendarRecords.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorvel::eventkit {

// Every non-optional member is written even when it is empty or false, so a reader can count on
// those keys being there.
boost::json::value toJson(const CalendarEventRecord& record)
{
    boost::json::object object{{"id", record.id},
                               {"calendar_id", record.calendar_id},
                               {"title", record.title},
                               {"start_at", record.start_at},
                               {"end_at", record.end_at},
                               {"all_day", record.all_day},
                               {"recurring", record.recurring},
                               {"is_detached", record.is_detached},
                               {"has_attendees", record.has_attendees},
                               {"status", record.status}};
    // Pairs each key with a pointer into `record`, so no text is copied until it is known to be
    // present. The test is for presence, not content: an optional holding an empty string is still
    // written, as "".
    const std::pair<std::string_view, const std::optional<std::string>*> optionals[] = {
        {"notes", &record.notes},
        {"location", &record.location},
        {"url", &record.url},
        {"time_zone", &record.time_zone},
        {"unknown_time_zone", &record.unknown_time_zone}};
    for (const auto& [key, value] : optionals) {
        if (*value) {
            object[key] = **value;
        }
    }
    if (!record.truncated_fields.empty()) {
        boost::json::array fields;
        for (const auto& field : record.truncated_fields) {
            fields.emplace_back(field);
        }
        object["truncated_fields"] = std::move(fields);
    }
    return object;
}

boost::json::value toJson(const CalendarSearchResult& result)
{
    boost::json::array events;
    events.reserve(result.events.size());
    for (const auto& event : result.events) {
        events.push_back(toJson(event));
    }
    boost::json::object object{{"events", std::move(events)}, {"truncated", result.truncated}};
    // Tests the count and not the list, because the list may be shorter. With 250 unreadable files
    // and 100 of them named, the array has 100 entries and the count says 250.
    if (result.unreadable_item_count > 0) {
        boost::json::array unreadable;
        unreadable.reserve(result.unreadable_items.size());
        for (const auto& each : result.unreadable_items) {
            unreadable.push_back(boost::json::object{{"item", each.item},
                                                     {"calendar_id", each.calendar_id},
                                                     {"reason", each.reason},
                                                     {"message", each.message}});
        }
        object["unreadable_items"] = std::move(unreadable);
        object["unreadable_item_count"] = result.unreadable_item_count;
    }
    return object;
}

boost::json::value toJson(const CalendarDeleteResult& result)
{
    return boost::json::object{
        {"id", result.id}, {"calendar_id", result.calendar_id}, {"deleted", result.deleted}};
}

} // namespace quorvel::eventkit
