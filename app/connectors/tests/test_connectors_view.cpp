/*
 * Drives the connectors page through its real widgets and checks which cards it lists, which
 * dialogs it opens and what it hands to them. A test builds a ViewRig and calls make(), which
 * installs a state, selects a profile and shows the view; until then the view pointer is empty.
 * The rig swaps the sheet factories for ones that record the item they were given and return a
 * plain dialog. Tests then click buttons found by object name, and read the result from the
 * recorded items, the harness's navigations, the view model and the cards in the lists.
 */
#include "app/connectors/ConnectorsView.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "app/connectors/ConnectionSetupChooser.h"
#include "app/connectors/ConnectorBox.h"
#include "app/model/AppModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/Page.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/tests/support/PageHarness.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using testing::StateFixture;
using ui::testing::PageHarness;

namespace {

// A card of the options' kind: a name field the owner types in, and the last connector name it
// was handed.
class FakeCard final : public QWidget
{
public:
    FakeCard() : field(new QLineEdit), shown(new QLabel)
    {
        // Both widgets are created without a parent; adding them to a layout installed on this
        // card makes the card their parent, so they are deleted with it.
        auto* column = new QVBoxLayout(this);
        column->addWidget(field);
        column->addWidget(shown);
    }
    QLineEdit* field;
    QLabel* shown;
    int updates = 0;
    bool expanded = false;
};

// The page under test together with what its callbacks recorded. The lambdas built in make()
// capture this, so a rig has to stay at one address. The view is declared after the harness and is
// therefore destroyed before it, while the harness whose context it was given still exists.
struct ViewRig
{
    PageHarness harness;
    std::unique_ptr<ConnectorsView> view;
    // Number of ids handed out so far; it makes generated ids predictable.
    int uuids = 0;
    std::vector<NewSSHConnection> sshSheets;
    std::vector<NewMCPConnection> mcpSheets;
    // The callback that came with the latest MCP sheet; calling it plays the part of a successful
    // save. It is empty until such a sheet has been opened, and calling an empty std::function
    // throws.
    std::function<void()> saveMCP;
    // Written when the page navigates. It is also false when no navigation took place, so it means
    // something only once a navigation has been recorded.
    bool chooserOpenWhenNavigating = false;

    // One connector for each listing case: lin shows under online, cal and tools under local apps,
    // box among the connection cards, while crm is in neither card list. Only tools names its
    // category outright; cal reaches local apps without one.
    static StateFixture fixture(int extraSSH = 0)
    {
        StateFixture fixture;
        fixture.profiles = {{"p1", {}, {}, {}, {}}, {"p2", {}, {}, {}, {}}};
        fixture.connectors = {
            {"lin", std::nullopt, "native", "linear-graphql", {}, "Linear"},
            {"crm", std::nullopt, "native", "acme-crm", {}, "Acme CRM"},
            {"tools", std::nullopt, "native", "acme-tools", {}, "Acme Tools", "localApps"},
            {"box", std::nullopt, "ssh", "ssh", {}, "Build box"},
            {"cal", std::nullopt, "native", "apple-calendar-eventkit", {}, "Work calendar"},
        };
        // Extra connectors go after the five fixed ones, so box keeps index 3, which
        // installsKeepCardsAndTypedText relies on. A count of 2 adds ssh-extra-0 and ssh-extra-1.
        for (int index = 0; index < extraSSH; ++index) {
            const std::string id = "ssh-extra-" + std::to_string(index);
            fixture.connectors.push_back({id, std::nullopt, "ssh", "ssh", {}, id});
        }
        return fixture;
    }

    void make(ConnectorsView::Options options = {}, bool selectProfile = true)
    {
        make(fixture(), std::move(options), selectProfile);
    }

