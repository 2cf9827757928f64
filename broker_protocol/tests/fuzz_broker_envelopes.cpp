// Every envelope reader takes arbitrary bytes from a peer, and the one-pass scan must find what
// a full reading of the same bytes finds; a request stamped in place must read as one read and
// written whole.
#include "broker_protocol/BrokerProtocol.h"
#include "broker_protocol/tests/EnvelopeReference.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::broker_protocol;
    std::string_view message(reinterpret_cast<const char*>(data), size);
    (void)coreMessageId(message);
    (void)recoveredCoreMessageId(message);
    (void)coreEventRequestId(message);
    (void)coreEventClientId(message);
    (void)isCoreHandshake(message);
    // The broker reads a handshake once; it must find what the three readers find.
    const auto handshake = readCoreHandshake(message);
    if (handshake.token != coreHandshakeToken(message) ||
        handshake.dataHome != coreHandshakeDataHome(message) ||
        handshake.clientKind != coreHandshakeClientKind(message)) {
        std::abort();
    }
    (void)coreRequestSettingClientContext(message, "desktop", "client");
    if (!reference::sameFields(scanCoreEnvelope(message), reference::readEnvelopeFully(message))) {
        std::abort();
    }
    // Stamping in place must give the core what reading and writing the request whole gives.
    if (!reference::stampedAsReference(coreRequestStamped(std::string(message), "cli", "c-1"),
                                       message, "cli", "c-1")) {
        std::abort();
    }
    return 0;
}
