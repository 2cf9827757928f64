// How long the payload viewer holds the GUI thread at a time, for three 5 MiB payloads: from
// creating and showing a viewer until its first content is complete, for the switch to "Full
// JSON", and for "Copy JSON" on a fresh viewer. Each figure is the longest single event-loop
// turn (one processEvents() pass; the synchronous creation and show count as one), the worst of
// the runs, in ms and as a ratio to one 16 ms frame, with the worst time to complete. Beside it,
// the longest turn in the GUI thread's own CPU time: on a loaded machine a turn that waited for a
// core reads long on the clock but not here. The goal is no turn over one frame: each line says
// whether its longest turn met it.
//
// Run a release build offscreen: bench_payload_viewer [runs [payload number 1-3]]

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QThreadPool>

#include "app/model/tests/support/ActionHarness.h"
#include "app/operations/ApprovalPayloadView.h"
#include "core_client/JSONValue.h"

using quorvel::app::operations::ApprovalPayloadView;
using quorvel::app::testing::ActionHarness;
using quorvel::core_client::JSONValue;

namespace {

constexpr std::size_t targetBytes = 5 * 1024 * 1024;
constexpr double frameMs = 16.0;

std::size_t encodedSize(const JSONValue& value)
{
    const auto text = value.encode();
    return text ? text->size() : 0;
}

// About 40,000 small records.
JSONValue manyRecords()
{
    JSONValue::Array records;
    std::size_t bytes = 0;
    for (int index = 0; bytes < targetBytes; ++index) {
        JSONValue record(JSONValue::Object{
            {"id", index},
            {"name", "record-" + std::to_string(index)},
            {"path", "/srv/data/records/" + std::to_string(index % 97) + ".json"},
            {"tags", JSONValue::Array{"alpha", "beta"}},
            {"size", index * 3},
        });
        bytes += encodedSize(record) + 1;
        records.push_back(std::move(record));
    }
    return JSONValue(std::move(records));
}

// 50 members of 10 members of 10 leaves: everything the first show opens.
JSONValue fullInitialExpansion()
{
    const std::string leaf(targetBytes / 5000, 'v');
    JSONValue::Object root;
    for (int outer = 0; outer < 50; ++outer) {
        JSONValue::Object middle;
        for (int inner = 0; inner < 10; ++inner) {
            JSONValue::Object leaves;
            for (int last = 0; last < 10; ++last) {
                leaves.emplace("leaf" + std::to_string(last), leaf);
            }
            middle.emplace("group" + std::to_string(inner), JSONValue(std::move(leaves)));
        }
        root.emplace("section" + std::to_string(outer), JSONValue(std::move(middle)));
    }
    return JSONValue(std::move(root));
}

// A file write: one 5 MiB string.
JSONValue fileWrite()
{
    std::string content;
    content.reserve(targetBytes);
    while (content.size() < targetBytes) {
        content += "The quick brown fox jumps over the lazy dog. ";
    }
    return JSONValue(JSONValue::Object{{"path", "/home/owner/notes/draft.txt"},
                                       {"content", std::move(content)}});
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Figures
{
    double longestTurnMs = 0;
    double longestCpuMs = 0;
    double totalMs = 0;
    int longestTurn = 0; // 0: the synchronous start
    int turns = 0;
};

// Runs event-loop turns until `done`, timing each; `start` runs first and counts as a turn.
Figures measure(const std::function<void()>& start, const std::function<bool()>& done)
{
    Figures figures;
    QElapsedTimer total;
    total.start();
    QElapsedTimer turn;
    turn.start();
    double cpu = threadCpuMs();
    start();
    figures.longestTurnMs = static_cast<double>(turn.nsecsElapsed()) / 1e6;
    figures.longestCpuMs = threadCpuMs() - cpu;
    while (!done()) {
        turn.restart();
        cpu = threadCpuMs();
        QCoreApplication::processEvents();
        ++figures.turns;
        figures.longestCpuMs = std::max(figures.longestCpuMs, threadCpuMs() - cpu);
        const double ms = static_cast<double>(turn.nsecsElapsed()) / 1e6;
        if (ms > figures.longestTurnMs) {
            figures.longestTurnMs = ms;
            figures.longestTurn = figures.turns;
        }
    }
    figures.totalMs = static_cast<double>(total.nsecsElapsed()) / 1e6;
    return figures;
}

void report(const char* payload, const char* phase, const Figures& worst)
{
    std::printf("%-24s %-12s longest turn %8.2f ms  ratio %5.2f  complete %9.1f ms  (turn %d of "
                "%d)  cpu %6.2f ms  ratio %5.2f  goal %s\n",
                payload, phase, worst.longestTurnMs, worst.longestTurnMs / frameMs, worst.totalMs,
                worst.longestTurn, worst.turns, worst.longestCpuMs, worst.longestCpuMs / frameMs,
                worst.longestTurnMs <= frameMs ? "met" : "missed");
}

void keepWorst(Figures& worst, const Figures& run)
{
    if (run.longestTurnMs > worst.longestTurnMs) {
        worst.longestTurnMs = run.longestTurnMs;
        worst.longestTurn = run.longestTurn;
        worst.turns = run.turns;
    }
    worst.longestCpuMs = std::max(worst.longestCpuMs, run.longestCpuMs);
    worst.totalMs = std::max(worst.totalMs, run.totalMs);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;
    ActionHarness harness;

    struct Payload
    {
        const char* name;
        std::shared_ptr<const JSONValue> value;
    };
    const Payload payloads[] = {
        {"40,000 records", std::make_shared<const JSONValue>(manyRecords())},
        {"50 x 10 x 10 object", std::make_shared<const JSONValue>(fullInitialExpansion())},
        {"5 MiB string", std::make_shared<const JSONValue>(fileWrite())},
    };

    // The app's window exists before any payload is shown; only the viewer is measured.
    QWidget window;
    window.resize(700, 800);
    window.show();
    QCoreApplication::processEvents();

    // In the app other pages have drawn text before a payload shows: a small payload drawn once,
    // as a tree and as JSON, loads the fonts and glyphs the viewer uses outside the figures.
    {
        auto warmUp = std::make_shared<const JSONValue>(
            JSONValue::Object{{"path", "/tmp/a"}, {"list", JSONValue::Array{1, true, nullptr}}});
        auto* view = new ApprovalPayloadView(harness.model.get(), QStringLiteral("Request"), warmUp,
                                             &window);
        view->show();
        while (!view->isContentComplete()) {
            QCoreApplication::processEvents();
        }
        view->setShowsJSON(true);
        while (!view->isContentComplete()) {
            QCoreApplication::processEvents();
        }
        delete view;
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }

    std::printf("payload viewer, %d runs each, worst run shown (frame = 16 ms)\n", runs);
    int number = 0;
    for (const Payload& payload : payloads) {
        if (++number != only && only != 0) {
            continue;
        }
        std::printf("%s: %zu bytes of JSON\n", payload.name, encodedSize(*payload.value));
        Figures show;
        Figures json;
        Figures copy;
        for (int run = 0; run < runs; ++run) {
            {
                ApprovalPayloadView* view = nullptr;
                keepWorst(show, measure(
                                    [&] {
                                        view = new ApprovalPayloadView(harness.model.get(),
                                                                       QStringLiteral("Request"),
                                                                       payload.value, &window);
                                        view->resize(680, 780);
                                        view->show();
                                    },
                                    [&] { return view->isContentComplete(); }));
                keepWorst(json, measure([&] { view->setShowsJSON(true); },
                                        [&] { return view->isContentComplete(); }));
                delete view;
            }
            {
                auto* view = new ApprovalPayloadView(harness.model.get(), QStringLiteral("Request"),
                                                     payload.value, &window);
                view->show();
                while (!view->isContentComplete()) {
                    QCoreApplication::processEvents();
                }
                QCoreApplication::processEvents();
                const std::size_t before = harness.platform->clipboardWrites.size();
                keepWorst(
                    copy,
                    measure([&] { view->copyButton()->click(); },
                            [&] { return harness.platform->clipboardWrites.size() > before; }));
                delete view;
            }
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
        }
        report(payload.name, "show", show);
        report(payload.name, "full JSON", json);
        report(payload.name, "copy JSON", copy);
    }
    return 0;
}
