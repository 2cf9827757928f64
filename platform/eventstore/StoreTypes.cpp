/*
 * Words an entity type for files and compares times as written, so 09:00 Utc and 09:00 Floating
 * differ.
 */
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

std::string_view entityTypeName(EntityType type)
{
    return type == EntityType::Reminder ? "reminders" : "events";
}

bool DateTime::sameWallTime(const DateTime& other) const
{
    return kind == other.kind && date == other.date && timeOfDay == other.timeOfDay &&
           timeZone == other.timeZone;
}

} // namespace quorvel::eventstore
