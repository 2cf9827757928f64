#pragma once

// What the MCP connector card derives from a saved connector's tool catalogue: the status word of
// each tool, the catalogue identity that keys the card's embedded policy editor, and the card's
// status text.
//
// Threads: any; these are pure functions.

#include <optional>
#include <string>
#include <vector>

#include <QString>

namespace quorvel::core_client {
struct Connector;
struct MCPCatalogTool;
} // namespace quorvel::core_client

namespace quorvel::app::editors {

// "Unsupported", "Enabled" (approved at its current fingerprint), "Changed since review"
// (approved at another fingerprint) or "Not enabled".
QString mcpToolStatus(const core_client::MCPCatalogTool& tool);

// True when the tool was approved and its definition changed since.
bool mcpToolChangedSinceReview(const core_client::MCPCatalogTool& tool);

// True for a name of letters A-Z and a-z, digits, "_", "." and "-" only (and not empty).
bool mcpToolNameIsPlain(const std::string& name);

// What the owner should know of each tool's name before enabling it, in catalogue order:
// characters outside the plain set, hidden characters, mixed writing systems, or a name that
// passes for another of the catalogue. Nothing for a plain name unlike the others.
std::vector<std::optional<QString>>
mcpToolNameWarnings(const std::vector<core_client::MCPCatalogTool>& tools);

// The access mode ("selected" when none is saved) followed, with no separator, by
// "name:fingerprint:approvedFingerprint" of every tool in catalogue order, joined by "|"; an
// absent approval leaves the text after the second colon empty. Any change of the mode, the set
// or order of tools, a fingerprint or an approval gives a new identity.
QString mcpCatalogIdentity(const core_client::Connector& connector);

// The connection that the name agents would call `connector`'s tool `toolName` by goes to
// instead, or null when that name is the tool's own. Agents call a connection's tool
// "<connection id>__<tool>", and a name goes to the connection with the longest id that, followed
// by "__", begins it; so "a___x" (tool "_x" of "a") goes to "a_" when "a_" exists, and no agent
// is offered the tool of "a". `connectors` is every connection of the state, `connector` among
// them or not.
const core_client::Connector*
mcpToolShadowedBy(const std::vector<core_client::Connector>& connectors,
                  const core_client::Connector& connector, const std::string& toolName);

// "Needs program review" while the local program awaits review, else the number of allowed
// operations followed by " enabled tools" (for every count).
QString mcpConnectorStatus(const core_client::Connector& connector);

} // namespace quorvel::app::editors
