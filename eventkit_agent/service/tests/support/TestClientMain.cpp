// A stand-in for the agent's one client, run as a separate, separately signed program so that
// the agent checks a real peer. It reads commands, one JSON object per line, from standard input
// and prints one JSON object per line for each answer and connection event:
//
//   {"op":"connect","conn":C}                      a connection to the service (launching it)
//   {"op":"call","conn":C,"tag":T,"selector":S,"args":[...]}
//        -> {"tag":T,"size":N,"ok":B,"code":E,"reply":TEXT}   ("reply" only up to 64 KiB)
//        -> {"tag":T,"error":CODE,"message":M}               (no reply)
//   {"op":"send","conn":C,"selector":S,"args":[...]}  a one-way message
//   {"op":"pid","conn":C,"tag":T}                  -> {"tag":T,"pid":N} (the service's process)
//   {"op":"invalidate","conn":C}
//   {"op":"sync","tag":T}                          -> {"tag":T}
//   connection events                               ->
//   {"conn":C,"event":"invalidated"|"interrupted"}
//
// Arguments: a JSON number is an int64, a JSON string a string, {"data":TEXT} a byte buffer and
// {"data_repeat":CHAR,"count":N} N copies of CHAR as a byte buffer.
//
//   reminders_agent_test_client --service NAME [--require REQUIREMENT]

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "eventkit_agent/service/RemindersAgentProtocol.h"
#include "foundation/Json.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Runtime.h"
#include "platform/launchagents/LaunchAgents.h"

using namespace quorvel;

