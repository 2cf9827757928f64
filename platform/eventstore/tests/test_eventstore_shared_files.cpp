// Files shared with the owner's other calendar and to-do programs: a save rewrites only what it
// changes and leaves every other line as that program wrote it (one multi-valued CATEGORIES
// line, parameters, escaping, alarms, order), and a program that writes the file while the
// store saves it never loses its write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <libical/ical.h>

#include "foundation/Iso8601.h"
#include "foundation/Text.h"
#include "platform/eventstore/ContentLines.h"
#include "platform/eventstore/IcalSupport.h"
#include "platform/eventstore/IcalWriter.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::at;
using testing::readText;
using testing::StoreHarness;

// A to-do as a terminal to-do list writes it: a date-only due, one CATEGORIES line with two
// values, a language on the summary, an escaped X- value, a folded description and an alarm.
const std::string todoText =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Example//Todo 4.1//EN\r\n"
    "BEGIN:VTODO\r\n"
    "UID:einkauf-1\r\n"
    "DTSTAMP:20270101T100000Z\r\n"
    "CREATED:20270101T100000Z\r\n"
    "LAST-MODIFIED:20270101T100000Z\r\n"
    "SEQUENCE:2\r\n"
    "SUMMARY;LANGUAGE=de:Einkaufen gehen\r\n"
    "CATEGORIES:Einkauf,Wochenmarkt\r\n"
    "RESOURCES:Korb,Tasche\r\n"
    "LOCATION:Marktplatz\r\n"
    "PERCENT-COMPLETE:40\r\n"
    "DUE;VALUE=DATE:20270201\r\n"
    "STATUS:NEEDS-ACTION\r\n"
    "X-EXAMPLE-LIST:a\\, b\r\n"
    "DESCRIPTION;LANGUAGE=de;ALTREP=\"cid:part1@example.org\":Eine lange\r\n"
    "  Beschreibung\\, die das Programm faltet\r\n"
    " \\, weil sie länger ist als fünfundsiebzig Oktette\r\n"
    "BEGIN:VALARM\r\n"
    "ACTION:DISPLAY\r\n"
    "DESCRIPTION:Erinnerung\r\n"
    "TRIGGER;RELATED=START:-PT30M\r\n"
    "END:VALARM\r\n"
    "END:VTODO\r\n"
    "END:VCALENDAR\r\n";

// An event as a calendar program writes it: a zoned time with its VTIMEZONE, categories,
// parameters on the title and an X- property, and an alarm.
const std::string eventText = "BEGIN:VCALENDAR\r\n"
                              "VERSION:2.0\r\n"
                              "PRODID:-//Example//Calendar 2.3//EN\r\n"
                              "BEGIN:VTIMEZONE\r\n"
                              "TZID:Europe/Berlin\r\n"
                              "BEGIN:STANDARD\r\n"
                              "DTSTART:19701025T030000\r\n"
                              "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
                              "TZOFFSETFROM:+0200\r\n"
                              "TZOFFSETTO:+0100\r\n"
                              "END:STANDARD\r\n"
                              "BEGIN:DAYLIGHT\r\n"
                              "DTSTART:19700329T020000\r\n"
                              "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
                              "TZOFFSETFROM:+0100\r\n"
                              "TZOFFSETTO:+0200\r\n"
                              "END:DAYLIGHT\r\n"
                              "END:VTIMEZONE\r\n"
                              "BEGIN:VEVENT\r\n"
                              "UID:chor-7\r\n"
                              "DTSTAMP:20270101T100000Z\r\n"
                              "DTSTART;TZID=Europe/Berlin;X-ORIGIN=desk:20270301T190000\r\n"
                              "DURATION:PT2H\r\n"
                              "SUMMARY;LANGUAGE=de:Chorprobe\r\n"
                              "LOCATION;LANGUAGE=de:Gemeindesaal\\, hinten\r\n"
                              "CATEGORIES:Musik,Verein\r\n"
                              "X-EXAMPLE-TAGS;X-KIND=list:a\\, b\\;c\r\n"
                              "BEGIN:VALARM\r\n"
                              "ACTION:DISPLAY\r\n"
                              "DESCRIPTION:Chorprobe\r\n"
                              "TRIGGER:-PT1H\r\n"
                              "END:VALARM\r\n"
                              "END:VEVENT\r\n"
                              "END:VCALENDAR\r\n";

// The logical lines of a file as written (folds kept), split independently of the store.
std::vector<std::string> logicalLines(const std::string& text)
{
    // Splitting happens at CR LF alone, so text with bare line feeds would come back as one single
    // line; callers convert such text first. A last line without a line end still counts: end
    // becomes the text's size, and position then lies past it, which ends the loop.
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        auto end = text.find("\r\n", position);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string physical = text.substr(position, end - position);
        position = end + 2;
        // A physical line that starts with a blank or a tab continues the one before it. It is
        // joined with its CR LF and leading blank still in place, so comparing two logical lines
        // also compares where they were folded. At the very start of the text there is nothing to
        // continue, and such a line stands on its own.
        if (!lines.empty() && !physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
            lines.back() += "\r\n" + physical;
        } else {
            lines.push_back(std::move(physical));
        }
    }
    return lines;
}

// The name ends at the first semicolon or colon, so parameters never become part of it. A line
// with neither, such as "DTEND 20270301T210000", comes back whole because substr runs to the end
// when nothing is found, and then it equals no property name.
std::string propertyName(const std::string& line)
{
    return line.substr(0, line.find_first_of(";:"));
}

