/*
 * Reads a folder's names on a small dedicated pool and groups them by look-alike key, so finding
 * the names that resemble a given one takes a single hash lookup. Callers on the main thread get a
 * future, shared while a listing of that folder is still running. The finished result is immutable
 * and held by shared pointer, so it can be read from several places without copying.
 */
#include "app/operations/FolderNames.h"

#include <QFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "app/ui/OutsideText.h"

namespace quorvel::app::operations {

QStringList FolderNames::lookingLike(const QString& name) const
{
    QStringList found;
    const auto group = byLook.constFind(ui::lookAlikeKey(name));
    if (group == byLook.constEnd()) {
        return found;
    }
    for (const QString& other : *group) {
        if (other != name) {
            found.append(other);
        }
    }
    return found;
}

FolderNames readFolderNames(const QString& folder, int entryLimit,
                            std::chrono::milliseconds timeLimit)
{
    FolderNames names;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    const QByteArray encoded = QFile::encodeName(folder);
    // An embedded NUL would end the C string early, and open() would list a different folder.
    if (encoded.isEmpty() || encoded.contains('\0')) {
        return names;
    }
    const int fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return names;
    }
    // On success the stream owns fd and closedir() closes it; on failure fd must be closed here.
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return names;
    }
    names.readable = true;
    int read = 0;
    for (;;) {
        // Tested between entries, so one blocked readdir() can outlast the deadline.
        if (read >= entryLimit || std::chrono::steady_clock::now() >= deadline) {
            names.cut = true;
            break;
        }
        // readdir() returns null both at the end and on an error, and only errno tells them apart,
        // so a stale value must be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (!entry) {
            // An error part way through leaves the names read so far, as a cut listing.
            names.cut = errno != 0;
            break;
        }
        const std::string_view bytes(entry->d_name, std::strlen(entry->d_name));
        if (bytes == "." || bytes == "..") {
            continue;
        }
        ++read;
        QString name = ui::fromOutsideUtf8(bytes);
        names.byLook[ui::lookAlikeKey(name)].append(std::move(name));
    }
    ::closedir(directory);
    return names;
}

QThreadPool& folderListingPool()
{
    // Never destroyed: a pool waits for its threads when it goes, and a listing stuck on a hung
    // mount would keep the app from quitting.
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(2);
        return made;
    }();
    return *pool;
}

QFuture<std::shared_ptr<const FolderNames>> folderNamesInBackground(const QString& folder)
{
    // Main thread only: the listings still running, by folder.
    static QHash<QString, QFuture<std::shared_ptr<const FolderNames>>> running;
    // Finished listings are dropped first, so a later request reads the folder afresh.
    running.removeIf([](const auto& entry) { return entry.value().isFinished(); });
    if (const auto found = running.constFind(folder); found != running.constEnd()) {
        return *found;
    }
    QFuture<std::shared_ptr<const FolderNames>> future =
        QtConcurrent::run(&folderListingPool(), [folder] {
            return std::make_shared<const FolderNames>(readFolderNames(folder));
        });
    running.insert(folder, future);
    return future;
}

} // namespace quorvel::app::operations
