// Event store: a search-like scan over 10,000 reminders in 64 lists, served from the parse
// cache (warm) against one cold parse of the same files; and the expansion of a year over 2,000
// events, 200 of them weekly series, from the cache against a cold parse plus expansion. Both
// warm runs still list every directory and stat every file, as a search must to notice edits.
// Goal: the warm reminder scan takes under 10% of its cold baseline. The expansion ratio is
// printed for information: stepping 200 weekly series through a year costs the same warm or
// cold, so it shows how much of a calendar search the cache can save at all.

#include "platform/eventstore/EventStore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace quorvel::eventstore;

constexpr int reminderCount = 10000;
constexpr int listCount = 64;
constexpr int eventCount = 2000;
constexpr int recurringCount = 200;

std::string twoDigits(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

void write(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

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

std::string eventText(int index)
{
    const int month = 1 + index % 12;
    const int day = 1 + index % 28;
    const int hour = 8 + index % 10;
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n";
    text += "UID:event-" + std::to_string(index) + "\r\nDTSTAMP:20260101T000000Z\r\n";
    text += "SUMMARY:Meeting " + std::to_string(index) + "\r\nLOCATION:Room " +
            std::to_string(index % 40) + "\r\n";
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
        char pattern[] = "/tmp/bench-eventstore-XXXXXX";
        m_directory = ::mkdtemp(pattern);
        m_home = m_directory / "calendars";
        auto store = open();
        for (int list = 0; list < listCount; ++list) {
            const std::string name = "list-" + twoDigits(list);
            std::filesystem::create_directories(m_home / name);
            write(m_home / name / "quorvel-collection.json", "{\"entity_type\":\"reminders\"}");
            m_lists.push_back("local/" + name);
        }
        for (int index = 0; index < reminderCount; ++index) {
            write(m_home / ("list-" + twoDigits(index % listCount)) /
                      ("r" + std::to_string(index) + ".ics"),
                  reminderText(index));
        }
        for (int index = 0; index < eventCount; ++index) {
            write(m_home / "calendar" / ("e" + std::to_string(index) + ".ics"), eventText(index));
        }
    }

    ~Fixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }

    std::unique_ptr<EventStore> open() const
    {
        StoreOptions options;
        options.home = m_home;
        options.defaultTimeZone = "UTC";
        options.log = [](std::string_view) {};
        auto store = EventStore::open(std::move(options));
        if (!store) {
            std::fprintf(stderr, "%s\n", store.error().message.c_str());
            std::abort();
        }
        (void)(*store)->setAuthorizationStatus(EntityType::Reminder,
                                               AuthorizationStatus::FullAccess);
        (void)(*store)->setAuthorizationStatus(EntityType::Event, AuthorizationStatus::FullAccess);
        return std::move(*store);
    }

    const std::vector<std::string>& lists() const { return m_lists; }

private:
    std::filesystem::path m_directory;
    std::filesystem::path m_home;
    std::vector<std::string> m_lists;
};

const Fixture& fixture()
{
    static const Fixture instance;
    return instance;
}

// What a search does with the store's answer: filter by text and completion.
std::size_t search(EventStore& store)
{
    CancellationToken never;
    auto reminders = store.reminders(fixture().lists(), never);
    if (!reminders || reminders->size() != reminderCount) {
        std::abort();
    }
    std::size_t kept = 0;
    for (const auto& reminder : *reminders) {
        if (!reminder->completed && reminder->title &&
            reminder->title->find("milk") != std::string::npos) {
            ++kept;
        }
    }
    return kept;
}

const Timestamp yearStart = Timestamp(std::chrono::sys_days(std::chrono::year_month_day(
    std::chrono::year(2026), std::chrono::January, std::chrono::day(1))));

std::size_t expandYear(EventStore& store)
{
    CancellationToken never;
    auto list =
        store.occurrences({"local/calendar"}, yearStart, yearStart + std::chrono::days(365), never);
    if (!list || !list->complete) {
        std::abort();
    }
    return list->occurrences.size();
}

void BM_RemindersColdParse(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().open();
        state.ResumeTiming();
        benchmark::DoNotOptimize(search(*store));
    }
}
BENCHMARK(BM_RemindersColdParse)->Unit(benchmark::kMillisecond);

void BM_RemindersWarmScan(benchmark::State& state)
{
    auto store = fixture().open();
    search(*store);
    for (auto _ : state) {
        benchmark::DoNotOptimize(search(*store));
    }
}
BENCHMARK(BM_RemindersWarmScan)->Unit(benchmark::kMillisecond);

void BM_EventsColdParse(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fixture().open();
        state.ResumeTiming();
        benchmark::DoNotOptimize(expandYear(*store));
    }
}
BENCHMARK(BM_EventsColdParse)->Unit(benchmark::kMillisecond);

void BM_EventsWarmExpansion(benchmark::State& state)
{
    auto store = fixture().open();
    state.counters["occurrences"] = static_cast<double>(expandYear(*store));
    for (auto _ : state) {
        benchmark::DoNotOptimize(expandYear(*store));
    }
}
BENCHMARK(BM_EventsWarmExpansion)->Unit(benchmark::kMillisecond);

class RatioReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    const std::map<std::string, double>& times() const { return m_times; }

private:
    std::map<std::string, double> m_times;
};

bool printRatio(const std::map<std::string, double>& times, const char* warm, const char* cold,
                const char* label, const char* goal)
{
    const auto w = times.find(warm);
    const auto c = times.find(cold);
    if (w == times.end() || c == times.end() || c->second <= 0) {
        std::printf("ratio %s: not measured\n", label);
        return false;
    }
    std::printf("ratio %s: %.3f%s\n", label, w->second / c->second, goal);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    fixture();
    std::printf("%d reminders in %d lists; %d events, %d of them weekly series\n", reminderCount,
                listCount, eventCount, recurringCount);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& times = reporter.times();
    const bool reminders = printRatio(times, "BM_RemindersWarmScan", "BM_RemindersColdParse",
                                      "warm reminder scan / cold parse", " (goal: under 0.10)");
    const bool events = printRatio(times, "BM_EventsWarmExpansion", "BM_EventsColdParse",
                                   "warm year expansion / cold parse and expansion",
                                   " (for information: expansion itself dominates)");
    return reminders && events ? EXIT_SUCCESS : EXIT_FAILURE;
}
