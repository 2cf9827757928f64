#include "app/editors/MCPToolReview.h"

#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::editors {

QString mcpToolStatus(const core_client::MCPCatalogTool& tool)
{
    if (!tool.definition.isSupported()) {
        return QStringLiteral("Unsupported");
    }
    return tool.reviewed() ? QStringLiteral("Enabled") : QStringLiteral("Not enabled");
}

QString mcpCatalogIdentity(const core_client::Connector& connector)
{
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

QString mcpConnectorStatus(const core_client::Connector& connector)
{
    if (connector.mcp && connector.mcp->needsLocalProgramReview()) {
        return QStringLiteral("Needs program review");
    }
    return QString::number(connector.allowedOperations.size()) + QStringLiteral(" enabled tools");
}

} // namespace quorvel::app::editors
