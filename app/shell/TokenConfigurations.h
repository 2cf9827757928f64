#pragma once

// The two MCP client configurations the token sheet copies: one that starts the bundled stdio
// bridge with the token in its environment, one that points a client at the core's local MCP HTTP
// endpoint with the token as a bearer token. Both are ten lines, two-space indented, without a
// final line feed; the stdio one has an eleventh when it must name the data home (MARVETH_HOME,
// before the token), because the app runs on one the bridge would not choose by itself. Values are written as JSON strings ("/" and non-ASCII as they are; quotes,
// backslashes and control characters escaped) so that the result is always valid JSON.

#include <filesystem>

#include <QString>

namespace quorvel::app::shell {

// Where a bundle installed the usual way keeps the bridge; shown when this bundle lacks it.
inline const QString fallbackMcpStdioPath =
    QStringLiteral("/Applications/Quorvel.app/Contents/MacOS/quorvel-mcp-stdio");

// <bundle>/Contents/MacOS/quorvel-mcp-stdio when that file exists, else the fallback path.
QString packagedMcpStdioPath(const std::filesystem::path& bundleDirectory);

QString jsonStringLiteral(const QString& value);
// `dataHome` empty: the bridge's own choice of data home is the app's.
QString stdioConfiguration(const QString& bridgePath, const QString& token,
                           const QString& dataHome = QString());
QString httpConfiguration(const QString& url, const QString& token);

} // namespace quorvel::app::shell
