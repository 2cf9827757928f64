#pragma once

// The text the MCP connector card shows a tool's schemas in: one member or element per line,
// nested levels indented, keys sorted at every level, "/" unescaped, so the same schema always
// reads the same whatever order the core sent its keys in.
//
// Threads: any; it keeps no state.

#include <QString>

namespace quorvel::core_client {
class JSONValue;
} // namespace quorvel::core_client

namespace quorvel::app::editors {

// Never fails: a value that cannot be written (a non-finite number, text that is not UTF-8,
// nesting beyond the writer's bound) gives "{}".
QString prettyJSON(const core_client::JSONValue& value);

} // namespace quorvel::app::editors
