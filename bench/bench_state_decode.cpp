// State decode: the typed decode of a large state snapshot (10,000 audit events, 200
// connectors) from its JSON text, against Boost.JSON's bare parse of the same bytes. The typed
// decode includes everything a caller gets: the strict parse, every record, and the computed
// members (audit identities with their SHA-256, connection categories, occurrence identities).
// Goal: the ratio stays within 2.

#include "core_client/CoreResults.h"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using boost::json::array;
using boost::json::object;

// Builds one synthetic state document in memory and times two ways of reading the same bytes. The
// record builders turn an index into varied content, snapshot() joins the records and serializes
// them, and snapshotBytes() keeps the text for both benchmarks. Nothing in the content comes from
// a clock or a random source, so each run measures the same document. The reporter picks out the
// medians as results arrive, and main divides them. The benchmark function names are the link
// between registration, reporter and that final lookup.
constexpr int auditEventCount = 10000;
// Also written into the snapshot's status as connector_count, so the number and the length of the
// connectors array change together.
constexpr int connectorCount = 200;
// One event in four predates event identifiers and gets a legacy identity (SHA-256).
constexpr int legacyEventEvery = 4;

// Derives a distinct, well-formed UTC time from an index by splitting it into day, hour, minute
// and second. The day wraps after 28, which keeps it valid for the month, so times repeat after 28
// days' worth of seconds. Expects a value that is not negative.
std::string stamp(int seconds)
{
    char text[32];
    // The milliseconds are the same number modulo 1000, just to vary the digits: 3661 gives
    // 01:01:01.661 on day 1. The result is 24 characters plus the terminator, which fits the
    // buffer.
    std::snprintf(text, sizeof text, "2026-05-%02dT%02d:%02d:%02d.%03dZ", 1 + seconds / 86400 % 28,
                  seconds / 3600 % 24, seconds / 60 % 60, seconds % 60, seconds % 1000);
    return text;
}

object rateLimit()
{
    return {{"enabled", true}, {"units", 100}, {"window_seconds", 3600}};
}

// Makes one connector record whose shape depends on the index: multiples of three are the Gmail
// kind without an "mcp" member, the others carry one with five tools. Of 200 connectors, 133
// therefore have tools to decode.
object connector(int index)
{
    const std::string id = "connector-" + std::to_string(index);
    array tools;
    for (int tool = 0; tool < 5; ++tool) {
        // The fingerprint number is index * 10 + tool, so it stays unique while there are at most
        // ten tools per connector: connector 12, tool 3 gives 123. The approved fingerprint
        // repeats the same expression, so each tool counts as unchanged since its approval; change
        // both together.
        tools.push_back(
            object{{"definition",
                    object{{"name", "tool_" + std::to_string(tool)},
                           {"title", "Tool " + std::to_string(tool)},
                           {"description", "Does something useful with the connected service"},
                           {"input_schema",
                            object{{"type", "object"},
                                   {"properties", object{{"query_text", object{{"type", "string"}}},
                                                         {"limit", object{{"type", "integer"}}}}},
                                   {"required", array{"query_text"}}}}}},
                   {"fingerprint", "sha256:" + std::to_string(index * 10 + tool)},
                   {"approved_fingerprint", "sha256:" + std::to_string(index * 10 + tool)}});
    }
    array operations;
    array catalog;
    // At least two passes are needed, because allowed_operations below names operation_0 and
    // operation_1.
    for (int operation = 0; operation < 4; ++operation) {
        const std::string operationId = "operation_" + std::to_string(operation);
        operations.push_back(object{{"id", operationId},
                                    {"description", "An operation of the connector"},
                                    {"capability", operation % 2 ? "write" : "read"},
                                    {"category", "general"},
                                    {"sensitivity", "low"}});
        catalog.push_back(object{{"id", operationId},
                                 {"title", "Operation"},
                                 {"description", "An operation of the connector"},
                                 {"capability", "read"},
                                 {"category", "general"},
                                 {"sensitivity", "low"},
                                 {"connector_allowed", true},
                                 {"approval_default", false}});
    }
    // has_secret alternates with the index, so both values occur among connectors that require a
    // secret. updated_at is a minute after created_at.
    object record{{"id", id},
                  {"name", "Connector " + std::to_string(index)},
                  {"runtime", "native"},
                  {"manifest_id", index % 3 ? "mcp-server" : "gmail-rest"},
                  {"owner_access_profile_id", "default"},
                  {"auth", object{{"type", "bearer"}, {"secret_ref", "keychain:" + id}}},
                  {"operation_preset_id", "read-only"},
                  {"allowed_operations", array{"operation_0", "operation_1"}},
                  {"constraints", object{{"gmail_labels", array{object{{"label_id", "INBOX"}}}}}},
                  {"requires_secret", true},
                  {"has_secret", index % 2 == 0},
                  {"operations", operations},
                  {"operation_catalog", catalog},
                  {"created_at", stamp(index)},
                  {"updated_at", stamp(index + 60)}};
    // The test must match the one that picks manifest_id above. Within this branch the parity of
    // the index picks the URL: index 1 gets a loopback URL on port 8001, index 2 an https host of
    // its own, and index 3 never gets here.
    if (index % 3) {
        record["mcp"] = object{
            {"tool_access_mode", "selected"},
            {"connection",
             object{{"transport", "http"},
                    {"url", index % 2 ? "http://127.0.0.1:" + std::to_string(8000 + index) + "/mcp"
                                      : "https://mcp" + std::to_string(index) + ".example.com/"}}},
            {"tools", tools},
            {"discovered_at", stamp(index)}};
    }
    return record;
}

