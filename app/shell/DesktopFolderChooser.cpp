#include "app/shell/DesktopFolderChooser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QTreeView>

#include "app/ui/OutsideText.h"
#include "app/ui/Sheets.h"

#include <coroutine>
#include <memory>
#include <utility>

namespace quorvel::app::shell {

namespace {

// The file dialog that answers only a folder that is there. A path typed or pasted (relative to
// the folder shown, "~" for the home folder) counts as much as a folder picked in the list; one
// that names no folder keeps the dialog open and the owner is told why, over it.
class FolderDialog final : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;

    // The folder chosen, canonical; none until the owner chose one.
    const std::optional<QString>& chosen() const { return m_chosen; }

    void accept() override
    {
        const auto* typed = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (typed && typed->text() == QLatin1String("..")) {
            // The dialog's own: ".." and Enter goes up a folder.
            QFileDialog::accept();
            return;
        }
        const QStringList selected = selectedFiles();
        if (selected.size() > 1) {
            tell(QStringLiteral("Choose one folder at a time."),
                 QStringLiteral("Type or pick a single folder, then choose it."));
            return;
        }
        if (selected.isEmpty()) {
            return;
        }
        const QString path = QDir::cleanPath(selected.constFirst());
        const QFileInfo info(path);
        // A link is followed to what it names; a link to nothing names no folder.
        if (!info.exists()) {
            tell(QStringLiteral("There is no folder at ") + ui::embeddedPath(path) +
                     QLatin1Char('.'),
                 QStringLiteral("Check the path, or create the folder first."));
            return;
        }
        const QString canonical = info.canonicalFilePath();
        if (!info.isDir() || canonical.isEmpty()) {
            tell(ui::embeddedPath(path) + QStringLiteral(" is not a folder."),
                 QStringLiteral("Choose the folder that holds it, or another folder."));
            return;
        }
        m_chosen = canonical;
        // Checked here: the dialog's own checks would answer a folder it did not check.
        QDialog::accept();
    }

private:
    void tell(const QString& text, const QString& informative)
    {
        auto* box = new QMessageBox(this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(windowTitle());
        box->setText(text);
        box->setInformativeText(informative);
        box->setStandardButtons(QMessageBox::Ok);
        box->setEscapeButton(QMessageBox::Ok);
        ui::showTextsPlain(box);
        // Closed, the box gives the keys back to the path field, to mend what was refused: left
        // to the window system, the window under the chooser became active.
        ui::returnFocusAfter(box, findChild<QLineEdit*>(QStringLiteral("fileNameEdit")));
        box->open();
    }

    std::optional<QString> m_chosen;
};

// The list's columns fit the dialog: the name takes the room left by the others, each of which
// is as wide as its title and its values, so "Date Modified" is never cut at the dialog's edge.
void fitColumns(QFileDialog* dialog)
{
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!list) {
        return;
    }
    QHeaderView* header = list->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
}

// Waits for the dialog to finish, or to be destroyed with its window, and resumes the waiting
// coroutine from the event loop (never from inside the dialog's signal or destructor). The
// state is shared because the dialog's connections may outlive this awaiter.
class DialogEnded final
{
public:
    struct State
    {
        bool ended = false;
        std::optional<QString> chosen;
    };

    explicit DialogEnded(FolderDialog* dialog)
        : m_dialog(dialog), m_state(std::make_shared<State>())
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
                             if (result == QDialog::Accepted) {
                                 state->chosen = dialog->chosen();
                             }
                             resume();
                         });
        QObject::connect(m_dialog, &QObject::destroyed, QCoreApplication::instance(), resume);
    }

    std::shared_ptr<const State> await_resume() const { return m_state; }

private:
    QPointer<FolderDialog> m_dialog;
    std::shared_ptr<State> m_state;
};

} // namespace

DesktopFolderChooser::DesktopFolderChooser(QWidget* window) : m_window(window) {}

QCoro::Task<std::optional<QString>> DesktopFolderChooser::chooseFolder(QString title)
{
    QPointer<FolderDialog> dialog = new FolderDialog(m_window.data(), title);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // The owner's folders are under the home folder; the app's working folder means nothing to
    // the owner (it is wherever the app was started from).
    dialog->setDirectory(QDir::homePath());
    dialog->setWindowModality(Qt::WindowModal);
    fitColumns(dialog);
    // Wide enough for a readable name beside the other columns, as far as the screen holds it.
    ui::fitToScreen(dialog, dialog->sizeHint().expandedTo(QSize(760, 480)));
    dialog->open();

    DialogEnded dialogEnded(dialog);
    const std::shared_ptr<const DialogEnded::State> ended = co_await dialogEnded;
    if (dialog) {
        dialog->deleteLater();
    }
    if (!ended->chosen) {
        co_return std::nullopt;
    }
    // Gone by now (from the event loop, after the dialog closed): nothing to add.
    if (!QFileInfo(*ended->chosen).isDir()) {
        co_return std::nullopt;
    }
    co_return ended->chosen;
}

} // namespace quorvel::app::shell
