/*
 * Checks how AppModel fetches, caches, prunes and replaces connector logos, with ActionHarness
 * playing the core. A test puts a state into stateJSON, installs it, scripts or holds replies by
 * method, then runs a model action and compares the request lines in exchange(). The image cache
 * is keyed by logo id, and an image stays in it as long as a connector in the installed state
 * names that id. Loads leave the status and error texts alone, while saves report through them.
 * Replies must be scripted or held before the action that consumes them.
 */
#include "app/model/AppModel.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/model/tests/support/AppModelProbe.h"
#include "app/tests/support/QtTestSuites.h"

#include <QBuffer>
#include <QTest>

#include <optional>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::AppModelProbe;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

// Width and height differ, so the QSize(3, 2) check on the loaded image would notice swapped
// sides. QBuffer writes straight into bytes, which is complete once save() returns.
QByteArray pngBytes()
{
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

std::string pngBase64()
{
    return pngBytes().toBase64().toStdString();
}

// Connectors "c1" and "c2" naming the given logos (none for an empty text).
JSONValue stateWithLogos(const char* first, const char* second, std::string marker = "state")
{
    StateFixture fixture;
    // The marker comes back through h.marker(), which lets a test tell a re-fetched state from the
    // one installed first.
    fixture.marker = std::move(marker);
    auto logo = [](const char* id) {
        return *id ? std::optional<std::string>(id) : std::optional<std::string>();
    };
    fixture.connectors = {{"c1", logo(first), "native", "linear-graphql", {}},
                          {"c2", logo(second), "native", "linear-graphql", {}}};
    return fixture.json();
}

// The picture's field name is a parameter because the model accepts two spellings, png_base64 and
// pngBase64; loadKeepsTheImage passes the second in one row.
JSONValue logoAnswer(const std::string& id, const std::string& base64,
                     const char* key = "png_base64")
{
    return JSONValue(JSONValue::Object{{"id", JSONValue(id)}, {key, JSONValue(base64)}});
}

QString logoRequest(const char* connectorID)
{
    return ActionHarness::line(
        M::connectorLogoGet, JSONValue(JSONValue::Object{{"connectorId", JSONValue(connectorID)}}));
}

} // namespace

class ConnectorLogosTest final : public QObject
{
    Q_OBJECT

private slots:
    void loadKeepsTheImage_data()
    {
        QTest::addColumn<QString>("connectorID");
        QTest::addColumn<QString>("key");
        QTest::newRow("snake_case answer") << "c1"
                                           << "png_base64";
        QTest::newRow("camelCase answer") << "c1"
                                          << "pngBase64";
        // The installed state has no c9, yet the image is kept: what counts is that c1 names
        // logo-1, not which connector the request was made for.
        QTest::newRow("another connector names the logo") << "c9"
                                                          << "png_base64";
    }

    void loadKeepsTheImage()
    {
        QFETCH(QString, connectorID);
        QFETCH(QString, key);
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "");
        h.installState();
        // An error text set beforehand shows that a load neither clears nor replaces it; a check
        // against an empty text would miss the clearing.
        h.model->setErrorMessage(QStringLiteral("earlier"));
        const std::string keyText = key.toStdString();
        h.script(M::connectorLogoGet, {logoAnswer("logo-1", pngBase64(), keyText.c_str())});
        // run() yields true when the load has ended by the time it returns; the tests with held
        // replies rely on false for one still suspended.
        QVERIFY(h.run(h.model->loadConnectorLogo(connectorID, "logo-1")));
        const std::string id = connectorID.toStdString();
        QCOMPARE(h.exchange(), QStringList{logoRequest(id.c_str())});
        QVERIFY(h.model->connectorLogos().contains(QStringLiteral("logo-1")));
        QCOMPARE(h.model->connectorLogos().value(QStringLiteral("logo-1")).size(), QSize(3, 2));
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QVERIFY(h.model->statusMessage().isNull());
        QVERIFY(!h.model->isBusy());

