// Calendar paging: a random calendar of 10,000 events (a fifth of them series: daily, weekly,
// monthly and yearly rules in three zones, with COUNT, UNTIL in UTC, exclusions and week
// numbers; the rest single events, timed, floating and all-day) whose year is walked in 365
// one-day windows of one query, the way a search pages it, against one expansion of the whole
// year in a single window of the same store, measured in the same run. Both walk the parsed
// files (the store's cache is warm) and visit every occurrence.
// Goal: the one-day windows cost at most 1.5 times the whole-year expansion.

#include "platform/eventstore/EventStore.h"

#include "bench/support/RatioReporter.h"
#include "bench/support/StoreHome.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using namespace quorvel::eventstore;
using quorvel::bench::twoDigits;
using quorvel::bench::writeFile;

constexpr int eventCount = 10'000;
const std::string calendarId = "local/calendar";
const Timestamp yearStart = Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));
const Timestamp yearEnd = Timestamp(std::chrono::sys_days(std::chrono::year(2027) / 1 / 1));

std::string eventText(int index, std::mt19937& random)
{
    const auto pick = [&](int count) { return static_cast<int>(random() % unsigned(count)); };
    static const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo"};
    const std::string date = "2026" + twoDigits(1 + pick(12)) + twoDigits(1 + pick(28));
    const std::string time = "T" + twoDigits(pick(24)) + twoDigits(pick(4) * 15) + "00";
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n";
    text += "UID:event-" + std::to_string(index) + "\r\nDTSTAMP:20260101T000000Z\r\n";
    text += "SUMMARY:Event " + std::to_string(index) + "\r\n";
    const int kind = pick(10);
    if (kind == 0) {
        text += "DTSTART;VALUE=DATE:" + date + "\r\n";
    } else if (kind == 1) {
        text += "DTSTART:" + date + time + "\r\nDURATION:PT45M\r\n";
    } else {
        text += std::string("DTSTART;TZID=") + zones[pick(3)] + ":" + date + time +
                "\r\nDURATION:PT" + std::to_string(15 + pick(8) * 15) + "M\r\n";
    }
    if (index % 5 == 0) {
        static const char* rules[] = {
            "FREQ=DAILY;COUNT=30",
            "FREQ=DAILY;INTERVAL=3",
            "FREQ=WEEKLY",
            "FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20261001T000000Z",
            "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;COUNT=40",
            "FREQ=MONTHLY;BYDAY=-1SU",
            "FREQ=MONTHLY;BYMONTHDAY=1,15",
            "FREQ=YEARLY;BYWEEKNO=1,20,40;BYDAY=MO,FR",
        };
        text += std::string("RRULE:") + rules[pick(8)] + "\r\n";
        if (kind > 1 && pick(3) == 0) {
            text += "EXDATE;TZID=Europe/Berlin:20260601T090000\r\n";
        }
    }
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    return text;
}

const quorvel::bench::StoreHome& fixture()
{
    static const auto home = [] {
        auto made =
            std::make_unique<quorvel::bench::StoreHome>("quorvel-bench-paging", EntityType::Event);
        std::mt19937 random(98);
        for (int index = 0; index < eventCount; ++index) {
            writeFile(made->home() / "calendar" / ("event-" + std::to_string(index) + ".ics"),
                      eventText(index, random));
        }
        return made;
    }();
    return *home;
}

std::shared_ptr<EventStore> parsedStore()
{
    auto store = fixture().open();
    CancellationToken never;
    auto list =
        store->occurrences({calendarId}, yearStart, yearStart + std::chrono::seconds(1), never);
    if (!list || store->statistics().parses != std::uint64_t(eventCount)) {
        std::fprintf(stderr, "the parse failed\n");
        std::abort();
    }
    return store;
}

// Visits every occurrence of the year in windows of `window`; returns how many visits.
std::size_t walk(EventStore& store, std::chrono::seconds window)
{
    CancellationToken never;
    auto query = store.eventQuery({calendarId}, never);
    if (!query) {
        std::abort();
    }
    std::size_t visits = 0;
    for (Timestamp from = yearStart; from < yearEnd; from += window) {
        auto complete =
            (*query)->visit(from, std::min(from + window, yearEnd), [&](const Occurrence&) {
                ++visits;
                return true;
            });
        if (!complete || !*complete) {
            std::fprintf(stderr, "the walk was cut short\n");
            std::abort();
        }
    }
    return visits;
}

void BM_CalendarWholeYear(benchmark::State& state)
{
    auto store = parsedStore();
    for (auto _ : state) {
        benchmark::DoNotOptimize(walk(*store, std::chrono::days(365)));
    }
}
BENCHMARK(BM_CalendarWholeYear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarYearInDayWindows(benchmark::State& state)
{
    auto store = parsedStore();
    for (auto _ : state) {
        benchmark::DoNotOptimize(walk(*store, std::chrono::days(1)));
    }
}
BENCHMARK(BM_CalendarYearInDayWindows)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    {
        auto store = parsedStore();
        std::printf("%d events in one calendar, %zu occurrences in 2026\n", eventCount,
                    walk(*store, std::chrono::days(365)));
    }
    quorvel::bench::RatioReporter reporter;
    if (!quorvel::bench::runBenchmarks(argc, argv, reporter)) {
        return EXIT_FAILURE;
    }
    const double whole = reporter.median("BM_CalendarWholeYear");
    const double paged = reporter.median("BM_CalendarYearInDayWindows");
    if (whole <= 0 || paged <= 0) {
        std::printf("ratio: not measured\n");
        return EXIT_FAILURE;
    }
    std::printf("year in one-day windows: median %.1f ms, ratio to the whole-year expansion "
                "(%.1f ms) %.2f (goal: at most 1.50)\n",
                paged, whole, paged / whole);
    return EXIT_SUCCESS;
}
