#pragma once

// The app's client of the core as the program makes it: over the given transport (the program
// passes an XPCBrokerTransport), naming the data home that the bundle's resources choose and
// this build's short version in every handshake.
//
// Threads: main thread, like the adapter it returns.

#include <filesystem>
#include <memory>

#include "app/model/QuorvelCoreClientAdapter.h"
#include "core_client/CoreTransport.h"

namespace quorvel::app::shell {

std::unique_ptr<QuorvelCoreClientAdapter>
makeAppCoreClient(std::shared_ptr<core_client::CoreTransport> transport,
                  const std::filesystem::path& resourcesDirectory);

} // namespace quorvel::app::shell