// Property names are case-insensitive; some programs write them in lower case.
std::string upperCased(std::string text)
{
    // Only the ASCII letters are mapped, without a locale, so the bytes of multi-byte UTF-8
    // characters pass through unchanged.
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The lines of `before` outside the item's changed properties must appear in `after`,
// byte for byte and in the same order; returns the first that does not.
std::optional<std::string> firstLineNotKept(const std::string& before, const std::string& after,
                                            const std::set<std::string>& changed)
{
    // This is a test for an ordered subsequence: lines may be added in `after`, but those of
    // `before` must turn up there in their old order. An extra or doubled line is therefore not
    // noticed here, which is why the tests also pin properties such as SEQUENCE with exact lists.
    // The iterator below points into this vector, so it has to be a named local.
    const auto written = logicalLines(after);
    auto next = written.begin();
    bool inAlarm = false;
    for (const auto& line : logicalLines(before)) {
        // The flag goes up on BEGIN:VALARM and down on END:VALARM itself. While it is up the set
        // of changed names is not consulted, so an edit of the notes may replace the item's
        // DESCRIPTION but must still keep the alarm's "DESCRIPTION:Erinnerung". The markers are
        // compared exactly, in upper case.
        inAlarm = inAlarm ? line != "END:VALARM" : line == "BEGIN:VALARM";
        // The names in `changed` must be given in upper case, because the line's own name is
        // upper-cased before the lookup. A line passed over here may be rewritten, moved or gone;
        // checking what became of it is left to the caller.
        if (!inAlarm && changed.count(upperCased(propertyName(line))) != 0) {
            continue;
        }
        // The search starts at the first line not yet matched, not at the beginning. A line that
        // moved ahead of an earlier one is thus reported as not kept.
        next = std::find(next, written.end(), line);
        if (next == written.end()) {
            return line;
        }
        // Stepping past the match means that two equal lines in `before` need two equal lines in
        // `after`.
        ++next;
    }
    return std::nullopt;
}

// The lines of one property, whatever the case of their names.
std::vector<std::string> linesNamedAnyCase(const std::string& text, const std::string& name)
{
    // The name to look for must be in upper case; the lines come back as written, so a caller can
    // still tell "status:completed" from "STATUS:COMPLETED".
    std::vector<std::string> found;
    for (const auto& line : logicalLines(text)) {
        if (upperCased(propertyName(line)) == name) {
            found.push_back(line);
        }
    }
    return found;
}

std::string withCrLf(std::string text)
{
    // CR LF is first reduced to LF, so the second pass meets one kind of line end and a text that
    // already had CR LF, wholly or in part, does not get its CR doubled.
    for (auto found = text.find("\r\n"); found != std::string::npos; found = text.find("\r\n")) {
        text.erase(found, 1);
    }
    // After the insertion the line feed sits at found + 1, so the search resumes at found + 2.
    // Resuming any earlier would find the same line feed again and never end.
    for (auto found = text.find('\n'); found != std::string::npos;
         found = text.find('\n', found + 2)) {
        text.insert(found, 1, '\r');
    }
    return text;
}

std::vector<std::string> linesNamed(const std::string& text, const std::string& name)
{
    std::vector<std::string> found;
    for (const auto& line : logicalLines(text)) {
        if (propertyName(line) == name) {
            found.push_back(line);
        }
    }
    return found;
}

// Every line ends with `lineEnd` (CR LF unless the file had its own) and no physical line the
// store wrote is longer than 75 octets.
void expectWellFormed(const std::string& text, std::string_view lineEnd = "\r\n")
{
    // The ASSERT macros in this helper return from the helper, not from the test that called it,
    // so a test goes on after a failure here and reports its other differences as well.
    EXPECT_TRUE(text.ends_with(lineEnd));
    std::size_t position = 0;
    while (position < text.size()) {
        const auto end = text.find(lineEnd, position);
        ASSERT_NE(end, std::string::npos);
        // Two line ends in a row would make an empty line, which a calendar file must not contain.
        ASSERT_GT(end, position);
        const std::string_view line = std::string_view(text).substr(position, end - position);
        // Searching for the expected line end leaves a stray CR or LF of another kind inside the
        // line. With "\n" expected, one line written with CR LF is caught here by its leftover CR.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << line;
        // The limit counts octets without the line end, so a character such as ä counts as two and
        // the leading blank of a folded line counts as one.
        EXPECT_LE(line.size(), 75u) << line;
        position = end + lineEnd.size();
    }
    // Besides the line rules, the text has to parse as one calendar. Line ends are normalised
    // first so that this step says something about the content and not about the line ends, which
    // were checked above. If the text held several top-level components, libical would wrap them
    // in a root of another kind, and the check for VCALENDAR would fail.
    const std::string crLf = ContentLines::withCrLfLineEnds(text);
    icalcomponent* parsed = icalparser_parse_string(crLf.c_str());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(icalcomponent_isa(parsed), ICAL_VCALENDAR_COMPONENT);
    // The parser hands the component tree over to the caller, who has to free it.
    icalcomponent_free(parsed);
}

class SharedFiles : public ::testing::Test
{
protected:
    // With the clock pinned, the stamps a save writes are known in advance:
    // DTSTAMP:20270115T120000Z and, for a completion, COMPLETED:20270115T120000Z. The moment lies
    // after the stamps in the fixtures, which are from 1 January 2027 and 2 January 2027, so an
    // old stamp cannot pass for a new one.
    SharedFiles() { harness.setNow(at("2027-01-15T12:00:00Z")); }

    EventStore& store() { return harness.store(); }

    // The one occurrence of eventText's rehearsal on its day, read whole: nothing of the
    // calendar unreadable, and its title and length as written.
    std::shared_ptr<const Event> rehearsalOnItsDay()
    {
        // The rehearsal starts at 19:00 in Berlin, which is 18:00 UTC in winter, and so falls
        // within this UTC day.
        auto occurrences = store().occurrences({"local/calendar"}, at("2027-03-01T00:00:00Z"),
                                               at("2027-03-02T00:00:00Z"), CancellationToken());
        // The ASSERT macros need a function without a return value, so failures are recorded
        // without stopping and a null pointer tells the caller to stop. Callers must check the
        // result before using it.
        EXPECT_TRUE(occurrences);
        if (!occurrences || occurrences->occurrences.size() != 1) {
            ADD_FAILURE() << "not one occurrence";
            return nullptr;
        }
        const auto& occurrence = occurrences->occurrences[0];
        EXPECT_EQ(occurrences->unreadableItems, 0u);
        EXPECT_EQ(occurrence.event->title, "Chorprobe");
        // The file gives no end, only DURATION:PT2H, so this also proves that the duration was
        // read.
        EXPECT_EQ(occurrence.end.instant - occurrence.start.instant, std::chrono::hours(2));
        return occurrence.event;
    }

    StoreHarness harness;
};

TEST_F(SharedFiles, AReminderEditRewritesOnlyWhatItChanges)
{
    const struct
    {
        const char* name;
        std::function<void(Reminder&)> edit;
        std::set<std::string> changed; // besides DTSTAMP, LAST-MODIFIED and SEQUENCE
        // These are complete logical lines, parameters included, so a lost LANGUAGE or a wrongly
        // escaped comma fails the row.
        std::vector<std::string> expected;
    } rows[] = {
        {"completed",
         [](Reminder& r) { r.completed = true; },
         {"STATUS", "COMPLETED", "PERCENT-COMPLETE"},
         {"STATUS:COMPLETED", "COMPLETED:20270115T120000Z", "PERCENT-COMPLETE:100"}},
        {"renamed: the title keeps its language",
         [](Reminder& r) { r.title = "Zum Markt, heute"; },
         {"SUMMARY"},
         {"SUMMARY;LANGUAGE=de:Zum Markt\\, heute"}},
        {"notes changed: the language stays, the alternate text of the old notes goes",
         [](Reminder& r) { r.notes = "Kurz"; },
         {"DESCRIPTION"},
         {"DESCRIPTION;LANGUAGE=de:Kurz"}},
        {"due moved to a zoned time",
         [&](Reminder& r) {
             // Berlin is one hour ahead of UTC in February, so 08:00Z is written as 090000. The
             // kind of the value changes as well: VALUE=DATE has to go from the line when TZID
             // arrives, since a DUE marked as a date cannot carry a time.
             r.due = store().zonedTime(at("2027-02-02T08:00:00Z"), "Europe/Berlin").value();
         },
         {"DUE"},
         {"DUE;TZID=Europe/Berlin:20270202T090000"}},
        {"due moved to another day",
         [&](Reminder& r) {
             // A date replaced by another date keeps VALUE=DATE; without it the eight digits would
             // be read as a malformed date-time, which is the default type of DUE.
             r.due = store()
                         .date({std::chrono::year(2027), std::chrono::March, std::chrono::day(3)})
                         .value();
         },
         {"DUE"},
         {"DUE;VALUE=DATE:20270303"}},
        {"priority set", [](Reminder& r) { r.priority = 1; }, {"PRIORITY"}, {"PRIORITY:1"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Writing the file anew puts back the original text over what the row before saved.
        const auto path = harness.put("reminders", "einkauf-1.ics", todoText);
        auto reminder = store().reminder("local/reminders/einkauf-1.ics");
        ASSERT_TRUE(reminder) << reminder.error().message;
        // The edit is made on the object just read, so every other field goes back to the store
        // with the value it was read with.
        row.edit(*reminder);
        const auto saved = store().saveReminder(*reminder);
        ASSERT_TRUE(saved) << saved.error().message;

        const std::string text = readText(path);
        expectWellFormed(text);
        std::set<std::string> changed = row.changed;
        // A save that changes something also renews these three, whatever was edited, so they are
        // allowed to differ in each row and are checked by value further down.
        changed.insert({"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"});
        EXPECT_EQ(firstLineNotKept(todoText, text, changed), std::nullopt) << text;
        EXPECT_THAT(linesNamed(text, "CATEGORIES"),
                    ::testing::ElementsAre("CATEGORIES:Einkauf,Wochenmarkt"));
        EXPECT_THAT(linesNamed(text, "RESOURCES"), ::testing::ElementsAre("RESOURCES:Korb,Tasche"));
        EXPECT_THAT(linesNamed(text, "X-EXAMPLE-LIST"),
                    ::testing::ElementsAre("X-EXAMPLE-LIST:a\\, b"));
        // The file had SEQUENCE:2, so one save gives 3, and the exact list makes sure that the old
        // line was replaced and no second one was added.
        EXPECT_THAT(linesNamed(text, "SEQUENCE"), ::testing::ElementsAre("SEQUENCE:3"));
        EXPECT_THAT(linesNamed(text, "DTSTAMP"),
                    ::testing::ElementsAre("DTSTAMP:20270115T120000Z"));
        for (const auto& line : row.expected) {
            EXPECT_THAT(logicalLines(text), ::testing::Contains(line)) << text;
        }

        // Read back by a fresh store, the edit is there and nothing else moved.
        harness.reopen();
        const auto reread = harness.store().reminder("local/reminders/einkauf-1.ics");
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(reread->title, saved->title);
        EXPECT_EQ(reread->notes, saved->notes);
        EXPECT_EQ(reread->completed, saved->completed);
        // None of the rows removes the due, so it must be there in each of them; the check also
        // guards the dereference that follows.
        ASSERT_TRUE(reread->due);
        EXPECT_EQ(reread->due->instant, saved->due->instant);
        EXPECT_EQ(reread->priority, saved->priority);
    }
}

// Follows the same pattern as the reminder test, with the harder case that an event's end may
// stand in the file as a DURATION: when the times change, the store writes a DTEND and the
// DURATION must disappear, as an event may not have both.
TEST_F(SharedFiles, AnEventEditRewritesOnlyWhatItChanges)
{
    const struct
    {
        const char* name;
        std::function<void(Event&)> edit;
        std::set<std::string> changed;
        std::vector<std::string> expected;
    } rows[] = {
        {"renamed: the title keeps its language",
         [](Event& e) { e.title = "Chorprobe (Generalprobe)"; },
         {"SUMMARY"},
         {"SUMMARY;LANGUAGE=de:Chorprobe (Generalprobe)"}},
        {"moved within its zone: the end replaces the duration where it stood",
         [&](Event& e) {
             // Still winter time in Berlin, so 17:00Z and 19:30Z become 180000 and 203000. The
             // foreign parameter X-ORIGIN stays on DTSTART, while the new DTEND line takes no
             // parameters from the DURATION it replaces.
             e.start = store().zonedTime(at("2027-03-02T17:00:00Z"), "Europe/Berlin").value();
             e.end = store().zonedTime(at("2027-03-02T19:30:00Z"), "Europe/Berlin").value();
         },
         {"DTSTART", "DURATION", "DTEND"},
         {"DTSTART;TZID=Europe/Berlin;X-ORIGIN=desk:20270302T180000",
          "DTEND;TZID=Europe/Berlin:20270302T203000"}},
        {"made all-day: the zone no longer holds",
         [&](Event& e) {
             // The end of an all-day event is the first day after it, so 4 March alone is written
             // as DTSTART 20270304 and DTEND 20270305. TZID has to go because a date has no zone;
             // X-ORIGIN stays.
             e.start = store()
                           .date({std::chrono::year(2027), std::chrono::March, std::chrono::day(4)})
                           .value();
             e.end = store()
                         .date({std::chrono::year(2027), std::chrono::March, std::chrono::day(5)})
                         .value();
         },
         {"DTSTART", "DURATION", "DTEND"},
         {"DTSTART;X-ORIGIN=desk;VALUE=DATE:20270304", "DTEND;VALUE=DATE:20270305"}},
        {"location cleared", [](Event& e) { e.location.reset(); }, {"LOCATION"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = harness.put("calendar", "chor-7.ics", eventText);
        auto event = store().event("local/calendar/chor-7.ics");
        ASSERT_TRUE(event) << event.error().message;
        row.edit(*event);
        const auto saved = store().saveEvent(*event);
        ASSERT_TRUE(saved) << saved.error().message;

        const std::string text = readText(path);
        expectWellFormed(text);
        std::set<std::string> changed = row.changed;
        // eventText has neither LAST-MODIFIED nor SEQUENCE. Naming them does no harm, since the
        // comparison accepts added lines anyway and these names only excuse lines that were there
        // before.
        changed.insert({"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"});
        EXPECT_EQ(firstLineNotKept(eventText, text, changed), std::nullopt) << text;
        EXPECT_THAT(linesNamed(text, "CATEGORIES"),
                    ::testing::ElementsAre("CATEGORIES:Musik,Verein"));
        EXPECT_THAT(linesNamed(text, "X-EXAMPLE-TAGS"),
                    ::testing::ElementsAre("X-EXAMPLE-TAGS;X-KIND=list:a\\, b\\;c"));
        // The six are VCALENDAR, VTIMEZONE, STANDARD, DAYLIGHT, VEVENT and VALARM. The count also
        // holds for the all-day row, so the zone definition is not removed when the event stops
        // using it.
        EXPECT_EQ(linesNamed(text, "BEGIN").size(), 6u) << "no second VTIMEZONE";
        for (const auto& line : row.expected) {
            EXPECT_THAT(logicalLines(text), ::testing::Contains(line)) << text;
        }
        // The comparison above merely excuses a missing DURATION line; here its absence is
        // required, in the rows that replace it by DTEND.
        if (row.changed.count("DURATION") != 0) {
            EXPECT_THAT(linesNamed(text, "DURATION"), ::testing::IsEmpty());
        }
        // A cleared field must take its whole line with it, not leave an empty LOCATION behind.
        if (!saved->location) {
            EXPECT_THAT(linesNamed(text, "LOCATION"), ::testing::IsEmpty());
        }

        harness.reopen();
        const auto reread = harness.store().event("local/calendar/chor-7.ics");
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(reread->title, saved->title);
        EXPECT_EQ(reread->location, saved->location);
        EXPECT_EQ(reread->start.instant, saved->start.instant);
        EXPECT_EQ(reread->end.instant, saved->end.instant);
        EXPECT_EQ(reread->isAllDay(), saved->isAllDay());
    }
}

// The only zone information in the result must come from the store: the file starts without a
// VTIMEZONE, and a TZID on DUE needs a definition in the same file. It has to stand before the
// to-do and use the file's bare line feeds like the rest.
TEST_F(SharedFiles, AZoneTheFileLacksIsAddedBeforeTheItemInTheFilesOwnLineEnds)
{
    // Written with bare line feeds, as some programs do, with a floating due.
    std::string text = todoText;
    for (auto found = text.find("\r\n"); found != std::string::npos; found = text.find("\r\n")) {
        text.erase(found, 1);
    }
    // The 23 octets replaced are exactly "DUE;VALUE=DATE:20270201". The result is a floating time,
    // one with neither a zone nor a Z.
    text.replace(text.find("DUE;VALUE=DATE:20270201"), 23, "DUE:20270201T090000");
    const auto path = harness.put("reminders", "einkauf-1.ics", text);
    auto reminder = store().reminder("local/reminders/einkauf-1.ics");
    ASSERT_TRUE(reminder);
    // 14:00Z is 09:00 in New York in February, so the digits come out the same as those of the
    // floating due. What tells the two lines apart is the TZID alone.
    reminder->due = store().zonedTime(at("2027-02-01T14:00:00Z"), "America/New_York").value();
    ASSERT_TRUE(store().saveReminder(*reminder));

    const std::string written = readText(path);
    // Expecting "\n" makes the check fail if the added zone lines were written with CR LF.
    expectWellFormed(written, "\n");
    // logicalLines knows CR LF only, so the text is converted before it is split.
    const auto lines = logicalLines(ContentLines::withCrLfLineEnds(written));
    const auto zone = std::find(lines.begin(), lines.end(), "TZID:America/New_York");
    const auto todo = std::find(lines.begin(), lines.end(), "BEGIN:VTODO");
    ASSERT_NE(zone, lines.end()) << written;
    EXPECT_LT(zone, todo);
    EXPECT_THAT(lines, ::testing::Contains("DUE;TZID=America/New_York:20270201T090000"));
    EXPECT_EQ(firstLineNotKept(todoText, ContentLines::withCrLfLineEnds(written),
                               {"DUE", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}),
              std::nullopt);

    harness.reopen();
    const auto reread = harness.store().reminder("local/reminders/einkauf-1.ics");
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->due->instant, at("2027-02-01T14:00:00Z"));
}

TEST_F(SharedFiles, ADateOnlyDueAndAFullPercentageAreReadAsWritten)
{
    harness.put("reminders", "einkauf-1.ics", todoText);
    const auto dated = store().reminder("local/reminders/einkauf-1.ics");
    ASSERT_TRUE(dated);
    ASSERT_TRUE(dated->due);
    // A date must stay a date when read. Turned into midnight of some zone, it could fall on the
    // neighbouring day elsewhere.
    EXPECT_TRUE(dated->due->isDate());
    EXPECT_EQ(dated->due->date,
              std::chrono::year_month_day(std::chrono::year(2027), std::chrono::February,
                                          std::chrono::day(1)));
    // 40 per cent with STATUS:NEEDS-ACTION is still open; a percentage counts as done only when it
    // is full.
    EXPECT_FALSE(dated->completed);

    // A program that marks a to-do done only by its percentage.
    std::string done = todoText;
    // Without the STATUS line, and with no COMPLETED line in the fixture either, the percentage is
    // the one thing left that can say the to-do is done. The 21 octets are the line with its CR
    // LF.
    done.erase(done.find("STATUS:NEEDS-ACTION\r\n"), 21);
    done.replace(done.find("PERCENT-COMPLETE:40"), 19, "PERCENT-COMPLETE:100");
    harness.put("reminders", "erledigt.ics", done);
    const auto finished = store().reminder("local/reminders/erledigt.ics");
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->completed);
}

// Once single dates of a series have their own VEVENT, a change to the series would have to fit
// them too. The store refuses with an error code of its own and must not have touched the file by
// then.
TEST_F(SharedFiles, AFileWithOverridesIsLeftAsItIs)
{
    std::string text = eventText;
    const std::string override = "BEGIN:VEVENT\r\n"
                                 "UID:chor-7\r\n"
                                 "DTSTAMP:20270101T100000Z\r\n"
                                 "RECURRENCE-ID;TZID=Europe/Berlin:20270308T190000\r\n"
                                 "DTSTART;TZID=Europe/Berlin:20270308T200000\r\n"
                                 "DURATION:PT2H\r\n"
                                 "SUMMARY:Chorprobe (später)\r\n"
                                 "END:VEVENT\r\n";
    text.insert(text.find("END:VCALENDAR"), override);
    // The first DURATION:PT2H belongs to the series, as the override was put in after it, so the
    // rule lands in the right event. It gives 1, 8, 15 and 22 March, and the override moves the
    // one on 8 March from 19:00 to 20:00.
    text.insert(text.find("DURATION:PT2H"), "RRULE:FREQ=WEEKLY;COUNT=4\r\n");
    const auto path = harness.put("calendar", "chor-7.ics", text);
    auto event = store().event("local/calendar/chor-7.ics");
    ASSERT_TRUE(event);
    event->title = "Anders";
    const auto saved = store().saveEvent(*event);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "recurring_item");
    // The comparison is of the whole file, so not even a stamp may have been renewed before the
    // refusal.
    EXPECT_EQ(readText(path), text);
}

// The override stands first on purpose: taking the first VEVENT would edit the wrong one. The
// series has no SUMMARY of its own, while its alarm and the override both do, so a careless search
// would find one of those.
TEST(ContentLines, TheSeriesIsChosenOverItsOverridesAndAlarmsAreNotTouched)
{
    const std::string text = "BEGIN:VCALENDAR\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:x\r\n"
                             "RECURRENCE-ID:20270308T190000Z\r\n"
                             "SUMMARY:Override\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:x\r\n"
                             "BEGIN:VALARM\r\n"
                             "SUMMARY:Alarm\r\n"
                             "END:VALARM\r\n"
                             "END:VEVENT\r\n"
                             "END:VCALENDAR\r\n";
    ContentLines lines = ContentLines::parse(text);
    ASSERT_TRUE(lines.selectItem("VEVENT"));
    // Null means that the chosen item itself has no such line. The alarm's SUMMARY lies within the
    // item but belongs to the nested component and does not count.
    EXPECT_EQ(lines.property("SUMMARY"), nullptr);
    // Setting a property that is missing adds it. The new line goes after the item's last own
    // property and before its first nested component, as the expectation below shows; inside or
    // after the alarm it would belong to something else or stand out of place.
    lines.set("SUMMARY", {"SUMMARY:Series"});
    const std::string written = lines.text();
    EXPECT_THAT(written, ::testing::HasSubstr("SUMMARY:Override\r\n"));
    EXPECT_THAT(written, ::testing::HasSubstr(
                             "UID:x\r\nSUMMARY:Series\r\nBEGIN:VALARM\r\nSUMMARY:Alarm\r\n"));
    // Selecting a kind the file does not hold reports false, which callers have to check before
    // they edit.
    EXPECT_FALSE(ContentLines::parse(text).selectItem("VTODO"));
}

TEST(ContentLines, ParametersAreKeptAsWrittenAndLongLinesFoldWholeCharacters)
{
    // A semicolon or colon within quotes is part of the parameter's value. The parameters end at
    // the first colon outside quotes, so the "y" after the semicolon in the value is not mistaken
    // for a parameter.
    EXPECT_THAT(ContentLines::parameters("DESCRIPTION;LANGUAGE=de;ALTREP=\"cid:a;b\":x;y:z"),
                ::testing::ElementsAre("LANGUAGE=de", "ALTREP=\"cid:a;b\""));
    const ContentLines::Line original{"", "summary;Language=de;X-A=1:old", "SUMMARY", {}};
    // The rebuilt line takes the property name as passed in, keeps the remaining parameters in
    // their own spelling, leaves out those named in the first list and appends those of the
    // second. Here X-A goes, Language stays and X-B=2 comes last.
    EXPECT_EQ(ContentLines::line("SUMMARY", &original, {"X-A"}, {"X-B=2"}, "new"),
              "SUMMARY;Language=de;X-B=2:new");

    // The name with its colon takes 8 octets and the a's take 66, so 74 are used when the first ä
    // arrives with its two. Cutting at octet 75 would split it; the fold has to come one octet
    // early.
    const std::string longText =
        "SUMMARY:" + std::string(66, 'a') + "äöüäöü" + std::string(80, 'b');
    const std::string folded = ContentLines::fold(longText);
    std::string unfolded;
    std::size_t position = 0;
    // Undoes the folding by hand: each physical line after the first loses its one leading blank,
    // which is what a reader removes. The blank counts towards the 75 octets.
    while (position <= folded.size()) {
        auto end = folded.find("\r\n", position);
        const std::string physical =
            folded.substr(position, end == std::string::npos ? std::string::npos : end - position);
        EXPECT_LE(physical.size(), 75u);
        // Each piece must be valid UTF-8 by itself, which fails when a fold separates the two
        // octets of a character.
        EXPECT_TRUE(foundation::isValidUtf8(position == 0 ? physical : physical.substr(1)));
        unfolded += position == 0 ? physical : physical.substr(1);
        if (end == std::string::npos) {
            break;
        }
        position = end + 2;
    }
    // Joining the pieces must give back the very same text, so folding neither drops nor adds an
    // octet.
    EXPECT_EQ(unfolded, longText);
}

// A to-do in the plain shape the rows below vary.
const std::string plainTodo = "BEGIN:VCALENDAR\r\n"
                              "VERSION:2.0\r\n"
                              "PRODID:-//Example//Todo 4.1//EN\r\n"
                              "BEGIN:VTODO\r\n"
                              "UID:markt-1\r\n"
                              "DTSTAMP:20270101T100000Z\r\n"
                              "SEQUENCE:1\r\n"
                              "SUMMARY;LANGUAGE=de:Einkaufen gehen\r\n"
                              "DESCRIPTION:Für die Woche\r\n"
                              "STATUS:NEEDS-ACTION\r\n"
                              "END:VTODO\r\n"
                              "END:VCALENDAR\r\n";

// The counterpart of withCrLf: each CR that stands before an LF is removed, and a CR standing
// alone would stay.
std::string withLf(std::string text)
{
    for (auto found = text.find("\r\n"); found != std::string::npos; found = text.find("\r\n")) {
        text.erase(found, 1);
    }
    return text;
}

// Replaces the first match only. A text that is not found fails the test, because a row would
// otherwise run on the unvaried file and pass without testing its shape.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto found = text.find(from);
    EXPECT_NE(found, std::string::npos) << from;
    // After the failed expectation the function still runs on, and std::string::replace throws
    // when given npos as its position.
    if (found != std::string::npos) {
        text.replace(found, from.size(), to);
    }
    return text;
}

// Shapes that other programs give their files, each read with the right text and edited in
// place: the title changes, every other line stays as that program wrote it (in its own line
// ends, and without a byte order mark).
TEST_F(SharedFiles, FilesInTheShapesOtherProgramsWriteAreEditedInPlace)
{
    const struct
    {
        const char* name;
        std::string text;
        std::string title; // the title line written
        // Most rows use CR LF, so only the one with bare line feeds names its line end.
        std::string lineEnd = "\r\n";
    } rows[] = {
        {"a byte order mark first", "\xEF\xBB\xBF" + plainTodo,
         "SUMMARY;LANGUAGE=de:Zum Markt\\, heute"},
        {"a fold inside a character",
         replaced(plainTodo, "DESCRIPTION:Für die Woche", "DESCRIPTION:F\xC3\r\n \xBCr die Woche"),
         "SUMMARY;LANGUAGE=de:Zum Markt\\, heute"},
        {"bare line feeds", withLf(plainTodo), "SUMMARY;LANGUAGE=de:Zum Markt\\, heute", "\n"},
        {"blanks after BEGIN and END",
         replaced(replaced(plainTodo, "BEGIN:VTODO\r\n", "BEGIN:VTODO \r\n"), "END:VTODO\r\n",
                  "END:VTODO\t\r\n"),
         "SUMMARY;LANGUAGE=de:Zum Markt\\, heute"},
        {"lower-case names",
         "begin:vcalendar\r\nversion:2.0\r\nprodid:-//Example//Todo 4.1//EN\r\nbegin:vtodo\r\n"
         "uid:markt-1\r\ndtstamp:20270101T100000Z\r\nsequence:1\r\n"
         "summary;language=de:Einkaufen gehen\r\ndescription:Für die Woche\r\n"
         "status:needs-action\r\nend:vtodo\r\nend:vcalendar\r\n",
         "SUMMARY;language=de:Zum Markt\\, heute"},
        {"quoted parameter values holding : ; ,",
         replaced(plainTodo, "STATUS:",
                  "ATTENDEE;CN=\"Doe, Jane: Chair; Board\";ROLE=CHAIR:mailto:jane@example.org\r\n"
                  "X-EXAMPLE-NOTE;X-WHERE=\"a:b;c,d\":v\r\nSTATUS:"),
         "SUMMARY;LANGUAGE=de:Zum Markt\\, heute"},
        {"a long line left unfolded",
         replaced(plainTodo, "STATUS:", "COMMENT:" + std::string(300, 'x') + "\r\nSTATUS:"),
         "SUMMARY;LANGUAGE=de:Zum Markt\\, heute"},
        {"categories over two lines, one with an escaped comma",
         replaced(plainTodo, "STATUS:",
                  "CATEGORIES:Markt\\,Stand,Obst\r\nCATEGORIES:Gemüse\r\nRESOURCES:Korb,Tasche\r\n"
                  "STATUS:"),
         "SUMMARY;LANGUAGE=de:Zum Markt\\, heute"},
    };
    // Every row holds the same to-do with the same title and notes, so the expected values are
    // shared; what differs is how the file spells them.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = harness.put("reminders", "markt-1.ics", row.text);
        auto reminder = store().reminder("local/reminders/markt-1.ics");
        ASSERT_TRUE(reminder) << reminder.error().message;
        EXPECT_EQ(reminder->title, "Einkaufen gehen");
        // In the row with a fold inside the ü, its two octets stand on different physical lines.
        // The text comes out right only if the lines are joined as octets before they are read as
        // UTF-8.
        EXPECT_EQ(reminder->notes, "Für die Woche");
        reminder->title = "Zum Markt, heute";
        const auto saved = store().saveReminder(*reminder);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(saved->title, "Zum Markt, heute");

        const std::string written = readText(path);
        // Requiring the file to begin with this line shows that the byte order mark is gone after
        // the save and that the first line still has its own line end.
        EXPECT_TRUE(written.starts_with("BEGIN:VCALENDAR" + row.lineEnd) ||
                    written.starts_with("begin:vcalendar" + row.lineEnd))
            << written;
        const std::string text = ContentLines::withCrLfLineEnds(written);
        // Converting to CR LF and back must reproduce the file, which holds only when all its line
        // ends are of the one kind the row expects. A single line written with the other kind
        // would show up as a difference.
        EXPECT_EQ(row.lineEnd == "\r\n" ? text : withLf(text), written);
        // There must be one title line, not a new one beside the old. The lower-case row shows
        // what is rewritten and what is not: the name becomes SUMMARY, while the parameter stays
        // "language=de" as that program spelled it.
        EXPECT_THAT(linesNamedAnyCase(text, "SUMMARY"), ::testing::ElementsAre(row.title)) << text;
        EXPECT_THAT(linesNamedAnyCase(text, "SEQUENCE"), ::testing::ElementsAre("SEQUENCE:2"));
        // The original is brought into the shape of the converted result before the comparison:
        // the three octets of the byte order mark are cut off and the line ends become CR LF.
        // Otherwise its first line, or all of them, would count as not kept.
        const std::string before =
            withCrLf(row.text.starts_with("\xEF\xBB\xBF") ? row.text.substr(3) : row.text);
        EXPECT_EQ(
            firstLineNotKept(before, text, {"SUMMARY", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}),
            std::nullopt)
            << text;

        harness.reopen();
        const auto reread = harness.store().reminder("local/reminders/markt-1.ics");
        ASSERT_TRUE(reread) << reread.error().message;
        EXPECT_EQ(reread->title, "Zum Markt, heute");
        EXPECT_EQ(reread->notes, "Für die Woche");
    }
}

