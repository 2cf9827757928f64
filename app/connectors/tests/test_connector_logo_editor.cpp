/*
 * Drives the sheet on which a person picks, saves or removes the logo of a connector, with
 * scripted core answers and a file dialog that replies from a queue. Each test builds an Editor,
 * which holds a harness, a temporary folder and a visible sheet for the connector "crm". The test
 * clicks or types, lets the harness settle, and then reads the sheet's getters, its labels and the
 * recorded exchange with the core. Answers have to be scripted or held before the click that
 * causes the call.
 */
#include "app/connectors/ConnectorLogoEditor.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"

using namespace quorvel::app;
using namespace quorvel::app::connectors;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using testing::ActionHarness;
using testing::StateFixture;
using ui::testing::PageHarness;

namespace {

// The buffer writes straight into the byte array, so the encoded image is complete in it when
// save() returns.
QByteArray encodedImage(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngOf(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return encodedImage(image, "png");
}

// Puts the reply together as text. Base64 needs no escaping in JSON, but the id is inserted as it
// is and must not contain quotes or backslashes.
JSONValue logoReply(const char* id, const QByteArray& png)
{
    return ActionHarness::json(
        (QByteArray("{\"id\":\"") + id + "\",\"pngBase64\":\"" + png.toBase64() + "\"}")
            .constData());
}

// The sheet is declared last so that it is destroyed first, while the harness, whose model and
// window it was built with, still exists.
struct Editor
{
    PageHarness harness;
    QTemporaryDir dir;
    std::unique_ptr<ConnectorLogoEditor> sheet;

    // The sheet opens having seen "logo-1", which is the expected_logo_id that the tests look for
    // in a save request.
    explicit Editor(std::optional<std::string> logoID = "logo-1")
    {
        StateFixture fixture;
        // The ampersand in the name lets the title check show that it reaches the label unchanged.
        fixture.connectors = {{"crm", logoID, "native", "acme-crm", {}, "Acme & Co"}};
        harness.installState(fixture);
        sheet = std::make_unique<ConnectorLogoEditor>(
            harness.context(), harness.model().state()->connectors.front(), harness.window());
        // The tests ask isVisible() of labels and buttons, which is false for every child of a
        // sheet that was not shown.
        sheet->show();
    }
    QPushButton* button(const char* name) { return sheet->findChild<QPushButton*>(name); }
    QLineEdit* address() { return sheet->findChild<QLineEdit*>("logoURL"); }
    // Gives an empty string for a hidden label as well as an absent one, so comparing with a text
    // also proves that the person can see it.
    QString label(const char* name)
    {
        auto* found = sheet->findChild<QLabel*>(name);
        return found && found->isVisible() ? found->text() : QString();
    }
    // The file is closed when the function returns, so its bytes are written out before the path
    // is used.
    QString file(const char* name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return path;
    }
    // Plays a whole choice from the dialog to the imported image. The path is queued before the
    // click, because the dialog takes its answer from that queue.
    void choose(const QString& path)
    {
        harness.fileDialogs->openAnswers.push_back(path);
        harness.click(button("chooseLogo"));
        // Lets the dialog's answer reach the sheet and start the import. Otherwise the wait below
        // could find an idle pool and return before there was anything to wait for.
        harness.settle();
        // The import runs on a worker thread; its answer is delivered once it is done.
        QThreadPool::globalInstance()->waitForDone();
        harness.settle();
    }
};

} // namespace

class TestConnectorLogoEditor final : public QObject
{
    Q_OBJECT

private slots:
    void fileAndAddressExcludeEachOther()
    {
        Editor editor;
        QCOMPARE(editor.sheet->findChild<QLabel*>("logoEditorTitle")->text(),
                 QString("Logo for Acme & Co"));
        QVERIFY(!editor.button("saveLogo")->isEnabled());
        // Blanks alone do not count as an address, so there is still nothing to save.
        editor.harness.type(editor.address(), "   ");
        QVERIFY(!editor.button("saveLogo")->isEnabled());

        editor.choose(editor.file("big.png", pngOf(512, 256, Qt::red)));
        QVERIFY2(editor.sheet->png(), qPrintable(editor.sheet->error().value_or("no error")));
        // The longer side is brought down to 128: 512 × 256 is divided by 4 and gives 128 × 64.
        QCOMPARE(QImage::fromData(*editor.sheet->png()).size(), QSize(128, 64));
        // The field held three blanks before; choosing a file empties it, so that only one source
        // is set.
        QCOMPARE(editor.address()->text(), QString());
        QCOMPARE(editor.sheet->url(), QString());
        QVERIFY(editor.button("saveLogo")->isEnabled());
        QCOMPARE(editor.harness.fileDialogs->openRequests.size(), std::size_t(1));

        // A single letter is enough to drop the chosen image. Saving stays possible, since the
        // sheet asks only for a non-blank address here, not for a well-formed one.
        editor.harness.type(editor.address(), "h");
        QVERIFY(!editor.sheet->png());
        QVERIFY(editor.button("saveLogo")->isEnabled());
    }

