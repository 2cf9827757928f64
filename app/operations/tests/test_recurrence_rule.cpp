// Reading recurrence rules, describing schedules, and the editor's form: the rule it sends,
// the reading of a stored rule back into it, and when a save may start.

#include "app/operations/RecurrenceRule.h"
#include "app/operations/ScheduledTaskForm.h"

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ComputerTimeZone.h"
#include "app/ui/DisplayHelpers.h"
#include "core_client/records/OperationalRecords.h"

#include <QTest>

#include <limits>

using namespace quorvel::app::operations;
using quorvel::app::ui::setComputerTimeZone;

// The rule tables below store this enum as a column type, which goes through QVariant and so needs
// a registered metatype. The macro specialises a Qt template, so it has to stay at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(ScheduleFrequency)

namespace {

// Flattens the parsed pairs into one string, so a single comparison covers keys, values and their
// number. The pairs come out in key order, not in the order of the rule: "FREQ=WEEKLY;BYDAY=MO"
// gives "BYDAY=MO|FREQ=WEEKLY". Expected strings in the table must be written in that order.
QString readKeys(const RecurrenceRuleReading& reading)
{
    QStringList pairs;
    for (const auto& [key, value] : reading.values) {
        pairs.append(key + u'=' + value);
    }
    return pairs.join(u'|');
}

} // namespace

