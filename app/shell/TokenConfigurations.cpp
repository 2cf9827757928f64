/*
 * Writes the JSON snippets that point an MCP client at Quorvel, either by starting the stdio
 * bridge or over HTTP. Both variants only choose keys and entries; one shared builder lays out the
 * text, and the values pass through the string escaper there.
 */
#include "app/shell/TokenConfigurations.h"

#include <system_error>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QStringList>

namespace quorvel::app::shell {

QString packagedMcpStdioPath(const std::filesystem::path& bundleDirectory)
{
    if (bundleDirectory.empty()) {
        return fallbackMcpStdioPath;
    }
    const std::filesystem::path bridge =
        (bundleDirectory / "Contents" / "MacOS" / "quorvel-mcp-stdio").lexically_normal();
    // With an error code, a failed lookup returns false instead of throwing and so ends in the
    // fallback path.
    std::error_code error;
    if (!std::filesystem::exists(bridge, error)) {
        return fallbackMcpStdioPath;
    }
    return QString::fromStdString(bridge.string());
}

QString jsonStringLiteral(const QString& value)
{
    QString text;
    // Room for the two quotes; escapes may still grow the string.
    text.reserve(value.size() + 2);
    text += QLatin1Char('"');
    for (const QChar character : value) {
        switch (character.unicode()) {
        case '"':
            text += QLatin1String("\\\"");
            break;
        case '\\':
            text += QLatin1String("\\\\");
            break;
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\t':
            text += QLatin1String("\\t");
            break;
        default:
            if (character.unicode() < 0x20) {
                text += QStringLiteral("\\u%1").arg(character.unicode(), 4, 16, QLatin1Char('0'));
            } else {
                text += character;
            }
        }
    }
    text += QLatin1Char('"');
    return text;
}

namespace {

// Keys are inserted unescaped, so callers must pass plain names; only values are escaped.
QString configuration(const QString& serverKey, const QString& serverValue, const QString& tableKey,
                      const std::vector<std::pair<QString, QString>>& entries)
{
    QStringList lines{
        QStringLiteral("{"),
        QStringLiteral("  \"mcpServers\": {"),
        QStringLiteral("    \"quorvel\": {"),
        QStringLiteral("      \"%1\": %2,").arg(serverKey, jsonStringLiteral(serverValue)),
        QStringLiteral("      \"%1\": {").arg(tableKey),
    };
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const auto& [key, value] = entries[index];
        // Passing all arguments in one call keeps a "%1" inside a value from being substituted.
        // JSON allows no trailing comma: of two entries, index 0 gets one (1 < 2) and index 1 does
        // not (2 < 2 fails).
        lines.append(QStringLiteral("        \"%1\": %2%3")
                         .arg(key, jsonStringLiteral(value),
                              index + 1 < entries.size() ? QStringLiteral(",") : QString()));
    }
    lines.append({
        QStringLiteral("      }"),
        QStringLiteral("    }"),
        QStringLiteral("  }"),
        QStringLiteral("}"),
    });
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString stdioConfiguration(const QString& bridgePath, const QString& token,
                           const QString& dataHome)
{
    std::vector<std::pair<QString, QString>> environment;
    // An empty data home leaves the variable out, rather than handing the bridge an empty value.
    if (!dataHome.isEmpty()) {
        environment.emplace_back(QStringLiteral("MARVETH_HOME"), dataHome);
    }
    environment.emplace_back(QStringLiteral("QUORVEL_MCP_TOKEN"), token);
    return configuration(QStringLiteral("command"), bridgePath, QStringLiteral("env"),
                         environment);
}

QString httpConfiguration(const QString& url, const QString& token)
{
    // The scheme and its space belong to the header value, so they are escaped together with the
    // token.
    return configuration(QStringLiteral("url"), url, QStringLiteral("headers"),
                         {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token}});
}

} // namespace quorvel::app::shell
