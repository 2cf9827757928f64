/*
 * Answers every lookup with nothing, from one stateless object shared by the whole process.
 */
#include "platform/ipc/LaunchServiceRegistry.h"

namespace quorvel::ipc {

namespace {

class NoLaunchServices final : public LaunchServiceRegistry
{
public:
    std::optional<LaunchSpecification> launchSpecification(std::string_view) const override
    {
        return std::nullopt;
    }
};

} // namespace

const LaunchServiceRegistry& noLaunchServices()
{
    // Built once, on the first call, even if several threads arrive together.
    static const NoLaunchServices registry;
    return registry;
}

} // namespace quorvel::ipc