// A to-do program shows a to-do by STATUS, COMPLETED and PERCENT-COMPLETE together: completing
// and reopening leave them agreeing, whichever of them the file had.
TEST_F(SharedFiles, CompletingAndReopeningKeepStatusDateAndPercentageInAgreement)
{
    // STATUS and COMPLETED must each occur exactly once. A percentage is optional, as a file that
    // had none need not gain one, but one that is there must say 100.
    const auto done = [](const std::string& text) {
        EXPECT_THAT(linesNamedAnyCase(text, "STATUS"), ::testing::ElementsAre("STATUS:COMPLETED"));
        EXPECT_THAT(linesNamedAnyCase(text, "COMPLETED"),
                    ::testing::ElementsAre("COMPLETED:20270115T120000Z"));
        for (const auto& line : linesNamedAnyCase(text, "PERCENT-COMPLETE")) {
            EXPECT_EQ(line, "PERCENT-COMPLETE:100");
        }
    };
    // A reopened to-do must not keep 100 per cent, because a full percentage alone is read as done
    // and would complete it again on the next read. The date of completion has to go for the same
    // reason of agreement.
    const auto open = [](const std::string& text) {
        EXPECT_THAT(linesNamedAnyCase(text, "STATUS"),
                    ::testing::ElementsAre("STATUS:NEEDS-ACTION"));
        EXPECT_THAT(linesNamedAnyCase(text, "COMPLETED"), ::testing::IsEmpty());
        for (const auto& line : linesNamedAnyCase(text, "PERCENT-COMPLETE")) {
            EXPECT_NE(line, "PERCENT-COMPLETE:100");
        }
    };
    const struct
    {
        const char* name;
        std::string text;
        // The state the store should read from the file before anything is changed.
        bool completed;
    } rows[] = {
        {"in progress at half",
         replaced(plainTodo, "STATUS:NEEDS-ACTION", "STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:50"),
         false},
        {"open, without a percentage", plainTodo, false},
        {"done by its percentage alone",
         replaced(plainTodo, "STATUS:NEEDS-ACTION", "PERCENT-COMPLETE:100"), true},
        {"done, in lower case",
         replaced(plainTodo, "STATUS:NEEDS-ACTION",
                  "status:completed\r\ncompleted:20270102T090000Z\r\npercent-complete:100"),
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = harness.put("reminders", "markt-1.ics", row.text);
        auto reminder = store().reminder("local/reminders/markt-1.ics");
        ASSERT_TRUE(reminder) << reminder.error().message;
        ASSERT_EQ(reminder->completed, row.completed);
        // Two steps take each row through both directions, starting from whichever state its file
        // had. An open to-do is completed and then reopened; a finished one is reopened and then
        // completed.
        for (int step = 0; step < 2; ++step) {
            reminder->completed = !reminder->completed;
            // Dropping the date that was read leaves it to the store to date the completion by its
            // clock. The row that came with 2 January 2027 must therefore end with 15 January
            // after its second step.
            reminder->completionDate.reset();
            auto saved = store().saveReminder(*reminder);
            ASSERT_TRUE(saved) << saved.error().message;
            const std::string text = readText(path);
            SCOPED_TRACE(text);
            if (saved->completed) {
                done(text);
            } else {
                open(text);
            }
            harness.reopen();
            const auto reread = harness.store().reminder("local/reminders/markt-1.ics");
            ASSERT_TRUE(reread);
            EXPECT_EQ(reread->completed, saved->completed);
            // The next step goes on from what the reopened store read, so it depends on the file
            // alone.
            reminder = *reread;
        }
    }
}

// Programs that export from systems with zone names of their own write a TZID that only the
// file's VTIMEZONE defines. An edit of anything else keeps such a time as it was written.
TEST_F(SharedFiles, ATimeInAZoneOnlyTheFileDefinesSurvivesAnEditOfSomethingElse)
{
    std::string text = eventText;
    // Berlin's rules stay in the file under a name that no zone database key matches. Each
    // replacement removes one occurrence of the old name and brings in none, so the loop ends.
    for (auto found = text.find("Europe/Berlin"); found != std::string::npos;
         found = text.find("Europe/Berlin")) {
        text.replace(found, 13, "W. Europe Standard Time");
    }
    const std::string startLine =
        "DTSTART;TZID=W. Europe Standard Time;X-ORIGIN=desk:20270301T190000";
    // Checks the fixture first: if eventText were changed so that this line no longer arose, the
    // test would stop here and not blame the store.
    ASSERT_THAT(logicalLines(text), ::testing::Contains(startLine));
    const struct
    {
        const char* name;
        std::function<void(Event&)> edit;
        // Tells whether the save is expected to write the file at all.
        bool written;
    } rows[] = {
        {"renamed", [](Event& e) { e.title = "Chorprobe (Generalprobe)"; }, true},
        {"saved unchanged", [](Event&) {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = harness.put("calendar", "chor-7.ics", text);
        auto event = store().event("local/calendar/chor-7.ics");
        ASSERT_TRUE(event) << event.error().message;
        // 19:00 under the file's own standard offset of +0100 is 18:00 UTC. The instant comes from
        // the VTIMEZONE in the file, and the name of the zone is handed on as it stands there.
        EXPECT_EQ(event->start.instant, at("2027-03-01T18:00:00Z"));
        EXPECT_EQ(event->start.timeZone, "W. Europe Standard Time");
        row.edit(*event);
        const auto saved = store().saveEvent(*event);
        ASSERT_TRUE(saved) << saved.error().code << ": " << saved.error().message;
        EXPECT_EQ(saved->start.instant, at("2027-03-01T18:00:00Z"));
        EXPECT_EQ(saved->end.instant, at("2027-03-01T20:00:00Z"));
        const std::string written = readText(path);
        // Saving an item without a change must leave the file byte for byte as it was, with
        // DTSTAMP and SEQUENCE not renewed either.
        if (!row.written) {
            EXPECT_EQ(written, text);
            continue;
        }
        EXPECT_EQ(
            firstLineNotKept(text, written, {"SUMMARY", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}),
            std::nullopt)
            << written;
        EXPECT_EQ(linesNamed(written, "BEGIN").size(), 6u) << "no second VTIMEZONE";
    }

    // A to-do due in such a zone is completed without touching its due.
    std::string todo =
        replaced(todoText, "DUE;VALUE=DATE:20270201", "DUE;TZID=Eigene Zone:20270201T090000");
    // A zone with one fixed offset of three hours and no daylight part, so 09:00 is 06:00 UTC on
    // each day of the year.
    todo = replaced(todo, "BEGIN:VTODO",
                    "BEGIN:VTIMEZONE\r\nTZID:Eigene Zone\r\nBEGIN:STANDARD\r\n"
                    "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                    "END:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VTODO");
    const auto path = harness.put("reminders", "einkauf-1.ics", todo);
    auto reminder = store().reminder("local/reminders/einkauf-1.ics");
    ASSERT_TRUE(reminder) << reminder.error().message;
    EXPECT_EQ(reminder->due->instant, at("2027-02-01T06:00:00Z"));
    reminder->completed = true;
    const auto saved = store().saveReminder(*reminder);
    ASSERT_TRUE(saved) << saved.error().code << ": " << saved.error().message;
    EXPECT_TRUE(saved->completed);
    EXPECT_EQ(saved->due->instant, at("2027-02-01T06:00:00Z"));
    // The line must survive whole. Rewriting the due from its instant would need a zone definition
    // the store does not have under this name.
    EXPECT_THAT(linesNamed(readText(path), "DUE"),
                ::testing::ElementsAre("DUE;TZID=Eigene Zone:20270201T090000"));
}

// What another program wrote and a change leaves alone is not checked as the caller's text:
// a title with a tab and a line break, an all-day event whose DTEND repeats its DTSTART. The
// caller's own values still are.
TEST_F(SharedFiles, WhatAChangeLeavesAloneIsNotCheckedAsTheCallersText)
{
    // The line holds an escaped line break, an escaped comma and a real tab character. Read, the
    // first two become a newline and a comma, and the tab stays.
    const std::string summary = "SUMMARY:Einkaufen\\nMilch\\, Brot\tund Obst";
    const auto todoPath =
        harness.put("reminders", "markt-1.ics",
                    replaced(plainTodo, "SUMMARY;LANGUAGE=de:Einkaufen gehen", summary));
    auto reminder = store().reminder("local/reminders/markt-1.ics");
    ASSERT_TRUE(reminder) << reminder.error().message;
    EXPECT_EQ(reminder->title, "Einkaufen\nMilch, Brot\tund Obst");
    // The same kind of character is refused once it comes with a new title from the caller. The
    // check thus goes by whether the field changed, not by what is in it.
    Reminder retitled = *reminder;
    retitled.title = "Zwei\tTeile";
    EXPECT_EQ(store().saveReminder(retitled).error().code, "invalid_text");
    reminder->completed = true;
    const auto completed = store().saveReminder(*reminder);
    ASSERT_TRUE(completed) << completed.error().code << ": " << completed.error().message;
    EXPECT_TRUE(completed->completed);
    // Completing the to-do must not tidy up the title on the way: the line keeps its tab and its
    // escapes.
    EXPECT_THAT(linesNamed(readText(todoPath), "SUMMARY"), ::testing::ElementsAre(summary));

    const std::string day = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
                            "BEGIN:VEVENT\r\nUID:tag-1\r\nDTSTAMP:20270101T100000Z\r\n"
                            "DTSTART;VALUE=DATE:20270301\r\nDTEND;VALUE=DATE:20270301\r\n"
                            "SUMMARY:Markttag\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto eventPath = harness.put("calendar", "tag-1.ics", day);
    auto event = store().event("local/calendar/tag-1.ics");
    ASSERT_TRUE(event) << event.error().message;
    // The end takes the old start, 1 March, before the start moves to 2 March. The order of the
    // two assignments matters, since the other way round both would be 2 March. As it is, the end
    // lies before the start, and the caller's own range is refused.
    Event moved = *event;
    moved.end = moved.start;
    moved.start =
        store().date({std::chrono::year(2027), std::chrono::March, std::chrono::day(2)}).value();
    EXPECT_EQ(store().saveEvent(moved).error().code, "invalid_range");
    // Renaming leaves the times alone, so the DTEND that equals its DTSTART is no obstacle and
    // both lines stay as they were.
    event->title = "Großer Markttag";
    const auto renamed = store().saveEvent(*event);
    ASSERT_TRUE(renamed) << renamed.error().code << ": " << renamed.error().message;
    const std::string text = readText(eventPath);
    EXPECT_THAT(linesNamed(text, "SUMMARY"), ::testing::ElementsAre("SUMMARY:Großer Markttag"));
    EXPECT_EQ(firstLineNotKept(day, text, {"SUMMARY", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}),
              std::nullopt)
        << text;
}

// Calendar programs write the exclusions and extra dates of a series as lists on one line;
// every value of such a line counts, for timed and for all-day series.
TEST_F(SharedFiles, ExclusionAndExtraDateListsOnOneLineAllCount)
{
    // The rule gives 1, 8, 15, 22 and 29 March. The two exclusions take out 8 and 15 March, and
    // the extra dates add 2 and 3 April, which leaves five. If just the first value of a list
    // counted, 15 March would still be there and 3 April missing.
    std::string timed = replaced(eventText, "DURATION:PT2H",
                                 "RRULE:FREQ=WEEKLY;COUNT=5\r\n"
                                 "EXDATE;TZID=Europe/Berlin:20270308T190000,20270315T190000\r\n"
                                 "RDATE;TZID=Europe/Berlin:20270402T190000,20270403T190000\r\n"
                                 "DURATION:PT2H");
    // The same for dates without a time: four weeks from 1 March, less 8 and 15 March, leaves 1
    // and 22 March.
    const std::string allDay = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
                               "BEGIN:VEVENT\r\nUID:markt-2\r\nDTSTAMP:20270101T100000Z\r\n"
                               "DTSTART;VALUE=DATE:20270301\r\nDTEND;VALUE=DATE:20270303\r\n"
                               "RRULE:FREQ=WEEKLY;COUNT=4\r\n"
                               "EXDATE;VALUE=DATE:20270308,20270315\r\n"
                               "SUMMARY:Zwei Markttage\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    harness.put("calendar", "chor-7.ics", timed);
    harness.put("calendar", "markt-2.ics", allDay);
    // The window covers the whole year, so what limits the result is the COUNT of each series and
    // not the query.
    const auto list = store().occurrences({"local/calendar"}, at("2027-01-01T00:00:00Z"),
                                          at("2028-01-01T00:00:00Z"), CancellationToken());
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::pair<std::string, std::string>> starts;
    for (const auto& occurrence : list->occurrences) {
        starts.emplace_back(occurrence.event->uid, foundation::formatUtc(occurrence.start.instant));
    }
    using Start = std::pair<std::string, std::string>;
    // The list is in order of time across both files. Berlin goes to summer time on 28 March 2027,
    // so rehearsals at 19:00 local time are at 18:00Z up to 22 March and at 17:00Z from 29 March
    // on.
    EXPECT_THAT(starts, ::testing::ElementsAre(Start{"markt-2", "2027-03-01T00:00:00Z"},
                                               Start{"chor-7", "2027-03-01T18:00:00Z"},
                                               Start{"markt-2", "2027-03-22T00:00:00Z"},
                                               Start{"chor-7", "2027-03-22T18:00:00Z"},
                                               Start{"chor-7", "2027-03-29T17:00:00Z"},
                                               Start{"chor-7", "2027-04-02T17:00:00Z"},
                                               Start{"chor-7", "2027-04-03T17:00:00Z"}));
}

// What the store creates is one item per file, named by its UID, with CR LF line ends, lines
// folded at 75 octets between characters, and the calendar's VERSION and PRODID.
TEST_F(SharedFiles, ACreatedItemIsOneWellFormedItemNamedByItsUid)
{
    // With the property name this makes 8 + 40 + 40 + 40 = 128 octets, so the line must be folded.
    // The two-octet letters start at octet 49, and octet 75 is the first half of one of them, so a
    // fold by plain counting would split it.
    const std::string longTitle =
        std::string(40, 'a') + "äöüßäöüßäöüßäöüßäöüß" + std::string(40, 'b');
    // Only the collection is given, with no id and no UID. Saving such an item creates it, and the
    // UID that the store chose is read from the result.
    Reminder reminder;
    reminder.calendarId = "local/reminders";
    reminder.title = longTitle;
    reminder.notes = "Zeile eins\nZeile, zwei; drei";
    reminder.due = store().zonedTime(at("2027-02-01T14:00:00Z"), "America/New_York").value();
    const auto todo = store().saveReminder(reminder);
    ASSERT_TRUE(todo) << todo.error().message;

    Event event;
    event.calendarId = "local/calendar";
    event.title = longTitle;
    // Tokyo has no daylight saving time, which is why the list of components below allows a
    // DAYLIGHT part but does not ask for one.
    event.start = store().zonedTime(at("2027-03-02T17:00:00Z"), "Asia/Tokyo").value();
    event.end = store().zonedTime(at("2027-03-02T19:30:00Z"), "Asia/Tokyo").value();
    const auto created = store().saveEvent(event);
    ASSERT_TRUE(created) << created.error().message;

    const struct
    {
        std::filesystem::path path;
        std::string uid;
        std::string kind;
    } files[] = {
        {harness.home() / "reminders" / (todo->uid + ".ics"), todo->uid, "VTODO"},
        {harness.home() / "calendar" / (created->uid + ".ics"), created->uid, "VEVENT"},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.kind);
        const std::string text = readText(file.path);
        expectWellFormed(text);
        EXPECT_THAT(linesNamed(text, "VERSION"), ::testing::ElementsAre("VERSION:2.0"));
        EXPECT_EQ(linesNamed(text, "PRODID").size(), 1u);
        EXPECT_THAT(linesNamed(text, "UID"), ::testing::ElementsAre("UID:" + file.uid));
        // The components are checked twice over: exactly one is the item, and each of the rest is
        // the calendar itself or part of a zone definition. A second item or an alarm nobody asked
        // for would fail.
        const auto begins = linesNamed(text, "BEGIN");
        EXPECT_EQ(std::count(begins.begin(), begins.end(), "BEGIN:" + file.kind), 1) << text;
        for (const auto& begin : begins) {
            EXPECT_THAT(begin,
                        ::testing::AnyOf("BEGIN:VCALENDAR", "BEGIN:" + file.kind, "BEGIN:VTIMEZONE",
                                         "BEGIN:STANDARD", "BEGIN:DAYLIGHT"));
        }
        std::string title;
        for (const auto& line : linesNamed(text, "SUMMARY")) {
            for (std::size_t at = 0; at < line.size(); ++at) {
                // At a fold the three octets CR, LF and blank are skipped: two here and the third
                // by the loop's own step. What remains is the title line as it was before folding.
                if (line.compare(at, 3, "\r\n ") == 0) {
                    at += 2;
                } else {
                    title += line[at];
                }
            }
        }
        EXPECT_EQ(title, "SUMMARY:" + longTitle);
    }
}

// A save whose item the file's own lines do not show (though libical finds it) fails; it is
// never answered as a save that had nothing to change.
TEST(IcalWriterLines, AnItemThatCannotBePlacedIsNotReportedAsUnchanged)
{
    // There is no harness in this test to set up the library, so it does that itself before it
    // parses.
    ical::initialize();
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:x\r\n"
                             "SUMMARY:Alt\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    // The writer is given both the text and the tree parsed from it. Keeping them separate is what
    // allows the last case, in which the two disagree.
    ical::ComponentPtr root(icalparser_parse_string(text.c_str()));
    ASSERT_TRUE(root);
    const IcalWriter writer([] { return at("2027-01-15T12:00:00Z"); });
    Reminder original;
    original.title = "Alt";
    Reminder changed = original;
    changed.title = "Neu";

    // The result has two levels: the outer one says whether the update could be made, the inner
    // one holds the new text, or nothing when no change was needed. Callers must test both before
    // they write a file.
    const auto placed = writer.updatedReminder(text, root.get(), original, changed);
    ASSERT_TRUE(placed);
    ASSERT_TRUE(*placed);
    EXPECT_THAT(**placed, ::testing::HasSubstr("SUMMARY:Neu\r\n"));
    // The same reminder as original and as changed gives success without a text, the answer the
    // last case must not be confused with.
    const auto unchanged = writer.updatedReminder(text, root.get(), original, original);
    ASSERT_TRUE(unchanged);
    EXPECT_FALSE(*unchanged);

    // Lines in which the item cannot be found.
    const auto lost = writer.updatedReminder("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", root.get(),
                                             original, changed);
    // The tree still holds the to-do, but these lines do not, so there is no place to put the new
    // title. An empty success would tell the caller that the edit was not needed, and it would be
    // lost.
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, "malformed_item");
}

// An item line of `text` (before its END line), as another program adds it.
std::string withLine(std::string text, const std::string& end, const std::string& line)
{
    // The line goes before the first place where `end` occurs, which must exist, since insert
    // throws when given npos. With BEGIN:VALARM the line ends up last among the item's own
    // properties, outside the alarm. The argument may hold several lines joined by CR LF; the last
    // line end is added here.
    text.insert(text.find(end), line + "\r\n");
    return text;
}

TEST_F(SharedFiles, PropertiesLibicalCannotReadAreKeptAndCostTheItemNothing)
{
    // Later standards' names, lower-case x- names, empty and malformed values: libical flags
    // each (X-LIC-ERROR), the other programs show the item all the same, and so does the store.
    const char* lines[] = {
        "LINK;LINKREL=related;VALUE=URI:https://example.org/agenda",
        "STYLED-DESCRIPTION;FMTTYPE=text/html:<p>Bring <b>music</b></p>",
        "x-example-colour:blue",
        "CATEGORIES:",
        "GEO:52.52,13.40",
        "SUMMARY;LANGUAGE=en:",
        "a line without a colon",
        "X-EXAMPLE-NOTE;X-BAD=\"unterminated:text",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // The same odd line is tried in an event and in a to-do, since each kind of item is read
        // by a call of its own.
        std::string eventFile = withLine(eventText, "BEGIN:VALARM", line);
        // The zone database knows Europe/Berlin, so the file's own definition of it is not
        // used, and a line of it libical cannot read does not matter either.
        eventFile = withLine(eventFile, "END:STANDARD", "TZOFFSETFROM:");
        const std::string todoFile = withLine(todoText, "BEGIN:VALARM", line);
        const auto eventPath = harness.put("calendar", "odd.ics", eventFile);
        const auto todoPath = harness.put("reminders", "odd.ics", todoFile);

        auto listing = store().reminderListing({"local/reminders"}, CancellationToken());
        ASSERT_TRUE(listing);
        // Stops before the first element is used when the odd line made the item disappear.
        ASSERT_EQ(listing->reminders.size(), 1u);
        EXPECT_EQ(listing->reminders[0]->due->date,
                  std::chrono::year_month_day(std::chrono::year(2027), std::chrono::February,
                                              std::chrono::day(1)));
        EXPECT_EQ(listing->unreadableItems, 0u);
        auto occurrences = store().occurrences({"local/calendar"}, at("2027-03-01T00:00:00Z"),
                                               at("2027-03-02T00:00:00Z"), CancellationToken());
        ASSERT_TRUE(occurrences);
        ASSERT_EQ(occurrences->occurrences.size(), 1u);
        EXPECT_EQ(occurrences->unreadableItems, 0u);
        EXPECT_EQ(occurrences->occurrences[0].end.instant -
                      occurrences->occurrences[0].start.instant,
                  std::chrono::hours(2));

        // A change writes the line back untouched, where it stood.
        auto event = store().event("local/calendar/odd.ics").value();
        event.location = "Aula";
        ASSERT_TRUE(store().saveEvent(event));
        // For the row with the empty English title this matters twice: SUMMARY is not among the
        // changed names, so both title lines have to be kept, the filled one and the empty one.
        EXPECT_EQ(firstLineNotKept(eventFile, readText(eventPath),
                                   {"LOCATION", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}),
                  std::nullopt);
        auto reminder = store().reminder("local/reminders/odd.ics").value();
        reminder.completed = true;
        ASSERT_TRUE(store().saveReminder(reminder));
        EXPECT_EQ(firstLineNotKept(todoFile, readText(todoPath),
                                   {"STATUS", "COMPLETED", "PERCENT-COMPLETE", "DTSTAMP",
                                    "LAST-MODIFIED", "SEQUENCE"}),
                  std::nullopt);
    }
}

TEST_F(SharedFiles, AnItemThatLosesWhatTheStoreReadsIsCountedAsUnreadable)
{
    // A time, a rule or an end that does not parse would give a wrong picture (an event without
    // its length, a series without its rule): such an item is left out, and counted.
    const struct
    {
        // Each row has a broken event and a broken to-do, and both must fail with the same code,
        // which is malformed_item unless the row names another.
        const char* name;
        std::string event;
        std::string todo;
        const char* code = "malformed_item";
    } rows[] = {
        {"an end that is no time", withLine(eventText, "BEGIN:VALARM", "DTEND:soon"),
         withLine(todoText, "BEGIN:VALARM", "DUE:tomorrow-ish")},
        {"a rule that is no rule", withLine(eventText, "BEGIN:VALARM", "RRULE:FREQ=SOMETIMES"),
         withLine(todoText, "BEGIN:VALARM", "RRULE:FREQ=SOMETIMES")},
        {"a start without a value", withLine(eventText, "BEGIN:VALARM", "DTSTART:"),
         withLine(todoText, "BEGIN:VALARM", "COMPLETED:")},
        {"a zone only the file defines, whose rule does not parse",
         [] {
             // The zone gets a name that no database knows, so the file's definition is needed to
             // place the event, and a rule in it that cannot be read makes the time unknown. Under
             // the name Europe/Berlin a damaged definition would not matter, as the test before
             // this one shows.
             std::string text = eventText;
             for (auto at = text.find("Europe/Berlin"); at != std::string::npos;
                  at = text.find("Europe/Berlin")) {
                 text.replace(at, 13, "Chor/Probenzeit");
             }
             // The 28 octets are the beginning of the rule of the STANDARD part, the one with
             // month 10; the rest of the line stays.
             text.replace(text.find("RRULE:FREQ=YEARLY;BYMONTH=10"), 28,
                          "RRULE:FREQ=SOMETIMES;BYMONTH=10");
             return text;
         }(),
         withLine(todoText, "BEGIN:VALARM", "DTSTART:19")},
        {"a time without its separator",
         withLine(eventText, "BEGIN:VALARM", "DTEND 20270301T210000"),
         withLine(todoText, "BEGIN:VALARM", "DUE 20270201")},
        {"notes whose quoted parameter value never ends (libical reads the parameter as text)",
         withLine(eventText, "BEGIN:VALARM", "DESCRIPTION;X-BAD=\"unterminated:notes here"),
         testing::fixture("reminder_bad_parameter.ics")},
        {"not a calendar at all", "this is a letter", "this is a letter"},
        // RFC 5545 names no other encoding, and Latin-1 cannot be told from its kin by the bytes.
        {"Latin-1 text", withLine(eventText, "BEGIN:VALARM", "LOCATION:Caf\xe9 M\xfcller"),
         withLine(todoText, "BEGIN:VALARM", "COMMENT:gr\xfcn"), "item_not_utf8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        harness.put("calendar", "broken.ics", row.event);
        harness.put("reminders", "broken.ics", row.todo);
        // A sound event lies beside the broken one, to show that one bad file does not keep the
        // others of the collection from being found.
        harness.put("calendar", "fine.ics", testing::fixture("event_floating.ics"));
        const auto event = store().event("local/calendar/broken.ics");
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error().code, row.code);
        const auto reminder = store().reminder("local/reminders/broken.ics");
        ASSERT_FALSE(reminder);
        EXPECT_EQ(reminder.error().code, row.code);
        auto listing = store().reminderListing({"local/reminders"}, CancellationToken());
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->reminders.size(), 0u);
        EXPECT_EQ(listing->unreadableItems, 1u);
        // The window of ten years is wide enough to take in the sound event whatever its day
        // within that time, so the one occurrence expected is that event.
        auto occurrences = store().occurrences({"local/calendar"}, at("2020-01-01T00:00:00Z"),
                                               at("2030-01-01T00:00:00Z"), CancellationToken());
        ASSERT_TRUE(occurrences);
        EXPECT_EQ(occurrences->occurrences.size(), 1u);
        EXPECT_EQ(occurrences->unreadableItems, 1u);
        // A query names the file and why, so that an answer can say which file it lacks.
        auto query = store().eventQuery({"local/calendar"}, CancellationToken());
        ASSERT_TRUE(query);
        // The list holds the item's id, its collection and the same code that a direct read gives,
        // so the two ways of asking agree.
        EXPECT_EQ((*query)->unreadable(),
                  (std::vector<UnreadableItem>{
                      {"local/calendar/broken.ics", "local/calendar", row.code}}));
    }
    // A file of the other kind holds no item of this one: it is not counted.
    std::filesystem::remove(harness.home() / "calendar" / "broken.ics");
    std::filesystem::remove(harness.home() / "reminders" / "broken.ics");
    // The broken files are removed first, so the count speaks of this file alone. A readable
    // calendar without a to-do is no error here, unlike the letter above, which is no calendar at
    // all.
    harness.put("reminders", "event.ics", eventText);
    auto listing = store().reminderListing({"local/reminders"}, CancellationToken());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->unreadableItems, 0u);
}

