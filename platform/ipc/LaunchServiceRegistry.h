#pragma once

// Where the executable of a per-user service comes from when nothing is listening on its
// socket: the launch-agent registrations of the user. The IPC layer only asks; the registry of
// launch-agent definitions answers.
//
// Implementations are called from the IPC runtime's handler threads, possibly concurrently, and
// must outlive every connection that uses them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ipc {

struct LaunchSpecification
{
    std::filesystem::path executable;   // absolute
    std::vector<std::string> arguments; // after the program name
    // "NAME=value" entries of the desktop session (the activation environment) that the
    // service gets beside the launcher's minimal environment; the launcher's own entries win.
    std::vector<std::string> environment{};

    friend bool operator==(const LaunchSpecification&, const LaunchSpecification&) = default;
};

class LaunchServiceRegistry
{
public:
    virtual ~LaunchServiceRegistry() = default;

    // The program that serves the mach service name, or nothing when no registration names it.
    virtual std::optional<LaunchSpecification>
    launchSpecification(std::string_view machServiceName) const = 0;
};

// Knows no service: a connection reaches a per-user service only while it runs.
const LaunchServiceRegistry& noLaunchServices();

} // namespace quorvel::ipc
