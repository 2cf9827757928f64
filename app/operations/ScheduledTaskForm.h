#pragma once

// The form of the scheduled task editor, without widgets: every field as the owner left it, the
// rule the form stands for, the reading of a stored rule back into the fields, and whether a
// save may start. The sheet only binds widgets to it.
//
// A stored rule loads so that saving it again loses nothing the form cannot show: the interval
// and the day of the month are kept as read even outside the steppers' ranges, a day code the
// picker does not offer stays chosen, and a rule naming any key beyond FREQ, INTERVAL, BYDAY and
// BYMONTHDAY (COUNT, UNTIL, WKST…) opens as a custom rule. Generating "FREQ=DAILY;INTERVAL=2"
// from "FREQ=DAILY;INTERVAL=2;COUNT=5" would turn a task meant to end into one that never does.
//
// Threads: any; a plain value.

#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include "foundation/Iso8601.h"

namespace quorvel::app::operations {

enum class ScheduleFrequency
{
    daily,
    weekly,
    monthly,
    custom,
};

inline constexpr ScheduleFrequency scheduleFrequencies[] = {
    ScheduleFrequency::daily, ScheduleFrequency::weekly, ScheduleFrequency::monthly,
    ScheduleFrequency::custom};

// "daily", "weekly", …: the case name.
QString rawValue(ScheduleFrequency frequency);
// The raw value with its first letter in upper case.
QString displayText(ScheduleFrequency frequency);
std::optional<ScheduleFrequency> scheduleFrequency(QStringView rawValue);

struct ScheduledTaskForm
{
    QString workspaceID; // "" for no workspace
    QString title;
    QString prompt;
    ScheduleFrequency frequency = ScheduleFrequency::daily;
    std::int64_t interval = 1;
    QString weekday = QStringLiteral("MO");
    std::int64_t monthDay = 1;
    QString customRule;
    // The first run as the owner reads and types it: a date and a time on the clock of
    // `timezone`, carried in a UTC date-time only because that one has no gaps or repeats.
    QDateTime startWallClock;
    QString timezone;

    // The zone the first run is read in: `timezone` when this computer knows it, else the
    // system's (the core then decides whether the name is acceptable).
    QTimeZone zone() const;
    // Sets the wall clock to that of the instant in zone().
    void setStart(foundation::Timestamp instant);
    // The instant at which zone()'s clock shows the wall clock.
    foundation::Timestamp start() const;

    // The rule a save sends: generated from the fields, or the custom rule trimmed and without
    // any "RRULE:".
    QString recurrenceRule() const;

    // Fills the rule fields from a stored rule; fields a step does not set keep their values.
    void loadRule(const QString& rule);

    // The save button's enabling, given whether the task has a profile.
    bool canSave(bool hasProfile) const;

    // The start as sent: start() in UTC, whole seconds, "Z".
    QString startText() const;

    friend bool operator==(const ScheduledTaskForm&, const ScheduledTaskForm&) = default;
};

} // namespace quorvel::app::operations