// Makes one audit event. The action, the verdict and the presence of an identifier vary with
// periods 5, 7 and 4, which share no factor, so every combination occurs within 140 events. Index
// 20, for example, is an allowed approval request without an identifier.
object auditEvent(int index)
{
    object event{{"timestamp", stamp(index)},
                 {"actor", "agent:default"},
                 {"interface", "mcp"},
                 {"action", index % 5 ? "read_file" : "approval_request_create"},
                 {"root_id", "root-1"},
                 {"requested_path", "notes/file-" + std::to_string(index) + ".md"},
                 {"resolved_path", "/home/user/Notes/file-" + std::to_string(index) + ".md"},
                 {"allowed_or_denied", index % 7 ? "allowed" : "denied"},
                 {"bytes_returned", index * 13},
                 {"operation_id", "read_file"},
                 {"access_profile_id", "default"},
                 {"access_credential_id", "credential-1"},
                 {"metadata", object{{"tool_name", "read_file"},
                                     {"duration_ms", index % 250},
                                     {"client", object{{"name", "agent"}, {"version", "1.2.3"}}}}}};
    // Leaving the member out, rather than writing it empty, is what makes an event legacy. Indexes
    // 0, 4, 8 and so on take this path, 2,500 of the 10,000.
    if (index % legacyEventEvery != 0) {
        event["event_id"] = "event-" + std::to_string(index);
    }
    return event;
}

// Joins the connectors and audit events with small fixed sections into the full JSON text. Nearly
// all of the bytes come from those two arrays, so the two counts above set the size of the work.
std::string snapshot()
{
    array connectors;
    for (int index = 0; index < connectorCount; ++index) {
        connectors.push_back(connector(index));
    }
    array audit;
    for (int index = 0; index < auditEventCount; ++index) {
        audit.push_back(auditEvent(index));
    }
    const object endpoint{{"host", "127.0.0.1"}, {"port", 7420}, {"path", "/mcp"}};
    const object service{{"running", true},
                         {"host", "127.0.0.1"},
                         {"port", 7420},
                         {"path", "/mcp"},
                         {"url", "http://127.0.0.1:7420/mcp"},
                         {"display_url", "http://localhost:7420/mcp"}};
    // The remaining lists are present but empty. The operational counts are fixed numbers, not
    // totals computed from the audit events.
    const object state{
        {"status", object{{"initialized", true},
                          {"config_path", "/home/user/.quorvel/config.json"},
                          {"audit_path", "/home/user/.quorvel/audit.jsonl"},
                          {"root_count", 1},
                          {"connector_count", connectorCount},
                          {"access_profile_id", "default"},
                          {"access_profile_count", 1}}},
        {"roots", array{object{{"id", "root-1"},
                               {"name", "Notes"},
                               {"type", "brain"},
                               {"path", "/home/user/Notes"},
                               {"created_at", stamp(0)}}}},
        {"connectors", connectors},
        {"filesystem_operations", array{}},
        {"rate_limit_defaults",
         object{{"profile", rateLimit()}, {"connector", rateLimit()}, {"root", rateLimit()}}},
        {"access_profiles", array{}},
        {"access_credentials", array{}},
        {"human_profiles", array{}},
        {"human_credentials", array{}},
        {"workspaces", array{}},
        {"status_updates", array{}},
        {"tasks", array{}},
        {"approvals", array{}},
        {"operational_counts", object{{"pending_approvals", 0},
                                      {"unread_status_updates", 0},
                                      {"active_tasks", 0},
                                      {"due_scheduled_task_runs", 0},
                                      {"upcoming_scheduled_tasks_today", 0},
                                      {"denied_requests_24h", 3}}},
        {"scheduled_tasks", array{}},
        {"scheduled_task_runs", array{}},
        {"scheduled_task_occurrences", array{}},
        {"audit", audit},
        {"local_services", object{{"mcp_http", service}, {"mobile_api", service}}},
        {"network_access", object{{"cli", object{{"enabled", true}}},
                                  {"mcp", object{{"enabled", true},
                                                 {"stdio_enabled", true},
                                                 {"http_enabled", true},
                                                 {"http", endpoint}}},
                                  {"mobile_api", object{{"enabled", false}, {"http", endpoint}}}}}};
    return boost::json::serialize(state);
}

