/*
 * Keeps the endpoints the broker holds on disk as a JSON record, together with a desktop autostart
 * entry for the broker, so that both outlive the process. Reading goes through one guarded file
 * reader and a strict parser, and ends in an empty map whenever either refuses. Writing first
 * drops what the parser would refuse, then replaces or removes the record, and last brings the
 * autostart entry in line with whether anything was kept. Failures are logged, not returned, so a
 * caller sees them only through the log function in the options.
 */
#include "broker/LocalServiceRecord.h"

#include "broker/BrokerManager.h"
#include "foundation/Crypto.h"
#include "foundation/Files.h"
#include "foundation/Json.h"
#include "foundation/Text.h"
#include "foundation/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::broker {
namespace {

// Written by recordText and required by parseRecord: raising it makes every record written before
// read as none.
constexpr std::int64_t recordVersion = 1;
// An entry larger than this is not read, so it counts as not ours: replaced when an entry is
// wanted, left alone when not.
constexpr std::size_t maximumAutostartEntryBytes = 64 * 1024;

// Why a file was not read, or its bytes.
struct FileRead
{
    // One of three outcomes: bytes set, absent true, or failure filled in. An empty file is the
    // first, with bytes holding an empty string.
    std::optional<std::string> bytes;
    bool absent = false;
    std::string failure;
};

// Reads a file that must be a regular file of this user, no larger than `maximumBytes`. Opened
// without following a link and without blocking, so a FIFO or a device in its place is refused
// rather than waited on.
FileRead readOwnFile(const std::filesystem::path& path, std::size_t maximumBytes)
{
    FileRead result;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        // A missing file or parent folder is the ordinary first run, which read() passes over
        // without logging.
        if (errno == ENOENT || errno == ENOTDIR) {
            result.absent = true;
        } else if (errno == ELOOP) {
            result.failure = "it is a symbolic link";
        } else {
            result.failure = std::strerror(errno);
        }
        return result;
    }
    struct stat status
    {
    };
    // Asked of the open descriptor, not the path, so the checks below hold for the very file that
    // is read even if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) {
        result.failure = std::strerror(errno);
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.failure = "it is not a regular file";
        return result;
    }
    if (status.st_uid != ::geteuid()) {
        result.failure = "it belongs to another user";
        return result;
    }
    // Checked before the buffer is made, as its size comes from the file.
    if (static_cast<std::uint64_t>(status.st_size) > maximumBytes) {
        result.failure = "it is larger than " + std::to_string(maximumBytes) + " bytes";
        return result;
    }
    // The size may change while it is read: read at most one byte more than allowed.
    std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so it goes on until end of file or a full
    // buffer; an interrupted read is repeated without losing what is done.
    while (done < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            result.failure = std::strerror(errno);
            return result;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // Reached only by a file that was exactly at the limit and grew: with a limit of 100 and a
    // size of 100 the buffer holds 101, and filling it proves the excess.
    if (done > maximumBytes) {
        result.failure = "it is larger than " + std::to_string(maximumBytes) + " bytes";
        return result;
    }
    bytes.resize(done);
    result.bytes = std::move(bytes);
    return result;
}

// Shared by parseRecord and write(), so that what is written is also accepted back. The NUL check
// is separate because NUL is valid UTF-8 yet would cut the path short in a system call.
bool isValidDataHome(std::string_view dataHome)
{
    return !dataHome.empty() && dataHome.front() == '/' &&
           dataHome.size() <= LocalServiceRecord::maximumDataHomeBytes &&
           dataHome.find('\0') == std::string_view::npos && foundation::isValidUtf8(dataHome);
}

// The record's data homes, or nothing when the bytes do not read as a record.
std::optional<HeldLocalServices> parseRecord(std::string_view bytes)
{
    // All or nothing: a single entry that does not read makes the whole record refused, rather
    // than taken back in part.
    auto parsed = foundation::parseJson(bytes);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& object = parsed->as_object();
    const auto* version = object.if_contains("version");
    const auto* list = object.if_contains("dataHomes");
    if (!version || foundation::jsonInteger(*version) != recordVersion || !list ||
        !list->is_array() || list->as_array().size() > LocalServiceRecord::maximumDataHomes) {
        return std::nullopt;
    }
    HeldLocalServices held;
    for (const auto& entry : list->as_array()) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const auto* dataHome = entry.as_object().if_contains("dataHome");
        const auto* endpoints = entry.as_object().if_contains("endpoints");
        const auto home = dataHome ? foundation::jsonString(*dataHome) : std::nullopt;
        auto read = endpoints ? localServiceEndpointsFromJson(*endpoints) : std::nullopt;
        if (!home || !isValidDataHome(*home) || !read) {
            return std::nullopt;
        }
        // A data home listed twice is merged: ports 8000 and then 8000 and 8001, with the same
        // service and host, give one entry with 8000 and 8001.
        auto& into = held[std::string(*home)];
        for (auto& endpoint : *read) {
            if (std::find(into.begin(), into.end(), endpoint) == into.end()) {
                into.push_back(std::move(endpoint));
            }
        }
        // No key stays without endpoints, so an empty map is the only form of "nothing held".
        if (into.empty()) {
            held.erase(std::string(*home));
        }
    }
    return held;
}