// A calendar exported whole, as other programs write one: each UID is an item of the file,
// found and read, and none is changed, since a change would rewrite the others' file as well.
TEST_F(SharedFiles, AFileOfSeveralEventsIsReadAsThatManyItemsAndNeverWritten)
{
    // Three VEVENT blocks, but two items: export-1 stands alone, while both blocks of export-2
    // form one series, the second replacing its date of 8 March.
    const std::string text = "BEGIN:VCALENDAR\r\n"
                             "VERSION:2.0\r\n"
                             "PRODID:-//Example//Calendar export//EN\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:export-1\r\n"
                             "DTSTAMP:20270101T000000Z\r\n"
                             "SUMMARY:Standup\r\n"
                             "DTSTART:20270301T090000Z\r\n"
                             "DTEND:20270301T091500Z\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:export-2\r\n"
                             "DTSTAMP:20270101T000000Z\r\n"
                             "SUMMARY:Weekly review\r\n"
                             "DTSTART:20270301T100000Z\r\n"
                             "DTEND:20270301T110000Z\r\n"
                             "RRULE:FREQ=WEEKLY;COUNT=2\r\n"
                             "END:VEVENT\r\n"
                             "BEGIN:VEVENT\r\n"
                             "UID:export-2\r\n"
                             "DTSTAMP:20270101T000000Z\r\n"
                             "RECURRENCE-ID:20270308T100000Z\r\n"
                             "SUMMARY:Weekly review, later\r\n"
                             "DTSTART:20270308T140000Z\r\n"
                             "DTEND:20270308T150000Z\r\n"
                             "END:VEVENT\r\n"
                             "END:VCALENDAR\r\n";
    harness.put("calendar", "export.ics", text);
    auto occurrences = store().occurrences({"local/calendar"}, at("2027-03-01T00:00:00Z"),
                                           at("2027-03-15T00:00:00Z"), CancellationToken());
    ASSERT_TRUE(occurrences);
    EXPECT_EQ(occurrences->unreadableItems, 0u);
    std::vector<std::string> found;
    for (const auto& occurrence : occurrences->occurrences) {
        // The id names the file, so all three occurrences share it, and the UID is what tells the
        // items apart. The flag tells a caller beforehand that the file holds more than this one.
        EXPECT_EQ(occurrence.event->id, "local/calendar/export.ics");
        EXPECT_TRUE(occurrence.event->fileHoldsOtherItems);
        found.push_back(occurrence.event->uid + " " + occurrence.event->title.value_or("") + " " +
                        foundation::formatUtc(occurrence.start.instant));
    }
    // The series has two dates, 1 and 8 March at 10:00. The second appears once, at 14:00 with the
    // title of its override, and not a second time at its old hour.
    EXPECT_THAT(found,
                ::testing::ElementsAre("export-1 Standup 2027-03-01T09:00:00Z",
                                       "export-2 Weekly review 2027-03-01T10:00:00Z",
                                       "export-2 Weekly review, later 2027-03-08T14:00:00Z"));
    // Only the overridden UID reads as a series.
    EXPECT_FALSE(occurrences->occurrences[0].event->isRecurring());

    // Asked for by the file's id alone, the store answers with the item that comes first in the
    // file.
    auto event = store().event("local/calendar/export.ics");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->uid, "export-1");
    Event renamed = *event;
    renamed.title = "Standup, renamed";
    auto saved = store().saveEvent(renamed);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "item_holds_others");
    // Removing is refused as well, since deleting the file would take export-2 with it.
    auto removed = store().removeEvent(*event);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, "item_holds_others");
    EXPECT_EQ(readText(harness.home() / "calendar" / "export.ics"), text);
}

