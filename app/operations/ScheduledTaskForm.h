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
    // Sets the wall clock from a stored first run: the time written in it when startText() wrote
    // it for a skipped time, else the wall clock of its instant in zone(). False when the text is
    // no date-time with an offset (nothing is set then).
    bool loadStart(const QString& dtstart);
    // The instant of the first run: when zone()'s clock shows the wall clock, or, for a time its
    // day skips (the clocks go forward over it), the time read with the offset before the change,
    // which is later by the change (02:30 on the day New York skips to 03:00 is 03:30).
    foundation::Timestamp start() const;
    // Whether zone()'s clock never shows the wall clock on its day.
    bool startIsSkipped() const;
    // What happens on a day the typed time does not exist in zone(): the first run's day, else the
    // next such day within a year of it; empty when there is none.
    QString skippedTimeNote() const;

    // The rule a save sends: generated from the fields, or the custom rule trimmed and without
    // any "RRULE:".
    QString recurrenceRule() const;

    // Fills the rule fields from a stored rule; fields a step does not set keep their values.
    void loadRule(const QString& rule);

    // The save button's enabling, given whether the task has a profile.
    bool canSave(bool hasProfile) const;

    // The start as sent: start() in UTC, whole seconds, "Z". A time skipped on its day has no
    // instant of its own, and the same instant would read as the later time the clock shows: it is
    // written as typed with the offset before the change ("2027-03-14T02:30:00-05:00"), which
    // names the same instant and keeps the typed time for every later run.
    QString startText() const;

    friend bool operator==(const ScheduledTaskForm&, const ScheduledTaskForm&) = default;
};

} // namespace quorvel::app::operations
