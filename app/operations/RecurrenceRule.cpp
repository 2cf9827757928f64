#include "app/operations/RecurrenceRule.h"

#include <charconv>
#include <string>

#include <QStringList>

#include "app/ui/ComputerTimeZone.h"
#include "app/ui/DisplayHelpers.h"
#include "core_client/records/OperationalRecords.h"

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
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::string digits = negative ? "-" : "";
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        digits.push_back(static_cast<char>(c.unicode()));
    }
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

RecurrenceRuleReading readRecurrenceRule(const QString& rule)
{
    RecurrenceRuleReading reading;
    const QString text = withoutRulePrefix(rule);
    for (QStringView piece : QStringView(text).split(u';', Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        while (start < piece.size() && piece[start] == u'=') {
            ++start;
        }
        piece = piece.mid(start);
        const qsizetype equals = piece.indexOf(u'=');
        if (equals < 0) {
            continue;
        }
        const QStringView key = piece.left(equals);
        const QStringView value = piece.mid(equals + 1);
        if (value.isEmpty()) {
            continue;
        }
        reading.values.insert_or_assign(key.toString(), value.toString());
    }
    if (const auto interval = reading.value(QStringLiteral("INTERVAL"))) {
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
        const auto day = reading.value(QStringLiteral("BYMONTHDAY"));
        return day ? base + QStringLiteral(" on day ") + *day : base;
    }
    return ui::humanizedIdentifier(withoutRulePrefix(rule).toStdString());
}

} // namespace

QString humanizedSchedule(const core_client::Schedule& schedule, const QLocale& locale,
                          const QTimeZone& zone)
{
    const QString rule = QString::fromStdString(schedule.rrule);
    const QString separator = QStringLiteral(" \u00B7 ");
    QTimeZone shownZone = zone;
    if (!shownZone.isValid()) {
        shownZone = QTimeZone(QByteArray::fromStdString(schedule.timezone));
    }
    if (!shownZone.isValid()) {
        shownZone = ui::computerTimeZone();
    }
    return scheduleFrequencyText(readRecurrenceRule(rule), rule) + separator +
           QStringLiteral("starts ") + ui::formattedTimestamp(schedule.dtstart, locale, shownZone) +
           separator + QString::fromStdString(schedule.timezone);
}

} // namespace quorvel::app::operations
