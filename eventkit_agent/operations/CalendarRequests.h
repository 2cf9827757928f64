#pragma once

// The calendar agent's request types and their decoder. Every request has an exact key set, every
// value a type and a byte bound; moving an event to another calendar, recurrence and invitations
// have no keys, so the key-set check refuses them. Strings are kept exactly as sent, except that
// calendar_ids is de-duplicated and sorted. Every refusal is "invalid_option" with a fixed message.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "eventkit_agent/operations/BridgeRuntimeError.h"

namespace quorvel::eventkit {

struct CalendarScopeRequest
{
    std::vector<std::string> calendar_ids;
    friend bool operator==(const CalendarScopeRequest&, const CalendarScopeRequest&) = default;
};

struct CalendarSearchRequest
{
    std::vector<std::string> calendar_ids;
    std::string start_at;
    std::string end_at;
    std::optional<std::string> query;
    std::int64_t limit = 0;
    friend bool operator==(const CalendarSearchRequest&, const CalendarSearchRequest&) = default;
};

struct CalendarEventRequest
{
    std::vector<std::string> calendar_ids;
    std::string event_id;
    friend bool operator==(const CalendarEventRequest&, const CalendarEventRequest&) = default;
};

struct CalendarEventFields
{
    std::optional<std::string> title;
    std::optional<std::string> notes;
    std::optional<std::string> location;
    std::optional<std::string> url;
    std::optional<std::string> start_at;
    std::optional<std::string> end_at;
    std::optional<bool> all_day;
    std::optional<std::string> time_zone;
    // The keys present in the object, null values included: a present null empties a field, an
    // absent key leaves it alone.
    std::set<std::string> suppliedKeys;
    friend bool operator==(const CalendarEventFields&, const CalendarEventFields&) = default;
};

struct CalendarCreateRequest
{
    std::vector<std::string> calendar_ids;
    std::string calendar_id;
    CalendarEventFields fields;
    friend bool operator==(const CalendarCreateRequest&, const CalendarCreateRequest&) = default;
};

struct CalendarUpdateRequest
{
    std::vector<std::string> calendar_ids;
    std::string event_id;
    CalendarEventFields changes;
    friend bool operator==(const CalendarUpdateRequest&, const CalendarUpdateRequest&) = default;
};

namespace CalendarRequestDecoder {

BridgeResult<CalendarScopeRequest> scope(std::string_view data);
BridgeResult<CalendarSearchRequest> search(std::string_view data);
BridgeResult<CalendarEventRequest> event(std::string_view data);
BridgeResult<CalendarCreateRequest> create(std::string_view data);
BridgeResult<CalendarUpdateRequest> update(std::string_view data);

} // namespace CalendarRequestDecoder

} // namespace quorvel::eventkit
