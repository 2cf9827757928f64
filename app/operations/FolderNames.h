#pragma once

// The names in a folder on disk, read so that an approval card can say when the file an agent
// asks for looks like another file beside it ("notes.txt" and "n\u043Etes.txt"). The folders are
// the owner's and may sit on a slow or hung mount, so a listing never runs on the main thread:
// it runs on a pool of its own (a listing stuck in the kernel holds one of its threads, never
// one of the pool the payload viewers and the audit log use), stops at an entry and a time
// limit, and its caller waits for it a bounded time (ui::resultWithin).
//
// Threads: readFolderNames() runs on any thread; folderNamesInBackground() is called on the
// main thread and its future finishes on the listing pool.

#include <chrono>
#include <memory>

#include <QFuture>
#include <QHash>
#include <QString>
#include <QStringList>

class QThreadPool;

namespace quorvel::app::operations {

// What one listing found.
struct FolderNames
{
    // Every name read, under its ui::lookAlikeKey().
    QHash<QString, QStringList> byLook;
    // False when the folder could not be opened or read (then byLook is empty).
    bool readable = false;
    // True when the listing stopped at its entry or time limit before the folder's end: the
    // names after it are not compared.
    bool cut = false;

    // The names read that look like `name` but are not `name` itself.
    QStringList lookingLike(const QString& name) const;
};

inline constexpr int folderNamesEntryLimit = 5000;
inline constexpr std::chrono::milliseconds folderNamesTimeLimit{2000};

// Reads the names of `folder` (an absolute path), "." and ".." left out, with each name's bytes
// read as UTF-8 the way a request's path is. Blocks: never call it on the main thread.
FolderNames readFolderNames(const QString& folder, int entryLimit = folderNamesEntryLimit,
                            std::chrono::milliseconds timeLimit = folderNamesTimeLimit);

// readFolderNames() on the listing pool. A listing of the same folder that is still running is
// shared rather than started again, so the cards of many requests in one folder list it once.
QFuture<std::shared_ptr<const FolderNames>> folderNamesInBackground(const QString& folder);

// The pool listings run on (two threads). Tests wait on it.
QThreadPool& folderListingPool();

} // namespace quorvel::app::operations
