// The connector card and its sheets as the app runs them: the real model over the broker and the
// development core of a test bundle, on a data home of its own, with real widgets offscreen. A
// person's path: grant a connection, export its configuration, save a generated logo and see it
// on the tile, remove it, delete the connection. Runs from inside the bundle, signed as the
// desktop app.

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "app/connectors/ConnectionSetupChooser.h"
#include "app/connectors/ConnectorBox.h"
#include "app/connectors/ConnectorConfigurationView.h"
#include "app/connectors/ConnectorLogoEditor.h"
#include "app/connectors/ConnectorLogoView.h"
#include "app/connectors/ConnectorsView.h"
#include "app/model/AppModel.h"
#include "app/model/QuorvelCoreClientAdapter.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/Page.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/Questions.h"
#include "app/ui/tests/support/ScriptedFileDialogs.h"
#include "broker/CoreProcess.h"
#include "broker/tests/support/ClientProcess.h"
#include "core_client/XPCBrokerTransport.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;

namespace {

// The broker and the core answer in real time.
bool waitFor(const std::function<bool()>& condition)
{
    // Sixty seconds is a ceiling, not a delay: qWaitFor keeps the event loop running, so replies
    // get delivered, and returns as soon as the condition holds.
    return QTest::qWaitFor(condition, 60000);
}

// Runs a coroutine to its end from ordinary test code by spinning the event loop. The result sits
// in shared storage, so a task that outlasts the wait still has a valid place to write to after
// this function has returned.
template <typename T> std::optional<T> finish(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<std::optional<T>>();
    // The lambda captures nothing and takes everything as parameters. Parameters are moved into
    // the coroutine frame, whereas captures would live in the temporary closure, which is gone
    // before a suspended task resumes.
    [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
        into->emplace(co_await running);
    }(std::move(task), outcome);
    (void)waitFor([&] { return outcome->has_value(); });
    // Empty when the wait timed out, so callers test the optional before they look at the result
    // inside it.
    return *outcome;
}

// The variant for tasks without a value: true means the task ended within the wait, not that its
// work succeeded. Callers check the model's error message for that.
bool finish(QCoro::Task<void> task)
{
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<void> running, std::shared_ptr<bool> into) -> QCoro::Task<void> {
        co_await running;
        *into = true;
    }(std::move(task), done);
    return waitFor([&] { return *done; });
}

// Deliberately wider than it is high and larger than the stored logo, so the size check after
// saving shows that the picture was scaled in proportion.
QByteArray generatedPNG()
{
    QImage image(300, 200, QImage::Format_RGB32);
    image.fill(QColor(94, 106, 210));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

} // namespace

