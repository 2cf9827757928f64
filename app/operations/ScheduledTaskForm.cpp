/*
 * Converts between the editor's fields and the texts a task stores: a recurrence rule and a start.
 * The rule half is loadRule() and recurrenceRule(), which have to agree on what each frequency can
 * express, or a load followed by a save would alter the schedule. The start half keeps only the
 * digits of a wall clock and lays them on zone() whenever an instant, a skipped time or a note is
 * asked for. The timezone therefore has to be set before setStart() or loadStart() runs; changed
 * later, it keeps the digits and moves the instant.
 */
#include "app/operations/ScheduledTaskForm.h"

#include "app/operations/RecurrenceRule.h"
#include "app/ui/ComputerTimeZone.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include <QLocale>

namespace quorvel::app::operations {

QString rawValue(ScheduleFrequency frequency)
{
    switch (frequency) {
    case ScheduleFrequency::daily:
        return QStringLiteral("daily");
    case ScheduleFrequency::weekly:
        return QStringLiteral("weekly");
    case ScheduleFrequency::monthly:
        return QStringLiteral("monthly");
    case ScheduleFrequency::custom:
        break;
    }
    return QStringLiteral("custom");
}

QString displayText(ScheduleFrequency frequency)
{
    // rawValue() returns a non-empty name for every case, so indexing the first letter is valid.
    QString text = rawValue(frequency);
    text[0] = text[0].toUpper();
    return text;
}

std::optional<ScheduleFrequency> scheduleFrequency(QStringView raw)
{
    // The match is exact, so the form displayText() gives ("Daily") is not recognised and yields
    // nullopt.
    for (const ScheduleFrequency frequency : scheduleFrequencies) {
        if (rawValue(frequency) == raw) {
            return frequency;
        }
    }
    return std::nullopt;
}

QString ScheduledTaskForm::recurrenceRule() const
{
    // INTERVAL is written even when it is 1. A weekly form with interval 2 and weekday "MO" gives
    // "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO".
    const QString every = QStringLiteral(";INTERVAL=") + QString::number(interval);
    switch (frequency) {
    case ScheduleFrequency::daily:
        return QStringLiteral("FREQ=DAILY") + every;
    case ScheduleFrequency::weekly:
        return QStringLiteral("FREQ=WEEKLY") + every + QStringLiteral(";BYDAY=") + weekday;
    case ScheduleFrequency::monthly:
        return QStringLiteral("FREQ=MONTHLY") + every + QStringLiteral(";BYMONTHDAY=") +
               QString::number(monthDay);
    case ScheduleFrequency::custom:
        break;
    }
    return withoutRulePrefix(customRule.trimmed());
}

void ScheduledTaskForm::loadRule(const QString& rule)
{
    const RecurrenceRuleReading reading = readRecurrenceRule(rule);
    // Taken before the frequency is decided, so a rule that ends up custom sets the interval too.
    interval = reading.interval;
    const QString kind = reading.value(QStringLiteral("FREQ")).value_or(QString());
    const auto byDay = reading.value(QStringLiteral("BYDAY"));
    const auto byMonthDay = reading.value(QStringLiteral("BYMONTHDAY"));
    // Each frequency's form shows FREQ and INTERVAL plus its one key; a rule naming any other key
    // (BYDAY on a daily rule, COUNT, UNTIL) or an interval that does not read opens as a custom
    // rule, so that saving the form never changes when the task runs.
    const auto onlyKeys = [&reading](std::initializer_list<QStringView> shown) {
        // A single key outside the shown ones is enough to refuse: "FREQ=DAILY;BYDAY=MO" fails the
        // daily test below and ends as a custom rule.
        for (const auto& [key, value] : reading.values) {
            if (key != u"FREQ" && key != u"INTERVAL" &&
                std::find(shown.begin(), shown.end(), QStringView(key)) == shown.end()) {
                return false;
            }
        }
        // A missing INTERVAL passes; one that is present has to read as a whole number.
        const auto every = reading.value(QStringLiteral("INTERVAL"));
        return !every || wholeNumber(*every).has_value();
    };
    if (kind == u"DAILY" && onlyKeys({})) {
        frequency = ScheduleFrequency::daily;
        return;
    }
    // The form holds a single day code, so a list such as "MO,WE" falls through to the custom
    // rule.
    if (kind == u"WEEKLY" && onlyKeys({u"BYDAY"}) && (!byDay || !byDay->contains(u','))) {
        frequency = ScheduleFrequency::weekly;
        weekday = byDay.value_or(QStringLiteral("MO"));
        return;
    }
    // A monthly rule without BYMONTHDAY, or with a value that is not a whole number, also drops
    // through to custom.
    if (kind == u"MONTHLY" && onlyKeys({u"BYMONTHDAY"}) && byMonthDay) {
        if (const auto day = wholeNumber(*byMonthDay)) {
            frequency = ScheduleFrequency::monthly;
            monthDay = *day;
            return;
        }
    }
    frequency = ScheduleFrequency::custom;
    customRule = withoutRulePrefix(rule);
}

bool ScheduledTaskForm::canSave(bool hasProfile) const
{
    // The generated rules always contain text, so the last condition can only fail for a custom
    // rule left blank.
    return hasProfile && !title.trimmed().isEmpty() && !prompt.trimmed().isEmpty() &&
           !recurrenceRule().isEmpty();
}

QTimeZone ScheduledTaskForm::zone() const
{
    // An empty or unknown name makes an invalid QTimeZone, which must not reach the offset
    // calculations below.
    QTimeZone named(timezone.toUtf8());
    return named.isValid() ? named : ui::computerTimeZone();
}

void ScheduledTaskForm::setStart(foundation::Timestamp instant)
{
    // QDateTime counts in milliseconds; floor drops any finer part towards the earlier moment,
    // before 1970 as well.
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, zone());
    // Only the digits are carried over: 17:00 UTC in a New York winter reads 12:00 there and is
    // stored as 12:00 labelled UTC.
    startWallClock = QDateTime(local.date(), local.time(), Qt::UTC);
}