    // State and profile are set before the view is constructed, so its first build already sees
    // them. The id source and both sheet factories in the passed options are overwritten; the
    // other options reach the view as given.
    void make(const StateFixture& state, ConnectorsView::Options options, bool selectProfile)
    {
        harness.installState(state);
        harness.selectProfile(selectProfile ? "p1" : "");
        // The counter is padded to two digits, so the first id is
        // 01BCDEF0-1111-2222-3333-444455556666. The letters are upper case on purpose of the SSH
        // test, which expects them in lower case in the connection's id.
        options.newUUID = [this] {
            return QString("%1BCDEF0-1111-2222-3333-444455556666").arg(++uuids, 2, 10, QChar('0'));
        };
        // The item is copied before the dialog is returned, so a test can still read it after the
        // sheet has closed. The dialog belongs to the parent passed in.
        options.makeNewSSHSheet = [this](QWidget* parent, const ui::PageContext&,
                                         const NewSSHConnection& item) {
            sshSheets.push_back(item);
            auto* sheet = new QDialog(parent);
            sheet->setObjectName("newSSHSheet");
            return sheet;
        };
        options.makeNewMCPSheet = [this](QWidget* parent, const ui::PageContext&,
                                         const NewMCPConnection& item,
                                         std::function<void()> onSaved) {
            mcpSheets.push_back(item);
            saveMCP = std::move(onSaved);
            auto* sheet = new QDialog(parent);
            sheet->setObjectName("newMCPSheet");
            return sheet;
        };
        ui::PageContext context = harness.context();
        // Looks at the chooser at the very moment of navigation, since afterwards it would be
        // closed either way. It goes through view, which is assigned only after the constructor
        // returns, so it must not run during construction.
        context.navigate = [this](ui::AppDestination destination) {
            chooserOpenWhenNavigating = view->chooser() && view->chooser()->isVisible();
            harness.navigations.push_back(destination);
        };
        view = std::make_unique<ConnectorsView>(context, std::move(options));
        view->resize(900, 600);
        view->show();
        // On failure QVERIFY returns from make() only; the calling test is marked failed but its
        // next statements still run.
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    }

    // Goes through the real button, and a disabled button ignores click(), so this works only with
    // a profile selected and in a category that offers the button. The chooser is expected to be
    // open as soon as click() returns.
    ConnectionSetupChooser* openChooser()
    {
        auto* add = view->findChild<QPushButton*>("addConnection");
        add->click();
        return view->chooser();
    }

