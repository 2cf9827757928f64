/*
 * Splits the semicolon-separated text of QUORVEL_URL_SCHEMES into a list, dropping empty entries.
 */
#include "app/platform/AppInfo.h"

#include "app/platform/QuorvelAppInfo.h"

namespace quorvel::app::platform {

QStringList declaredUrlSchemes()
{
    return QString::fromUtf8(QUORVEL_URL_SCHEMES).split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

} // namespace quorvel::app::platform
