#pragma once

// The licence notices of the outside components in this build, read from the bundle's
// Resources/ThirdPartyNotices.txt once per process and kept (replacing the file while the app runs
// changes nothing). A missing, unreadable or non-UTF-8 file gives a fixed line instead.
//
// Threads: main thread only.

#include <filesystem>

#include <QString>

namespace quorvel::app::shell {

inline const QString noticesUnavailableText =
    QStringLiteral("Third-party license notices are unavailable in this build.");

// The file's text, strictly decoded as UTF-8 (at most 8 MiB), or the unavailable line.
QString readThirdPartyNotices(const std::filesystem::path& file);

// readThirdPartyNotices() of the running bundle's file, computed on first use.
const QString& thirdPartyNoticesText();

} // namespace quorvel::app::shell
