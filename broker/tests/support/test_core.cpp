// A scriptable stand-in for quorvel-core, for the broker's tests. It speaks the core's line
// protocol and does what a script in its data home ("test-core.json") and the test methods of
// the requests ask of it, recording every line it receives in "test-core-received.jsonl" and
// its environment in "test-core-environment.json".
//
// Script members (all optional):
//   "handshake": "accept" | "refuse" | "ignore" | "exit"   what to do with the handshake
//   "refuseMessage": text        message of the refusal; without it the error has no message
//   "exitStatus": number         status for "exit"
//   "readyCount": number         how many "core.ready" events to send (default 1)
//   "stderrBytes": number        bytes of standard error to write at start, then "TAIL-END"
//   "exitAtStart": number        exit with this status at start, before reading anything
//   "ignoreSigterm": true        keep running through the terminate request
//   "capabilitiesProtocol": n    protocol of core.capabilities (default 2)
//   "capabilitiesSkip": n        how many method names core.capabilities leaves out (default 0)
//   "silentMethods": [names]     methods that are never answered
//   "lingerAfterInput": true     keep running after standard input ends
//   "record": false              do not record the lines received (for benchmarks)
//   "echoUnparsed": true         answer every request with itself as the result, finding its
//                                id by text and parsing nothing (for benchmarks: the real core
//                                is an outside program whose parse is not the broker's cost)
//
// Test methods:
//   test.echo     answers with its params and the stamped client_kind / client_id
//   test.hold     answers only when test.release comes
//   test.release  answers every held request in reverse order, then itself, in one write
//   test.emit     writes {"event": params.event, "payload": params.payload}, then answers
//   test.raw      writes params.text repeated params.repeat times and a line feed (none when
//                 params.newline is false); no answer unless params.answer is true, when a
//                 response with a null result follows on a line of its own
//   test.sized    answers with a response line of exactly params.bytes bytes
//   test.exit     writes params.stdout to standard output and params.stderr to standard error,
//                 then exits with params.status or by params.signal
//   core.capabilities answers with every core method name
//   anything else answers with a null result

#include "core_client/CoreMethod.h"
#include "foundation/Allocator.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using namespace quorvel;

std::string home()
{
    const char* value = std::getenv("MARVETH_HOME");
    return value ? value : "";
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) {
            std::exit(70);
        }
        bytes.remove_prefix(std::size_t(written));
    }
}

void writeLine(std::string line)
{
    line.push_back('\n');
    writeAll(STDOUT_FILENO, line);
}

// The request itself as the result of its response, written without a copy. The id is the text
// after the first "id":" (the benchmark writes it before anything that could hold that text).
void echoUnparsed(const std::string& line)
{
    constexpr std::string_view marker = "\"id\":\"";
    const auto at = line.find(marker);
    const auto end = at == std::string::npos ? at : line.find('"', at + marker.size());
    if (end == std::string::npos) {
        return;
    }
    const std::string prefix = R"({"protocol":2,"type":"response","id":")" +
                               line.substr(at + marker.size(), end - at - marker.size()) +
                               R"(","ok":true,"result":)";
    const std::string_view suffix = "}\n";
    iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                     {const_cast<char*>(line.data()), line.size()},
                     {const_cast<char*>(suffix.data()), suffix.size()}};
    std::size_t part = 0;
    while (part < std::size(parts)) {
        const ssize_t written = ::writev(STDOUT_FILENO, parts + part, int(std::size(parts) - part));
        if (written <= 0) {
            std::exit(70);
        }
        for (auto left = std::size_t(written); left > 0 && part < std::size(parts);) {
            const std::size_t take = std::min(left, parts[part].iov_len);
            parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + take;
            parts[part].iov_len -= take;
            left -= take;
            part += parts[part].iov_len == 0 ? 1 : 0;
        }
    }
}

std::string json(const boost::json::value& value)
{
    return *foundation::writeJson(value);
}

boost::json::object response(const boost::json::value& id, boost::json::value result)
{
    return {{"protocol", 2},
            {"type", "response"},
            {"id", id},
            {"ok", true},
            {"result", std::move(result)}};
}

void record(const std::string& line)
{
    if (home().empty()) {
        return;
    }
    std::ofstream(home() + "/test-core-received.jsonl", std::ios::app) << line << "\n";
}

