#pragma once

// A PlatformServices for tests: it records every clipboard write, opened link and badge change,
// reports the active state the test sets, and keeps user defaults in memory.

#include <cstdint>
#include <vector>

#include "app/platform/PlatformServices.h"
#include "app/platform/UserDefaults.h"

namespace quorvel::app::platform::testing {

class RecordingPlatformServices final : public PlatformServices
{
public:
    struct ClipboardWrite
    {
        QString text;
        ClipboardContent content = ClipboardContent::plainText;
    };

    void copyToClipboard(const QString& text, ClipboardContent content) override
    {
        clipboardWrites.push_back({text, content});
    }
    void openWebUrl(const QUrl& url) override { openedUrls.push_back(url); }
    bool isApplicationActive() const override { return active; }
    void setBadgeCount(std::int64_t count) override { badgeCounts.push_back(count); }
    UserDefaults& userDefaults() override { return defaults; }

    bool active = true;
    std::vector<ClipboardWrite> clipboardWrites;
    std::vector<QUrl> openedUrls;
    std::vector<std::int64_t> badgeCounts;
    UserDefaults defaults;
};

} // namespace quorvel::app::platform::testing