namespace {

// Held for one whole line, because the command loop prints as well as the reply, error and event
// handlers, which may run on the runtime's threads.
std::mutex outputMutex;

void print(const boost::json::object& object)
{
    // Serializing before the lock keeps the locked part short. JSON escapes a newline inside a
    // string, so a reply that contains one still prints as a single line.
    const std::string line = boost::json::serialize(object);
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // A piped stdout is normally block buffered; without the flush, a test waiting for this line
    // could wait while it sits in the buffer.
    std::fflush(stdout);
}

// Builds the argument list from "args". A missing or non-array value gives an empty list, so a
// call without arguments may leave it out; one unsupported element gives nullopt, and main refuses
// the whole command.
std::optional<ipc::Arguments> arguments(const boost::json::value* value)
{
    ipc::Arguments result;
    if (value == nullptr || !value->is_array()) {
        return result;
    }
    for (const auto& item : value->get_array()) {
        // A number that jsonInteger does not accept matches none of the later branches, so it ends
        // in nullopt.
        if (auto integer = foundation::jsonInteger(item)) {
            result.emplace_back(*integer);
        } else if (item.is_string()) {
            result.emplace_back(std::string(item.get_string()));
        } else if (item.is_object() && item.get_object().contains("data")) {
            result.emplace_back(ipc::Data{std::string(item.at("data").get_string())});
        } else if (item.is_object() && item.get_object().contains("data_repeat")) {
            const auto count = foundation::jsonInteger(item.at("count")).value_or(0);
            const char c = item.at("data_repeat").get_string().front();
            // Lets a short command stand for a large buffer: "x" with count 5 becomes "xxxxx".
            // Only the first character of data_repeat is used.
            result.emplace_back(ipc::Data{std::string(static_cast<std::size_t>(count), c)});
        } else {
            return std::nullopt;
        }
    }
    return result;
}

// Sums up a reply for the test. The size is present for all replies; "ok" and "code" are added
// only when the bytes parse as a JSON object that carries them, so other bytes are still reported.
boost::json::object describeReply(std::string_view tag, const std::string& bytes)
{
    boost::json::object line{{"tag", tag}, {"size", bytes.size()}};
    if (auto parsed = foundation::parseJson(bytes); parsed && parsed->is_object()) {
        const auto& object = parsed->get_object();
        if (const auto* ok = object.if_contains("ok"); ok && ok->is_bool()) {
            line["ok"] = ok->get_bool();
        }
        if (const auto* error = object.if_contains("error"); error && error->is_object()) {
            if (const auto* code = error->get_object().if_contains("code")) {
                line["code"] = *code;
            }
        }
    }
    // A reply of exactly 65,536 bytes is still echoed. A longer one loses only its text, since
    // "ok" and "code" were taken from the full bytes above.
    if (bytes.size() <= 65'536) {
        line["reply"] = bytes;
    }
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    std::string service;
    std::optional<std::string> requirement;
    // Arguments are read in pairs, so a last name without a value is ignored: "--service" alone
    // leaves the service empty and the program returns 2.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--service") {
            service = argv[i + 1];
        } else if (name == "--require") {
            requirement = argv[i + 1];
        } else {
            return 2;
        }
    }
    if (service.empty()) {
        return 2;
    }

    // Declared before the runtime, whose threads use it until the runtime is gone.
    const launchagents::LaunchAgentRegistry registry;
    ipc::Runtime runtime(ipc::Runtime::Options{.threads = 4});
    // Used only by the command loop, so it needs no lock; the handlers capture a name or tag, not
    // the map. Declared after the runtime, it is destroyed before it.
    std::map<std::string, std::shared_ptr<ipc::Connection>> connections;

    std::string text;
    // The end of standard input is the normal way to stop the client.
    while (std::getline(std::cin, text)) {
        auto parsed = foundation::parseJson(text);
        if (!parsed || !parsed->is_object()) {
            // No tag can be read from such a line, so the answer carries none; the loop goes on
            // with the next command.
            print({{"error", "bad_command"}});
            continue;
        }
        const auto& command = parsed->get_object();
        // A missing or non-string field reads as empty, so a numeric tag is echoed as an empty
        // one.
        auto field = [&command](std::string_view key) -> std::string {
            const auto* value = command.if_contains(key);
            return value && value->is_string() ? std::string(value->get_string()) : std::string();
        };
        const std::string op = field("op");
        const std::string name = field("conn");
        const std::string tag = field("tag");
        if (op == "connect") {
            ipc::ConnectionOptions options;
            options.runtime = &runtime;
            options.launchServices = &registry;
            auto connection = ipc::Connection::toMachService(service, options);
            // The interface, requirement and handlers are all set before resume(), so the
            // connection starts with them in place.
            connection->setRemoteInterface(eventkit::remindersAgentXpcProtocol());
            if (requirement) {
                (void)connection->setCodeSigningRequirement(*requirement);
            }
            // The name is copied because it belongs to one turn of the loop, while the handler
            // lives on.
            connection->setInvalidationHandler([name] {
                print({{"conn", name}, {"event", "invalidated"}});
            });
            connection->setInterruptionHandler([name] {
                print({{"conn", name}, {"event", "interrupted"}});
            });
            connection->resume();
            connections[name] = std::move(connection);
        } else if (op == "call" || op == "send") {
            auto found = connections.find(name);
            auto values = arguments(command.if_contains("args"));
            if (found == connections.end() || !values) {
                print({{"tag", tag}, {"error", "bad_command"}});
                continue;
            }
            // The tag is copied because an answer may come after later commands have been read;
            // the test pairs answers by tag, not by order.
            auto proxy = found->second->remoteProxy([tag](const foundation::Error& error) {
                print({{"tag", tag}, {"error", error.code}, {"message", error.message}});
            });
            if (op == "send") {
                // A one-way message has no reply callback, so a successful send prints nothing.
                proxy.send(field("selector"), std::move(*values));
            } else {
                proxy.call(field("selector"), std::move(*values), [tag](ipc::Arguments reply) {
                    // Only a byte buffer in first place counts as the reply; an empty list or
                    // another type is reported with size 0.
                    const auto* data =
                        reply.empty() ? nullptr : std::get_if<ipc::Data>(&reply.front());
                    print(describeReply(tag, data ? data->bytes : std::string()));
                });
            }
        } else if (op == "pid") {
            auto found = connections.find(name);
            // An unknown connection gives pid 0, not an error.
            const auto pid = found == connections.end() ? 0 : found->second->processIdentifier();
            print({{"tag", tag}, {"pid", pid}});
        } else if (op == "invalidate") {
            if (auto found = connections.find(name); found != connections.end()) {
                // The entry stays in the map, so later commands with this name still reach the
                // invalidated connection and not the bad_command answer.
                found->second->invalidate();
            }
        } else if (op == "sync") {
            // Answered by the loop itself: earlier commands have been handled by now, but their
            // replies may still be on the way.
            print({{"tag", tag}});
        } else {
            print({{"tag", tag}, {"error", "bad_command"}});
        }
    }
    for (auto& [name, connection] : connections) {
        // Cleared before invalidate(), so that the client's own shutdown does not print
        // "invalidated" events the test would take for the agent's doing.
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
    // Drops the map's references while the runtime and the registry still exist.
    connections.clear();
    return 0;
}
