// The iCalendar reader over arbitrary bytes, as both kinds of item, followed by a year's
// expansion of whatever events it accepts.

#include <cstddef>
#include <cstdint>
#include <string_view>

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
    if (events) {
        std::vector<Occurrence> occurrences;
        const auto start = Timestamp(std::chrono::sys_days(std::chrono::year_month_day(
            std::chrono::year(2026), std::chrono::January, std::chrono::day(1))));
        (void)expander.expand(*events, start, start + std::chrono::days(366), occurrences);
    }
    return 0;
}
