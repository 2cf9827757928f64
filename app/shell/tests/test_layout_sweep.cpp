// Every page of the app, laid out in the main window as the app shows it (the sidebar beside the
// page) at 600 px and at the default size, over a state whose names, titles, labels and paths are
// 200 characters long, in words, and again over one where they are 256 characters without a
// blank (longer than the longest name any field takes): the window keeps the width it was given,
// nothing reaches past the right edge of what shows it, and every label showing data shows it as
// plain text. Cards that open show their details for the check, pages are also checked in the
// states a card opens inside itself, and every sheet the app opens (tests/support/SweepCatalogue.h,
// and those a page's "New", "Add" and "Edit" buttons open) is checked the same way against the
// window it opens over.

#include "app/model/tests/support/StateFixture.h"
#include "app/shell/AppNavigationView.h"
#include "app/shell/MainWindow.h"
#include "app/shell/Pages.h"
#include "app/shell/RootView.h"
#include "app/shell/tests/support/SweepCatalogue.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/AppDestination.h"
#include "app/ui/DisclosureCard.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMap>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <map>
#include <memory>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;

namespace {

// Keys whose values a person reads and an agent or the owner chooses freely.
const QSet<QString> sweepLongKeys{"name",
                                  "title",
                                  "summary",
                                  "label",
                                  "context_label",
                                  "agent_label",
                                  "path",
                                  "resolved_path",
                                  "requested_path",
                                  "description",
                                  "local_path_hint",
                                  "client_name",
                                  "display_name",
                                  "resource_id",
                                  "github_repo_full_name",
                                  "operation_id_label",
                                  "body"};

// How the long texts are made: of words a label may wrap between, or of one unbroken run, as a
// name typed or pasted without a space is.
enum class LongText
{
    words,
    unbroken,
};

// A readable text that starts with what it replaces: 200 characters of words, or 256 without a
// blank or a slash. Paths keep their slashes and have none of the blanks a label could wrap at.
std::string sweepLongText(const std::string& original, bool path, LongText kind)
{
    std::string text = original;
    const bool unbroken = kind == LongText::unbroken;
    const std::string filler = path       ? "/very-long-folder-name"
                               : unbroken ? "_long_words_of_a_name"
                                          : " long words of a label";
    const std::size_t length = unbroken && !path ? 256 : 200;
    if (unbroken && !path) {
        std::replace(text.begin(), text.end(), ' ', '_');
    }
    while (text.size() < length) {
        text += filler;
    }
    return text.substr(0, length);
}

void sweepLengthen(boost::json::value& value, LongText kind)
{
    if (auto* object = value.if_object()) {
        for (auto& [key, item] : *object) {
            const QString name = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
            if (item.is_string() && sweepLongKeys.contains(name)) {
                const std::string original(item.get_string());
                item = sweepLongText(
                    original, name.contains(QStringLiteral("path")) || original.starts_with('/'),
                    kind);
            } else {
                sweepLengthen(item, kind);
            }
        }
    } else if (auto* array = value.if_array()) {
        for (auto& item : *array) {
            sweepLengthen(item, kind);
        }
    }
}

JSONValue sweepLongState(LongText kind)
{
    boost::json::value state = *StateFixture::complete().json().toJson();
    quorvel::app::shell::testing::addSweepCatalogueConnectors(state.as_object(), "writer");
    sweepLengthen(state, kind);
    return *JSONValue::fromJson(state);
}

// True when `widget` is drawn inside a scroll area other than the page's own (a table, a text
// view): what lies past that area's edge scrolls there.
bool sweepInsideInnerScrollArea(const QWidget* widget, const QWidget* page)
{
    for (const QWidget* parent = widget->parentWidget(); parent && parent != page;
         parent = parent->parentWidget()) {
        const auto* area = qobject_cast<const QAbstractScrollArea*>(parent);
        if (area && !qobject_cast<const QScrollArea*>(area)) {
            return true;
        }
        const auto* scroll = qobject_cast<const QScrollArea*>(parent);
        if (scroll && scroll->objectName() != QLatin1String("pageScrollArea") &&
            scroll->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) {
            return true;
        }
    }
    return false;
}

QString layoutDescribe(const QWidget* widget)
{
    QString text = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
                   widget->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        text += QStringLiteral(" \"") + label->text().left(40) + QLatin1Char('"');
    }
    return text;
}