        // Cached: nothing is sent again.
        QVERIFY(h.run(h.model->loadConnectorLogo(connectorID, "logo-1")));
        QCOMPARE(h.exchange().size(), 1);
    }

    void droppedAnswersAreSilent_data()
    {
        QTest::addColumn<JSONValue>("answer");
        QTest::addColumn<bool>("fails");
        std::string broken = pngBase64();
        // Offset 8 lies between two four-character groups, so everything but the line break is
        // still valid base64. A decoder that skips foreign characters, as QByteArray::fromBase64
        // does by default, would accept this text; the model has to decode strictly.
        broken.insert(8, "\n");
        QTest::newRow("null: no logo") << JSONValue(nullptr) << false;
        QTest::newRow("another logo id") << logoAnswer("logo-2", pngBase64()) << false;
        QTest::newRow("base64 with a line break") << logoAnswer("logo-1", broken) << false;
        QTest::newRow("base64 after a blank") << logoAnswer("logo-1", " " + pngBase64()) << false;
        QTest::newRow("bytes that are no image")
            << logoAnswer("logo-1", QByteArray("not an image").toBase64().toStdString()) << false;
        QTest::newRow("no picture field")
            << JSONValue(JSONValue::Object{{"id", JSONValue("logo-1")}}) << false;
        QTest::newRow("the request fails") << JSONValue(nullptr) << true;
    }

    void droppedAnswersAreSilent()
    {
        QFETCH(JSONValue, answer);
        QFETCH(bool, fails);
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "");
        h.installState();
        h.model->setErrorMessage(QStringLiteral("earlier"));
        h.script(M::connectorLogoGet,
                 {fails ? ActionHarness::failure("connector_not_found", "Gone.")
                        : ActionHarness::Reply(answer)});
        bool logosChanged = false;
        connect(h.model.get(), &AppModel::connectorLogosChanged, this,
                [&] { logosChanged = true; });
        QVERIFY(h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        QVERIFY(h.model->connectorLogos().isEmpty());
        QVERIFY(!logosChanged);
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        QVERIFY(h.model->statusMessage().isNull());
        QVERIFY(!h.model->isBusy());

        // Nothing was cached and nothing is still loading: a later view asks again.
        h.script(M::connectorLogoGet, {logoAnswer("logo-1", pngBase64())});
        QVERIFY(h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        // Two equal lines prove the second request: had the first outcome been remembered, or its
        // logo id still been marked as loading, the list would end after one.
        QCOMPARE(h.exchange(), (QStringList{logoRequest("c1"), logoRequest("c1")}));
        QVERIFY(h.model->connectorLogos().contains(QStringLiteral("logo-1")));
    }

    void viewsShowingOneLogoCauseOneFetch()
    {
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "logo-1");
        h.installState();
        h.hold(M::connectorLogoGet);
        // The held reply leaves this load suspended, which makes run() false. The two later calls
        // end at once without sending, and since c2 is among them, the in-flight check goes by
        // logo id and not by connector.
        QVERIFY(!h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        QVERIFY(h.model->isBusy()); // a logo fetch holds the lock like any action
        QVERIFY(h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        QVERIFY(h.run(h.model->loadConnectorLogo("c2", "logo-1")));
        QCOMPARE(h.exchange(), QStringList{logoRequest("c1")});
        h.client().answerHeld(0, logoAnswer("logo-1", pngBase64()));
        quorvel::app::platform::testing::settle();
        QVERIFY(h.model->connectorLogos().contains(QStringLiteral("logo-1")));
        QVERIFY(!h.model->isBusy());
    }

    void viewWaitingInLineReturnsAtOnce()
    {
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "");
        h.installState();
        h.hold(M::connectorRemove);
        h.run(h.model->removeConnector("c9")); // holds the lock
        // This load has to queue for the lock, because the removal's reply is held. The next load
        // of logo-1 must not queue behind it: the id counts as loading from the moment the first
        // one starts waiting, before a request is out.
        QVERIFY(!h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        QVERIFY(h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        // Scripted before the removal is answered, because the queued load sends its request as
        // soon as the lock is free, within settle().
        h.script(M::connectorLogoGet, {logoAnswer("logo-1", pngBase64())});
        h.client().answerHeld(0, JSONValue(nullptr));
        quorvel::app::platform::testing::settle();
        // The order matters: the removal re-fetches the state while it still has the lock, and the
        // waiting load sends after that.
        QCOMPARE(
            h.exchange(),
            (QStringList{ActionHarness::expected(M::connectorRemove, R"({"connectorId":"c9"})"),
                         ActionHarness::expected(M::coreStateGet, "{}"), logoRequest("c1")}));
        QVERIFY(h.model->connectorLogos().contains(QStringLiteral("logo-1")));
    }

    // The keep-or-drop decision is made when the answer arrives, against the state installed then.
    // Here logo-1 was named when the request went out and is named by no connector when it is
    // answered, so a valid picture is thrown away.
    void logoNoLongerNamedWhenAnsweredIsNotKept()
    {
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "");
        h.installState();
        h.hold(M::connectorLogoGet);
        QVERIFY(!h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        // An install without the lock (as the reconnection loop makes) removes the connector.
        h.stateJSON = stateWithLogos("", "", "after");
        QVERIFY(h.run(AppModelProbe::refetchState(*h.model)));
        QCOMPARE(h.marker(), QStringLiteral("after"));
        h.client().answerHeld(0, logoAnswer("logo-1", pngBase64()));
        quorvel::app::platform::testing::settle();
        QVERIFY(h.model->connectorLogos().isEmpty());
    }

    void installPrunesLogosNoConnectorNames()
    {
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "logo-2");
        h.installState();
        h.script(M::connectorLogoGet,
                 {logoAnswer("logo-1", pngBase64()), logoAnswer("logo-2", pngBase64())});
        QVERIFY(h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        QVERIFY(h.run(h.model->loadConnectorLogo("c2", "logo-2")));
        QCOMPARE(h.model->connectorLogos().size(), 2);
        h.stateJSON = stateWithLogos("", "logo-2", "after");
        h.run(h.model->refresh());
        QCOMPARE(h.model->connectorLogos().keys(), QList<QString>{QStringLiteral("logo-2")});
    }

    // The installed state names logo-1 in every row, but the first row passes no expected id and
    // must send null: the model forwards what the caller saw instead of filling in its own
    // knowledge. The blank before the address must survive too, so nothing is trimmed on the way.
    // A null QString in the table stands for an argument left out. In JSON, \/ and / are the same
    // character.
    void saveSendsExactlyWhatIsGiven_data()
    {
        QTest::addColumn<QString>("expectedLogoID");
        QTest::addColumn<bool>("withPNG");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("remove");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("status");
        const QString png = QString::fromStdString(pngBase64());
        QTest::newRow("a new PNG, no logo seen")
            << QString() << true << QString() << false
            << QStringLiteral(
                   "{\"connector_id\":\"c1\",\"expected_logo_id\":null,\"png_base64\":\"") +
                   png + QStringLiteral("\"}")
            << "Logo saved.";
        QTest::newRow("an address replaces the logo")
            << "logo-1" << false << " https://logos.example.test/a.png" << false
            << R"({"connector_id":"c1","expected_logo_id":"logo-1",
                  "url":" https:\/\/logos.example.test\/a.png"})"
            << "Logo saved.";
        QTest::newRow("removal")
            << "logo-1" << false << QString() << true
            << R"({"connector_id":"c1","expected_logo_id":"logo-1","remove":true})"
            << "Logo removed.";
    }

    void saveSendsExactlyWhatIsGiven()
    {
        QFETCH(QString, expectedLogoID);
        QFETCH(bool, withPNG);
        QFETCH(QString, url);
        QFETCH(bool, remove);
        QFETCH(QString, params);
        QFETCH(QString, status);
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "");
        h.installState();
        // Swapped after the install, so the re-fetch that follows a successful save receives
        // another state, and the marker "after" proves that it was installed.
        h.stateJSON = stateWithLogos("logo-3", "", "after");
        // Starts as true so that the check fails if the signal never comes. The slot reads
        // isBusy() at the moment the text changes: the lock must be released before the status is
        // shown.
        bool busyWhenStatusShown = true;
        connect(h.model.get(), &AppModel::statusMessageChanged, this,
                [&] { busyWhenStatusShown = h.model->isBusy(); });
        const auto result = h.run(h.model->setConnectorLogo(
            "c1", expectedLogoID.isNull() ? std::nullopt : std::optional<QString>(expectedLogoID),
            withPNG ? std::optional<QByteArray>(pngBytes()) : std::nullopt,
            url.isNull() ? std::nullopt : std::optional<QString>(url), remove));
        QCOMPARE(result, std::optional<bool>(true));
        const QByteArray paramsText = params.toUtf8();
        QCOMPARE(h.exchange(),
                 (QStringList{ActionHarness::expected(M::connectorLogoSet, paramsText.constData()),
                              ActionHarness::expected(M::coreStateGet, "{}")}));
        QCOMPARE(h.model->statusMessage(), status);
        QVERIFY(!busyWhenStatusShown);
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.marker(), QStringLiteral("after"));
    }

    void saveFailures_data()
    {
        QTest::addColumn<bool>("callFails");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("the core refuses")
            << true << false << 1 << QString() << "connector_logo_conflict: Logo changed.";
        // The save was accepted, so the result is true and the status says so, even though the
        // re-fetch adds an error: both texts are set at once. The two calls are the save and the
        // state request, against one when the core refuses, after which no state is fetched.
        QTest::newRow("accepted, re-fetch fails") << false << true << 2 << "Logo saved."
                                                  << "core_broker_unavailable: down";
    }

    void saveFailures()
    {
        QFETCH(bool, callFails);
        QFETCH(bool, accepted);
        QFETCH(int, calls);
        QFETCH(QString, status);
        QFETCH(QString, error);
        ActionHarness h;
        h.installState();
        if (callFails) {
            h.script(M::connectorLogoSet,
                     {ActionHarness::failure("connector_logo_conflict", "Logo changed.")});
        } else {
            h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        }
        const auto result =
            h.run(h.model->setConnectorLogo("c1", std::nullopt, pngBytes(), std::nullopt, false));
        QCOMPARE(result, std::optional<bool>(accepted));
        QCOMPARE(h.exchange().size(), calls);
        QCOMPARE(h.model->statusMessage(), status);
        QCOMPARE(h.model->errorMessage(), error);
        QVERIFY(!h.model->isBusy());
    }

    void removalPrunesTheOldImage()
    {
        ActionHarness h;
        h.stateJSON = stateWithLogos("logo-1", "logo-2");
        h.installState();
        h.script(M::connectorLogoGet,
                 {logoAnswer("logo-1", pngBase64()), logoAnswer("logo-2", pngBase64())});
        QVERIFY(h.run(h.model->loadConnectorLogo("c1", "logo-1")));
        QVERIFY(h.run(h.model->loadConnectorLogo("c2", "logo-2")));
        // Set before the call because the re-fetch inside it reads this state: logo-1 is no longer
        // named there, while logo-2 still is and must survive.
        h.stateJSON = stateWithLogos("", "logo-2", "after");
        QCOMPARE(h.run(h.model->setConnectorLogo("c1", QStringLiteral("logo-1"), std::nullopt,
                                                 std::nullopt, true)),
                 std::optional<bool>(true));
        QCOMPARE(h.model->connectorLogos().keys(), QList<QString>{QStringLiteral("logo-2")});
    }
};

QUORVEL_QTEST_GUILESS_SUITE(ConnectorLogosTest)
#include "test_connector_logos.moc"
