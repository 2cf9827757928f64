// Every page and sheet against the refresh that runs every 30 s and after every action: the owner
// types into each field while a fresh state is installed under the operation lock, and neither a
// keystroke nor the focus is lost; and a refresh that changes nothing leaves every draft (typed
// text, choices, switches) exactly as it was. The pages come from makePage() over one state
// holding something for every card; the sheets are the ones the pages open.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <boost/json.hpp>

#include "app/access/WorkspaceEditor.h"
#include "app/connectors/ConnectorBox.h"
#include "app/connectors/ConnectorLogoEditor.h"
#include "app/connectors/ConnectorsView.h"
#include "app/editors/NewMCPConnectionView.h"
#include "app/editors/SSHConnectionEditorView.h"
#include "app/model/AppPairing.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/operations/ScheduledTaskEditor.h"
#include "app/operations/TaskEditorView.h"
#include "app/shell/Pages.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;
namespace core_client = quorvel::core_client;

namespace {

boost::json::object sweepConnector(const char* id, const char* manifest, const char* name,
                                   const char* category)
{
    return {{"id", id},
            {"name", name},
            {"runtime", manifest},
            {"manifest_id", manifest},
            {"display_category", category},
            {"auth", boost::json::object{{"type", "none"}}},
            {"operation_preset_id", "default"},
            {"allowed_operations", boost::json::array()},
            {"constraints", boost::json::object()},
            {"requires_secret", true},
            {"has_secret", true},
            {"operations", boost::json::array()},
            {"operation_catalog", boost::json::array()},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"updated_at", "2026-03-01T10:00:00.000Z"}};
}

// One state with something on every page: profiles, folders, workspaces, service, database, SSH,
// MCP and custom connectors, human profiles and a scheduled task.
JSONValue sweepState()
{
    StateFixture fixture;
    fixture.profiles = {{"default", {"mail", "pg-1", "ssh-1", "ssh-2"}, {"notes"}, {}, {}}};
    fixture.profiles.front().workspaceIDs = {"w1"};
    fixture.roots = {{"notes", "read", std::string("Notes folder")}};
    fixture.workspaces = {{"w1", "Site"}, {"w2", "App"}};
    fixture.connectors = {
        {"mail", std::nullopt, "native", "gmail-rest", {}, "Work mail"},
        {"box", std::nullopt, "native", "fastmail-jmap", {}, "Mailbox"},
        {"issues", std::nullopt, "native", "linear-graphql", {}, "Issues"},
        {"chat", std::nullopt, "native", "slack-web-api", {}, "Chat"},
        {"api", std::nullopt, "declarative_http", "acme-issues", {}, "Issue API"},
        {"cal", std::nullopt, "native", "apple-calendar-eventkit", {}, "Work calendar"},
        {"tools", std::nullopt, "native", "acme-tools", {}, "Acme Tools", "localApps"},
    };
    boost::json::value value = *fixture.json().toJson();
    boost::json::object& state = value.as_object();
    boost::json::array& connectors = state["connectors"].as_array();

    boost::json::object postgres = sweepConnector("pg-1", "postgresql", "Sales database", "online");
    postgres["postgresql"] = boost::json::object{
        {"connection", boost::json::object{{"host", "db.example.com"},
                                           {"port", 5432},
                                           {"database", "sales"},
                                           {"user", "agent_reader"},
                                           {"tls", "verify-full"}}},
        {"mode", "scoped"},
        {"resources", boost::json::array()},
        {"limits",
         boost::json::object{{"rows", 500}, {"result_bytes", 1048576}, {"timeout_ms", 30000}}}};
    connectors.emplace_back(std::move(postgres));
    for (const char* authentication : {"privateKey", "password"}) {
        const bool key = std::string_view(authentication) == "privateKey";
        boost::json::object ssh = sweepConnector(key ? "ssh-1" : "ssh-2", "ssh",
                                                 key ? "Web server" : "Build box", "online");
        ssh["ssh"] = boost::json::object{
            {"connection",
             boost::json::object{
                 {"host", "web.example.com"},
                 {"port", 22},
                 {"user", "deploy"},
                 {"host_key_sha256", "SHA256:uDDPnjVnywRB6P2vUe56IuorcvkYcLRdKops4Fo348Q"}}},
            {"limits", boost::json::object{{"timeout_ms", 30000}, {"output_bytes", 65536}}},
            {"authentication", authentication}};
        connectors.emplace_back(std::move(ssh));
    }
    state["human_profiles"] =
        boost::json::array{boost::json::object{{"id", "h1"},
                                               {"name", "Sam"},
                                               {"role", "operator"},
                                               {"workspace_ids", boost::json::array{"w1"}},
                                               {"created_at", "2026-01-01T00:00:00Z"},
                                               {"updated_at", "2026-01-01T00:00:00Z"}}};
    state["scheduled_tasks"] = boost::json::array{
        boost::json::object{{"id", "t1"},
                            {"access_profile_id", "default"},
                            {"title", "Digest"},
                            {"prompt", "Summarise the day"},
                            {"enabled", true},
                            {"schedule", boost::json::object{{"rrule", "FREQ=DAILY;INTERVAL=1"},
                                                             {"dtstart", "2026-01-02T08:00:00Z"},
                                                             {"timezone", "Europe/Berlin"}}},
                            {"created_at", "2026-01-01T00:00:00Z"},
                            {"updated_at", "2026-01-01T00:00:00Z"}}};
    auto parsed = JSONValue::fromJson(value);
    return parsed ? *parsed : JSONValue();
}

