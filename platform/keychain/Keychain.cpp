/*
 * Stores generic passwords as JSON files in one private directory and hands data back only to a
 * program that the item's access list accepts. Add, copy and update each open the directory once
 * and reach the files inside it relative to that descriptor. Stored bytes pass through readRecord
 * and decodeRecord into an ItemRecord; changes go back through encodeRecord and
 * writeTemporaryFile, and a link or rename then gives the finished file its real name. Copy and
 * update must read the record before they can judge the caller, because the access list is part of
 * it. The digest file of the executables is replaced by the same temporary-file route.
 */
#include "platform/keychain/Keychain.h"

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Files.h"
#include "foundation/Iso8601.h"
#include "foundation/Json.h"
#include "platform/codesign/SignatureFile.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::keychain {
namespace {

// Part of both the stored record and the hashed file name, so changing it would make existing
// items unfindable as well as undecodable.
constexpr std::string_view genericPasswordClass = "genp";
// decodeRecord demands exactly this number, so raising it makes every file written before
// unreadable unless decodeRecord learns to accept both.
constexpr std::int64_t fileFormatVersion = 1;
// Base64 of the largest data plus the access list and the rest; anything bigger is not ours.
constexpr std::size_t maximumItemFileBytes = 1024 * 1024;
// Starts with a dot like the temporary files, so that it never looks like an item.
constexpr std::string_view updateLockName = ".update.lock";
// The digests of the programs' own executables (see ownSigningInformation), as lines of
// "<dev> <inode> <size> <mtime s> <mtime ns> <ctime s> <ctime ns> <64 hex digits>".
constexpr std::string_view codeDigestsName = ".code-digests";
constexpr std::size_t maximumCodeDigests = 8;
// Eight full lines fit easily: seven numbers of at most 20 characters, seven spaces, 64 digits and
// a newline make 212 bytes, so 1696 for all eight.
constexpr std::size_t maximumCodeDigestsBytes = 4096;

// Wraps a bare code so that a return statement can turn it into the error side of any
// KeychainResult.
KeychainStatus fail(std::int32_t code)
{
    return KeychainStatus(code);
}

// Sole owner of a descriptor: it closes it on destruction, so the early returns below need no
// cleanup. A moved-from object holds -1 and closes nothing.
class FileDescriptor final
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        // Without this test a self-move would close the descriptor and then keep nothing.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

private:
    void reset()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    int m_fd = -1;
};

// True when the owner is our effective user and no group or other permission bit is set. Mode 0600
// passes; 0640 fails, since 0640 & 0077 leaves 0040.
bool isPrivateToUs(const struct stat& status)
{
    return status.st_uid == ::geteuid() && (status.st_mode & 0077) == 0;
}

// Creates the directory if needed and returns a descriptor for it. Callers use that descriptor for
// all later steps, so they stay in the directory that was checked even if the path is changed to
// lead elsewhere.
KeychainResult<FileDescriptor> openDirectory(const std::filesystem::path& directory)
{
    if (!foundation::ensurePrivateDirectory(directory)) {
        return fail(KeychainStatus::notAvailable);
    }
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_CLOEXEC keeps the
    // descriptor out of programs started by this process.
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status
    {
    };
    // Checked again through the descriptor: the path may have been swapped since.
    if (!fd.isValid() || ::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !isPrivateToUs(status)) {
        return fail(KeychainStatus::notAvailable);
    }
    return fd;
}

std::string_view accessibilityName(Accessibility accessibility)
{
    switch (accessibility) {
    case Accessibility::whenUnlocked:
        return "when_unlocked";
    case Accessibility::afterFirstUnlock:
        return "after_first_unlock";
    case Accessibility::whenUnlockedThisDeviceOnly:
        return "when_unlocked_this_device_only";
    case Accessibility::afterFirstUnlockThisDeviceOnly:
        return "after_first_unlock_this_device_only";
    }
    // Reached only by a value outside the enumerators; it gets the same name as the default in
    // GenericPassword.
    return "after_first_unlock_this_device_only";
}