TEST_F(SharedFiles, LinesEndedByCrLfLfOrABareCrReadAndChangeAlike)
{
    // Every line ends with `end`, or, with `otherEnd`, every second one does (a file two
    // programs have written to).
    const auto ended = [](std::string_view end, std::string_view otherEnd) {
        std::string text;
        std::size_t index = 0;
        for (const auto& line : logicalLines(eventText)) {
            // The counter moves only when a second line end is given. Lines are then numbered from
            // 0, and those with an odd number take the other end. A folded line would use its own
            // end at its folds too.
            const std::string_view own = !otherEnd.empty() && index++ % 2 == 1 ? otherEnd : end;
            std::string physical = line;
            // The search goes on behind the line end just put in. For CR LF the replacement equals
            // what is searched for, so starting from the same place again would never end.
            for (auto fold = physical.find("\r\n"); fold != std::string::npos;
                 fold = physical.find("\r\n", fold + own.size())) {
                physical.replace(fold, 2, own);
            }
            text += physical;
            text += own;
        }
        return text;
    };
    // The lines a title change rewrites.
    const auto untouched = [](const std::string& text) {
        std::string kept;
        std::size_t position = 0;
        while (position < text.size()) {
            auto end = text.find_first_of("\r\n", position);
            // CR followed by LF is one line end of two octets; either of them alone is one of one
            // octet. Each piece keeps its line end, so the comparison also notices a line whose
            // text stayed and whose end changed. The text must end with a line end.
            end = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? end + 2
                                                                                      : end + 1;
            const std::string physical = text.substr(position, end - position);
            position = end;
            if (!physical.starts_with("SUMMARY") && !physical.starts_with("DTSTAMP") &&
                !physical.starts_with("LAST-MODIFIED") && !physical.starts_with("SEQUENCE")) {
                kept += physical;
            }
        }
        return kept;
    };
    const struct
    {
        const char* name;
        std::string end;
        std::string otherEnd;
    } rows[] = {{"CR LF", "\r\n", ""},
                {"LF", "\n", ""},
                {"bare CR", "\r", ""},
                {"CR LF and LF mixed", "\r\n", "\n"}};
    // Holds the result of the first row, converted to CR LF, as the measure for the rows after it.
    std::optional<std::string> first;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = ended(row.end, row.otherEnd);
        const auto path = harness.put("calendar", "ended.ics", before);
        auto event = store().event("local/calendar/ended.ics");
        ASSERT_TRUE(event) << event.error().message;
        EXPECT_EQ(event->title, "Chorprobe");
        EXPECT_EQ(event->end.instant - event->start.instant, std::chrono::hours(2));
        event->title = "Chorprobe (Generalprobe)";
        auto saved = store().saveEvent(*event);
        ASSERT_TRUE(saved) << saved.error().code << ": " << saved.error().message;
        const std::string after = readText(path);
        // The mixed file is left out because the helper expects one kind of line end throughout;
        // its lines are covered by the comparison that follows.
        if (row.otherEnd.empty()) {
            expectWellFormed(after, row.end);
        }
        // Whatever the line ends, the same change writes the same file, and every line it does
        // not rewrite keeps its bytes, its own line end included: a change of one property
        // does not rewrite other lines.
        EXPECT_EQ(untouched(after), untouched(before));
        const std::string crLf = ContentLines::withCrLfLineEnds(after);
        if (!first) {
            first = crLf;
        }
        EXPECT_EQ(crLf, *first);
    }
}

