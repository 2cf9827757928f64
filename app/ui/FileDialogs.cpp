/*
 * Opens window-modal file dialogs without blocking and reports how each ended through a callback.
 * The callback sits in a shared holder that the dialog's finished handler empties before calling
 * it, so it runs at most once. Saving also writes the bytes in that handler, before the outcome is
 * reported; the context object decides only whether the callback runs, not whether the file is
 * written.
 */
#include "app/ui/FileDialogs.h"

#include <memory>

#include <QFileDialog>
#include <QPointer>
#include <QSaveFile>

namespace quorvel::app::ui {

namespace {

QFileDialog* makeDialog(QWidget* parent, const QString& title, const QStringList& nameFilters)
{
    auto* dialog = new QFileDialog(parent, title);
    // The dialog frees itself once closed, so its pointer must not be kept beyond the finished
    // handler.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    if (!nameFilters.isEmpty()) {
        dialog->setNameFilters(nameFilters);
    }
    return dialog;
}

} // namespace

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    if (file.write(bytes) != bytes.size()) {
        // Read before cancelWriting(), which sets an error of its own and would hide the cause of
        // the short write.
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    // Until commit() succeeds the target path keeps its old content; the bytes so far are in a
    // temporary file.
    if (!file.commit()) {
        return file.errorString();
    }
    return std::nullopt;
}

void DesktopFileDialogs::openFile(QWidget* parent, const OpenFileRequest& request, QObject* context,
                                  std::function<void(std::optional<QString> path)> done)
{
    QFileDialog* dialog = makeDialog(parent, request.title, request.nameFilters);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // One answer, whichever way the dialog ends.
    auto answer = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    // Turns null when the context is destroyed. A context that is null from the start counts as
    // gone too, so the callback would never run.
    QPointer<QObject> guard(context);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer, guard](int result) {
        if (!*answer || !guard) {
            return;
        }
        // The handler's captures are const, but the function behind the shared pointer can still
        // be emptied here.
        auto callback = std::exchange(*answer, nullptr);
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty()) {
            callback(files.front());
        } else {
            callback(std::nullopt);
        }
    });
    dialog->open();
}

void DesktopFileDialogs::saveFile(QWidget* parent, const SaveFileRequest& request, QByteArray bytes,
                                  QObject* context, std::function<void(SaveOutcome outcome)> done)
{
    QFileDialog* dialog = makeDialog(parent, request.title, request.nameFilters);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(request.suggestedName);
    auto answer = std::make_shared<std::function<void(SaveOutcome)>>(std::move(done));
    QPointer<QObject> guard(context);
    // The dialog, not the context, is the receiver: with the context there, its destruction would
    // drop the connection and the chosen file would not be written.
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, answer, guard, bytes = std::move(bytes)](int result) {
                         if (!*answer) {
                             return;
                         }
                         auto callback = std::exchange(*answer, nullptr);
                         // Starts as cancelled with an empty path, which is what the callback gets
                         // when the dialog is dismissed or names no file.
                         SaveOutcome outcome;
                         const QStringList files = dialog->selectedFiles();
                         if (result == QDialog::Accepted && !files.isEmpty()) {
                             outcome.path = files.front();
                             // Written even if the asking view is gone: the owner chose a place.
                             if (auto error = writeFileAtomically(outcome.path, bytes)) {
                                 outcome.status = SaveOutcome::Status::failed;
                                 outcome.errorMessage = *error;
                             } else {
                                 outcome.status = SaveOutcome::Status::saved;
                             }
                         }
                         if (guard) {
                             callback(std::move(outcome));
                         }
                     });
    dialog->open();
}

} // namespace quorvel::app::ui
