#include "app/access/EndpointExposure.h"

namespace quorvel::app::access {

EndpointExposure exposureOfHost(const QString& host)
{
    if (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost")) {
        return EndpointExposure::thisMac;
    }
    return EndpointExposure::localNetwork;
}

QString rawValue(EndpointExposure exposure)
{
    return exposure == EndpointExposure::thisMac ? QStringLiteral("thisMac")
                                                 : QStringLiteral("localNetwork");
}

QString label(EndpointExposure exposure)
{
    return exposure == EndpointExposure::thisMac ? QStringLiteral("This computer only")
                                                 : QStringLiteral("Local network and private VPN");
}

QString host(EndpointExposure exposure)
{
    return exposure == EndpointExposure::thisMac ? QStringLiteral("127.0.0.1")
                                                 : QStringLiteral("0.0.0.0");
}

QString explanation(EndpointExposure exposure, const QString& credential)
{
    const QString sentence =
        exposure == EndpointExposure::thisMac
            ? QStringLiteral("Only applications on this computer can connect. ")
            : QStringLiteral("Listens on every network interface, including your LAN and private "
                             "VPN. The system firewall and network routing still apply. ");
    return sentence + credential;
}

} // namespace quorvel::app::access
