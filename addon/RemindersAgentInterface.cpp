/*
 * Holds the rules for talking to the agent, apart from any connection or JavaScript value. The
 * operation switches decide the argument lists, and the declared interface is built from them, so
 * declaration and call agree. The trust mode selects a service name, which also becomes the
 * identifier in the signing requirement. Replies pass two gates: examineHandshakeReply decides
 * whether an operation may be sent at all, and agentReplyText decides whether the final bytes can
 * be handed on. Failure texts are built by remindersAttributionError, and after a sent mutation
 * they say that the outcome is unknown.
 */
#include "addon/RemindersAgentInterface.h"

#include "foundation/Json.h"
#include "foundation/Text.h"
#include "platform/codesign/CodeSigning.h"

#include <boost/json/object.hpp>

#include <algorithm>

#ifndef QUORVEL_ADDON_AGENT_BUILD_EPOCH
#error "QUORVEL_ADDON_AGENT_BUILD_EPOCH must name the agent handshake's build epoch"
#endif

namespace quorvel::addon {
namespace {

constexpr std::string_view trustInvalidCode = "reminders_attribution_trust_invalid";
constexpr std::string_view profileInvalidText =
    "The compiled Reminders attribution trust profile is invalid.";
constexpr std::string_view requirementInvalidText =
    "The Reminders attribution agent requirement is invalid.";

constexpr std::string_view invalidResponseCode = "reminders_attribution_invalid_response";
// Replaces the specific failure code once a mutation has been sent, for unusable replies and
// transport failures alike.
constexpr std::string_view outcomeUnknownCode = "connector_outcome_unknown";

constexpr std::size_t maximumCodeUnits = 128;
constexpr std::size_t maximumMessageUnits = 4096;

// The longest prefix of valid UTF-8 text that has at most `maximum` UTF-16 units; a character
// outside the basic plane counts two and is never split.
std::string_view cutToUtf16Units(std::string_view text, std::size_t maximum)
{
    // Example with a maximum of 2: for "a" followed by an emoji, the letter takes 1 unit and the
    // emoji would need 2 more; 3 exceeds 2, so the cut falls after byte 1 and the emoji is dropped
    // whole.
    std::size_t units = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto lead = static_cast<unsigned char>(text[position]);
        // The lead byte alone gives the sequence length, for example 0xE2 gives 3. Continuation
        // bytes are not examined, which is why the input must be valid UTF-8. Only four-byte
        // sequences need two UTF-16 units.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t needed = length == 4 ? 2 : 1;
        if (units + needed > maximum) {
            break;
        }
        units += needed;
        position += length;
    }
    // A sequence cut short at the end of the text could move the position past it; the minimum
    // keeps the length in range.
    return text.substr(0, std::min(position, text.size()));
}

// Team identifiers are upper-case letters and digits; anything else would be spliced into the
// requirement text as syntax.
bool isPlainTeamIdentifier(std::string_view team)
{
    // An empty team passes this test, so the caller checks for emptiness first. A quotation mark
    // fails it, since it would end the quoted team in the requirement.
    return std::all_of(team.begin(), team.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

foundation::Error trustInvalid(std::string_view text)
{
    return foundation::Error{std::string(trustInvalidCode), std::string(text)};
}

bool isProtocolVersion(const boost::json::value& value)
{
    // The JSON value may hold a number as signed, unsigned or double, so 2 and 2.0 both match. The
    // double branch compares with a literal, which has to change together with
    // remindersAgentProtocolVersion.
    if (value.is_int64()) {
        return value.get_int64() == remindersAgentProtocolVersion;
    }
    if (value.is_uint64()) {
        return value.get_uint64() == static_cast<std::uint64_t>(remindersAgentProtocolVersion);
    }
    return value.is_double() && value.get_double() == 2.0;
}

bool isString(const boost::json::object& object, std::string_view key, std::string_view expected)
{
    // A missing key or a value of another type counts as not equal.
    const auto* value = object.if_contains(key);
    return value && value->is_string() && value->get_string() == expected;
}

} // namespace

bool remindersAgentOperationTakesPayload(RemindersAgentOperation operation)
{
    // This answer sets three things that must agree: the number of JavaScript arguments, the
    // declared argument types and the selector with its "request:" part. An operation not listed
    // here is treated as having no payload.
    switch (operation) {
    case RemindersAgentOperation::search:
    case RemindersAgentOperation::create:
    case RemindersAgentOperation::complete:
    case RemindersAgentOperation::calendarList:
    case RemindersAgentOperation::calendarSearch:
    case RemindersAgentOperation::calendarRead:
    case RemindersAgentOperation::calendarCreate:
    case RemindersAgentOperation::calendarUpdate:
    case RemindersAgentOperation::calendarDelete:
        return true;
    default:
        return false;
    }
}

bool remindersAgentOperationIsMutation(RemindersAgentOperation operation)
{
    // An operation not listed here keeps its ordinary failure text even after it was sent, so the
    // caller would not be told that the change may already have happened.
    switch (operation) {
    case RemindersAgentOperation::create:
    case RemindersAgentOperation::complete:
    case RemindersAgentOperation::calendarCreate:
    case RemindersAgentOperation::calendarUpdate:
    case RemindersAgentOperation::calendarDelete:
        return true;
    default:
        return false;
    }
}

std::string_view remindersAgentSelector(RemindersAgentOperation operation)
{
    // Each colon stands for one argument, the reply included: "searchReminders:request:withReply:"
    // takes the request identifier, the payload and the reply. A value outside the enumeration
    // yields an empty selector.
    switch (operation) {
    case RemindersAgentOperation::authorizationStatus:
        return "authorizationStatus:withReply:";
    case RemindersAgentOperation::requestAccess:
        return "requestAccess:withReply:";
    case RemindersAgentOperation::discoverLists:
        return "discoverReminderLists:withReply:";
    case RemindersAgentOperation::listLists:
        return "listReminderLists:withReply:";
    case RemindersAgentOperation::search:
        return "searchReminders:request:withReply:";
    case RemindersAgentOperation::create:
        return "createReminder:request:withReply:";
    case RemindersAgentOperation::complete:
        return "setReminderCompleted:request:withReply:";
    case RemindersAgentOperation::calendarAuthorizationStatus:
        return "calendarAuthorizationStatus:withReply:";
    case RemindersAgentOperation::calendarRequestAccess:
        return "requestCalendarAccess:withReply:";
    case RemindersAgentOperation::calendarDiscover:
        return "discoverCalendars:withReply:";
    case RemindersAgentOperation::calendarList:
        return "listCalendars:request:withReply:";
    case RemindersAgentOperation::calendarSearch:
        return "searchEvents:request:withReply:";
    case RemindersAgentOperation::calendarRead:
        return "readEvent:request:withReply:";
    case RemindersAgentOperation::calendarCreate:
        return "createEvent:request:withReply:";
    case RemindersAgentOperation::calendarUpdate:
        return "updateEvent:request:withReply:";
    case RemindersAgentOperation::calendarDelete:
        return "deleteEvent:request:withReply:";
    }
    return {};
}

const ipc::Interface& quorvelRemindersAgentXpcProtocol()
{
    // Never destroyed: connections may still use it while the host runs its exit handlers.
    static const ipc::Interface* const interface = new ipc::Interface([] {
        using ipc::ArgumentSpec;
        using ipc::ArgumentType;
        const ArgumentSpec text{ArgumentType::String};
        const ArgumentSpec data{ArgumentType::Data};
        const std::vector<ArgumentSpec> reply{data};
        ipc::Interface declared{"QuorvelRemindersAgentXpcProtocol", {}};
        // The order, protocol version and then build epoch, is the one in which
        // RemindersAgentRequest::start passes them.
        declared.selectors.push_back({std::string(remindersAgentHandshakeSelector),
                                      {ArgumentSpec{ArgumentType::Int64}, text},
                                      reply});
        // Relies on the enumeration running without gaps from 0 to calendarDelete. The 16
        // operations, the handshake and the cancellation make 18 selectors; an operation placed
        // after calendarDelete would not be declared.
        for (int value = 0; value <= static_cast<int>(RemindersAgentOperation::calendarDelete);
             ++value) {
            const auto operation = static_cast<RemindersAgentOperation>(value);
            std::vector<ArgumentSpec> arguments{text};
            if (remindersAgentOperationTakesPayload(operation)) {
                arguments.push_back(data);
            }
            declared.selectors.push_back(
                {std::string(remindersAgentSelector(operation)), std::move(arguments), reply});
        }
        // No reply is declared, so a cancellation is sent one way and nobody waits for an answer.
        declared.selectors.push_back(
            {std::string(remindersAgentCancelSelector), {text}, std::nullopt});
        return declared;
    }());
    return *interface;
}

std::string_view remindersAgentBuildEpoch()
{
    return QUORVEL_ADDON_AGENT_BUILD_EPOCH;
}

std::string_view remindersAttributionServiceName(std::string_view trustMode)
{
    return trustMode == "official" ? remindersAgentOfficialServiceName
                                   : remindersAgentDevelopmentServiceName;
}

foundation::Result<std::string> remindersAttributionAgentRequirement(std::string_view trustMode,
                                                                     std::string_view team)
{
    const std::string identifierClause =
        "identifier \"" + std::string(remindersAttributionServiceName(trustMode)) + "\"";
    const std::string packageClause = "info[CFBundlePackageType] = \"APPL\"";
    std::string text;
    // Only two combinations are valid: official with a team and development without one. Official
    // with an empty team falls through to the profile error instead of producing a requirement
    // without a team.
    if (trustMode == "official" && !team.empty()) {
        if (!isPlainTeamIdentifier(team)) {
            return trustInvalid(requirementInvalidText);
        }
        // Official mode asks for a certificate chain anchored at Apple, the agent's identifier,
        // the team in the leaf certificate's organizational unit, and an application bundle.
        text = "anchor apple generic and " + identifierClause +
               " and certificate leaf[subject.OU] = \"" + std::string(team) + "\" and " +
               packageClause;
    } else if (trustMode == "development" && team.empty()) {
        // The development profile has no team, so this text has neither an anchor nor a
        // certificate clause.
        text = identifierClause + " and " + packageClause;
    } else {
        return trustInvalid(profileInvalidText);
    }
    // Compiled only to prove that the text parses; the compiled form is dropped and the text
    // itself is returned.
    if (!codesign::Requirement::compile(text)) {
        return trustInvalid(requirementInvalidText);
    }
    return text;
}

HandshakeOutcome examineHandshakeReply(std::string_view reply, std::string_view serviceName,
                                       std::string_view buildEpoch)
{
    // Tested before parsing, so the parser never works on more than 65,536 bytes.
    if (reply.size() > maximumHandshakeReplyBytes) {
        return HandshakeOutcome::mismatched;
    }
    const auto parsed = foundation::parseJson(reply);
    const auto* object = parsed ? parsed->if_object() : nullptr;
    if (!object) {
        return HandshakeOutcome::mismatched;
    }
    const auto* ok = object->if_contains("ok");
    const auto* data = object->if_contains("data");
    // A match needs "ok" true and a "data" object in which service name, build epoch and protocol
    // version all agree. With "ok" true and version 1 neither this test nor the next one holds,
    // and the result is mismatched.
    if (ok && ok->is_bool() && ok->get_bool() && data && data->is_object()) {
        const auto& metadata = data->get_object();
        const auto* version = metadata.if_contains("protocol_version");
        if (isString(metadata, "service_name", serviceName) &&
            isString(metadata, "build_epoch", buildEpoch) && version &&
            isProtocolVersion(*version)) {
            return HandshakeOutcome::matched;
        }
    }
    // Only an explicit boolean false is a refusal. A missing "ok", or one of another type, is a
    // mismatch.
    if (ok && ok->is_bool() && !ok->get_bool()) {
        return HandshakeOutcome::refused;
    }
    return HandshakeOutcome::mismatched;
}

std::string remindersAttributionError(std::string_view code, std::string_view message)
{
    const boost::json::object reply{
        {"ok", false},
        {"error",
         boost::json::object{
             {"code", code.empty() ? std::string_view("reminders_attribution_unavailable")
                                   : cutToUtf16Units(code, maximumCodeUnits)},
             {"message", message.empty()
                             ? std::string_view("The Reminders attribution agent is unavailable.")
                             : cutToUtf16Units(message, maximumMessageUnits)}}}};
    auto written = foundation::writeJson(reply);
    // If writing fails, a fixed text with the two default values is returned, so the caller still
    // receives well-formed JSON.
    return written
               ? std::move(*written)
               : std::string(R"({"ok":false,"error":{"code":"reminders_attribution_unavailable",)"
                             R"("message":"The Reminders attribution agent is unavailable."}})");
}

std::string agentReplyText(const std::optional<std::string>& reply, bool mutationDispatched)
{
    // Missing, empty and oversized replies are treated alike. The size is tested before the UTF-8
    // scan, which bounds the scan to 5,242,880 bytes.
    if (!reply || reply->empty() || reply->size() > maximumAgentReplyBytes) {
        return mutationDispatched
                   ? remindersAttributionError(
                         outcomeUnknownCode,
                         "The Apple EventKit background service returned an invalid response "
                         "after dispatching a mutation. Check the affected app before retrying.")
                   : remindersAttributionError(invalidResponseCode,
                                               "The Reminders attribution agent returned an "
                                               "invalid or oversized response.");
    }
    if (!foundation::isValidUtf8(*reply)) {
        return mutationDispatched
                   ? remindersAttributionError(
                         outcomeUnknownCode,
                         "The Apple EventKit background service returned malformed data after "
                         "dispatching a mutation. Check the affected app before retrying.")
                   : remindersAttributionError(
                         invalidResponseCode,
                         "The Reminders attribution agent returned non-UTF-8 data.");
    }
    // Handed on byte for byte; whether the text is JSON is not examined here.
    return *reply;
}

std::string transportFailureText(std::string_view code, std::string_view message,
                                 bool mutationDispatched)
{
    // The agent may have carried out the change before the connection failed, so the original code
    // and message are dropped. A time-out after a sent create reads connector_outcome_unknown; a
    // time-out during the handshake keeps its own code.
    if (mutationDispatched) {
        return remindersAttributionError(
            outcomeUnknownCode,
            "The Apple EventKit background service could not confirm the outcome of a mutation. "
            "Check the affected app before retrying.");
    }
    return remindersAttributionError(code, message);
}

} // namespace quorvel::addon