std::optional<std::string> recordText(const HeldLocalServices& held)
{
    boost::json::array dataHomes;
    for (const auto& [dataHome, endpoints] : held) {
        boost::json::array list;
        for (const auto& endpoint : endpoints) {
            list.push_back(boost::json::object{
                {"service", endpoint.service}, {"host", endpoint.host}, {"port", endpoint.port}});
        }
        dataHomes.push_back(boost::json::object{{"dataHome", dataHome}, {"endpoints", list}});
    }
    auto text = foundation::writeJson(
        boost::json::object{{"version", recordVersion}, {"dataHomes", std::move(dataHomes)}});
    if (!text) {
        return std::nullopt;
    }
    return *text + "\n";
}

// Unset, empty and relative values all give an empty path, on which forBroker falls back to its
// default; a relative one would depend on the working directory.
std::filesystem::path absoluteSetting(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::filesystem::path(value) : std::filesystem::path();
}

// Writes `text` as one argument of an Exec= key: quoted, with the characters that quoting
// reserves escaped, "%" doubled (field codes), and then, as the key's value is a string,
// backslashes escaped once more.
std::string execArgument(std::string_view text)
{
    // The first pass makes /opt/a$b into "/opt/a\$b", quotes included.
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
        if (c == '%') {
            quoted += '%';
        }
    }
    quoted += '"';
    // The second pass must follow the first, since it doubles the backslashes added there: \$
    // becomes \\$, and a backslash in the path itself ends up as four.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

// A folder where the broker writes one of its files: no rename can replace it, so the file would
// never be written again. It is moved aside beside it, under a name no one reads (an autostart
// folder reads only "*.desktop"), with whatever it holds; what was done is logged. Any other
// kind (a link, a FIFO, another user's file) the rename replaces, never writing through it.
void moveAsideFolder(const std::filesystem::path& path, const std::string& what,
                     const std::function<void(const std::string&)>& log)
{
    struct stat status
    {
    };
    // lstat does not follow a link, so a link to a folder is left for the rename to replace, and
    // the folder it points to is not moved.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return;
    }
    const auto random = foundation::secureRandomBytes(6);
    if (!random) {
        log(what + " " + path.string() + " is a folder and could not be moved aside");
        return;
    }
    auto aside = path;
    // Appended to the file name, not as a path component, so the new name lies in the same folder
    // and the rename stays within one file system. Six bytes give twelve hex digits.
    aside += ".moved-aside-" + foundation::hexEncode(*random);
    // RENAME_NOREPLACE makes the call fail when the new name is already taken, so nothing moved
    // aside earlier is overwritten.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        log(what + " " + path.string() +
            " is a folder and could not be moved aside: " + std::strerror(errno));
        return;
    }
    log(what + " " + path.string() + " was a folder; it is moved aside to " + aside.string());
}

} // namespace

LocalServiceRecord::Options LocalServiceRecord::forBroker(const std::filesystem::path& broker,
                                                          const std::filesystem::path& bundle)
{
    auto home = absoluteSetting("HOME");
    if (home.empty()) {
        home = userHomeDirectory();
    }
    auto state = absoluteSetting("XDG_STATE_HOME");
    if (state.empty()) {
        state = home / ".local" / "state";
    }
    auto config = absoluteSetting("XDG_CONFIG_HOME");
    if (config.empty()) {
        config = home / ".config";
    }
    // The record's name depends on the bundle's path, so copies of the app in different places
    // keep separate records, while they share the one autostart entry. The first 16 bytes of the
    // digest give 32 hex digits.
    const auto digest = foundation::sha256(bundle.native());
    const auto name = "local-services-" +
                      foundation::hexEncode(std::span<const std::uint8_t>(digest.data(), 16)) +
                      ".json";
    return Options{.file = state / "quorvel" / name,
                   .autostartEntry = config / "autostart" / "app.quorvel.core-broker.desktop",
                   .broker = broker,
                   .log = {}};
}

LocalServiceRecord::LocalServiceRecord(Options options) : m_options(std::move(options)) {}

void LocalServiceRecord::log(const std::string& text) const
{
    if (m_options.log) {
        m_options.log(text);
    }
}

