/*
 * Reads a JSON object into memory once and answers lookups from there; a change edits the object,
 * encodes the whole of it and hands the text to a writer thread through a one-slot queue.
 * setValue() and remove() meet in save(), which starts the thread on first need, so a store that
 * is only read has none. The slot, the busy flag and the last outcome are shared with the thread
 * under one mutex, and flush() waits on the same condition variable as the thread. Errors found
 * before queuing come back from the change itself, those of the disk write from flush().
 */
#include "app/platform/UserDefaults.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/Files.h"
#include "foundation/Json.h"

namespace quorvel::app::platform {

namespace {

// Far above anything the app stores; bounds the read before allocation.
constexpr std::size_t maximumFileBytes = 4 * 1024 * 1024;

foundation::Result<void> writeUserDefaultsFile(const std::filesystem::path& file,
                                               std::string_view bytes)
{
    return foundation::writeFileAtomically(file, bytes);
}

} // namespace

// One thread that writes the newest queued bytes. Only the newest matter, since each write holds
// every value: a queued write that has not started is replaced, never written after a newer one.
class UserDefaults::Writer final
{
public:
    Writer(std::filesystem::path file, FileWriter write)
        : m_file(std::move(file)), m_write(std::move(write)), m_thread([this] { run(); })
    {
    }

    // The queued write, if any, still reaches the file.
    ~Writer()
    {
        {
            // Without the mutex the flag could change between run()'s test and its sleep; the
            // wake-up would be missed and join() would never return.
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void enqueue(std::string bytes)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_pending = std::move(bytes);
        }
        m_changed.notify_all();
    }

    foundation::Result<void> flush()
    {
        std::unique_lock lock(m_mutex);
        // run() empties the slot before it writes, so an empty slot alone would let flush() return
        // in the middle of a write.
        m_changed.wait(lock, [this] { return !m_pending && !m_writing; });
        return m_last;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] { return m_pending || m_stopping; });
            // Reached with an empty slot only when stopping. A write queued before the stop is
            // done first, and the next round ends the thread.
            if (!m_pending) {
                return;
            }
            const std::string bytes = std::move(*m_pending);
            // Moving the string out leaves the optional engaged; without the reset the wait above
            // would pass again at once.
            m_pending.reset();
            // Set under the same lock that emptied the slot, so flush() never sees both conditions
            // clear too early. The write itself runs unlocked, so enqueue() need not wait for the
            // disk.
            m_writing = true;
            lock.unlock();
            foundation::Result<void> written;
            try {
                written = m_write(m_file, bytes);
            } catch (...) {
                // Nothing may leave the thread; the next write holds every value again.
                written = foundation::Error{"io_error", m_file.string() + ": the write failed."};
            }
            lock.lock();
            m_last = std::move(written);
            m_writing = false;
            m_changed.notify_all();
        }
    }

    const std::filesystem::path m_file;
    const FileWriter m_write;
    // Guards m_pending, m_writing, m_stopping and m_last.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_pending;
    bool m_writing = false;
    bool m_stopping = false;
    foundation::Result<void> m_last;
    // Last: it starts once everything it reads exists.
    std::thread m_thread;
};

UserDefaults::UserDefaults() = default;

UserDefaults::UserDefaults(const UserDefaults& other)
    : m_file(other.m_file), m_fileWriter(other.m_fileWriter), m_values(other.m_values)
{
}

UserDefaults& UserDefaults::operator=(const UserDefaults& other)
{
    if (this != &other) {
        // The writer is bound to its file: the last write to the old one ends first.
        m_writer.reset();
        m_file = other.m_file;
        m_fileWriter = other.m_fileWriter;
        m_values = other.m_values;
    }
    return *this;
}

// Defaulted here because destroying the unique_ptr needs the complete Writer. A running writer
// moves along undisturbed: it holds its own path and function and never refers to the store.
UserDefaults::UserDefaults(UserDefaults&&) noexcept = default;
UserDefaults& UserDefaults::operator=(UserDefaults&&) noexcept = default;
UserDefaults::~UserDefaults() = default;

UserDefaults UserDefaults::open(std::filesystem::path file, FileWriter writer)
{
    UserDefaults defaults;
    if (auto bytes = foundation::readFileLimited(file, maximumFileBytes)) {
        if (auto parsed = foundation::parseJson(*bytes); parsed && parsed->is_object()) {
            defaults.m_values = std::move(parsed->as_object());
        }
    }
    defaults.m_file = std::move(file);
    // A store opened on a file gets a callable writer with it; save() relies on the pair.
    defaults.m_fileWriter = writer ? std::move(writer) : FileWriter(&writeUserDefaultsFile);
    return defaults;
}

const boost::json::value* UserDefaults::value(std::string_view key) const
{
    // The pointer leads into m_values, so it is good only until the next change; null when the key
    // is absent.
    return m_values.if_contains(key);
}

std::optional<std::string> UserDefaults::string(std::string_view key) const
{
    const auto* stored = value(key);
    if (!stored || !stored->is_string()) {
        return std::nullopt;
    }
    return std::string(stored->as_string());
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const
{
    const auto* stored = value(key);
    if (!stored || !stored->is_bool()) {
        return std::nullopt;
    }
    return stored->as_bool();
}

foundation::Result<void> UserDefaults::setValue(std::string_view key, boost::json::value value)
{
    m_values[key] = std::move(value);
    return save();
}

foundation::Result<void> UserDefaults::remove(std::string_view key)
{
    // An absent key changes nothing, so no rewrite is queued.
    if (m_values.erase(key) == 0) {
        return {};
    }
    return save();
}

foundation::Result<void> UserDefaults::flush()
{
    if (!m_writer) {
        return {};
    }
    return m_writer->flush();
}

foundation::Result<void> UserDefaults::save()
{
    if (!m_file) {
        return {};
    }
    if (auto directory = foundation::ensurePrivateDirectory(m_file->parent_path()); !directory) {
        return directory.error();
    }
    // Sorted keys make the text depend on the values alone, not on the order they were set in.
    auto bytes = foundation::writeJson(m_values, {.sortedKeys = true});
    if (!bytes) {
        return bytes.error();
    }
    if (!m_writer) {
        m_writer = std::make_unique<Writer>(*m_file, m_fileWriter);
    }
    m_writer->enqueue(std::move(*bytes));
    return {};
}

} // namespace quorvel::app::platform
