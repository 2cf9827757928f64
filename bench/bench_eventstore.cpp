// Reminders search: 10,000 reminders in 64 lists, searched the way the agent searches them (a
// search request through the store-backed executor: its slot, the access rule, the list
// look-up, the fetch from the parse cache, the filter, the ordering and the records), against
// the time to parse the same files once in a fresh store. Two searches: a text query over open
// reminders, and every reminder of every list (the most the ordering has to do).
// Goal: a warm search (every file a cache hit) takes under 10% of the cold parse. Times are
// wall-clock: the search runs on the executor's worker thread while this thread waits. Each
// list's directory is watched for changes, so a warm search asks no file whether it changed.

#include "eventkit_agent/operations/StoreEventKitExecutor.h"

#include "bench/support/RatioReporter.h"
#include "bench/support/StoreHome.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorvel::eventstore;
using quorvel::bench::twoDigits;
using quorvel::bench::writeFile;
using quorvel::eventkit::OperationResult;
using quorvel::eventkit::ReminderSearchRequest;
using quorvel::eventkit::ReminderSearchResult;
using quorvel::eventkit::StoreEventKitExecutor;

constexpr int reminderCount = 10000;
constexpr int listCount = 64;
// Reminders with an inline attachment of a few MiB, among the others.
constexpr int largeCount = 3;
constexpr std::size_t attachmentBytes = 4 * 1024 * 1024;

std::string reminderText(int index)
{
    const int month = 1 + index % 12;
    const int day = 1 + index % 28;
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VTODO\r\n";
    text += "UID:reminder-" + std::to_string(index) + "\r\n";
    text += "DTSTAMP:20260101T000000Z\r\nCREATED:20251201T080000Z\r\n";
    text += "LAST-MODIFIED:20260101T000000Z\r\n";
    text += "SUMMARY:" + std::string(index % 7 == 0 ? "Buy milk" : "Reply to message") + " " +
            std::to_string(index) + "\r\n";
    text +=
        "DESCRIPTION:Some notes about item " + std::to_string(index) + "\\nwith a second line\r\n";
    if (index % 3 != 0) {
        text += "DUE;TZID=Europe/Paris:2026" + twoDigits(month) + twoDigits(day) + "T090000\r\n";
    }
    text += "PRIORITY:" + std::to_string(index % 10) + "\r\n";
    text += index % 5 == 0 ? "STATUS:COMPLETED\r\nCOMPLETED:20260102T100000Z\r\n"
                           : "STATUS:NEEDS-ACTION\r\n";
    text += "END:VTODO\r\nEND:VCALENDAR\r\n";
    return text;
}

// The store's files, made once for the whole run.
class Fixture final
{
public:
    Fixture()
    {
        const std::filesystem::path& home = m_home.home();
        for (int list = 0; list < listCount; ++list) {
            const std::string name = "list-" + twoDigits(list);
            std::filesystem::create_directories(home / name);
            writeFile(home / name / "quorvel-collection.json", "{\"entity_type\":\"reminders\"}");
            m_lists.push_back("local/" + name);
        }
        for (int index = 0; index < reminderCount; ++index) {
            writeFile(home / ("list-" + twoDigits(index % listCount)) /
                          ("r" + std::to_string(index) + ".ics"),
                      reminderText(index));
        }
        const std::string attachment = quorvel::bench::attachmentLine(attachmentBytes) + "\r\n";
        for (int index = 0; index < largeCount; ++index) {
            std::string text = reminderText(reminderCount + index);
            text.insert(text.find("END:VTODO"), attachment);
            writeFile(home / ("list-" + twoDigits(index * 7 % listCount)) /
                          ("large" + std::to_string(index) + ".ics"),
                      text);
        }
    }

    std::shared_ptr<EventStore> open() const { return m_home.open(); }

    const std::vector<std::string>& lists() const { return m_lists; }

private:
    quorvel::bench::StoreHome m_home{"bench-eventstore", EntityType::Reminder};
    std::vector<std::string> m_lists;
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

ReminderSearchRequest queryRequest()
{
    return {fixture().lists(), "milk", "incomplete", 200};
}

ReminderSearchRequest everythingRequest()
{
    return {fixture().lists(), std::nullopt, "any", 200};
}

std::size_t search(StoreEventKitExecutor& executor, const ReminderSearchRequest& request)
{
    std::promise<OperationResult<ReminderSearchResult>> answer;
    CancellationToken never;
    executor.searchReminders(request, never, [&](OperationResult<ReminderSearchResult> result) {
        answer.set_value(std::move(result));
    });
    auto result = answer.get_future().get();
    if (!result || result->reminders.empty()) {
        std::fprintf(stderr, "search failed\n");
        std::abort();
    }
    return result->reminders.size();
}

void BM_RemindersColdParse(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().open();
        CancellationToken never;
        state.ResumeTiming();
        auto reminders = store->reminders(fixture().lists(), never);
        if (!reminders || reminders->size() < reminderCount) {
            std::abort();
        }
        benchmark::DoNotOptimize(reminders->data());
    }
}
BENCHMARK(BM_RemindersColdParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void warmSearch(benchmark::State& state, const ReminderSearchRequest& request)
{
    auto store = fixture().open();
    CancellationToken never;
    if (auto primed = store->reminders(fixture().lists(), never); !primed) {
        std::abort();
    }
    StoreEventKitExecutor executor(std::move(store));
    for (auto _ : state) {
        benchmark::DoNotOptimize(search(executor, request));
    }
}

void BM_RemindersWarmQuerySearch(benchmark::State& state)
{
    warmSearch(state, queryRequest());
}
BENCHMARK(BM_RemindersWarmQuerySearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemindersWarmFullSearch(benchmark::State& state)
{
    warmSearch(state, everythingRequest());
}
BENCHMARK(BM_RemindersWarmFullSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    fixture();
    std::printf("%d reminders in %d lists, %d of them with an attachment of %zu KiB\n",
                reminderCount + largeCount, listCount, largeCount, attachmentBytes / 1024);
    {
        auto store = fixture().open();
        CancellationToken never;
        if (!store->reminders(fixture().lists(), never)) {
            return EXIT_FAILURE;
        }
        std::printf("directories watched for changes: %llu\n",
                    static_cast<unsigned long long>(store->statistics().watches));
    }
    quorvel::bench::RatioReporter reporter;
    if (!quorvel::bench::runBenchmarks(argc, argv, reporter)) {
        return EXIT_FAILURE;
    }
    const double cold = reporter.median("BM_RemindersColdParse");
    const double query = reporter.median("BM_RemindersWarmQuerySearch");
    const double full = reporter.median("BM_RemindersWarmFullSearch");
    if (cold <= 0 || query <= 0 || full <= 0) {
        std::printf("ratio: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("ratio warm query search / cold parse (median): %.3f (goal: under 0.10)\n",
                query / cold);
    std::printf("ratio warm search of every reminder / cold parse (median): %.3f (goal: under "
                "0.10)\n",
                full / cold);
    return EXIT_SUCCESS;
}
