/*
 * Builds the two interface descriptions that test services and their clients check messages
 * against, and implements a launch registry filled by hand. Each interface is made on first use
 * and then shared by reference for the rest of the program. The registry's mutex lets tests add
 * entries while runtime threads look them up.
 */
#include "TestProtocol.h"

namespace quorvel::ipc::test {

namespace {

// A second member of true marks a value that may be nil. The last member lists the reply's values,
// and std::nullopt there makes the selector one-way, as for "note:".
Interface makeServiceProtocol()
{
    using Type = ArgumentType;
    using Specs = std::vector<ArgumentSpec>;
    return Interface{
        .name = "QuorvelIpcTestProtocol",
        .selectors =
            {
                {"echo:withReply:", {{Type::Data}}, Specs{{Type::Data}}},
                {"echoLater:withReply:", {{Type::Data}}, Specs{{Type::Data}}},
                {"values:withReply:",
                 {{Type::String}, {Type::Int64, true}, {Type::Bool}},
                 Specs{{Type::String}, {Type::Int64, true}, {Type::Bool}}},
                {"processIdentifier:withReply:", {}, Specs{{Type::Int64}}},
                {"peerIdentifier:withReply:", {}, Specs{{Type::String, true}}},
                {"dropReply:withReply:", {}, Specs{{Type::Bool}}},
                {"holdReply:withReply:", {}, Specs{{Type::Bool}}},
                {"introduce:withReply:", {}, Specs{{Type::Bool}}},
                {"push:withReply:", {{Type::Int64}}, Specs{{Type::Int64}}},
                {"note:", {{Type::Data}}, std::nullopt},
                {"notes:withReply:", {}, Specs{{Type::Data}}},
                {"exit:", {{Type::Int64}}, std::nullopt},
            },
    };
}

Interface makeClientProtocol()
{
    return Interface{
        .name = "QuorvelIpcTestClientProtocol",
        .selectors = {{"event:", {{ArgumentType::Data}}, std::nullopt}},
    };
}

} // namespace

const Interface& testServiceProtocol()
{
    // Initialised once even when several threads make the first call.
    static const Interface interface = makeServiceProtocol();
    return interface;
}

const Interface& testClientProtocol()
{
    static const Interface interface = makeClientProtocol();
    return interface;
}

void FixedLaunchServices::add(std::string name, LaunchSpecification definition)
{
    std::lock_guard lock(m_mutex);
    // Adding a name again replaces its earlier specification.
    m_services.insert_or_assign(std::move(name), std::move(definition));
}

std::optional<LaunchSpecification>
FixedLaunchServices::launchSpecification(std::string_view machServiceName) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_services.find(machServiceName);
    if (found == m_services.end()) {
        return std::nullopt;
    }
    // Copied while the lock is still held, so a later add() cannot change what the caller got.
    return found->second;
}

} // namespace quorvel::ipc::test
