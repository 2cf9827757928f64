#pragma once

// A zone of the system zone database as its compiled file (TZif, /usr/share/zoneinfo) gives
// it: the table of changes, and past its end the POSIX TZ rule in the file's footer, so that a
// time is placed by the machine's own data in every year (libical's translation of the footer
// into iCalendar rules goes wrong after 2037 in zones that change at odd times of day, and
// ICU carries zone data of its own, a release behind).
//
// Thread safety: a loaded ZoneRules is immutable; load() may be called from any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::eventstore {

class ZoneRules final
{
public:
    struct Period
    {
        std::int32_t offset = 0; // seconds east of UTC
        bool isDaylight = false;
        std::string abbreviation;

        bool operator==(const Period&) const = default;
    };

    struct Change
    {
        std::int64_t at = 0; // seconds since the epoch, UTC
        Period before;
        Period after;
    };

    // The zone file of a name already checked for shape (no "." part, no leading "/"); nullptr
    // for a name without one, a file that is not a zone file (or carries leap seconds, which
    // calendar times do not count), or one larger than any zone file. Loaded once per name for
    // the life of the process.
    static std::shared_ptr<const ZoneRules> load(std::string_view name);

    // Parses a zone file's bytes; nullopt when they are not one.
    static std::optional<ZoneRules> parse(std::string_view bytes);

    // The period in force at the instant (a reference into these rules).
    const Period& at(std::int64_t instant) const;

    // The changes at instants in [from, to), in order; those that change nothing are left out.
    std::vector<Change> changes(std::int64_t from, std::int64_t to) const;

    // The last change of the table: the footer's rule (if any) places every later instant.
    std::int64_t tableEnd() const;

    // The footer's yearly changes as calendar rules: in `month` (1-12), on the `weekday`
    // (0 = Sunday) that is the `week`-th of the month (-1: the last), or else the one among
    // `monthDays`, at `localTime` of the clock before the change.
    struct YearlyChange
    {
        Period before;
        Period after;
        int month = 0;
        int weekday = 0;
        int week = 0; // 0: by monthDays
        std::vector<int> monthDays;
        std::int32_t localTime = 0;
    };
    // Empty for a zone without yearly changes; nullopt when the footer's days are not such
    // rules (a day counted from the first of January, or a shift across February's end).
    std::optional<std::vector<YearlyChange>> yearlyChanges() const;

private:
    struct Rule; // the footer's yearly changes

    std::vector<std::int64_t> m_transitions;
    std::vector<std::uint8_t> m_kinds; // the period index after each transition
    std::vector<Period> m_periods;
    std::shared_ptr<const Rule> m_rule; // nullptr: the last period holds on
    std::optional<Period> m_rulePeriod; // a footer without yearly changes

    const Period& tablePeriod(std::int64_t instant) const;
    // The footer's two changes of a year, in order: when, and whether to daylight time.
    struct RuleChange
    {
        std::int64_t at = 0;
        bool toDaylight = false;
    };
    std::array<RuleChange, 2> ruleChanges(int year) const;
    const Period& ruleAfter(const RuleChange& change) const;
};

} // namespace quorvel::eventstore
