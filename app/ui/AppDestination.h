#pragma once

// The pages the main window can show in its detail column, and the three collapsible groups of
// the sidebar that hold the configuration pages. The sidebar rows, the detail column and every
// navigation request a page makes speak in these values. Plain values with fixed lookups; the
// shell's navigation view owns the state that uses them.

#include <array>
#include <functional>
#include <optional>

#include <QString>
#include <QStringView>

namespace quorvel::app::ui {

enum class AppDestination
{
    overview,
    inbox,
    jobs,
    audit,
    agentProfiles,
    connectors,
    workspaces,
    mcpCredentials,
    rateLimits,
    scheduledTasks,
    configurationMode,
    humanProfiles,
    networkMCP,
    accessCLI,
    networkMobile,
    configFiles,
};

enum class ConfigurationGroup
{
    agent,
    human,
    channels,
};

// Selects the destination in the sidebar and opens the group that holds it (if any). Pages that
// can move the window elsewhere are handed one.
using Navigate = std::function<void(AppDestination)>;

// Every destination, in sidebar order.
const std::array<AppDestination, 16>& allDestinations();

// The case name exactly ("networkMCP", "audit").
QString rawValue(AppDestination destination);
// Exact match on the whole text: no trimming, no case folding, no titles.
std::optional<AppDestination> destinationFromRawValue(QStringView text);

// The sidebar title ("Audit Log", "MCP", "Mobile API").
QString title(AppDestination destination);
// The name of the symbol drawn beside the title (see ui::symbolPixmap).
QString symbol(AppDestination destination);

// The group holding the destination; none for overview, inbox, jobs and audit.
std::optional<ConfigurationGroup> configurationGroup(AppDestination destination);
// The page a group shows when its header opens it.
AppDestination firstDestination(ConfigurationGroup group);

} // namespace quorvel::app::ui
