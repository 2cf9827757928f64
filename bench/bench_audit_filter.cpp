// How long the audit log holds the GUI thread over 10,000 events with metadata, spread over
// agent profiles, connectors and folders: one search keystroke (the filter over the folded
// texts, the model reset and the painting of the rows on screen), and one new event list with a
// search active (the page's handling of the list and, later, of its search texts built off the
// thread; the longer of the two turns counts). Each figure is the median and the worst of the
// runs, in ms and as a ratio to one 16 ms frame (goal: at most 1), by the wall clock and by the
// GUI thread's CPU time.
//
// Run a release build offscreen: bench_audit_filter [runs [events]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/operations/AuditTableModel.h"
#include "app/operations/AuditView.h"
#include "core_client/JSONValue.h"

using quorvel::app::AppModel;
using quorvel::app::operations::AuditView;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;

namespace {

constexpr double frameMs = 16.0;
constexpr int profileCount = 20;
constexpr int connectorCount = 30;
constexpr int rootCount = 20;

// One second apart, so that every event has a time text of its own.
std::string timestampOf(int number)
{
    const QDateTime start(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    return start.addSecs(number).toString(Qt::ISODateWithMs).toStdString();
}

// `count` events, oldest first; `shift` moves every event along so that each list differs.
JSONValue generatedEvents(int count, int shift)
{
    static const char* const operations[] = {"filesystem.read_file", "filesystem.list",
                                             "issue.create", "message.send", "query.run"};
    JSONValue::Array events;
    events.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        const int number = index + shift;
        const std::string n = std::to_string(number);
        JSONValue::Object event{
            {"event_id", "event-" + n},
            {"timestamp", timestampOf(number)},
            {"actor", number % 5 == 0 ? "owner" : "mcp-client"},
            {"interface", number % 5 == 0 ? "desktop" : "mcp"},
            {"action", "tool_call"},
            {"operation_id", operations[number % 5]},
            {"allowed_or_denied", number % 7 == 0 ? "denied" : "allowed"},
            {"access_profile_id", "profile-" + std::to_string(number % profileCount)},
            {"access_credential_id", "credential-" + std::to_string(number % 40)},
            {"bytes_returned", number * 37},
            {"metadata",
             JSONValue::Object{
                 {"target_access_profile_id",
                  "profile-" + std::to_string((number + 3) % profileCount)},
                 {"request",
                  JSONValue::Object{
                      {"arguments", JSONValue::Array{"--limit", number % 100}},
                      {"client", "Research assistant " + std::to_string(number % 9)}}},
             }},
        };
        if (number % 2 == 0) {
            event["connector_id"] = "connector-" + std::to_string(number % connectorCount);
            event["resource_id"] = "team/ENG-" + n;
        } else {
            event["root_id"] = "root-" + std::to_string(number % rootCount);
            event["requested_path"] = "projects/notes/" + n + ".md";
            event["resolved_path"] = "/home/owner/projects/notes/" + n + ".md";
        }
        if (number % 7 == 0) {
            event["denial_reason"] = "core_operation_denied";
        }
        events.emplace_back(std::move(event));
    }
    return JSONValue(std::move(events));
}

JSONValue generatedState(int events)
{
    StateFixture fixture;
    fixture.profiles.clear();
    for (int index = 0; index < profileCount; ++index) {
        StateFixture::Profile profile{"profile-" + std::to_string(index), {}, {}, {}, {}};
        profile.name = "Agent " + std::to_string(index);
        fixture.profiles.push_back(profile);
    }
    for (int index = 0; index < connectorCount; ++index) {
        fixture.connectors.push_back({"connector-" + std::to_string(index),
                                      {},
                                      "native",
                                      "linear-graphql",
                                      {},
                                      "Service " + std::to_string(index)});
    }
    for (int index = 0; index < rootCount; ++index) {
        fixture.roots.push_back(
            {"root-" + std::to_string(index), "read", "Folder " + std::to_string(index)});
    }
    JSONValue::Object state = *fixture.json().objectValue();
    state["audit"] = generatedEvents(events, 0);
    return JSONValue(std::move(state));
}

// Wall-clock time and this thread's CPU time since start(): on a busy machine the wall clock
// also counts the time other processes held the core, the CPU time only the page's own work.
class Stopwatch
{
public:
    void start()
    {
        m_wall.start();
        m_cpu = threadCpuMs();
    }
    double wallMs() const { return static_cast<double>(m_wall.nsecsElapsed()) / 1e6; }
    double cpuMs() const { return threadCpuMs() - m_cpu; }

private:
    static double threadCpuMs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }

    QElapsedTimer m_wall;
    double m_cpu = 0;
};

struct Time
{
    double wall = 0;
    double cpu = 0;
};

Time elapsed(const Stopwatch& watch)
{
    return {watch.wallMs(), watch.cpuMs()};
}