    // Takes one good choice and then tries three that bring no image: a refused format, a file
    // that is not there and a cancelled dialog. After each the first image must be unchanged.
    void refusedOrCancelledChoiceKeepsThePreviousOne()
    {
        Editor editor;
        editor.choose(editor.file("logo.png", pngOf(40, 40, Qt::red)));
        const QByteArray kept = *editor.sheet->png();

        // The length is given because the bytes contain zeros, at which a plain C string would
        // end.
        editor.choose(editor.file("logo.gif", QByteArray("GIF89a\x01\x00\x01\x00", 10)));
        QCOMPARE(editor.label("logoError"),
                 QString("Choose a PNG or JPEG up to 2 MiB and 4096 × 4096 pixels."));
        QCOMPARE(*editor.sheet->png(), kept);
        QVERIFY(!editor.sheet->isBusy());

        editor.choose(editor.dir.filePath("missing.png"));
        // The text depends on the system's reason, so the test asks only that some error is
        // visible.
        QVERIFY(!editor.label("logoError").isEmpty());
        QCOMPARE(*editor.sheet->png(), kept);

        // No path was queued for this click, which is how the dialog stands for a cancelled
        // choice.
        editor.harness.click(editor.button("chooseLogo")); // cancelled
        editor.harness.settle();
        QCOMPARE(*editor.sheet->png(), kept);
        QVERIFY(!editor.sheet->isBusy());
    }

    // The request must carry the image as the sheet holds it after the import, not the bytes of
    // the chosen file, together with the id of the logo the person was looking at.
    void savesTheChosenImageAgainstTheSeenLogo()
    {
        Editor editor;
        editor.choose(editor.file("logo.png", pngOf(40, 40, Qt::red)));
        const QByteArray png = *editor.sheet->png();
        editor.harness.click(editor.button("saveLogo"));
        editor.harness.settle();
        const QString expected = ActionHarness::expected(
            CoreMethod::connectorLogoSet,
            ("{\"connector_id\":\"crm\",\"expected_logo_id\":\"logo-1\",\"png_base64\":\"" +
             png.toBase64() + "\"}")
                .constData());
        QVERIFY(editor.harness.actions.exchange().contains(expected));
        QCOMPARE(editor.sheet->result(), int(QDialog::Accepted));
    }

    // One row saves and one removes. The address row has blanks and a line break around the text
    // that must not reach the request; the remove row has an address typed in, and its request
    // must carry no url.
    void savesATrimmedAddressOrRemoves_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("removing");
        QTest::addColumn<QString>("params");
        QTest::newRow("address") << "  https://example.com/logo.png \n"
                                 << false
                                 << "{\"connector_id\":\"crm\",\"expected_logo_id\":\"logo-1\","
                                    "\"url\":\"https://example.com/logo.png\"}";
        QTest::newRow("remove ignores the address")
            << "https://example.com/logo.png" << true
            << R"({"connector_id":"crm","expected_logo_id":"logo-1","remove":true})";
    }