// Both tests share one session and one core, and Qt Test runs them in declaration order. The first
// expects to find exactly one connector after creating its own, so a test that leaves a connector
// behind must come after it, as the second one does.
class TestConnectorsEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    // Starts the core once for all tests and loads the first state, which the tests dereference
    // without a null check. A failure here makes Qt Test skip them.
    void initTestCase()
    {
        m_session = std::make_unique<quorvel::app::testing::BundledCoreModel>("connectors");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        m_platform = m_session->platform();
        QVERIFY(finish(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        // The model belongs to the session, so the borrowed pointer is cleared before the session
        // is destroyed.
        m_model = nullptr;
        m_session.reset();
    }

    void grantExportLogoAndDelete()
    {
        QVERIFY(finish(
            m_model->configureLinear(std::nullopt, QStringLiteral("Tracker"), std::nullopt)));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
        const auto& connectors = m_model->state()->connectors;
        QCOMPARE(connectors.size(), std::size_t(1));
        // Kept as a string of its own because the state may be replaced later, and a reference
        // into the old list must not be used after that.
        const QString connectorID = QString::fromStdString(connectors.front().id);
        // Looks the connector up in the present state at each call. The pointer is meant for
        // immediate use, and null means that the id is gone, which is how the end of the deletion
        // is recognised.
        const auto current = [&]() -> const quorvel::core_client::Connector* {
            for (const auto& connector : m_model->state()->connectors) {
                if (connector.id == connectorID.toStdString()) {
                    return &connector;
                }
            }
            return nullptr;
        };
        // The grant goes to the selected profile; the check after the click reads this same first
        // profile.
        m_model->setSelectedAccessProfileID(
            QString::fromStdString(m_model->state()->accessProfiles.front().id));

        // Answers are queued on this object before the action that opens a file dialog, so no real
        // dialog has to be driven.
        auto dialogs = std::make_shared<ui::testing::ScriptedFileDialogs>();
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_platform;
        context.fileDialogs = dialogs;
        // Declared after current(), so the window and the box in it are destroyed first and the
        // slot below, which captures current() by reference, cannot outlive it.
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        ConnectorBoxValues values;
        values.title = QStringLiteral("Tracker");
        values.connector = *current();
        values.showsTest = true;
        auto* box = new ConnectorBox(context, values, nullptr, {});
        layout->addWidget(box);
        window.show();
        // The card follows the installed state, as the page hands it on.
        connect(m_model, &AppModel::stateChanged, box, [&] {
            // After the deletion there is no connector to hand on, so the box keeps its last
            // values.
            if (const auto* connector = current()) {
                // Starts from the box's own values and replaces just the connector, which keeps
                // the title and the test option.
                ConnectorBoxValues next = box->values();
                next.connector = *connector;
                box->setValues(next);
            }
        });

        // Grant.
        QVERIFY(!box->accessSwitch()->isOn());
        box->accessSwitch()->click();
        QVERIFY(waitFor([&] { return box->accessSwitch()->isOn(); }));
        const auto& profile = m_model->state()->accessProfiles.front();
        // Counting, rather than searching, also catches an id that was granted twice.
        QVERIFY(std::count(profile.connectorIds.begin(), profile.connectorIds.end(),
                           connectorID.toStdString()) == 1);

        // Export the configuration exactly as the core wrote it.
        QTemporaryDir folder;
        const QString exportPath = folder.filePath("connector-configuration.json");
        dialogs->saveAnswers.push_back(exportPath);
        box->openConfiguration();
        // The lookup goes by object name and base type; the cast then proves that it is the
        // expected sheet and gives null otherwise.
        auto* sheet = dynamic_cast<ConnectorConfigurationView*>(
            window.findChild<QDialog*>("connectorConfiguration"));
        QVERIFY(sheet);
        // The text comes from the core after the sheet has opened, and the export below needs it.
        QVERIFY(waitFor([&] { return sheet->json().has_value(); }));
        QVERIFY(sheet->json()->contains("Tracker"));
        sheet->exportConfiguration();
        QVERIFY(waitFor([&] { return sheet->feedback().has_value(); }));
        QCOMPARE(*sheet->feedback(), QString("Exported."));
        QFile exported(exportPath);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        // Compares bytes, so an added line ending or a reformatted document would fail.
        QCOMPARE(exported.readAll(), sheet->json()->toUtf8());
        sheet->accept();

        // Save a generated logo and see it on the tile.
        const QString imagePath = folder.filePath("logo.png");
        QFile image(imagePath);
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(generatedPNG());
        // Closing flushes the data, so the editor reads a complete file when it opens the same
        // path.
        image.close();
        dialogs->openAnswers.push_back(imagePath);
        box->openLogoEditor();
        auto* editor =
            dynamic_cast<ConnectorLogoEditor*>(window.findChild<QDialog*>("connectorLogoEditor"));
        QVERIFY(editor);
        editor->chooseImage();
        // Saving has to wait until the chosen file has become PNG data in the editor.
        QVERIFY(waitFor([&] { return editor->png().has_value(); }));
        editor->save(ConnectorLogoEditor::LogoChange::save);
        QVERIFY(waitFor([&] { return current() && current()->logoId.has_value(); }));
        auto* tile = box->findChild<ConnectorLogoView*>("connectorLogo");
        QVERIFY(tile);
        // A second wait is needed because the logo id reaches the state first and the tile then
        // gets the picture separately.
        QVERIFY(waitFor([&] { return tile->content() == ConnectorLogoView::Content::savedLogo; }));
        const QImage shown =
            m_model->connectorLogos().value(QString::fromStdString(*current()->logoId));
        // 300 by 200 scaled to a width of 128 gives a height of 200 * 128 / 300 = 85.3, stored as
        // 85.
        QCOMPARE(shown.size(), QSize(128, 85));

        // Remove it: the tile falls back to the symbol.
        QVERIFY(waitFor([&] { return !window.findChild<QDialog*>("connectorLogoEditor"); }));
        box->openLogoEditor();
        QVERIFY(waitFor([&] { return window.findChild<QDialog*>("connectorLogoEditor"); }));
        editor =
            dynamic_cast<ConnectorLogoEditor*>(window.findChild<QDialog*>("connectorLogoEditor"));
        // The reopened editor must know the logo it is about to remove, which shows that the box
        // passed on the updated connector.
        QVERIFY(editor && editor->expectedLogoID().has_value());
        editor->save(ConnectorLogoEditor::LogoChange::remove);
        QVERIFY(waitFor([&] { return current() && !current()->logoId.has_value(); }));
        // No wait here: the symbol needs no picture from the core, so the tile has already changed
        // when the state has lost the id.
        QCOMPARE(tile->content(), ConnectorLogoView::Content::symbol);

        // Delete the connection.
        box->confirmDeletion();
        auto* confirmation = window.findChild<QMessageBox*>();
        // Checks the label of the confirming button before it is pressed, so the test answers the
        // deletion question and not some other message box.
        QCOMPARE(ui::testing::goAheadButton(confirmation)->text(), QStringLiteral("Delete"));
        QVERIFY(ui::testing::answer(confirmation, true));
        QVERIFY(waitFor([&] { return current() == nullptr; }));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    // A new local-program MCP connection made while Online is shown: once saved and in the
    // state, the page switches to Local apps with its card expanded at the top. The sheet here
    // stands in for the new MCP connection sheet and saves as it does: the connector, then the
    // profile's grant, then a refresh.
    void newStdioMCPConnectionIsRevealedInLocalApps()
    {
        const QString profileID =
            QString::fromStdString(m_model->state()->accessProfiles.front().id);
        m_model->setSelectedAccessProfileID(profileID);
        // These two are filled in by the sheet factory below and are declared before the view, so
        // the references it captures stay valid for the view's lifetime.
        std::function<void()> saved;
        std::optional<NewMCPConnection> item;
        ConnectorsView::Options options;
        // Keeps the item and the callback instead of building the real sheet, so the test decides
        // when the save is reported. The plain dialog gives the view something to hold and close.
        options.makeNewMCPSheet = [&](QWidget* parent, const ui::PageContext&,
                                      const NewMCPConnection& newItem,
                                      std::function<void()> onSaved) {
            item = newItem;
            saved = std::move(onSaved);
            return new QDialog(parent);
        };
        ui::PageContext context;
        context.model = m_model;
        context.navigate = [](ui::AppDestination) {};
        context.platform = m_platform;
        ConnectorsView view(context, std::move(options));
        view.resize(900, 500);
        view.show();

        view.addConnection();
        QVERIFY(view.chooser());
        view.chooser()->option(ConnectionSetupChoice::mcp)->click();
        QVERIFY(item && view.newMCPSheet());
        // The item records the category shown when the sheet was opened. The saved connection ends
        // up in the other one, which is what forces the switch checked below.
        QCOMPARE(item->category, QString("online"));
        QVERIFY(item->id.startsWith("mcp-"));

        using Object = quorvel::core_client::JSONValue::Object;
        using Array = quorvel::core_client::JSONValue::Array;
        // Reuses the id that the page handed out, because the page finds the saved connection by
        // that id. The category is sent as null, so Local apps is not something the request asks
        // for.
        const Object parameters{
            {"connectorId", item->id.toStdString()},
            {"name", "Local files"},
            {"connection",
             Object{{"transport", "stdio"}, {"command", "/usr/bin/env"}, {"args", Array{}}}},
            {"authType", "none"},
            {"displayCategory", nullptr}};
        // The result has two layers: the optional is empty on a timeout, and hasValue() tells
        // whether the core's answer was a success.
        auto configured = finish(m_model->perform<quorvel::core_client::JSONValue>(
            quorvel::core_client::CoreMethod::connectorConfigureMcp, parameters));
        QVERIFY(configured && configured->hasValue());
        auto granted = finish(m_model->perform<quorvel::core_client::JSONValue>(
            quorvel::core_client::CoreMethod::profileGrantConnector,
            Object{{"profileId", item->profileID.toStdString()},
                   {"connectorId", item->id.toStdString()}}));
        QVERIFY(granted && granted->hasValue());
        // Brings the connector into the state before the save is reported, so the page can reveal
        // it at once instead of waiting for it to arrive.
        QVERIFY(finish(m_model->refresh()));
        saved();

        QVERIFY(!view.newMCPSheet());
        QCOMPARE(view.viewModel().category(), ConnectorCategory::localApps);
        auto* card = dynamic_cast<ConnectorBox*>(view.card(item->id));
        QVERIFY(card);
        QVERIFY(card->isExpanded());
        QScrollArea* area = view.page()->scrollArea();
        QVERIFY(waitFor([&] {
            // Accepts the card's top within one pixel of the viewport's top. If too little content
            // follows the card to scroll it that far, the bar stops at its maximum, which counts
            // as well.
            return std::abs(card->mapTo(area->viewport(), QPoint(0, 0)).y()) <= 1 ||
                   area->verticalScrollBar()->value() == area->verticalScrollBar()->maximum();
        }));
    }

private:
    std::shared_ptr<platform::testing::RecordingPlatformServices> m_platform;
    std::unique_ptr<quorvel::app::testing::BundledCoreModel> m_session;
    // Borrowed from m_session; valid from initTestCase() until cleanupTestCase() clears it.
    AppModel* m_model = nullptr;
};

QUORVEL_QTEST_SUITE(TestConnectorsEndToEnd)
#include "test_connectors_end_to_end.moc"
