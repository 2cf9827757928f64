// The iCalendar reader over arbitrary bytes, as both kinds of item, followed by the expansion
// of whatever events it accepts: a month in one range, and the same month walked a day at a time
// through one query, which must find the same occurrences.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "platform/eventstore/EventQuery.h"
#include "platform/eventstore/IcalReader.h"
#include "platform/eventstore/RecurrenceExpander.h"
#include "platform/eventstore/TimeZones.h"

using namespace quorvel::eventstore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const TimeZones zones("Europe/Paris");
    static const IcalReader reader(zones, 64 * 1024);
    static const RecurrenceExpander expander(zones, 2000);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ItemContext context{"local/fuzz/item.ics", "local/fuzz", {}};
    (void)reader.read(bytes, EntityType::Reminder, context);
    auto events = reader.read(bytes, EntityType::Event, context);
    if (!events) {
        return 0;
    }
    // March holds the change to summer time.
    const auto start = Timestamp(std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(2026), std::chrono::March, std::chrono::day(1))));
    const auto end = start + std::chrono::days(31);
    std::vector<Occurrence> occurrences;
    const bool complete = expander.expand(*events, start, end, occurrences);
    std::set<std::pair<Timestamp, Timestamp>> whole;
    for (const auto& occurrence : occurrences) {
        whole.emplace(occurrence.start.instant, occurrence.end.instant);
    }

    std::uint64_t expanded = 0;
    EventQuery query({*events}, expander, expanded, [](std::string_view) {});
    std::set<std::pair<Timestamp, Timestamp>> walked;
    bool walkedComplete = true;
    for (auto day = start; day < end; day += std::chrono::days(1)) {
        auto visited = query.visit(day, day + std::chrono::days(1), [&](const Occurrence& each) {
            walked.emplace(each.start.instant, each.end.instant);
            return true;
        });
        walkedComplete = walkedComplete && visited && *visited;
    }
    // Expansions that reached the cap may stop at different places.
    if (complete && walkedComplete && walked != whole) {
        std::abort();
    }
    return 0;
}