    // Lists the ids of the shown cards in list order, so connectorCard.lin becomes lin. A list
    // that can't be found also gives an empty result.
    QStringList keys(const QString& listName) const
    {
        QStringList keys;
        if (auto* list = dynamic_cast<ui::KeyedCardList*>(view->findChild<QWidget*>(listName))) {
            for (QWidget* card : list->cards()) {
                // isVisibleTo(list) asks only whether the card itself is hidden within the list,
                // so the answer doesn't depend on the list or the window being on screen.
                if (card->isVisibleTo(list)) {
                    keys.append(card->objectName().mid(QString("connectorCard.").size()));
                }
            }
        }
        return keys;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name, which then runs once per row.
class TestConnectorsView final : public QObject
{
    Q_OBJECT

private slots:
    void chooserOptionsPerCategory_data()
    {
        // The option list is compared element by element, so the order in a row counts as well as
        // the names.
        QTest::addColumn<QString>("category");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("online") << "online" << QStringList{"SSH server", "MCP server"};
        QTest::newRow("local apps")
            << "localApps" << QStringList{"SSH server", "MCP server", "Calendar", "Reminders"};
    }

    void chooserOptionsPerCategory()
    {
        QFETCH(QString, category);
        ViewRig rig;
        rig.make();
        rig.view->setCategory(*connectorCategory(category));
        ConnectionSetupChooser* chooser = rig.openChooser();
        QVERIFY(chooser && chooser->isVisible());
        QCOMPARE(chooser->size(), QSize(600, 650));
        QStringList shown;
        // findChildren also returns hidden buttons, so an option that doesn't belong to the
        // category must not exist at all; hiding it would still fail the comparison.
        for (auto* button : chooser->findChildren<QAbstractButton*>()) {
            if (button->objectName().startsWith("setupOption.")) {
                shown.append(button->text());
            }
        }
        QTEST(shown, "options");
        QCOMPARE(chooser->titleLabel()->text(), QString("Add connection"));
    }

    // The agent route replaces the content of the same dialog instead of opening another. The
    // setup options are only hidden meanwhile, which is why option() can be dereferenced on both
    // sides, whereas the agent card is gone after going back.
    void agentRouteAndBack()
    {
        ViewRig rig;
        rig.make();
        ConnectionSetupChooser* chooser = rig.openChooser();
        chooser->findChild<QPushButton*>("continueWithAgent")->click();
        QCOMPARE(chooser->titleLabel()->text(), QString("Set up with your agent"));
        QVERIFY(chooser->agentCard() && chooser->agentCard()->isVisible());
        QVERIFY(!chooser->option(ConnectionSetupChoice::ssh)->isVisible());
        chooser->findChild<QPushButton*>("backToSetupOptions")->click();
        QCOMPARE(chooser->titleLabel()->text(), QString("Add connection"));
        QVERIFY(!chooser->agentCard());
        QVERIFY(chooser->option(ConnectionSetupChoice::ssh)->isVisible());
    }

    void navigationClosesTheSheetFirst()
    {
        ViewRig rig;
        rig.make();
        ConnectionSetupChooser* chooser = rig.openChooser();
        chooser->findChild<QPushButton*>("continueWithAgent")->click();
        QPushButton* endpoint = nullptr;
        // This button is found by its text, so a change of wording ends the test at the check
        // below and not in a null dereference.
        for (auto* button : chooser->findChildren<QPushButton*>()) {
            if (button->text() == "View MCP endpoint") {
                endpoint = button;
            }
        }
        QVERIFY(endpoint);
        endpoint->click();
        QCOMPARE(rig.harness.navigations,
                 std::vector<ui::AppDestination>{ui::AppDestination::networkMCP});
        // Checked after the navigation list, because the flag would also be false if navigate had
        // not been called.
        QVERIFY(!rig.chooserOpenWhenNavigating);
        QVERIFY(!rig.view->viewModel().showingChooser());
        QVERIFY(rig.sshSheets.empty() && rig.mcpSheets.empty());
    }

    void closeAndEscapeReportNoChoice_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Close") << false;
        QTest::newRow("Escape") << true;
    }

    // Both ways out must leave nothing behind: no chooser, no sheet and no pending connector. The
    // local chooser pointer isn't used after the dialog is dismissed.
    void closeAndEscapeReportNoChoice()
    {
        QFETCH(bool, escape);
        ViewRig rig;
        rig.make();
        ConnectionSetupChooser* chooser = rig.openChooser();
        if (escape) {
            // The key goes straight to the dialog, so it doesn't matter which of its children has
            // the focus.
            QTest::keyClick(chooser, Qt::Key_Escape);
        } else {
            chooser->findChild<QPushButton*>("chooserClose")->click();
        }
        QVERIFY(!rig.view->chooser());
        QVERIFY(rig.sshSheets.empty() && rig.mcpSheets.empty());
        QVERIFY(!rig.view->viewModel().pendingConnectorID());
    }

    // The owner runs Linux: the local-app options speak of this computer.
    void chooserTextsNameThisComputer()
    {
        ViewRig rig;
        rig.make();
        rig.view->setCategory(ConnectorCategory::localApps);
        ConnectionSetupChooser* chooser = rig.openChooser();
        QStringList details;
        // Hidden labels are searched too, so the wording rule covers texts that are not on display
        // at this moment.
        for (auto* label : chooser->findChildren<QLabel*>()) {
            QVERIFY2(!label->text().contains("Mac"), qPrintable(label->text()));
            if (label->text().contains("this computer")) {
                details.append(label->text());
            }
        }
        // Sorting makes the comparison independent of the order in which the labels were created.
        details.sort();
        QCOMPARE(details, (QStringList{"Choose calendars from this computer.",
                                       "Choose reminder lists from this computer."}));
    }

    void profileChangeClosesTheChooserAndCreatesNothing()
    {
        ViewRig rig;
        rig.make();
        QPointer<ConnectionSetupChooser> chooser = rig.openChooser();
        QVERIFY(chooser && chooser->isVisible());
        // The chooser was opened for p1. Leaving it open would let a choice made now create a
        // connection for a profile that is no longer selected.
        rig.harness.selectProfile("p2");
        // Closing may or may not delete the dialog at once. QPointer turns null on deletion, so
        // both outcomes can be tested without touching a dead object.
        QVERIFY(!chooser || !chooser->isVisible());
        QVERIFY(!rig.view->chooser());
        QVERIFY(rig.sshSheets.empty() && rig.mcpSheets.empty());

        // The next opening is for the profile now selected.
        chooser = rig.openChooser();
        chooser->option(ConnectionSetupChoice::mcp)->click();
        QCOMPARE(rig.mcpSheets.size(), std::size_t(1));
        QCOMPARE(rig.mcpSheets[0].profileID, QString("p2"));
    }

    void sshChoiceOpensTheSheetAndCategoryChangeClosesIt()
    {
        ViewRig rig;
        rig.make();
        rig.view->setCategory(ConnectorCategory::localApps);
        rig.openChooser()->option(ConnectionSetupChoice::ssh)->click();
        QVERIFY(!rig.view->chooser());
        QCOMPARE(rig.sshSheets.size(), std::size_t(1));
        // The id is "ssh-" plus the generated UUID in lower case; the counter stood at 1, hence
        // the leading 01.
        QCOMPARE(rig.sshSheets[0].id, QString("ssh-01bcdef0-1111-2222-3333-444455556666"));
        QCOMPARE(rig.sshSheets[0].category, QString("localApps"));
        QPointer<QDialog> sheet = rig.view->newSSHSheet();
        QVERIFY(sheet && sheet->isVisible());
        rig.view->setCategory(ConnectorCategory::online);
        QVERIFY(!sheet || !sheet->isVisible());
        // The item in the view model has to go along with the dialog, or the model would still
        // report a sheet that is no longer shown.
        QVERIFY(!rig.view->viewModel().newSSHConnection());
    }

    void sheetClosingItselfClearsItsItem()
    {
        ViewRig rig;
        rig.make();
        rig.openChooser()->option(ConnectionSetupChoice::mcp)->click();
        QCOMPARE(rig.mcpSheets.size(), std::size_t(1));
        QCOMPARE(rig.mcpSheets[0].profileID, QString("p1"));
        // Closes the dialog from its own side, not through the view. The view has to notice that
        // and clear the item in its model.
        rig.view->newMCPSheet()->reject();
        QVERIFY(!rig.view->viewModel().newMCPConnection());
        QVERIFY(!rig.view->newMCPSheet());
    }

    void pendingAppleCardComesAndGoes()
    {
        ViewRig rig;
        rig.make();
        rig.view->setCategory(ConnectorCategory::localApps);
        rig.openChooser()->option(ConnectionSetupChoice::calendar)->click();
        // The fixture holds tools before cal, yet cal comes first here, so the page doesn't simply
        // follow the order of the state. The pending card stands between them.
        QCOMPARE(rig.keys("categoryCards"), (QStringList{"cal", "pending-connection", "tools"}));
        auto* pending = dynamic_cast<ConnectorBox*>(rig.view->card("pending-connection"));
        QVERIFY(pending);
        QVERIFY(pending->values().onCancel);
        // Cancelling takes the card off the page, so the pending pointer is not used after this
        // call.
        pending->values().onCancel();
        QCOMPARE(rig.keys("categoryCards"), (QStringList{"cal", "tools"}));
    }

    // Each choice is a card of its own: a second Calendar choice replaces the first pending card
    // with one for the new id, and a custom connector whose id reads like the pending key keeps
    // its own card beside it.
    void everyPendingChoiceIsACardOfItsOwn()
    {
        ViewRig rig;
        StateFixture state = ViewRig::fixture();
        state.connectors.push_back(
            {"pending-connection", std::nullopt, "native", "acme-notes", {}, "Notes", "localApps"});
        rig.make(state, {}, true);
        rig.view->setCategory(ConnectorCategory::localApps);
        rig.openChooser()->option(ConnectionSetupChoice::calendar)->click();
        // Finds the pending card by its lack of a connector. Its object name won't do, because the
        // saved connector added above produces the same one.
        auto pendingBox = [&rig]() -> ConnectorBox* {
            auto* list = dynamic_cast<ui::KeyedCardList*>(
                rig.view->findChild<QWidget*>(QStringLiteral("categoryCards")));
            for (QWidget* card : list->cards()) {
                auto* box = dynamic_cast<ConnectorBox*>(card);
                if (box && !box->values().connector && card->isVisibleTo(list)) {
                    return box;
                }
            }
            return nullptr;
        };
        QPointer<ConnectorBox> first = pendingBox();
        QVERIFY(first);
        // Copied now, since the first card may be deleted once the second choice is made.
        const QString firstTitle = first->values().title;
        rig.openChooser()->option(ConnectionSetupChoice::calendar)->click();
        rig.harness.settle();
        ConnectorBox* second = pendingBox();
        QVERIFY(second);
        // If the first card has been deleted, data() is null and still differs from the second.
        QVERIFY(second != first.data());
        QCOMPARE(second->values().title, firstTitle);
        QCOMPARE(rig.keys("categoryCards"),
                 (QStringList{"cal", "pending-connection", "tools", "pending-connection"}));
        // The key list above shows the same name twice and can't tell which is which. Counting
        // cards whose connector has that id proves that exactly one of them is the saved
        // connection.
        int savedNamedLikePending = 0;
        auto* list = dynamic_cast<ui::KeyedCardList*>(
            rig.view->findChild<QWidget*>(QStringLiteral("categoryCards")));
        for (QWidget* card : list->cards()) {
            auto* box = dynamic_cast<ConnectorBox*>(card);
            if (box && box->values().connector &&
                box->values().connector->id == "pending-connection") {
                ++savedNamedLikePending;
            }
        }
        QCOMPARE(savedNamedLikePending, 1);
    }

    void listsPerCategory()
    {
        ViewRig rig;
        rig.make();
        QCOMPARE(rig.view->windowTitle(), QString("Connectors"));
        QCOMPARE(rig.keys("categoryCards"), QStringList{"lin"});
        auto* custom = rig.view->findChild<QWidget*>("customAPIs");
        QVERIFY(custom->isVisible());
        QCOMPARE(rig.keys("connectionCards"), QStringList{"box"});

        rig.view->setCategory(ConnectorCategory::folders);
        auto* add = rig.view->findChild<QPushButton*>("addConnection");
        QVERIFY(!add->isVisible());
        // The slot keeps its size of 180 by 28 while the button inside is hidden, so the header
        // doesn't shift when folders is picked.
        QCOMPARE(rig.view->findChild<QWidget*>("addConnectionSlot")->size(), QSize(180, 28));
        QVERIFY(rig.view->findChild<QWidget*>("folderResourcesPanel")->isVisible());
        QVERIFY(rig.keys("categoryCards").isEmpty());
        QVERIFY(rig.keys("connectionCards").isEmpty());
        QVERIFY(!custom->isVisible());

        rig.view->setCategory(ConnectorCategory::localApps);
        // Outside folders the panel must be gone, not just hidden, as findChild would still find a
        // hidden one.
        QVERIFY(!rig.view->findChild<QWidget*>("folderResourcesPanel"));
        QCOMPARE(rig.keys("categoryCards"), (QStringList{"cal", "tools"}));
    }

    // The page comes back on the category the owner picked last, not on the first one.
    void theNextVisitShowsTheCategoryPickedLast()
    {
        ViewRig rig;
        rig.make();
        QCOMPARE(rig.view->viewModel().category(), ConnectorCategory::online);
        // A real click on the category button, so the owner's own way of picking is what gets
        // remembered.
        QTest::mouseClick(rig.view->findChild<QPushButton*>("category.localApps"), Qt::LeftButton);
        QCOMPARE(rig.view->viewModel().category(), ConnectorCategory::localApps);
        // The first view is destroyed before the second is built, so the category can only have
        // been kept somewhere outside the view.
        rig.view.reset();

        // Built without make(): the state and profile stay as they are in the harness, and the
        // rig's recording factories are not part of this view.
        rig.view =
            std::make_unique<ConnectorsView>(rig.harness.context(), ConnectorsView::Options{});
        QCOMPARE(rig.view->viewModel().category(), ConnectorCategory::localApps);
        rig.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.view.get()));
        QCOMPARE(rig.keys("categoryCards"), (QStringList{"cal", "tools"}));
    }

