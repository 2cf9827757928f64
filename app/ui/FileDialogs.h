#pragma once

// The file dialogs the screens use, behind a seam: choosing one file to open and choosing where
// to save bytes, which are then written atomically (QSaveFile: the old file stays whole until the
// new one is complete). The desktop implementation opens QFileDialog with open(), never exec();
// tests use a scripted fake (app/ui/tests/support/ScriptedFileDialogs.h).
//
// Every answer goes to a callback that runs only while its context object lives, on the main
// thread, after the call has returned.
//
// Threads: main thread only.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

class QObject;
class QWidget;

namespace quorvel::app::ui {

struct OpenFileRequest
{
    QString title;
    // QFileDialog name filters ("JSON files (*.json)"); empty: every file.
    QStringList nameFilters;
};

struct SaveFileRequest
{
    QString title;
    QString suggestedName;
    QStringList nameFilters;
};

struct SaveOutcome
{
    enum class Status
    {
        saved,
        cancelled,
        failed,
    };
    Status status = Status::cancelled;
    QString path;         // where it went (saved, failed)
    QString errorMessage; // why it failed
};

// Writes the bytes to the path atomically; the error text on failure, nothing on success.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes);

class FileDialogs
{
public:
    virtual ~FileDialogs() = default;

    // `done` gets the chosen file's path, or nothing when the owner cancelled.
    virtual void openFile(QWidget* parent, const OpenFileRequest& request, QObject* context,
                          std::function<void(std::optional<QString> path)> done) = 0;

    // Asks where to save, then writes the bytes there atomically.
    virtual void saveFile(QWidget* parent, const SaveFileRequest& request, QByteArray bytes,
                          QObject* context, std::function<void(SaveOutcome outcome)> done) = 0;
};

// The desktop's dialogs: a window-modal QFileDialog over the parent.
class DesktopFileDialogs final : public FileDialogs
{
public:
    void openFile(QWidget* parent, const OpenFileRequest& request, QObject* context,
                  std::function<void(std::optional<QString> path)> done) override;
    void saveFile(QWidget* parent, const SaveFileRequest& request, QByteArray bytes,
                  QObject* context, std::function<void(SaveOutcome outcome)> done) override;
};

} // namespace quorvel::app::ui
