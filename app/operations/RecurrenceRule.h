#pragma once

// Recurrence rules in the key=value form of RFC 5545 ("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH"), as
// the scheduled tasks page describes them and the task editor reads them back into its form.
// The reading is deliberately loose about shape and strict about values: keys and values are
// compared exactly (case matters, nothing is trimmed), and the interval is a plain signed
// decimal or nothing. A key named more than once counts with its last value, here and in the
// editor alike, so the description and the form never disagree about one rule.
//
// Threads: any; nothing here keeps state.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <QLocale>
#include <QString>
#include <QStringView>
#include <QTimeZone>

namespace quorvel::core_client {
struct Schedule;
} // namespace quorvel::core_client

namespace quorvel::app::operations {

struct Weekday
{
    QStringView code;
    QStringView name;
};

// Monday first, with the two-letter codes rules use.
extern const std::array<Weekday, 7> weekdays;

struct RecurrenceRuleReading
{
    std::map<QString, QString> values;
    std::int64_t interval = 1;

    // The value of a key, or nothing when the rule does not name it.
    std::optional<QString> value(const QString& key) const;
};

// The rule with every "RRULE:" (exact case) removed, wherever it stands.
QString withoutRulePrefix(QString rule);

// An optional "+" or "-" and ASCII digits only, within the signed 64-bit range; anything else
// (blanks included) gives nothing.
std::optional<std::int64_t> wholeNumber(QStringView text);

RecurrenceRuleReading readRecurrenceRule(const QString& rule);

// "Every 2 weeks on Monday, Thursday at 9:00 AM · starts Mar 2, 2026 · 5 times ·
// Europe/Berlin": the rule, the time of day its runs keep (the start's, as typed on its zone's
// clock), the first run (`firstRun` when the core gave it, else the start) as a date, with its
// time only when that is not the time of day, then how the series ends (COUNT, UNTIL) and the
// zone. Times and dates are shown in the locale and zone given; without a zone, on the clock of
// the schedule's own zone (the one its runs keep), else of the system's.
QString humanizedSchedule(const core_client::Schedule& schedule, const QLocale& locale = QLocale(),
                          const QTimeZone& zone = QTimeZone(),
                          const std::optional<std::string>& firstRun = std::nullopt);

} // namespace quorvel::app::operations
