#pragma once

// What the MCP connector card derives from a saved connector's tool catalogue: the status word of
// each tool, the catalogue identity that keys the card's embedded policy editor, and the card's
// status text.
//
// Threads: any; these are pure functions.

#include <QString>

namespace quorvel::core_client {
struct Connector;
struct MCPCatalogTool;
} // namespace quorvel::core_client

namespace quorvel::app::editors {

// "Unsupported", "Enabled" (approved at its current fingerprint) or "Not enabled".
QString mcpToolStatus(const core_client::MCPCatalogTool& tool);

// The access mode ("selected" when none is saved) followed, with no separator, by
// "name:fingerprint:approvedFingerprint" of every tool in catalogue order, joined by "|"; an
// absent approval leaves the text after the second colon empty. Any change of the mode, the set
// or order of tools, a fingerprint or an approval gives a new identity.
QString mcpCatalogIdentity(const core_client::Connector& connector);

// "Needs program review" while the local program awaits review, else the number of allowed
// operations followed by " enabled tools" (for every count).
QString mcpConnectorStatus(const core_client::Connector& connector);

} // namespace quorvel::app::editors
