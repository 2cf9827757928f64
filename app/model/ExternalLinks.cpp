#include "app/model/ExternalLinks.h"

#include "app/model/AppPairing.h"

namespace quorvel::app {

std::optional<QUrl> safeExternalUrl(const QString& text)
{
    // QUrl would percent-encode or drop such characters; a link that needs them is not one we
    // open.
    for (const QChar character : text) {
        if (character.isSpace() || character.category() == QChar::Other_Control) {
            return std::nullopt;
        }
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return std::nullopt;
    }
    if (url.host().isEmpty()) {
        return std::nullopt;
    }
    // An "@" in the authority is user information even when it is empty ("https://@host").
    if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) {
        return std::nullopt;
    }
    return url;
}

std::optional<QUrl> safeCallbackUrl(const QString& text, const QStringList& ownSchemes)
{
    const auto written = urlSchemeOf(text);
    if (!written) {
        return std::nullopt;
    }
    const QString scheme = written->toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        return safeExternalUrl(text);
    }
    static const QStringList refused{
        QStringLiteral("file"), QStringLiteral("data"), QStringLiteral("javascript"),
        QStringLiteral("vbscript"), QStringLiteral("about"), QStringLiteral("blob"),
        QStringLiteral("filesystem"),
        // Network shares: opening one makes the desktop mount it.
        QStringLiteral("smb"), QStringLiteral("sftp"), QStringLiteral("ftp"), QStringLiteral("dav"),
        QStringLiteral("davs"), QStringLiteral("nfs"), QStringLiteral("afp")};
    if (refused.contains(scheme) || ownSchemes.contains(scheme, Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    return QUrl(text, QUrl::StrictMode);
}

} // namespace quorvel::app
