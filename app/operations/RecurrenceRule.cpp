/*
 * Splits a recurrence rule into a key-to-value map and turns a schedule into one line of prose.
 * Control runs through humanizedSchedule: it settles the zone, has readRecurrenceRule split the
 * rule, then joins the helpers' phrases for frequency, time of day, first run and ending. The zone
 * must be settled first, because the time of day, the start and the UNTIL date are converted with
 * it. A COUNT or UNTIL that does not parse is shown as written instead of stopping the
 * description.
 */
#include "app/operations/RecurrenceRule.h"

#include <charconv>
#include <chrono>
#include <string>

#include <QDateTime>
#include <QStringList>

#include "app/ui/ComputerTimeZone.h"
#include "app/ui/DisplayHelpers.h"
#include "core_client/records/OperationalRecords.h"
#include "foundation/Iso8601.h"

namespace quorvel::app::operations {

const std::array<Weekday, 7> weekdays{{
    {u"MO", u"Monday"},
    {u"TU", u"Tuesday"},
    {u"WE", u"Wednesday"},
    {u"TH", u"Thursday"},
    {u"FR", u"Friday"},
    {u"SA", u"Saturday"},
    {u"SU", u"Sunday"},
}};

std::optional<QString> RecurrenceRuleReading::value(const QString& key) const
{
    const auto found = values.find(key);
    return found == values.end() ? std::nullopt : std::optional<QString>(found->second);
}

QString withoutRulePrefix(QString rule)
{
    return rule.remove(QStringLiteral("RRULE:"), Qt::CaseSensitive);
}

std::optional<std::int64_t> wholeNumber(QStringView text)
{
    // QString::toLongLong would take surrounding blanks; a rule's number must be bare.
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts a minus but no plus. "+5" goes
    // on as "5", while "+-5" keeps its second sign and fails the digit test below.
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // The minus goes back in front before parsing, so the lowest 64-bit value, whose positive twin
    // would overflow, can still be read.
    std::string digits = negative ? "-" : "";
    for (const QChar c : text) {
        // Limits the text to ASCII digits, which also keeps the cast to char below lossless.
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        digits.push_back(static_cast<char>(c.unicode()));
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Catches overflow: 9223372036854775808 is one past the largest value and gives nothing.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

RecurrenceRuleReading readRecurrenceRule(const QString& rule)
{
    RecurrenceRuleReading reading;
    const QString text = withoutRulePrefix(rule);
    // The pieces are views into `text`, so that string must outlive the loop; the map receives its
    // own copies.
    for (QStringView piece : QStringView(text).split(u';', Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        // Leading equals signs are skipped, so "==FREQ=DAILY" still yields the key FREQ.
        while (start < piece.size() && piece[start] == u'=') {
            ++start;
        }
        piece = piece.mid(start);
        // The first remaining equals sign divides key from value, so "X=a=b" gives "a=b" for X. A
        // piece without one is dropped.
        const qsizetype equals = piece.indexOf(u'=');
        if (equals < 0) {
            continue;
        }
        const QStringView key = piece.left(equals);
        const QStringView value = piece.mid(equals + 1);
        // A key with an empty value counts as not named: in "COUNT=5;COUNT=" the 5 stays.
        if (value.isEmpty()) {
            continue;
        }
        reading.values.insert_or_assign(key.toString(), value.toString());
    }
    if (const auto interval = reading.value(QStringLiteral("INTERVAL"))) {
        // An interval that is not a whole number, such as "2x", reads as 1, the same as a rule
        // with no INTERVAL.
        reading.interval = wholeNumber(*interval).value_or(1);
    }
    return reading;
}

namespace {

QString scheduleRepeatText(std::int64_t interval, const QString& single, const QString& unit)
{
    return interval == 1 ? single
                         : QStringLiteral("Every ") + QString::number(interval) + u' ' + unit;
}

QString scheduleFrequencyText(const RecurrenceRuleReading& reading, const QString& rule)
{
    const QString frequency = reading.value(QStringLiteral("FREQ")).value_or(QString());
    if (frequency == u"DAILY") {
        return scheduleRepeatText(reading.interval, QStringLiteral("Daily"),
                                  QStringLiteral("days"));
    }
    if (frequency == u"WEEKLY") {
        const QString base =
            scheduleRepeatText(reading.interval, QStringLiteral("Weekly"), QStringLiteral("weeks"));
        QStringList names;
        const QString days = reading.value(QStringLiteral("BYDAY")).value_or(QString());
        // Names follow the rule's own order, not the week's. A code outside the table, such as
        // "1MO", adds no name, and with no names left the base phrase stands alone.
        for (QStringView code : QStringView(days).split(u',', Qt::SkipEmptyParts)) {
            for (const Weekday& day : weekdays) {
                if (day.code == code) {
                    names.append(day.name.toString());
                    break;
                }
            }
        }
        return names.isEmpty() ? base : base + QStringLiteral(" on ") + names.join(u", ");
    }
    if (frequency == u"MONTHLY") {
        const QString base = scheduleRepeatText(reading.interval, QStringLiteral("Monthly"),
                                                QStringLiteral("months"));
        // The value is not parsed, so "1,15" reads "Monthly on day 1,15".
        const auto day = reading.value(QStringLiteral("BYMONTHDAY"));
        return day ? base + QStringLiteral(" on day ") + *day : base;
    }
    // Reached by other frequencies, by a missing FREQ and by one in another case such as "daily";
    // the whole rule is then put into words.
    return ui::humanizedIdentifier(withoutRulePrefix(rule).toStdString());
}

} // namespace

namespace {

// The wall-clock time of day the runs keep: as written when the start carries its zone's offset
// (a time the zone's clock skips on the first day stays the time typed), else the instant on the
// zone's clock. Nothing for a start that does not read.
std::optional<QTime> scheduleTimeOfDay(const std::string& dtstart, const QTimeZone& zone)
{
    const std::optional<foundation::Timestamp> instant = foundation::parseRfc3339(dtstart);
    if (!instant) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(dtstart);
    if (!text.endsWith(u'Z') && !text.endsWith(u'z')) {
        // Position 11 follows the date and its separator: "2026-03-02T09:00:00+01:00" gives
        // 09:00:00, whatever `zone` is. A start ending in Z skips this and is converted below.
        const QTime written = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
        if (written.isValid()) {
            return written;
        }
    }
    // Floor rather than a plain cast, which would round instants before 1970 towards the later
    // millisecond.
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(*instant).time_since_epoch().count();
    return QDateTime::fromMSecsSinceEpoch(milliseconds, zone).time();
}

QString scheduleDate(QDate date, const QLocale& locale)
{
    return ui::formattedDate(date, locale);
}

// "until <date>" for an UNTIL of the form RFC 5545 gives (a date, or a date-time in UTC or on
// the zone's clock), read on the zone's clock; the value as written otherwise.
QString scheduleUntil(const QString& until, const QLocale& locale, const QTimeZone& zone)
{
    const QDate date = QDate::fromString(until.left(8), QStringLiteral("yyyyMMdd"));
    if (!date.isValid()) {
        return QStringLiteral("until ") + until;
    }
    if (until.size() == 8) {
        return QStringLiteral("until ") + scheduleDate(date, locale);
    }
    const QTime time = QTime::fromString(until.mid(9, 6), QStringLiteral("HHmmss"));
    // The length test has to come before at(8), which must not be asked beyond the end of a short
    // string; left and mid above cope with one.
    if (until.size() < 15 || until.at(8) != u'T' || !time.isValid()) {
        return QStringLiteral("until ") + until;
    }
    // The conversion can move the date: 20260301T230000Z is midnight on March 2 in Europe/Berlin,
    // so March 2 is shown.
    const QDateTime end = until.endsWith(u'Z') ? QDateTime(date, time, Qt::UTC).toTimeZone(zone)
                                               : QDateTime(date, time, zone);
    return QStringLiteral("until ") + scheduleDate(end.date(), locale);
}

} // namespace

QString humanizedSchedule(const core_client::Schedule& schedule, const QLocale& locale,
                          const QTimeZone& zone, const std::optional<std::string>& firstRun)
{
    const QString rule = QString::fromStdString(schedule.rrule);
    const QString dot = QStringLiteral(" \u00B7 ");
    QTimeZone shownZone = zone;
    if (!shownZone.isValid()) {
        // A zone built from an unknown identifier is invalid, which is what the next test catches.
        shownZone = QTimeZone(QByteArray::fromStdString(schedule.timezone));
    }
    if (!shownZone.isValid()) {
        shownZone = ui::computerTimeZone();
    }
    const RecurrenceRuleReading reading = readRecurrenceRule(rule);
    QString text = scheduleFrequencyText(reading, rule);
    // The time of day typed, which every run keeps, rather than the first run's instant alone.
    const std::optional<QTime> timeOfDay = scheduleTimeOfDay(schedule.dtstart, shownZone);
    if (timeOfDay) {
        text += QStringLiteral(" at ") + ui::formattedTimeOfDay(*timeOfDay, locale);
    }
    // The first run's date; its time too when it is not the time of day (a rule or a skipped
    // hour can move it).
    const std::string& first = firstRun ? *firstRun : schedule.dtstart;
    const std::optional<foundation::Timestamp> firstInstant = foundation::parseRfc3339(first);
    QString starts = ui::formattedTimestamp(first, locale, shownZone);
    // Seconds are left out of the comparison. A first run at 09:00 under a 09:00 time of day shows
    // its date alone; one at 10:00 keeps the full timestamp set above.
    if (firstInstant && timeOfDay) {
        const auto milliseconds =
            std::chrono::floor<std::chrono::milliseconds>(*firstInstant).time_since_epoch().count();
        const QDateTime shown = QDateTime::fromMSecsSinceEpoch(milliseconds, shownZone);
        if (shown.time().hour() == timeOfDay->hour() &&
            shown.time().minute() == timeOfDay->minute()) {
            starts = scheduleDate(shown.date(), locale);
        }
    }
    text += dot + QStringLiteral("starts ") + starts;
    // How the series ends, when the rule says; a rule naming both is shown as it reads.
    if (const auto count = reading.value(QStringLiteral("COUNT"))) {
        const std::optional<std::int64_t> runs = wholeNumber(*count);
        // Comparing an empty optional with 1 is false, so unreadable text falls through to the
        // last branch: "1" gives "once", "5" gives "5 times" and "x" gives "COUNT=x".
        text += dot + (runs == 1 ? QStringLiteral("once")
                             : runs    ? QString::number(*runs) + QStringLiteral(" times")
                                       : QStringLiteral("COUNT=") + *count);
    }
    if (const auto until = reading.value(QStringLiteral("UNTIL"))) {
        text += dot + scheduleUntil(*until, locale, shownZone);
    }
    return text + dot + QString::fromStdString(schedule.timezone);
}

} // namespace quorvel::app::operations
