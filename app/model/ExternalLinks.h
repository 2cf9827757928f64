#pragma once

// Which outside links the app opens: web links only, so that neither the core nor a status update
// can make the desktop open a file, run a handler for another scheme or send credentials.

#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quorvel::app {

// The link when the text is a whole URL, exactly as given (no trimming, no white space or control
// characters anywhere), with the scheme http or https in any letter case, a host, and no user
// information; nothing otherwise. Any path, query or fragment is allowed.
std::optional<QUrl> safeExternalUrl(const QString& text);

// The link a paired app asked to be called back at, when the app may open it: a whole URL as
// given (no white space or control characters), either a web link safeExternalUrl() accepts or a
// link of another app's own scheme. Schemes that reach files, run script or stay inside a
// browser (file, data, javascript, vbscript, about, blob, filesystem), network shares the desktop
// would mount (smb, sftp, ftp, dav, davs, nfs, afp) and Quorvel's own schemes (`ownSchemes`, in
// any letter case) are refused: nothing otherwise.
std::optional<QUrl> safeCallbackUrl(const QString& text, const QStringList& ownSchemes);

} // namespace quorvel::app