    void emptyCategoriesSayWhatIsMissingAndOfferTheChooser_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("message");
        QTest::newRow("online") << "online"
                                << "noOnlineServices"
                                << "No online services are connected yet. Add a connection to an "
                                   "SSH or MCP server, or let your agent set one up.";
        QTest::newRow("local apps") << "localApps"
                                    << "noLocalApps"
                                    << "No local apps are connected yet. Add a connection to your "
                                       "calendars, reminder lists or a local program.";
    }

    void emptyCategoriesSayWhatIsMissingAndOfferTheChooser()
    {
        QFETCH(QString, category);
        QFETCH(QString, shown);
        QFETCH(QString, message);
        StateFixture empty;
        // A profile without connectors. With no profile at all the page would show a different
        // message, which noProfile covers.
        empty.profiles = {{"p1", {}, {}, {}, {}}};
        ViewRig rig;
        rig.make(empty, {}, true);
        rig.view->setCategory(*connectorCategory(category));
        // Both empty-state cards exist in either category, so each one's visibility is checked:
        // the expected card shows and the other doesn't.
        for (const char* name : {"noOnlineServices", "noLocalApps"}) {
            QCOMPARE(rig.view->findChild<QWidget*>(name)->isVisible(), shown == name);
        }
        auto* card = rig.view->findChild<QWidget*>(shown);
        QCOMPARE(card->findChild<QLabel*>("emptyStateTitle")->text(), message);
        card->findChild<QPushButton*>("emptyStateAction")->click();
        QVERIFY(rig.view->chooser() && rig.view->chooser()->isVisible());

        // A listed connection takes the empty state's place.
        rig.view->chooser()->reject();
        // The fixture has lin for online and cal and tools for local apps, so the empty state has
        // to give way in both rows.
        StateFixture listed = ViewRig::fixture();
        rig.harness.installState(listed);
        QVERIFY(!card->isVisible());
    }

    void noProfile()
    {
        ViewRig rig;
        rig.make({}, false);
        QVERIFY(!rig.view->findChild<QWidget*>("connectorsHeaderRow")->isEnabled());
        QVERIFY(rig.harness.findByText("Select an agent profile before configuring resources"));
        QVERIFY(rig.keys("categoryCards").isEmpty());
        // Called directly because the button sits in the disabled header and would swallow a
        // click; addConnection() itself has to refuse without a profile.
        rig.view->addConnection();
        QVERIFY(!rig.view->chooser());

        rig.harness.selectProfile("p1");
        QVERIFY(rig.view->findChild<QWidget*>("connectorsHeaderRow")->isEnabled());
        QCOMPARE(rig.keys("categoryCards"), QStringList{"lin"});
    }

    void installsKeepCardsAndTypedText()
    {
        ViewRig rig;
        ConnectorsView::Options options;
        // Replaces only the SSH card. The maker ignores the values it gets, so the name on the
        // label can come only from the update function.
        options.cards[ConnectorCardKind::ssh] = ConnectorCardMaker{
            [](const ui::PageContext&, const ConnectorCardValues&) -> QWidget* {
                return new FakeCard;
            },
            [](QWidget* card, const ConnectorCardValues& values) {
                auto* fake = static_cast<FakeCard*>(card);
                ++fake->updates;
                fake->shown->setText(QString::fromStdString(values.connector->name));
            }};
        rig.make(std::move(options));
        auto* card = dynamic_cast<FakeCard*>(rig.view->card("box"));
        QVERIFY(card);
        rig.harness.type(card->field, "typed name");

        // Adds one SSH connector besides renaming box, so the list really changes while the
        // existing card has to survive.
        StateFixture next = ViewRig::fixture(1);
        next.connectors[3].name = "Renamed box";
        rig.harness.installState(next);
        // The same pointer means the card was updated in place; a rebuilt one would have lost the
        // typed text.
        QCOMPARE(rig.view->card("box"), static_cast<QWidget*>(card));
        QCOMPARE(card->field->text(), QString("typed name"));
        QCOMPARE(card->shown->text(), QString("Renamed box"));

        // Another profile keeps the card; a spell without one makes it afresh.
        rig.harness.selectProfile("p2");
        QCOMPARE(rig.view->card("box"), static_cast<QWidget*>(card));
        // Without a profile the card may be deleted, so from here on the old pointer is only
        // compared and not dereferenced.
        rig.harness.selectProfile("");
        rig.harness.selectProfile("p1");
        QVERIFY(rig.view->card("box") != static_cast<QWidget*>(card));
    }

    void revealedMCPCardScrollsToTheTop()
    {
        ViewRig rig;
        // Twelve extra SSH cards make the page taller than the 600-pixel window, so there is
        // something to scroll.
        rig.make(ViewRig::fixture(12), {}, true);
        rig.view->setCategory(ConnectorCategory::localApps);
        rig.openChooser()->option(ConnectionSetupChoice::mcp)->click();
        QCOMPARE(rig.mcpSheets.size(), std::size_t(1));
        QCOMPARE(rig.mcpSheets[0].category, QString("localApps"));

        // Saved as an online connection, listed after the SSH cards.
        StateFixture saved = ViewRig::fixture(12);
        // The connector takes the id given to the sheet, which is how the page finds its card. The
        // sheet was opened from local apps but this is saved as online, so revealing it must also
        // switch the category.
        saved.connectors.push_back({rig.mcpSheets[0].id.toStdString(),
                                    std::nullopt,
                                    "native",
                                    "mcp-server",
                                    {},
                                    "Docs server",
                                    "online"});
        // The state has to hold the new connector before the save is reported, so that there is a
        // card to expand and scroll to.
        rig.harness.installState(saved);
        rig.saveMCP();
        QVERIFY(!rig.view->newMCPSheet());
        QCOMPARE(rig.view->viewModel().category(), ConnectorCategory::online);
        auto* card = dynamic_cast<ConnectorBox*>(rig.view->card(rig.mcpSheets[0].id));
        QVERIFY(card);
        QVERIFY(card->isExpanded());

        QScrollArea* area = rig.view->page()->scrollArea();
        rig.harness.settle();
        // Without this, a page that doesn't scroll at all would pass the check below, with value
        // and maximum both 0.
        QVERIFY(area->verticalScrollBar()->value() > 0);
        const int top = card->mapTo(area->viewport(), QPoint(0, 0)).y();
        // A card close to the end can't reach the top when too little content follows it, so the
        // end of the scroll range is accepted too. An offset of 1 pixel passes anywhere, an offset
        // of 40 only with the bar at its maximum.
        QVERIFY2(std::abs(top) <= 1 ||
                     area->verticalScrollBar()->value() == area->verticalScrollBar()->maximum(),
                 qPrintable(QString::number(top)));
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// below it, where the full class is known.
QUORVEL_QTEST_SUITE(TestConnectorsView)
#include "test_connectors_view.moc"