// What the owner can type into.
bool sweepTypeable(QWidget* widget)
{
    if (!widget->isVisible() || !widget->isEnabled()) {
        return false;
    }
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        // A spin box's or an editable picker's own line is theirs to manage.
        for (QWidget* up = field->parentWidget(); up; up = up->parentWidget()) {
            if (qobject_cast<QAbstractSpinBox*>(up) || qobject_cast<QComboBox*>(up)) {
                return false;
            }
        }
        return !field->isReadOnly();
    }
    if (auto* editor = qobject_cast<QPlainTextEdit*>(widget)) {
        return !editor->isReadOnly();
    }
    return false;
}

QString sweepTypedText(QWidget* widget)
{
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        return field->text();
    }
    if (auto* editor = qobject_cast<QPlainTextEdit*>(widget)) {
        return editor->toPlainText();
    }
    return {};
}

void sweepMoveToEnd(QWidget* widget)
{
    if (auto* field = qobject_cast<QLineEdit*>(widget)) {
        field->end(false);
    } else if (auto* editor = qobject_cast<QPlainTextEdit*>(widget)) {
        editor->moveCursor(QTextCursor::End);
    }
}

// A readable name for a failure message.
QString sweepDescribe(QWidget* widget)
{
    QString name = widget->objectName();
    if (name.isEmpty()) {
        name = widget->accessibleName();
    }
    for (QWidget* up = widget->parentWidget(); up && name.size() < 200; up = up->parentWidget()) {
        if (!up->objectName().isEmpty()) {
            name += QStringLiteral(" in ") + up->objectName();
            break;
        }
    }
    return QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + name;
}

// Everything that holds a draft or a choice, as text, in widget order.
QStringList sweepDrafts(QWidget* root)
{
    QStringList values;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisible()) {
            continue;
        }
        QString value;
        if (sweepTypeable(widget)) {
            value = sweepTypedText(widget);
        } else if (auto* picker = qobject_cast<QComboBox*>(widget)) {
            value =
                QString::number(picker->currentIndex()) + QLatin1Char(' ') + picker->currentText();
        } else if (auto* box = qobject_cast<QCheckBox*>(widget)) {
            value = QString::number(box->checkState());
        } else if (auto* toggle = dynamic_cast<ui::ToggleSwitch*>(widget)) {
            value = toggle->isOn() ? QStringLiteral("on") : QStringLiteral("off");
        } else {
            continue;
        }
        values.append(sweepDescribe(widget) + QStringLiteral(" = ") + value);
    }
    return values;
}

