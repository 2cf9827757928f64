#pragma once

// Which outside links the app opens: web links only, so that neither the core nor a status update
// can make the desktop open a file, run a handler for another scheme or send credentials.

#include <optional>

#include <QString>
#include <QUrl>

namespace quorvel::app {

// The link when the text is a whole URL, exactly as given (no trimming, no white space or control
// characters anywhere), with the scheme http or https in any letter case, a host, and no user
// information; nothing otherwise. Any path, query or fragment is allowed.
std::optional<QUrl> safeExternalUrl(const QString& text);

} // namespace quorvel::app