    void savesATrimmedAddressOrRemoves()
    {
        QFETCH(QString, typed);
        QFETCH(bool, removing);
        QFETCH(QString, params);
        Editor editor;
        editor.address()->setText(typed);
        editor.harness.click(editor.button(removing ? "removeLogo" : "saveLogo"));
        editor.harness.settle();
        // (The tile of the sheet asks for the saved logo by itself.)
        QVERIFY(editor.harness.actions.exchange().contains(
            ActionHarness::expected(CoreMethod::connectorLogoSet, params.toUtf8().constData())));
        QCOMPARE(editor.sheet->result(), int(QDialog::Accepted));
    }

    // Follows a conflict to its end: the save is refused, the reload fetches "logo-2", and the
    // second save succeeds against that id. The typed address has to survive every step.
    void failedSaveKeepsTheChoiceAndOffersTheReload()
    {
        Editor editor;
        // The answers are used in order: the first save meets the conflict, the second gets null,
        // which counts as success.
        editor.harness.actions.script(
            CoreMethod::connectorLogoSet,
            {ActionHarness::failure("logo_conflict", "The logo changed meanwhile."),
             JSONValue(nullptr)});
        const QByteArray saved = pngOf(20, 20, Qt::blue);
        editor.harness.actions.script(CoreMethod::connectorLogoGet, {logoReply("logo-2", saved)});
        editor.harness.type(editor.address(), "https://example.com/new.png");
        QVERIFY(!editor.button("reloadLogo")->isVisible());

        editor.harness.click(editor.button("saveLogo"));
        editor.harness.settle();
        // A failed save shows the error code before the message; a failed reload, in a later test,
        // shows the message alone.
        QCOMPARE(editor.label("logoError"), QString("logo_conflict: The logo changed meanwhile."));
        QVERIFY(editor.sheet->needsReconcile());
        QVERIFY(editor.button("reloadLogo")->isVisible());
        QCOMPARE(editor.sheet->url(), QString("https://example.com/new.png"));
        QVERIFY(editor.sheet->isVisible());

        editor.harness.click(editor.button("reloadLogo"));
        editor.harness.settle();
        QCOMPARE(editor.label("logoError"),
                 QString("Saved logo reloaded. Your selection is preserved; Save logo will "
                         "replace it."));
        // The reload moves the expected id forward. Had it stayed at "logo-1", the next save would
        // again name a logo that is no longer the current one.
        QCOMPARE(editor.sheet->expectedLogoID(), std::optional<QString>("logo-2"));
        QCOMPARE(editor.sheet->savedPNG(), std::optional<QByteArray>(saved));
        QVERIFY(editor.sheet->findChild<QLabel*>("savedLogo")->isVisible());
        QVERIFY(!editor.button("reloadLogo")->isVisible());
        QCOMPARE(editor.sheet->url(), QString("https://example.com/new.png"));
        // Typing in the address does not decode the saved logo again.
        const qint64 picture = editor.sheet->findChild<QLabel*>("savedLogo")->pixmap().cacheKey();
        // Typing makes the sheet update itself. A picture decoded anew would have another
        // cacheKey() even with the same pixels, so an equal key proves that the old one was kept.
        editor.harness.type(editor.address(), "https://example.com/new.png");
        QCOMPARE(editor.sheet->findChild<QLabel*>("savedLogo")->pixmap().cacheKey(), picture);

        editor.harness.click(editor.button("saveLogo"));
        editor.harness.settle();
        const QStringList exchange = editor.harness.actions.exchange();
        QVERIFY(exchange.contains(
            ActionHarness::expected(CoreMethod::connectorLogoGet, R"({"connectorId":"crm"})")));
        QVERIFY(exchange.contains(ActionHarness::expected(
            CoreMethod::connectorLogoSet, "{\"connector_id\":\"crm\",\"expected_logo_id\":\"logo-"
                                          "2\",\"url\":\"https://example.com/new.png\"}")));
        QCOMPARE(editor.sheet->result(), int(QDialog::Accepted));
    }

