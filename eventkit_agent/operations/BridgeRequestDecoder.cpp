/*
 * Turns the JSON text of a reminder request into a typed request, or into the first error found.
 * Each of the three request decoders runs the same path: dictionary parses the bytes, checkKeys
 * fixes the set of keys, and the readers then check one member at a time, with an early return on
 * failure. checkKeys is needed besides the readers because they look up known keys only and cannot
 * notice an unknown one. Nothing is kept between calls. The two functions at the end bound texts
 * from the store instead, and leave them unchanged.
 */
#include "eventkit_agent/operations/BridgeRequestDecoder.h"

#include "foundation/Json.h"
#include "foundation/Text.h"

#include <algorithm>
#include <set>

namespace quorvel::eventkit {

std::string_view rawValue(AppleEventKitClientOperation operation)
{
    // There is no default case, so a compiler can warn when an enumerator is added without a name
    // here; the empty string after the switch is left for values outside the enumeration.
    switch (operation) {
    case AppleEventKitClientOperation::authorizationStatus:
        return "authorization_status";
    case AppleEventKitClientOperation::requestAccess:
        return "request_access";
    case AppleEventKitClientOperation::listsDiscover:
        return "lists.discover";
    case AppleEventKitClientOperation::listsList:
        return "lists.list";
    case AppleEventKitClientOperation::remindersSearch:
        return "reminders.search";
    case AppleEventKitClientOperation::remindersCreate:
        return "reminders.create";
    case AppleEventKitClientOperation::remindersComplete:
        return "reminders.complete";
    }
    return "";
}

bool isMutation(AppleEventKitClientOperation operation)
{
    // Only these two count as changing something; requestAccess does not, and a new operation is
    // reported as no mutation until it is added here.
    return operation == AppleEventKitClientOperation::remindersCreate ||
           operation == AppleEventKitClientOperation::remindersComplete;
}

namespace BridgeRequestDecoder {
namespace {

std::string joined(std::string_view label, std::string_view rest)
{
    return std::string(label) + std::string(rest);
}

const boost::json::value* member(const boost::json::object& object, std::string_view key)
{
    // The pointer refers into the object, so it is valid only while that object lives unchanged;
    // null stands for a missing key, which the readers accept.
    return object.if_contains(key);
}

} // namespace

BridgeResult<boost::json::object> dictionary(std::string_view data, std::int64_t maximumBytes)
{
    // Checked before parsing, so that oversized input costs no parse. The limit must not be
    // negative, as the cast would turn it into a huge one.
    if (data.empty() || data.size() > std::size_t(maximumBytes)) {
        return invalidOption("The Apple EventKit request is empty or too large.");
    }
    auto parsed = foundation::parseJson(data);
    // Only an object or an array counts as a JSON document here.
    if (!parsed || !(parsed->is_object() || parsed->is_array())) {
        return invalidOption("The Apple EventKit request is not valid JSON.");
    }
    // An array gets past the check above and fails here, so [] is told that an object is needed,
    // while a bare 5 is reported as invalid JSON.
    if (!parsed->is_object()) {
        return invalidOption("The Apple EventKit request must be a JSON object.");
    }
    return std::move(parsed->as_object());
}

BridgeResult<std::string> boundedRequiredString(std::string_view text, std::string_view label,
                                                std::int64_t maximumBytes)
{
    // Trimming comes before measuring, so surrounding whitespace does not count: with a limit of
    // 3, " abc " passes as "abc", and a blank text fails as empty.
    std::string trimmed = foundation::trimWhitespace(text);
    if (trimmed.empty() || trimmed.size() > std::size_t(maximumBytes)) {
        return invalidOption(joined(label, " is empty or too large."));
    }
    return trimmed;
}

BridgeResult<std::string> boundedRequiredString(const boost::json::value* value,
                                                std::string_view label, std::int64_t maximumBytes)
{
    if (!value || !value->is_string()) {
        return invalidOption(joined(label, " must be a string."));
    }
    return boundedRequiredString(std::string_view(value->get_string()), label, maximumBytes);
}

BridgeResult<std::optional<std::string>> boundedOptionalString(const boost::json::value* value,
                                                               std::string_view label,
                                                               std::int64_t maximumBytes)
{
    if (!value || value->is_null()) {
        // A typed empty optional makes this a success without a value, which callers must tell
        // apart from an error.
        return std::optional<std::string>();
    }
    // Measured before trimming, unlike a required string: with a limit of 3, " abc " has five
    // bytes and is refused.
    if (!value->is_string() || value->get_string().size() > std::size_t(maximumBytes)) {
        return invalidOption(joined(label, " must be a bounded string or null."));
    }
    std::string trimmed = foundation::trimWhitespace(value->get_string());
    if (trimmed.empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(trimmed));
}

BridgeResult<std::vector<std::string>> boundedStringArray(const boost::json::value* value,
                                                          std::string_view label)
{
    // Folds a missing key and a value of another type into null, so that one check refuses both.
    const auto* array = value ? value->if_array() : nullptr;
    if (!array || array->empty() ||
        array->size() > std::size_t(appleEventKitMaximumListIdentifiers)) {
        return invalidOption(joined(label, " must contain a bounded non-empty string array."));
    }
    std::vector<std::string> result;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : *array) {
        if (!entry.is_string()) {
            return invalidOption(joined(label, " must be a string."));
        }
        auto identifier = boundedRequiredString(std::string_view(entry.get_string()), label,
                                                appleEventKitMaximumIdentifierBytes);
        if (!identifier) {
            return identifier.error();
        }
        // Identifiers are compared after trimming, and the first occurrence keeps its place: ["a",
        // " a ", "b"] becomes a, b. The set takes a copy, so the string can then be moved into the
        // result.
        if (seen.insert(*identifier).second) {
            result.push_back(std::move(*identifier));
        }
    }
    return result;
}

std::optional<std::int64_t> integer(const boost::json::value* value)
{
    return value ? foundation::jsonInteger(*value) : std::nullopt;
}

std::optional<bool> boolean(const boost::json::value* value)
{
    // Only a JSON true or false counts; 1 and "true" give no value.
    if (!value || !value->is_bool()) {
        return std::nullopt;
    }
    return value->get_bool();
}

BridgeResult<std::string> requestIdentifier(std::string_view text)
{
    return boundedRequiredString(text, "request identifier",
                                 appleEventKitMaximumRequestIdentifierBytes);
}

BridgeResult<void> checkKeys(const boost::json::object& object,
                             std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional)
{
    // One error serves both cases, so the message does not tell which key was missing or unknown.
    const BridgeRuntimeError unsupported =
        invalidOption("The Apple EventKit request contains missing or unsupported fields.");
    for (auto key : required) {
        if (!object.contains(key)) {
            return unsupported;
        }
    }
    for (const auto& entry : object) {
        const std::string_view key = entry.key();
        if (std::find(required.begin(), required.end(), key) == required.end() &&
            std::find(optional.begin(), optional.end(), key) == optional.end()) {
            return unsupported;
        }
    }
    return {};
}

BridgeResult<ReminderSearchRequest> searchRequest(std::string_view data)
{
    auto object = dictionary(data, appleEventKitMaximumRequestBytes);
    if (!object) {
        return object.error();
    }
    if (auto keys = checkKeys(*object, {"list_ids", "completed", "limit"}, {"query"}); !keys) {
        return keys.error();
    }
    ReminderSearchRequest request;
    auto listIds = boundedStringArray(member(*object, "list_ids"), "list_ids");
    if (!listIds) {
        return listIds.error();
    }
    request.listIds = std::move(*listIds);
    const auto* completed = member(*object, "completed");
    // Compared exactly, with neither trimming nor case folding, so " any" and "Any" are refused.
    if (!completed || !completed->is_string() ||
        (completed->get_string() != "any" && completed->get_string() != "completed" &&
         completed->get_string() != "incomplete")) {
        return invalidOption("completed must be any, completed, or incomplete.");
    }
    request.completed = std::string(completed->get_string());
    auto limit = integer(member(*object, "limit"));
    // Both ends are included: 1 and 200 pass, 0 and 201 fail.
    if (!limit || *limit < 1 || *limit > appleEventKitMaximumSearchResults) {
        return invalidOption("limit is outside the allowed range.");
    }
    request.limit = *limit;
    auto query =
        boundedOptionalString(member(*object, "query"), "query", appleEventKitMaximumQueryBytes);
    if (!query) {
        return query.error();
    }
    request.query = std::move(*query);
    return request;
}

BridgeResult<ReminderCreateRequest> createRequest(std::string_view data)
{
    auto object = dictionary(data, appleEventKitMaximumRequestBytes);
    if (!object) {
        return object.error();
    }
    if (auto keys =
            checkKeys(*object, {"list_id", "title"}, {"notes", "due_at", "url", "priority"});
        !keys) {
        return keys.error();
    }
    ReminderCreateRequest request;
    // Priority is checked before the texts, so a request with priority 10 and a blank title is
    // told about the priority. A null or absent priority leaves the field empty, which is distinct
    // from 0.
    if (const auto* priority = member(*object, "priority"); priority && !priority->is_null()) {
        auto value = integer(priority);
        if (!value || *value < 0 || *value > 9) {
            return invalidOption("priority is outside the allowed range.");
        }
        request.priority = *value;
    }
    auto listId = boundedRequiredString(member(*object, "list_id"), "list_id",
                                        appleEventKitMaximumIdentifierBytes);
    if (!listId) {
        return listId.error();
    }
    request.listId = std::move(*listId);
    auto title =
        boundedRequiredString(member(*object, "title"), "title", appleEventKitMaximumTitleBytes);
    if (!title) {
        return title.error();
    }
    request.title = std::move(*title);
    auto notes =
        boundedOptionalString(member(*object, "notes"), "notes", appleEventKitMaximumNotesBytes);
    if (!notes) {
        return notes.error();
    }
    request.notes = std::move(*notes);
    // Both due_at and url are checked for type and length only, not for whether they form a date
    // or a URL.
    auto dueAt =
        boundedOptionalString(member(*object, "due_at"), "due_at", appleEventKitMaximumDateBytes);
    if (!dueAt) {
        return dueAt.error();
    }
    request.dueAt = std::move(*dueAt);
    auto url = boundedOptionalString(member(*object, "url"), "url", appleEventKitMaximumURLBytes);
    if (!url) {
        return url.error();
    }
    request.url = std::move(*url);
    return request;
}

BridgeResult<ReminderCompleteRequest> completeRequest(std::string_view data)
{
    auto object = dictionary(data, appleEventKitMaximumRequestBytes);
    if (!object) {
        return object.error();
    }
    if (auto keys = checkKeys(*object, {"reminder_id", "completed", "list_ids"}, {}); !keys) {
        return keys.error();
    }
    ReminderCompleteRequest request;
    // completed is a Boolean here, unlike the three-way string of the same name in a search
    // request.
    auto completed = boolean(member(*object, "completed"));
    if (!completed) {
        return invalidOption("completed must be a Boolean.");
    }
    request.completed = *completed;
    auto reminderId = boundedRequiredString(member(*object, "reminder_id"), "reminder_id",
                                            appleEventKitMaximumIdentifierBytes);
    if (!reminderId) {
        return reminderId.error();
    }
    request.reminderId = std::move(*reminderId);
    auto listIds = boundedStringArray(member(*object, "list_ids"), "list_ids");
    if (!listIds) {
        return listIds.error();
    }
    request.listIds = std::move(*listIds);
    return request;
}

} // namespace BridgeRequestDecoder

BridgeResult<std::string> boundedEventKitString(std::string_view text, std::string_view label,
                                                std::int64_t maximumBytes, bool allowEmpty)
{
    // The text is not trimmed, so what the store holds is passed on byte for byte. The code names
    // the response, not invalid_option, because the text did not come from the caller; it also
    // covers an empty text where allowEmpty is false.
    if (text.size() > std::size_t(maximumBytes) || (text.empty() && !allowEmpty)) {
        return BridgeRuntimeError{"reminders_agent_response_too_large",
                                  "An Apple EventKit " + std::string(label) +
                                      " was empty or exceeded the allowed size."};
    }
    return std::string(text);
}

BridgeResult<std::optional<std::string>>
boundedOptionalEventKitString(const std::optional<std::string>& text, std::string_view label,
                              std::int64_t maximumBytes)
{
    // Absent passes as absent and an empty text as empty, so the two stay distinct, unlike in
    // boundedOptionalString.
    if (text && text->size() > std::size_t(maximumBytes)) {
        return BridgeRuntimeError{"reminders_agent_response_too_large",
                                  "An Apple EventKit " + std::string(label) +
                                      " exceeded the allowed size."};
    }
    return text;
}

} // namespace quorvel::eventkit
