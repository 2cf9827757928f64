#pragma once

// The app's software-update controller. It is configured only when the build provides both an
// update feed address and an update-signing public key (CMake settings QUORVEL_UPDATE_FEED_URL and
// QUORVEL_UPDATE_PUBLIC_KEY, empty by default); otherwise it never starts and every control that
// offers the check stays disabled.
//
// Threads: main thread only. One instance per process, owned by the app entry.

#include <QObject>
#include <QString>

namespace quorvel::app::shell {

class UpdateController final : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString feedUrl;
        QString publicKey;
    };

    // The settings this build was configured with.
    static Settings buildSettings();

    explicit UpdateController(Settings settings, QObject* parent = nullptr);

    bool isConfigured() const { return m_isConfigured; }
    bool isStarted() const { return m_isStarted; }

    // Asks for a check; does nothing unless configured.
    void checkForUpdates();

signals:
    void checkRequested();

private:
    Settings m_settings;
    bool m_isConfigured;
    bool m_isStarted;
};

} // namespace quorvel::app::shell
