/*
 * Loads the bundle's notices once and hands out the same string afterwards, with one fallback line
 * for every failure.
 */
#include "app/shell/ThirdPartyNotices.h"

#include "app/platform/RunningBundle.h"
#include "foundation/Files.h"
#include "foundation/Text.h"

namespace quorvel::app::shell {

QString readThirdPartyNotices(const std::filesystem::path& file)
{
    constexpr std::size_t limit = 8 * 1024 * 1024;
    const auto bytes = foundation::readFileLimited(file, limit);
    // Checked first, because fromUtf8 replaces bad sequences instead of failing.
    if (!bytes || !foundation::isValidUtf8(*bytes)) {
        return noticesUnavailableText;
    }
    return QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size()));
}

const QString& thirdPartyNoticesText()
{
    // The fallback line is kept too: a failed first read is not retried.
    static const QString text = [] {
        const std::filesystem::path bundle = platform::runningBundleDirectory();
        if (bundle.empty()) {
            return noticesUnavailableText;
        }
        return readThirdPartyNotices(bundle / "Contents" / "Resources" / "ThirdPartyNotices.txt");
    }();
    return text;
}

} // namespace quorvel::app::shell
