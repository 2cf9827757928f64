/*
 * Answers which offset, daylight flag and abbreviation hold in a named zone at a given instant,
 * using the system's TZif files. load reads and caches a file, and parse turns its bytes into a
 * table of explicit transitions plus, from the POSIX TZ footer, either a yearly rule or one fixed
 * period. at uses the table before its last transition and the footer from there on, or the table
 * alone when the footer gives nothing. changes walks both sources in time order and asks at on
 * either side of each candidate, while yearlyChanges restates the rule as calendar dates. Instants
 * are UTC seconds since 1970, and offsets are seconds to add to UTC.
 */
#include "platform/eventstore/ZoneRules.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::eventstore {

namespace {

constexpr std::string_view zoneDirectory = "/usr/share/zoneinfo/";
// The largest zone file of the database is a few kilobytes; anything far larger is not one.
constexpr std::int64_t maximumZoneFileBytes = 256 * 1024;
// The years a calendar time may fall in (iCalendar's four-digit years).
constexpr std::int64_t firstInstant = -62135596800; // 0001-01-01T00:00:00Z
// The end is exclusive: changes cuts its window to stop before this instant.
constexpr std::int64_t lastInstant = 253402300800;  // 10000-01-01T00:00:00Z

// Days since 1970-01-01, negative before it.
std::int64_t daysOf(int year, unsigned month, unsigned day)
{
    using namespace std::chrono;
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day))
        .time_since_epoch()
        .count();
}

// The division rounds down, not toward zero, so that an instant before 1970 lands on its own day:
// -1 gives -((1 + 86399) / 86400) = -1, which is 1969-12-31, where plain division would give day 0
// and the year 1970.
int yearOf(std::int64_t instant)
{
    using namespace std::chrono;
    const auto days = sys_days(
        std::chrono::days(instant >= 0 ? instant / 86'400 : -((-instant + 86'399) / 86'400)));
    return int(year_month_day(days).year());
}

// A cursor over the bytes of a zone file. byte, integer and skip do not look for the end, so parse
// asks has() for a whole header or data block before it reads any of it.
class Bytes final
{
public:
    explicit Bytes(std::string_view bytes) : m_bytes(bytes) {}

    // Subtracting what has been read, rather than adding count to it, keeps a huge count from
    // wrapping round. This relies on m_at never passing the size.
    bool has(std::uint64_t count) const { return count <= m_bytes.size() - m_at; }
    std::size_t at() const { return m_at; }
    void skip(std::size_t count) { m_at += count; }
    std::uint8_t byte() { return std::uint8_t(m_bytes[m_at++]); }
    // Big-endian, two's complement. A four-byte value goes through int32_t to extend its sign: FF
    // FF FF FF gives -1, not 4294967295. Any other width is taken as the full eight bytes.
    std::int64_t integer(int width)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            value = value << 8 | byte();
        }
        if (width == 4) {
            return std::int32_t(std::uint32_t(value));
        }
        return std::int64_t(value);
    }
    std::string_view rest() const { return m_bytes.substr(m_at); }
    std::string_view take(std::size_t count)
    {
        const auto part = m_bytes.substr(m_at, count);
        m_at += count;
        return part;
    }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

// A reader of a POSIX TZ string ("CET-1CEST,M3.5.0,M10.5.0/3").
class PosixText final
{
public:
    // Keeps only a view, so the text must outlive the reader. A method that fails may already have
    // moved the position; parse gives up at the first failure and never retries from there.
    explicit PosixText(std::string_view text) : m_text(text) {}

    bool done() const { return m_at == m_text.size(); }
    bool take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool peekDigitOrSign() const
    {
        return m_at < m_text.size() && ((m_text[m_at] >= '0' && m_text[m_at] <= '9') ||
                                        m_text[m_at] == '+' || m_text[m_at] == '-');
    }

