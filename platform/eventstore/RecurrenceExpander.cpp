#include "platform/eventstore/RecurrenceExpander.h"

#include <algorithm>
#include <set>

namespace quorvel::eventstore {

namespace {

bool overlaps(Timestamp start, Timestamp end, Timestamp rangeStart, Timestamp rangeEnd)
{
    if (start >= rangeEnd) {
        return false;
    }
    return end > rangeStart || (end == start && start >= rangeStart);
}

// Slack for the jump ahead: zone offsets and daylight-saving shifts move a wall-clock start
// by at most a day against its instant.
constexpr std::chrono::hours jumpSlack{48};

class SeriesExpansion final
{
public:
    SeriesExpansion(const ParsedItem& item, const TimeZones& zones, Timestamp rangeStart,
                    Timestamp rangeEnd, std::vector<Occurrence>& out)
        : m_item(item), m_set(*item.recurrence), m_zones(zones), m_rangeStart(rangeStart),
          m_rangeEnd(rangeEnd), m_out(out)
    {
        for (const auto& detached : item.detached) {
            if (detached->recurrenceId) {
                m_overridden.insert(detached->recurrenceId->instant);
            }
        }
        m_excluded.insert(m_set.exclusions.begin(), m_set.exclusions.end());
    }

    const icaltimezone* placingZone() const
    {
        switch (m_set.kind) {
        case TimeKind::Utc:
            return icaltimezone_get_utc_timezone();
        case TimeKind::Zoned:
            return m_set.zone.get();
        default:
            return m_zones.defaultIcalZone();
        }
    }

    Timestamp instantOf(const icaltimetype& wall) const
    {
        return ical::instantOf(wall, placingZone());
    }

    // One candidate start, as a wall-clock time in the series' zone.
    void candidate(icaltimetype wall, std::optional<Timestamp> explicitEnd = std::nullopt)
    {
        wall.zone = nullptr;
        wall.is_date = m_set.kind == TimeKind::Date ? 1 : 0;
        const Timestamp instant = instantOf(wall);
        if (m_excluded.count(instant) != 0 || m_overridden.count(instant) != 0 ||
            !m_emitted.insert(instant).second) {
            return;
        }
        Occurrence occurrence;
        occurrence.event = m_item.series;
        occurrence.start = ical::dateTimeFrom(wall, m_set.kind, zoneName(), instant);
        if (m_set.kind == TimeKind::Date) {
            icaltimetype endWall = wall;
            icaltime_adjust(&endWall, m_set.durationDays, 0, 0, 0);
            endWall.is_date = 1;
            occurrence.end = ical::dateTimeFrom(endWall, TimeKind::Date, {}, instantOf(endWall));
        } else {
            const Timestamp endInstant = explicitEnd.value_or(instant + m_set.duration);
            icaltimetype endWall{};
            if (m_set.kind == TimeKind::Floating) {
                endWall = icaltime_add(
                    wall, icaldurationtype_from_int(static_cast<int>(
                              std::chrono::duration_cast<std::chrono::seconds>(endInstant - instant)
                                  .count())));
            } else {
                endWall = icaltime_from_timet_with_zone(ical::toSeconds(endInstant), 0,
                                                        const_cast<icaltimezone*>(placingZone()));
            }
            endWall.zone = nullptr;
            occurrence.end = ical::dateTimeFrom(endWall, m_set.kind, zoneName(), endInstant);
        }
        if (overlaps(occurrence.start.instant, occurrence.end.instant, m_rangeStart, m_rangeEnd)) {
            m_out.push_back(std::move(occurrence));
        }
    }

