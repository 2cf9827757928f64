/*
 * Ties a typed secret to one connector revision and lets it be saved only while that tie matches
 * the revision passed in. The edit functions look at the old text before storing the new one,
 * because only the step from empty to non-empty may bind. The key draft shares one revision
 * between its key and its passphrase. Key import is separate: readKeyFile() returns checked raw
 * bytes, and keyFileText() turns such bytes into text.
 */
#include "app/editors/CredentialDrafts.h"

#include <cerrno>
#include <string_view>

#include <QFile>
#include <QStringDecoder>

#include "foundation/Text.h"
#include "foundation/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::app::editors {

namespace {

// An unbound draft never differs, so an empty draft is not stale.
// PostgresPasswordDraft::targetChanged() does not use this: it counts a password without a
// revision as changed.
bool credentialRevisionDiffers(const std::optional<QString>& revision,
                               const QString& displayedRevision)
{
    return revision && *revision != displayedRevision;
}

// Must run straight after the failed call, before another call can overwrite errno. On a return
// from readKeyFile() the value is built before the descriptor is closed.
std::error_code keyFileSystemError()
{
    return {errno, std::generic_category()};
}

} // namespace

// MARK: - PostgresPasswordDraft

void PostgresPasswordDraft::edit(const QString& text, const QString& displayedRevision)
{
    // Tests the old password, so it must stay ahead of the assignment below. Typing "a" while "r1"
    // is shown binds "r1"; going on to "ab" while "r2" is shown keeps "r1", and
    // targetChanged("r2") is then true.
    if (!text.isEmpty() && password.isEmpty()) {
        revision = displayedRevision;
    }
    if (text.isEmpty()) {
        revision.reset();
    }
    password = text;
}

bool PostgresPasswordDraft::targetChanged(const QString& displayedRevision) const
{
    if (password.isEmpty()) {
        return false;
    }
    return !revision || *revision != displayedRevision;
}

void PostgresPasswordDraft::retarget(const QString& displayedRevision)
{
    if (!password.isEmpty()) {
        revision = displayedRevision;
    }
}

bool PostgresPasswordDraft::canSave(const QString& displayedRevision) const
{
    return !password.isEmpty() && !targetChanged(displayedRevision);
}

// MARK: - SSHKeyDraft

QString SSHKeyDraft::errorDescription(KeyFileError)
{
    return QStringLiteral("Choose a UTF-8 private key file no larger than 64 KiB.");
}

SSHKeyDraft::KeyFileResult SSHKeyDraft::readKeyFile(const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // Opening before looking: a check of the path could be answered by one file and the open by
    // another, and opening a FIFO without O_NONBLOCK waits for a writer that may never come.
    UniqueFd file(::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        return KeyFileFailure(keyFileSystemError());
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        return KeyFileFailure(keyFileSystemError());
    }
    // A reported size of 0 passes here; the bytes actually read decide whether the file is empty.
    if (!S_ISREG(status.st_mode) || status.st_size < 0 || status.st_size > maximumKeyFileBytes) {
        return KeyFileFailure(KeyFileError::invalid);
    }

    // With one byte of room beyond the limit, a file of 65,536 bytes ends in a read of 0, while a
    // longer one fills all 65,537 and fails the size check below.
    QByteArray bytes(static_cast<qsizetype>(maximumKeyFileBytes + 1), Qt::Uninitialized);
    qsizetype length = 0;
    // One read may return fewer bytes than asked for, so only a count of 0 or a full buffer ends
    // the loop. A read interrupted by a signal is repeated.
    while (length < bytes.size()) {
        const ssize_t count = ::read(file.get(), bytes.data() + length,
                                     static_cast<std::size_t>(bytes.size() - length));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return KeyFileFailure(keyFileSystemError());
        }
        if (count == 0) {
            break;
        }
        length += count;
    }
    bytes.truncate(length);
    if (bytes.isEmpty() || bytes.size() > maximumKeyFileBytes ||
        !foundation::isValidUtf8(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        return KeyFileFailure(KeyFileError::invalid);
    }
    return bytes;
}

QString SSHKeyDraft::keyFileText(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

void SSHKeyDraft::editKey(const QString& text, const QString& displayedRevision)
{
    // Both fields are tested, so a passphrase added later keeps the key's revision: a key typed at
    // "r1" and a passphrase at "r2" leave the draft bound to "r1".
    if (privateKey.isEmpty() && passphrase.isEmpty()) {
        revision = displayedRevision;
    }
    privateKey = text;
    // Clearing one field keeps the binding while the other still has text.
    if (privateKey.isEmpty() && passphrase.isEmpty()) {
        revision.reset();
    }
}

void SSHKeyDraft::editPassphrase(const QString& text, const QString& displayedRevision)
{
    if (privateKey.isEmpty() && passphrase.isEmpty()) {
        revision = displayedRevision;
    }
    passphrase = text;
    if (privateKey.isEmpty() && passphrase.isEmpty()) {
        revision.reset();
    }
}

bool SSHKeyDraft::isStale(const QString& displayedRevision) const
{
    return credentialRevisionDiffers(revision, displayedRevision);
}

void SSHKeyDraft::retarget(const QString& displayedRevision)
{
    if (revision) {
        revision = displayedRevision;
    }
}

bool SSHKeyDraft::canSave(const QString& displayedRevision) const
{
    // A passphrase alone holds a revision but cannot be saved.
    return !privateKey.isEmpty() && !isStale(displayedRevision);
}

// MARK: - SSHPasswordDraft

void SSHPasswordDraft::edit(const QString& text, const QString& displayedRevision)
{
    if (password.isEmpty()) {
        revision = displayedRevision;
    }
    password = text;
    if (text.isEmpty()) {
        revision.reset();
    }
}

bool SSHPasswordDraft::isValid() const
{
    // Counts encoded bytes, not characters: 2,100 times "é" is 4,200 bytes and too long.
    return !password.isEmpty() && password.toUtf8().size() <= maximumBytes;
}

bool SSHPasswordDraft::isStale(const QString& displayedRevision) const
{
    return credentialRevisionDiffers(revision, displayedRevision);
}

void SSHPasswordDraft::retarget(const QString& displayedRevision)
{
    if (revision) {
        revision = displayedRevision;
    }
}

bool SSHPasswordDraft::canSave(const QString& displayedRevision) const
{
    return isValid() && !isStale(displayedRevision);
}

} // namespace quorvel::app::editors