    // An abbreviation: either anything between angle brackets, which lets it hold digits and signs
    // as in "<+03>-3", or a run of at least three ASCII letters. The brackets are not part of the
    // result.
    std::optional<std::string> name()
    {
        if (take('<')) {
            const auto close = m_text.find('>', m_at);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            std::string value(m_text.substr(m_at, close - m_at));
            m_at = close + 1;
            return value;
        }
        const std::size_t begin = m_at;
        while (m_at < m_text.size() && ((m_text[m_at] >= 'A' && m_text[m_at] <= 'Z') ||
                                        (m_text[m_at] >= 'a' && m_text[m_at] <= 'z'))) {
            ++m_at;
        }
        if (m_at - begin < 3) {
            return std::nullopt;
        }
        return std::string(m_text.substr(begin, m_at - begin));
    }

    // Stops after four digits, so the value cannot overflow. A fifth digit stays unread and fails
    // whatever is expected next. No digits at all is a failure, not zero.
    std::optional<int> number(int maximum)
    {
        int value = 0;
        const std::size_t begin = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9' &&
               m_at - begin < 4) {
            value = value * 10 + (m_text[m_at] - '0');
            ++m_at;
        }
        if (m_at == begin || value > maximum) {
            return std::nullopt;
        }
        return value;
    }

    // [+-]hh[:mm[:ss]] in seconds, hours up to `maximumHours`.
    std::optional<std::int32_t> time(int maximumHours)
    {
        // The sign applies to the whole time, not just the hours: "-1:30" is -(3600 + 1800) =
        // -5400.
        int sign = 1;
        if (take('-')) {
            sign = -1;
        } else {
            take('+');
        }
        const auto hours = number(maximumHours);
        if (!hours) {
            return std::nullopt;
        }
        std::int32_t seconds = *hours * 3600;
        if (take(':')) {
            const auto minutes = number(59);
            if (!minutes) {
                return std::nullopt;
            }
            seconds += *minutes * 60;
            if (take(':')) {
                const auto rest = number(59);
                if (!rest) {
                    return std::nullopt;
                }
                seconds += *rest;
            }
        }
        return sign * seconds;
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

// The yearly daylight rule of a footer. The time of start is read on the standard clock and the
// time of end on the daylight clock, and ruleChanges subtracts the matching offset from each.
struct ZoneRules::Rule
{
    struct Day
    {
        // The three ways a footer writes a date: "J60" counts from 1 and leaves out 29 February,
        // "59" counts from 0 and includes it, and "M3.5.0" means the fifth (that is, last) Sunday
        // of March. month, week and weekday serve only the last form, number the other two.
        enum class Kind
        {
            JulianNoLeap,
            ZeroBased,
            MonthWeekDay
        } kind = Kind::MonthWeekDay;
        int month = 0;
        int week = 0;
        int weekday = 0;
        int number = 0;
        std::int32_t time = 7200; // local time of day, may be negative or past a day

        // Local seconds since the epoch, counted as if UTC, of the change in the year.
        std::int64_t localSeconds(int year) const
        {
            std::int64_t days = 0;
            switch (kind) {
            case Kind::JulianNoLeap: {
                // Day 60 is 1 March in every year, so from there on a leap year needs one day
                // more: 1 January + 59 is 29 February in 2024, and the extra 1 makes it 1 March.
                const bool leap = std::chrono::year(year).is_leap();
                days = daysOf(year, 1, 1) + number - 1 + (leap && number >= 60 ? 1 : 0);
                break;
            }
            case Kind::ZeroBased:
                days = daysOf(year, 1, 1) + number;
                break;
            case Kind::MonthWeekDay: {
                // first is negative before 1970 and so may be its remainder; adding 7 before the
                // second remainder keeps the weekday within 0 (Sunday) to 6.
                const std::int64_t first = daysOf(year, unsigned(month), 1);
                // 1970-01-01 was a Thursday (4).
                const int firstWeekday = int(((first % 7) + 7 + 4) % 7);
                // The first such weekday of the month, then whole weeks on. For M10.5.0 in 2024, 1
                // October is a Tuesday (2), so the first Sunday is 1 + 5 = 6 October, and four
                // weeks later is day 34.
                std::int64_t day = first + (weekday - firstWeekday + 7) % 7 + 7 * (week - 1);
                const unsigned length =
                    unsigned((std::chrono::year(year) / std::chrono::month(unsigned(month)) /
                              std::chrono::last)
                                 .day());
                // Week 5 means the last one, so a day beyond the month steps back a week: day 34
                // of October becomes the 27th.
                while (day >= first + length) {
                    day -= 7;
                }
                days = day;
                break;
            }
            }
            return days * 86'400 + time;
        }
    };

    Period standard;
    Period daylight;
    Day start; // to daylight time
    Day end;   // back to standard time
};

std::shared_ptr<const ZoneRules> ZoneRules::load(std::string_view name)
{
    static std::mutex mutex;
    // Bounded by the database's files: a name without a zone file is not kept.
    static std::map<std::string, std::shared_ptr<const ZoneRules>, std::less<>> loaded;
    {
        // The lock is not held while a file is read, so a slow disk does not stall callers whose
        // zone is already loaded.
        const std::lock_guard lock(mutex);
        if (const auto found = loaded.find(name); found != loaded.end()) {
            return found->second;
        }
    }
    // The name becomes part of a path, so it must not leave the zone directory. The "right/" zones
    // count leap seconds, which parse does not handle.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos ||
        name.starts_with("right/")) {
        return nullptr;
    }
    const std::string path = std::string(zoneDirectory) + std::string(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO; the check for a regular file can only come
    // once there is a descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status
    {
    };
    std::string bytes;
    // When a check fails, bytes stays empty and parse refuses it, so each path still reaches the
    // close below.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        status.st_size <= maximumZoneFileBytes) {
        bytes.resize(std::size_t(status.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t count = ::read(fd, bytes.data() + got, bytes.size() - got);
            // An early end or an error leaves a shortened text. parse refuses it, because the
            // block is then too short or the footer lacks its closing newline.
            if (count <= 0) {
                break;
            }
            got += std::size_t(count);
        }
        bytes.resize(got);
    }
    ::close(fd);
    auto parsed = parse(bytes);
    if (!parsed) {
        return nullptr;
    }
    auto rules = std::make_shared<const ZoneRules>(std::move(*parsed));
    const std::lock_guard lock(mutex);
    // Two threads may have read the same zone at once. emplace keeps the entry that came first, so
    // both return the same object.
    return loaded.emplace(std::string(name), std::move(rules)).first->second;
}

// Returns nothing for any malformed input rather than a partly filled zone. What it returns keeps
// the rules the lookups depend on: at least one period, strictly ascending transitions, and a
// valid period index for each of them.
std::optional<ZoneRules> ZoneRules::parse(std::string_view text)
{
    Bytes bytes(text);
    struct Header
    {
        char version = 0;
        std::int64_t isUtc = 0, isStandard = 0, leaps = 0, times = 0, kinds = 0, characters = 0;
    };
    const auto header = [&]() -> std::optional<Header> {
        // The header is 44 bytes: 4 of magic, 1 of version, 15 skipped, and six counts of 4 bytes
        // each.
        if (!bytes.has(44) || bytes.take(4) != "TZif") {
            return std::nullopt;
        }
        Header read;
        read.version = char(bytes.byte());
        bytes.skip(15);
        read.isUtc = bytes.integer(4);
        read.isStandard = bytes.integer(4);
        read.leaps = bytes.integer(4);
        read.times = bytes.integer(4);
        read.kinds = bytes.integer(4);
        read.characters = bytes.integer(4);
        // Counts are read as signed, so one with its top bit set shows up negative here. A
        // transition names its kind in a single byte, hence at most 256 kinds; at least one is
        // needed because tablePeriod falls back on the first.
        if (read.isUtc < 0 || read.isStandard < 0 || read.leaps < 0 || read.times < 0 ||
            read.kinds < 1 || read.kinds > 256 || read.characters < 1) {
            return std::nullopt;
        }
        return read;
    };
    auto first = header();
    if (!first) {
        return std::nullopt;
    }
    // The bytes of data after a header. Each transition takes a time and a one-byte kind, each
    // kind 6 bytes (offset, daylight flag, abbreviation index). The sum is done in 64 bits, as
    // counts close to 2^31 would overflow 32.
    const auto blockSize = [](const Header& h, int width) {
        return std::uint64_t(h.times) * std::uint64_t(width + 1) + std::uint64_t(h.kinds) * 6 +
               std::uint64_t(h.characters) + std::uint64_t(h.leaps) * std::uint64_t(width + 4) +
               std::uint64_t(h.isStandard) + std::uint64_t(h.isUtc);
    };
    int width = 4;
    Header used = *first;
    // From version 2 on, the data comes twice: first with 32-bit times, then behind a second
    // header with 64-bit ones. The first copy is skipped whole, and only the second is followed by
    // a footer.
    if (first->version >= '2') {
        if (!bytes.has(blockSize(*first, 4))) {
            return std::nullopt;
        }
        bytes.skip(std::size_t(blockSize(*first, 4)));
        auto second = header();
        if (!second) {
            return std::nullopt;
        }
        used = *second;
        width = 8;
    }
    // Once this passes, the reads of the block below need no checks of their own, and the reserve
    // is bounded by the size of the file.
    if (used.leaps != 0 || !bytes.has(blockSize(used, width))) {
        return std::nullopt;
    }
    ZoneRules rules;
    rules.m_transitions.reserve(std::size_t(used.times));
    for (std::int64_t i = 0; i < used.times; ++i) {
        const std::int64_t at = bytes.integer(width);
        // The binary searches in tablePeriod and changes need strictly ascending times.
        if (!rules.m_transitions.empty() && at <= rules.m_transitions.back()) {
            return std::nullopt;
        }
        rules.m_transitions.push_back(at);
    }
    for (std::int64_t i = 0; i < used.times; ++i) {
        const std::uint8_t kind = bytes.byte();
        if (kind >= used.kinds) {
            return std::nullopt;
        }
        rules.m_kinds.push_back(kind);
    }
    std::vector<std::uint8_t> abbreviationAt;
    for (std::int64_t i = 0; i < used.kinds; ++i) {
        Period period;
        period.offset = std::int32_t(bytes.integer(4));
        period.isDaylight = bytes.byte() != 0;
        abbreviationAt.push_back(bytes.byte());
        if (period.offset <= -25 * 3600 || period.offset >= 26 * 3600) {
            return std::nullopt;
        }
        rules.m_periods.push_back(std::move(period));
    }
    const std::string_view characters = bytes.take(std::size_t(used.characters));
    for (std::size_t i = 0; i < rules.m_periods.size(); ++i) {
        if (abbreviationAt[i] >= characters.size()) {
            return std::nullopt;
        }
        // Abbreviations share one block of NUL-ended text, and an index may point into the middle
        // of another name. Without a NUL the rest of the block is taken.
        const auto from = characters.substr(abbreviationAt[i]);
        rules.m_periods[i].abbreviation = std::string(from.substr(0, from.find('\0')));
    }
    bytes.skip(std::size_t(used.isStandard + used.isUtc));
    // A version 1 file has no footer, so its last period holds from the last transition on.
    if (width == 4) {
        return rules;
    }
    // The footer: "\n" POSIX TZ "\n"; empty when the last period holds for ever.
    const std::string_view rest = bytes.rest();
    if (rest.size() < 2 || rest.front() != '\n') {
        return std::nullopt;
    }
    const auto close = rest.find('\n', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view footer = rest.substr(1, close - 1);
    if (footer.empty()) {
        return rules;
    }
    PosixText posix(footer);
    Rule rule;
    const auto standardName = posix.name();
    const auto standardOffset = posix.time(24);
    if (!standardName || !standardOffset) {
        return std::nullopt;
    }
    // POSIX counts offsets westward, Period the other way, hence the minus: "CET-1" becomes +3600.
    rule.standard = Period{-*standardOffset, false, *standardName};
    if (posix.done()) {
        rules.m_rulePeriod = rule.standard;
        return rules;
    }
    const auto daylightName = posix.name();
    if (!daylightName) {
        return std::nullopt;
    }
    // Without an offset of its own, daylight time is one hour ahead of standard: "CET-1CEST,"
    // gives 3600 + 3600 = 7200.
    rule.daylight = Period{rule.standard.offset + 3600, true, *daylightName};
    if (posix.peekDigitOrSign()) {
        const auto daylightOffset = posix.time(24);
        if (!daylightOffset) {
            return std::nullopt;
        }
        rule.daylight.offset = -*daylightOffset;
    }
    // Reads one ",date[/time]" part of the rule. A missing dot or an out-of-range number refuses
    // the whole file; a missing time leaves the default of 02:00.
    const auto day = [&posix]() -> std::optional<Rule::Day> {
        if (!posix.take(',')) {
            return std::nullopt;
        }
        Rule::Day read;
        if (posix.take('M')) {
            const auto month = posix.number(12);
            const auto week = posix.take('.') ? posix.number(5) : std::nullopt;
            const auto weekday = posix.take('.') ? posix.number(6) : std::nullopt;
            if (!month || *month < 1 || !week || *week < 1 || !weekday) {
                return std::nullopt;
            }
            read.month = *month;
            read.week = *week;
            read.weekday = *weekday;
        } else if (posix.take('J')) {
            const auto number = posix.number(365);
            if (!number || *number < 1) {
                return std::nullopt;
            }
            read.kind = Rule::Day::Kind::JulianNoLeap;
            read.number = *number;
        } else {
            const auto number = posix.number(365);
            if (!number) {
                return std::nullopt;
            }
            read.kind = Rule::Day::Kind::ZeroBased;
            read.number = *number;
        }
        if (posix.take('/')) {
            // Hours may run to 167, just under a week, and may be negative, so a change can fall
            // on a day other than the date written.
            const auto time = posix.time(167);
            if (!time) {
                return std::nullopt;
            }
            read.time = *time;
        }
        return read;
    };
    const auto start = day();
    const auto end = day();
    // Both dates are required, and nothing may follow them.
    if (!start || !end || !posix.done()) {
        return std::nullopt;
    }
    rule.start = *start;
    rule.end = *end;
    rules.m_rule = std::make_shared<const Rule>(std::move(rule));
    return rules;
}

const ZoneRules::Period& ZoneRules::tablePeriod(std::int64_t instant) const
{
    // Finds the first transition after the instant; the one before it is in force. An instant
    // equal to a transition therefore already belongs to the new period.
    const auto after = std::upper_bound(m_transitions.begin(), m_transitions.end(), instant);
    if (after == m_transitions.begin()) {
        return m_periods.front();
    }
    return m_periods[m_kinds[std::size_t(after - m_transitions.begin() - 1)]];
}

// The two changes of a year as UTC instants, earlier one first; callers rely on that order. For
// "CET-1CEST,M3.5.0,M10.5.0/3" in 2024, 31 March 02:00 less 1 hour and 27 October 03:00 less 2
// hours both come to 01:00 UTC.
std::array<ZoneRules::RuleChange, 2> ZoneRules::ruleChanges(int year) const
{
    const Rule& rule = *m_rule;
    std::array<RuleChange, 2> found{
        RuleChange{rule.start.localSeconds(year) - rule.standard.offset, true},
        RuleChange{rule.end.localSeconds(year) - rule.daylight.offset, false}};
    // Where summer spans the new year, daylight time ends earlier in the year than it starts.
    // toDaylight moves with its instant, so the direction stays right after the swap.
    if (found[1].at < found[0].at) {
        std::swap(found[0], found[1]);
    }
    return found;
}

const ZoneRules::Period& ZoneRules::ruleAfter(const RuleChange& change) const
{
    return change.toDaylight ? m_rule->daylight : m_rule->standard;
}

// The reference returned points into this object or its rule, so it must not outlive them. Only
// the choice of year uses a clamped instant, which keeps the calendar arithmetic in range;
// comparisons use the instant as given.
const ZoneRules::Period& ZoneRules::at(std::int64_t instant) const
{
    if ((!m_rule && !m_rulePeriod) || (!m_transitions.empty() && instant < m_transitions.back())) {
        return tablePeriod(instant);
    }
    if (!m_rule) {
        return *m_rulePeriod;
    }
    // A year's changes fall in that year of the local clock, give or take the days a time past
    // 24:00 (or before 0:00) moves them: the year before and after are asked only when the
    // instant lies outside the year's own two.
    const int year =
        yearOf(std::clamp(instant, firstInstant, lastInstant) + m_rule->standard.offset);
    // The later of a year's two changes that has been reached by the instant, or null when neither
    // has.
    const auto latest = [instant](const std::array<RuleChange, 2>& changes) -> const RuleChange* {
        if (instant >= changes[1].at) {
            return &changes[1];
        }
        return instant >= changes[0].at ? &changes[0] : nullptr;
    };
    const auto current = ruleChanges(year);
    if (instant >= current[1].at) {
        const auto next = ruleChanges(year + 1);
        const RuleChange* found = latest(next);
        return ruleAfter(found != nullptr ? *found : current[1]);
    }
    if (const RuleChange* found = latest(current)) {
        return ruleAfter(*found);
    }
    // Before both of this year's changes, the last one of the year before still holds: January
    // 2024 in a CET/CEST zone is governed by October 2023, so it is standard time.
    const auto previous = ruleChanges(year - 1);
    const RuleChange* found = latest(previous);
    return found != nullptr ? ruleAfter(*found) : m_rule->standard;
}

// The changes in [from, to), in ascending order. An empty or reversed window gives none.
std::vector<ZoneRules::Change> ZoneRules::changes(std::int64_t from, std::int64_t to) const
{
    from = std::max(from, firstInstant);
    to = std::min(to, lastInstant);
    std::vector<Change> found;
    if (from >= to) {
        return found;
    }
    const auto add = [&](std::int64_t at) {
        // Besides the window, this keeps the result strictly ascending, so an instant offered
        // twice is reported once.
        if (at < from || at >= to || (!found.empty() && found.back().at >= at)) {
            return;
        }
        // Asking at on both sides, instead of pairing table entries, also gets the seam between
        // table and rule right. A transition that leaves the period the same is dropped.
        Change change{at, this->at(at - 1), this->at(at)};
        if (!(change.before == change.after)) {
            found.push_back(std::move(change));
        }
    };
    for (auto it = std::lower_bound(m_transitions.begin(), m_transitions.end(), from);
         it != m_transitions.end() && *it < to; ++it) {
        add(*it);
    }
    if (m_rule) {
        const std::int64_t tableEnd = m_transitions.empty() ? firstInstant : m_transitions.back();
        const std::int64_t begin = std::max(from, tableEnd);
        // One extra year on each side, because a change belongs to a year by its local date and
        // its time may push it over the new year. add discards what falls outside the window.
        for (int year = yearOf(begin) - 1; year <= yearOf(to) + 1; ++year) {
            for (const auto& change : ruleChanges(year)) {
                // Up to the last transition the table decides, so rule dates there are ignored.
                if (change.at > tableEnd) {
                    add(change.at);
                }
            }
        }
    }
    return found;
}

// From this instant on, at answers from the footer if the zone has one; with no transitions it is
// the start of the supported range.
std::int64_t ZoneRules::tableEnd() const
{
    return m_transitions.empty() ? firstInstant : m_transitions.back();
}

// An empty list means there is no yearly rule; nothing at all means there is one that cannot be
// written as fixed months and days. A list holds the start's entries first, then the end's,
// whatever their order in the year.
std::optional<std::vector<ZoneRules::YearlyChange>> ZoneRules::yearlyChanges() const
{
    std::vector<YearlyChange> found;
    if (!m_rule) {
        return found;
    }
    constexpr int monthLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Adds one change, as one entry or as two when its days straddle a month boundary. False means
    // the date cannot be expressed without knowing the year.
    const auto add = [&](const Rule::Day& day, const Period& before, const Period& after) {
        if (day.kind != Rule::Day::Kind::MonthWeekDay) {
            return false;
        }
        // A time past midnight (or before it) moves the day: the weekday and the run of days
        // it falls in move with it, possibly into the month before or after.
        const int shift = day.time >= 0 ? day.time / 86'400 : -((-day.time + 86'399) / 86'400);
        const std::int32_t localTime = day.time - shift * 86'400;
        const int weekday = ((day.weekday + shift) % 7 + 7) % 7;
        // The plain case keeps the week number, with -1 for the last week. The shifted entries
        // below carry 0 and list their days instead.
        if (shift == 0) {
            found.push_back(YearlyChange{
                before, after, day.month, weekday, day.week == 5 ? -1 : day.week, {}, localTime});
            return true;
        }
        if (day.month == 2 && day.week == 5) {
            return false; // the last week of February moves with leap years
        }
        const int length = monthLength[day.month - 1];
        // Week n covers days 7(n - 1) + 1 to 7n, and the last week the final seven days. For
        // M3.4.4/50 that is 22 to 28 March, moved by 2 to 24 to 30, with Thursday becoming
        // Saturday.
        const int first = day.week == 5 ? length - 6 : 7 * (day.week - 1) + 1;
        std::vector<int> inMonth;
        std::vector<int> before_;
        std::vector<int> after_;
        for (int d = first + shift; d < first + shift + 7; ++d) {
            if (d < 1) {
                before_.push_back(d);
            } else if (d > length || (day.month == 2 && d > 28)) {
                after_.push_back(d - length);
            } else {
                inMonth.push_back(d);
            }
        }
        const int previous = day.month == 1 ? 12 : day.month - 1;
        const int next = day.month == 12 ? 1 : day.month + 1;
        // Days that cross the end of February have different dates in leap years, so no fixed list
        // fits them.
        if ((!before_.empty() && previous == 2) || (day.month == 2 && !after_.empty())) {
            return false;
        }
        if (!inMonth.empty()) {
            found.push_back(YearlyChange{before, after, day.month, weekday, 0, inMonth, localTime});
        }
        if (!before_.empty()) {
            // Days before the 1st are counted back from the end of the previous month: M4.1.0/-1
            // covers days 0 to 6, and day 0 becomes 31 March. Seven days in a row hold the weekday
            // once, so only one of the two entries applies in a year.
            for (int& d : before_) {
                d += monthLength[previous - 1];
            }
            found.push_back(YearlyChange{before, after, previous, weekday, 0, before_, localTime});
        }
        if (!after_.empty()) {
            found.push_back(YearlyChange{before, after, next, weekday, 0, after_, localTime});
        }
        return true;
    };
    if (!add(m_rule->start, m_rule->standard, m_rule->daylight) ||
        !add(m_rule->end, m_rule->daylight, m_rule->standard)) {
        return std::nullopt;
    }
    return found;
}

} // namespace quorvel::eventstore