// One item file, as stored.
struct ItemRecord
{
    std::string service;
    std::string account;
    std::string data;
    // Kept as text and not checked against the known names, so an update writes back exactly what
    // it read.
    std::string accessibility;
    KeychainAccess access;
    std::string createdAt;
    std::string modifiedAt;
};

std::string now()
{
    return foundation::formatUtc(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
        foundation::FractionDigits::Milliseconds);
}

// Must stay the mirror of decodeRecord, which refuses a record if one of the members it reads is
// absent or has the wrong type. Returns nullopt when the JSON writer fails.
std::optional<std::string> encodeRecord(const ItemRecord& record)
{
    boost::json::array applications;
    for (const auto& application : record.access.trustedApplications) {
        boost::json::object entry{{"path", application.path.string()},
                                  {"identifier", application.identifier},
                                  {"anchored", application.hasTrustedAnchor}};
        if (application.teamIdentifier) {
            entry["team_identifier"] = *application.teamIdentifier;
        } else {
            // The null is written out because decodeApplication refuses an entry without this
            // member; leaving it away would make the whole item undecodable.
            entry["team_identifier"] = nullptr;
        }
        applications.push_back(std::move(entry));
    }
    const boost::json::object object{
        {"format", fileFormatVersion},
        {"class", genericPasswordClass},
        {"service", record.service},
        {"account", record.account},
        {"data", foundation::base64Encode(record.data)},
        {"accessibility", record.accessibility},
        {"access", boost::json::object{{"description", record.access.description},
                                       {"trusted_applications", std::move(applications)}}},
        {"created_at", record.createdAt},
        {"modified_at", record.modifiedAt},
    };
    auto written = foundation::writeJson(object, {.sortedKeys = true});
    if (!written) {
        return std::nullopt;
    }
    return std::move(*written);
}

// Absent and wrongly typed members both give nullopt, so callers have a single failure to test. An
// empty string counts as present.
std::optional<std::string> stringMember(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return std::string(value->get_string());
}

std::optional<TrustedApplication> decodeApplication(const boost::json::value& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.get_object();
    auto path = stringMember(object, "path");
    auto identifier = stringMember(object, "identifier");
    const auto* anchored = object.if_contains("anchored");
    const auto* team = object.if_contains("team_identifier");
    // An empty path is accepted but an empty identifier is not. The team must be present, as null
    // or as text, so a lost member is never mistaken for a program without a team.
    if (!path || !identifier || identifier->empty() || !anchored || !anchored->is_bool() || !team ||
        !(team->is_null() || team->is_string())) {
        return std::nullopt;
    }
    TrustedApplication application{.path = *path,
                                   .identifier = *identifier,
                                   .teamIdentifier = std::nullopt,
                                   .hasTrustedAnchor = anchored->get_bool()};
    if (team->is_string()) {
        application.teamIdentifier = std::string(team->get_string());
    }
    return application;
}