// What reaches past the right edge of `root` or shows data as anything but plain text.
QStringList sweepFaults(QWidget* root)
{
    QStringList faults;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || widget->width() <= 0 ||
            sweepInsideInnerScrollArea(widget, root)) {
            continue;
        }
        const int right = widget->mapTo(root, QPoint(widget->width(), 0)).x();
        if (right > root->width()) {
            faults.append(
                QStringLiteral("past the right edge (%1 > %2): ").arg(right).arg(root->width()) +
                layoutDescribe(widget));
        }
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            // A label showing data holds a piece of a lengthened value.
            const bool showsData = label->text().contains(QStringLiteral("long words")) ||
                                   label->text().contains(QStringLiteral("long_words")) ||
                                   label->text().contains(QStringLiteral("long-folder"));
            if (showsData && label->textFormat() != Qt::PlainText) {
                faults.append(QStringLiteral("not plain text: ") + layoutDescribe(widget));
            }
        }
    }
    return faults;
}

// Opens every card that opens, and the cards inside it, so their details are laid out too.
void sweepOpenCards(PageHarness& harness, QWidget* page)
{
    for (int round = 0; round < 3; ++round) {
        bool opened = false;
        for (auto* card : ui::testing::widgetsOfType<ui::DisclosureCard>(page)) {
            if (!card->isShowingDetails() && card->button()->isVisible()) {
                card->button()->click();
                opened = true;
            }
        }
        harness.settle();
        if (!opened) {
            break;
        }
    }
}

// The main window over the harness's model, with the app's pages and sheets, showing the long
// state with the profile "writer" selected.
struct LayoutSweepRig
{
    PageHarness harness;
    shell::UpdateController updates{shell::UpdateController::Settings{}};
    std::unique_ptr<shell::MainWindow> window;

    LayoutSweepRig(int width, LongText kind)
    {
        harness.actions.stateJSON = sweepLongState(kind);
        harness.actions.installState();
        harness.settle();
        harness.selectProfile(QStringLiteral("writer"));
        shell::RootView::Options options{&harness.model(),
                                         &harness.actions.platform->userDefaults(),
                                         harness.actions.clock,
                                         std::chrono::hours(24),
                                         QStringLiteral("/opt/quorvel/bin/quorvel-mcp-stdio"),
                                         [] { return QStringLiteral("Notices"); }};
        options.pages = &shell::makePage;
        options.onboardingSheet = &shell::makeOnboardingSheet;
        options.feedbackSheet = &shell::makeFeedbackSheet;
        options.pairingSheet = &shell::makePairingSheet;
        options.platform = harness.actions.platform;
        options.fileDialogs = harness.fileDialogs;
        window = std::make_unique<shell::MainWindow>(std::move(options), &updates);
        if (width > 0) {
            window->resize(width, 800);
        }
        window->show();
        harness.settle();
    }

    ~LayoutSweepRig()
    {
        // The window's pages and sheets go before the model they observe.
        window.reset();
        harness.settle();
    }

    QWidget* show(ui::AppDestination destination)
    {
        window->rootView()->navigationView()->navigate(destination);
        harness.settle();
        QWidget* page = window->rootView()->navigationView()->currentPage();
        sweepOpenCards(harness, page);
        QTest::qWait(0);
        harness.settle();
        return page;
    }

    ui::PageContext context()
    {
        ui::PageContext context = harness.context();
        context.navigate = [](ui::AppDestination) {};
        return context;
    }
};

// The window's width check: a window that widened names the innermost widgets asking for more.
QStringList sweepWidthFaults(QWidget* window, int width)
{
    QStringList faults;
    if (window->width() == width) {
        return faults;
    }
    faults.append(QStringLiteral("the window widened to %1").arg(window->width()));
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || widget->minimumSizeHint().width() <= width - 40) {
            continue;
        }
        bool innermost = true;
        for (QWidget* child : widget->findChildren<QWidget*>()) {
            if (child->isVisibleTo(window) && child->minimumSizeHint().width() > width - 40) {
                innermost = false;
                break;
            }
        }
        if (innermost) {
            faults.append(QStringLiteral("asks for %1: ").arg(widget->minimumSizeHint().width()) +
                          layoutDescribe(widget));
        }
    }
    return faults;
}

