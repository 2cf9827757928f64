// Calendar search: a year searched in a calendar of 2,000 events, 200 of them weekly series,
// the way the agent searches it (a search request through the store-backed executor: its slot,
// the access rule, the calendar scope, one expansion of every series over the year, the walk
// through the day windows with its caps, and the records), against one cold parse of the same
// files in a fresh store. Two searches: the first 200 events of the year, and a text query that
// matches one event, so that every window of the year is walked.
// Goals: a year's search takes under 50 ms (median) and under twice the cold parse. Times are
// wall-clock: the search runs on the executor's worker thread while this thread waits.

#include "eventkit_agent/operations/AppleCalendarExecuting.h"
#include "eventkit_agent/operations/StoreEventKitExecutor.h"

#include "bench/support/RatioReporter.h"
#include "bench/support/StoreHome.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>


namespace {

using namespace quorvel::eventstore;
using quorvel::bench::twoDigits;
using quorvel::bench::writeFile;
using quorvel::eventkit::CalendarSearchRequest;
using quorvel::eventkit::CalendarSearchResult;
using quorvel::eventkit::OperationResult;
using quorvel::eventkit::StoreEventKitExecutor;

constexpr int eventCount = 2000;
constexpr int recurringCount = 200;
const std::string calendarId = "local/calendar";

// Spread over the year, in Paris time; the first `recurringCount` repeat weekly from their
// start, their first occurrence excluded.
std::string eventText(int index)
{
    const int month = 1 + index % 12;
    const int day = 1 + index % 28;
    const int hour = 8 + index % 10;
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n";
    text += "UID:event-" + std::to_string(index) + "\r\nDTSTAMP:20260101T000000Z\r\n";
    text += "SUMMARY:Meeting " + std::to_string(index) + "\r\nLOCATION:Room " +
            std::to_string(index % 40) + "\r\n";
    text += "DESCRIPTION:Agenda for meeting " + std::to_string(index) + "\r\n";
    const std::string date = "2026" + twoDigits(month) + twoDigits(day);
    text += "DTSTART;TZID=Europe/Paris:" + date + "T" + twoDigits(hour) + "0000\r\n";
    text += "DTEND;TZID=Europe/Paris:" + date + "T" + twoDigits(hour) + "4500\r\n";
    if (index < recurringCount) {
        text += "RRULE:FREQ=WEEKLY\r\n";
        text += "EXDATE;TZID=Europe/Paris:" + date + "T" + twoDigits(hour) + "0000\r\n";
    }
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return text;
}

// The store's files, made once for the whole run.
class Fixture final
{
public:
    Fixture()
    {
        for (int index = 0; index < eventCount; ++index) {
            writeFile(m_home.home() / "calendar" / ("e" + std::to_string(index) + ".ics"),
                      eventText(index));
        }
    }

    std::shared_ptr<EventStore> open() const { return m_home.open(); }

private:
    quorvel::bench::StoreHome m_home{"bench-calendar", EntityType::Event};
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

const Timestamp yearStart = Timestamp(std::chrono::sys_days(std::chrono::year_month_day(
    std::chrono::year(2026), std::chrono::January, std::chrono::day(1))));

// Every file read and parsed once: the first second of the year expands next to nothing.
void parseAll(EventStore& store)
{
    CancellationToken never;
    auto list =
        store.occurrences({calendarId}, yearStart, yearStart + std::chrono::seconds(1), never);
    if (!list || store.statistics().parses != eventCount) {
        std::fprintf(stderr, "the cold parse failed\n");
        std::abort();
    }
}

CalendarSearchRequest yearRequest(std::optional<std::string> query)
{
    return {{calendarId}, "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", std::move(query), 200};
}

std::size_t search(StoreEventKitExecutor& executor, const CalendarSearchRequest& request)
{
    std::promise<OperationResult<CalendarSearchResult>> answer;
    CancellationToken never;
    executor.calendarExecuting()->searchEvents(
        request, never,
        [&](OperationResult<CalendarSearchResult> result) { answer.set_value(std::move(result)); });
    auto result = answer.get_future().get();
    if (!result || result->events.empty()) {
        std::fprintf(stderr, "the search failed\n");
        std::abort();
    }
    return result->events.size();
}

void BM_CalendarColdParse(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().open();
        state.ResumeTiming();
        parseAll(*store);
    }
}
BENCHMARK(BM_CalendarColdParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void yearSearch(benchmark::State& state, const CalendarSearchRequest& request)
{
    auto store = fixture().open();
    parseAll(*store);
    StoreEventKitExecutor executor(std::move(store));
    for (auto _ : state) {
        benchmark::DoNotOptimize(search(executor, request));
    }
}

void BM_CalendarYearSearchFirst200(benchmark::State& state)
{
    yearSearch(state, yearRequest(std::nullopt));
}
BENCHMARK(BM_CalendarYearSearchFirst200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarYearSearchQuery(benchmark::State& state)
{
    yearSearch(state, yearRequest("Meeting 1999"));
}
BENCHMARK(BM_CalendarYearSearchQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    fixture();
    std::printf("%d events in one calendar, %d of them weekly series; a year searched\n",
                eventCount, recurringCount);
    quorvel::bench::RatioReporter reporter;
    if (!quorvel::bench::runBenchmarks(argc, argv, reporter)) {
        return EXIT_FAILURE;
    }
    const double cold = reporter.median("BM_CalendarColdParse");
    const double first = reporter.median("BM_CalendarYearSearchFirst200");
    const double query = reporter.median("BM_CalendarYearSearchQuery");
    if (cold <= 0 || first <= 0 || query <= 0) {
        std::printf("ratio: not measured\n");
        return EXIT_FAILURE;
    }
    // Medians are in the benchmarks' unit, milliseconds.
    std::printf("year search, first 200 events: median %.1f ms (goal: under 50), ratio to the "
                "cold parse %.2f (goal: under 2.00)\n",
                first, first / cold);
    std::printf("year search, query walking every window: median %.1f ms (goal: under 50), ratio "
                "to the cold parse %.2f (goal: under 2.00)\n",
                query, query / cold);
    return EXIT_SUCCESS;
}
