/*
 * Builds the surroundings a store test runs in: a temporary home on disk, an opened store whose
 * clock and log the test holds, and a prompter whose answers the test gives. The harness creates
 * the directory first, then opens the store with the log and clock shared through pointers, then
 * grants access to both entity types. Files written under the home are plain text placed directly
 * on disk, not through the store. Separate helpers ask the C library for a zone's wall-clock
 * times, which means switching the process's TZ for a while.
 */
#include "platform/eventstore/tests/support/StoreHarness.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "foundation/Iso8601.h"

namespace quorvel::eventstore::testing {

std::filesystem::path dataDirectory()
{
    return EVENTSTORE_TEST_DATA_DIR;
}

std::string readText(const std::filesystem::path& path)
{
    // Binary mode keeps line endings as they are on disk. A file that cannot be opened yields an
    // empty string, not an error.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string fixture(const std::string& name)
{
    return readText(dataDirectory() / name);
}

void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

Timestamp at(const char* rfc3339)
{
    return foundation::parseRfc3339(rfc3339).value();
}

std::vector<SystemWallClock> systemWallClocks(const std::string& zone,
                                              const std::vector<Timestamp>& instants)
{
    // TZ and tzset() act on the whole process, so calls of this function take turns.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    const char* old = std::getenv("TZ");
    // Copied before setenv(), which may invalidate the pointer from getenv(); the optional also
    // keeps an unset TZ apart from an empty one.
    const std::optional<std::string> kept =
        old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", (":" + zone).c_str(), 1);
    ::tzset();
    std::vector<SystemWallClock> clocks;
    clocks.reserve(instants.size());
    for (const Timestamp instant : instants) {
        // floor rounds towards the past, so half a second before the epoch becomes -1, where a
        // plain cast would give 0.
        const std::time_t seconds =
            std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
        std::tm parts{};
        ::localtime_r(&seconds, &parts);
        SystemWallClock clock;
        // tm_year counts from 1900 and tm_mon from 0: March 2026 arrives as 126 and 2.
        clock.date =
            std::chrono::year_month_day(std::chrono::year(parts.tm_year + 1900),
                                        std::chrono::month(static_cast<unsigned>(parts.tm_mon + 1)),
                                        std::chrono::day(static_cast<unsigned>(parts.tm_mday)));
        clock.timeOfDay =
            std::chrono::seconds(parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec);
        clock.offset = std::chrono::seconds(parts.tm_gmtoff);
        clocks.push_back(clock);
    }
    if (kept) {
        ::setenv("TZ", kept->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    return clocks;
}

std::vector<Timestamp> instantsAroundChanges(const std::string& zone, int year)
{
    using namespace std::chrono;
    const Timestamp begin{sys_days(std::chrono::year(year) / January / 1)};
    const Timestamp end{sys_days(std::chrono::year(year + 1) / January / 1)};
    std::vector<Timestamp> coarse;
    for (Timestamp t = begin; t < end; t += hours(12)) {
        coarse.push_back(t);
    }
    const auto clocks = systemWallClocks(zone, coarse);
    std::vector<Timestamp> all = coarse;
    // A change shows as differing offsets in two neighbouring samples. With a change at 01:00 UTC
    // on 29 March, the samples at 00:00 and 12:00 differ, and quarter hours are added from 12:00
    // on the 28th up to, but not including, 00:00 on the 30th. The result is therefore neither
    // sorted nor free of duplicates, and may reach past the year's ends.
    for (std::size_t i = 1; i < coarse.size(); ++i) {
        if (clocks[i].offset != clocks[i - 1].offset) {
            for (Timestamp t = coarse[i - 1] - hours(12); t < coarse[i] + hours(12);
                 t += minutes(15)) {
                all.push_back(t);
            }
        }
    }
    return all;
}

TemporaryDirectory::TemporaryDirectory()
{
    // mkdtemp() replaces the six X characters in place, so it needs a writable string that then
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "eventstore-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    // The error_code overloads keep the destructor from throwing. Owner permissions are added back
    // to the top directory first, as removal fails without them.
    std::error_code ignored;
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

StoreHarness::StoreHarness(std::function<void(StoreOptions&)> adjust)
    : m_home(m_directory.path() / "data" / "quorvel" / "calendars"),
      m_log(std::make_shared<std::vector<std::string>>()),
      m_now(std::make_shared<Timestamp>(at("2026-03-01T10:00:00Z")))
{
    reopen(std::move(adjust));
    (void)m_store->setAuthorizationStatus(EntityType::Reminder, AuthorizationStatus::FullAccess);
    (void)m_store->setAuthorizationStatus(EntityType::Event, AuthorizationStatus::FullAccess);
}

void StoreHarness::reopen(std::function<void(StoreOptions&)> adjust)
{
    // The old store is destroyed before another opens over the same home; if opening fails, the
    // harness is left without a store.
    m_store.reset();
    StoreOptions options;
    options.home = m_home;
    options.defaultTimeZone = "UTC";
    // Both lambdas own a share of the harness's state, so setNow() reaches a store already open
    // and log lines accumulate across reopens.
    options.log = [log = m_log](std::string_view line) { log->emplace_back(line); };
    options.clock = [now = m_now] { return *now; };
    // Runs after the defaults are set, so a test can override any of them.
    if (adjust) {
        adjust(options);
    }
    auto opened = EventStore::open(std::move(options));
    if (!opened) {
        throw std::runtime_error(opened.error().message);
    }
    m_store = std::move(*opened);
}

std::filesystem::path StoreHarness::put(const std::string& collection, const std::string& fileName,
                                        const std::string& text)
{
    // The collection directory must exist already, because writing a file does not create it.
    const auto path = m_home / collection / fileName;
    writeText(path, text);
    return path;
}

std::filesystem::path StoreHarness::putFixture(const std::string& collection,
                                               const std::string& name)
{
    return put(collection, name, fixture(name));
}

void StoreHarness::makeCollection(const std::string& name, EntityType type, bool readOnly,
                                  bool isDefault)
{
    std::filesystem::create_directories(m_home / name);
    writeText(m_home / name / "quorvel-collection.json",
              std::string("{\"entity_type\":\"") + std::string(entityTypeName(type)) +
                  "\",\"read_only\":" + (readOnly ? "true" : "false") +
                  ",\"default\":" + (isDefault ? "true" : "false") + "}");
}

std::vector<std::string> StoreHarness::logLines() const
{
    return *m_log;
}

void ScriptedPrompter::prompt(EntityType, Completion completion)
{
    std::lock_guard lock(m_mutex);
    ++m_prompts;
    m_pending.push_back(std::move(completion));
    m_changed.notify_all();
}

int ScriptedPrompter::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

void ScriptedPrompter::waitForPrompt()
{
    std::unique_lock lock(m_mutex);
    // The predicate covers a prompt that arrived before the wait as well as spurious wakeups.
    m_changed.wait(lock, [this] { return !m_pending.empty(); });
}

// Needs a pending prompt, so call waitForPrompt() first when another thread makes the request. The
// completion runs after the lock is released, so it may lead to another prompt() without deadlock.
void ScriptedPrompter::answer(foundation::Result<AuthorizationStatus> result)
{
    Completion completion;
    {
        std::lock_guard lock(m_mutex);
        completion = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
    }
    completion(std::move(result));
}

foundation::Result<AuthorizationStatus> requestAccessAndWait(EventStore& store, EntityType type,
                                                             const CancellationToken& cancellation)
{
    // Shared ownership keeps the callback copyable and the promise alive until the callback is
    // gone.
    auto promise = std::make_shared<std::promise<foundation::Result<AuthorizationStatus>>>();
    auto future = promise->get_future();
    store.requestAccess(type, cancellation,
                        [promise](foundation::Result<AuthorizationStatus> result) {
                            promise->set_value(std::move(result));
                        });
    return future.get();
}

} // namespace quorvel::eventstore::testing