// What an unnamed widget holds, to find it by.
QString sweepChildrenSummary(const QWidget* widget)
{
    if (!widget->objectName().isEmpty() || qobject_cast<const QLabel*>(widget)) {
        return {};
    }
    QStringList parts;
    if (widget->layout()) {
        parts.append(QString::fromLatin1(widget->layout()->metaObject()->className()));
    }
    for (const QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (parts.size() >= 6) {
            break;
        }
        if (const auto* button = qobject_cast<const QAbstractButton*>(child)) {
            parts.append(QStringLiteral("[") + button->text() + QLatin1Char(']'));
        } else if (const auto* label = qobject_cast<const QLabel*>(child)) {
            parts.append(QLatin1Char('"') + label->text().left(24) + QLatin1Char('"'));
        } else {
            parts.append(QString::fromLatin1(child->metaObject()->className()) + QLatin1Char(' ') +
                         child->objectName());
        }
    }
    return QStringLiteral(" {") + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// The innermost widgets of a page that ask for more width than the page has: what pushes the
// rest past its edge.
QStringList sweepNarrowCulprits(QWidget* page)
{
    QStringList culprits;
    const int room = page->width();
    auto asksTooMuch = [page, room](const QWidget* widget) {
        return widget->isVisibleTo(page) && !sweepInsideInnerScrollArea(widget, page) &&
               std::min(widget->minimumSizeHint().width(), widget->maximumWidth()) > room - 40;
    };
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        if (!asksTooMuch(widget)) {
            continue;
        }
        bool innermost = true;
        for (QWidget* child : widget->findChildren<QWidget*>()) {
            if (asksTooMuch(child)) {
                innermost = false;
                break;
            }
        }
        if (innermost) {
            culprits.append(QStringLiteral("asks for %1 of %2: ")
                                .arg(widget->minimumSizeHint().width())
                                .arg(room) +
                            layoutDescribe(widget) + sweepChildrenSummary(widget) +
                            QStringLiteral(" in ") + layoutDescribe(widget->parentWidget()));
        }
    }
    return culprits;
}

// Pages that do not fit beside the sidebar of a 600 px window yet (about 330 px for the page):
// a card that keeps its controls beside its text in one row needs more, until it stacks them
// when narrow. Each row says what asks for the width; a row that passes fails as unexpected, to
// be taken off this list.
const QMap<QString, const char*> sweepNarrowFaultsKnown{};

// Faults at any width, found by the sweep and left to the screens' own work: each row says what
// reaches past the edge; a row that passes fails as unexpected, to be taken off this list.
const QMap<QString, const char*> sweepWideFaultsKnown{};

// The widths the sweep lays out at: narrow, and the main window's own default (0).
const int sweepWidths[] = {600, 0};

QString sweepWidthName(int width)
{
    return width > 0 ? QStringLiteral("%1").arg(width) : QStringLiteral("default size");
}

const LongText sweepTexts[] = {LongText::words, LongText::unbroken};

// A row's tag: "<what> at <width>", and ", unbroken" for the texts without a blank.
QByteArray sweepTag(const QString& what, int width, LongText kind)
{
    return (what + QStringLiteral(" at ") + sweepWidthName(width) +
            (kind == LongText::unbroken ? QStringLiteral(", unbroken") : QString()))
        .toUtf8();
}

} // namespace

Q_DECLARE_METATYPE(LongText)

