/*
 * Turns a saved connector's tool catalogue into short texts and checks, reading its arguments and
 * changing nothing. A tool's status rests on comparing its present fingerprint with the approved
 * one, and the catalogue identity strings the same values together, so two identities can be
 * compared instead of two catalogues. Name checks convert the outside text first and leave the
 * judgement to the ui helpers, while the shadowing check works on raw ids.
 */
#include "app/editors/MCPToolReview.h"

#include <algorithm>
#include <string_view>

#include <QStringList>

#include "app/ui/OutsideText.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::editors {

QString mcpToolStatus(const core_client::MCPCatalogTool& tool)
{
    // The order decides: an unsupported tool reads so even with an approval on record, and an
    // outdated approval is caught before reviewed() is asked.
    if (!tool.definition.isSupported()) {
        return QStringLiteral("Unsupported");
    }
    if (mcpToolChangedSinceReview(tool)) {
        return QStringLiteral("Changed since review");
    }
    return tool.reviewed() ? QStringLiteral("Enabled") : QStringLiteral("Not enabled");
}

bool mcpToolChangedSinceReview(const core_client::MCPCatalogTool& tool)
{
    // A tool without an approval gives false, and the first operand keeps an empty optional from
    // being dereferenced.
    return tool.approvedFingerprint && *tool.approvedFingerprint != tool.fingerprint;
}

bool mcpToolNameIsPlain(const std::string& name)
{
    return ui::isPlainToolName(ui::fromOutsideUtf8(name));
}

std::vector<std::optional<QString>>
mcpToolNameWarnings(const std::vector<core_client::MCPCatalogTool>& tools)
{
    QStringList names;
    for (const core_client::MCPCatalogTool& tool : tools) {
        names.append(ui::fromOutsideUtf8(tool.definition.name));
    }
    return ui::toolNameWarnings(names);
}

QString mcpCatalogIdentity(const core_client::Connector& connector)
{
    // With no saved mode, tool a (fingerprint f1, approved at f1) and tool b (f2, not approved)
    // give "selecteda:f1:f1|b:f2:".
    std::string identity = "selected";
    if (connector.mcp && connector.mcp->toolAccessMode) {
        identity = *connector.mcp->toolAccessMode;
    }
    if (connector.mcp) {
        bool first = true;
        for (const core_client::MCPCatalogTool& tool : connector.mcp->tools) {
            if (!first) {
                identity += '|';
            }
            first = false;
            identity += tool.definition.name;
            identity += ':';
            identity += tool.fingerprint;
            identity += ':';
            identity += tool.approvedFingerprint.value_or(std::string());
        }
    }
    return QString::fromStdString(identity);
}

const core_client::Connector*
mcpToolShadowedBy(const std::vector<core_client::Connector>& connectors,
                  const core_client::Connector& connector, const std::string& toolName)
{
    static constexpr std::string_view separator = "__";
    const std::string name = connector.id + std::string(separator) + toolName;
    const core_client::Connector* owner = nullptr;
    for (const core_client::Connector& candidate : connectors) {
        const std::size_t length = candidate.id.size();
        // The length test comes first because compare() throws when its start lies past the end.
        // For "a___x", id "a" finds "__" at 1 and id "a_" finds it at 2; the longer id wins,
        // whatever the order of the list.
        if (name.size() >= length + separator.size() &&
            name.compare(0, length, candidate.id) == 0 &&
            name.compare(length, separator.size(), separator) == 0 &&
            (!owner || length > owner->id.size())) {
            owner = &candidate;
        }
    }
    // Ids are compared, not addresses, since `connector` may be a copy or absent from the list.
    // The result points into `connectors` and is valid only as long as that element is.
    return owner && owner->id != connector.id ? owner : nullptr;
}

QString mcpConnectorStatus(const core_client::Connector& connector)
{
    // A pending program review outranks the count, so it shows even when operations are already
    // allowed.
    if (connector.mcp && connector.mcp->needsLocalProgramReview()) {
        return QStringLiteral("Needs program review");
    }
    const std::size_t enabled = connector.allowedOperations.size();
    return QString::number(enabled) +
           (enabled == 1 ? QStringLiteral(" enabled tool") : QStringLiteral(" enabled tools"));
}

} // namespace quorvel::app::editors
