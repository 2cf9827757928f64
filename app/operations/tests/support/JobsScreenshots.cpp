/*
 * Builds a jobs page over a model filled with sample data, drives it with simulated key presses,
 * and passes each picture to the caller's save function. The sample state goes into the harness
 * before the page is made, and one window with one page then serves for all the pictures, so each
 * step starts from what the step before it left. The waits between steps run the event loop, which
 * layout and painting need before a picture is taken. Results are gathered into one flag.
 */
#include "app/operations/tests/support/JobsScreenshots.h"

#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "app/model/tests/support/ActionHarness.h"
#include "app/operations/JobCards.h"
#include "app/operations/JobsView.h"
#include "app/operations/TaskEditorView.h"
#include "app/operations/tests/support/SheetPictures.h"
#include "app/ui/KeyedCardList.h"
#include "foundation/Iso8601.h"

namespace quorvel::app::operations::testing {

namespace {

// Text that does not decode becomes an empty array, so a slip in the samples below shows up as an
// empty section rather than a crash.
core_client::JSONValue jobsSampleJSON(const char* text)
{
    auto parsed = core_client::JSONValue::decode(text);
    return parsed ? std::move(*parsed) : core_client::JSONValue::Array{};
}

// The fixture supplies the workspaces and profiles, and the three job lists are then set by key.
// The ids in those lists have to match the ones given here, such as "site" or "writer", for a
// record to be found.
core_client::JSONValue jobsSampleState()
{
    app::testing::StateFixture fixture;
    fixture.workspaces = {{"site", "Marketing site"}, {"app", "Mobile app"}};
    app::testing::StateFixture::Profile research{"research", {}, {}, {}, {}};
    research.name = "Research assistant";
    app::testing::StateFixture::Profile writer{"writer", {}, {}, {}, {}};
    writer.name = "Release writer";
    fixture.profiles = {research, writer};
    // Taken by value so that the lists can be added to it. The dereference is unchecked and relies
    // on the fixture producing an object.
    core_client::JSONValue::Object state = *fixture.json().objectValue();
    // Two ready tasks and a claimed one, which also has no workspace or description. Its claim
    // ends at 11:02, 58 minutes before the noon the page is given as its clock. The id task-41b7
    // is looked up again further down, so the two must change together.
    state.insert_or_assign("tasks", jobsSampleJSON(R"([
      {"id": "task-8c1e", "workspaceId": "site", "createdByAccessProfileId": "research",
       "createdByActor": "mcp-client", "title": "Check the pricing page for broken links",
       "description": "Crawl every link on /pricing and list the ones that answer 404.",
       "status": "ready", "createdAt": "2026-12-14T09:12:00Z", "updatedAt": "2026-12-14T09:12:00Z"},
      {"id": "task-41b7", "createdByAccessProfileId": "research", "createdByActor": "owner",
       "title": "Summarise the customer interviews", "status": "claimed",
       "claimedByAccessProfileId": "writer", "claimedByActor": "release_writer",
       "claimedAt": "2026-12-14T10:02:00Z", "claimExpiresAt": "2026-12-14T11:02:00Z",
       "createdAt": "2026-12-14T08:40:00Z", "updatedAt": "2026-12-14T10:02:00Z"},
      {"id": "task-a903", "workspaceId": "app", "createdByAccessProfileId": "writer",
       "createdByActor": "mcp-client", "title": "Draft the 2.4 release notes",
       "description": "Use the merged pull requests since 2.3.", "status": "ready",
       "createdAt": "2026-12-14T07:30:00Z", "updatedAt": "2026-12-14T07:30:00Z"}])"));
    // Both runs were due before noon, by four hours and by just under 30 minutes. The second has a
    // fraction of a second in its time, and the first has no workspace.
    state.insert_or_assign("scheduled_task_runs", jobsSampleJSON(R"([
      {"id": "run-5f20", "taskId": "sched-digest", "accessProfileId": "research",
       "status": "pending", "scheduledFor": "2026-12-14T08:00:00Z",
       "titleSnapshot": "Morning digest",
       "promptSnapshot": "Summarise yesterday's activity and list what still needs a decision.",
       "createdAt": "2026-12-14T08:00:01Z", "updatedAt": "2026-12-14T08:00:01Z"},
      {"id": "run-77ad", "taskId": "sched-notes", "accessProfileId": "writer",
       "workspaceId": "site", "status": "pending", "scheduledFor": "2026-12-14T11:30:00.250Z",
       "titleSnapshot": "Weekly release notes", "promptSnapshot": "Draft the release notes.",
       "createdAt": "2026-12-14T11:30:01Z", "updatedAt": "2026-12-14T11:30:01Z"}])"));
    // Deliberately mixed cases: the days come as 15, 17 and 16, and two entries share a taskId, so
    // only the id together with the time tells them apart. The nearest is 20 hours after noon.
    state.insert_or_assign("scheduled_task_occurrences", jobsSampleJSON(R"([
      {"taskId": "sched-digest", "accessProfileId": "research",
       "scheduledFor": "2026-12-15T08:00:00Z", "title": "Morning digest", "prompt": "…"},
      {"taskId": "sched-notes", "accessProfileId": "writer", "workspaceId": "site",
       "scheduledFor": "2026-12-17T11:30:00Z", "title": "Weekly release notes", "prompt": "…"},
      {"taskId": "sched-digest", "accessProfileId": "research",
       "scheduledFor": "2026-12-16T08:00:00Z", "title": "Morning digest", "prompt": "…"}])"));
    return core_client::JSONValue(std::move(state));
}

} // namespace

bool saveJobsScreenshots(const SaveJobsPicture& save)
{
    // Declared before the window, so it is destroyed after it and the page never outlives its
    // model.
    app::testing::ActionHarness harness;
    harness.stateJSON = jobsSampleState();
    harness.installState();

    ui::PageContext context;
    context.model = harness.model.get();
    // Does nothing, but has to be set: calling an empty std::function throws.
    context.navigate = [](ui::AppDestination) {};
    context.platform = harness.platform;
    // Holds the page's clock still, so times worked out from it do not depend on the day the
    // pictures are taken.
    const auto noon = *foundation::parseRfc3339("2026-12-14T12:00:00Z");
    context.now = [noon] { return std::chrono::system_clock::time_point(noon); };
    QWidget window;
    window.setWindowTitle(QStringLiteral("Jobs"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new JobsView(context);
    layout->addWidget(page);

    bool saved = true;
    // The suffix goes into the file name, giving jobs.png and jobs-narrow.png.
    const std::pair<QSize, QString> sizes[] = {{QSize(1100, 900), QString()},
                                               {QSize(640, 900), QStringLiteral("-narrow")}};
    for (const auto& [size, suffix] : sizes) {
        window.resize(size);
        window.show();
        QTest::qWait(300);
        // save() stands on the left of && here and below, so an earlier failure does not skip the
        // later pictures.
        saved =
            save(sheetPicture(window, nullptr), QStringLiteral("jobs%1.png").arg(suffix)) && saved;
    }

    // A claimed task with the failure editor open and a reason typed.
    window.resize(sizes[0].first);
    // Null when no card with this id is built or it is of another type; the typing is then left
    // out.
    auto* card = dynamic_cast<TaskCard*>(page->taskCards()->card(QStringLiteral("task-41b7")));
    if (card) {
        card->begin(JobAction::fail);
        QTest::keyClicks(card->editor()->textField(),
                         QStringLiteral("Two of the recordings are missing"));
        // Lets the card grow around its editor first, since scrolling works from the geometry of
        // the moment.
        QTest::qWait(300);
        for (QScrollArea* area : window.findChildren<QScrollArea*>()) {
            // Moves only the areas that contain the card; others in the window keep their
            // position.
            if (area->isAncestorOf(card)) {
                area->ensureWidgetVisible(card, 0, 0);
            }
        }
        QTest::qWait(200);
    }
    saved = save(sheetPicture(window, nullptr), QStringLiteral("jobs-fail-editor.png")) && saved;

    // The New Task sheet with text typed, and the question Escape asks about it, at the default
    // size and at 600 px.
    for (const auto& [size, suffix] : {std::pair{QSize(1280, 800), QString()},
                                       std::pair{QSize(600, 760), QStringLiteral("-600")}}) {
        window.resize(size);
        QTest::qWait(200);
        page->openTaskEditor();
        QTest::qWait(200);
        TaskEditorView* sheet = page->taskEditor();
        if (!sheet) {
            continue;
        }
        // Sent as key presses because the sheet takes its title from textEdited, which setText()
        // would not emit. The form then holds the title and Create is enabled.
        QTest::keyClicks(sheet->titleField(), QStringLiteral("Rename the screenshots folder"));
        sheet->descriptionField()->setFocus();
        QTest::keyClicks(sheet->descriptionField(), QStringLiteral("Use the date first"));
        // Plain Return passes the sheet's event filter and breaks the line. With Ctrl it would
        // create the task.
        QTest::keyClick(sheet->descriptionField(), Qt::Key_Return);
        QTest::keyClicks(sheet->descriptionField(), QStringLiteral("so that they sort by day."));
        QTest::qWait(300);
        saved =
            save(sheetPicture(window, sheet), QStringLiteral("jobs-new-task%1.png").arg(suffix)) &&
            saved;
        // Needs the text typed above, as the sheet has nothing to ask about while its form is
        // empty.
        saved = save(discardQuestionPicture(window, sheet, sheet->titleField()),
                     QStringLiteral("jobs-new-task-discard%1.png").arg(suffix)) &&
                saved;
        // No request is running, so this closes the sheet. The wait lets that finish before the
        // next size opens a new one.
        sheet->reject();
        QTest::qWait(200);
    }
    return saved;
}

} // namespace quorvel::app::operations::testing