// Checks the format and class first, then every member, and returns nullopt at the first mismatch,
// so no caller sees a half-filled record.
std::optional<ItemRecord> decodeRecord(std::string_view bytes)
{
    auto parsed = foundation::parseJson(bytes);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    const auto& object = parsed->get_object();
    const auto* format = object.if_contains("format");
    // An absent class yields nullopt, which compares unequal to any name, so this one comparison
    // covers both a missing and a foreign class.
    if (!format || foundation::jsonInteger(*format) != fileFormatVersion ||
        stringMember(object, "class") != genericPasswordClass) {
        return std::nullopt;
    }
    ItemRecord record;
    auto service = stringMember(object, "service");
    auto account = stringMember(object, "account");
    auto data = stringMember(object, "data");
    auto accessibility = stringMember(object, "accessibility");
    auto createdAt = stringMember(object, "created_at");
    auto modifiedAt = stringMember(object, "modified_at");
    const auto* access = object.if_contains("access");
    if (!service || !account || !data || !accessibility || !createdAt || !modifiedAt || !access ||
        !access->is_object()) {
        return std::nullopt;
    }
    auto decoded = foundation::base64Decode(*data);
    auto description = stringMember(access->get_object(), "description");
    const auto* applications = access->get_object().if_contains("trusted_applications");
    if (!decoded || !description || !applications || !applications->is_array()) {
        return std::nullopt;
    }
    record.service = std::move(*service);
    record.account = std::move(*account);
    record.data.assign(decoded->begin(), decoded->end());
    record.accessibility = std::move(*accessibility);
    record.createdAt = std::move(*createdAt);
    record.modifiedAt = std::move(*modifiedAt);
    record.access.description = std::move(*description);
    // One bad entry refuses the whole record. Skipping it instead would let the next update write
    // back a shortened access list.
    for (const auto& entry : applications->get_array()) {
        auto application = decodeApplication(entry);
        if (!application) {
            return std::nullopt;
        }
        record.access.trustedApplications.push_back(std::move(*application));
    }
    return record;
}

// Reads and decodes an open item file, then checks that it belongs to the requested pair. The
// checks go through the descriptor, so they concern the same file that is read. An empty file
// passes the size check and fails in decodeRecord.
KeychainResult<ItemRecord> readRecord(int fd, std::string_view service, std::string_view account)
{
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0) {
        return fail(KeychainStatus::ioError);
    }
    // Anything but a private regular file of ours of a sane size was not written by us.
    if (!S_ISREG(status.st_mode) || !isPrivateToUs(status) || status.st_size < 0 ||
        std::size_t(status.st_size) > maximumItemFileBytes) {
        return fail(KeychainStatus::decodeError);
    }
    std::string bytes(std::size_t(status.st_size), '\0');
    std::size_t done = 0;
    // pread may return less than asked, so the loop continues at the offset reached. A result of 0
    // means the file is shorter than fstat said, which counts as ioError rather than as a complete
    // record.
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return fail(KeychainStatus::ioError);
        }
        done += std::size_t(got);
    }
    auto record = decodeRecord(bytes);
    // The name is a hash of service and account; a file whose content names another item was
    // put there by someone else.
    if (!record || record->service != service || record->account != account) {
        return fail(KeychainStatus::decodeError);
    }
    return std::move(*record);
}

// Repeats after short writes, dropping the part already written. A result of 0 is a failure, which
// keeps the loop from spinning; empty input succeeds without a call.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(std::size_t(written));
    }
    return true;
}

// A complete, fsynced temporary file in the directory; its name starts with a dot, which no
// item name does.
KeychainResult<std::string> writeTemporaryFile(int directory, std::string_view bytes)
{
    // Shared by all threads, so two of them never draw the same number at once, while the pid
    // separates processes. With pid 4711 the names run .tmp-4711-0, .tmp-4711-1 and so on.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string name =
            ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        // O_EXCL guarantees a new file, never an existing one or a link's target. Mode 0600 is
        // what isPrivateToUs expects when the file is later read under its final name.
        FileDescriptor fd(::openat(directory, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.isValid()) {
            if (errno == EEXIST) {
                continue; // left behind by an earlier process with our pid
            }
            return fail(KeychainStatus::ioError);
        }
        // The fsync must come before the caller links or renames the file; otherwise a crash could
        // leave the final name on incomplete content.
        if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            ::unlinkat(directory, name.c_str(), 0);
            return fail(KeychainStatus::ioError);
        }
        // From here the caller owns the file and has to rename it or unlink it.
        return name;
    }
    return fail(KeychainStatus::ioError);
}

using FileIdentity = codesign::ExecutableHasher::FileIdentity;
using CodeDigest = std::pair<FileIdentity, foundation::Sha256Digest>;

