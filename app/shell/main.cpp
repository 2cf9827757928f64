// The desktop app's entry: one AppModel and one UpdateController for the life of the process,
// one main window, one instance per user. A second program started by the desktop (for a link
// it opens in Quorvel, or from the launcher) forwards its link to the running instance and ends
// before it makes a window or reaches the core.

#include <memory>

#include <QApplication>
#include <QGuiApplication>

#include "app/agent_registration/RemindersAgentService.h"
#include "app/agent_registration/SystemEventKitAgentRegistration.h"
#include "app/model/AppModel.h"
#include "app/model/DataHome.h"
#include "app/platform/LinuxPlatformServices.h"
#include "app/platform/RunningBundle.h"
#include "app/platform/SessionActivation.h"
#include "app/platform/SingleInstance.h"
#include "app/platform/SystemClock.h"
#include "app/shell/AppCoreClient.h"
#include "app/shell/DesktopEntry.h"
#include "app/shell/DesktopFolderChooser.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/ThirdPartyNotices.h"
#include "app/shell/TokenConfigurations.h"
#include "app/shell/UpdateController.h"
#include "app/ui/AppStyle.h"
#include "app/ui/ComputerTimeZone.h"
#include "app/ui/FileDialogs.h"
#include "app/ui/OutsideText.h"
#include "core_client/XPCBrokerTransport.h"
#include "foundation/Allocator.h"
#include "foundation/TerminalText.h"

#include <cstdio>
#include <string_view>

namespace {

using namespace quorvel::app;

void printLine(std::FILE* stream, const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stream);
}

// A data home as a terminal shows it: what names none is the broker's default.
QString shownDataHome(const QString& dataHome)
{
    return dataHome.isEmpty() ? QStringLiteral("the default data home")
                              : QStringLiteral("data home ") +
                                    QString::fromStdString(
                                        quorvel::foundation::terminalText(dataHome.toStdString()));
}

QString usageText()
{
    return QStringLiteral(
        "usage: Quorvel [LINK]\n"
        "\n"
        "Quorvel's desktop app, for the data home that MARVETH_HOME names (else this build's\n"
        "default). One Quorvel runs per user: started while one runs, it brings that one\n"
        "forward, handing it LINK (a quorvel:// pairing link) if given, and ends; when the\n"
        "running one is for another data home it ends with status 1 and changes nothing.\n");
}

} // namespace

int main(int argc, char* argv[])
{
    // Before the application, which needs a display.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usageText().toUtf8().constData(), stdout);
        return 0;
    }
    quorvel::foundation::keepMessageBuffersMapped();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvel"));
    QApplication::setDesktopFileName(QStringLiteral("app.quorvel.desktop"));
    quorvel::app::ui::useAppStyle();
    // A character no installed font draws shows as the box any other would: it is escaped.
    quorvel::app::ui::setGlyphCheck(quorvel::app::ui::applicationFontDraws);

    const std::filesystem::path bundle = platform::runningBundleDirectory();
    const std::filesystem::path resources =
        bundle.empty() ? std::filesystem::path() : bundle / "Contents" / "Resources";

    // The desktop passes the link it opens as the only argument ("%u" in the entry).
    const QStringList arguments = QApplication::arguments();
    const platform::SingleInstance::Message launch{
        arguments.size() > 1 ? arguments.at(1) : QString(),
        platform::SingleInstance::activationTokenOfEnvironment(),
        QString::fromStdString(defaultDataHome(resources).value_or(std::string()))};
    auto claim = platform::SingleInstance::claim(launch, {});
    if (claim.outcome == platform::SingleInstance::Outcome::forwarded) {
        printLine(stdout, QStringLiteral("Quorvel already runs for this user, for ") +
                              shownDataHome(claim.instanceDataHome) +
                              QStringLiteral("; it was brought forward. One Quorvel runs per "
                                             "user."));
        return 0;
    }
    if (claim.outcome == platform::SingleInstance::Outcome::otherDataHome) {
        printLine(stderr,
                  QStringLiteral("Quorvel already runs for this user, for ") +
                      shownDataHome(claim.instanceDataHome) + QStringLiteral(", not for ") +
                      shownDataHome(launch.dataHome) +
                      QStringLiteral(". One Quorvel runs per user: quit it to start Quorvel "
                                     "for another data home."));
        return 1;
    }
    if (claim.outcome == platform::SingleInstance::Outcome::failed) {
        printLine(stderr, QStringLiteral("Another Quorvel is starting or running for this user "
                                         "but did not answer; nothing was started."));
        return 1;
    }

    if (!bundle.empty()) {
        // Lists the app in the launcher and lets docks match its windows and badge to it.
        shell::installDesktopEntry(bundle, shell::userApplicationsDirectory());
        // Pairing links open in Quorvel unless the owner chose another handler.
        shell::registerUrlSchemeDefaults(shell::userConfigDirectory());
    }

    // Before the core can start the calendar agent, which asks for access on this display.
    platform::recordSessionForOnDemandServices(QGuiApplication::platformName());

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
    options.timeZone = QString::fromUtf8(ui::computerTimeZone().id());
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
    rootOptions.bridgeDataHome = dataHomeForStartedPrograms(resources);
    shell::MainWindow window(std::move(rootOptions), &updates);
    // Opened over the main window; the model asks for it before it takes its lock.
    model.setFolderChooser(std::make_shared<shell::DesktopFolderChooser>(&window));
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, &window,
                     [&window](Qt::ApplicationState state) {
                         window.rootView()->setApplicationActive(state == Qt::ApplicationActive);
                     });
    window.show();
    claim.instance->setHandler(
        [&window, platformServices](const platform::SingleInstance::Message& message) {
            platformServices->setActivationToken(message.activationToken);
            if (message.url.isEmpty()) {
                platformServices->activateApplication();
            } else {
                window.rootView()->openUrl(message.url);
            }
        });
    if (!launch.url.isEmpty()) {
        window.rootView()->openUrl(launch.url);
    }
    const int status = QApplication::exec();
    // The owner's last change (an onboarding step, a column layout) is on disk before the end.
    (void)platformServices->userDefaults().flush();
    return status;
}
