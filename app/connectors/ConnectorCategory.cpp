/*
 * Maps each connector category to its raw value, label and symbol through switches, turns a raw
 * value back into its category, and checks manifest ids against the built-in list. The functions
 * keep no state, and parsing goes through rawValue(), so both directions share one set of strings.
 */
#include "app/connectors/ConnectorCategory.h"

namespace quorvel::app::connectors {

QString rawValue(ConnectorCategory category)
{
    switch (category) {
    case ConnectorCategory::online:
        return QStringLiteral("online");
    case ConnectorCategory::folders:
        return QStringLiteral("folders");
    case ConnectorCategory::localApps:
        return QStringLiteral("localApps");
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new category is left out.
    return {};
}

std::optional<ConnectorCategory> connectorCategory(QStringView text)
{
    for (ConnectorCategory category : allConnectorCategories) {
        // The comparison is exact and case-sensitive: "folders" gives ConnectorCategory::folders,
        // while the label "Folders" gives nothing.
        if (text == rawValue(category)) {
            return category;
        }
    }
    return std::nullopt;
}

QString label(ConnectorCategory category)
{
    switch (category) {
    case ConnectorCategory::online:
        return QStringLiteral("Online services");
    case ConnectorCategory::folders:
        return QStringLiteral("Folders");
    case ConnectorCategory::localApps:
        return QStringLiteral("Local apps");
    }
    return {};
}

QString symbol(ConnectorCategory category)
{
    switch (category) {
    case ConnectorCategory::online:
        return QStringLiteral("globe");
    case ConnectorCategory::folders:
        return QStringLiteral("folder");
    case ConnectorCategory::localApps:
        return QStringLiteral("macwindow");
    }
    return {};
}

bool isBuiltInManifest(QStringView manifestID)
{
    static constexpr std::array<const char16_t*, 9> builtIn{
        manifest::fastmail,  manifest::linear,         manifest::gmail,
        manifest::slack,     manifest::appleReminders, manifest::appleCalendar,
        manifest::mcpServer, manifest::postgresql,     manifest::ssh};
    for (const char16_t* id : builtIn) {
        if (manifestID == QStringView(id)) {
            return true;
        }
    }
    return false;
}

} // namespace quorvel::app::connectors
