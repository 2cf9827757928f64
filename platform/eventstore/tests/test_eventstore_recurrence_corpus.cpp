// Occurrences of a corpus of series that calendar programs get wrong (clock changes in spring
// and autumn, week numbers, UNTIL in UTC against a zoned start), each checked against the
// starts an independent recurrence library computed for it (data/recurrence/*.expected, written
// by data/recurrence/expected_occurrences.py), or, for what that library does not read
// (overrides, DURATION in days, floating exceptions of a zoned series, UNTIL and RDATE in UTC
// naming the second pass of a repeated hour, zones placed by their rule past the zone table,
// floating series with UNTIL and RDATE in UTC),
// worked out by hand from RFC 5545 and the zone's rules (those .expected files begin with
// "# by hand" and say how). A floating series is placed in the owner's zone, which its
// .expected file names ("owner <zone>"); every other series must give the same starts whatever
// the owner's zone is.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/Iso8601.h"
#include "platform/eventstore/tests/support/StoreHarness.h"

namespace quorvel::eventstore {
namespace {

using testing::at;
using testing::StoreHarness;

struct Expected
{
    std::string owner; // the store's default zone, for a floating series
    std::string windowStart;
    std::string windowEnd;
    std::vector<std::string> starts;
};

Expected readExpected(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream kept;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("#")) {
            kept << line << '\n';
        }
    }
    Expected expected;
    std::string word;
    kept >> word;
    if (word == "owner") {
        kept >> expected.owner >> word;
    }
    kept >> expected.windowStart >> expected.windowEnd;
    EXPECT_EQ(word, "window") << path;
    for (std::string start; kept >> start;) {
        expected.starts.push_back(start);
    }
    return expected;
}

std::vector<std::filesystem::path> corpus()
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(testing::dataDirectory() / "recurrence")) {
        if (entry.path().extension() == ".ics") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A store for each owner's zone a file asks for, else over `otherwise`.
class Harnesses final
{
public:
    explicit Harnesses(std::string otherwise) : m_otherwise(std::move(otherwise)) {}

    StoreHarness& forOwner(const std::string& owner)
    {
        const std::string zone = owner.empty() ? m_otherwise : owner;
        auto& harness = m_byZone[zone];
        if (!harness) {
            harness = std::make_unique<StoreHarness>(
                [&](StoreOptions& options) { options.defaultTimeZone = zone; });
        }
        return *harness;
    }

private:
    std::string m_otherwise;
    std::map<std::string, std::unique_ptr<StoreHarness>> m_byZone;
};

TEST(RecurrenceCorpus, EveryFileGivesTheOraclesStarts)
{
    const auto files = corpus();
    ASSERT_GE(files.size(), 17u);
    // The machine's zone must not matter: the store's own default zone is one with clock
    // changes of its own, on other days than the files'.
    Harnesses harnesses("Australia/Sydney");
    CancellationToken never;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto expectedPath = file;
        const Expected expected = readExpected(expectedPath.replace_extension(".expected"));
        ASSERT_FALSE(expected.starts.empty());
        StoreHarness& harness = harnesses.forOwner(expected.owner);
        harness.put("calendar", "item.ics", testing::readText(file));
        auto list =
            harness.store().occurrences({"local/calendar"}, at(expected.windowStart.c_str()),
                                        at(expected.windowEnd.c_str()), never);
        ASSERT_TRUE(list) << list.error().message;
        EXPECT_TRUE(list->complete);
        std::vector<std::string> starts;
        for (const auto& occurrence : list->occurrences) {
            starts.push_back(foundation::formatUtc(occurrence.start.instant));
        }
        EXPECT_EQ(starts, expected.starts);
    }
}

// A range far into a series starts its rules near the range (a jump in wall-clock time for a
// zoned series): the day around each start, and the hour from it, find it and the series' other
// starts in the range, and nothing else.
TEST(RecurrenceCorpus, ARangeFarIntoTheSeriesFindsTheSameStarts)
{
    Harnesses harnesses("UTC");
    CancellationToken never;
    for (const auto& file : corpus()) {
        SCOPED_TRACE(file.filename().string());
        auto expectedPath = file;
        const Expected expected = readExpected(expectedPath.replace_extension(".expected"));
        StoreHarness& harness = harnesses.forOwner(expected.owner);
        harness.put("calendar", "item.ics", testing::readText(file));
        for (const auto& start : expected.starts) {
            SCOPED_TRACE(start);
            const Timestamp instant = at(start.c_str());
            const struct
            {
                Timestamp from;
                Timestamp to;
            } ranges[] = {{instant - std::chrono::hours(12), instant + std::chrono::hours(12)},
                          {instant, instant + std::chrono::hours(1)}};
            for (const auto& range : ranges) {
                auto list =
                    harness.store().occurrences({"local/calendar"}, range.from, range.to, never);
                ASSERT_TRUE(list);
                std::vector<std::string> found;
                for (const auto& occurrence : list->occurrences) {
                    found.push_back(foundation::formatUtc(occurrence.start.instant));
                }
                // Each start of the range is found, and only those: an override may share its
                // start with another occurrence (both are found), and the two passes of a
                // repeated hour are an hour apart.
                std::vector<std::string> inRange;
                for (const auto& other : expected.starts) {
                    const Timestamp otherInstant = at(other.c_str());
                    if (otherInstant >= range.from && otherInstant < range.to) {
                        inRange.push_back(other);
                    }
                }
                EXPECT_EQ(found, inRange);
            }
        }
    }
}

} // namespace
} // namespace quorvel::eventstore