namespace {

// The zone's offset before whatever change falls on `date` (from the day before at the same time).
int offsetBefore(const QTimeZone& zone, QDate date, QTime time)
{
    // For 02:30 on 14 March 2027 in New York this asks about 13 March and gets -18000 seconds, the
    // winter offset.
    return zone.offsetFromUtc(QDateTime(date.addDays(-1), time, zone));
}

bool isSkipped(const QTimeZone& zone, QDate date, QTime time)
{
    // A time in a gap may come back invalid or shifted to another time, so both signs are tested.
    // An invalid date or time also counts as skipped, which callers have to rule out themselves if
    // it matters.
    const QDateTime shown = QDateTime(date, time, zone);
    return !shown.isValid() || shown.date() != date || shown.time() != time;
}

QString hoursAndMinutes(QTime time)
{
    return time.toString(QStringLiteral("HH:mm"));
}

QString dayText(QDate date)
{
    return QLocale().toString(date, QStringLiteral("d MMMM yyyy"));
}

} // namespace

bool ScheduledTaskForm::startIsSkipped() const
{
    return isSkipped(zone(), startWallClock.date(), startWallClock.time());
}

foundation::Timestamp ScheduledTaskForm::start() const
{
    const QDate date = startWallClock.date();
    const QTime time = startWallClock.time();
    const QTimeZone shownZone = zone();
    if (isSkipped(shownZone, date, time)) {
        // New York, 14 March 2027, 02:30: the digits read as UTC, minus -18000 seconds, give 07:30
        // UTC, which that clock shows as 03:30.
        const qint64 written = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
        return foundation::Timestamp(std::chrono::milliseconds(
            written - qint64(offsetBefore(shownZone, date, time)) * 1000));
    }
    const QDateTime local(date, time, shownZone);
    return foundation::Timestamp(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

QString ScheduledTaskForm::startText() const
{
    if (!startIsSkipped()) {
        return QString::fromStdString(foundation::formatUtc(start()));
    }
    // The sign is written separately, so hours and minutes come from the absolute value: -18000
    // seconds is 300 minutes, "-05:00", and 19800 is 330 minutes, "+05:30".
    const int offset = offsetBefore(zone(), startWallClock.date(), startWallClock.time());
    const int minutes = std::abs(offset) / 60;
    return startWallClock.date().toString(Qt::ISODate) + u'T' +
           startWallClock.time().toString(QStringLiteral("HH:mm:ss")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

bool ScheduledTaskForm::loadStart(const QString& dtstart)
{
    const std::optional<foundation::Timestamp> instant =
        foundation::parseRfc3339(dtstart.toStdString());
    if (!instant) {
        return false;
    }
    // Sets the ordinary reading first; the check below replaces it only when the text proves to be
    // a skipped time.
    setStart(*instant);
    // "2027-03-14T02:30:00-05:00": a time written on the zone's clock that the clock skips, and
    // that names the instant start() gives for it, is the typed time.
    // Read as written, off any zone: on this computer's clock a skipped time would move.
    const QDateTime written =
        QDateTime::fromString(dtstart.left(19) + QLatin1Char('Z'), Qt::ISODate);
    // A text ending in "Z" names an instant in UTC, so its digits say nothing about the zone's own
    // clock.
    if (written.isValid() && !dtstart.endsWith(u'Z') && !dtstart.endsWith(u'z')) {
        // The trial runs on a copy, which has the same timezone. If the text's offset is not the
        // one before the change, start() gives another instant and the wall clock set above stays.
        ScheduledTaskForm typed = *this;
        typed.startWallClock = QDateTime(written.date(), written.time(), Qt::UTC);
        if (typed.startIsSkipped() && typed.start() == *instant) {
            startWallClock = typed.startWallClock;
        }
    }
    return true;
}

QString ScheduledTaskForm::skippedTimeNote() const
{
    const QTimeZone shownZone = zone();
    const QDate first = startWallClock.date();
    const QTime time = startWallClock.time();
    // Needed before isSkipped(), which would report an unset date or time as skipped.
    if (!first.isValid() || !time.isValid()) {
        return {};
    }
    const QString zoneName = QString::fromUtf8(shownZone.id());
    if (isSkipped(shownZone, first, time)) {
        // The shift is the next day's offset minus the previous day's: -14400 less -18000 is 3600
        // seconds, so 02:30 becomes 03:30.
        const QTime moved =
            time.addSecs(shownZone.offsetFromUtc(QDateTime(first.addDays(1), time, shownZone)) -
                         offsetBefore(shownZone, first, time));
        return QStringLiteral("%1 does not exist on %2 in %3: the clocks go forward then. The "
                              "first run is at %4 that day; later runs stay at %1.")
            .arg(hoursAndMinutes(time), dayText(first), zoneName, hoursAndMinutes(moved));
    }
    // The next day within a year on which the clocks skip over the typed time.
    const QDateTime from(first, QTime(0, 0), shownZone);
    // The search begins at midnight of the first day, and 366 days cover a full year even with a
    // leap day.
    for (const QTimeZone::OffsetData& change : shownZone.transitions(from, from.addDays(366))) {
        // One second before the change the old offset still holds. An offset that stays equal or
        // gets smaller opens no gap, so those changes are passed over.
        const int before = shownZone.offsetFromUtc(change.atUtc.addSecs(-1));
        if (change.offsetFromUtc <= before) {
            continue;
        }
        // The day as the zone's clock shows it just before the change.
        const QDate day = change.atUtc.toUTC().addSecs(before).date();
        // A forward change matters only if the typed time lies in its gap; 09:00 is untouched by a
        // jump from 02:00 to 03:00.
        if (isSkipped(shownZone, day, time)) {
            const QTime moved = time.addSecs(change.offsetFromUtc - before);
            return QStringLiteral("%1 does not exist on %2 in %3: the clocks go forward then. A "
                                  "run due that day at %1 is at %4.")
                .arg(hoursAndMinutes(time), dayText(day), zoneName, hoursAndMinutes(moved));
        }
    }
    return {};
}

} // namespace quorvel::app::operations
