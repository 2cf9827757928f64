// Calendar search: a year searched in a calendar of 2,000 events, 200 of them weekly series,
// the way the agent searches it (a search request through the store-backed executor: its slot,
// the access rule, the calendar scope, the store asked one day window at a time, the caps, and
// the records), against one cold parse of the same files in a fresh store. Two searches: the
// first 200 events of the year, and a text query that matches one event, so that every window of
// the year is walked.
// Goals: a year's search takes under 50 ms (median) and under twice the cold parse. Times are
// wall-clock: the search runs on the executor's worker thread while this thread waits.
//
// Then the pathological calendar: 60 series repeating every minute, over three million
// occurrences in the year (86,400 a day), searched for a text none of them holds, so that the
// search stops at its scan cap of 10,000 examined occurrences. Goal: its time and its peak memory
// stay within a small multiple (under 4x) of the ordinary query search. Peak memory is the rise
// of the resident high-water mark during one search, after the files were parsed, each in a
// fresh run of this program.
//
// Then one long line: a calendar of a few events and one whose attachment of 16 MiB is written
// on one unfolded line, searched for the year on a fresh store (so its file is read and parsed),
// against the same calendar with the attachment folded as RFC 5545 asks. Goal: under 1.5x; a
// reader that is quadratic in a line's length takes minutes here.

#include "eventkit_agent/operations/AppleCalendarExecuting.h"
#include "eventkit_agent/operations/StoreEventKitExecutor.h"

#include "bench/support/RatioReporter.h"
#include "bench/support/StoreHome.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
constexpr int minutelyCount = 60;
// Events with an inline attachment of a few MiB, among the others.
constexpr int largeCount = 3;
constexpr std::size_t attachmentBytes = 4 * 1024 * 1024;
constexpr std::size_t longLineBytes = 16 * 1024 * 1024;
constexpr int longLineCalendarEvents = 10;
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

// Every minute of the year from midnight on 1 January, lasting 30 seconds.
std::string minutelyText(int index)
{
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n";
    text += "UID:minutely-" + std::to_string(index) + "\r\nDTSTAMP:20260101T000000Z\r\n";
    text += "SUMMARY:Tick " + std::to_string(index) + "\r\n";
    text += "DTSTART:20260101T000000Z\r\nDURATION:PT30S\r\nRRULE:FREQ=MINUTELY\r\n";
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return text;
}

// The stores' files, made once for the whole run.
class Fixture final
{
public:
    Fixture()
    {
        for (int index = 0; index < eventCount; ++index) {
            writeFile(m_home.home() / "calendar" / ("e" + std::to_string(index) + ".ics"),
                      eventText(index));
        }
        const std::string attachment = quorvel::bench::attachmentLine(attachmentBytes) + "\r\n";
        for (int index = 0; index < largeCount; ++index) {
            std::string text = eventText(eventCount + index);
            text.insert(text.find("END:VEVENT"), attachment);
            writeFile(m_home.home() / "calendar" / ("large" + std::to_string(index) + ".ics"),
                      text);
        }
        for (int index = 0; index < minutelyCount; ++index) {
            writeFile(m_minutely.home() / "calendar" / ("m" + std::to_string(index) + ".ics"),
                      minutelyText(index));
        }
        const std::string folded = quorvel::bench::attachmentLine(longLineBytes);
        std::string unfolded;
        unfolded.reserve(folded.size());
        for (std::size_t at = 0; at < folded.size(); ++at) {
            if (folded.compare(at, 3, "\r\n ") == 0) {
                at += 2;
                continue;
            }
            unfolded.push_back(folded[at]);
        }
        const auto withAttachment = [](const std::string& line) {
            std::string text = eventText(eventCount + largeCount);
            text.insert(text.find("END:VEVENT"), line + "\r\n");
            return text;
        };
        for (auto* home : {&m_unfolded, &m_folded}) {
            for (int index = 0; index < longLineCalendarEvents; ++index) {
                writeFile(home->home() / "calendar" / ("e" + std::to_string(index) + ".ics"),
                          eventText(recurringCount + index));
            }
            writeFile(home->home() / "calendar" / "attachment.ics",
                      withAttachment(home == &m_unfolded ? unfolded : folded));
        }
    }

