/*
 * Decides which of a desktop session's environment variables may reach services started on demand,
 * and keeps them on disk until a service is launched. Recording filters the raw entries, stops
 * early when none names a display, and saves the rest as a property list. Reading runs the same
 * filter over what the file holds, so both directions rest on isAcceptedActivationValue, which
 * sends a listed name to its own form check. Nothing read is cached: the file in the given
 * directory carries the state.
 */
#include "platform/launchagents/ActivationEnvironment.h"

#include "foundation/Files.h"
#include "foundation/PropertyList.h"
#include "foundation/Text.h"

#include <boost/json/object.hpp>

#include <algorithm>

// Declared at global scope because POSIX leaves this declaration to the program; inside the
// namespace it would name a different variable.
extern char** environ;

namespace quorvel::launchagents {
namespace {

constexpr std::size_t maximumActivationRecordBytes = 64 * 1024;
constexpr std::size_t maximumNameValueBytes = 255;
constexpr std::size_t maximumPathValueBytes = 4095;

bool isAsciiLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty text passes, which isXDisplay relies on for the empty host of ":0".
bool allCharactersIn(std::string_view text, std::string_view extra)
{
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return isAsciiLetterOrDigit(c) || extra.find(c) != std::string_view::npos;
    });
}

bool isDigits(std::string_view text)
{
    // The empty check matters because all_of is true for no characters; without it "localhost:"
    // would count as a display.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// C0 controls, DEL and the C1 controls as UTF-8 encodes them.
bool hasControlCharacter(std::string_view value)
{
    for (std::size_t index = 0; index < value.size(); ++index) {
        const auto byte = static_cast<unsigned char>(value[index]);
        if (byte < 0x20 || byte == 0x7f) {
            return true;
        }
        // U+0080 to U+009F are encoded as the pairs c2 80 to c2 9f. So c2 85 is refused, while a
        // letter encoded as c3 ab passes.
        if (byte == 0xc2 && index + 1 < value.size()) {
            const auto next = static_cast<unsigned char>(value[index + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return true;
            }
        }
    }
    return false;
}

// [host]:display[.screen], the host a name or address without spaces.
bool isXDisplay(std::string_view value)
{
    if (value.size() > maximumNameValueBytes) {
        return false;
    }
    // The last colon splits, so the host may itself hold colons, as an IPv6 address does.
    // "localhost:10.0" gives host "localhost" and number "10.0", then display "10" and screen "0".
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos || !allCharactersIn(value.substr(0, colon), "._-/:")) {
        return false;
    }
    const auto number = value.substr(colon + 1);
    const auto dot = number.find('.');
    if (dot == std::string_view::npos) {
        return isDigits(number);
    }
    return isDigits(number.substr(0, dot)) && isDigits(number.substr(dot + 1));
}

bool isAbsolutePath(std::string_view value)
{
    if (value.size() > maximumPathValueBytes || !value.starts_with('/') ||
        !foundation::isValidUtf8(value)) {
        return false;
    }
    // Compares whole components, so "/a..b" passes and "/home/owner/../x" does not.
    for (const auto& part : std::filesystem::path(value)) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

bool isWaylandDisplay(std::string_view value)
{
    if (value.starts_with('/')) {
        return isAbsolutePath(value);
    }
    return value.size() <= maximumNameValueBytes && value != "." && value != ".." &&
           allCharactersIn(value, "._-");
}

// transport:key=value,…[;…] with the characters a D-Bus address may hold unescaped, and %.
bool isDbusAddress(std::string_view value)
{
    // front() needs a non-empty value; isAcceptedActivationValue has refused empty ones before
    // calling.
    if (value.size() > maximumPathValueBytes || value.front() < 'a' || value.front() > 'z') {
        return false;
    }
    const auto colon = value.find(':');
    return colon != std::string_view::npos && allCharactersIn(value.substr(0, colon), "-") &&
           value.find('=', colon) != std::string_view::npos &&
           allCharactersIn(value, "-_/.\\*%:,=;");
}

bool isDesktopNameList(std::string_view value)
{
    if (value.size() > maximumNameValueBytes || !allCharactersIn(value, "_-:")) {
        return false;
    }
    return !value.starts_with(':') && !value.ends_with(':') &&
           value.find("::") == std::string_view::npos;
}

// Returns a view into the entry, valid as long as the entry's text is. Without '=' the name is
// empty and matches no listed variable.
std::string_view nameOfEntry(std::string_view entry)
{
    const auto equals = entry.find('=');
    return equals == std::string_view::npos ? std::string_view() : entry.substr(0, equals);
}

} // namespace

const std::vector<std::string_view>& activationVariableNames()
{
    static const std::vector<std::string_view> names{
        "DISPLAY",         "WAYLAND_DISPLAY",          "XAUTHORITY",
        "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP",
    };
    return names;
}

bool isAcceptedActivationValue(std::string_view name, std::string_view value)
{
    if (value.empty() || hasControlCharacter(value)) {
        return false;
    }
    if (name == "DISPLAY") {
        return isXDisplay(value);
    }
    if (name == "WAYLAND_DISPLAY") {
        return isWaylandDisplay(value);
    }
    if (name == "XAUTHORITY" || name == "XDG_RUNTIME_DIR") {
        return isAbsolutePath(value);
    }
    if (name == "DBUS_SESSION_BUS_ADDRESS") {
        return isDbusAddress(value);
    }
    if (name == "XDG_CURRENT_DESKTOP") {
        return isDesktopNameList(value);
    }
    // A name added to activationVariableNames() but given no branch above ends here and is
    // dropped.
    return false;
}

std::vector<std::string> filterActivationEnvironment(const std::vector<std::string>& entries)
{
    std::vector<std::string> accepted;
    for (const auto name : activationVariableNames()) {
        for (const auto& entry : entries) {
            if (nameOfEntry(entry) != name) {
                continue;
            }
            // The name matched up to its '=', so this offset is at most the entry's length;
            // "DISPLAY=" gives an empty value, not an exception.
            const auto value = std::string_view(entry).substr(name.size() + 1);
            if (isAcceptedActivationValue(name, value)) {
                accepted.push_back(entry);
            }
            // Stops at the first entry of the name even when its value was refused: a bad DISPLAY
            // is not replaced by a later good one.
            break;
        }
    }
    return accepted;
}

foundation::Result<bool> recordActivationEnvironment(const std::filesystem::path& directory,
                                                     const std::vector<std::string>& entries)
{
    const auto accepted = filterActivationEnvironment(entries);
    const bool hasDisplay = std::any_of(accepted.begin(), accepted.end(), [](const auto& entry) {
        const auto name = nameOfEntry(entry);
        return name == "DISPLAY" || name == "WAYLAND_DISPLAY";
    });
    // Decided before anything touches the disk, so the earlier record survives. The false is a
    // success value, not an error.
    if (!hasDisplay) {
        return false;
    }
    boost::json::object record;
    for (const auto& entry : accepted) {
        const auto name = nameOfEntry(entry);
        record[name] = std::string_view(entry).substr(name.size() + 1);
    }
    if (auto made = foundation::ensurePrivateDirectory(directory); !made) {
        return made.error();
    }
    auto written = foundation::writePropertyList(record);
    if (!written) {
        return written.error();
    }
    if (auto saved = foundation::writeFileAtomically(
            directory / std::string(activationEnvironmentFileName), *written);
        !saved) {
        return saved.error();
    }
    return true;
}

std::vector<std::string> readActivationEnvironment(const std::filesystem::path& directory)
{
    // A failure at this or a later step gives an empty list, so a launch can go ahead without
    // session variables instead of failing.
    if (!foundation::ensurePrivateDirectory(directory)) {
        return {};
    }
    auto bytes = foundation::readFileLimited(directory / std::string(activationEnvironmentFileName),
                                             maximumActivationRecordBytes);
    if (!bytes) {
        return {};
    }
    auto plist = foundation::parsePropertyList(*bytes);
    if (!plist || !plist->is_object()) {
        return {};
    }
    std::vector<std::string> entries;
    for (const auto& member : plist->get_object()) {
        if (member.value().is_string()) {
            entries.push_back(std::string(member.key()) + "=" +
                              std::string(member.value().get_string()));
        }
    }
    // Filtering again also puts the entries back in the list's order, whatever their order in the
    // file.
    return filterActivationEnvironment(entries);
}

std::vector<std::string> currentProcessEnvironment()
{
    std::vector<std::string> entries;
    // environ can be null, for instance after clearenv().
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

} // namespace quorvel::launchagents
