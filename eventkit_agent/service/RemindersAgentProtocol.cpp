/*
 * Builds the agent's selector table on first use and hands every caller the same constant object.
 * Each entry pairs a selector name with its argument types and, where it answers, the types of its
 * reply. toJson stands apart from the table and shapes the data of a handshake reply.
 */
#include "eventkit_agent/service/RemindersAgentProtocol.h"

#include <boost/json/object.hpp>

namespace quorvel::eventkit {

namespace {

ipc::Interface makeInterface()
{
    using ipc::ArgumentSpec;
    using ipc::ArgumentType;
    const ArgumentSpec text{ArgumentType::String};
    const ArgumentSpec data{ArgumentType::Data};
    const ArgumentSpec integer{ArgumentType::Int64};
    const std::vector<ArgumentSpec> reply{data};

    ipc::Interface interface {
        "RemindersAgentXPCProtocol", {}
    };
    // A missing replyTypes means the selector has no reply at all, which is not the same as a
    // reply with an empty argument list.
    auto add = [&interface](std::string_view name, std::vector<ArgumentSpec> arguments,
                            std::optional<std::vector<ArgumentSpec>> replyTypes) {
        interface.selectors.push_back(
            {std::string(name), std::move(arguments), std::move(replyTypes)});
    };
    namespace S = RemindersAgentSelector;
    add(S::handshake, {integer, text}, reply);
    // Entries are appended as the calls run, so moving a name between groups changes its place in
    // the table and, between the two shapes, its argument types as well.
    for (auto name : {S::authorizationStatus, S::requestAccess, S::discoverReminderLists,
                      S::listReminderLists}) {
        add(name, {text}, reply);
    }
    for (auto name : {S::searchReminders, S::createReminder, S::setReminderCompleted}) {
        add(name, {text, data}, reply);
    }
    for (auto name :
         {S::calendarAuthorizationStatus, S::requestCalendarAccess, S::discoverCalendars}) {
        add(name, {text}, reply);
    }
    for (auto name : {S::listCalendars, S::searchEvents, S::readEvent, S::createEvent,
                      S::updateEvent, S::deleteEvent}) {
        add(name, {text, data}, reply);
    }
    add(S::cancelRequest, {text}, std::nullopt);
    return interface;
}

} // namespace

// Initialisation of a local static is thread-safe, so threads racing on the first call still get
// one object.
const ipc::Interface& remindersAgentXpcProtocol()
{
    // Never destroyed: connections may still use it while the program runs its exit handlers.
    static const ipc::Interface* const interface = new ipc::Interface(makeInterface());
    return *interface;
}

boost::json::value toJson(const RemindersAgentMetadata& metadata)
{
    return boost::json::object{{"protocol_version", metadata.protocolVersion},
                               {"build_epoch", metadata.buildEpoch},
                               {"service_name", metadata.serviceName}};
}

} // namespace quorvel::eventkit
