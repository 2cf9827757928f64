/*
 * Answers every lookup from constant data. The enum value is the index into the text table, and
 * destinationFromRawValue() turns a table index back into a destination through allDestinations().
 * The enum, the table and that list must therefore keep one order. The group lookups name their
 * cases and do not depend on it.
 */
#include "app/ui/AppDestination.h"

#include <cstddef>

namespace quorvel::app::ui {

namespace {

// Each pointer is to a null-terminated literal, which fromUtf16() needs because it is given no
// length.
struct DestinationText
{
    const char16_t* rawValue;
    const char16_t* title;
    const char16_t* symbol;
};

// In case order, so that a destination's position is its index.
constexpr std::array<DestinationText, 16> destinationTexts{{
    {u"overview", u"Overview", u"checkmark.shield"},
    {u"inbox", u"Inbox", u"tray"},
    {u"jobs", u"Jobs", u"checklist"},
    {u"audit", u"Audit Log", u"waveform.path.ecg"},
    {u"agentProfiles", u"Agent Profiles", u"person.badge.shield.checkmark"},
    {u"connectors", u"Connectors", u"cable.connector"},
    {u"workspaces", u"Workspaces", u"square.grid.2x2"},
    {u"mcpCredentials", u"MCP Credentials", u"key"},
    {u"rateLimits", u"Rate Limits", u"gauge.with.dots.needle.50percent"},
    {u"scheduledTasks", u"Scheduled Tasks", u"calendar.badge.clock"},
    {u"configurationMode", u"Configuration Mode", u"wrench.and.screwdriver"},
    {u"humanProfiles", u"Human Profiles", u"person.2"},
    {u"networkMCP", u"MCP", u"server.rack"},
    {u"accessCLI", u"CLI", u"terminal"},
    {u"networkMobile", u"Mobile API", u"iphone"},
    {u"configFiles", u"Config Files", u"doc.text"},
}};

// The index is not checked, so the value must be a declared case: inbox is 1 and gives the second
// entry.
const DestinationText& texts(AppDestination destination)
{
    return destinationTexts[static_cast<std::size_t>(destination)];
}

} // namespace

const std::array<AppDestination, 16>& allDestinations()
{
    // An initialiser too many fails to compile, but one too few would silently become value 0,
    // overview.
    static constexpr std::array<AppDestination, 16> all{
        AppDestination::overview,
        AppDestination::inbox,
        AppDestination::jobs,
        AppDestination::audit,
        AppDestination::agentProfiles,
        AppDestination::connectors,
        AppDestination::workspaces,
        AppDestination::mcpCredentials,
        AppDestination::rateLimits,
        AppDestination::scheduledTasks,
        AppDestination::configurationMode,
        AppDestination::humanProfiles,
        AppDestination::networkMCP,
        AppDestination::accessCLI,
        AppDestination::networkMobile,
        AppDestination::configFiles,
    };
    return all;
}

QString rawValue(AppDestination destination)
{
    return QString::fromUtf16(texts(destination).rawValue);
}

std::optional<AppDestination> destinationFromRawValue(QStringView text)
{
    // For "audit" the loop stops at index 3, and entry 3 of allDestinations() is audit. "Audit
    // Log" or an empty text matches nothing and gives nullopt.
    for (std::size_t index = 0; index < destinationTexts.size(); ++index) {
        if (text == QStringView(destinationTexts[index].rawValue)) {
            return allDestinations()[index];
        }
    }
    return std::nullopt;
}

QString title(AppDestination destination)
{
    return QString::fromUtf16(texts(destination).title);
}

QString symbol(AppDestination destination)
{
    return QString::fromUtf16(texts(destination).symbol);
}

std::optional<ConfigurationGroup> configurationGroup(AppDestination destination)
{
    // Without a default label, a compiler that warns about unhandled cases can point out a
    // destination added later.
    switch (destination) {
    case AppDestination::overview:
    case AppDestination::inbox:
    case AppDestination::jobs:
    case AppDestination::audit:
        return std::nullopt;
    case AppDestination::agentProfiles:
    case AppDestination::connectors:
    case AppDestination::workspaces:
    case AppDestination::mcpCredentials:
    case AppDestination::rateLimits:
    case AppDestination::scheduledTasks:
    case AppDestination::configurationMode:
        return ConfigurationGroup::agent;
    case AppDestination::humanProfiles:
        return ConfigurationGroup::human;
    case AppDestination::networkMCP:
    case AppDestination::accessCLI:
    case AppDestination::networkMobile:
    case AppDestination::configFiles:
        return ConfigurationGroup::channels;
    }
    // Reached only by a value outside the enum.
    return std::nullopt;
}

AppDestination firstDestination(ConfigurationGroup group)
{
    // Each page returned must be one that configurationGroup() puts in the same group; here it is
    // also the group's first in allDestinations().
    switch (group) {
    case ConfigurationGroup::agent:
        return AppDestination::agentProfiles;
    case ConfigurationGroup::human:
        return AppDestination::humanProfiles;
    case ConfigurationGroup::channels:
        return AppDestination::networkMCP;
    }
    return AppDestination::agentProfiles;
}

} // namespace quorvel::app::ui
