#pragma once

// The broker transport of the end-to-end suites. On a loaded machine (a build or other suites
// on the same cores) launching the broker and starting the core under the sanitizers can take
// longer than the 15 seconds the app allows a handshake, and the owner would simply try again;
// these suites wait for the core as long as they wait for anything else, so that what they
// check is the flow, not the machine's speed. Opening the connection (launching the broker, its
// check of this test's large executable) is part of the handshake, so it may take as long.

#include <chrono>
#include <memory>

#include "core_client/XPCBrokerTransport.h"

namespace quorvel::app::testing {

inline std::shared_ptr<core_client::XPCBrokerTransport> patientBrokerTransport()
{
    core_client::XPCBrokerTransport::Options options;
    options.handshakeLimit = std::chrono::seconds(60);
    options.connection.handshakeTimeout = std::chrono::seconds(60);
    return core_client::XPCBrokerTransport::create(std::move(options));
}

} // namespace quorvel::app::testing