// One screen of the sweep: built by `open` over the harness, whose installed state is the sweep's.
struct SweepScreen
{
    // Returns the widget to search: the page, or a sheet it opened.
    std::function<QWidget*(PageHarness&)> open;
};

QWidget* sweepShowPage(PageHarness& h, AppDestination destination)
{
    QWidget* page = h.show(destination, QSize(1100, 900));
    // Open every card, so the fields in its body are there to type into.
    for (auto* box : ui::testing::widgetsOfType<connectors::ConnectorBox>(page)) {
        box->setExpanded(true);
    }
    h.settle();
    return page;
}

QWidget* sweepShowSheet(PageHarness& h, QDialog* sheet)
{
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->show();
    h.settle();
    return sheet;
}

void addSweepRows()
{
    QTest::addColumn<std::shared_ptr<SweepScreen>>("screen");
    for (const AppDestination destination : ui::allDestinations()) {
        QTest::newRow(qPrintable(QStringLiteral("page ") + ui::rawValue(destination)))
            << std::make_shared<SweepScreen>(SweepScreen{
                   [destination](PageHarness& h) { return sweepShowPage(h, destination); }});
    }
    QTest::newRow("page connectors, local apps")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) -> QWidget* {
               QWidget* page = sweepShowPage(h, AppDestination::connectors);
               auto* connectorsPage = dynamic_cast<connectors::ConnectorsView*>(page);
               if (!connectorsPage) {
                   return nullptr;
               }
               connectorsPage->setCategory(connectors::ConnectorCategory::localApps);
               h.settle();
               for (auto* box : ui::testing::widgetsOfType<connectors::ConnectorBox>(page)) {
                   box->setExpanded(true);
               }
               h.settle();
               return page;
           }});
    QTest::newRow("sheet: new SSH connection") << std::make_shared<SweepScreen>(
        SweepScreen{[](PageHarness& h) {
            return sweepShowSheet(
                h, new editors::SSHConnectionEditorView(
                       h.context(), QStringLiteral("ssh-new"), QStringLiteral("online"), nullptr,
                       editors::SSHConnectionDraft(nullptr, QStringLiteral("online")), h.window()));
        }});
    QTest::newRow("sheet: edit SSH connection") << std::make_shared<SweepScreen>(
        SweepScreen{[](PageHarness& h) {
            const core_client::Connector* saved = nullptr;
            for (const core_client::Connector& connector : h.model().state()->connectors) {
                if (connector.id == "ssh-1") {
                    saved = &connector;
                }
            }
            return sweepShowSheet(
                h, new editors::SSHConnectionEditorView(
                       h.context(), QStringLiteral("ssh-1"), QStringLiteral("online"), saved,
                       editors::SSHConnectionDraft(saved, QStringLiteral("online")), h.window()));
        }});
    QTest::newRow("sheet: scheduled task")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               operations::ScheduledTaskEditor::Options options;
               options.model = &h.model();
               options.task = h.model().state()->scheduledTasks.front();
               return sweepShowSheet(h, new operations::ScheduledTaskEditor(options, h.window()));
           }});
    QTest::newRow("sheet: new scheduled task")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               operations::ScheduledTaskEditor::Options options;
               options.model = &h.model();
               return sweepShowSheet(h, new operations::ScheduledTaskEditor(options, h.window()));
           }});
    QTest::newRow("sheet: workspace")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(
                   h, new access::WorkspaceEditor(&h.model(), h.model().state()->workspaces.front(),
                                                  h.window()));
           }});
    QTest::newRow("sheet: new workspace")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(
                   h, new access::WorkspaceEditor(&h.model(), std::nullopt, h.window()));
           }});
    QTest::newRow("sheet: connector logo")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(
                   h, new connectors::ConnectorLogoEditor(
                          h.context(), h.model().state()->connectors.front(), h.window()));
           }});
    QTest::newRow("sheet: new task")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(h, new operations::TaskEditorView(&h.model(), h.window()));
           }});
    QTest::newRow("sheet: new MCP connection")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(h, new editors::NewMCPConnectionView(
                                            h.context(), QStringLiteral("mcp-new"),
                                            QStringLiteral("localApps"), QStringLiteral("default"),
                                            [] {}, h.window()));
           }});
    QTest::newRow("sheet: feedback")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(h, shell::makeFeedbackSheet(h.window(), h.context()));
           }});
    QTest::newRow("sheet: onboarding")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(h, shell::makeOnboardingSheet(h.window(), h.context()));
           }});
    QTest::newRow("sheet: pairing")
        << std::make_shared<SweepScreen>(SweepScreen{[](PageHarness& h) {
               return sweepShowSheet(
                   h, shell::makePairingSheet(h.window(), h.context(),
                                              AppPairingRequest{"request-1", "Notes", "ABCD1234",
                                                                "2026-05-04T11:00:00Z"}));
           }});
}