// Qt Test runs the private slots and pairs each one with the slot of the same name plus "_data",
// calling it once per row. Renaming one of a pair without the other leaves the test without its
// table. Values in a row are streamed in the order of the addColumn calls, and QFETCH looks them
// up by column name and exact type.
class RecurrenceRuleTest final : public QObject
{
    Q_OBJECT

private slots:
    void readingSplitsKeysAndInterval_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("keys");
        QTest::addColumn<qint64>("interval");
        QTest::newRow("plain") << "FREQ=DAILY;INTERVAL=3"
                               << "FREQ=DAILY|INTERVAL=3" << qint64(3);
        // The prefix is dropped in front of any part, not just at the start of the rule.
        QTest::newRow("prefix anywhere") << "RRULE:FREQ=WEEKLY;RRULE:BYDAY=MO"
                                         << "BYDAY=MO|FREQ=WEEKLY" << qint64(1);
        QTest::newRow("leading equals skipped") << "==FREQ=DAILY"
                                                << "FREQ=DAILY" << qint64(1);
        // A part with nothing after the equals sign leaves no entry at all, so FREQ counts as
        // absent here, not as present and empty.
        QTest::newRow("empty value ignored") << "FREQ=;BYDAY=TU"
                                             << "BYDAY=TU" << qint64(1);
        QTest::newRow("no equals ignored") << "FREQ;;BYDAY=TU;"
                                           << "BYDAY=TU" << qint64(1);
        // The split is at the first equals sign after the key; later ones belong to the value,
        // giving key "X-NOTE" and value "a=b".
        QTest::newRow("value kept whole") << "X-NOTE=a=b"
                                          << "X-NOTE=a=b" << qint64(1);
        // Keys are neither trimmed nor changed in case. " INTERVAL" with its blank is a different
        // key from "INTERVAL", so the interval stays at 1 although a 2 is written. The blank sorts
        // before letters, which puts that pair first.
        QTest::newRow("case and blanks kept") << "freq=daily; INTERVAL=2"
                                              << " INTERVAL=2|freq=daily" << qint64(1);
        // The stored value keeps the text as written, sign included, while the separate interval
        // field holds the parsed number.
        QTest::newRow("plus sign") << "INTERVAL=+7"
                                   << "INTERVAL=+7" << qint64(7);
        QTest::newRow("minus sign") << "INTERVAL=-2"
                                    << "INTERVAL=-2" << qint64(-2);
        // Zero and negative numbers are readable and pass through unchanged; the default of 1 is
        // for a missing or unreadable interval, not for an unusual one.
        QTest::newRow("zero") << "INTERVAL=0"
                              << "INTERVAL=0" << qint64(0);
        // Blanks around the digits make the number unreadable, so the interval is 1 and not 3.
        QTest::newRow("leading blank") << "INTERVAL= 3"
                                       << "INTERVAL= 3" << qint64(1);
        QTest::newRow("trailing blank") << "INTERVAL=3 "
                                        << "INTERVAL=3 " << qint64(1);
        QTest::newRow("sign alone") << "INTERVAL=-"
                                    << "INTERVAL=-" << qint64(1);
        QTest::newRow("letters") << "INTERVAL=abc"
                                 << "INTERVAL=abc" << qint64(1);
        // U+0663 is a decimal digit in Unicode, yet the reader accepts ASCII digits alone, so the
        // interval stays at 1.
        QTest::newRow("non-ASCII digits")
            << QStringLiteral("INTERVAL=\u0663") << QStringLiteral("INTERVAL=\u0663") << qint64(1);
        // The two ends of the qint64 range must still parse exactly. The row after them goes one
        // past the maximum and expects 1, so an overflowing number is treated as unreadable and
        // neither clamped nor wrapped.
        QTest::newRow("largest") << "INTERVAL=9223372036854775807"
                                 << "INTERVAL=9223372036854775807"
                                 << std::numeric_limits<qint64>::max();
        QTest::newRow("smallest") << "INTERVAL=-9223372036854775808"
                                  << "INTERVAL=-9223372036854775808"
                                  << std::numeric_limits<qint64>::min();
        QTest::newRow("beyond the range") << "INTERVAL=9223372036854775808"
                                          << "INTERVAL=9223372036854775808" << qint64(1);
        // Both repeated keys end up with their later value: FREQ goes from DAILY to WEEKLY and
        // INTERVAL from 2 to 5. The interval must come from the same occurrence as the stored
        // value.
        QTest::newRow("repeated key: the last counts")
            << "FREQ=DAILY;INTERVAL=2;INTERVAL=5;FREQ=WEEKLY"
            << "FREQ=WEEKLY|INTERVAL=5" << qint64(5);
    }

    void readingSplitsKeysAndInterval()
    {
        QFETCH(QString, rule);
        QFETCH(QString, keys);
        QFETCH(qint64, interval);
        const RecurrenceRuleReading reading = readRecurrenceRule(rule);
        QCOMPARE(readKeys(reading), keys);
        QCOMPARE(reading.interval, interval);
    }

    // Rows give just the rule and the leading words; the time, start date and zone are the same
    // for all of them and are appended by the test itself.
    void describesSchedules_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("frequency");
        QTest::newRow("daily") << "FREQ=DAILY;INTERVAL=1"
                               << "Daily";
        QTest::newRow("every 3 days") << "FREQ=DAILY;INTERVAL=3"
                                      << "Every 3 days";
        // An unreadable interval reads as 1, and 1 selects the short word "Daily" over "Every 1
        // days".
        QTest::newRow("unreadable interval") << "FREQ=DAILY;INTERVAL=abc"
                                             << "Daily";
        QTest::newRow("no interval") << "FREQ=DAILY"
                                     << "Daily";
        // Zero and negative intervals are shown as stored, in the plural form, so an odd rule
        // stays visible to the user.
        QTest::newRow("zero") << "FREQ=DAILY;INTERVAL=0"
                              << "Every 0 days";
        QTest::newRow("negative") << "FREQ=DAILY;INTERVAL=-2"
                                  << "Every -2 days";
        QTest::newRow("weekly, two days") << "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH"
                                          << "Every 2 weeks on Monday, Thursday";
        // Neither "1MO" nor "XX" is one of the plain two-letter day codes. Both are left out, and
        // with no day remaining the " on " goes too.
        QTest::newRow("no known day") << "FREQ=WEEKLY;BYDAY=1MO,XX"
                                      << "Weekly";
        // Days keep the order of the rule, Sunday before Monday here, and the empty entry between
        // the commas is skipped.
        QTest::newRow("order and empties") << "FREQ=WEEKLY;BYDAY=SU,,MO"
                                           << "Weekly on Sunday, Monday";
        QTest::newRow("repeats kept") << "FREQ=WEEKLY;BYDAY=FR,FR"
                                      << "Weekly on Friday, Friday";
        QTest::newRow("monthly on a day") << "FREQ=MONTHLY;BYMONTHDAY=15"
                                          << "Monthly on day 15";
        // The month day is copied as text and not parsed, which is why a list such as "1,15"
        // appears unchanged.
        QTest::newRow("day as written") << "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=1,15"
                                        << "Every 3 months on day 1,15";
        QTest::newRow("monthly") << "FREQ=MONTHLY"
                                 << "Monthly";
        // Keys are case-sensitive, so no FREQ is found. The rule text itself is then shown, with
        // its first letter in upper case and the rest in lower case.
        QTest::newRow("lower case") << "freq=daily"
                                    << "Freq=daily";
        // A frequency without wording of its own takes the same path as an unrecognised rule: the
        // prefix is removed, then the whole text is put in sentence case.
        QTest::newRow("yearly") << "RRULE:FREQ=YEARLY;BYMONTH=3"
                                << "Freq=yearly;bymonth=3";
        // The adjacent literals join into "FREQ=DAILY;RRULE:INTERVAL=4", so the second part must
        // lose its prefix for the 4 to be read.
        QTest::newRow("prefix in the middle") << "FREQ=DAI"
                                                 "LY;RRULE:INTERVAL=4"
                                              << "Every 4 days";
        QTest::newRow("repeated day list: the last counts") << "FREQ=WEEKLY;BYDAY=MO;BYDAY=TU"
                                                            << "Weekly on Tuesday";
    }

    void describesSchedules()
    {
        QFETCH(QString, rule);
        QFETCH(QString, frequency);
        const quorvel::core_client::Schedule schedule{rule.toStdString(), "2026-03-01T08:30:00Z",
                                                      "Europe/Berlin"};
        // A fixed locale keeps the expected month names and 12-hour times independent of the
        // machine running the test.
        const QLocale locale(QLocale::English, QLocale::UnitedStates);
        // The zone passed here decides the clock: 08:30Z is shown as 8:30 AM, where Berlin's clock
        // would give 9:30. The schedule's own zone is still the one named at the end of the text.
        QString shown = humanizedSchedule(schedule, locale, QTimeZone::utc());
        shown.replace(QChar(0x202F), QLatin1Char(' '));
        QCOMPARE(shown, frequency + QStringLiteral(" at 8:30 AM \u00B7 starts Mar 1, 2026 \u00B7 "
                                                   "Europe/Berlin"));
    }

    // The time of day is read on the clock the runs keep, not on this computer's (Tokyo here).
    void theStartIsShownInTheSchedulesZone_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("time");
        // The start is 14:00Z in December: New York is five hours behind, giving 9:00 in the
        // morning; Berlin is one ahead, giving 3:00 in the afternoon; Tokyo is nine ahead, giving
        // 11:00 at night. All three fall on December 21, so one date check serves every row.
        QTest::newRow("New York") << "America/New_York"
                                  << "9:00";
        QTest::newRow("Berlin") << "Europe/Berlin"
                                << "3:00";
        // A zone name that Qt cannot resolve must not lose the time; it is then read on the
        // computer's zone, set to Tokyo by the test.
        QTest::newRow("unknown here: this computer's") << "Mars/Olympus"
                                                       << "11:00";
    }

    void theStartIsShownInTheSchedulesZone()
    {
        QFETCH(QString, zone);
        QFETCH(QString, time);
        setComputerTimeZone(QTimeZone("Asia/Tokyo"));
        const quorvel::core_client::Schedule schedule{"FREQ=DAILY", "2026-12-21T14:00:00Z",
                                                      zone.toStdString()};
        const QString text =
            humanizedSchedule(schedule, QLocale(QLocale::English, QLocale::UnitedStates));
        // The zone set above is shared state outside this test. It is put back before the checks
        // because a failing QVERIFY2 returns from the function at once, which would leave Tokyo in
        // force for later tests.
        setComputerTimeZone(QTimeZone());
        QVERIFY2(text.contains(QStringLiteral("Dec 21, 2026")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Daily at ") + time), qPrintable(text));
    }

    // The summary says the time of day typed, which every run keeps, and when the series ends;
    // the first run's time only where it is not that time.
    void summariesSayTheTimeTypedAndTheEnd_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<QString>("dtstart");
        QTest::addColumn<QString>("firstRun"); // empty: the core gave none
        QTest::addColumn<QString>("summary");
        // 09:00+01:00 and 08:00Z are the same instant, so the first run adds nothing beyond the
        // start date.
        QTest::newRow("daily, first run on the start")
            << "FREQ=DAILY;INTERVAL=1"
            << "2026-12-21T09:00:00+01:00"
            << "2026-12-21T08:00:00Z"
            << "Daily at 9:00 AM · starts Dec 21, 2026 · Europe/Berlin";
        // December 21, 2026 is a Monday and the rule asks for Fridays, so the date shown is that
        // of the first run, the 25th. It is 9:00 in Berlin on both days, so no second time
        // appears.
        QTest::newRow("a rule puts the first run later")
            << "FREQ=WEEKLY;BYDAY=FR"
            << "2026-12-21T09:00:00+01:00"
            << "2026-12-25T08:00:00Z"
            << "Weekly on Friday at 9:00 AM · starts Dec 25, 2026 · Europe/Berlin";
        // Berlin's clocks jump from 2:00 to 3:00 on this date, so 2:30 does not exist. The instant
        // 01:30Z reads as 3:30 in summer time; as that differs from the 2:30 typed, the start
        // carries its own time, with seconds.
        QTest::newRow("a skipped hour moves the first run, not the time typed")
            << "FREQ=DAILY"
            << "2027-03-28T02:30:00+01:00"
            << "2027-03-28T01:30:00Z"
            << "Daily at 2:30 AM · starts Mar 28, 2027, 3:30:00 AM · Europe/Berlin";
        // Without a first run from the core, the start date comes from the stored start. The end
        // of the series goes between the start and the zone.
        QTest::newRow("count") << "FREQ=DAILY;COUNT=5"
                               << "2026-12-21T09:00:00+01:00"
                               << ""
                               << "Daily at 9:00 AM · starts Dec 21, 2026 · 5 times · "
                                  "Europe/Berlin";
        QTest::newRow("count of one") << "FREQ=MONTHLY;COUNT=1"
                                      << "2026-12-21T09:00:00+01:00"
                                      << ""
                                      << "Monthly at 9:00 AM · starts Dec 21, 2026 · once · "
                                         "Europe/Berlin";
        // A date without a time is taken as that calendar day, with no shift between zones.
        QTest::newRow("until a date") << "FREQ=DAILY;UNTIL=20270110"
                                      << "2026-12-21T09:00:00+01:00"
                                      << ""
                                      << "Daily at 9:00 AM · starts Dec 21, 2026 · until Jan 10, "
                                         "2027 · Europe/Berlin";
        // 23:30Z on January 10 is 00:30 on January 11 in Berlin, so the date shown must be
        // converted first; formatting the UTC date would be a day early.
        QTest::newRow("until an instant, on the zone's clock")
            << "FREQ=DAILY;UNTIL=20270110T233000Z"
            << "2026-12-21T09:00:00+01:00"
            << ""
            << "Daily at 9:00 AM · starts Dec 21, 2026 · until Jan 11, 2027 · Europe/Berlin";
        // An end that cannot be parsed is printed as written, so the user still sees that the rule
        // has one.
        QTest::newRow("an until that does not read")
            << "FREQ=DAILY;UNTIL=soon"
            << "2026-12-21T09:00:00+01:00"
            << ""
            << "Daily at 9:00 AM · starts Dec 21, 2026 · until soon · Europe/Berlin";
    }

    void summariesSayTheTimeTypedAndTheEnd()
    {
        QFETCH(QString, rule);
        QFETCH(QString, dtstart);
        QFETCH(QString, firstRun);
        QFETCH(QString, summary);
        const quorvel::core_client::Schedule schedule{rule.toStdString(), dtstart.toStdString(),
                                                      "Europe/Berlin"};
        const QLocale locale(QLocale::English, QLocale::UnitedStates);
        // The table has no column for a missing value, so an empty string stands for it and is
        // turned into nullopt here; passing it on as a string would test an unreadable first run
        // instead.
        const std::optional<std::string> first =
            firstRun.isEmpty() ? std::nullopt : std::optional(firstRun.toStdString());
        // Spaces inside a time are the locale's own (some write a narrow no-break space).
        QString shown = humanizedSchedule(schedule, locale, QTimeZone(), first);
        shown.replace(QChar(0x202F), QLatin1Char(' '));
        QCOMPARE(shown, summary);
    }

    // With no readable start there is no time of day either, so the " at ..." part disappears and
    // the stored text stands where the date would be.
    void anUnreadableStartIsShownAsStored()
    {
        const quorvel::core_client::Schedule schedule{"FREQ=DAILY", "tomorrow", "UTC"};
        QCOMPARE(humanizedSchedule(schedule),
                 QStringLiteral("Daily \u00B7 starts tomorrow \u00B7 UTC"));
    }

    void generatesTheRule_data()
    {
        QTest::addColumn<ScheduleFrequency>("frequency");
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<QString>("weekday");
        QTest::addColumn<qint64>("monthDay");
        QTest::addColumn<QString>("customRule");
        QTest::addColumn<QString>("rule");
        // Each ready-made frequency writes INTERVAL even when it is 1, and writes just the day
        // field that belongs to it: the weekday and month day given here do not reach a daily
        // rule.
        QTest::newRow("defaults") << ScheduleFrequency::daily << qint64(1) << "MO" << qint64(1)
                                  << ""
                                  << "FREQ=DAILY;INTERVAL=1";
        QTest::newRow("every 2 weeks on Thursday")
            << ScheduleFrequency::weekly << qint64(2) << "TH" << qint64(1) << ""
            << "FREQ=WEEKLY;INTERVAL=2;BYDAY=TH";
        // The weekday is written as held, without a check against the picker's choices; replacing
        // it would change a stored rule that was merely opened and saved.
        QTest::newRow("a day code the picker lacks")
            << ScheduleFrequency::weekly << qint64(1) << "1MO" << qint64(1) << ""
            << "FREQ=WEEKLY;INTERVAL=1;BYDAY=1MO";
        QTest::newRow("monthly on the 31st")
            << ScheduleFrequency::monthly << qint64(1) << "MO" << qint64(31) << ""
            << "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=31";
        // Numbers outside what the steppers offer are not clamped on the way out, so 0 and 45
        // survive.
        QTest::newRow("values beyond the steppers")
            << ScheduleFrequency::monthly << qint64(0) << "MO" << qint64(45) << ""
            << "FREQ=MONTHLY;INTERVAL=0;BYMONTHDAY=45";
        // Trimming has to come before the prefix is removed, or the leading blanks would hide it.
        QTest::newRow("custom trimmed, prefix removed")
            << ScheduleFrequency::custom << qint64(1) << "MO" << qint64(1)
            << "  RRULE:FREQ=YEARLY  "
            << "FREQ=YEARLY";
        QTest::newRow("custom with line breaks")
            << ScheduleFrequency::custom << qint64(1) << "MO" << qint64(1) << "\n\tFREQ=HOURLY\r\n"
            << "FREQ=HOURLY";
        // Once the prefix is gone nothing remains. The empty result matters to saveEnabling, which
        // expects such a form not to be savable.
        QTest::newRow("custom prefix alone")
            << ScheduleFrequency::custom << qint64(1) << "MO" << qint64(1) << "RRULE:"
            << "";
        QTest::newRow("custom otherwise as typed") << ScheduleFrequency::custom << qint64(1) << "MO"
                                                   << qint64(1) << "freq=weekly; byday=mo"
                                                   << "freq=weekly; byday=mo";
    }

    void generatesTheRule()
    {
        QFETCH(ScheduleFrequency, frequency);
        QFETCH(qint64, interval);
        QFETCH(QString, weekday);
        QFETCH(qint64, monthDay);
        QFETCH(QString, customRule);
        QFETCH(QString, rule);
        ScheduledTaskForm form;
        form.frequency = frequency;
        form.interval = interval;
        form.weekday = weekday;
        form.monthDay = monthDay;
        form.customRule = customRule;
        QCOMPARE(form.recurrenceRule(), rule);
    }

    void loadsStoredRules_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<ScheduleFrequency>("frequency");
        QTest::addColumn<qint64>("interval");
        QTest::addColumn<QString>("weekday");
        QTest::addColumn<qint64>("monthDay");
        QTest::addColumn<QString>("customRule");
        QTest::addColumn<QString>("saved");
        // The form starts from weekday "WE", day 9 and custom text "old" to show what a load
        // leaves alone.
        QTest::newRow("several days open as custom")
            << "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH" << ScheduleFrequency::custom << qint64(2)
            << "WE" << qint64(9) << "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH"
            << "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH";
        QTest::newRow("weekly on one day")
            << "FREQ=WEEKLY;INTERVAL=2;BYDAY=TH" << ScheduleFrequency::weekly << qint64(2) << "TH"
            << qint64(9) << "old"
            << "FREQ=WEEKLY;INTERVAL=2;BYDAY=TH";
        // A missing weekday becomes "MO", not the "WE" already in the form, so the result does not
        // depend on what was open before. Saving then writes the day and interval out.
        QTest::newRow("weekly without a day")
            << "FREQ=WEEKLY" << ScheduleFrequency::weekly << qint64(1) << "MO" << qint64(9) << "old"
            << "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO";
        QTest::newRow("a day the picker lacks stays")
            << "FREQ=WEEKLY;BYDAY=1MO" << ScheduleFrequency::weekly << qint64(1) << "1MO"
            << qint64(9) << "old"
            << "FREQ=WEEKLY;INTERVAL=1;BYDAY=1MO";
        QTest::newRow("monthly on the 15th")
            << "FREQ=MONTHLY;BYMONTHDAY=15" << ScheduleFrequency::monthly << qint64(1) << "WE"
            << qint64(15) << "old"
            << "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15";
        QTest::newRow("out-of-range values stay")
            << "FREQ=MONTHLY;INTERVAL=0;BYMONTHDAY=45" << ScheduleFrequency::monthly << qint64(0)
            << "WE" << qint64(45) << "old"
            << "FREQ=MONTHLY;INTERVAL=0;BYMONTHDAY=45";
        // A negative month day is still a single readable number, so it stays in the monthly form
        // and is saved unchanged.
        QTest::newRow("negative month day")
            << "FREQ=MONTHLY;BYMONTHDAY=-1" << ScheduleFrequency::monthly << qint64(1) << "WE"
            << qint64(-1) << "old"
            << "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1";
        // Opened as monthly, this rule would gain a BYMONTHDAY on saving that it never had; as
        // custom text it goes back as it came.
        QTest::newRow("monthly without a day") << "FREQ=MONTHLY" << ScheduleFrequency::custom
                                               << qint64(1) << "WE" << qint64(9) << "FREQ=MONTHLY"
                                               << "FREQ=MONTHLY";
        QTest::newRow("monthly on two days")
            << "FREQ=MONTHLY;BYMONTHDAY=1,15" << ScheduleFrequency::custom << qint64(1) << "WE"
            << qint64(9) << "FREQ=MONTHLY;BYMONTHDAY=1,15"
            << "FREQ=MONTHLY;BYMONTHDAY=1,15";
        // The form has no field for COUNT or UNTIL. Treating the rule as daily would drop the
        // limit on saving and turn five runs into an endless series, so it opens as custom.
        QTest::newRow("a count keeps the rule as written")
            << "FREQ=DAILY;INTERVAL=2;COUNT=5" << ScheduleFrequency::custom << qint64(2) << "WE"
            << qint64(9) << "FREQ=DAILY;INTERVAL=2;COUNT=5"
            << "FREQ=DAILY;INTERVAL=2;COUNT=5";
        QTest::newRow("an end date too")
            << "FREQ=WEEKLY;BYDAY=MO;UNTIL=20270101T000000Z" << ScheduleFrequency::custom
            << qint64(1) << "WE" << qint64(9) << "FREQ=WEEKLY;BYDAY=MO;UNTIL=20270101T000000Z"
            << "FREQ=WEEKLY;BYDAY=MO;UNTIL=20270101T000000Z";
        QTest::newRow("lower case") << "freq=daily" << ScheduleFrequency::custom << qint64(1)
                                    << "WE" << qint64(9) << "freq=daily"
                                    << "freq=daily";
        // Loading keeps the blanks in the custom text; they go when recurrenceRule() builds the
        // text to save.
        QTest::newRow("custom text not trimmed")
            << " FREQ=YEARLY " << ScheduleFrequency::custom << qint64(1) << "WE" << qint64(9)
            << " FREQ=YEARLY "
            << "FREQ=YEARLY";
        // In this row and the two after it, a day part does not belong to the rule's frequency.
        // The ready-made forms would not write it back, so the rule is kept whole as custom text.
        QTest::newRow("weekdays on a daily rule open as custom")
            << "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR" << ScheduleFrequency::custom << qint64(1) << "WE"
            << qint64(9) << "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR"
            << "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR";
        QTest::newRow("a month day on a weekly rule opens as custom")
            << "FREQ=WEEKLY;BYDAY=MO;BYMONTHDAY=1" << ScheduleFrequency::custom << qint64(1) << "WE"
            << qint64(9) << "FREQ=WEEKLY;BYDAY=MO;BYMONTHDAY=1"
            << "FREQ=WEEKLY;BYDAY=MO;BYMONTHDAY=1";
        QTest::newRow("a weekday on a monthly rule opens as custom")
            << "FREQ=MONTHLY;BYMONTHDAY=1;BYDAY=MO" << ScheduleFrequency::custom << qint64(1)
            << "WE" << qint64(9) << "FREQ=MONTHLY;BYMONTHDAY=1;BYDAY=MO"
            << "FREQ=MONTHLY;BYMONTHDAY=1;BYDAY=MO";
        // The reader reports 1 for this interval, and a daily form would save INTERVAL=1 over the
        // text "two". Opening as custom keeps what was stored.
        QTest::newRow("an interval that does not read opens as custom")
            << "FREQ=DAILY;INTERVAL=two" << ScheduleFrequency::custom << qint64(1) << "WE"
            << qint64(9) << "FREQ=DAILY;INTERVAL=two"
            << "FREQ=DAILY;INTERVAL=two";
        // The later BYDAY replaces the earlier one before the choice of form is made, so this
        // counts as one day, Friday, and not as a list.
        QTest::newRow("repeated keys: the last counts")
            << "FREQ=WEEKLY;BYDAY=MO;INTERVAL=4;BYDAY=FR" << ScheduleFrequency::weekly << qint64(4)
            << "FR" << qint64(9) << "old"
            << "FREQ=WEEKLY;INTERVAL=4;BYDAY=FR";
    }

    void loadsStoredRules()
    {
        QFETCH(QString, rule);
        QFETCH(ScheduleFrequency, frequency);
        QFETCH(qint64, interval);
        QFETCH(QString, weekday);
        QFETCH(qint64, monthDay);
        QFETCH(QString, customRule);
        QFETCH(QString, saved);
        ScheduledTaskForm form;
        form.weekday = QStringLiteral("WE");
        form.monthDay = 9;
        form.customRule = QStringLiteral("old");
        form.loadRule(rule);
        QCOMPARE(form.frequency, frequency);
        QCOMPARE(form.interval, interval);
        QCOMPARE(form.weekday, weekday);
        QCOMPARE(form.monthDay, monthDay);
        QCOMPARE(form.customRule, customRule);
        // Loading and then saving without an edit is the round trip that matters most: the result
        // may spell out defaults but must not change when the task runs.
        QCOMPARE(form.recurrenceRule(), saved);
    }

    // Each frequency reads its own fields, and assigning another frequency clears none of them.
    // Month day 20 therefore survives the detour through custom, and the custom text is ignored
    // once monthly is chosen again.
    void valuesOfAnotherFrequencyComeBack()
    {
        ScheduledTaskForm form;
        form.loadRule(QStringLiteral("FREQ=MONTHLY;BYMONTHDAY=20"));
        form.frequency = ScheduleFrequency::custom;
        form.customRule = QStringLiteral("FREQ=YEARLY");
        form.frequency = ScheduleFrequency::monthly;
        QCOMPARE(form.recurrenceRule(), QStringLiteral("FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=20"));
    }

    void saveEnabling_data()
    {
        QTest::addColumn<bool>("hasProfile");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("customRule");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("complete") << true << "Digest"
                                  << "Summarise"
                                  << "" << true;
        QTest::newRow("no profile") << false << "Digest"
                                    << "Summarise"
                                    << "" << false;
        // Blank means nothing left after trimming, so line breaks and tabs count as empty, while
        // the padded title further down still passes.
        QTest::newRow("blank title") << true << "  \n"
                                     << "Summarise"
                                     << "" << false;
        QTest::newRow("blank prompt") << true << "Digest"
                                      << "\t \n"
                                      << "" << false;
        QTest::newRow("padded title") << true << "  Digest "
                                      << "Summarise"
                                      << "" << true;
        // The custom text is not empty as typed, but the rule generated from it is, and that is
        // what must block the save.
        QTest::newRow("custom prefix alone") << true << "Digest"
                                             << "Summarise"
                                             << "RRULE:" << false;
        QTest::newRow("custom blank") << true << "Digest"
                                      << "Summarise"
                                      << "  \n " << false;
        QTest::newRow("custom rule") << true << "Digest"
                                     << "Summarise"
                                     << "FREQ=YEARLY" << true;
    }

    void saveEnabling()
    {
        QFETCH(bool, hasProfile);
        QFETCH(QString, title);
        QFETCH(QString, prompt);
        QFETCH(QString, customRule);
        QFETCH(bool, enabled);
        ScheduledTaskForm form;
        form.title = title;
        form.prompt = prompt;
        // An empty customRule column leaves the form at its initial frequency, so those rows test
        // the profile, title and prompt alone.
        if (!customRule.isEmpty()) {
            form.frequency = ScheduleFrequency::custom;
            form.customRule = customRule;
        }
        QCOMPARE(form.canSave(hasProfile), enabled);
    }

    // Checks that each listed frequency survives the trip through its raw value, and that the list
    // is in the order of the display texts below.
    void frequenciesByRawValueAndDisplayText()
    {
        QStringList shown;
        for (const ScheduleFrequency frequency : scheduleFrequencies) {
            shown.append(displayText(frequency));
            QCOMPARE(scheduleFrequency(rawValue(frequency)), std::optional(frequency));
        }
        QCOMPARE(shown, (QStringList{"Daily", "Weekly", "Monthly", "Custom"}));
        // Display text is not accepted as a raw value; mixing up the two would otherwise go
        // unnoticed when a frequency is looked up.
        QCOMPARE(scheduleFrequency(u"Daily"), std::nullopt);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included here,
// after the full class definition, for its meta-object code to compile and link.
QUORVEL_QTEST_GUILESS_SUITE(RecurrenceRuleTest)
#include "test_recurrence_rule.moc"