TEST_F(SharedFiles, AnEventWithAnInlineAttachmentOfAFewMebibytesIsRead)
{
    // Pins the default size limit between 32 and 128 MiB: large enough for items with attached
    // documents, yet still a limit.
    EXPECT_GE(StoreOptions().maximumFileBytes, 32u * 1024 * 1024);
    EXPECT_LE(StoreOptions().maximumFileBytes, 128u * 1024 * 1024);
    // As a mail program exports an invitation with its document: base64 in one folded line.
    std::string attachment = "ATTACH;FMTTYPE=application/pdf;ENCODING=BASE64;VALUE=BINARY;"
                             "X-FILENAME=agenda.pdf:";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t index = 0; index < 3 * 1024 * 1024; ++index) {
        // Stepping by 7 through 64 characters meets each of them once before it repeats, as 7 and
        // 64 have no common factor. The added index / 64 shifts every block of 64 by one, so
        // neighbouring blocks differ.
        attachment.push_back(alphabet[(index * 7 + index / 64) % alphabet.size()]);
    }
    const std::string file = withLine(eventText, "BEGIN:VALARM", ContentLines::fold(attachment));
    // Makes sure that the file really has the size the test is about.
    ASSERT_GT(file.size(), 3u * 1024 * 1024);
    const auto path = harness.put("calendar", "invitation.ics", file);

    const auto event = rehearsalOnItsDay();
    ASSERT_TRUE(event);
    // The store hands out events it may share with others as const, so the change is made on a
    // copy.
    Event changed = *event;
    changed.title = "Chorprobe mit Unterlagen";
    ASSERT_TRUE(store().saveEvent(changed));
    // The folded attachment is one logical line here with all its folds, so it has to come back
    // unchanged down to the places where it was folded.
    EXPECT_EQ(
        firstLineNotKept(file, readText(path), {"SUMMARY", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}),
        std::nullopt);
}

