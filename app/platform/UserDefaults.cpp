#include "app/platform/UserDefaults.h"

#include "foundation/Files.h"
#include "foundation/Json.h"

namespace quorvel::app::platform {

namespace {

// Far above anything the app stores; bounds the read before allocation.
constexpr std::size_t maximumFileBytes = 4 * 1024 * 1024;

} // namespace

UserDefaults UserDefaults::open(std::filesystem::path file)
{
    UserDefaults defaults;
    if (auto bytes = foundation::readFileLimited(file, maximumFileBytes)) {
        if (auto parsed = foundation::parseJson(*bytes); parsed && parsed->is_object()) {
            defaults.m_values = std::move(parsed->as_object());
        }
    }
    defaults.m_file = std::move(file);
    return defaults;
}

const boost::json::value* UserDefaults::value(std::string_view key) const
{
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
    if (m_values.erase(key) == 0) {
        return {};
    }
    return save();
}

foundation::Result<void> UserDefaults::save() const
{
    if (!m_file) {
        return {};
    }
    if (auto directory = foundation::ensurePrivateDirectory(m_file->parent_path()); !directory) {
        return directory.error();
    }
    auto bytes = foundation::writeJson(m_values, {.sortedKeys = true});
    if (!bytes) {
        return bytes.error();
    }
    return foundation::writeFileAtomically(*m_file, *bytes);
}

} // namespace quorvel::app::platform
