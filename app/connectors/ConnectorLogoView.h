#pragma once

// The 36-point logo tile of a connector card, and the built-in icons it falls back to.
//
// The tile shows, first that applies: the logo saved for the connector (from the model's logo
// cache), the icon of the installed desktop app that stands in for an Apple connector, or a
// symbol. It asks the model for the logo whenever the connector's logo id changes and redraws
// when the cache changes, so a saved logo appears without a new state install.
//
// BuiltInConnectorIcon looks the app icons up once per process through PlatformServices (the
// desktop's icon theme); a missing app leaves no entry and the tile draws the symbol.
//
// Threads: main thread only. The model and the platform services outlive the tile.

#include <memory>
#include <optional>

#include <QHash>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::platform {
class PlatformServices;
} // namespace quorvel::app::platform

namespace quorvel::core_client {
struct Connector;
} // namespace quorvel::core_client

namespace quorvel::app::connectors {

class BuiltInConnectorIcon final
{
public:
    BuiltInConnectorIcon() = delete;

    // Manifest id -> installed app icon, looked up on first use and kept for the process.
    static const QHash<QString, QIcon>& images(const platform::PlatformServices& platform);
    // "calendar" and "checklist" for the two Apple kinds; nothing for any other.
    static std::optional<QString> symbol(const std::optional<QString>& manifestID);

    // Forgets the looked-up icons, so a test can look them up again from other services.
    static void resetForTesting();
};

class ConnectorLogoView final : public QWidget
{
public:
    enum class Content
    {
        savedLogo,
        appIcon,
        symbol,
    };

    ConnectorLogoView(AppModel* model, std::shared_ptr<platform::PlatformServices> platform,
                      QWidget* parent = nullptr);

    // The connector as installed (nothing before it exists), and the kind to use without one.
    void setConnector(const core_client::Connector* connector,
                      std::optional<QString> manifestID = std::nullopt);

    Content content() const;
    // The symbol drawn when content() is symbol.
    QString symbolName() const;

    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<QString> key() const;

    QPointer<AppModel> m_model;
    std::shared_ptr<platform::PlatformServices> m_platform;
    bool m_hasConnector = false;
    QString m_connectorID;
    std::optional<QString> m_logoID;
    QString m_connectorManifestID;
    QString m_runtime;
    std::optional<QString> m_manifestID;
};

} // namespace quorvel::app::connectors
