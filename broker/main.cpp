// app.quorvel.core-broker: the service that admits Quorvel's signed clients, runs one core per
// data home and relays JSON lines between them. See docs/ARCHITECTURE.md.

#include "broker/BrokerListenerDelegate.h"
#include "broker/BrokerManager.h"
#include "broker/ClientCodeRequirement.h"
#include "broker/TrustProfile.h"

#include "foundation/Allocator.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include <csignal>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace quorvel::broker;
    quorvel::foundation::keepMessageBuffersMapped();

    if (argc == 2 && std::strcmp(argv[1], "--print-build-profile") == 0) {
        std::cout << quorvel_broker_trust_mode() << '\t' << quorvel_broker_expected_team_id()
                  << '\n';
        return 0;
    }

    auto requirement = ClientCodeRequirement::value(quorvel_broker_trust_mode(),
                                                    quorvel_broker_expected_team_id());
    if (!requirement) {
        std::cerr << "Quorvel core broker trust profile is invalid: "
                  << requirement.error().description << '\n';
        return 1;
    }

    // The manager and the core's pipes run on the pool that runs the connections' handlers: a
    // request then reaches the core's input on the thread that received it, waking no other.
    auto manager =
        BrokerManager::create(quorvel::ipc::Runtime::shared().handlerPool().get_executor(), {});
    auto delegate = std::make_shared<BrokerListenerDelegate>(*requirement, manager);
    auto listener = quorvel::ipc::Listener::serviceListener();
    if (!listener) {
        std::cerr << "Quorvel core broker could not listen: " << listener.error().message << '\n';
        return 1;
    }
    (*listener)->setDelegate(delegate);
    (*listener)->resume();

    // The service runs until the system ends it.
    for (;;) {
        ::pause();
    }
}
