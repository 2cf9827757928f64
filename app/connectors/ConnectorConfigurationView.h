#pragma once

// The sheet that shows one connector's saved configuration as the core returns it (never
// filtered or reformatted), and copies it or exports it as "connector-configuration.json". The
// text loads when the sheet opens; closing the sheet cancels a load still waiting for the
// operation lock, and a cancelled load leaves no error. Load and export failures show in the
// sheet itself, in red; the model's error text is never touched. Copy asks the desktop's
// clipboard directly so the model shows no status of its own.
//
// ConnectorConfigurationDocument is the exported file: the text's UTF-8 bytes exactly, and a
// bounded, strict reading of such a file back.
//
// Threads: main thread only. The model, the platform services and the file dialogs outlive the
// sheet.

#include <memory>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "app/platform/CancellationToken.h"
#include "foundation/Result.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::platform {
class PlatformServices;
} // namespace quorvel::app::platform

namespace quorvel::app::ui {
class FileDialogs;
class JsonTextView;
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors {

struct ConnectorConfigurationDocument
{
    // Larger files are not configurations this sheet wrote.
    static constexpr qint64 maximumReadBytes = 16 * 1024 * 1024;

    QString text;

    QByteArray bytes() const { return text.toUtf8(); }
    // A regular file of valid UTF-8 within the bound; otherwise the reason ("The file is not a
    // readable configuration." for anything but a failure to open it).
    static foundation::Result<ConnectorConfigurationDocument, QString> read(const QString& path);
};

class ConnectorConfigurationView final : public QDialog
{
public:
    ConnectorConfigurationView(const ui::PageContext& context, QString connectorID, QString name,
                               QWidget* parent = nullptr);
    ~ConnectorConfigurationView() override;

    const std::optional<QString>& json() const { return m_json; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& feedback() const { return m_feedback; }
    bool isLoading() const { return m_loading; }

    void load();
    void copy();
    void exportConfiguration();

    void done(int result) override;

private:
    void render();

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::PlatformServices> m_platform;
    std::shared_ptr<ui::FileDialogs> m_fileDialogs;
    QString m_connectorID;
    std::optional<QString> m_json;
    std::optional<QString> m_error;
    std::optional<QString> m_feedback;
    bool m_loading = false;
    bool m_exporting = false;
    std::unique_ptr<platform::CancellationSource> m_loadCancellation;

    QStackedWidget* m_content;
    ui::JsonTextView* m_text;
    QLabel* m_errorLabel;
    QLabel* m_feedbackLabel;
    QPushButton* m_copy;
    QPushButton* m_export;
    QPushButton* m_retry;
};

} // namespace quorvel::app::connectors