// An unusable file gives an empty list and a malformed line is skipped, since a missing digest
// only means that the executable is hashed again.
std::vector<CodeDigest> readCodeDigests(int directory)
{
    std::vector<CodeDigest> digests;
    // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a FIFO; the
    // S_ISREG test then rejects it.
    FileDescriptor fd(::openat(directory, codeDigestsName.data(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !isPrivateToUs(status) || status.st_size > off_t(maximumCodeDigestsBytes)) {
        return digests;
    }
    std::string bytes(maximumCodeDigestsBytes, '\0');
    const ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    if (got <= 0) {
        return digests;
    }
    bytes.resize(std::size_t(got));
    std::istringstream lines(bytes);
    std::string line;
    while (std::getline(lines, line) && digests.size() < maximumCodeDigests) {
        std::istringstream fields(line);
        unsigned long long device = 0;
        unsigned long long inode = 0;
        // Size, modification seconds and nanoseconds, then change seconds and nanoseconds, in the
        // order in which keepCodeDigest writes them.
        long long numbers[5] = {};
        std::string hex;
        fields >> device >> inode;
        for (auto& number : numbers) {
            fields >> number;
        }
        std::string rest;
        fields >> hex;
        const auto digest = codesign::decodeDigest(hex);
        // A line needs exactly eight fields: a failed stream means too few or a bad number, and a
        // successful read into rest means a ninth.
        if (!fields || (fields >> rest) || !digest) {
            continue;
        }
        digests.push_back(CodeDigest{
            FileIdentity{device, inode, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]},
            *digest});
    }
    return digests;
}

// Newest first; a lost race between two writers loses an entry, which the next check writes
// again.
void keepCodeDigest(int directory, const FileIdentity& identity,
                    const foundation::Sha256Digest& digest)
{
    std::vector<CodeDigest> digests = readCodeDigests(directory);
    // Removing the old entry first keeps one line per identity, so recall cannot find an outdated
    // digest behind a new one.
    std::erase_if(digests, [&](const CodeDigest& entry) { return entry.first == identity; });
    digests.insert(digests.begin(), CodeDigest{identity, digest});
    // With eight other entries stored, the insertion makes nine and the last, which is the oldest,
    // is dropped.
    if (digests.size() > maximumCodeDigests) {
        digests.resize(maximumCodeDigests);
    }
    std::string bytes;
    for (const auto& [entry, entryDigest] : digests) {
        const auto& [device, inode, size, modifiedSeconds, modifiedNanoseconds, changedSeconds,
                     changedNanoseconds] = entry;
        bytes += std::to_string(device) + ' ' + std::to_string(inode) + ' ' + std::to_string(size) +
                 ' ' + std::to_string(modifiedSeconds) + ' ' + std::to_string(modifiedNanoseconds) +
                 ' ' + std::to_string(changedSeconds) + ' ' + std::to_string(changedNanoseconds) +
                 ' ' + foundation::hexEncode(entryDigest) + '\n';
    }
    // Failures are swallowed here and below: the previous file stays in place and the cost is
    // another hashing.
    auto temporary = writeTemporaryFile(directory, bytes);
    if (!temporary) {
        return;
    }
    if (::renameat(directory, temporary->c_str(), directory, codeDigestsName.data()) != 0) {
        ::unlinkat(directory, temporary->c_str(), 0);
    }
}

} // namespace

// Asks for the signature of the process with our own pid. If the directory cannot be opened the
// check still runs, only without stored digests.
foundation::Result<codesign::SigningInformation>
Keychain::ownSigningInformation(const std::filesystem::path& directory)
{
    auto code = codesign::ProcessCode::forPid(::getpid());
    if (!code) {
        return code.error();
    }
    auto opened = openDirectory(directory);
    if (!opened) {
        return code->signingInformation();
    }
    // The store holds just the descriptor's number; the local variable opened keeps it open until
    // the call has finished.
    return code->signingInformation(codeDigests(opened->get()));
}