HeldLocalServices LocalServiceRecord::read() const
{
    const auto file = readOwnFile(m_options.file, maximumBytes);
    if (!file.bytes) {
        if (!file.absent) {
            log("Quorvel local services record " + m_options.file.string() +
                " ignored: " + file.failure);
        }
        return {};
    }
    auto held = parseRecord(*file.bytes);
    if (!held) {
        log("Quorvel local services record " + m_options.file.string() +
            " ignored: it does not read as a record");
        return {};
    }
    return std::move(*held);
}

void LocalServiceRecord::write(const HeldLocalServices& held)
{
    // Only what a later read takes back.
    HeldLocalServices kept;
    for (const auto& [dataHome, endpoints] : held) {
        if (endpoints.empty()) {
            continue;
        }
        // One invalid data home, or one too many, would make parseRecord refuse the whole record,
        // so these are left out here. The map is sorted, so at the limit the data homes that sort
        // first are kept.
        if (!isValidDataHome(dataHome) || kept.size() == maximumDataHomes) {
            log("Quorvel local services of data home " + dataHome.substr(0, 200) +
                " are not remembered for the next session");
            continue;
        }
        kept.emplace(dataHome, endpoints);
    }
    if (kept.empty()) {
        if (::unlink(m_options.file.c_str()) != 0 && errno != ENOENT) {
            log("Quorvel local services record " + m_options.file.string() +
                " could not be removed: " + std::strerror(errno));
        }
    } else {
        const auto folder = m_options.file.parent_path();
        auto ensured = foundation::ensurePrivateDirectory(folder);
        struct stat status
        {
        };
        auto text = recordText(kept);
        // No permission may be left for group or others: 0700 passes, 0750 leaves 050 and is
        // refused. A symbolic link reads as 0777 under lstat, so it is refused too.
        if (!ensured || ::lstat(folder.c_str(), &status) != 0 || (status.st_mode & 077) != 0) {
            log("Quorvel local services record not written: " + folder.string() +
                " is not a private folder of this user");
        } else if (!text) {
            log("Quorvel local services record not written: it could not be encoded");
        } else {
            // Has to come before the write, whose rename cannot replace a folder.
            moveAsideFolder(m_options.file, "Quorvel local services record",
                            [this](const std::string& line) { log(line); });
            if (auto written = foundation::writeFileAtomically(m_options.file, *text, 0600);
                !written) {
                log("Quorvel local services record not written: " + written.error().message);
            }
        }
    }
    writeAutostartEntry(!kept.empty());
}

void LocalServiceRecord::writeAutostartEntry(bool wanted)
{
    if (m_options.autostartEntry.empty()) {
        return;
    }
    const auto text = autostartEntryText(m_options.broker);
    const auto existing = readOwnFile(m_options.autostartEntry, maximumAutostartEntryBytes);
    // Ours means equal byte for byte to what would be written now. The test of text comes first
    // because two empty optionals compare equal, which would pass off a missing file as ours.
    const bool ours = text && existing.bytes == text;
    if (!wanted) {
        // Another copy of the app, or the owner, may have written one of its own since.
        if (ours && ::unlink(m_options.autostartEntry.c_str()) != 0 && errno != ENOENT) {
            log("Quorvel autostart entry " + m_options.autostartEntry.string() +
                " could not be removed: " + std::strerror(errno));
        }
        return;
    }
    // Already as wanted, so repeated calls of write() do not touch the file again.
    if (ours) {
        return;
    }
    if (!text) {
        log("Quorvel local services will not start with the session: the broker's path " +
            m_options.broker.string() + " cannot be written in an autostart entry");
        return;
    }
    std::error_code error;
    // The error is not looked at here: without the folder the write below fails, and that is
    // logged.
    std::filesystem::create_directories(m_options.autostartEntry.parent_path(), error);
    moveAsideFolder(m_options.autostartEntry, "Quorvel autostart entry",
                    [this](const std::string& line) { log(line); });
    if (auto written = foundation::writeFileAtomically(m_options.autostartEntry, *text, 0644);
        !written) {
        log("Quorvel autostart entry not written: " + written.error().message);
    }
}

std::optional<std::string> autostartEntryText(const std::filesystem::path& broker)
{
    const std::string& path = broker.native();
    if (path.empty() || path.front() != '/' || !foundation::isValidUtf8(path)) {
        return std::nullopt;
    }
    // A newline in the path would end the Exec line and begin another key. The bytes are taken as
    // unsigned because a signed char would make those of é (0xc3 0xa9) negative, thus below 0x20,
    // and refuse the path.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    // writeAutostartEntry recognises its own entry by this exact text. After any change of
    // wording, an entry written before is replaced when one is wanted, but no longer removed when
    // none is.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvel local services\n"
           "Comment=Serves the local HTTP services that Quorvel's owner switched on\n"
           "Exec=" +
           execArgument(path) + " " + std::string(startedAtLoginArgument) +
           "\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

} // namespace quorvel::broker
