#pragma once

// quorvel-mcp-stdio: the bridge an MCP client starts, with its MCP credential in
// QUORVEL_MCP_TOKEN, to reach the core over standard input and output (see cli/README.md).
//
// Threads: run() on the main thread; the broker connection's thread only queues texts for it.

namespace quorvel::cli {

// The whole program; returns its exit status.
int runStdioBridge(int argc, char** argv);

} // namespace quorvel::cli
