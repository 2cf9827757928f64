// Saves pictures of the main window for people to look at (not a test): the window as it opens,
// with each sidebar group open, with the token and licences sheets, and the configuration pages
// (agent profiles with a denied folder, workspaces with the editor open, both also in a narrow
// window). The model runs over a scripted core holding a small sample state. Run it on a real
// display or a virtual X server:
//     quorvel-screenshots <folder>

#include "app/access/WorkspaceEditor.h"
#include "app/access/WorkspacesView.h"
#include "app/operations/ApprovalPayloadView.h"
#include "app/operations/InboxCards.h"
#include "app/operations/InboxView.h"
#include "app/shell/AppNavigationView.h"
#include "app/shell/ConfigurationModeSidebarControl.h"
#include "app/shell/LicensesSheet.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/RootView.h"
#include "app/shell/TokenRevealSheet.h"
#include "app/shell/UpdateController.h"
#include "app/shell/tests/support/NavigationState.h"
#include "app/ui/KeyedCardList.h"

#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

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
    auto converted = quorvel::core_client::JSONValue::fromJson(state);
    return converted ? std::move(*converted) : json;
}

// The inbox's sample: a pending approval whose input holds a long list, an upload waiting for
// its transfer, a failed request, and an unread update with safe and unsafe relations.
quorvel::core_client::JSONValue withOperations(const quorvel::core_client::JSONValue& json)
{
    boost::json::value state = *json.toJson();
    auto approval = [](const char* id, const char* status, const char* tool, const char* summary) {
        return boost::json::object{{"id", id},
                                   {"status", status},
                                   {"created_at", "2026-03-02T09:15:00Z"},
                                   {"updated_at", "2026-03-02T09:15:00Z"},
                                   {"expires_at", "2026-03-02T10:15:00Z"},
                                   {"access_profile_id", "research"},
                                   {"actor", "mcp-client"},
                                   {"original_interface", "mcp"},
                                   {"target_type", "connector"},
                                   {"tool_name", tool},
                                   {"operation_id", "issue.create"},
                                   {"connector_id", "linear"},
                                   {"resource_id", "team/ENG"},
                                   {"summary", summary},
                                   {"input_fingerprint", "sha256:8f1c2a"}};
    };
    boost::json::array labels;
    for (int index = 0; index < 120; ++index) {
        labels.emplace_back("label-" + std::to_string(index));
    }
    auto pending = approval("req-7f3a", "pending", "write",
                            "Create the issue \"Search returns stale results\" in ENG");
    pending["input"] = boost::json::object{
        {"title", "Search returns stale results"},
        {"team", "ENG"},
        {"priority", 2},
        {"estimate", nullptr},
        {"draft", false},
        {"description", "After a reindex the search page keeps old entries for about a minute. "
                        "Steps: reindex, search for a renamed document, see the old title."},
        {"labels", labels},
        {"links", boost::json::object{{"<b>x</b>", "https://example.com/a/b"}, {"", "   "}}}};
    auto upload = approval("req-91bc", "awaiting_upload", "connector_upload_transfer",
                           "Upload quarterly-report.pdf to Drive");
    upload["input"] = boost::json::object{
        {"file_name", "quarterly-report.pdf"}, {"bytes", 482113}, {"sha256", "9b2f0c55e1d1"}};
    auto failed = approval("req-22d0", "failed", "write", "Close ENG-212 as duplicate");
    failed["input"] = boost::json::object{{"issue", "ENG-212"}};
    failed["error"] = boost::json::object{{"code", "upstream_failed"},
                                          {"message", "The connector answered 502 Bad Gateway."}};
    state.at("approvals") = boost::json::array{pending, upload, failed};
    auto update = [](const char* id, const char* shortID, const char* title) {
        return boost::json::object{{"id", id},
                                   {"short_id", shortID},
                                   {"sequence", 1},
                                   {"access_profile_id", "research"},
                                   {"actor", "mcp-client"},
                                   {"interface", "mcp"},
                                   {"workspace_id", "site"},
                                   {"title", title},
                                   {"related", boost::json::array()},
                                   {"created_at", "2026-03-02T08:40:00Z"},
                                   {"updated_at", "2026-03-02T08:40:00Z"}};
    };
    auto unread = update("upd-1", "Q-41", "Drafted the release notes for 3.2");
    unread["body"] = "The notes are in docs/release-3.2.md.\nOpen questions are listed at the end.";
    unread["agent_label"] = "Research assistant";
    unread["agent_session_url"] = "https://agents.example.com/sessions/41";
    unread["related"] = boost::json::array{
        boost::json::object{{"type", "pull_request"},
                            {"id", "#318"},
                            {"url", "https://git.example.org/site/pull/318"}},
        boost::json::object{
            {"type", "doc"}, {"label", "Release checklist"}, {"url", "javascript:alert(1)"}},
        boost::json::object{{"type", "ticket_ref"}},
    };
    auto read = update("upd-2", "Q-40", "Synced the glossary");
    read["body"] = "No changes needed.";
    read["read_at"] = "2026-03-02T08:50:00Z";
    read["read_by_actor"] = "owner";
    state.at("status_updates") = boost::json::array{unread, read};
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
            return withOperations(withResources(state.json()));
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

    // The inbox: a pending approval expanded with its payload tree opened at a long list, an
    // upload awaiting its transfer, an unread update expanded; then the full JSON; both sizes.
    for (const auto& [size, suffix] : sizes) {
        window.resize(size);
        navigation->navigate(AppDestination::inbox);
        settleFor(300);
        auto* inbox = static_cast<operations::InboxView*>(navigation->currentPage());
        inbox->activityPicker()->setCurrentIndex(1);
        settleFor(200);
        auto* approval = dynamic_cast<operations::ApprovalCard*>(
            inbox->approvalCards()->card(QStringLiteral("req-7f3a")));
        auto* update = dynamic_cast<operations::StatusUpdateCard*>(
            inbox->updateCards()->card(QStringLiteral("upd-1")));
        if (approval && !approval->card()->isShowingDetails()) {
            approval->card()->button()->click();
        }
        if (update && !update->card()->isShowingDetails()) {
            update->card()->button()->click();
        }
        settleFor(400);
        if (approval) {
            for (QWidget* row : approval->requestView()->rows()) {
                auto* toggle = row->findChild<QToolButton*>(
                    QString::fromLatin1(operations::ApprovalPayloadView::toggleName));
                if (toggle && toggle->accessibleName().startsWith(QStringLiteral("Expand array"))) {
                    toggle->click();
                    break;
                }
            }
        }
        settleFor(400);
        saved = save(windowWithSheet(window, nullptr), folder,
                     QStringLiteral("inbox%1.png").arg(suffix)) &&
                saved;
        for (QScrollArea* area : window.findChildren<QScrollArea*>()) {
            if (update && area->isAncestorOf(update)) {
                area->ensureWidgetVisible(update, 0, 0);
            }
        }
        settleFor(200);
        saved = save(windowWithSheet(window, nullptr), folder,
                     QStringLiteral("inbox-update%1.png").arg(suffix)) &&
                saved;
        if (approval) {
            approval->requestView()->setShowsJSON(true);
            for (QScrollArea* area : window.findChildren<QScrollArea*>()) {
                if (area->isAncestorOf(approval)) {
                    area->ensureWidgetVisible(approval, 0, 0);
                }
            }
        }
        settleFor(400);
        saved = save(windowWithSheet(window, nullptr), folder,
                     QStringLiteral("inbox-full-json%1.png").arg(suffix)) &&
                saved;
    }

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
