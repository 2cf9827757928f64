#pragma once

// A store over a fresh temporary home, with captured log lines, a fixed clock and full access
// granted, plus helpers to place files in its collections.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventstore/EventStore.h"

namespace quorvel::eventstore::testing {

std::filesystem::path dataDirectory();
std::string fixture(const std::string& name);
void writeText(const std::filesystem::path& path, const std::string& text);
std::string readText(const std::filesystem::path& path);
Timestamp at(const char* rfc3339);

// The machine's own answer (the C library reading the system zone data under TZ=zone) for the
// wall-clock time and offset of an instant: the tests' oracle for zones.
struct SystemWallClock
{
    std::chrono::year_month_day date;
    std::chrono::seconds timeOfDay{0};
    std::chrono::seconds offset{0};
};
std::vector<SystemWallClock> systemWallClocks(const std::string& zone,
                                              const std::vector<Timestamp>& instants);
// The instants of a year every twelve hours, and every quarter of an hour in the half day either
// side of each change of the zone's offset (as the system's data has them).
std::vector<Timestamp> instantsAroundChanges(const std::string& zone, int year);

class TemporaryDirectory final
{
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class StoreHarness final
{
public:
    explicit StoreHarness(std::function<void(StoreOptions&)> adjust = {});

    EventStore& store() { return *m_store; }
    const std::filesystem::path& home() const { return m_home; }
    std::filesystem::path root() const { return m_directory.path(); }
    // Reopens the store over the same home (for a fresh cache, or new options).
    void reopen(std::function<void(StoreOptions&)> adjust = {});

    // Places a fixture or a text in a collection of the home root.
    std::filesystem::path put(const std::string& collection, const std::string& fileName,
                              const std::string& text);
    std::filesystem::path putFixture(const std::string& collection, const std::string& name);

    // Makes a collection directory with a metadata file.
    void makeCollection(const std::string& name, EntityType type, bool readOnly = false,
                        bool isDefault = false);

    std::vector<std::string> logLines() const;
    void setNow(Timestamp now) { *m_now = now; }

private:
    TemporaryDirectory m_directory;
    std::filesystem::path m_home;
    std::shared_ptr<std::vector<std::string>> m_log;
    std::shared_ptr<Timestamp> m_now;
    std::unique_ptr<EventStore> m_store;
};

// Answers access prompts as a test scripts them. A prompt is held until answer() or never
// answered at all.
class ScriptedPrompter final : public AccessPrompter
{
public:
    void prompt(EntityType type, Completion completion) override;

    int prompts() const;
    // Waits until a prompt is pending (the requesting thread may be elsewhere).
    void waitForPrompt();
    // Answers the oldest pending prompt.
    void answer(foundation::Result<AuthorizationStatus> result);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_prompts = 0;
    std::vector<Completion> m_pending;
};

// Blocks until requestAccess completes (tests only).
foundation::Result<AuthorizationStatus> requestAccessAndWait(EventStore& store, EntityType type,
                                                             const CancellationToken& cancellation);

} // namespace quorvel::eventstore::testing
