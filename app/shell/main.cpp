// The desktop app's entry: one AppModel and one UpdateController for the life of the process,
// one main window.

#include <memory>

#include <QApplication>
#include <QGuiApplication>

#include "app/agent_registration/RemindersAgentService.h"
#include "app/agent_registration/SystemEventKitAgentRegistration.h"
#include "app/model/AppModel.h"
#include "app/platform/LinuxPlatformServices.h"
#include "app/platform/SystemClock.h"
#include "app/shell/AppCoreClient.h"
#include "app/shell/DesktopEntry.h"
#include "app/shell/DesktopFolderChooser.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/ThirdPartyNotices.h"
#include "app/shell/TokenConfigurations.h"
#include "app/shell/UpdateController.h"
#include "app/ui/FileDialogs.h"
#include "core_client/XPCBrokerTransport.h"
#include "foundation/Allocator.h"

namespace {

using namespace quorvel::app;

} // namespace

int main(int argc, char* argv[])
{
    quorvel::foundation::keepMessageBuffersMapped();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("app.quorvel.desktop"));

    const std::filesystem::path bundle = shell::runningBundleDirectory();
    const std::filesystem::path resources =
        bundle.empty() ? std::filesystem::path() : bundle / "Contents" / "Resources";

    if (!bundle.empty()) {
        // Lists the app in the launcher and lets docks match its windows and badge to it.
        shell::installDesktopEntry(bundle, shell::userApplicationsDirectory());
    }

    auto platformServices = std::make_shared<platform::LinuxPlatformServices>();
    auto clock = std::make_shared<platform::SystemClock>();
    AppModel::Options options;
    options.client =
        shell::makeAppCoreClient(quorvel::core_client::XPCBrokerTransport::create(), resources);
    options.remindersAgentService =
        std::make_unique<RemindersAgentService>(std::make_unique<SystemEventKitAgentRegistration>(
            SystemEventKitAgentRegistration::Options{bundle}, platformServices->userDefaults()));
    options.platform = platformServices;
    options.clock = clock;
    AppModel model(std::move(options));
    shell::UpdateController::Options updateOptions;
    updateOptions.platform = platformServices;
    updateOptions.clock = clock;
    shell::UpdateController updates(shell::UpdateController::buildSettings(), updateOptions);

    shell::RootView::Options rootOptions{&model,
                                         &platformServices->userDefaults(),
                                         clock,
                                         std::chrono::milliseconds(30000),
                                         shell::packagedMcpStdioPath(bundle),
                                         [] { return shell::thirdPartyNoticesText(); }};
    rootOptions.pages = &shell::makePage;
    rootOptions.onboardingSheet = &shell::makeOnboardingSheet;
    rootOptions.feedbackSheet = &shell::makeFeedbackSheet;
    rootOptions.pairingSheet = &shell::makePairingSheet;
    rootOptions.platform = platformServices;
    rootOptions.fileDialogs = std::make_shared<ui::DesktopFileDialogs>();
    rootOptions.bundleDirectory = bundle;
    shell::MainWindow window(std::move(rootOptions), &updates);
    // Opened over the main window; the model asks for it before it takes its lock.
    model.setFolderChooser(std::make_shared<shell::DesktopFolderChooser>(&window));
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &window,
                     [&window](Qt::ApplicationState state) {
                         window.rootView()->setApplicationActive(state == Qt::ApplicationActive);
                     });
    window.show();
    return QApplication::exec();
}
