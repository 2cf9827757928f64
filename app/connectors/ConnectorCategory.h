#pragma once

// The three listing categories of the connectors page, and the connector kinds the app knows by
// manifest id. The raw values are the strings that cross to the setup chooser, the connection
// editors and a connector's computed connectionCategory, so they never change.
//
// Light on purpose: the connection editors include it before the page exists.

#include <array>
#include <optional>

#include <QString>
#include <QStringView>

namespace quorvel::app::connectors {

enum class ConnectorCategory
{
    online,
    folders,
    localApps,
};

// In the order of the page's segments.
inline constexpr std::array<ConnectorCategory, 3> allConnectorCategories{
    ConnectorCategory::online, ConnectorCategory::folders, ConnectorCategory::localApps};

QString rawValue(ConnectorCategory category);
// Nothing for any string that is not exactly a raw value.
std::optional<ConnectorCategory> connectorCategory(QStringView rawValue);
// The segment label ("Online services", "Folders", "Local apps").
QString label(ConnectorCategory category);
// The symbol drawn beside the label (app/ui/symbols).
QString symbol(ConnectorCategory category);

namespace manifest {
inline constexpr char16_t fastmail[] = u"fastmail-jmap";
inline constexpr char16_t linear[] = u"linear-graphql";
inline constexpr char16_t gmail[] = u"gmail-rest";
inline constexpr char16_t slack[] = u"slack-web-api";
inline constexpr char16_t appleReminders[] = u"apple-reminders-eventkit";
inline constexpr char16_t appleCalendar[] = u"apple-calendar-eventkit";
inline constexpr char16_t mcpServer[] = u"mcp-server";
inline constexpr char16_t postgresql[] = u"postgresql";
inline constexpr char16_t ssh[] = u"ssh";
} // namespace manifest

// True for the nine built-in kinds; every other manifest id is a custom declarative API
// connector.
bool isBuiltInManifest(QStringView manifestID);

} // namespace quorvel::app::connectors
