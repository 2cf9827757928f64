/*
 * Turns the answers of the reminder operations into JSON values. One toJson overload per record
 * type builds an object from the fields that are always sent, then adds the optional ones through
 * putOptional. The list and search overloads call the single-record ones for each element, so a
 * record has the same shape wherever it appears. Nothing is shared between calls, and the
 * arguments are only read.
 */
#include "eventkit_agent/operations/ReminderRecords.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorvel::eventkit {
namespace {

// An absent value leaves the key out instead of writing null. Presence alone is tested, so an
// empty string is still written as "".
void putOptional(boost::json::object& object, std::string_view key,
                 const std::optional<std::string>& value)
{
    if (value) {
        object[key] = *value;
    }
}

} // namespace

boost::json::value toJson(const AuthorizationStatus& status)
{
    return boost::json::object{{"status", status.status}, {"granted", status.granted}};
}

boost::json::value toJson(const ReminderList& list)
{
    boost::json::object object{{"id", list.id},
                               {"title", list.title},
                               {"allows_content_modifications", list.allowsContentModifications},
                               {"is_default", list.isDefault}};
    putOptional(object, "source_title", list.sourceTitle);
    return object;
}

boost::json::value toJson(const std::vector<ReminderList>& lists)
{
    // Elements keep the order of the vector, so the caller's sorting survives; no lists give an
    // empty array, not null.
    boost::json::array array;
    array.reserve(lists.size());
    for (const auto& list : lists) {
        array.push_back(toJson(list));
    }
    return array;
}

boost::json::value toJson(const ReminderRecord& record)
{
    boost::json::object object{{"id", record.id},
                               {"list_id", record.listId},
                               {"title", record.title},
                               {"completed", record.completed},
                               {"priority", record.priority}};
    // A record thus has from 5 keys, when no optional field is set, to 12.
    putOptional(object, "list_title", record.listTitle);
    putOptional(object, "notes", record.notes);
    putOptional(object, "url", record.url);
    putOptional(object, "due_at", record.dueAt);
    putOptional(object, "completed_at", record.completedAt);
    putOptional(object, "created_at", record.createdAt);
    putOptional(object, "updated_at", record.updatedAt);
    return object;
}

boost::json::value toJson(const ReminderSearchResult& result)
{
    boost::json::array listIds(result.listIds.begin(), result.listIds.end());
    boost::json::array reminders;
    reminders.reserve(result.reminders.size());
    for (const auto& reminder : result.reminders) {
        reminders.push_back(toJson(reminder));
    }
    // Both arrays are moved in, so they must be complete before this point and not used after it.
    boost::json::object object{{"list_ids", std::move(listIds)},
                               {"completed", result.completed},
                               {"limit", result.limit},
                               {"reminders", std::move(reminders)}};
    putOptional(object, "query", result.query);
    // Tests presence, not value: a held 0 is still written.
    if (result.unreadableReminders) {
        object["unreadable_reminders"] = *result.unreadableReminders;
    }
    // The key is either true or missing; false is never written.
    if (result.truncated) {
        object["truncated"] = true;
    }
    return object;
}

boost::json::value toJson(const ReminderCompleteResult& result)
{
    boost::json::object object{
        {"id", result.id}, {"list_id", result.listId}, {"completed", result.completed}};
    putOptional(object, "completed_at", result.completedAt);
    return object;
}

} // namespace quorvel::eventkit
