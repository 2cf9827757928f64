// Every page and sheet against the refresh that runs every 30 s and after every action: the owner
// types into each field while a fresh state is installed under the operation lock, and neither a
// keystroke nor the focus is lost; and a refresh that changes nothing leaves every draft (typed
// text, choices, switches) exactly as it was. The pages come from makePage() over one state
// holding something for every card, with every card open; the sheets are every sheet the app
// opens (tests/support/SweepCatalogue.h), also those that open only from inside a card; and the
// pages also in the states a card opens inside itself (a task's note being written). And every
// sheet against being closed: Escape, the title bar's close button and Cancel never drop what
// the owner typed without asking, and a token shown once is never dropped without asking; nor
// does quitting drop what is typed into a page's form without asking.

#include <algorithm>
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
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <boost/json.hpp>

#include "app/connectors/ConnectorBox.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/shell/tests/support/SweepCatalogue.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/AppStyle.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/ValueStepper.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;
namespace core_client = quorvel::core_client;

namespace {

// One state with something on every page: profiles, folders, workspaces, service, database, SSH,
// MCP and custom connectors, human profiles, a task, an approval, a status update and a scheduled
// task with a run.
JSONValue sweepState()
{
    StateFixture fixture;
    fixture.profiles = {{"default", {"mail"}, {"notes"}, {}, {}}};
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

    quorvel::app::shell::testing::addSweepCatalogueConnectors(state, "default");
    // A task to write a note on, an approval and a status update to open, and a scheduled run.
    {
        StateFixture records;
        records.everyRecordKind = true;
        boost::json::value recordsState = *records.json().toJson();
        for (const char* key : {"tasks", "approvals", "status_updates", "scheduled_task_runs"}) {
            state[key] = recordsState.as_object()[key];
        }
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

// What the owner can change in a sheet: a field, a picker with another entry to pick, a date or
// number to step, a box to tick.
bool sweepChangeable(QWidget* widget)
{
    if (sweepTypeable(widget)) {
        return true;
    }
    if (!widget->isVisible() || !widget->isEnabled()) {
        return false;
    }
    if (auto* picker = qobject_cast<QComboBox*>(widget)) {
        return !picker->isEditable() && picker->count() > 1;
    }
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
        return !spin->isReadOnly();
    }
    return qobject_cast<QCheckBox*>(widget) != nullptr;
}

// Changes it as the owner would, by keys.
void sweepChange(QWidget* widget)
{
    widget->setFocus(Qt::TabFocusReason);
    if (sweepTypeable(widget)) {
        sweepMoveToEnd(widget);
        QTest::keyClicks(widget, QStringLiteral("7"));
    } else if (auto* picker = qobject_cast<QComboBox*>(widget)) {
        QTest::keyClick(picker,
                        picker->currentIndex() + 1 < picker->count() ? Qt::Key_Down : Qt::Key_Up);
    } else if (qobject_cast<QAbstractSpinBox*>(widget)) {
        QTest::keyClick(widget, Qt::Key_Up);
    } else {
        QTest::keyClick(widget, Qt::Key_Space);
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

// What the owner acts on: buttons, pickers, steppers and fields, each on its own (the parts of a
// picker or a stepper are the picker's). Cards' headers and switches are buttons too.
bool sweepActionable(QWidget* widget)
{
    if (!widget->isVisible() || !widget->isEnabled()) {
        return false;
    }
    for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
        if (qobject_cast<QAbstractSpinBox*>(up) || qobject_cast<QComboBox*>(up) ||
            dynamic_cast<ui::ValueStepper*>(up)) {
            return false;
        }
    }
    return qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
           qobject_cast<QAbstractSpinBox*>(widget) || dynamic_cast<ui::ValueStepper*>(widget) ||
           sweepTypeable(widget);
}

// The widgets Tab visits from the window's first, in order, until it comes round again. A widget
// may keep the focus for a few presses (a date field moves through its parts); one that keeps it
// for good ends the walk and is named in `trap`.
std::vector<QWidget*> sweepTabChain(QWidget* window, QWidget** trap)
{
    std::vector<QWidget*> visited;
    *trap = nullptr;
    window->setFocus(Qt::OtherFocusReason);
    int kept = 0;
    for (int step = 0; step < 800; ++step) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now && now == from && !visited.empty() && visited.back() == now) {
            if (++kept > 16) {
                *trap = visited.size() > 1 ? now : nullptr;
                break;
            }
            continue;
        }
        kept = 0;
        if (!now || std::find(visited.begin(), visited.end(), now) != visited.end()) {
            break;
        }
        visited.push_back(now);
    }
    return visited;
}

// Makes the window that holds `root` the active one, as the owner's click on it would; false
// when it does not become active.
bool sweepActivate(QWidget* root)
{
    QWidget* window = root->window();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// One screen of the sweep: built by `open` over the harness, whose installed state is the sweep's.
struct SweepScreen
{
    // Returns the widget to search: the page, or a sheet it opened.
    std::function<QWidget*(PageHarness&)> open;
};

// Opens every card, and every card inside it, so the fields in their bodies are there to type
// into.
void sweepOpenEveryCard(PageHarness& h, QWidget* page)
{
    for (int round = 0; round < 3; ++round) {
        bool opened = false;
        for (auto* box : ui::testing::widgetsOfType<connectors::ConnectorBox>(page)) {
            if (!box->isExpanded()) {
                box->setExpanded(true);
                opened = true;
            }
        }
        for (auto* card : ui::testing::widgetsOfType<ui::DisclosureCard>(page)) {
            if (!card->isShowingDetails() && card->button()->isVisible()) {
                card->button()->click();
                opened = true;
            }
        }
        h.settle();
        if (!opened) {
            break;
        }
    }
}

QWidget* sweepShowPage(PageHarness& h, AppDestination destination)
{
    QWidget* page = h.show(destination, QSize(1100, 900));
    sweepOpenEveryCard(h, page);
    return page;
}

QWidget* sweepShowSheet(PageHarness& h, QDialog* sheet)
{
    if (!sheet) {
        return nullptr;
    }
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->show();
    h.settle();
    return sheet;
}

void addSweepRows(bool withSheets = true)
{
    QTest::addColumn<std::shared_ptr<SweepScreen>>("screen");
    for (const AppDestination destination : ui::allDestinations()) {
        QTest::newRow(qPrintable(QStringLiteral("page ") + ui::rawValue(destination)))
            << std::make_shared<SweepScreen>(SweepScreen{
                   [destination](PageHarness& h) { return sweepShowPage(h, destination); }});
    }
    for (const auto& state : quorvel::app::shell::testing::sweepCataloguePageStates()) {
        QTest::newRow(qPrintable(QStringLiteral("page ") + state.name))
            << std::make_shared<SweepScreen>(SweepScreen{[state](PageHarness& h) -> QWidget* {
                   QWidget* page = sweepShowPage(h, state.destination);
                   if (!state.prepare(page)) {
                       return nullptr;
                   }
                   h.settle();
                   sweepOpenEveryCard(h, page);
                   return page;
               }});
    }
    for (const auto& sheet : quorvel::app::shell::testing::sweepCatalogueSheets()) {
        if (!withSheets) {
            break;
        }
        QTest::newRow(qPrintable(QStringLiteral("sheet: ") + sheet.name))
            << std::make_shared<SweepScreen>(SweepScreen{[sheet](PageHarness& h) {
                   return sweepShowSheet(h, sheet.open(h.context(), h.window()));
               }});
    }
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

// The ways the owner closes a sheet.
enum class SweepClosing
{
    escape,
    closeButton,
    cancel,
};

QString sweepClosingName(SweepClosing way)
{
    switch (way) {
    case SweepClosing::escape:
        return QStringLiteral("Escape");
    case SweepClosing::closeButton:
        return QStringLiteral("the close button");
    case SweepClosing::cancel:
        break;
    }
    return QStringLiteral("Cancel");
}

// The sheet's own Cancel (or dismiss) button; null when it has none.
QAbstractButton* sweepCancelButton(QWidget* sheet)
{
    for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>()) {
        if (button->isVisible() && button->text().remove(QLatin1Char('&')) == u"Cancel") {
            return button;
        }
    }
    return nullptr;
}

// Closes the sheet the owner's way; false when the sheet offers no such way.
bool sweepClose(PageHarness& h, QWidget* sheet, SweepClosing way)
{
    switch (way) {
    case SweepClosing::escape:
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet,
                        Qt::Key_Escape);
        break;
    case SweepClosing::closeButton:
        sheet->close();
        break;
    case SweepClosing::cancel:
        if (QAbstractButton* cancel = sweepCancelButton(sheet)) {
            h.click(cancel);
            break;
        }
        return false;
    }
    h.settle();
    return true;
}

// The question a close raised over the sheet; null when none.
QMessageBox* sweepQuestion(QWidget* sheet)
{
    for (QMessageBox* box : sheet->findChildren<QMessageBox*>()) {
        if (box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(std::shared_ptr<SweepScreen>)
Q_DECLARE_METATYPE(std::shared_ptr<quorvel::app::shell::testing::SweepSheet>)

namespace {

// One row for each sheet the app opens.
void addSheetRows()
{
    QTest::addColumn<std::shared_ptr<quorvel::app::shell::testing::SweepSheet>>("sheet");
    for (const auto& sheet : quorvel::app::shell::testing::sweepCatalogueSheets()) {
        QTest::newRow(qPrintable(sheet.name))
            << std::make_shared<quorvel::app::shell::testing::SweepSheet>(sheet);
    }
}

} // namespace

class TestInputSweep final : public QObject
{
    Q_OBJECT

private slots:
    // The app's own style, which draws the focus on a default button.
    void initTestCase() { ui::useAppStyle(); }

    void typingSurvivesTheRefresh_data() { addSweepRows(); }

    void typingSurvivesTheRefresh()
    {
        QFETCH(std::shared_ptr<SweepScreen>, screen);
        SweepRig rig;
        QWidget* root = screen->open(rig.h);
        QVERIFY(root);
        QVERIFY(sweepActivate(root));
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

    void tabReachesEveryControl_data() { addSweepRows(false); }

    // Every control on every page can be reached with Tab, shows that it holds the focus, and
    // Tab always moves on.
    void tabReachesEveryControl()
    {
        QFETCH(std::shared_ptr<SweepScreen>, screen);
        SweepRig rig;
        QWidget* root = screen->open(rig.h);
        QVERIFY(root);
        QVERIFY(sweepActivate(root));
        QWidget* trap = nullptr;
        const std::vector<QWidget*> chain = sweepTabChain(root->window(), &trap);
        QVERIFY(!chain.empty());
        if (trap) {
            QFAIL(qPrintable(sweepDescribe(trap) + QStringLiteral(" keeps Tab")));
        }
        QStringList missed;
        QStringList unmarked;
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (!sweepActionable(widget)) {
                continue;
            }
            const auto reached = std::find_if(chain.begin(), chain.end(), [&](QWidget* visited) {
                return visited == widget || visited == widget->focusProxy() ||
                       widget->isAncestorOf(visited);
            });
            if (reached == chain.end()) {
                missed.append(sweepDescribe(widget));
                continue;
            }
            // The control as Tab leaves it, against the same with the focus on another one.
            QWidget* focused = *reached;
            QWidget* other = chain.front() == focused ? chain.back() : chain.front();
            if (other == focused) {
                continue;
            }
            focused->setFocus(Qt::TabFocusReason);
            const QImage with = widget->grab().toImage();
            other->setFocus(Qt::TabFocusReason);
            const QImage without = widget->grab().toImage();
            if (with == without) {
                unmarked.append(sweepDescribe(widget));
            }
        }
        QVERIFY2(missed.isEmpty(), qPrintable(QStringLiteral("not reached by Tab: ") +
                                              missed.join(QStringLiteral("; "))));
        QVERIFY2(unmarked.isEmpty(), qPrintable(QStringLiteral("no visible focus: ") +
                                                unmarked.join(QStringLiteral("; "))));
    }

    void quittingAsksWhileAPageHoldsTypedText_data() { addSweepRows(false); }

    // Every field on every page holds a draft until it is saved (a filter only narrows what is
    // shown): with anything typed into one, quitting (Ctrl+Q or the window's close button) asks
    // first; with nothing typed, it asks about nothing. Each field is typed into on a page of its
    // own, so one field's draft never answers for another's.
    void quittingAsksWhileAPageHoldsTypedText()
    {
        QFETCH(std::shared_ptr<SweepScreen>, screen);
        const QStringList filters{QStringLiteral("search"), QStringLiteral("resourceFilter")};
        SweepRig survey;
        QWidget* surveyed = screen->open(survey.h);
        QVERIFY(surveyed);
        const QList<QWidget*> surveyedWidgets = surveyed->findChildren<QWidget*>();
        QStringList unasked;
        for (qsizetype index = 0; index < surveyedWidgets.size(); ++index) {
            QWidget* candidate = surveyedWidgets[index];
            if (!sweepTypeable(candidate) || filters.contains(candidate->objectName())) {
                continue;
            }
            SweepRig rig;
            QWidget* root = screen->open(rig.h);
            QVERIFY(root);
            const QList<QWidget*> widgets = root->findChildren<QWidget*>();
            QVERIFY(index < widgets.size());
            QWidget* field = widgets[index];
            QCOMPARE(field->objectName(), candidate->objectName());
            QCOMPARE(ui::CloseGuard::lossOnQuit(rig.h.window()), ui::CloseGuard::Loss::nothing);
            field->setFocus(Qt::TabFocusReason);
            sweepMoveToEnd(field);
            QTest::keyClicks(field, QStringLiteral("7"));
            rig.h.settle();
            if (ui::CloseGuard::lossOnQuit(rig.h.window()) != ui::CloseGuard::Loss::typedChanges) {
                unasked.append(sweepDescribe(field));
            }
        }
        QVERIFY2(unasked.isEmpty(), qPrintable(QStringLiteral("quitting would drop, unasked: ") +
                                               unasked.join(QStringLiteral("; "))));
    }

    void tabWalksEachSheetsButtonsAsDrawn_data() { addSheetRows(); }

    // In every sheet Tab reaches every control, and its buttons in the order they are drawn:
    // a row from left to right, rows from top to bottom. Typing into the first field first
    // wakes the buttons that wait for something typed.
    void tabWalksEachSheetsButtonsAsDrawn()
    {
        QFETCH(std::shared_ptr<quorvel::app::shell::testing::SweepSheet>, sheet);
        SweepRig rig;
        QWidget* root = sweepShowSheet(rig.h, sheet->open(rig.h.context(), rig.h.window()));
        if (!root) {
            QSKIP("the sweep's state lacks what the sheet shows");
        }
        root->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(root));
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (sweepTypeable(widget)) {
                widget->setFocus(Qt::TabFocusReason);
                sweepMoveToEnd(widget);
                QTest::keyClicks(widget, QStringLiteral("a"));
                rig.h.settle();
                break;
            }
        }
        QWidget* trap = nullptr;
        const std::vector<QWidget*> chain = sweepTabChain(root, &trap);
        if (trap) {
            QFAIL(qPrintable(sweepDescribe(trap) + QStringLiteral(" keeps Tab")));
        }
        QStringList missed;
        for (QWidget* widget : root->findChildren<QWidget*>()) {
            if (sweepActionable(widget) &&
                std::none_of(chain.begin(), chain.end(), [&](QWidget* visited) {
                    return visited == widget || visited == widget->focusProxy() ||
                           widget->isAncestorOf(visited);
                })) {
                missed.append(sweepDescribe(widget));
            }
        }
        QVERIFY2(missed.isEmpty(), qPrintable(QStringLiteral("not reached by Tab: ") +
                                              missed.join(QStringLiteral("; "))));
        // Each button against the one Tab reaches next.
        std::vector<QWidget*> buttons;
        std::copy_if(chain.begin(), chain.end(), std::back_inserter(buttons),
                     [](QWidget* widget) { return qobject_cast<QAbstractButton*>(widget); });
        for (std::size_t index = 1; index < buttons.size(); ++index) {
            const QRect before(buttons[index - 1]->mapTo(root, QPoint()),
                               buttons[index - 1]->size());
            const QRect after(buttons[index]->mapTo(root, QPoint()), buttons[index]->size());
            const bool sameRow = after.top() < before.bottom() && before.top() < after.bottom();
            const bool drawnBefore =
                sameRow ? after.left() < before.left() : after.bottom() <= before.top();
            QVERIFY2(!drawnBefore,
                     qPrintable(sweepDescribe(buttons[index]) + QStringLiteral(" comes after ") +
                                sweepDescribe(buttons[index - 1]) +
                                QStringLiteral(" but is drawn before it")));
        }
    }

    void everyFieldOfASheetCountsAsAChange_data() { addSheetRows(); }

    // Whichever control of a sheet the owner changed (typed into, picked another entry, stepped,
    // ticked), and only that one, Escape asks before the sheet goes (a secret shown once aside,
    // which always asks; the sheets that keep their draft never ask).
    void everyFieldOfASheetCountsAsAChange()
    {
        QFETCH(std::shared_ptr<quorvel::app::shell::testing::SweepSheet>, sheet);
        const bool keepsWhatWasTyped = sheet->name == u"feedback" || sheet->name == u"onboarding";
        const bool holdsASecret = sheet->name == u"token";
        SweepRig survey;
        QWidget* surveyed =
            sweepShowSheet(survey.h, sheet->open(survey.h.context(), survey.h.window()));
        if (!surveyed) {
            QSKIP("the sweep's state lacks what the sheet shows");
        }
        const QList<QWidget*> surveyedWidgets = surveyed->findChildren<QWidget*>();
        QStringList wrong;
        for (qsizetype index = 0; index < surveyedWidgets.size(); ++index) {
            if (!sweepChangeable(surveyedWidgets[index])) {
                continue;
            }
            SweepRig rig;
            QPointer<QWidget> root =
                sweepShowSheet(rig.h, sheet->open(rig.h.context(), rig.h.window()));
            QVERIFY(root);
            QVERIFY(sweepActivate(root));
            const QList<QWidget*> widgets = root->findChildren<QWidget*>();
            QVERIFY(index < widgets.size());
            QWidget* control = widgets[index];
            QCOMPARE(control->objectName(), surveyedWidgets[index]->objectName());
            sweepChange(control);
            rig.h.settle();
            if (!root || !root->isVisible()) {
                continue; // the change itself closed the sheet (a choice in the chooser)
            }
            QVERIFY(sweepClose(rig.h, root, SweepClosing::escape));
            const bool asked = root && sweepQuestion(root);
            if (asked != (holdsASecret || !keepsWhatWasTyped)) {
                wrong.append(sweepDescribe(control));
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("Escape went against a change to: ") +
                                             wrong.join(QStringLiteral("; "))));
    }

    void closingNeverDropsWhatWasTyped_data() { addSheetRows(); }

    void closingNeverDropsWhatWasTyped()
    {
        QFETCH(std::shared_ptr<quorvel::app::shell::testing::SweepSheet>, sheet);
        // The feedback draft and the onboarding's progress outlive their sheets: closing them
        // loses nothing. The token can never be shown again: closing always asks.
        const bool keepsWhatWasTyped = sheet->name == u"feedback" || sheet->name == u"onboarding";
        const bool holdsASecret = sheet->name == u"token";
        for (const SweepClosing way :
             {SweepClosing::escape, SweepClosing::closeButton, SweepClosing::cancel}) {
            const QString row = sheet->name + QStringLiteral(", ") + sweepClosingName(way);
            SweepRig rig;
            QPointer<QWidget> root =
                sweepShowSheet(rig.h, sheet->open(rig.h.context(), rig.h.window()));
            if (!root) {
                QSKIP("the sweep's state lacks what the sheet shows");
            }
            QVERIFY(sweepActivate(root));
            QPointer<QWidget> field;
            for (QWidget* widget : root->findChildren<QWidget*>()) {
                if (sweepTypeable(widget)) {
                    field = widget;
                    break;
                }
            }
            if (field) {
                field->setFocus(Qt::TabFocusReason);
                sweepMoveToEnd(field);
                QTest::keyClicks(field, QStringLiteral("typed"));
                rig.h.settle();
            }
            const QString typed = field ? sweepTypedText(field) : QString();
            // Where the owner was when closing: the field, or the Cancel button just pressed.
            QPointer<QWidget> focused =
                way == SweepClosing::cancel ? sweepCancelButton(root) : QApplication::focusWidget();
            if (!sweepClose(rig.h, root, way)) {
                continue;
            }
            const bool mustAsk = holdsASecret || (field && !keepsWhatWasTyped);
            QPointer<QMessageBox> question = root ? sweepQuestion(root) : nullptr;
            if (!mustAsk) {
                QVERIFY2(!question, qPrintable(row + QStringLiteral(" asked about nothing")));
                continue;
            }
            QVERIFY2(question, qPrintable(row + QStringLiteral(" closed without asking")));
            QVERIFY2(root->isVisible(), qPrintable(row));
            if (!holdsASecret) {
                QCOMPARE(question->text(), QStringLiteral("Discard your changes?"));
            }
            // Return answers Cancel: the sheet and what was typed stay, and so does the focus.
            QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
            QTest::keyClick(question, Qt::Key_Return);
            rig.h.settle();
            QVERIFY2(root && root->isVisible(), qPrintable(row + QStringLiteral(" went")));
            if (field) {
                QCOMPARE(sweepTypedText(field), typed);
            }
            QVERIFY2(QApplication::focusWidget() == focused.data(),
                     qPrintable(row + QStringLiteral(": the focus went elsewhere")));
            // Asked again and answered the other way, the sheet goes.
            QVERIFY(sweepClose(rig.h, root, way));
            QVERIFY2(ui::testing::answer(sweepQuestion(root), true), qPrintable(row));
            rig.h.settle();
            QVERIFY2(!root || !root->isVisible(), qPrintable(row + QStringLiteral(" stayed")));
        }
    }
};

QUORVEL_QTEST_SUITE(TestInputSweep)
#include "test_input_sweep.moc"
