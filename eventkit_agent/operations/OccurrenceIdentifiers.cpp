/*
 * Turns an occurrence's identifying fields into one line of text and back, through JSON and
 * base64. The encoder adds the two optional keys only when they are set, and the decoder checks
 * size, encoding, shape and types in that order before it builds a value.
 */
#include "eventkit_agent/operations/OccurrenceIdentifiers.h"

#include <boost/json/object.hpp>

#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace quorvel::eventkit {

std::string encodeOccurrenceID(const CalendarOccurrenceID& id)
{
    boost::json::object object{{"all_day", id.allDay}, {"item", id.item}, {"start", id.start}};
    if (id.recurrenceId) {
        object["recurrence_id"] = *id.recurrenceId;
    }
    if (id.uidDigest) {
        object["uid_digest"] = *id.uidDigest;
    }
    // Only strings and a Boolean: writing cannot fail for valid UTF-8, and the item and start
    // come from the store and our own formatter.
    auto text = foundation::writeJson(object, {.sortedKeys = true});
    return text ? foundation::base64Encode(std::string_view(*text)) : std::string();
}

std::optional<CalendarOccurrenceID> decodeOccurrenceID(std::string_view text)
{
    // Checked before decoding to bound the work: 2048 base64 characters hold at most 1536 bytes.
    if (text.size() > maximumEventIdentifierTextBytes) {
        return std::nullopt;
    }
    const auto bytes = foundation::base64Decode(text);
    if (!bytes) {
        return std::nullopt;
    }
    const auto parsed = foundation::parseJson(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& object = parsed->get_object();
    const auto* item = object.if_contains("item");
    const auto* start = object.if_contains("start");
    const auto* allDay = object.if_contains("all_day");
    // get_string() and get_bool() below do not check the type themselves, so it has to be settled
    // here.
    if (!item || !item->is_string() || !start || !start->is_string() || !allDay ||
        !allDay->is_bool()) {
        return std::nullopt;
    }
    const auto* recurrenceId = object.if_contains("recurrence_id");
    const auto* uidDigest = object.if_contains("uid_digest");
    // A JSON null is refused too; only a missing key means "no value".
    if ((recurrenceId && !recurrenceId->is_string()) || (uidDigest && !uidDigest->is_string())) {
        return std::nullopt;
    }
    // Relies on the type check above. An empty string stays a present, empty value.
    const auto optionalText = [](const boost::json::value* value) {
        return value ? std::optional<std::string>(std::string(value->get_string())) : std::nullopt;
    };
    return CalendarOccurrenceID{std::string(item->get_string()), std::string(start->get_string()),
                                allDay->get_bool(), optionalText(recurrenceId),
                                optionalText(uidDigest)};
}

} // namespace quorvel::eventkit
