/*
 * Builds the setup prompt by joining a fixed opening, the profile's name, its identifier in square
 * brackets and a fixed block of instructions. Only the name and identifier vary, and no state is
 * kept between calls.
 */
#include "core_client/records/ConnectionSetupPrompt.h"

namespace quorvel::core_client {
namespace {

// Line 5 holds a typographic apostrophe (U+2019); lines 3 and 7 hold plain ones.
constexpr std::string_view promptLines =
    "].\n"
    "First verify that you can reach Quorvel through MCP and that Configuration Mode is active "
    "for this profile. If either is missing, tell me the required setup step.\n"
    "Ask which service I want to connect, what I want to accomplish and which resources you "
    "should access. Read configuration_connection_capabilities and the service's official "
    "documentation. Choose an appropriate supported REST, GraphQL, JMAP, PostgreSQL, SSH or "
    "upstream MCP connection. Configure only the required operations and enforceable resource "
    "scope, and tell me if a requested restriction cannot be enforced.\n"
    "For PostgreSQL, choose scoped operations or unrestricted raw SQL according to my intent. "
    "Raw SQL uses the database role permissions; do not imply that a Quorvel table selection "
    "restricts it.\n"
    "For SSH, use a dedicated remote account and verify its host-key fingerprint through a "
    "trusted source. Commands have that account\u2019s full permissions; do not promise "
    "read-only, directory or downstream network confinement. Enter private keys and "
    "passphrases only in Quorvel.\n"
    "Choose Online services or Local apps based on the target. Keep credentials out of this "
    "conversation and direct me to Quorvel for credential entry, sign-in and owner-controlled "
    "review steps.\n"
    "Use Quorvel's configuration tools; do not reconfigure its own MCP access or unrelated "
    "connections. Verify using a permitted non-mutating operation, then summarize what was "
    "configured and any remaining steps.";

} // namespace

// For the name "Dev" and the identifier "p1" the first line ends with "agent profile Dev [p1]."
// and the instructions start on the next line.
std::string ConnectionSetupPrompt::text(std::string_view name, std::string_view id)
{
    constexpr std::string_view opening =
        "I want to connect a service through Quorvel for agent profile ";
    std::string prompt;
    // The 2 counts the " [" between name and identifier; the closing bracket is already part of
    // promptLines. The sum is the exact final length, so the appends below never reallocate.
    prompt.reserve(opening.size() + name.size() + 2 + id.size() + promptLines.size());
    prompt.append(opening);
    prompt.append(name);
    prompt.append(" [");
    prompt.append(id);
    // Must follow the identifier directly, because this text begins with the "]." that closes the
    // bracket and ends the opening sentence, then the line feed before the instructions.
    prompt.append(promptLines);
    return prompt;
}

} // namespace quorvel::core_client
