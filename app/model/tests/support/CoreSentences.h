#pragma once

// The sentences the development core writes of an agent's request, as an approval's summary
// holds them, for fixtures: what a screen is tested with is what the core sends. The core quotes
// every name from outside (a path an agent named, a server's tool, a folder's or a connector's
// name) as a JSON string literal, and writes every character that would not show apart as a \u
// escape: the rule is the core's, restated here from its description rather than from the app's
// reading of it, so that a fixture does not agree with the app by construction.

#include <string>
#include <string_view>

namespace quorvel::app::testing {

// `name` (UTF-8) as the core quotes it in a sentence, quotes included.
std::string coreQuotedName(std::string_view name);

// "<title>: <path> in <folder>", as the core summarises a call on a folder ("Read a file").
std::string coreFolderSummary(std::string_view title, std::string_view path,
                              std::string_view folder);

// "Run tool <tool> on <connector>", as the core summarises a call of a server's tool.
std::string coreToolSummary(std::string_view tool, std::string_view connector);

} // namespace quorvel::app::testing