// libical's own reader of a string looks for the end of the line again for every few dozen
// bytes it takes, so one long unfolded line cost the square of its length (16 MiB: over half a
// minute, enough for every search of the calendar to time out). It is read in the time its bytes
// take now; bench_calendar_search measures it.
TEST_F(SharedFiles, AnEventWithOneLongUnfoldedLineIsReadWhole)
{
    // Unlike the attachment above, this one is not folded: 8 MiB stand on one physical line.
    std::string attachment = "ATTACH;FMTTYPE=application/pdf;ENCODING=BASE64;VALUE=BINARY:";
    attachment.append(8 * 1024 * 1024, 'Q');
    const std::string file = withLine(eventText, "BEGIN:VALARM", attachment);
    harness.put("calendar", "unfolded.ics", file);
    EXPECT_TRUE(rehearsalOnItsDay());
}

// An item file may be a symbolic link to a file elsewhere (a shared calendar kept in one place,
// a sync tool's layout): the other programs read it, so the store does too; one that leads
// nowhere is counted, and nothing is ever written through one.
TEST_F(SharedFiles, ALinkedItemIsReadCountedWhenBrokenAndNeverWrittenThrough)
{
    // The targets live outside the harness's directories, so they can be reached through the links
    // alone.
    const testing::TemporaryDirectory elsewhere;
    const auto event = elsewhere.path() / "meeting.ics";
    const auto todo = elsewhere.path() / "milk.ics";
    testing::writeText(event, testing::fixture("event_meeting.ics"));
    testing::writeText(todo, testing::fixture("reminder_full.ics"));
    std::filesystem::create_symlink(event, harness.home() / "calendar" / "link.ics");
    std::filesystem::create_symlink(todo, harness.home() / "reminders" / "link.ics");
    // The target is never created. A link can be made all the same, and it then leads nowhere.
    std::filesystem::create_symlink(elsewhere.path() / "gone.ics",
                                    harness.home() / "calendar" / "gone.ics");
    std::filesystem::create_symlink(elsewhere.path() / "gone.ics",
                                    harness.home() / "reminders" / "gone.ics");
    // This link has the name of an item but leads to a directory, the second way for a link to
    // have no item behind it.
    std::filesystem::create_symlink(elsewhere.path(), harness.home() / "reminders" / "dir.ics");

    auto occurrences = store().occurrences({"local/calendar"}, at("2026-03-04T00:00:00Z"),
                                           at("2026-03-05T00:00:00Z"), CancellationToken());
    ASSERT_TRUE(occurrences);
    ASSERT_EQ(occurrences->occurrences.size(), 1u);
    EXPECT_EQ(occurrences->occurrences[0].event->title, "Design review");
    EXPECT_EQ(occurrences->unreadableItems, 1u);
    auto listing = store().reminderListing({"local/reminders"}, CancellationToken());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->reminders.size(), 1u);
    EXPECT_EQ(listing->reminders[0]->uid, "milk-0001");
    // The two are the link to the missing file and the link to the directory. The calendar above
    // has just the first of them, hence its count of one.
    EXPECT_EQ(listing->unreadableItems, 2u);
    EXPECT_EQ(store().event("local/calendar/gone.ics").error().code, "item_unreadable");

    // A change of the file the link names (not notified to the collection) is seen.
    const std::string before = readText(todo);
    // The write happens outside the collection and the store is not reopened, so it has to notice
    // by itself that what lies behind the link has changed.
    testing::writeText(todo, replaced(before, "SUMMARY:", "SUMMARY:Oat "));
    listing = store().reminderListing({"local/reminders"}, CancellationToken());
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->reminders.size(), 1u);
    EXPECT_THAT(listing->reminders[0]->title, ::testing::Optional(::testing::StartsWith("Oat ")));

    auto reminder = *listing->reminders[0];
    reminder.completed = true;
    const auto completed = store().saveReminder(reminder);
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().code, "item_is_link");
    auto meeting = *occurrences->occurrences[0].event;
    meeting.title = "Design review (moved)";
    // A recurring event could be refused for another reason. Ruling that out first makes sure that
    // the refusal below comes from the link.
    ASSERT_FALSE(meeting.isRecurring());
    const auto saved = store().saveEvent(meeting);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "item_is_link");
    // Removal is refused too, with the same code, so the link itself is not deleted either.
    const auto removed = store().removeEvent(*occurrences->occurrences[0].event);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, "item_is_link");
    // A save that puts a new file in the place of the old name would turn the link into an
    // ordinary file and cut it off from its target. Both links must still be links, and the
    // targets must hold what the test last wrote.
    EXPECT_TRUE(std::filesystem::is_symlink(harness.home() / "calendar" / "link.ics"));
    EXPECT_TRUE(std::filesystem::is_symlink(harness.home() / "reminders" / "link.ics"));
    EXPECT_EQ(readText(event), testing::fixture("event_meeting.ics"));
    EXPECT_EQ(readText(todo), replaced(before, "SUMMARY:", "SUMMARY:Oat "));
}

