#pragma once

// A PlatformServices for tests: it records every clipboard write, opened link, revealed file,
// raise, activation and badge change, answers as the test sets (active state, whether the clipboard
// and the browser take what they are given, installed apps' icons), and keeps user defaults in
// memory.

#include <cstdint>
#include <map>
#include <vector>

#include "app/platform/PlatformServices.h"
#include "app/platform/UserDefaults.h"

#include <QIcon>

namespace quorvel::app::platform::testing {

class RecordingPlatformServices final : public PlatformServices
{
public:
    struct ClipboardWrite
    {
        QString text;
        ClipboardContent content = ClipboardContent::plainText;
    };

    bool copyToClipboard(const QString& text, ClipboardContent content) override
    {
        clipboardWrites.push_back({text, content});
        return clipboardTakesText;
    }
    bool openWebUrl(const QUrl& url) override
    {
        openedUrls.push_back(url);
        return browserOpensUrls;
    }
    QCoro::Task<bool> openCallbackUrl(const QUrl& url) override
    {
        openedUrls.push_back(url);
        co_return browserOpensUrls;
    }
    void revealFile(const QString& path) override { revealedFiles.push_back(path); }
    bool isApplicationActive() const override { return active; }
    void raiseMainWindow() override { ++raiseCount; }
    void activateApplication() override { ++activationCount; }
    QIcon installedAppIcon(const QString& bundleIdentifier) const override
    {
        auto found = appIcons.find(bundleIdentifier);
        return found == appIcons.end() ? QIcon() : found->second;
    }
    void setBadgeCount(std::int64_t count) override { badgeCounts.push_back(count); }
    UserDefaults& userDefaults() override { return defaults; }

    bool active = true;
    bool clipboardTakesText = true;
    bool browserOpensUrls = true;
    int raiseCount = 0;
    int activationCount = 0;
    std::map<QString, QIcon> appIcons;
    std::vector<ClipboardWrite> clipboardWrites;
    std::vector<QUrl> openedUrls;
    std::vector<QString> revealedFiles;
    std::vector<std::int64_t> badgeCounts;
    UserDefaults defaults;
};

} // namespace quorvel::app::platform::testing