    // Steps one rule; false when the cap was reached.
    bool rule(const icalrecurrencetype& rule, std::size_t& iterations, std::size_t maximum)
    {
        icaltimetype start = m_set.start;
        start.zone = m_set.kind == TimeKind::Zoned ? m_set.zone.get()
                     : m_set.kind == TimeKind::Utc ? icaltimezone_get_utc_timezone()
                                                   : nullptr;
        icalrecur_iterator* iterator = icalrecur_iterator_new(rule, start);
        if (iterator == nullptr) {
            return true; // a rule libical rejects (no possible start) adds nothing
        }
        const bool canJump = rule.count == 0 && rule.freq != ICAL_SECONDLY_RECURRENCE &&
                             rule.freq != ICAL_MINUTELY_RECURRENCE &&
                             rule.freq != ICAL_HOURLY_RECURRENCE;
        const Timestamp jumpTo =
            m_rangeStart - m_set.duration - std::chrono::days(m_set.durationDays) - jumpSlack;
        if (canJump && jumpTo > instantOf(m_set.start)) {
            icaltimetype target = icaltime_from_timet_with_zone(
                ical::toSeconds(jumpTo), m_set.kind == TimeKind::Date ? 1 : 0,
                const_cast<icaltimezone*>(placingZone()));
            target.zone = start.zone;
            icalrecur_iterator_set_start(iterator, target);
        }
        bool complete = true;
        while (true) {
            if (iterations >= maximum) {
                complete = false;
                break;
            }
            ++iterations;
            icaltimetype next = icalrecur_iterator_next(iterator);
            if (icaltime_is_null_time(next)) {
                break;
            }
            next.zone = nullptr;
            if (instantOf(next) >= m_rangeEnd) {
                break;
            }
            candidate(next);
        }
        icalrecur_iterator_free(iterator);
        return complete;
    }

    bool run(std::size_t maximumIterations)
    {
        candidate(m_set.start);
        std::size_t iterations = 0;
        bool complete = true;
        for (const auto& each : m_set.rules) {
            if (!rule(each, iterations, maximumIterations)) {
                complete = false;
                break;
            }
        }
        for (const auto& extra : m_set.dates) {
            candidate(extra.start, extra.end);
        }
        return complete;
    }

private:
    std::string zoneName() const
    {
        return m_set.kind == TimeKind::Zoned ? m_item.series->start.timeZone : std::string();
    }

    const ParsedItem& m_item;
    const RecurrenceSet& m_set;
    const TimeZones& m_zones;
    Timestamp m_rangeStart;
    Timestamp m_rangeEnd;
    std::vector<Occurrence>& m_out;
    std::set<Timestamp> m_overridden;
    std::set<Timestamp> m_excluded;
    std::set<Timestamp> m_emitted;
};

void single(const std::shared_ptr<const Event>& event, Timestamp rangeStart, Timestamp rangeEnd,
            std::vector<Occurrence>& out)
{
    if (overlaps(event->start.instant, event->end.instant, rangeStart, rangeEnd)) {
        out.push_back(Occurrence{event, event->start, event->end});
    }
}

} // namespace

RecurrenceExpander::RecurrenceExpander(const TimeZones& zones, std::size_t maximumIterations)
    : m_zones(zones), m_maximumIterations(maximumIterations)
{}

bool RecurrenceExpander::expand(const ParsedItem& item, Timestamp start, Timestamp end,
                                std::vector<Occurrence>& occurrences) const
{
    if (item.type != EntityType::Event) {
        return true;
    }
    bool complete = true;
    std::set<Timestamp> excluded;
    if (item.series && item.recurrence) {
        SeriesExpansion expansion(item, m_zones, start, end, occurrences);
        complete = expansion.run(m_maximumIterations);
        excluded.insert(item.recurrence->exclusions.begin(), item.recurrence->exclusions.end());
    } else if (item.series) {
        // A series without rules has one start; an override naming it replaces it.
        const bool replaced =
            std::any_of(item.detached.begin(), item.detached.end(), [&](const auto& detached) {
                return detached->recurrenceId &&
                       detached->recurrenceId->instant == item.series->start.instant;
            });
        if (!replaced) {
            single(item.series, start, end, occurrences);
        }
    }
    for (const auto& detached : item.detached) {
        if (detached->recurrenceId && excluded.count(detached->recurrenceId->instant) != 0) {
            continue;
        }
        single(detached, start, end, occurrences);
    }
    return complete;
}

} // namespace quorvel::eventstore
