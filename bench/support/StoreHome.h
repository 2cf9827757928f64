#pragma once

// A calendar store home in a temporary folder for the store benchmarks: the files are written
// once, and every open() gives a fresh store (an empty parse cache) with full access to one
// kind of entity. The folder is removed with the object.

#include "platform/eventstore/EventStore.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace quorvel::bench {

inline std::string twoDigits(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// An inline attachment of about `bytes` octets of base64, folded as mail programs export it, as
// one content line (without its line end).
inline std::string attachmentLine(std::size_t bytes)
{
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string line = "ATTACH;FMTTYPE=application/pdf;ENCODING=BASE64;VALUE=BINARY:";
    line.reserve(bytes + bytes / 74 * 3 + 80);
    std::size_t column = line.size();
    for (std::size_t index = 0; index < bytes; ++index) {
        if (column == 75) {
            line += "\r\n ";
            column = 1;
        }
        line.push_back(alphabet[(index * 7 + index / 64) % alphabet.size()]);
        ++column;
    }
    return line;
}

class StoreHome final
{
public:
    StoreHome(const char* name, eventstore::EntityType entityType) : m_entityType(entityType)
    {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_directory = pattern;
        m_home = m_directory / "calendars";
        // The first open creates the default collections.
        open();
    }
    ~StoreHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_directory, ignored);
    }
    StoreHome(const StoreHome&) = delete;
    StoreHome& operator=(const StoreHome&) = delete;

    const std::filesystem::path& home() const { return m_home; }

    std::shared_ptr<eventstore::EventStore> open() const
    {
        eventstore::StoreOptions options;
        options.home = m_home;
        options.defaultTimeZone = "UTC";
        options.log = [](std::string_view) {};
        auto store = eventstore::EventStore::open(std::move(options));
        if (!store) {
            std::fprintf(stderr, "%s\n", store.error().message.c_str());
            std::abort();
        }
        (void)(*store)->setAuthorizationStatus(m_entityType,
                                               eventstore::AuthorizationStatus::FullAccess);
        return std::shared_ptr<eventstore::EventStore>(std::move(*store));
    }

private:
    eventstore::EntityType m_entityType;
    std::filesystem::path m_directory;
    std::filesystem::path m_home;
};

} // namespace quorvel::bench