    // A null reply to the reload means that no logo is saved. The expected id then becomes empty,
    // and the remove button goes because there is nothing left to remove.
    void reloadWithoutLogoHidesRemove()
    {
        Editor editor;
        editor.harness.actions.script(CoreMethod::connectorLogoSet,
                                      {ActionHarness::failure("logo_conflict", "Changed.")});
        editor.harness.actions.script(CoreMethod::connectorLogoGet, {JSONValue(nullptr)});
        QVERIFY(editor.button("removeLogo")->isVisible());
        editor.harness.click(editor.button("removeLogo"));
        editor.harness.settle();
        QVERIFY(editor.button("reloadLogo")->isVisible());
        editor.harness.click(editor.button("reloadLogo"));
        editor.harness.settle();
        QCOMPARE(editor.label("logoError"),
                 QString("No logo is currently saved. Your selection is preserved."));
        QVERIFY(!editor.sheet->expectedLogoID());
        QVERIFY(!editor.button("removeLogo")->isVisible());
        QVERIFY(!editor.sheet->findChild<QLabel*>("savedLogo")->isVisible());
    }

    // When the reload fails too, the sheet has learnt nothing new: it still needs to reconcile and
    // keeps "logo-1" as the expected id.
    void failedReloadKeepsTheReloadButton()
    {
        Editor editor;
        editor.harness.actions.script(CoreMethod::connectorLogoSet,
                                      {ActionHarness::failure("logo_conflict", "Changed.")});
        editor.harness.actions.script(CoreMethod::connectorLogoGet,
                                      {ActionHarness::failure("core_unavailable", "No core.")});
        editor.harness.click(editor.button("removeLogo"));
        editor.harness.settle();
        editor.harness.click(editor.button("reloadLogo"));
        editor.harness.settle();
        QCOMPARE(editor.label("logoError"), QString("No core."));
        QVERIFY(editor.sheet->needsReconcile());
        QCOMPARE(editor.sheet->expectedLogoID(), std::optional<QString>("logo-1"));
    }

    void reloadedLogoThatIsNotAnImageIsNotShown()
    {
        Editor editor;
        editor.harness.actions.script(CoreMethod::connectorLogoSet,
                                      {ActionHarness::failure("logo_conflict", "Changed.")});
        // A valid PNG, but 5000 pixels wide where 4096 is the limit. The id "logo-3" is taken over
        // all the same, so that a later save can replace this logo.
        editor.harness.actions.script(CoreMethod::connectorLogoGet,
                                      {logoReply("logo-3", pngOf(5000, 1, Qt::red))});
        editor.harness.click(editor.button("removeLogo"));
        editor.harness.settle();
        editor.harness.click(editor.button("reloadLogo"));
        editor.harness.settle();
        QCOMPARE(editor.sheet->expectedLogoID(), std::optional<QString>("logo-3"));
        // Wider than the import allows: kept as the saved bytes, never decoded for display.
        QVERIFY(editor.sheet->savedPNG());
        QVERIFY(!editor.sheet->findChild<QLabel*>("savedLogo")->isVisible());
    }

    // Holding the answer keeps the save under way for as long as the test needs, so the busy state
    // can be looked at without racing against the reply.
    void busySheetIsInertAndStaysOpen()
    {
        Editor editor;
        editor.harness.actions.hold(CoreMethod::connectorLogoSet);
        editor.harness.type(editor.address(), "https://example.com/logo.png");
        editor.harness.click(editor.button("saveLogo"));
        editor.harness.settle();
        QVERIFY(editor.sheet->isBusy());
        QVERIFY(!editor.button("saveLogo")->isEnabled());
        QVERIFY(!editor.address()->isEnabled());
        // Both ways out are tried: reject(), which would normally hide a dialog, and close(),
        // which returns false when the sheet refuses the close event.
        editor.sheet->reject();
        QVERIFY(!editor.sheet->close());
        QVERIFY(editor.sheet->isVisible());

        // Answers the first held call. Only now does the sheet stop being busy and end as
        // accepted.
        editor.harness.actions.client().answerHeld(0, JSONValue(nullptr));
        editor.harness.settle();
        QVERIFY(!editor.sheet->isBusy());
        QCOMPARE(editor.sheet->result(), int(QDialog::Accepted));
    }
};

QUORVEL_QTEST_SUITE(TestConnectorLogoEditor)
#include "test_connector_logo_editor.moc"
