// How long the MCP connector card holds the GUI thread at a time with a large tool catalogue
// (300 tools, one of them with a schema of about 100 KiB): for the first key typed into the
// connection form (it shows the notice that the connection is not saved, and the card is laid
// out again), for each later key, and for opening the large schema's group until the whole text
// has reached its view and is laid out.
// Each figure is the longest single event-loop turn (the key or the click with its synchronous
// work counts as one), the worst of the runs, in ms and as a ratio to one 16 ms frame; beside it
// the same in the GUI thread's CPU time, which a loaded machine does not stretch. The goal is no
// turn over one frame.
//
// Run a release build offscreen: bench_mcp_card_typing [runs]

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/MCPConnectorView.h"
#include "app/editors/tests/support/MCPConnectorFixture.h"
#include "app/model/AppModel.h"
#include "app/ui/LongTextView.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/CoreState.h"

using quorvel::app::editors::MCPConnectorView;
using quorvel::app::testing::MCPConnectorFixture;
using quorvel::app::testing::MCPToolFixture;
using quorvel::app::ui::LongTextView;
using quorvel::app::ui::testing::PageHarness;

namespace {

constexpr double mcpBenchFrameMs = 16.0;
constexpr int mcpBenchTools = 300;

std::string mcpBenchSchema(int properties)
{
    std::string schema = R"({"type":"object","properties":{)";
    for (int index = 0; index < properties; ++index) {
        if (index > 0) {
            schema += ',';
        }
        schema += "\"field" + std::to_string(index) +
                  R"(":{"type":"string","description":"A field the tool reads, with its rules.")" +
                  R"(,"maxLength":256,"enum":["first","second","third"]})";
    }
    schema += R"(},"required":["field0"]})";
    return schema;
}

MCPConnectorFixture mcpBenchCatalogue()
{
    MCPConnectorFixture fixture;
    fixture.launchFingerprint = "sha256:launch-1";
    fixture.approvedLaunchFingerprint = "sha256:launch-1";
    fixture.toolAccessMode = "selected";
    fixture.selectionFingerprint = "sha256:selection-1";
    fixture.discoveredAt = "2026-03-01T10:00:00Z";
    fixture.reviewFingerprint = "sha256:review-1";
    const std::string schema = mcpBenchSchema(20);
    for (int index = 0; index < mcpBenchTools; ++index) {
        const std::string name = "tool_" + std::to_string(index);
        MCPToolFixture tool{name, "f" + std::to_string(index)};
        tool.description = "Does the thing number " + std::to_string(index) + ".";
        tool.inputSchema = index == 0 ? mcpBenchSchema(800) : schema;
        tool.outputSchema = schema;
        if (index % 2 == 0) {
            tool.approvedFingerprint = tool.fingerprint;
            fixture.allowedOperations.push_back(name);
        }
        fixture.tools.push_back(std::move(tool));
    }
    return fixture;
}

double mcpBenchCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Figures
{
    double longestTurnMs = 0;
    double longestCpuMs = 0;
};

// `start` and then event-loop turns until `done`, each timed; a key's layout and paint come in
// the few turns after it.
void measure(Figures& worst, const std::function<void()>& start, const std::function<bool()>& done)
{
    QElapsedTimer turn;
    turn.start();
    double cpu = mcpBenchCpuMs();
    start();
    for (;;) {
        worst.longestTurnMs =
            std::max(worst.longestTurnMs, static_cast<double>(turn.nsecsElapsed()) / 1e6);
        worst.longestCpuMs = std::max(worst.longestCpuMs, mcpBenchCpuMs() - cpu);
        if (done()) {
            return;
        }
        turn.restart();
        cpu = mcpBenchCpuMs();
        QCoreApplication::processEvents();
    }
}

void report(const char* phase, const Figures& worst)
{
    std::printf("%-28s longest turn %8.2f ms  ratio %5.2f  cpu %8.2f ms  ratio %5.2f  goal %s\n",
                phase, worst.longestTurnMs, worst.longestTurnMs / mcpBenchFrameMs,
                worst.longestCpuMs, worst.longestCpuMs / mcpBenchFrameMs,
                worst.longestTurnMs <= mcpBenchFrameMs ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    PageHarness harness;
    harness.actions.stateJSON = quorvel::app::testing::mcpStateJSON({mcpBenchCatalogue()});
    harness.actions.installState();
    harness.selectProfile("default");

    Figures firstKey;
    Figures laterKeys;
    Figures opening;
    for (int run = 0; run < runs; ++run) {
        auto card = std::make_unique<MCPConnectorView>(
            harness.context(), harness.model().state()->connectors.front(), false);
        card->box()->setExpanded(true);
        // As the connectors page holds it: in a scroll area as wide as its viewport.
        QScrollArea area;
        area.setFrameShape(QFrame::NoFrame);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area.setWidgetResizable(true);
        area.setWidget(card.get());
        area.resize(900, 1600);
        area.show();
        harness.settle();

        auto* name = card->findChild<QLineEdit*>(QStringLiteral("mcpName"));
        name->setFocus();
        bool first = true;
        for (const QChar character : QStringLiteral(" renamed")) {
            measure(
                first ? firstKey : laterKeys,
                [&] {
                    QTest::sendKeyEvent(QTest::Click, name, Qt::Key_unknown, QString(character),
                                        Qt::NoModifier);
                },
                [turns = 0]() mutable { return ++turns > 3; });
            first = false;
        }

        QWidget* row = card->findChild<QWidget*>(QStringLiteral("tool.tool_0"));
        auto* disclosure = row->findChild<QToolButton*>(QStringLiteral("schemaDisclosure"));
        auto* text = row->findChild<LongTextView*>(QStringLiteral("schemaText"));
        measure(
            opening, [&] { disclosure->click(); },
            [&, after = 0]() mutable {
                // The text arrives a piece at a time; its layout and paint come in the turns
                // after the last piece.
                return text->isVisible() && text->isComplete() && !text->longText().isEmpty() &&
                       ++after > 3;
            });
        area.takeWidget();
        card.reset();
        QThreadPool::globalInstance()->waitForDone();
        harness.settle();
    }
    report("first key in the form", firstKey);
    report("later keys in the form", laterKeys);
    report("open a 100 KiB schema", opening);
    return 0;
}