TEST_F(SharedFiles, TheHtmlFormOfTheNotesGoesWithTheTextItMirrors)
{
    // The notes exist in two more forms here: ALTREP points to one elsewhere, and X-ALT-DESC holds
    // one as HTML. Both repeat the plain text, so they are out of date as soon as that text
    // changes.
    const std::string withHtml =
        withLine(eventText, "BEGIN:VALARM",
                 "DESCRIPTION;ALTREP=\"cid:notes@example.org\":Noten mitbringen\r\n"
                 "X-ALT-DESC;FMTTYPE=text/html:<html><body><b>Noten</b> mitbringen</body></html>");
    const auto path = harness.put("calendar", "html.ics", withHtml);

    // Another field's change leaves the notes and their HTML form alone.
    auto event = store().event("local/calendar/html.ics").value();
    EXPECT_EQ(event.notes, "Noten mitbringen");
    event.title = "Chorprobe (Generalprobe)";
    ASSERT_TRUE(store().saveEvent(event));
    // The HTML form goes only with a change of the notes. Dropping it at a new title would lose
    // formatting the owner still wants.
    EXPECT_EQ(linesNamed(readText(path), "X-ALT-DESC").size(), 1u);

    const struct
    {
        const char* name;
        std::optional<std::string> notes;
    } rows[] = {{"changed", "Noten und Pult mitbringen"}, {"cleared", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The file is written anew for each row, because the save before has already removed or
        // changed what the row is to test.
        harness.put("calendar", "html.ics", withHtml);
        auto current = store().event("local/calendar/html.ics").value();
        current.notes = row.notes;
        ASSERT_TRUE(store().saveEvent(current));
        const std::string after = readText(path);
        EXPECT_TRUE(linesNamed(after, "X-ALT-DESC").empty()) << after;
        // The whole file is searched, so the reference must be gone together with the line that
        // carried it, whether the notes were replaced or cleared.
        EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("ALTREP")));
        // Compared as optionals: cleared notes have to read back as absent, not as an empty text.
        EXPECT_EQ(store().event("local/calendar/html.ics")->notes, row.notes);
    }
    // The same for a reminder's notes.
    const std::string todo = withLine(
        todoText, "BEGIN:VALARM", "X-ALT-DESC;FMTTYPE=text/html:<p>Eine lange Beschreibung</p>");
    const auto todoPath = harness.put("reminders", "html.ics", todo);
    auto reminder = store().reminder("local/reminders/html.ics").value();
    reminder.notes = "Kurz";
    ASSERT_TRUE(store().saveReminder(reminder));
    EXPECT_TRUE(linesNamed(readText(todoPath), "X-ALT-DESC").empty());
}

} // namespace
} // namespace quorvel::eventstore
