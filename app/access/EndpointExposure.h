#pragma once

// Who may reach a local HTTP endpoint: this computer only (host "127.0.0.1") or every network
// interface (host "0.0.0.0"). A stored host shows as this computer only when it is exactly
// "127.0.0.1" or "localhost"; any other text, "::1" and "" included, shows as the local network,
// so the picker never claims more privacy than the exact loopback names promise.

#include <array>

#include <QString>

namespace quorvel::app::access {

enum class EndpointExposure
{
    thisMac,
    localNetwork,
};

inline constexpr std::array<EndpointExposure, 2> allEndpointExposures{
    EndpointExposure::thisMac, EndpointExposure::localNetwork};

EndpointExposure exposureOfHost(const QString& host);
// "thisMac", "localNetwork".
QString rawValue(EndpointExposure exposure);
// The picker's label.
QString label(EndpointExposure exposure);
// The host a choice sets.
QString host(EndpointExposure exposure);
// The exposure's sentence (ending in a blank) followed directly by the credential sentence.
QString explanation(EndpointExposure exposure, const QString& credential);

} // namespace quorvel::app::access
