#pragma once

// The credentials a connector card takes in before they are saved: a database password, an SSH
// private key with its passphrase, and an SSH login password. Each is a plain value holding the
// secret exactly as typed (never trimmed) and the connector revision (`updatedAt`) it was entered
// against. The first character typed into an empty draft binds it to the revision on screen;
// later edits keep that binding even when the connector has changed since, and emptying the draft
// releases it. A draft bound to another revision than the one shown is stale: the card refuses to
// save it until the owner re-targets it. Revisions are compared as exact text.
//
// readKeyFile() is the one part that touches the system: it reads a chosen key file, bounded and
// byte for byte. It blocks on the file system, so the card calls it off the main thread.
//
// Threads: any; the values keep no state beyond their fields.

#include <optional>
#include <system_error>
#include <variant>

#include <QByteArray>
#include <QString>

#include "foundation/Result.h"

namespace quorvel::app::editors {

struct PostgresPasswordDraft
{
    QString password;
    std::optional<QString> revision;

    void edit(const QString& text, const QString& displayedRevision);
    // False for an empty password; otherwise true unless bound to exactly this revision.
    bool targetChanged(const QString& displayedRevision) const;
    // "Use password for displayed connection": binds a non-empty password to the revision shown.
    void retarget(const QString& displayedRevision);
    bool canSave(const QString& displayedRevision) const;

    friend bool operator==(const PostgresPasswordDraft&, const PostgresPasswordDraft&) = default;
};

struct SSHKeyDraft
{
    QString privateKey;
    QString passphrase;
    // Present exactly while the key or the passphrase is not empty.
    std::optional<QString> revision;

    // The largest key file an import takes, in bytes.
    static constexpr qint64 maximumKeyFileBytes = 65536;

    // Why a key file is refused; the file system's own errors come apart from it.
    enum class KeyFileError
    {
        invalid,
    };
    // "Choose a UTF-8 private key file no larger than 64 KiB."
    static QString errorDescription(KeyFileError error);

    using KeyFileFailure = std::variant<KeyFileError, std::error_code>;
    using KeyFileResult = foundation::Result<QByteArray, KeyFileFailure>;

    // The file's bytes, unchanged (line breaks and a final line break kept), when it is a regular
    // file of 1 to 65,536 bytes of valid UTF-8. The file is opened first, without blocking and
    // close-on-exec, and checked through the open descriptor, so a FIFO or a device is refused at
    // once and a file swapped after the check is not read; at most 65,537 bytes are read, which
    // also catches a file that grew. The descriptor is closed on every path. A link is followed.
    static KeyFileResult readKeyFile(const QString& path);
    // The text of a key file's (valid UTF-8) bytes, every byte kept: a leading byte order mark,
    // which QString::fromUtf8 would drop, stays.
    static QString keyFileText(const QByteArray& bytes);

    void editKey(const QString& text, const QString& displayedRevision);
    void editPassphrase(const QString& text, const QString& displayedRevision);
    bool isStale(const QString& displayedRevision) const;
    // "Use key for displayed connection": re-binds a bound draft to the revision shown.
    void retarget(const QString& displayedRevision);
    bool canSave(const QString& displayedRevision) const;

    friend bool operator==(const SSHKeyDraft&, const SSHKeyDraft&) = default;
};

struct SSHPasswordDraft
{
    QString password;
    // Present exactly while the password is not empty.
    std::optional<QString> revision;

    // The longest password the core takes, in UTF-8 bytes.
    static constexpr qsizetype maximumBytes = 4096;

    void edit(const QString& text, const QString& displayedRevision);
    // Not empty and at most maximumBytes once encoded as UTF-8.
    bool isValid() const;
    bool isStale(const QString& displayedRevision) const;
    void retarget(const QString& displayedRevision);
    bool canSave(const QString& displayedRevision) const;

    friend bool operator==(const SSHPasswordDraft&, const SSHPasswordDraft&) = default;
};

} // namespace quorvel::app::editors