// Both functions read the file anew at each call, so digests kept by other processes are seen. The
// descriptor is borrowed, not closed here.
codesign::ExecutableHasher::DigestStore Keychain::codeDigests(int directory)
{
    return codesign::ExecutableHasher::DigestStore{
        .recall =
            [directory](const FileIdentity& identity) -> std::optional<foundation::Sha256Digest> {
            for (const auto& [entry, digest] : readCodeDigests(directory)) {
                if (entry == identity) {
                    return digest;
                }
            }
            return std::nullopt;
        },
        .keep =
            [directory](const FileIdentity& identity, const foundation::Sha256Digest& digest) {
                keepCodeDigest(directory, identity, digest);
            },
    };
}

std::filesystem::path Keychain::defaultDirectory()
{
    // Only an absolute path is taken; an unset, empty or relative value falls through to the user
    // data directory, so the location never depends on the working directory.
    if (const char* overridden = std::getenv(std::string(directoryVariable).c_str());
        overridden && *overridden == '/') {
        return overridden;
    }
    return foundation::userDataDirectory() / "quorvel" / "keychain";
}

std::string Keychain::itemFileName(std::string_view service, std::string_view account)
{
    // Length-prefixed pieces, so that no two (service, account) pairs give the same input.
    std::string input;
    // Service "ab" with account "c" gives 4:genp2:ab1:c, while "a" with "bc" gives 4:genp1:a2:bc.
    // Without the lengths both would be genpabc and share one file.
    for (std::string_view piece : {genericPasswordClass, service, account}) {
        input += std::to_string(piece.size());
        input += ':';
        input += piece;
    }
    const auto digest = foundation::sha256(input);
    return foundation::hexEncode(digest);
}

Keychain::Keychain(KeychainOptions options)
    : m_directory(options.directory.empty() ? defaultDirectory() : std::move(options.directory)),
      m_callerIdentity(std::move(options.callerIdentity))
{
    if (!m_callerIdentity) {
        // Captures a copy of the path instead of this, so the function stays valid when the
        // Keychain is copied or moved.
        m_callerIdentity = [directory = m_directory] { return ownSigningInformation(directory); };
    }
}

