#pragma once

// The interfaces the IPC test programs speak, and a launch registry the tests fill by hand.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/ipc/Interface.h"
#include "platform/ipc/LaunchServiceRegistry.h"

namespace quorvel::ipc::test {

// Exported by the test service:
//   echo:withReply:               (data) -> (data)
//   echoLater:withReply:          (data) -> (data), answered from another thread
//   values:withReply:             (text, optional int64, bool) -> the same three values
//   processIdentifier:withReply:  () -> (int64 pid of the service)
//   peerIdentifier:withReply:     () -> (optional text: the caller's signing identifier)
//   dropReply:withReply:          () -> never answered: the reply is released unanswered
//   holdReply:withReply:          () -> never answered: the reply is kept until the service ends
//   push:withReply:               (int64 count) -> (int64 count), after sending `count` events
//   note:                         (data), one-way: appended to the service's notes
//   notes:withReply:              () -> (data: every note the service received, joined)
//   exit:                         (int64 status), one-way: the service ends at once
const Interface& testServiceProtocol();

// Exported by clients of the test service:
//   event:   (data), one-way
const Interface& testClientProtocol();

// Knows exactly the services added to it.
class FixedLaunchServices final : public LaunchServiceRegistry
{
public:
    void add(std::string name, LaunchSpecification definition);
    std::optional<LaunchSpecification>
    launchSpecification(std::string_view machServiceName) const override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, LaunchSpecification, std::less<>> m_services;
};

} // namespace quorvel::ipc::test
