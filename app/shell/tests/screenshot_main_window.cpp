// Saves pictures of the main window for people to look at (not a test): the window as it opens,
// with each sidebar group open, and with the token and licences sheets. The model runs over a
// scripted core holding a small sample state. Run it on a real display or a virtual X server:
//     quorvel-screenshots <folder>

#include "app/shell/AppNavigationView.h"
#include "app/shell/ConfigurationModeSidebarControl.h"
#include "app/shell/LicensesSheet.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/TokenRevealSheet.h"
#include "app/shell/UpdateController.h"
#include "app/shell/tests/support/NavigationState.h"

#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTest>

#include <cstdio>

using namespace quorvel::app;
using namespace quorvel::app::shell;

namespace {

void settleFor(int milliseconds)
{
    QTest::qWait(milliseconds);
}

// The window with a sheet drawn over it, centred near the top as a sheet sits.
QImage windowWithSheet(QWidget& window, QWidget* sheet)
{
    QPixmap picture = window.grab();
    if (!sheet) {
        return picture.toImage();
    }
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
    const QPoint origin((window.width() - sheet->width()) / 2, 60);
    painter.drawPixmap(origin, sheet->grab());
    return picture.toImage();
}

// The window with a popup drawn where it stands on the screen.
QImage windowWithPopup(QWidget& window, QWidget& popup)
{
    QPixmap picture = window.grab();
    QPainter painter(&picture);
    painter.drawPixmap(window.mapFromGlobal(popup.mapToGlobal(QPoint(0, 0))), popup.grab());
    return picture.toImage();
}

QString sourceNotices()
{
    QFile file(QStringLiteral(QUORVEL_NOTICES_SOURCE));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool save(const QImage& image, const QDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int run(int argc, char* argv[]);

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const int status = run(argc, argv);
    // Lets the tasks the model and the views cancelled on their way out end.
    settleFor(100);
    return status;
}

int run(int argc, char* argv[])
{
    const QString folderPath =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("build/screenshots");
    QDir folder;
    if (!folder.mkpath(folderPath)) {
        std::fprintf(stderr, "could not create %s\n", qPrintable(folderPath));
        return 1;
    }
    folder.setPath(folderPath);

    shell::testing::StateSpec state;
    const auto inTwentyMinutes = QDateTime::currentDateTimeUtc().addSecs(20 * 60);
    state.profiles = {
        {"default", "Default", false, {}, {}},
        {"research", "Research assistant", true, "timed",
         inTwentyMinutes.toString(Qt::ISODate).toStdString()},
        {"coding", "Coding agent", false, "manual", {}},
    };
    state.pendingApprovals = 3;
    state.unreadStatusUpdates = 1;
    state.activeTasks = 2;
    state.dueScheduledTaskRuns = 1;
    state.mcpEnabled = true;
    state.cliEnabled = false;
    state.mobileRunning = false;

    auto scripted = std::make_unique<quorvel::app::testing::ScriptedCoreClient>();
    scripted->responder = [&state](const quorvel::app::testing::ScriptedCoreClient::Call& call)
        -> std::optional<quorvel::app::testing::ScriptedCoreClient::Reply> {
        if (call.method == quorvel::core_client::CoreMethod::coreStateGet) {
            return state.json();
        }
        return quorvel::core_client::JSONValue(nullptr);
    };
    auto platformServices = std::make_shared<platform::testing::RecordingPlatformServices>();
    auto clock = std::make_shared<platform::SystemClock>();
    AppModel::Options options;
    options.client = std::move(scripted);
    options.remindersAgentService =
        std::make_unique<quorvel::app::testing::FakeRemindersAgentService>();
    options.platform = platformServices;
    options.clock = clock;
    AppModel model(std::move(options));
    UpdateController updates(UpdateController::Settings{});
    MainWindow window(
        RootView::Options{&model, &platformServices->userDefaults(), clock,
                          std::chrono::milliseconds(30000),
                          QStringLiteral("/opt/Quorvel.app/Contents/MacOS/quorvel-mcp-stdio"),
                          [] { return sourceNotices(); }},
        &updates);
    window.show();
    settleFor(300);
    model.setSelectedAccessProfileID(QStringLiteral("research"));
    settleFor(200);

    AppNavigationView* navigation = window.rootView()->navigationView();
    bool saved = save(windowWithSheet(window, nullptr), folder, QStringLiteral("main-window.png"));
    const std::pair<ConfigurationGroup, QString> groups[] = {
        {ConfigurationGroup::agent, QStringLiteral("main-window-agents.png")},
        {ConfigurationGroup::human, QStringLiteral("main-window-people.png")},
        {ConfigurationGroup::channels, QStringLiteral("main-window-settings.png")},
    };
    for (const auto& [group, name] : groups) {
        navigation->toggleGroup(group);
        settleFor(200);
        saved = save(windowWithSheet(window, nullptr), folder, name) && saved;
    }
    navigation->toggleGroup(ConfigurationGroup::channels);

    navigation->configurationModeControl()->showProfiles();
    settleFor(200);
    saved = save(windowWithPopup(window, *navigation->configurationModeControl()->popover()),
                 folder, QStringLiteral("configuration-mode-popover.png")) &&
            saved;
    navigation->configurationModeControl()->popover()->hide();

    quorvel::app::testing::AppModelProbe::revealToken(
        model, QStringLiteral("MCP credential created"),
        QStringLiteral("qv_example_token_0123456789"));
    settleFor(300);
    saved = save(windowWithSheet(window, window.rootView()->tokenSheet()), folder,
                 QStringLiteral("token-sheet.png")) &&
            saved;
    if (window.rootView()->tokenSheet()) {
        window.rootView()->tokenSheet()->reject();
    }
    settleFor(200);

    window.rootView()->showLicenses();
    settleFor(300);
    saved = save(windowWithSheet(window, window.rootView()->licensesSheet()), folder,
                 QStringLiteral("licenses-sheet.png")) &&
            saved;
    return saved ? 0 : 1;
}
