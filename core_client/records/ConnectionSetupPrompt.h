#pragma once

// The fixed prompt that the agent connection-setup screen offers to copy into an agent.

#include <string>
#include <string_view>

namespace quorvel::core_client {

class ConnectionSetupPrompt final
{
public:
    ConnectionSetupPrompt() = delete;

    // The prompt for the agent profile with this name and identifier, both inserted as they
    // are. Seven lines after the opening sentence, joined by line feeds, none after the last.
    static std::string text(std::string_view name, std::string_view id);
};

} // namespace quorvel::core_client
