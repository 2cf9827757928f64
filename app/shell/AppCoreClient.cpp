/*
 * Makes the app's core client by moving the caller's transport into the adapter's options, next to
 * the data home found from the resources directory and the build version converted to a
 * std::string.
 */
#include "app/shell/AppCoreClient.h"

#include "app/model/DataHome.h"
#include "app/shell/UpdateController.h"

#include <utility>

namespace quorvel::app::shell {

std::unique_ptr<QuorvelCoreClientAdapter>
makeAppCoreClient(std::shared_ptr<core_client::CoreTransport> transport,
                  const std::filesystem::path& resourcesDirectory)
{
    return std::make_unique<QuorvelCoreClientAdapter>(
        QuorvelCoreClientAdapter::Options{std::move(transport), defaultDataHome(resourcesDirectory),
                                          UpdateController::buildVersion().toStdString()});
}

} // namespace quorvel::app::shell