Time longer(Time a, Time b)
{
    return {std::max(a.wall, b.wall), std::max(a.cpu, b.cpu)};
}

// Paints what a change shows: the rows on screen and the search field.
void paintVisible(AuditView* view)
{
    view->table()->viewport()->repaint();
    view->table()->horizontalHeader()->viewport()->repaint();
    view->searchField()->repaint();
}

void reportOne(const char* what, const char* clock, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    const double worst = times.back();
    std::printf(
        "%-18s %-4s median %7.2f ms  ratio %5.2f   worst %7.2f ms  ratio %5.2f   (%zu runs)\n",
        what, clock, median, median / frameMs, worst, worst / frameMs, times.size());
}

void report(const char* what, const std::vector<Time>& times)
{
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const Time& time : times) {
        wall.push_back(time.wall);
        cpu.push_back(time.cpu);
    }
    reportOne(what, "wall", wall);
    reportOne(what, "cpu", cpu);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int eventCount = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;

    ActionHarness harness;
    harness.stateJSON = generatedState(eventCount);
    harness.installState();
    std::vector<ActionHarness::Reply> lists;
    for (int run = 1; run <= runs; ++run) {
        lists.emplace_back(generatedEvents(eventCount, run));
    }
    harness.script(CoreMethod::auditRecent, lists);
    // The page searches the whole log as a search is typed and as the log grows. The stand-in
    // client answered those searches with the next scripted list, copied and decoded on this
    // thread, which is no page of a search: the search failed and the page narrowed the newest
    // list, as it still does. The copy of 10,000 events was the stand-in's cost, counted as the
    // page's, and took the lists the refreshes were to get: a search is answered with as little.
    using Call = quorvel::app::testing::ScriptedCoreClient::Call;
    harness.client().responder = [scripted = harness.client().responder](
                                     const Call& call) -> std::optional<ActionHarness::Reply> {
        const JSONValue::Object* params = call.params.objectValue();
        if (call.method == CoreMethod::auditRecent && params && params->count("query") > 0) {
            return ActionHarness::Reply(JSONValue(nullptr));
        }
        return scripted(call);
    };

    quorvel::app::ui::PageContext context;
    context.model = harness.model.get();
    context.navigate = [](quorvel::app::ui::AppDestination) {};
    context.platform = harness.platform;
    context.clock = harness.clock;
    // The page's handler of a new list runs between these two connections: the first is made
    // before the page exists, the second after.
    AppModel* model = harness.model.get();
    Stopwatch handler;
    bool emitted = false;
    QObject::connect(model, &AppModel::auditEventsChanged, model, [&] {
        handler.start();
        emitted = true;
    });
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new AuditView(context);
    layout->addWidget(view);
    window.resize(1400, 900);
    window.show();
    while (!view->isCurrent() || QThreadPool::globalInstance()->activeThreadCount() > 0) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    std::printf("audit log over %d events, %d runs (frame = 16 ms)\n",
                static_cast<int>(model->auditEvents()->size()), runs);

    // A keystroke: each run types one more character of a search, or takes one away. The key
    // press (filter and model reset) and the turn that lays out and paints count together.
    QLineEdit* search = view->searchField();
    QTest::keyClicks(search, QStringLiteral("notes"));
    QCoreApplication::processEvents();
    std::vector<Time> keystrokes;
    const QString typed = QStringLiteral("/1234567");
    for (int run = 0; run < runs; ++run) {
        Stopwatch timer;
        timer.start();
        if (run % 2 == 0) {
            QTest::keyClick(search, typed.at((run / 2) % typed.size()).toLatin1());
        } else {
            QTest::keyClick(search, Qt::Key_Backspace);
        }
        paintVisible(view);
        QCoreApplication::processEvents();
        keystrokes.push_back(elapsed(timer));
    }
    report("search keystroke", keystrokes);

    // A new list of as many events, with the search active: the longest event-loop turn from
    // the refresh until the rows answer the new list. In the turn that delivers the list only
    // the time from the page's signal on counts: the scripted client decodes the reply on this
    // thread, which the app's client does on its own.
    std::vector<Time> newLists;
    for (int run = 0; run < runs; ++run) {
        auto done = std::make_shared<bool>(false);
        [](QCoro::Task<void> refresh, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
            co_await refresh;
            *finished = true;
        }(model->refreshAuditEvents(), done);
        Time longest;
        while (!*done || !view->isCurrent()) {
            if (*done) {
                QThreadPool::globalInstance()->waitForDone();
            }
            emitted = false;
            Stopwatch turn;
            turn.start();
            QCoreApplication::processEvents();
            paintVisible(view);
            longest = longer(longest, emitted ? elapsed(handler) : elapsed(turn));
        }
        newLists.push_back(longest);
    }
    report("new event list", newLists);
    // The calls still in flight (the page's searches of the whole log) end before the model goes.
    for (int turn = 0; turn < 20; ++turn) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    return 0;
}
