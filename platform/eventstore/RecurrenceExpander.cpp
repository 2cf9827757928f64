#include "platform/eventstore/RecurrenceExpander.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

namespace quorvel::eventstore {

namespace {

// Slack for the jump ahead: zone offsets and daylight-saving shifts move a wall-clock start
// by at most a day against its instant.
constexpr std::chrono::hours jumpSlack{48};

// A rule's wall-clock starts rise, but their instants can fall back by a zone's clock change
// (a start in the hour skipped in spring is placed after the next one). A rule's start is only
// handed on once the rule has gone this far past it, so nothing later can come before it.
constexpr std::chrono::hours orderSlack{3};

bool hasNoByParts(const icalrecurrencetype& rule)
{
    constexpr short none = ICAL_RECURRENCE_ARRAY_MAX;
    return rule.by_second[0] == none && rule.by_minute[0] == none && rule.by_hour[0] == none &&
           rule.by_day[0] == none && rule.by_month_day[0] == none && rule.by_year_day[0] == none &&
           rule.by_week_no[0] == none && rule.by_month[0] == none && rule.by_set_pos[0] == none &&
           rule.rscale == nullptr;
}

// For an hourly or shorter rule with nothing but an interval, moves `target` back to the last of
// the rule's own starts at or before it. libical steps such a rule by adding the interval to the
// wall-clock fields, so for UTC and floating times (which it never moves across a clock change)
// the starts are the first start plus whole intervals, and a rule started afresh from one of
// them goes on exactly as the original. (libical's own jump keeps the first start's hour, and
// in a zone it moves a start skipped by the clock change, shifting every later one.) False when
// the rule cannot be moved that way.
bool alignedStep(const icalrecurrencetype& rule, const icaltimetype& first, icaltimetype& target)
{
    if (!hasNoByParts(rule) || rule.interval < 1) {
        return false;
    }
    const std::int64_t unit = rule.freq == ICAL_HOURLY_RECURRENCE     ? 3600
                              : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                                      : 1;
    const std::int64_t step = unit * rule.interval;
    // Both wall-clock times read as if they were UTC: only their difference matters.
    icaltimetype from = first;
    from.zone = nullptr;
    target.zone = nullptr;
    const std::int64_t elapsed =
        std::int64_t(icaltime_as_timet(target)) - std::int64_t(icaltime_as_timet(from));
    if (elapsed < step) {
        return false;
    }
    const std::int64_t offset = elapsed / step * step;
    icaltimetype aligned = from;
    icaltime_adjust(&aligned, static_cast<int>(offset / 86'400), 0, 0,
                    static_cast<int>(offset % 86'400));
    target = aligned;
    return true;
}

// A yearly rule with week numbers and plain weekdays, stepped here rather than by libical, whose
// expansion of BYWEEKNO gives days outside the weeks it names and leaves out some inside them.
// Weeks start on the rule's WKST; week 1 is the first that has at least four days of its year,
// and a negative number counts back from the year's last week. Without BYDAY the weekday is the
// first start's (RFC 5545 takes what a rule leaves out from DTSTART): one day a week named.
// BYMONTH keeps the days in its months, BYSETPOS picks among a year's days, COUNT and UNTIL end
// it as any rule.
class WeekNumberRule final
{
public:
    // Whether libical's expansion is replaced for the rule: the parts read here, and no others.
    static bool handles(const icalrecurrencetype& rule)
    {
        constexpr short none = ICAL_RECURRENCE_ARRAY_MAX;
        if (rule.freq != ICAL_YEARLY_RECURRENCE || rule.by_week_no[0] == none ||
            rule.interval < 1) {
            return false;
        }
        for (int index = 0; index < ICAL_BY_DAY_SIZE && rule.by_day[index] != none; ++index) {
            if (icalrecurrencetype_day_position(rule.by_day[index]) != 0) {
                return false;
            }
        }
        return rule.by_second[0] == none && rule.by_minute[0] == none && rule.by_hour[0] == none &&
               rule.by_month_day[0] == none && rule.by_year_day[0] == none &&
               rule.rscale == nullptr;
    }

    WeekNumberRule(const icalrecurrencetype& rule, const icaltimetype& first)
        : m_rule(rule), m_first(first), m_year(first.year)
    {
        m_first.zone = nullptr;
        m_until = rule.until;
        m_until.zone = nullptr;
    }

    // Starts at the rule's year that holds `target`'s weeks (the days of a year's weeks reach
    // into the year before it); only for rules without COUNT.
    void jumpTo(const icaltimetype& target)
    {
        const int behind = target.year - 1 - m_first.year;
        if (behind > 0) {
            m_year = m_first.year + behind / m_rule.interval * m_rule.interval;
        }
    }

    icaltimetype next()
    {
        for (;;) {
            if (m_done) {
                return icaltime_null_time();
            }
            if (m_pending.empty()) {
                if (m_year > lastYear) {
                    m_done = true;
                    continue;
                }
                fill(m_year);
                m_year += m_rule.interval;
                continue;
            }
            icaltimetype wall = m_pending.front();
            m_pending.pop_front();
            if (icaltime_compare(wall, m_first) < 0) {
                continue;
            }
            if ((!icaltime_is_null_time(m_until) && icaltime_compare(wall, m_until) > 0) ||
                (m_rule.count > 0 && m_taken >= m_rule.count)) {
                m_done = true;
                continue;
            }
            ++m_taken;
            return wall;
        }
    }

private:
    static constexpr int lastYear = 9999;

    static std::chrono::sys_days weekOneStart(int year, unsigned weekStart)
    {
        const std::chrono::sys_days january{std::chrono::year(year) / 1 / 1};
        const unsigned weekday = std::chrono::weekday(january).c_encoding(); // 0 = Sunday
        const unsigned into = (weekday + 7 - weekStart) % 7;
        // A week with fewer than four days of the year belongs to the year before.
        return january - std::chrono::days(into) + std::chrono::days(into > 3 ? 7 : 0);
    }

    void fill(int year)
    {
        constexpr short none = ICAL_RECURRENCE_ARRAY_MAX;
        // libical numbers weekdays from Sunday = 1.
        const unsigned weekStart =
            m_rule.week_start == ICAL_NO_WEEKDAY ? 1 : unsigned(m_rule.week_start) - 1;
        const auto begin = weekOneStart(year, weekStart);
        const auto weeks = (weekOneStart(year + 1, weekStart) - begin).count() / 7;
        std::set<std::chrono::sys_days> days;
        for (int index = 0; index < ICAL_BY_WEEKNO_SIZE && m_rule.by_week_no[index] != none;
             ++index) {
            const int number = m_rule.by_week_no[index];
            const long week = number > 0 ? number : weeks + number + 1;
            if (number == 0 || week < 1 || week > weeks) {
                continue;
            }
            for (int offset = 0; offset < 7; ++offset) {
                const auto day = begin + std::chrono::days((week - 1) * 7 + offset);
                if (keeps(day)) {
                    days.insert(day);
                }
            }
        }
        std::vector<std::chrono::sys_days> chosen(days.begin(), days.end());
        if (m_rule.by_set_pos[0] != none) {
            std::set<std::chrono::sys_days> picked;
            const long size = static_cast<long>(chosen.size());
            for (int index = 0; index < ICAL_BY_SETPOS_SIZE && m_rule.by_set_pos[index] != none;
                 ++index) {
                const int position = m_rule.by_set_pos[index];
                const long at = position > 0 ? position - 1 : size + position;
                if (position != 0 && at >= 0 && at < size) {
                    picked.insert(chosen[static_cast<std::size_t>(at)]);
                }
            }
            chosen.assign(picked.begin(), picked.end());
        }
        for (const auto day : chosen) {
            const std::chrono::year_month_day date{day};
            icaltimetype wall = m_first;
            wall.year = static_cast<int>(date.year());
            wall.month = static_cast<int>(static_cast<unsigned>(date.month()));
            wall.day = static_cast<int>(static_cast<unsigned>(date.day()));
            m_pending.push_back(wall);
        }
    }

    bool keeps(std::chrono::sys_days day) const
    {
        constexpr short none = ICAL_RECURRENCE_ARRAY_MAX;
        const unsigned weekday = std::chrono::weekday(day).c_encoding() + 1;
        bool onDay = false;
        if (m_rule.by_day[0] == none) {
            const std::chrono::sys_days first{std::chrono::year_month_day(
                std::chrono::year(m_first.year),
                std::chrono::month(static_cast<unsigned>(m_first.month)),
                std::chrono::day(static_cast<unsigned>(m_first.day)))};
            onDay = std::chrono::weekday(first) == std::chrono::weekday(day);
        }
        for (int index = 0; index < ICAL_BY_DAY_SIZE && m_rule.by_day[index] != none; ++index) {
            onDay = onDay ||
                    unsigned(icalrecurrencetype_day_day_of_week(m_rule.by_day[index])) == weekday;
        }
        if (!onDay) {
            return false;
        }
        if (m_rule.by_month[0] == none) {
            return true;
        }
        const int month =
            static_cast<int>(static_cast<unsigned>(std::chrono::year_month_day(day).month()));
        for (int index = 0; index < ICAL_BY_MONTH_SIZE && m_rule.by_month[index] != none; ++index) {
            if (m_rule.by_month[index] == month) {
                return true;
            }
        }
        return false;
    }

    icalrecurrencetype m_rule;
    icaltimetype m_first;
    icaltimetype m_until;
    int m_year;
    int m_taken = 0;
    bool m_done = false;
    std::deque<icaltimetype> m_pending;
};

} // namespace

class OccurrenceCursor::RuleSource final
{
public:
    explicit RuleSource(icalrecur_iterator* iterator) : m_iterator(iterator) {}
    explicit RuleSource(std::unique_ptr<WeekNumberRule> weeks) : m_weeks(std::move(weeks)) {}
    ~RuleSource()
    {
        if (m_iterator != nullptr) {
            icalrecur_iterator_free(m_iterator);
        }
    }
    RuleSource(const RuleSource&) = delete;
    RuleSource& operator=(const RuleSource&) = delete;

    icaltimetype next() { return m_weeks ? m_weeks->next() : icalrecur_iterator_next(m_iterator); }

    std::deque<Candidate> buffer;     // by instant
    std::optional<Timestamp> reached; // the instant of the last step
    std::optional<Timestamp> until;   // the last instant a start may have
    bool done = false;

    void insert(Candidate candidate)
    {
        auto at = buffer.end();
        while (at != buffer.begin() && std::prev(at)->instant > candidate.instant) {
            --at;
        }
        buffer.insert(at, std::move(candidate));
    }

private:
    icalrecur_iterator* m_iterator = nullptr;
    std::unique_ptr<WeekNumberRule> m_weeks;
};

OccurrenceCursor::OccurrenceCursor(std::shared_ptr<const ParsedItem> item, const TimeZones& zones,
                                   Timestamp from, std::size_t maximumIterations)
    : m_item(std::move(item)), m_zones(zones), m_from(from), m_maximumIterations(maximumIterations)
{
    if (m_item->type != EntityType::Event) {
        return;
    }
    for (const auto& detached : m_item->detached) {
        if (detached->recurrenceId) {
            m_overridden.insert(detached->recurrenceId->instant);
        }
    }
    std::vector<Candidate> series;
    if (m_item->series && m_item->recurrence) {
        const RecurrenceSet& set = *m_item->recurrence;
        m_excluded.insert(set.exclusions.begin(), set.exclusions.end());
        readFutureChanges();
        const auto addFixed = [&](Candidate candidate) {
            if (!isSkipped(candidate.original) &&
                m_fixedSeriesStarts.insert(candidate.original).second && reachesFrom(candidate)) {
                series.push_back(std::move(candidate));
            }
        };
        addFixed(seriesCandidate(set.start, std::nullopt));
        for (const auto& extra : set.dates) {
            addFixed(seriesCandidate(extra.start, extra.end, extra.instant));
        }
        // A zoned series is stepped in its wall-clock time, as if floating, and each start is
        // placed in the zone on its own: handed the zone, libical would move a start the clock
        // skips in spring to the hour after and go on stepping from there, making every later
        // start an hour late.
        icaltimetype start = set.start;
        start.zone = set.kind == TimeKind::Utc ? icaltimezone_get_utc_timezone() : nullptr;
        const Timestamp jumpTo =
            from - set.duration - std::chrono::days(set.durationDays) - m_furthestReach - jumpSlack;
        for (icalrecurrencetype rule : set.rules) {
            std::optional<Timestamp> until;
            if ((set.kind == TimeKind::Zoned || set.kind == TimeKind::Floating) &&
                !icaltime_is_null_time(rule.until) && !rule.until.is_date &&
                icaltime_is_utc(rule.until)) {
                // An UNTIL in UTC names an instant; the rule is stepped in wall-clock time, whose
                // order is not the instants' where the clock is set back (02:30 of the first pass
                // comes before 02:00 of the second), and libical would compare a floating start
                // with it as if that start were in UTC. The steps run on a day past the end's
                // wall-clock time in the zone that places the starts (the default one for a
                // floating series), and each start is kept by its instant.
                const std::time_t end = icaltime_as_timet(rule.until);
                until = ical::toTimestamp(end);
                rule.until = ical::wallAt(end + 86'400, placingZone());
                rule.until.zone = nullptr;
            }
            const bool subDaily = rule.freq == ICAL_SECONDLY_RECURRENCE ||
                                  rule.freq == ICAL_MINUTELY_RECURRENCE ||
                                  rule.freq == ICAL_HOURLY_RECURRENCE;
            const bool farAhead = rule.count == 0 && jumpTo > instantOf(set.start);
            icaltimetype target{};
            if (farAhead) {
                target = ical::wallAt(ical::toSeconds(jumpTo), placingZone(),
                                      set.kind == TimeKind::Date);
                target.zone = nullptr;
            }
            if (WeekNumberRule::handles(rule)) {
                auto weeks = std::make_unique<WeekNumberRule>(rule, start);
                if (farAhead) {
                    weeks->jumpTo(target);
                }
                m_rules.push_back(std::make_unique<RuleSource>(std::move(weeks)));
                m_rules.back()->until = until;
                continue;
            }
            icaltimetype first = start;
            const bool restart = farAhead && subDaily && set.kind != TimeKind::Date &&
                                 alignedStep(rule, set.start, target);
            if (restart) {
                first = target;
                first.zone = start.zone;
            }
            icalrecur_iterator* iterator = icalrecur_iterator_new(rule, first);
            if (iterator == nullptr) {
                continue; // a rule libical rejects (no possible start) adds nothing
            }
            if (farAhead && !subDaily) {
                target.zone = start.zone;
                icalrecur_iterator_set_start(iterator, target);
            }
            m_rules.push_back(std::make_unique<RuleSource>(iterator));
            m_rules.back()->until = until;
        }
    } else if (m_item->series) {
        // A series without rules has one start; an override naming it replaces it.
        Candidate single{m_item->series->start.instant, {}, {}, m_item->series, {}, nullptr};
        if (m_overridden.count(single.instant) == 0 && reachesFrom(single)) {
            series.push_back(std::move(single));
        }
    }
    std::vector<Candidate> detached;
    for (const auto& each : m_item->detached) {
        if (each->recurrenceId && m_excluded.count(each->recurrenceId->instant) != 0) {
            continue;
        }
        Candidate candidate{each->start.instant, {}, {}, each, each->start.instant, nullptr};
        if (reachesFrom(candidate)) {
            detached.push_back(std::move(candidate));
        }
    }
    // At one instant the series' own start comes before a detached one.
    const auto byInstant = [](const Candidate& a, const Candidate& b) {
        return a.instant < b.instant;
    };
    std::stable_sort(series.begin(), series.end(), byInstant);
    std::stable_sort(detached.begin(), detached.end(), byInstant);
    m_fixed.reserve(series.size() + detached.size());
    std::merge(series.begin(), series.end(), detached.begin(), detached.end(),
               std::back_inserter(m_fixed), byInstant);
}

OccurrenceCursor::~OccurrenceCursor() = default;

const icaltimezone* OccurrenceCursor::placingZone() const
{
    const RecurrenceSet& set = *m_item->recurrence;
    switch (set.kind) {
    case TimeKind::Utc:
        return icaltimezone_get_utc_timezone();
    case TimeKind::Zoned:
        return set.zone.get();
    default:
        return m_zones.defaultIcalZone();
    }
}

Timestamp OccurrenceCursor::instantOf(const icaltimetype& wall) const
{
    return ical::instantOf(wall, placingZone());
}

// The end of a timed start of the series: its own, or the series' length after it, whose
// nominal days are counted on the zone's clock.
Timestamp OccurrenceCursor::timedEnd(const Candidate& candidate) const
{
    if (candidate.explicitEnd) {
        return *candidate.explicitEnd;
    }
    const RecurrenceSet& set = *m_item->recurrence;
    if (set.nominalDays > 0 && set.kind == TimeKind::Zoned) {
        icaltimetype endWall = candidate.wall;
        icaltime_adjust(&endWall, set.nominalDays, 0, 0, 0);
        return instantOf(endWall) + (set.duration - std::chrono::days(set.nominalDays));
    }
    return candidate.instant + set.duration;
}

bool OccurrenceCursor::isSkipped(Timestamp instant) const
{
    return m_excluded.count(instant) != 0 || m_overridden.count(instant) != 0;
}

// The overrides that change the starts after their own, and how far they move starts and ends.
void OccurrenceCursor::readFutureChanges()
{
    const RecurrenceSet& set = *m_item->recurrence;
    const bool byDays = set.kind == TimeKind::Date;
    // A time as a wall-clock time of the zone that places the series (the default one for a
    // floating series), so that one given in UTC counts by its instant, not by its fields.
    const auto wallOf = [&](const DateTime& value) {
        icaltimetype wall = ical::wallTime(value);
        if (!byDays) {
            wall = ical::wallAt(ical::toSeconds(value.instant), placingZone());
        }
        wall.zone = nullptr;
        return wall;
    };
    for (const auto& detached : m_item->detached) {
        if (!detached->changesFuture || !detached->recurrenceId ||
            m_excluded.count(detached->recurrenceId->instant) != 0) {
            continue;
        }
        FutureChange change;
        change.after = detached->recurrenceId->instant;
        change.duration = set.duration;
        change.durationDays = set.durationDays;
        // An override that turns timed occurrences into days (or back) cannot say by how much
        // the later ones move; they take its properties only.
        if (detached->start.isDate() == byDays && detached->recurrenceId->isDate() == byDays) {
            change.shift = ical::wallSeconds(wallOf(detached->start)) -
                           ical::wallSeconds(wallOf(*detached->recurrenceId));
            if (byDays) {
                change.shift -= change.shift % 86'400;
                change.durationDays = static_cast<int>((std::chrono::sys_days(detached->end.date) -
                                                        std::chrono::sys_days(detached->start.date))
                                                           .count());
            } else {
                change.duration = std::chrono::duration_cast<std::chrono::seconds>(
                    detached->end.instant - detached->start.instant);
            }
        }
        auto shown = std::make_shared<Event>(*detached);
        shown->isDetached = false;
        shown->recurrenceId.reset();
        shown->changesFuture = false;
        shown->hasRecurrenceRules = m_item->series->hasRecurrenceRules;
        shown->fileHasDetachedOccurrences = true;
        change.event = std::move(shown);
        const std::chrono::seconds shift(change.shift);
        const auto longer =
            byDays ? std::chrono::seconds(std::chrono::days(change.durationDays - set.durationDays))
                   : change.duration - set.duration;
        m_earliestShift = std::min(m_earliestShift, shift);
        m_furthestReach = std::max(m_furthestReach, std::max(shift, std::chrono::seconds(0)) +
                                                        std::max(longer, std::chrono::seconds(0)));
        m_changes.push_back(std::move(change));
    }
    std::stable_sort(
        m_changes.begin(), m_changes.end(),
        [](const FutureChange& a, const FutureChange& b) { return a.after < b.after; });
}

// The override that changes a start of the rules: the last one before it.
const OccurrenceCursor::FutureChange* OccurrenceCursor::changeFor(Timestamp original) const
{
    const auto after = std::lower_bound(
        m_changes.begin(), m_changes.end(), original,
        [](const FutureChange& change, Timestamp start) { return change.after < start; });
    return after == m_changes.begin() ? nullptr : &*std::prev(after);
}

// One start of the series, as a wall-clock time in the series' zone.
OccurrenceCursor::Candidate OccurrenceCursor::seriesCandidate(icaltimetype wall,
                                                              std::optional<Timestamp> end,
                                                              std::optional<Timestamp> exact) const
{
    wall.zone = nullptr;
    wall.is_date = m_item->recurrence->kind == TimeKind::Date ? 1 : 0;
    const Timestamp original = exact && !wall.is_date ? *exact : instantOf(wall);
    const FutureChange* change = changeFor(original);
    if (change == nullptr) {
        return Candidate{original, wall, end, nullptr, original, nullptr};
    }
    icaltimetype moved = wall;
    icaltime_adjust(&moved, static_cast<int>(change->shift / 86'400), 0, 0,
                    static_cast<int>(change->shift % 86'400));
    moved.is_date = wall.is_date;
    const Timestamp instant = instantOf(moved);
    std::optional<Timestamp> movedEnd;
    if (!moved.is_date) {
        movedEnd = instant + change->duration;
    }
    return Candidate{instant, moved, movedEnd, nullptr, original, change};
}

// Whether the candidate can overlap a range that starts at the cursor's position: one that
// cannot is left out before anything is built for it.
bool OccurrenceCursor::reachesFrom(const Candidate& candidate) const
{
    Timestamp end;
    if (candidate.event) {
        end = candidate.event->end.instant;
    } else if (m_item->recurrence->kind == TimeKind::Date) {
        icaltimetype endWall = candidate.wall;
        icaltime_adjust(&endWall,
                        candidate.change != nullptr ? candidate.change->durationDays
                                                    : m_item->recurrence->durationDays,
                        0, 0, 0);
        endWall.is_date = 1;
        end = instantOf(endWall);
    } else {
        end = timedEnd(candidate);
    }
    return end > m_from || (end == candidate.instant && candidate.instant >= m_from);
}

Occurrence OccurrenceCursor::build(const Candidate& candidate) const
{
    if (candidate.event) {
        return Occurrence{candidate.event, candidate.event->start, candidate.event->end};
    }
    const RecurrenceSet& set = *m_item->recurrence;
    const std::string zoneName =
        set.kind == TimeKind::Zoned ? m_item->series->start.timeZone : std::string();
    const icaltimetype& wall = candidate.wall;
    const Timestamp instant = candidate.instant;
    Occurrence occurrence;
    occurrence.event = candidate.change != nullptr ? candidate.change->event : m_item->series;
    occurrence.start = ical::dateTimeFrom(wall, set.kind, zoneName, instant);
    if ((set.kind == TimeKind::Zoned || set.kind == TimeKind::Floating) &&
        instantOf(wall) != instant) {
        // The second pass of a repeated hour (a date given in UTC): its wall-clock time in the
        // zone names the first, so only a UTC time names it.
        occurrence.start = m_zones.utcTime(instant);
    }
    if (set.kind == TimeKind::Date) {
        icaltimetype endWall = wall;
        icaltime_adjust(&endWall,
                        candidate.change != nullptr ? candidate.change->durationDays
                                                    : set.durationDays,
                        0, 0, 0);
        endWall.is_date = 1;
        occurrence.end = ical::dateTimeFrom(endWall, TimeKind::Date, {}, instantOf(endWall));
    } else {
        const Timestamp endInstant = timedEnd(candidate);
        icaltimetype endWall{};
        if (set.kind == TimeKind::Floating) {
            endWall = icaltime_add(
                wall, icaldurationtype_from_int(static_cast<int>(
                          std::chrono::duration_cast<std::chrono::seconds>(endInstant - instant)
                              .count())));
        } else {
            endWall = ical::wallAt(ical::toSeconds(endInstant), placingZone());
        }
        endWall.zone = nullptr;
        occurrence.end = ical::dateTimeFrom(endWall, set.kind, zoneName, endInstant);
    }
    return occurrence;
}

std::optional<Timestamp> OccurrenceCursor::nextStart()
{
    std::optional<Timestamp> next;
    if (m_nextFixed < m_fixed.size()) {
        next = m_fixed[m_nextFixed].instant;
    }
    for (auto& rule : m_rules) {
        while (!rule->done && (rule->buffer.empty() || !rule->reached ||
                               *rule->reached <= rule->buffer.front().instant + orderSlack)) {
            if (m_iterations >= m_maximumIterations) {
                // Every rule stops here: the cap is the item's, not one rule's. A rule not
                // stepped yet counts as having reached the series' first start.
                const Timestamp first = instantOf(m_item->recurrence->start);
                for (auto& each : m_rules) {
                    if (!each->done) {
                        const Timestamp at = each->reached.value_or(first);
                        m_cappedAt = m_cappedAt ? std::min(*m_cappedAt, at) : at;
                        each->done = true;
                    }
                }
                break;
            }
            ++m_iterations;
            icaltimetype step = rule->next();
            if (icaltime_is_null_time(step)) {
                rule->done = true;
                break;
            }
            Candidate candidate = seriesCandidate(step, std::nullopt);
            // A later step's start may be moved back by an override, by at most this much.
            rule->reached = candidate.original + m_earliestShift;
            const bool ended = rule->until && candidate.original > *rule->until;
            if (!ended && !isSkipped(candidate.original) &&
                m_fixedSeriesStarts.count(candidate.original) == 0 && reachesFrom(candidate)) {
                rule->insert(std::move(candidate));
            }
        }
        // Two rules may give the same start; the first one taken stands for both.
        while (!rule->buffer.empty() && m_lastRuleStart &&
               rule->buffer.front().instant == *m_lastRuleStart) {
            rule->buffer.pop_front();
        }
        if (!rule->buffer.empty() && (!next || rule->buffer.front().instant < *next)) {
            next = rule->buffer.front().instant;
        }
    }
    return next;
}

Occurrence OccurrenceCursor::take()
{
    // nextStart() has filled every rule; a rule's start goes before a fixed one at the same
    // instant unless that one is the series' own (which rules never repeat).
    RuleSource* from = nullptr;
    for (auto& rule : m_rules) {
        if (!rule->buffer.empty() &&
            (from == nullptr || rule->buffer.front().instant < from->buffer.front().instant)) {
            from = rule.get();
        }
    }
    const Candidate* fixed = m_nextFixed < m_fixed.size() ? &m_fixed[m_nextFixed] : nullptr;
    if (from != nullptr && (fixed == nullptr || from->buffer.front().instant < fixed->instant ||
                            (from->buffer.front().instant == fixed->instant && fixed->event &&
                             fixed->event->isDetached))) {
        Candidate candidate = std::move(from->buffer.front());
        from->buffer.pop_front();
        m_lastRuleStart = candidate.instant;
        return build(candidate);
    }
    return build(m_fixed[m_nextFixed++]);
}

RecurrenceExpander::RecurrenceExpander(const TimeZones& zones, std::size_t maximumIterations)
    : m_zones(zones), m_maximumIterations(maximumIterations)
{}

std::unique_ptr<OccurrenceCursor> RecurrenceExpander::cursor(std::shared_ptr<const ParsedItem> item,
                                                             Timestamp from) const
{
    return std::make_unique<OccurrenceCursor>(std::move(item), m_zones, from, m_maximumIterations);
}

bool RecurrenceExpander::overlaps(Timestamp start, Timestamp end, Timestamp rangeStart,
                                  Timestamp rangeEnd)
{
    if (start >= rangeEnd) {
        return false;
    }
    return end > rangeStart || (end == start && start >= rangeStart);
}

bool RecurrenceExpander::expand(const std::shared_ptr<const ParsedItem>& item, Timestamp start,
                                Timestamp end, std::vector<Occurrence>& occurrences) const
{
    OccurrenceCursor walk(item, m_zones, start, m_maximumIterations);
    for (auto next = walk.nextStart(); next && *next < end; next = walk.nextStart()) {
        Occurrence occurrence = walk.take();
        if (overlaps(occurrence.start.instant, occurrence.end.instant, start, end)) {
            occurrences.push_back(std::move(occurrence));
        }
    }
    return !(walk.cappedAt() && *walk.cappedAt() < end);
}

} // namespace quorvel::eventstore
