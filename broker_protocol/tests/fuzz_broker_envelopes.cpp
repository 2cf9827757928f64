// Every envelope reader takes arbitrary bytes from a peer.
#include "broker_protocol/BrokerProtocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::broker_protocol;
    std::string_view message(reinterpret_cast<const char*>(data), size);
    (void)coreMessageId(message);
    (void)coreEventRequestId(message);
    (void)coreEventClientId(message);
    (void)isCoreHandshake(message);
    (void)coreHandshakeToken(message);
    (void)coreHandshakeDataHome(message);
    (void)coreHandshakeClientKind(message);
    (void)coreRequestSettingClientContext(message, "desktop", "client");
    return 0;
}
