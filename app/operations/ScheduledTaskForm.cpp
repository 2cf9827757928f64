#include "app/operations/ScheduledTaskForm.h"

#include "app/operations/RecurrenceRule.h"

#include <algorithm>
#include <initializer_list>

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
    QString text = rawValue(frequency);
    text[0] = text[0].toUpper();
    return text;
}

std::optional<ScheduleFrequency> scheduleFrequency(QStringView raw)
{
    for (const ScheduleFrequency frequency : scheduleFrequencies) {
        if (rawValue(frequency) == raw) {
            return frequency;
        }
    }
    return std::nullopt;
}

QString ScheduledTaskForm::recurrenceRule() const
{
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
    interval = reading.interval;
    const QString kind = reading.value(QStringLiteral("FREQ")).value_or(QString());
    const auto byDay = reading.value(QStringLiteral("BYDAY"));
    const auto byMonthDay = reading.value(QStringLiteral("BYMONTHDAY"));
    // Each frequency's form shows FREQ and INTERVAL plus its one key; a rule naming any other key
    // (BYDAY on a daily rule, COUNT, UNTIL) or an interval that does not read opens as a custom
    // rule, so that saving the form never changes when the task runs.
    const auto onlyKeys = [&reading](std::initializer_list<QStringView> shown) {
        for (const auto& [key, value] : reading.values) {
            if (key != u"FREQ" && key != u"INTERVAL" &&
                std::find(shown.begin(), shown.end(), QStringView(key)) == shown.end()) {
                return false;
            }
        }
        const auto every = reading.value(QStringLiteral("INTERVAL"));
        return !every || wholeNumber(*every).has_value();
    };
    if (kind == u"DAILY" && onlyKeys({})) {
        frequency = ScheduleFrequency::daily;
        return;
    }
    if (kind == u"WEEKLY" && onlyKeys({u"BYDAY"}) && (!byDay || !byDay->contains(u','))) {
        frequency = ScheduleFrequency::weekly;
        weekday = byDay.value_or(QStringLiteral("MO"));
        return;
    }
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
    return hasProfile && !title.trimmed().isEmpty() && !prompt.trimmed().isEmpty() &&
           !recurrenceRule().isEmpty();
}

QTimeZone ScheduledTaskForm::zone() const
{
    QTimeZone named(timezone.toUtf8());
    return named.isValid() ? named : QTimeZone::systemTimeZone();
}

void ScheduledTaskForm::setStart(foundation::Timestamp instant)
{
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, zone());
    startWallClock = QDateTime(local.date(), local.time(), Qt::UTC);
}

foundation::Timestamp ScheduledTaskForm::start() const
{
    const QDateTime local(startWallClock.date(), startWallClock.time(), zone());
    return foundation::Timestamp(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

QString ScheduledTaskForm::startText() const
{
    return QString::fromStdString(foundation::formatUtc(start()));
}

} // namespace quorvel::app::operations
