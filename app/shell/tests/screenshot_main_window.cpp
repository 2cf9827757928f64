// Saves pictures of the main window for people to look at (not a test): the window as it opens,
// with each sidebar group open, with the token and licences sheets, and the configuration pages
// (agent profiles with a denied folder, workspaces with the editor open, the credentials, rate
// limit, MCP, CLI, mobile API and configuration files pages with the mobile service running, all
// also in a narrow window). The model runs over a scripted core holding a small sample state. Run
// it on a real display or a virtual X server:
//     quorvel-screenshots <folder>

#include "app/access/WorkspaceEditor.h"
#include "app/access/WorkspacesView.h"
#include "app/shell/AppNavigationView.h"
#include "app/shell/ConfigurationModeSidebarControl.h"
#include "app/shell/LicensesSheet.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/RootView.h"
#include "app/shell/TokenRevealSheet.h"
#include "app/shell/UpdateController.h"
#include "app/shell/tests/support/NavigationState.h"
#include "app/ui/Tasks.h"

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

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <initializer_list>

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

boost::json::array texts(std::initializer_list<const char*> values)
{
    boost::json::array array;
    for (const char* value : values) {
        array.emplace_back(value);
    }
    return array;
}

// The sample state with folders, connectors and workspaces for the configuration pages: the
// "research" profile holds two folders (one of them also denied), a connector and a workspace.
quorvel::core_client::JSONValue withResources(const quorvel::core_client::JSONValue& json)
{
    boost::json::value state = *json.toJson();
    auto root = [](const char* id, const char* name, const char* type, const char* path) {
        return boost::json::object{{"id", id},
                                   {"name", name},
                                   {"type", type},
                                   {"path", path},
                                   {"created_at", "2026-01-01T00:00:00Z"}};
    };
    state.at("roots") = boost::json::array{
        root("notes", "Research notes", "brain", "/home/sam/Notes"),
        root("papers", "Papers", "read", "/home/sam/Papers"),
        root("finance", "Finance & taxes", "read", "/home/sam/Finance"),
    };
    auto connector = [](const char* id, const char* name) {
        return boost::json::object{{"id", id},
                                   {"name", name},
                                   {"runtime", "native"},
                                   {"manifest_id", "linear-graphql"},
                                   {"auth", boost::json::object{{"type", "none"}}},
                                   {"operation_preset_id", "default"},
                                   {"allowed_operations", boost::json::array()},
                                   {"constraints", boost::json::object()},
                                   {"requires_secret", false},
                                   {"has_secret", false},
                                   {"operations", boost::json::array()},
                                   {"operation_catalog", boost::json::array()},
                                   {"created_at", "2026-01-01T00:00:00Z"},
                                   {"updated_at", "2026-01-01T00:00:00Z"}};
    };
    state.at("connectors") =
        boost::json::array{connector("linear", "Linear"), connector("mail", "Work mail")};
    state.at("workspaces") = boost::json::array{
        boost::json::object{
            {"id", "site"},
            {"title", "Marketing site"},
            {"description", "Landing pages and the blog"},
            {"github_repo_url", "https://github.com/example-organisation/marketing-site-and-blog"},
            {"github_repo_full_name", "example-organisation/marketing-site-and-blog"},
            {"root_id", "papers"},
            {"labels", texts({"web", "R&D", "q3-launch"})},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-01-01T00:00:00Z"}},
        boost::json::object{{"id", "app"},
                            {"title", "Mobile app"},
                            {"local_path_hint", "~/src/mobile-app"},
                            {"labels", texts({"ios"})},
                            {"created_at", "2026-01-01T00:00:00Z"},
                            {"updated_at", "2026-01-01T00:00:00Z"}},
        boost::json::object{{"id", "ops"},
                            {"title", "Operations"},
                            {"labels", boost::json::array()},
                            {"created_at", "2026-01-01T00:00:00Z"},
                            {"updated_at", "2026-01-01T00:00:00Z"}},
    };
    for (auto& profile : state.at("access_profiles").as_array()) {
        auto& object = profile.as_object();
        if (object.at("id") == "research") {
            object["root_ids"] = texts({"notes", "finance"});
            object["denied_root_ids"] = texts({"finance"});
            object["connector_ids"] = texts({"linear"});
            object["denied_connector_ids"] = texts({"mail"});
            object["workspace_ids"] = texts({"site"});
        }
    }
    // The access pages: two credentials of the research profile and the core's file paths.
    auto credential = [](const char* id, const char* name, const char* prefix, bool revoked) {
        boost::json::object object{{"id", id},
                                   {"name", name},
                                   {"access_profile_id", "research"},
                                   {"allowed_interfaces", texts({"mcp"})},
                                   {"token_prefix", prefix},
                                   {"created_at", "2026-02-03T09:15:00Z"},
                                   {"updated_at", "2026-02-03T09:15:00Z"}};
        if (revoked) {
            object["revoked_at"] = "2026-02-10T17:40:00Z";
        }
        return object;
    };
    state.at("access_credentials") =
        boost::json::array{credential("cred-laptop", "Laptop agent", "qv_Zx81kQ", false),
                           credential("cred-ci", "CI runner", "qv_b7Tn2P", true)};
    // While the mobile service runs it is on and open to the local network, as an owner would
    // have set it; otherwise the settings stay as the other pictures show them.
    auto& mobile = state.at("local_services").as_object()["mobile_api"].as_object();
    if (mobile["running"] == true) {
        mobile["host"] = "0.0.0.0";
        mobile["url"] = "http://0.0.0.0:37374/api";
        mobile["display_url"] = "http://sams-laptop.local:37374/api";
        auto& settings = state.at("network_access").as_object()["mobile_api"].as_object();
        settings["enabled"] = true;
        settings["http"].as_object()["host"] = "0.0.0.0";
    }
    auto& status = state.at("status").as_object();
    status["config_path"] = "/home/sam/.config/quorvel/config.json";
    status["audit_path"] = "/home/sam/.local/share/quorvel/audit/audit-events.jsonl";
    auto converted = quorvel::core_client::JSONValue::fromJson(state);
    return converted ? std::move(*converted) : json;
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
            return withResources(state.json());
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
    RootView::Options rootOptions{
        &model,
        &platformServices->userDefaults(),
        clock,
        std::chrono::milliseconds(30000),
        QStringLiteral("/opt/Quorvel.app/Contents/MacOS/quorvel-mcp-stdio"),
        [] { return sourceNotices(); }};
    rootOptions.pages = &makePage;
    rootOptions.onboardingSheet = &makeOnboardingSheet;
    rootOptions.feedbackSheet = &makeFeedbackSheet;
    rootOptions.platform = platformServices;
    MainWindow window(std::move(rootOptions), &updates);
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
    if (window.rootView()->licensesSheet()) {
        window.rootView()->licensesSheet()->close();
    }
    settleFor(200);

    // The configuration pages, at the default size and in a narrow window.
    const QSize defaultSize = window.size();
    const std::pair<QSize, QString> sizes[] = {{defaultSize, QString()},
                                               {QSize(780, 720), QStringLiteral("-narrow")}};
    for (const auto& [size, suffix] : sizes) {
        window.resize(size);
        navigation->navigate(AppDestination::agentProfiles);
        settleFor(300);
        saved = save(windowWithSheet(window, nullptr), folder,
                     QStringLiteral("agent-profiles%1.png").arg(suffix)) &&
                saved;

        navigation->navigate(AppDestination::workspaces);
        settleFor(300);
        saved = save(windowWithSheet(window, nullptr), folder,
                     QStringLiteral("workspaces%1.png").arg(suffix)) &&
                saved;
        auto* workspaces = static_cast<access::WorkspacesView*>(navigation->currentPage());
        workspaces->openEditor(QStringLiteral("site"));
        settleFor(300);
        saved = save(windowWithSheet(window, workspaces->editor()), folder,
                     QStringLiteral("workspace-editor%1.png").arg(suffix)) &&
                saved;
        if (workspaces->editor()) {
            workspaces->editor()->reject();
        }
        settleFor(200);
    }

    // The access pages, with the mobile API service running, at both sizes.
    state.mobileRunning = true;
    model.setSelectedAccessProfileID(QStringLiteral("research"));
    ui::startTask(model.refresh());
    settleFor(300);
    for (const auto& [size, suffix] : sizes) {
        window.resize(size);
        for (const auto& [destination, name] :
             {std::pair{AppDestination::mcpCredentials, QStringLiteral("mcp-credentials")},
              std::pair{AppDestination::rateLimits, QStringLiteral("rate-limits")},
              std::pair{AppDestination::networkMCP, QStringLiteral("mcp-access")},
              std::pair{AppDestination::accessCLI, QStringLiteral("cli-access")},
              std::pair{AppDestination::networkMobile, QStringLiteral("mobile-api")},
              std::pair{AppDestination::configFiles, QStringLiteral("config-files")}}) {
            navigation->navigate(destination);
            settleFor(300);
            saved = save(windowWithSheet(window, nullptr), folder,
                         QStringLiteral("%1%2.png").arg(name, suffix)) &&
                    saved;
        }
    }
    state.mobileRunning = false;

    // Both pages while no profile is selected.
    window.resize(defaultSize);
    model.setSelectedAccessProfileID(QString());
    for (const auto& [destination, name] :
         {std::pair{AppDestination::agentProfiles, QStringLiteral("agent-profiles-no-profile.png")},
          std::pair{AppDestination::workspaces, QStringLiteral("workspaces-no-profile.png")}}) {
        navigation->navigate(destination);
        settleFor(300);
        saved = save(windowWithSheet(window, nullptr), folder, name) && saved;
    }
    return saved ? 0 : 1;
}