    std::shared_ptr<EventStore> open() const { return m_home.open(); }
    std::shared_ptr<EventStore> openMinutely() const { return m_minutely.open(); }
    std::shared_ptr<EventStore> openLongLine(bool unfolded) const
    {
        return unfolded ? m_unfolded.open() : m_folded.open();
    }

private:
    quorvel::bench::StoreHome m_home{"bench-calendar", EntityType::Event};
    quorvel::bench::StoreHome m_minutely{"bench-calendar-minutely", EntityType::Event};
    quorvel::bench::StoreHome m_unfolded{"bench-calendar-unfolded", EntityType::Event};
    quorvel::bench::StoreHome m_folded{"bench-calendar-folded", EntityType::Event};
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

const Timestamp yearStart = Timestamp(std::chrono::sys_days(std::chrono::year_month_day(
    std::chrono::year(2026), std::chrono::January, std::chrono::day(1))));

// Every file read and parsed once (or, too large to read, skipped): the first second of the
// year expands next to nothing.
void parseAll(EventStore& store, std::uint64_t files = eventCount + largeCount)
{
    CancellationToken never;
    auto list =
        store.occurrences({calendarId}, yearStart, yearStart + std::chrono::seconds(1), never);
    if (!list || store.statistics().parses + store.statistics().skippedFiles != files) {
        std::fprintf(stderr, "the cold parse failed\n");
        std::abort();
    }
}

CalendarSearchRequest yearRequest(std::optional<std::string> query)
{
    return {{calendarId}, "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", std::move(query), 200};
}

OperationResult<CalendarSearchResult> answer(StoreEventKitExecutor& executor,
                                             const CalendarSearchRequest& request)
{
    std::promise<OperationResult<CalendarSearchResult>> answer;
    CancellationToken never;
    executor.calendarExecuting()->searchEvents(
        request, never,
        [&](OperationResult<CalendarSearchResult> result) { answer.set_value(std::move(result)); });
    return answer.get_future().get();
}

std::size_t search(StoreEventKitExecutor& executor, const CalendarSearchRequest& request)
{
    auto result = answer(executor, request);
    if (!result || result->events.empty()) {
        std::fprintf(stderr, "the search failed\n");
        std::abort();
    }
    return result->events.size();
}

// The minutely calendar holds no such text: the search ends at its scan cap.
std::size_t searchMinutely(StoreEventKitExecutor& executor)
{
    auto result = answer(executor, yearRequest("Meeting"));
    if (!result || !result->events.empty() || !result->truncated) {
        std::fprintf(stderr, "the minutely search did not stop at its scan cap\n");
        std::abort();
    }
    return result->events.size();
}

// A line of /proc/self/status in kibibytes ("VmRSS", "VmHWM"); 0 when unreadable.
long statusKibibytes(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// How far the resident set rose above where it stood while `work` ran, in kibibytes; -1 when the
// kernel cannot reset its high-water mark.
long peakRise(const std::function<void()>& work)
{
    const long before = statusKibibytes("VmRSS");
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        if (!reset.flush()) {
            return -1;
        }
    }
    work();
    return statusKibibytes("VmHWM") - before;
}

// One search on a freshly opened store whose files are already parsed.
long searchPeak(bool minutely)
{
    auto store = minutely ? fixture().openMinutely() : fixture().open();
    parseAll(*store, minutely ? minutelyCount : eventCount + largeCount);
    StoreEventKitExecutor executor(std::move(store));
    return peakRise([&] {
        if (minutely) {
            searchMinutely(executor);
        } else {
            search(executor, yearRequest("Meeting 1999"));
        }
    });
}

constexpr std::string_view peakArgument = "--peak-of=";

// searchPeak() in a fresh run of this program, so that no memory freed by earlier searches is
// there to be reused; -1 when it could not be measured.
long peakInFreshProcess(const char* kind)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return -1;
    }
    self[length] = '\0';
    int out[2];
    if (::pipe(out) != 0) {
        return -1;
    }
    const std::string argument = std::string(peakArgument) + kind;
    char* arguments[] = {self, const_cast<char*>(argument.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, std::size_t(got));
    }
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || text.empty()) {
        return -1;
    }
    return std::strtol(text.c_str(), nullptr, 10);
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