class LayoutSweepTest final : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase() { m_rigs.clear(); }

    void everyPageFitsItsWindow_data()
    {
        QTest::addColumn<int>("destination");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("width");
        QTest::addColumn<LongText>("texts");
        for (LongText kind : sweepTexts) {
            for (int width : sweepWidths) {
                for (ui::AppDestination destination : ui::allDestinations()) {
                    QTest::newRow(sweepTag(ui::rawValue(destination), width, kind))
                        << static_cast<int>(destination) << QString() << width << kind;
                }
                for (const auto& state : shell::testing::sweepCataloguePageStates()) {
                    QTest::newRow(sweepTag(state.name, width, kind))
                        << static_cast<int>(state.destination) << state.name << width << kind;
                }
            }
        }
    }

    void everyPageFitsItsWindow()
    {
        QFETCH(int, destination);
        QFETCH(QString, state);
        QFETCH(int, width);
        QFETCH(LongText, texts);
        LayoutSweepRig& rig = sweepRig(width, texts);
        const int given = rig.window->width();
        QWidget* page = rig.show(static_cast<ui::AppDestination>(destination));
        QVERIFY(page);
        for (const auto& pageState : shell::testing::sweepCataloguePageStates()) {
            if (pageState.name == state) {
                QVERIFY2(pageState.prepare(page), "the state has nothing to open it on");
                rig.harness.settle();
                sweepOpenCards(rig.harness, page);
            }
        }

        QStringList faults = sweepWidthFaults(rig.window.get(), given);
        faults += sweepFaults(rig.window.get());
        if (!faults.isEmpty()) {
            faults = sweepNarrowCulprits(page) + faults;
        }
        const QString tag = QString::fromUtf8(QTest::currentDataTag());
        if (const char* known =
                sweepNarrowFaultsKnown.value(tag, sweepWideFaultsKnown.value(tag))) {
            QEXPECT_FAIL("", known, Abort);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 40).join(QLatin1Char('\n'))));
    }

    // The sheets the pages open from their buttons ("New …", "Add …", "Edit", …) fit the window
    // they open over and follow the same rules.
    void everyPageSheetFitsItsWindow_data()
    {
        QTest::addColumn<int>("destination");
        QTest::addColumn<int>("width");
        QTest::addColumn<LongText>("texts");
        for (LongText kind : sweepTexts) {
            for (int width : sweepWidths) {
                for (ui::AppDestination destination : ui::allDestinations()) {
                    QTest::newRow(sweepTag(ui::rawValue(destination), width, kind))
                        << static_cast<int>(destination) << width << kind;
                }
            }
        }
    }

    void everyPageSheetFitsItsWindow()
    {
        QFETCH(int, destination);
        QFETCH(int, width);
        QFETCH(LongText, texts);
        LayoutSweepRig& rig = sweepRig(width, texts);
        const int given = rig.window->width();
        QWidget* page = rig.show(static_cast<ui::AppDestination>(destination));
        QVERIFY(page);

        static const QRegularExpression opener(
            QStringLiteral("^(New|Add|Edit|Change|Configure|Set up)\\b"));
        QList<QPointer<QPushButton>> openers;
        for (QPushButton* button : page->findChildren<QPushButton*>()) {
            QString text = button->text();
            text.remove(QLatin1Char('&'));
            if (button->isVisibleTo(rig.window.get()) && button->isEnabled() &&
                opener.match(text).hasMatch()) {
                openers.append(button);
            }
        }
        QStringList faults;
        for (const QPointer<QPushButton>& button : openers) {
            if (!button || !button->isVisibleTo(rig.window.get()) || !button->isEnabled()) {
                continue;
            }
            const QString title = button->text();
            button->click();
            rig.harness.settle();
            // Deleting a sheet deletes the lists and pop-ups it owns, which are windows too.
            QList<QPointer<QWidget>> windows;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                windows.append(top);
            }
            for (const QPointer<QWidget>& top : windows) {
                auto* sheet = top ? qobject_cast<QDialog*>(top.data()) : nullptr;
                if (!sheet || !sheet->isVisible() || qobject_cast<QMessageBox*>(sheet)) {
                    continue;
                }
                if (sheet->width() > given) {
                    faults.append(
                        QStringLiteral("%1: the sheet is %2 wide").arg(title).arg(sheet->width()));
                }
                for (const QString& fault : sweepFaults(sheet)) {
                    faults.append(title + QStringLiteral(": ") + fault);
                }
                delete sheet;
            }
            rig.harness.settle();
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 40).join(QLatin1Char('\n'))));
    }

    // Every sheet of the app, also those the shell and the cards open, fits the window it opens
    // over and follows the same rules.
    void everySheetFitsItsWindow_data()
    {
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<int>("width");
        QTest::addColumn<LongText>("texts");
        for (LongText kind : sweepTexts) {
            for (int width : sweepWidths) {
                for (const auto& sheet : shell::testing::sweepCatalogueSheets()) {
                    QTest::newRow(sweepTag(sheet.name, width, kind)) << sheet.name << width << kind;
                }
            }
        }
    }

    void everySheetFitsItsWindow()
    {
        QFETCH(QString, sheet);
        QFETCH(int, width);
        QFETCH(LongText, texts);
        LayoutSweepRig& rig = sweepRig(width, texts);
        const int given = rig.window->width();
        rig.show(ui::AppDestination::overview);
        QPointer<QDialog> shown;
        int designedWidth = 0;
        for (const auto& entry : shell::testing::sweepCatalogueSheets()) {
            if (entry.name == sheet) {
                shown = entry.open(rig.context(), rig.window.get());
                designedWidth = entry.designedWidth;
            }
        }
        QVERIFY2(shown, "the state has nothing for the sheet to show");
        shown->show();
        rig.harness.settle();
        sweepOpenCards(rig.harness, shown);

        QStringList faults = sweepWidthFaults(rig.window.get(), given);
        if (shown->width() > std::max(given, designedWidth)) {
            faults.append(QStringLiteral("the sheet is %1 wide").arg(shown->width()));
        }
        faults += sweepFaults(shown);
        if (!faults.isEmpty()) {
            faults = sweepNarrowCulprits(shown) + faults;
        }
        delete shown;
        QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 40).join(QLatin1Char('\n'))));
    }

    // A screen of 1024x600 at a scale factor of 1.5 or 2 gives a window of 683x400 or 512x300
    // device-independent pixels, which is all any layout sees of the scale factor. There every
    // destination of the sidebar is reached without a scroll area of its own a few rows high,
    // the Inbox shows a request's Approve without scrolling, and the first-request wizard leaves
    // its steps most of its height.
    void smallScreensKeepEverythingInReach_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("approveInView");
        QTest::newRow("1024x600 at 1.5") << QSize(683, 400) << true;
        QTest::newRow("1024x600 at 2") << QSize(512, 300) << false;
    }

    void smallScreensKeepEverythingInReach()
    {
        QFETCH(QSize, size);
        QFETCH(bool, approveInView);
        PageHarness harness;
        // Besides the fixture's request, an agent's read of a file in a granted folder, whose
        // card says more before its buttons.
        boost::json::value state = *StateFixture::complete().json().toJson();
        boost::json::object read = state.at("approvals").as_array().at(0).as_object();
        read["id"] = "approval-read";
        read["target_type"] = "root";
        read["tool_name"] = "read_file";
        read["operation_id"] = "filesystem.read";
        read["root_id"] = state.at("roots").as_array().at(0).at("id");
        read["requested_path"] = "notes/plan.md";
        read["resolved_path"] = "/home/sam/Papers/notes/plan.md";
        read["summary"] = "Read notes/plan.md";
        read["input"] = boost::json::object{{"path", "notes/plan.md"}};
        state.at("approvals").as_array().insert(state.at("approvals").as_array().begin(), read);
        harness.actions.stateJSON = *JSONValue::fromJson(state);
        harness.actions.installState();
        harness.settle();
        shell::UpdateController updates{shell::UpdateController::Settings{}};
        shell::RootView::Options options{&harness.model(),
                                         &harness.actions.platform->userDefaults(),
                                         harness.actions.clock,
                                         std::chrono::hours(24),
                                         QStringLiteral("/opt/quorvel/bin/quorvel-mcp-stdio"),
                                         [] { return QStringLiteral("Notices"); }};
        options.pages = &shell::makePage;
        options.platform = harness.actions.platform;
        options.fileDialogs = harness.fileDialogs;
        auto window = std::make_unique<shell::MainWindow>(std::move(options), &updates);
        window->resize(size);
        window->show();
        harness.settle();
        QCOMPARE(window->size(), size);
        auto* navigation = window->rootView()->navigationView();

        // The destinations: the list scrolls with the sidebar, never inside it, and each row
        // chosen comes into the sidebar's view.
        QListWidget* list = navigation->sidebarList();
        auto* sidebarScroll = window->findChild<QScrollArea*>(QStringLiteral("sidebarScrollArea"));
        QVERIFY(sidebarScroll);
        for (ui::AppDestination destination : ui::allDestinations()) {
            QListWidgetItem* item = navigation->destinationItem(destination);
            if (!item) {
                continue;
            }
            navigation->navigate(destination);
            harness.settle();
            QCOMPARE(list->verticalScrollBar()->maximum(), 0);
            QVERIFY2(list->height() >= list->sizeHint().height(),
                     qPrintable(ui::rawValue(destination)));
            const QRect row = list->visualItemRect(item);
            const QRect shown(list->viewport()->mapTo(sidebarScroll->viewport(), row.topLeft()),
                              row.size());
            QVERIFY2(sidebarScroll->viewport()->rect().contains(shown),
                     qPrintable(ui::rawValue(destination)));
        }
        // Each title of the sidebar's rows and group headers shows whole or shortened with an
        // ellipsis, never cut at its last letters.
        for (int index = 0; index < list->count(); ++index) {
            QWidget* row = list->itemWidget(list->item(index));
            if (!row) {
                continue;
            }
            for (auto* label : row->findChildren<QLabel*>()) {
                if (label->text().isEmpty() || !label->isVisibleTo(row)) {
                    continue;
                }
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                             label->contentsRect().width(),
                         qPrintable(label->text()));
            }
        }

        // The Inbox: the first request's Approve is in view as the page opens (at a scale factor
        // of 1.5; at 2, the page scrolls to it).
        if (!approveInView) {
            wizardKeepsItsStepsInView(harness, window.get(), size);
            window.reset();
            harness.settle();
            return;
        }
        navigation->navigate(ui::AppDestination::inbox);
        harness.settle();
        QWidget* page = navigation->currentPage();
        QPushButton* approve = nullptr;
        for (QPushButton* button : page->findChildren<QPushButton*>()) {
            if (button->text().remove(QLatin1Char('&')) == QStringLiteral("Approve") &&
                button->isVisibleTo(page)) {
                approve = button;
                break;
            }
        }
        QVERIFY(approve);
        auto* pageScroll = page->findChild<QScrollArea*>(QStringLiteral("pageScrollArea"));
        QVERIFY(pageScroll);
        const QRect button(approve->mapTo(pageScroll->viewport(), QPoint()), approve->size());
        QVERIFY2(pageScroll->viewport()->rect().contains(button),
                 qPrintable(QStringLiteral("Approve at %1,%2 %3x%4 in %5 px")
                                .arg(button.x())
                                .arg(button.y())
                                .arg(button.width())
                                .arg(button.height())
                                .arg(pageScroll->viewport()->height())));

        wizardKeepsItsStepsInView(harness, window.get(), size);
        window.reset();
        harness.settle();
    }

