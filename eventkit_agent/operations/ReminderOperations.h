#pragma once

// The reminder operations over the event store: access statuses, the two listings of reminder
// lists, search, creation and completion, and the records they answer with. Each function does
// the whole of one operation synchronously; StoreEventKitExecutor runs it inside the operation
// slot, so the store sees one call at a time.
//
// Every refusal is a BridgeRuntimeError the reply carries unchanged:
//   "apple_reminders_permission_denied"  access to reminders is not full access (all operations)
//   "apple_reminders_list_not_found"     a requested list does not exist (search, create)
//   "apple_reminders_list_read_only"     the list does not allow changes (create, complete), or
//                                        the reminder's file is a symbolic link (complete)
//   "apple_reminder_not_found"           no such reminder, or one without a readable list
//   "apple_reminders_list_not_allowed"   the reminder's identifier names a list outside the
//                                        approved ones (complete; checked before the look-up,
//                                        so it is the answer whether or not the reminder exists)
//   "apple_reminder_changed"             another program changed the reminder since it was read;
//                                        nothing was written, read it again and retry (complete)
//   "apple_reminder_unreadable"          the reminder's file cannot be read (complete)
//   "apple_reminder_too_large"           the reminder's file is over the size limit (complete)
//   "reminders_agent_response_too_large" too many lists, or a text over its reply bound
//   "invalid_option"                     the URL, the due date or a text that cannot be stored
//   "connector_outcome_unknown"          saved, but the answer could not be built
// Store failures that are none of these (an I/O error) end the operation as unexpected; a withdrawn
// request as cancelled. Nothing is written after a cancellation is seen, and a refusal before the
// save leaves the store unchanged. A save the store reports as failed changed nothing (the store
// reports a save as made once its file is in place), so such a failure is safe to retry.
//
// Threads: the functions hold no state; the store they are given must be used by one thread at
// a time (EventStore.h).

#include <optional>
#include <string>
#include <vector>

#include "eventkit_agent/operations/AppleEventKitBridgeProtocol.h"
#include "eventkit_agent/operations/OperationResult.h"
#include "eventkit_agent/operations/ReminderRecords.h"
#include "foundation/Iso8601.h"
#include "platform/eventstore/EventStore.h"

namespace quorvel::eventkit {

namespace ReminderOperations {

// The answer of both access operations for a store status ("authorized" only for full access).
AuthorizationStatus authorizationStatus(eventstore::AuthorizationStatus status);

// The refusal every operation gives without full access.
BridgeRuntimeError permissionDenied();
// The refusal after a save whose result could not be described.
BridgeRuntimeError outcomeUnknown();

// The lists, the default first, then by title (localized, case-insensitive); equal titles keep
// the store's order.
OperationResult<std::vector<ReminderList>> reminderLists(eventstore::EventStore& store);
// Both listings answer the same; discover also checks the token before the access rule.
OperationResult<std::vector<ReminderList>>
discoverReminderLists(eventstore::EventStore& store, const CancellationToken& cancellation);
OperationResult<std::vector<ReminderList>> listReminderLists(eventstore::EventStore& store,
                                                             const CancellationToken& cancellation);

// Open reminders before completed ones; within each, by due instant (none last), then by title;
// the first `limit` of them. The token also stops the fetch between files.
OperationResult<ReminderSearchResult> searchReminders(eventstore::EventStore& store,
                                                      const ReminderSearchRequest& request,
                                                      const CancellationToken& cancellation);

OperationResult<ReminderRecord> createReminder(eventstore::EventStore& store,
                                               const ReminderCreateRequest& request,
                                               const CancellationToken& cancellation);

OperationResult<ReminderCompleteResult> setReminderCompleted(eventstore::EventStore& store,
                                                             const ReminderCompleteRequest& request,
                                                             const CancellationToken& cancellation);

// One reminder as answered, each text within its reply bound ("reminders_agent_response_too_large"
// naming the first that is not). `listTitle` is the title of the reminder's list, when known. A
// due date without a time of day is answered as that day, "yyyy-MM-dd", as all-day events are.
BridgeResult<ReminderRecord> reminderRecord(const eventstore::Reminder& reminder,
                                            const std::optional<std::string>& listTitle);

// The URL of a new reminder: none for an absent or blank text, else the trimmed text, which
// must be an absolute URL ("url must be an absolute URL.").
BridgeResult<std::optional<std::string>> parseURL(const std::optional<std::string>& text);

// A due date: an internet date-time with "Z" or an offset, with or without a fraction
// ("due_at must be an ISO-8601 date string." otherwise).
BridgeResult<foundation::Timestamp> parseDueDate(std::string_view text);

} // namespace ReminderOperations

} // namespace quorvel::eventkit
