/*
 * Keeps one list of result types and applies a macro to it twice: here to declare the decoders
 * extern, and in CoreResults.cpp to define them. An extern declaration tells a caller's compiler
 * not to instantiate the decoder implicitly, so the caller's object refers to a symbol that the
 * linker must find. Because both expansions walk the same list, a type added to it gets its
 * declaration and its definition together. The records' headers are included here because
 * instantiating a decoder needs the complete type.
 */
#pragma once

// The typed results that the core client library defines, and their decoding. The decoders of
// these types are compiled once, in CoreResults.cpp; include this header rather than
// instantiating decodeResult<CoreState> elsewhere. A record that a call returns on its own (a
// connector, a profile, a task) is listed too: a decoder instantiated in a caller is compiled
// again, with every record nested in it, in each caller's object under the sanitizers.

#include <string_view>
#include <vector>

#include "core_client/CoreCapabilities.h"
#include "core_client/JSONValue.h"
#include "core_client/decoding/DecodeResult.h"
#include "core_client/records/AppleConnectionRecords.h"
#include "core_client/records/AuditPage.h"
#include "core_client/records/CoreState.h"
#include "core_client/records/ResourceGrants.h"
#include "core_client/records/StatusRecords.h"

// The list takes the name of another macro as X and applies it to each entry. With 30 entries and
// three overloads for each, an expansion yields 90 declarations or definitions. List a type once
// only, since a second entry would repeat its explicit instantiation definition, which C++
// forbids. An entry must also hold no comma outside parentheses: std::vector<GmailLabel> passes as
// one argument, but a std::map<K, V> would be split into two and would need an alias.
#define QUORVEL_CORE_RESULT_TYPES(X)                                                               \
    X(CoreState)                                                                                   \
    X(CredentialCreationResult)                                                                    \
    X(HumanCredentialCreationResult)                                                               \
    X(InboxAttentionCounts)                                                                        \
    X(CoreCapabilities)                                                                            \
    X(AppleRemindersAuthorizationStatus)                                                           \
    X(AppleSettingsSnapshot)                                                                       \
    X(AppleAccessSnapshot)                                                                         \
    X(std::vector<AuditEvent>)                                                                     \
    X(AuditPage)                                                                                   \
    X(std::vector<FastmailMailbox>)                                                                \
    X(std::vector<GmailLabel>)                                                                     \
    X(std::vector<SlackConversation>)                                                              \
    X(std::vector<AppleReminderList>)                                                              \
    X(Root)                                                                                        \
    X(Connector)                                                                                   \
    X(AccessProfile)                                                                               \
    X(AccessCredential)                                                                            \
    X(HumanProfile)                                                                                \
    X(HumanCredential)                                                                             \
    X(Workspace)                                                                                   \
    X(StatusUpdate)                                                                                \
    X(TaskRecord)                                                                                  \
    X(ApprovalRequest)                                                                             \
    X(std::vector<ApprovalRequest>)                                                                \
    X(ScheduledTask)                                                                               \
    X(ScheduledTaskRun)                                                                            \
    X(std::vector<ScheduledTaskOccurrence>)                                                        \
    X(LocalHTTPService)                                                                            \
    X(NetworkAccess)

namespace quorvel::core_client {

// The signatures must match those that CoreResults.cpp defines, overload for overload. One that is
// declared here but not defined there compiles and then fails at link time wherever it is used.
#define QUORVEL_DECLARE_CORE_RESULT(Type)                                                          \
    extern template CoreResult<Type> decodeResult<Type>(const boost::json::value&);                \
    extern template CoreResult<Type> decodeResult<Type>(const JSONValue&);                         \
    extern template CoreResult<Type> decodeResult<Type>(std::string_view);
// Expanded inside the namespace so that the unqualified names in the list resolve. Only the helper
// macro is undefined afterwards; the list itself has to stay defined for CoreResults.cpp.
QUORVEL_CORE_RESULT_TYPES(QUORVEL_DECLARE_CORE_RESULT)
#undef QUORVEL_DECLARE_CORE_RESULT

} // namespace quorvel::core_client