boost::json::object loadScript()
{
    if (home().empty()) {
        return {};
    }
    std::ifstream file(home() + "/test-core.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto parsed = foundation::parseJson(text);
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

void recordEnvironment(char** environment)
{
    if (home().empty()) {
        return;
    }
    boost::json::object variables;
    for (char** entry = environment; *entry; ++entry) {
        std::string_view text(*entry);
        const auto equals = text.find('=');
        variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    std::ofstream(home() + "/test-core-environment.json") << json(variables);
}

std::int64_t integer(const boost::json::object& object, std::string_view key, std::int64_t fallback)
{
    const auto* value = object.if_contains(key);
    auto number = value ? foundation::jsonInteger(*value) : std::nullopt;
    return number.value_or(fallback);
}

std::string text(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The token the broker gives on the descriptor the environment names (one line, then the end of
// the pipe); the environment's own, for a core started by hand.
std::optional<std::string> bootstrapToken()
{
    const char* named = std::getenv("QUORVEL_CORE_BOOTSTRAP_TOKEN_FD");
    if (named == nullptr) {
        const char* given = std::getenv("QUORVEL_CORE_BOOTSTRAP_TOKEN");
        return given ? std::optional<std::string>(given) : std::nullopt;
    }
    const int fd = std::atoi(named);
    std::string received;
    std::array<char, 256> chunk{};
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || received.size() > 4096) {
            break;
        }
        received.append(chunk.data(), std::size_t(count));
    }
    ::close(fd);
    const auto end = received.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return received.substr(0, end);
}

} // namespace

extern char** environ;

int main()
{
    // As a core that echoes 16 MiB would be: the relay benchmark measures the broker, not how
    // this stand-in's allocator returns memory.
    quorvel::foundation::keepMessageBuffersMapped();
    recordEnvironment(environ);
    const auto expected = bootstrapToken();
    const auto script = loadScript();
    if (script.contains("ignoreSigterm")) {
        ::signal(SIGTERM, SIG_IGN);
    }
    if (const auto bytes = integer(script, "stderrBytes", 0); bytes > 0) {
        writeAll(STDERR_FILENO, std::string(std::size_t(bytes), 'e') + "TAIL-END\n");
    }
    if (script.contains("exitAtStart")) {
        return int(integer(script, "exitAtStart", 1));
    }

    std::ios::sync_with_stdio(false);
    const auto* recording = script.if_contains("record");
    const bool recordLines = !(recording && recording->is_bool() && !recording->get_bool());
    const auto* unparsed = script.if_contains("echoUnparsed");
    const bool echoWithoutParsing = unparsed && unparsed->is_bool() && unparsed->get_bool();
    std::vector<std::string> held;
    bool handshakeDone = false;
    std::string line;
    // Read in large pieces, as a real core reads a pipe: with the standard input's few KiB, a
    // 16 MiB request woke the broker (the pipe's writer) a thousand times.
    __gnu_cxx::stdio_filebuf<char> inputBuffer(STDIN_FILENO, std::ios::in, 1024 * 1024);
    std::istream input(&inputBuffer);
    while (std::getline(input, line)) {
        if (recordLines) {
            record(line);
        }
        if (handshakeDone && echoWithoutParsing) {
            echoUnparsed(line);
            continue;
        }
        auto parsed = foundation::parseJson(line);
        if (!parsed || !parsed->is_object()) {
            continue;
        }
        auto& message = parsed->as_object();
        if (!handshakeDone) {
            handshakeDone = true;
            const std::string mode =
                script.contains("handshake") ? text(script, "handshake") : "accept";
            const bool tokenMatches = expected && text(message, "token") == *expected;
            if (mode == "exit") {
                return int(integer(script, "exitStatus", 1));
            }
            if (mode == "ignore") {
                continue;
            }
            if (mode == "refuse" || !tokenMatches) {
                boost::json::object error{{"code", "core_handshake_refused"}};
                if (!tokenMatches) {
                    error["message"] = "bootstrap token mismatch";
                } else if (script.contains("refuseMessage")) {
                    error["message"] = text(script, "refuseMessage");
                }
                writeLine(json(boost::json::object{{"protocol", 2},
                                                   {"type", "response"},
                                                   {"id", "handshake"},
                                                   {"ok", false},
                                                   {"error", error}}));
                continue;
            }
            for (std::int64_t i = 0; i < integer(script, "readyCount", 1); ++i) {
                writeLine(
                    json(boost::json::object{{"protocol", 2},
                                             {"type", "event"},
                                             {"event", "core.ready"},
                                             {"payload", {{"pid", ::getpid()}, {"sequence", i}}}}));
            }
            continue;
        }

        const std::string method = text(message, "method");
        const boost::json::value id = message.contains("id") ? message["id"] : boost::json::value();
        const boost::json::object params =
            message.contains("params") && message["params"].is_object()
                ? message["params"].as_object()
                : boost::json::object();
        bool silent = false;
        if (const auto* names = script.if_contains("silentMethods"); names && names->is_array()) {
            for (const auto& name : names->get_array()) {
                silent = silent || (name.is_string() && name.get_string() == method);
            }
        }
        if (silent) {
            continue;
        }
        if (method == "core.capabilities") {
            boost::json::array names;
            const auto skip = std::size_t(integer(script, "capabilitiesSkip", 0));
            for (auto coreMethod : core_client::allCoreMethods()) {
                names.emplace_back(core_client::wireName(coreMethod));
            }
            names.resize(names.size() - std::min(skip, names.size()));
            writeLine(json(response(
                id, boost::json::object{{"protocol", integer(script, "capabilitiesProtocol", 2)},
                                        {"methods", std::move(names)}})));
        } else if (method == "test.echo") {
            writeLine(json(response(id, boost::json::object{{"params", params},
                                                            {"client_kind", message["client_kind"]},
                                                            {"client_id", message["client_id"]}})));
        } else if (method == "test.hold") {
            held.push_back(json(response(id, "released")));
        } else if (method == "test.release") {
            std::string batch;
            for (auto it = held.rbegin(); it != held.rend(); ++it) {
                batch += *it + "\n";
            }
            held.clear();
            batch += json(response(id, "done")) + "\n";
            writeAll(STDOUT_FILENO, batch);
        } else if (method == "test.emit") {
            writeLine(json(boost::json::object{{"protocol", 2},
                                               {"type", "event"},
                                               {"event", text(params, "event")},
                                               {"payload", params.contains("payload")
                                                               ? params.at("payload")
                                                               : boost::json::object()}}));
            writeLine(json(response(id, nullptr)));
        } else if (method == "test.emitThenMark") {
            // The event goes out first, then a file appears: a watcher of the folder learns of
            // the file only after the event's bytes are in the pipe.
            writeLine(json(boost::json::object{{"protocol", 2},
                                               {"type", "event"},
                                               {"event", text(params, "event")},
                                               {"payload", params.contains("payload")
                                                               ? params.at("payload")
                                                               : boost::json::object()}}));
            const int marker =
                ::open(text(params, "mark").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (marker < 0) {
                return 71;
            }
            ::close(marker);
        } else if (method == "test.raw") {
            std::string raw;
            const std::string piece = text(params, "text");
            for (std::int64_t i = 0; i < integer(params, "repeat", 1); ++i) {
                raw += piece;
            }
            if (const auto* newline = params.if_contains("newline");
                newline && newline->is_bool() && !newline->get_bool()) {
                writeAll(STDOUT_FILENO, raw);
            } else {
                writeLine(std::move(raw));
            }
            if (const auto* answer = params.if_contains("answer");
                answer && answer->is_bool() && answer->get_bool()) {
                writeLine(json(response(id, nullptr)));
            }
        } else if (method == "test.sized") {
            // {"protocol":2,"type":"response","id":ID,"ok":true,"result":"xxx…"} padded to size.
            std::string prefix = json(response(id, ""));
            prefix.resize(prefix.size() - 2); // drop the closing quote and brace
            const auto wanted = std::size_t(integer(params, "bytes", 0));
            std::string sized = prefix + std::string(wanted - prefix.size() - 2, 'x') + "\"}";
            writeLine(std::move(sized));
        } else if (method == "test.exit") {
            writeAll(STDOUT_FILENO, text(params, "stdout"));
            writeAll(STDERR_FILENO, text(params, "stderr"));
            if (const auto signal = integer(params, "signal", 0); signal > 0) {
                ::signal(int(signal), SIG_DFL);
                ::raise(int(signal));
            }
            return int(integer(params, "status", 0));
        } else {
            writeLine(json(response(id, nullptr)));
        }
    }
    if (script.contains("lingerAfterInput")) {
        for (;;) {
            ::pause();
        }
    }
    return 0;
}
