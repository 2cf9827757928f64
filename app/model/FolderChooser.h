#pragma once

// The model's seam to the desktop's folder chooser, used when the owner adds a folder. The
// chooser offers directories only, lets the owner create one and allows a single choice. It is
// shown without blocking the event loop (never a nested modal loop), so actions holding the
// operation lock go on while it is open.
//
// Threads: main thread only; the task ends on the main thread.

#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvel::app {

class FolderChooser
{
public:
    virtual ~FolderChooser() = default;

    // Shows the chooser with the title; ends with the chosen folder's file-system path, or
    // nothing when the owner dismissed it.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title) = 0;
};

} // namespace quorvel::app
