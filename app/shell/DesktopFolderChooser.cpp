#include "app/shell/DesktopFolderChooser.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <utility>

namespace quorvel::app::shell {

namespace {

// Waits for the dialog to finish, or to be destroyed with its window, and resumes the waiting
// coroutine from the event loop (never from inside the dialog's signal or destructor). The
// state is shared because the dialog's connections may outlive this awaiter.
class DialogEnded final
{
public:
    struct State
    {
        bool ended = false;
        bool accepted = false;
        QStringList selectedFiles;
    };

    explicit DialogEnded(QFileDialog* dialog) : m_dialog(dialog), m_state(std::make_shared<State>())
    {}

    bool await_ready() const noexcept { return m_dialog.isNull(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        const auto resume = [state = m_state, waiter] {
            if (std::exchange(state->ended, true)) {
                return;
            }
            QTimer::singleShot(0, QCoreApplication::instance(), [waiter] { waiter.resume(); });
        };
        QObject::connect(m_dialog, &QDialog::finished, m_dialog,
                         [dialog = m_dialog.data(), state = m_state, resume](int result) {
                             if (state->ended) {
                                 return;
                             }
                             state->accepted = result == QDialog::Accepted;
                             state->selectedFiles = dialog->selectedFiles();
                             resume();
                         });
        QObject::connect(m_dialog, &QObject::destroyed, QCoreApplication::instance(), resume);
    }

    std::shared_ptr<const State> await_resume() const { return m_state; }

private:
    QPointer<QFileDialog> m_dialog;
    std::shared_ptr<State> m_state;
};

} // namespace

DesktopFolderChooser::DesktopFolderChooser(QWidget* window) : m_window(window) {}

QCoro::Task<std::optional<QString>> DesktopFolderChooser::chooseFolder(QString title)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_window.data(), title);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();

    DialogEnded dialogEnded(dialog);
    const std::shared_ptr<const DialogEnded::State> ended = co_await dialogEnded;
    if (dialog) {
        dialog->deleteLater();
    }
    if (!ended->accepted || ended->selectedFiles.size() != 1) {
        co_return std::nullopt;
    }
    const QFileInfo chosen(ended->selectedFiles.constFirst());
    // Empty when the folder is gone by now; a file is not a folder.
    const QString canonical = chosen.canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir()) {
        co_return std::nullopt;
    }
    co_return canonical;
}

} // namespace quorvel::app::shell