const std::string& snapshotBytes()
{
    // Built on the first call and kept until the process ends, so both benchmarks hold a reference
    // to the same text and no iteration pays for building it.
    static const std::string bytes = snapshot();
    return bytes;
}

void BM_BareParse(benchmark::State& state)
{
    const std::string& bytes = snapshotBytes();
    for (auto _ : state) {
        boost::json::error_code error;
        // The value is destroyed at the end of each iteration, so freeing the parsed tree is part
        // of the measured time, as freeing the records is in the typed benchmark.
        auto value = boost::json::parse(bytes, error);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Medians of several repetitions, so that a busy machine disturbs the ratio less.
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly();

void BM_TypedDecode(benchmark::State& state)
{
    const std::string& bytes = snapshotBytes();
    for (auto _ : state) {
        auto decoded = quorvel::core_client::decodeResult<quorvel::core_client::CoreState>(
            std::string_view(bytes));
        if (!decoded) {
            // A failed decode ends the benchmark instead of timing the error path. The library
            // requires leaving the loop after this call. No median is then stored, so main reports
            // the ratio as not measured.
            state.SkipWithError(decoded.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// The unit must be the same as for the bare parse: the stored medians are expressed in each
// benchmark's own unit, and milliseconds over microseconds would put the ratio off by a factor of
// 1000.
BENCHMARK(BM_TypedDecode)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly();

// Keeps each benchmark's median time so that the ratio can be printed after the run.
class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            // Individual repetitions and the other aggregates, such as the mean, are passed over.
            // The library makes aggregates from two repetitions up, so registering a benchmark
            // with one would leave it without an entry.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
                !run.error_occurred) {
                // Keyed by the bare function name, without the repetition and aggregate suffixes
                // of the printed name, so that main can look it up by the plain identifier.
                m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        // The base class does the console output; without this call the results would be collected
        // but not shown.
        ConsoleReporter::ReportRuns(runs);
    }

    const std::map<std::string, double>& times() const { return m_times; }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv first, so that whatever is left for the next check
    // is a mistake on the command line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Asking for the size here also builds the snapshot before any benchmark starts, which keeps
    // that cost out of the first timing.
    std::printf("snapshot: %zu bytes, %d audit events (one in %d legacy), %d connectors\n",
                snapshotBytes().size(), auditEventCount, legacyEventEvery, connectorCount);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& times = reporter.times();
    const auto bare = times.find("BM_BareParse");
    const auto typed = times.find("BM_TypedDecode");
    // An entry is missing when a command-line filter leaves a benchmark out or when the decode
    // failed. The last condition keeps the division below from using a zero time.
    if (bare == times.end() || typed == times.end() || bare->second <= 0) {
        std::printf("ratio: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("ratio typed decode / bare parse: %.2f (goal: at most 2.00)\n",
                typed->second / bare->second);
    // Success means that the ratio was measured, not that it met the goal; a caller has to read
    // the printed figure.
    return EXIT_SUCCESS;
}
