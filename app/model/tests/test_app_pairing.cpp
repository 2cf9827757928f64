/*
 * Follows a pairing link from raw text to a pending request in the model. A link is first matched
 * against the declared schemes; one that passes goes to the core as pairingBegin, and a reply that
 * decodes closes onboarding, becomes the pending request and activates the platform, in that
 * order. A failure keeps the earlier request and shows error text instead. The tests script or
 * hold the core's replies through ActionHarness, so exact traffic, signal order and messages can
 * be compared. Tables of rows cover the two URL checks, isPairingUrl and safeCallbackUrl, which
 * treat letter case differently.
 */
#include "app/model/AppModel.h"

#include "app/model/ExternalLinks.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

#include <string>
#include <vector>

using namespace quorvel::app;
using quorvel::app::testing::ActionHarness;
using quorvel::core_client::CoreMethod;
using quorvel::core_client::JSONValue;
using M = CoreMethod;

namespace {

const char* const pairingLink =
    "quorvel://pair?client_name=Notes&code=ABCD1234&callback=x-notes%3A%2F%2Fpaired";

// Gives a reply with all four fields that decoding needs; one holding just id and clientName fails
// as a decoding error below. Tests vary the id to tell which reply the model kept.
ActionHarness::Reply requestReply(const char* id, const char* clientName = "Notes")
{
    return JSONValue(JSONValue::Object{{"id", JSONValue(id)},
                                       {"clientName", JSONValue(clientName)},
                                       {"verification", JSONValue("ABCD1234")},
                                       {"expiresAt", JSONValue("2026-12-14T21:00:00.000Z")}});
}

// Renders the expected call the same way the harness renders recorded ones, so one string
// comparison covers both the method and its params.
QString pairingBeginLine(const QString& url)
{
    return ActionHarness::line(M::pairingBegin,
                               JSONValue(JSONValue::Object{{"url", JSONValue(url.toStdString())}}));
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus "_data". Every test
// that needs a model builds its own harness, so nothing carries over between rows. Q_OBJECT in a
// .cpp file is why the .moc file has to be included at the end.
class AppPairingTest final : public QObject
{
    Q_OBJECT

private slots:
    void acceptsOnlyDeclaredSchemes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("schemes");
        QTest::addColumn<bool>("accepted");
        const QStringList ours{QStringLiteral("quorvel")};
        QTest::newRow("declared scheme") << QString::fromUtf8(pairingLink) << ours << true;
        QTest::newRow("second declared scheme") << QStringLiteral("quorvel-dev:pair?code=1")
                                                << QStringList{"quorvel", "quorvel-dev"} << true;
        // Case is folded on neither side. QUrl lower-cases the scheme while parsing, so a check on
        // QUrl::scheme() alone would accept this row; the original text has to be compared.
        QTest::newRow("capitalised scheme") << QStringLiteral("Quorvel://pair") << ours << false;
        QTest::newRow("upper-case scheme") << QStringLiteral("QUORVEL://pair") << ours << false;
        QTest::newRow("scheme declared in capitals")
            << QStringLiteral("quorvel://pair") << QStringList{"Quorvel"} << false;
        QTest::newRow("another scheme") << QStringLiteral("https://pair.example") << ours << false;
        // This parses as a valid URL with host "pair" and an empty scheme, so a validity test
        // alone would not refuse it.
        QTest::newRow("no scheme") << QStringLiteral("//pair?code=1") << ours << false;
        QTest::newRow("not a URL") << QStringLiteral("pairing please") << ours << false;
        QTest::newRow("empty") << QString() << ours << false;
        QTest::newRow("scheme with a blank") << QStringLiteral("quor vel://pair") << ours << false;
        QTest::newRow("no declared schemes")
            << QString::fromUtf8(pairingLink) << QStringList() << false;
        // From here to the no-break space, each row has the declared scheme and differs from an
        // ordinary link by one blank or control character, which is what must cause the refusal.
        QTest::newRow("leading blank") << QStringLiteral(" quorvel://pair") << ours << false;
        QTest::newRow("trailing newline") << QStringLiteral("quorvel://pair\n") << ours << false;
        QTest::newRow("tab inside") << QStringLiteral("quorvel://pair?a=\tb") << ours << false;
        QTest::newRow("control character")
            << QStringLiteral("quorvel://pair?a=\x01") << ours << false;
        // U+00A0 lies outside ASCII, so a test for ASCII blanks would miss it. Non-ASCII text is
        // not refused as such: beginPairing sends a link containing "é".
        QTest::newRow("no-break space")
            << QStringLiteral("quorvel://pair?a=\u00a0") << ours << false;
        // "zz" is not a pair of hex digits. QUrl's tolerant mode would repair the stray "%" to
        // "%25" and call the link valid; strict mode refuses it.
        QTest::newRow("refused by strict parsing")
            << QStringLiteral("quorvel://pair?code=%zz") << ours << false;
    }

    void acceptsOnlyDeclaredSchemes()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, schemes);
        QFETCH(bool, accepted);
        QCOMPARE(isPairingUrl(text, schemes), accepted);
    }

    void beginPairingSendsTheTextAsReceived_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("plain") << QString::fromUtf8(pairingLink);
        // QUrl would lower-case the host, decode "%41" and re-encode the rest.
        QTest::newRow("kept byte for byte")
            << QStringLiteral("quorvel://PAIR?client_name=%41%2fB&code=ABCD&callback=x-a:b#%7e");
        // The "é" must reach the core as itself, not as the %C3%A9 that an encoded QUrl would
        // give.
        QTest::newRow("non-ASCII kept")
            << QStringLiteral("quorvel://pair?client_name=Caf\u00e9&code=ABCD");
    }

    void beginPairingSendsTheTextAsReceived()
    {
        QFETCH(QString, url);
        ActionHarness h;
        // With a state already installed no refresh comes first, so the exchange below must hold
        // exactly one line, the pairingBegin call.
        h.installState();
        h.script(M::pairingBegin, {requestReply("request-1")});
        QVERIFY(h.run(h.model->beginPairing(url)));
        QCOMPARE(h.exchange(), QStringList{pairingBeginLine(url)});
        // QVERIFY returns from the test on failure, so the next line never dereferences an empty
        // request.
        QVERIFY(h.model->pairingRequest());
        QCOMPARE(h.model->pairingRequest()->id, std::string("request-1"));
    }

    void refusedLinksChangeNothing_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("schemes");
        QTest::newRow("other case")
            << QStringLiteral("Quorvel://pair?code=1") << QStringList{"quorvel"};
        QTest::newRow("no schemes declared") << QString::fromUtf8(pairingLink) << QStringList();
        QTest::newRow("not a URL") << QStringLiteral("hello") << QStringList{"quorvel"};
    }

    void refusedLinksChangeNothing()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, schemes);
        // The second argument sets the schemes this model accepts. No state is installed, which
        // makes an unwanted refresh visible as a recorded call.
        ActionHarness h({}, schemes);
        h.model->setShowingOnboarding(true);
        // Without a state a pairing link would refresh first: a refused one does not.
        QVERIFY(h.run(h.model->beginPairing(url)));
        QVERIFY(h.client().calls().empty());
        QCOMPARE(h.client().startCount(), 0);
        QVERIFY(!h.model->pairingRequest());
        QVERIFY(h.model->showingOnboarding());
        // Null rather than merely empty: a refused link is dropped silently and no error text is
        // ever set.
        QVERIFY(h.model->errorMessage().isNull());
        QCOMPARE(h.platform->activationCount, 0);
    }

    void withoutStateRefreshesFirstAndBeginsEvenWhenThatFails()
    {
        ActionHarness h;
        h.script(M::coreStateGet, {ActionHarness::failure("core_broker_unavailable", "down")});
        h.script(M::pairingBegin, {requestReply("request-1")});
        QVERIFY(h.run(h.model->beginPairing(QString::fromUtf8(pairingLink))));
        const auto methods = h.client().methods();
        // The extra parentheses keep the comma inside the braces from being read by the
        // preprocessor as another QCOMPARE argument.
        QCOMPARE(methods, (std::vector<M>{M::coreStateGet, M::pairingBegin}));
        QCOMPARE(h.model->coreConnectionState(), AppModel::CoreConnectionState::unavailable);
        // The refresh's own error stays; pairing itself succeeded.
        QCOMPARE(h.model->errorMessage(), QStringLiteral("core_broker_unavailable: down"));
        QVERIFY(h.model->pairingRequest());
    }

    void successClosesOnboardingThenShowsTheRequestThenActivates()
    {
        ActionHarness h;
        h.installState();
        h.model->setShowingOnboarding(true);
        h.model->setErrorMessage(QStringLiteral("earlier"));
        QStringList order;
        // Connected after onboarding was opened, so only its closing is recorded. Each entry
        // stores the activation count at the moment of the signal, which is how the order against
        // activation, which has no signal here, is checked.
        connect(h.model.get(), &AppModel::showingOnboardingChanged, this, [&] {
            order.append(QStringLiteral("onboarding %1").arg(h.platform->activationCount));
        });
        connect(h.model.get(), &AppModel::pairingRequestChanged, this, [&] {
            order.append(QStringLiteral("request %1 onboarding %2")
                             .arg(h.platform->activationCount)
                             .arg(h.model->showingOnboarding()));
        });
        h.script(M::pairingBegin, {requestReply("request-1")});
        QVERIFY(h.run(h.model->beginPairing(QString::fromUtf8(pairingLink))));
        // "onboarding 0" means onboarding closed before any activation; "request 0 onboarding 0"
        // means the request appeared while the count was still 0 and onboarding was already
        // closed. Activation then brings the count to 1.
        QCOMPARE(order, (QStringList{"onboarding 0", "request 0 onboarding 0"}));
        QCOMPARE(h.platform->activationCount, 1);
        // beginPairing never clears the error text itself.
        QCOMPARE(h.model->errorMessage(), QStringLiteral("earlier"));
        const AppPairingRequest expected{"request-1", "Notes", "ABCD1234",
                                         "2026-12-14T21:00:00.000Z"};
        QVERIFY(h.model->pairingRequest() == expected);
    }

    void failureShowsTheDescriptionAndKeepsTheEarlierRequest_data()
    {
        QTest::addColumn<bool>("coreError");
        QTest::newRow("core error: its message alone") << true;
        // A missing field fails the whole call as a decoding error.
        QTest::newRow("decoding") << false;
    }

    void failureShowsTheDescriptionAndKeepsTheEarlierRequest()
    {
        QFETCH(bool, coreError);
        // The second form has id and clientName but lacks verification and expiresAt, so it
        // arrives as a successful reply that cannot be decoded.
        const ActionHarness::Reply reply =
            coreError ? ActionHarness::failure("invalid_params", "\"url\" is not a pairing link.")
                      : ActionHarness::Reply(ActionHarness::json(R"({"id":"x","clientName":"A"})"));
        ActionHarness h;
        h.installState();
        // Replies are used in order: the first call succeeds and leaves request-1 pending, and the
        // second gets the failure.
        h.script(M::pairingBegin, {requestReply("request-1"), reply});
        QVERIFY(h.run(h.model->beginPairing(QString::fromUtf8(pairingLink))));
        // The first success closed onboarding. It is reopened here so that finding it still open
        // afterwards shows that the failing call did not touch it.
        h.model->setShowingOnboarding(true);
        QVERIFY(h.run(h.model->beginPairing(QString::fromUtf8(pairingLink))));
        QCOMPARE(h.model->pairingRequest()->id, std::string("request-1"));
        QVERIFY(h.model->showingOnboarding());
        // The one activation belongs to the first call; a failed pairing must not bring the
        // application forward.
        QCOMPARE(h.platform->activationCount, 1);
        QVERIFY(!h.model->errorMessage().isEmpty());
        // Pairing shows the message without its code, unlike a failed refresh, whose text reads
        // "core_broker_unavailable: down".
        QVERIFY(!h.model->errorMessage().contains(QStringLiteral("invalid_params")));
        // The wording of a decoding error is not fixed here; it only has to be non-empty and free
        // of the core's code.
        if (coreError) {
            QCOMPARE(h.model->errorMessage(), QStringLiteral("\"url\" is not a pairing link."));
        }
    }

    void theLaterOfTwoLinksWins()
    {
        ActionHarness h;
        h.installState();
        // Held calls stay unanswered until answerHeld, which makes the overlap of the two links
        // observable.
        h.hold(M::pairingBegin);
        const QString first = QStringLiteral("quorvel://pair?code=FIRST");
        const QString second = QStringLiteral("quorvel://pair?code=SECOND");
        auto running = std::make_shared<int>(2);
        for (const QString& url : {first, second}) {
            // The lambda captures nothing on purpose: it is a temporary that is gone after this
            // statement, while its coroutine is still suspended. Parameters are moved into the
            // coroutine frame and live as long as it does; captures would dangle.
            [](QCoro::Task<void> task, std::shared_ptr<int> count) -> QCoro::Task<void> {
                co_await std::move(task);
                --*count;
            }(h.model->beginPairing(url), running);
        }
        quorvel::app::platform::testing::settle();
        // The lock lets one request out at a time, in arrival order.
        QCOMPARE(h.client().heldCount(), std::size_t(1));
        QCOMPARE(ActionHarness::line(h.client().held(0).method, h.client().held(0).params),
                 pairingBeginLine(first));
        h.client().answerHeld(0, requestReply("request-1"));
        quorvel::app::platform::testing::settle();
        // Answering the first call releases the lock and lets the second one out. It takes index 0
        // again, since the answered call has left the held list.
        QCOMPARE(h.client().heldCount(), std::size_t(1));
        h.client().answerHeld(0, requestReply("request-2"));
        quorvel::app::platform::testing::settle();
        QCOMPARE(*running, 0);
        QCOMPARE(h.model->pairingRequest()->id, std::string("request-2"));
        // Both links succeeded, so each activated the platform once, although only the later
        // request is still pending.
        QCOMPARE(h.platform->activationCount, 2);
    }

    void clearingNamesTheRequestItActedOn()
    {
        ActionHarness h;
        h.installState();
        h.script(M::pairingBegin, {requestReply("request-2")});
        QVERIFY(h.run(h.model->beginPairing(QString::fromUtf8(pairingLink))));
        // An id other than the pending one is ignored, so a late answer to an older request cannot
        // remove a newer one that replaced it.
        h.model->clearPairingRequest("request-1");
        QCOMPARE(h.model->pairingRequest()->id, std::string("request-2"));
        h.model->clearPairingRequest("request-2");
        QVERIFY(!h.model->pairingRequest());
    }

    void lastingStatusOutlivesTheUsualClearing()
    {
        ActionHarness h;
        h.model->copyToClipboard(QStringLiteral("x")); // starts a 5 s clearing
        h.model->showLastingStatus(QStringLiteral("Consent saved."));
        // Sixty seconds is well past the 5 s clearing started by the copy. If showLastingStatus
        // left that clearing running, it would erase the new text.
        h.clock->advance(std::chrono::seconds(60));
        QCOMPARE(h.model->statusMessage(), QStringLiteral("Consent saved."));
    }

    void callbackLinks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("http loopback")
            << QStringLiteral("http://127.0.0.1:4567/done?token=t") << true;
        QTest::newRow("https") << QStringLiteral("https://notes.example/paired") << true;
        QTest::newRow("another app's scheme") << QStringLiteral("x-notes://paired?token=t") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("malformed") << QStringLiteral("x-notes://pa ired") << false;
        QTest::newRow("relative") << QStringLiteral("/paired") << false;
        // The scheme is acceptable and the URL parses, but "paired" is a path and there is no host
        // to open.
        QTest::newRow("web link without host") << QStringLiteral("http:paired") << false;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("javascript in capitals") << QStringLiteral("JavaScript:alert(1)") << false;
        QTest::newRow("data") << QStringLiteral("data:text/html,x") << false;
        QTest::newRow("vbscript") << QStringLiteral("vbscript:x") << false;
        QTest::newRow("about") << QStringLiteral("about:blank") << false;
        // This row and the next wrap an https address, but the outer scheme decides, so the inner
        // one does not make them acceptable.
        QTest::newRow("blob") << QStringLiteral("blob:https://a.example/1") << false;
        QTest::newRow("filesystem") << QStringLiteral("filesystem:https://a.example/x") << false;
        QTest::newRow("Quorvel's own scheme") << QStringLiteral("quorvel://pair?code=1") << false;
        // Case is ignored here, the reverse of isPairingUrl: there a capitalised scheme must not
        // pass as ours, here it must not slip past the refusal.
        QTest::newRow("own scheme in capitals") << QStringLiteral("QUORVEL://pair") << false;
        // Opening these makes the desktop mount a share of another computer.
        for (const char* share : {"smb", "sftp", "ftp", "dav", "davs", "nfs", "afp", "SMB"}) {
            QTest::addRow("network share %s", share)
                << QString::fromLatin1(share) + QStringLiteral("://files.example/share?token=t")
                << false;
        }
    }

    void callbackLinks()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const auto url = safeCallbackUrl(text, QStringList{QStringLiteral("quorvel")});
        QCOMPARE(url.has_value(), accepted);
        if (url) {
            // The accepted URL must encode back to the exact input, so the client gets its path
            // and token unaltered.
            QCOMPARE(url->toString(QUrl::FullyEncoded), text);
        }
    }
};

QUORVEL_QTEST_SUITE(AppPairingTest)

#include "test_app_pairing.moc"
