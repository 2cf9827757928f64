#pragma once

// The desktop's folder chooser behind the model's FolderChooser seam: a file dialog that offers
// directories only (the owner may create one there), opening in the home folder, shown
// window-modal over the main window with open() — never exec(), so no nested event loop runs
// inside the model's coroutines and the model's other work goes on while it is open. Its message
// about a refused path gives the keys back to the path field when it closes. The chosen folder is answered as its canonical
// path (symbolic links resolved), so the core is told where the folder really is. A path typed or
// pasted counts as a folder picked in the list; one that names no folder (nothing there, a file,
// several paths) keeps the dialog open and a message over it says why.
//
// Threads: main thread only; chooseFolder() ends on the main thread, from the event loop. The
// window may go away while a dialog is open: the dialog goes with it and the choice ends with
// nothing.

#include <QPointer>
#include <QWidget>

#include "app/model/FolderChooser.h"

namespace quorvel::app::shell {

class DesktopFolderChooser final : public FolderChooser
{
public:
    // The window the dialog is modal to; may be null (the dialog is then a window of its own).
    explicit DesktopFolderChooser(QWidget* window);

    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override;

private:
    QPointer<QWidget> m_window;
};

} // namespace quorvel::app::shell