void BM_CalendarYearSearchMinutely(benchmark::State& state)
{
    auto store = fixture().openMinutely();
    parseAll(*store, minutelyCount);
    StoreEventKitExecutor executor(std::move(store));
    for (auto _ : state) {
        benchmark::DoNotOptimize(searchMinutely(executor));
    }
}
BENCHMARK(BM_CalendarYearSearchMinutely)->Unit(benchmark::kMillisecond)->UseRealTime();

// A year searched on a fresh store: every file of the calendar is read and parsed on the way.
void longLineSearch(benchmark::State& state, bool unfolded)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().openLongLine(unfolded);
        StoreEventKitExecutor executor(std::move(store));
        state.ResumeTiming();
        auto result = answer(executor, yearRequest(std::nullopt));
        if (!result || result->events.size() != std::size_t(longLineCalendarEvents + 1) ||
            result->truncated) {
            std::fprintf(stderr, "the search of the long line's calendar missed an event\n");
            std::abort();
        }
    }
}

void BM_CalendarYearSearchUnfoldedLine(benchmark::State& state)
{
    longLineSearch(state, true);
}
BENCHMARK(BM_CalendarYearSearchUnfoldedLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarYearSearchFoldedLine(benchmark::State& state)
{
    longLineSearch(state, false);
}
BENCHMARK(BM_CalendarYearSearchFoldedLine)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]).starts_with(peakArgument)) {
        const std::string_view kind = std::string_view(argv[1]).substr(peakArgument.size());
        fixture();
        std::printf("%ld\n", searchPeak(kind == "minutely"));
        return EXIT_SUCCESS;
    }
    fixture();
    std::printf("%d events in one calendar, %d of them weekly series and %d with an attachment "
                "of %zu KiB; a year searched\n",
                eventCount + largeCount, recurringCount, largeCount, attachmentBytes / 1024);
    std::printf("%d minutely series in another; a year searched for a text none holds\n",
                minutelyCount);
    quorvel::bench::RatioReporter reporter;
    if (!quorvel::bench::runBenchmarks(argc, argv, reporter)) {
        return EXIT_FAILURE;
    }
    const double cold = reporter.median("BM_CalendarColdParse");
    const double first = reporter.median("BM_CalendarYearSearchFirst200");
    const double query = reporter.median("BM_CalendarYearSearchQuery");
    const double minutely = reporter.median("BM_CalendarYearSearchMinutely");
    const double unfolded = reporter.median("BM_CalendarYearSearchUnfoldedLine");
    const double folded = reporter.median("BM_CalendarYearSearchFoldedLine");
    if (cold <= 0 || first <= 0 || query <= 0 || minutely <= 0 || unfolded <= 0 || folded <= 0) {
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
    std::printf("year search, %d minutely series to the scan cap: median %.1f ms, ratio to the "
                "query search %.2f (goal: under 4.00)\n",
                minutelyCount, minutely, minutely / query);
    std::printf("year search on a fresh store, one %zu MiB attachment on one unfolded line: "
                "median %.1f ms, ratio to the same attachment folded (%.1f ms) %.2f (goal: under "
                "1.50)\n",
                longLineBytes / (1024 * 1024), unfolded, folded, unfolded / folded);
    // One search each, in a fresh run of this program.
    const long ordinaryPeak = peakInFreshProcess("query");
    const long minutelyPeak = peakInFreshProcess("minutely");
    if (ordinaryPeak < 0 || minutelyPeak < 0) {
        std::printf("peak memory: not measured\n");
        return EXIT_SUCCESS;
    }
    std::printf("peak memory of one search: query search %ld KiB, minutely series %ld KiB, "
                "ratio %.2f (goal: under 4.00)\n",
                ordinaryPeak, minutelyPeak,
                double(minutelyPeak) / double(std::max<long>(ordinaryPeak, 1)));
    return EXIT_SUCCESS;
}