struct SweepRig
{
    PageHarness h;
    JSONValue state = sweepState();

    SweepRig()
    {
        h.actions.stateJSON = state;
        h.actions.installState();
        h.selectProfile(QStringLiteral("default"));
    }

    // The refresh as the app runs it every 30 s: the operation lock taken, a fresh state
    // installed, the lock released.
    void refresh()
    {
        h.actions.stateJSON = state;
        h.actions.installState();
        h.settle();
    }
};

} // namespace

Q_DECLARE_METATYPE(std::shared_ptr<SweepScreen>)

class TestInputSweep final : public QObject
{
    Q_OBJECT

private slots:
    void typingSurvivesTheRefresh_data() { addSweepRows(); }

    void typingSurvivesTheRefresh()
    {
        QFETCH(std::shared_ptr<SweepScreen>, screen);
        SweepRig rig;
        QWidget* root = screen->open(rig.h);
        QVERIFY(root);
        QWidget* window = root->window();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        std::vector<QPointer<QWidget>> fields;
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (sweepTypeable(widget)) {
                fields.emplace_back(widget);
            }
        }
        for (const QPointer<QWidget>& field : fields) {
            if (!field || !sweepTypeable(field)) {
                continue;
            }
            const QString name = sweepDescribe(field);
            field->setFocus(Qt::TabFocusReason);
            sweepMoveToEnd(field);
            const QString before = sweepTypedText(field);
            QTest::keyClicks(field, QStringLiteral("7"));
            rig.refresh();
            QVERIFY2(field, qPrintable(name + QStringLiteral(" went with the refresh")));
            QVERIFY2(QApplication::focusWidget() == field.data(),
                     qPrintable(name + QStringLiteral(" lost the focus")));
            QTest::keyClicks(field, QStringLiteral("8"));
            QVERIFY2(sweepTypedText(field) == before + QStringLiteral("78"),
                     qPrintable(name + QStringLiteral(" holds ") + sweepTypedText(field)));
        }
    }

    void aRefreshThatChangesNothingKeepsEveryDraft_data() { addSweepRows(); }

    void aRefreshThatChangesNothingKeepsEveryDraft()
    {
        QFETCH(std::shared_ptr<SweepScreen>, screen);
        SweepRig rig;
        QWidget* root = screen->open(rig.h);
        QVERIFY(root);
        int number = 0;
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (sweepTypeable(widget)) {
                widget->setFocus();
                sweepMoveToEnd(widget);
                QTest::keyClicks(widget, QStringLiteral("d") + QString::number(++number));
            }
        }
        rig.h.settle();
        const QStringList before = sweepDrafts(root);
        rig.refresh();
        QCOMPARE(sweepDrafts(root), before);
    }
};

QUORVEL_QTEST_SUITE(TestInputSweep)
#include "test_input_sweep.moc"