// The identity is asked for only after the record has been read and decoded, so a missing item is
// reported without checking the program's signature.
KeychainResult<std::string> Keychain::copyGenericPassword(std::string_view service,
                                                          std::string_view account) const
{
    auto directory = openDirectory(m_directory);
    if (!directory) {
        return directory.error();
    }
    const std::string name = itemFileName(service, account);
    FileDescriptor fd(::openat(directory->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        // With O_NOFOLLOW, ELOOP means that a symbolic link stands at the item's name; add and
        // update never create one, so it counts as undecodable.
        return fail(errno == ENOENT  ? KeychainStatus::itemNotFound
                    : errno == ELOOP ? KeychainStatus::decodeError
                                     : KeychainStatus::ioError);
    }
    auto record = readRecord(fd.get(), service, account);
    if (!record) {
        return record.error();
    }
    auto caller = m_callerIdentity();
    // A caller whose identity cannot be established is refused just like one that the list does
    // not match.
    if (!caller || !record->access.isSatisfiedBy(*caller)) {
        return fail(KeychainStatus::authorizationFailed);
    }
    return std::move(record->data);
}

KeychainResult<void> Keychain::addGenericPassword(const GenericPassword& item) const
{
    // An empty access list is refused because copy and update both depend on a match in it. Data
    // of exactly maximumDataBytes is still accepted.
    if (item.data.size() > maximumDataBytes || item.access.description.empty() ||
        item.access.trustedApplications.empty()) {
        return fail(KeychainStatus::parameterError);
    }
    auto directory = openDirectory(m_directory);
    if (!directory) {
        return directory.error();
    }
    // Taken once, so that both timestamps of a new item are equal.
    const std::string created = now();
    auto bytes =
        encodeRecord(ItemRecord{.service = item.service,
                                .account = item.account,
                                .data = item.data,
                                .accessibility = std::string(accessibilityName(item.accessibility)),
                                .access = item.access,
                                .createdAt = created,
                                .modifiedAt = created});
    if (!bytes) {
        return fail(KeychainStatus::parameterError); // text that is not UTF-8
    }
    auto temporary = writeTemporaryFile(directory->get(), *bytes);
    if (!temporary) {
        return temporary.error();
    }
    const std::string name = itemFileName(item.service, item.account);
    // link() never replaces: of two processes adding the same item, exactly one succeeds.
    const int linked =
        ::linkat(directory->get(), temporary->c_str(), directory->get(), name.c_str(), 0);
    // Saved before unlinkat, which may overwrite errno. The temporary name goes in either case;
    // after a successful link the item's own name keeps the file alive.
    const int linkError = errno;
    ::unlinkat(directory->get(), temporary->c_str(), 0);
    if (linked != 0) {
        return fail(linkError == EEXIST ? KeychainStatus::duplicateItem : KeychainStatus::ioError);
    }
    // Makes the new directory entry durable. An ioError from here comes after the link, so the
    // item may already exist and a second add can return duplicateItem.
    if (::fsync(directory->get()) != 0) {
        return fail(KeychainStatus::ioError);
    }
    return {};
}

KeychainResult<void> Keychain::updateGenericPassword(std::string_view service,
                                                     std::string_view account,
                                                     std::string_view data) const
{
    if (data.size() > maximumDataBytes) {
        return fail(KeychainStatus::parameterError);
    }
    auto directory = openDirectory(m_directory);
    if (!directory) {
        return directory.error();
    }
    // One lock file for the directory, never replaced, serializes every update; readers need
    // no lock because an update replaces the item file by rename.
    FileDescriptor lock(::openat(directory->get(), updateLockName.data(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.isValid()) {
        return fail(KeychainStatus::ioError);
    }
    // Waits until other updates are done, retrying when a signal interrupts. The lock lasts until
    // its descriptor closes on return, so it covers reading, the rename and the final fsync.
    int locked = -1;
    do {
        locked = ::flock(lock.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        return fail(KeychainStatus::ioError);
    }
    const std::string name = itemFileName(service, account);
    FileDescriptor fd(::openat(directory->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isValid()) {
        return fail(errno == ENOENT  ? KeychainStatus::itemNotFound
                    : errno == ELOOP ? KeychainStatus::decodeError
                                     : KeychainStatus::ioError);
    }
    // Has to happen under the lock, so that the record carried over is the one left by the
    // previous update.
    auto record = readRecord(fd.get(), service, account);
    if (!record) {
        return record.error();
    }
    auto caller = m_callerIdentity();
    if (!caller || !record->access.isSatisfiedBy(*caller)) {
        return fail(KeychainStatus::authorizationFailed);
    }
    // Only these two fields change; the creation time, accessibility and access list are written
    // back as decoded.
    record->data = std::string(data);
    record->modifiedAt = now();
    auto bytes = encodeRecord(*record);
    if (!bytes) {
        return fail(KeychainStatus::parameterError);
    }
    auto temporary = writeTemporaryFile(directory->get(), *bytes);
    if (!temporary) {
        return temporary.error();
    }
    // A reader that already has the old file open goes on reading the old content, since the
    // rename changes only which file the name leads to.
    if (::renameat(directory->get(), temporary->c_str(), directory->get(), name.c_str()) != 0) {
        ::unlinkat(directory->get(), temporary->c_str(), 0);
        return fail(KeychainStatus::ioError);
    }
    if (::fsync(directory->get()) != 0) {
        return fail(KeychainStatus::ioError);
    }
    return {};
}

} // namespace quorvel::keychain
