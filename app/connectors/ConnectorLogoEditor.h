#pragma once

// The sheet that changes a connector's logo: import a PNG or JPEG file (reduced to a small PNG on
// a worker thread, ConnectorLogoImport), or pass on a typed image address, or remove the logo.
// Every save names the logo id the sheet last saw; when a save fails the owner's choice stays and
// the sheet offers to reload the saved logo, after which a save replaces whatever the core now
// holds. While a file choice, save or reload runs the sheet is inert and cannot be closed.
// Images shown here (the choice, the reloaded logo) are decoded under the import's limits.
//
// Threads: main thread only. The model and the context's services outlive the sheet.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::platform {
class Clock;
} // namespace quorvel::app::platform

namespace quorvel::app::ui {
class FileDialogs;
class InputHold;
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::core_client {
struct Connector;
} // namespace quorvel::core_client

namespace quorvel::app::connectors {

class ConnectorLogoView;

class ConnectorLogoEditor final : public QDialog
{
public:
    enum class LogoChange
    {
        save,
        remove,
    };

    ConnectorLogoEditor(const ui::PageContext& context, const core_client::Connector& connector,
                        QWidget* parent = nullptr);
    ~ConnectorLogoEditor() override;

    const std::optional<QByteArray>& png() const { return m_png; }
    const QString& url() const { return m_url; }
    const std::optional<QString>& error() const { return m_error; }
    bool isBusy() const { return m_busy; }
    const std::optional<QString>& expectedLogoID() const { return m_expectedLogoID; }
    const std::optional<QByteArray>& savedPNG() const { return m_savedPNG; }
    bool needsReconcile() const { return m_needsReconcile; }

    void chooseImage();
    void save(LogoChange change);
    void reconcile();

    void done(int result) override;

private:
    void setBusy(bool busy);
    void render();

    QPointer<AppModel> m_model;
    std::shared_ptr<ui::FileDialogs> m_fileDialogs;
    std::shared_ptr<platform::Clock> m_clock;
    QString m_connectorID;

    std::optional<QByteArray> m_png;
    QString m_url;
    std::optional<QString> m_error;
    bool m_busy = false;
    std::optional<QString> m_expectedLogoID;
    std::optional<QByteArray> m_savedPNG;
    bool m_needsReconcile = false;
    // What the images show, so that they are decoded only when their bytes change.
    std::optional<QByteArray> m_renderedPNG;
    std::optional<QByteArray> m_renderedSavedPNG;
    bool m_chosenShown = false;
    bool m_savedShown = false;

    QWidget* m_body;
    ui::InputHold* m_hold = nullptr;
    QStackedWidget* m_preview;
    QLabel* m_chosenImage;
    ConnectorLogoView* m_tile;
    QLineEdit* m_urlField;
    QLabel* m_errorLabel;
    QPushButton* m_reload;
    QWidget* m_savedRow;
    QLabel* m_savedImage;
    QPushButton* m_remove;
    QPushButton* m_saveButton;
};

} // namespace quorvel::app::connectors