private:
    // The first-request wizard over `window` on a screen of `size`: its header scrolls with the
    // steps, which get most of its height.
    static void wizardKeepsItsStepsInView(PageHarness& harness, QWidget* window, QSize size)
    {
        ui::PageContext context = harness.context();
        context.navigate = [](ui::AppDestination) {};
        QPointer<QDialog> wizard = shell::makeOnboardingSheet(window, context);
        QVERIFY(wizard);
        wizard->setFixedSize(QSize(680, 570).boundedTo(size));
        wizard->show();
        harness.settle();
        QScrollArea* steps = nullptr;
        for (QScrollArea* area : wizard->findChildren<QScrollArea*>()) {
            if (!steps || area->height() > steps->height()) {
                steps = area;
            }
        }
        QVERIFY(steps);
        QVERIFY2(
            steps->viewport()->height() * 2 >= wizard->height(),
            qPrintable(
                QStringLiteral("%1 of %2").arg(steps->viewport()->height()).arg(wizard->height())));
        auto* header = wizard->findChild<QWidget*>(QStringLiteral("onboarding.header"));
        QVERIFY(header && steps->isAncestorOf(header));
        delete wizard;
    }

    // One main window per width and kind of text, shared by the rows as the app shows one page
    // after another.
    LayoutSweepRig& sweepRig(int width, LongText kind)
    {
        std::unique_ptr<LayoutSweepRig>& rig = m_rigs[{width, kind}];
        if (!rig) {
            rig = std::make_unique<LayoutSweepRig>(width, kind);
        }
        // What the last row left open goes first.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* sheet = qobject_cast<QDialog*>(top); sheet && sheet->isVisible()) {
                delete sheet;
            }
        }
        rig->harness.settle();
        return *rig;
    }

    std::map<std::pair<int, LongText>, std::unique_ptr<LayoutSweepRig>> m_rigs;
};

QUORVEL_QTEST_SUITE(LayoutSweepTest)

#include "test_layout_sweep.moc"
