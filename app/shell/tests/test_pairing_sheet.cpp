// The pairing consent sheet as the root view shows it: links handed to the root view, the real
// AppModel over a scripted core, the sheet driven offscreen through its buttons and picker.

#include "app/onboarding/AppPairingView.h"

#include "app/model/AppModel.h"
#include "app/onboarding/OnboardingRecords.h"
#include "app/shell/Pages.h"
#include "app/shell/RootView.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"
#include "foundation/Iso8601.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>

using namespace quorvel::app;
using namespace std::chrono_literals;
using quorvel::app::onboarding::AppPairingView;
using quorvel::app::onboarding::SetupError;
using quorvel::app::onboarding::SetupSourceSelection;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::JSONValue;
using M = quorvel::core_client::CoreMethod;

namespace {

const QString firstLink = QStringLiteral(
    "quorvel://pair?client_name=Notes&code=ABCD1234&callback=http%3A%2F%2F127.0.0.1%3A4567%2F");
const QString secondLink = QStringLiteral(
    "quorvel://pair?client_name=Sketch&code=WXYZ9876&callback=x-sketch%3A%2F%2Fpaired");
// The id the scripted core returns after an approve. It has the "setup-" shape of the ids the
// sheet makes but is fixed, so a test that finds it selected knows the model followed the reply
// and not the sheet's own profileID().
const QString pairedProfile = QStringLiteral("setup-0b9f3a8e-1111-4222-8333-444455556666");

// The sheets' wall clock stands two minutes before their requests lapse.
constexpr const char* pairingNow = "2026-12-15T10:00:00Z";
// Exactly 120 seconds after pairingNow, which gives the first countdown text of 2:00. It carries a
// fraction of a second, unlike pairingNow, so both timestamp forms get parsed.
constexpr const char* pairingExpiry = "2026-12-15T10:02:00.000Z";

// Builds the core's answer to pairingBegin. The expiry is the same for every request, so a test
// that has moved the clock past it must move it back before opening another sheet.
ActionHarness::Reply pairingRequestReply(const char* id, const char* clientName,
                                         const char* verification)
{
    return JSONValue(JSONValue::Object{{"id", JSONValue(id)},
                                       {"clientName", JSONValue(clientName)},
                                       {"verification", JSONValue(verification)},
                                       {"expiresAt", JSONValue(pairingExpiry)}});
}

// Builds the core's answer to pairingApprove. Just the callback varies; the profile id is fixed,
// so coreMakesThePairedProfile() must supply the same one to the state that is fetched next.
ActionHarness::Reply approvalReply(const QString& callback)
{
    return JSONValue(JSONValue::Object{{"callbackUrl", JSONValue(callback.toStdString())},
                                       {"profileId", JSONValue(pairedProfile.toStdString())}});
}

// One connector and one root, which with the built-in sample make three picker rows in the order
// sample, connector:cal, root:notes. Each call returns a new fixture, so a test can add or clear
// sources without touching another's.
StateFixture pairingFixture()
{
    StateFixture fixture;
    fixture.connectors = {{"cal",
                           std::nullopt,
                           "native",
                           "apple-calendar-eventkit",
                           {{"calendar.events.list"}},
                           std::string("Calendar")}};
    fixture.roots = {{"notes", "read", std::string("Notes folder")}};
    return fixture;
}

// The root view over the harness's model, with the app's pairing sheet maker.
struct PairingHarness
{
    // The state goes in before the root view is built, so the view starts with the sources already
    // there. The options hand it pointers into `harness`, which therefore has to outlive it.
    PairingHarness()
    {
        harness.installState(pairingFixture());
        shell::RootView::Options options;
        options.model = &harness.model();
        options.userDefaults = &harness.actions.platform->defaults;
        options.clock = harness.actions.clock;
        options.platform = harness.actions.platform;
        options.pairingSheet = &shell::makePairingSheet;
        // Captures `this` and reads the member on every call, so a test moves the sheet's wall
        // clock just by changing `now`. It also means this object must stay at one address while
        // the root view lives.
        options.now = [this] { return now; };
        root = std::make_unique<shell::RootView>(std::move(options));
        root->resize(1000, 760);
        root->show();
        harness.settle();
    }

    ~PairingHarness()
    {
        // The view goes first, while the model, clock and platform it points to still exist; the
        // settle after it then runs whatever its removal queued, with the harness still whole.
        root.reset();
        harness.settle();
    }

    // Null when no sheet is up or when the root view holds a dialog of another type, so tests use
    // it both to fetch the sheet and to check that it has gone.
    AppPairingView* sheet() const { return dynamic_cast<AppPairingView*>(root->pairingSheet()); }

    // Runs what the screens started, including the removal of sheets that went.
    void settle()
    {
        harness.settle();
        // Qt holds back deleteLater() deletions until control returns to a suitable event loop, so
        // plain event processing can leave a closed sheet alive. Sending them by hand is what lets
        // tests expect a QPointer to be null; the second settle runs what the deletions posted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        harness.settle();
    }

    // The reply is scripted before the link is handed over, since handling the link sends
    // pairingBegin. The result is whichever sheet is up afterwards: a new one, the previous one if
    // the begin failed or named the same request, or null.
    AppPairingView* open(const QString& link, ActionHarness::Reply reply)
    {
        harness.actions.script(M::pairingBegin, {std::move(reply)});
        root->openUrl(link);
        settle();
        return sheet();
    }

    // Null when the view is null or has no child of that type and name. Many tests use the result
    // directly, so a renamed widget shows up as a crash there and as a failed check in press().
    template <typename T> T* in(AppPairingView* view, const char* name)
    {
        return view ? view->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    // Clicks a button a user could really click: a hidden or disabled one fails the check. QVERIFY
    // returns from this helper alone, so the calling test runs on after a failure here. The click
    // may also delete the sheet, so callers that look at it afterwards keep a QPointer.
    void press(AppPairingView* view, const char* name)
    {
        auto* button = in<QPushButton>(view, name);
        QVERIFY(button);
        QVERIFY(button->isVisible() && button->isEnabled());
        harness.click(button);
        settle();
    }

    // Builds the exact approve call the sheet should send, from its current profile id, client
    // name and source. Call it after picking the source, and before a successful approve removes
    // the view.
    QString approveLine(const AppPairingView* view, const char* requestID) const
    {
        JSONValue::Object setup{{"profileId", JSONValue(view->profileID().toStdString())},
                                {"name", JSONValue(view->request().clientName)},
                                {"source", view->source().params()}};
        return ActionHarness::line(M::pairingApprove,
                                   JSONValue(JSONValue::Object{{"requestId", JSONValue(requestID)},
                                                               {"setup", JSONValue(setup)}}));
    }

    // The state refresh that follows an approve in the call log. The retry test expects one after
    // a failed approve as well.
    QString stateLine() const
    {
        return ActionHarness::line(M::coreStateGet, JSONValue(JSONValue::Object{}));
    }

    // The state the refresh after a successful approve finds: the new profile is there.
    void coreMakesThePairedProfile()
    {
        // Starts from the same sources and adds the profile that approvalReply() names. It sets
        // the JSON without installing it, so the model does not know the profile until it fetches
        // the state itself.
        StateFixture fixture = pairingFixture();
        fixture.profiles.push_back({pairedProfile.toStdString(), {}, {}, {}, {}});
        harness.actions.stateJSON = fixture.json();
    }

    // Declared before `harness` and `root`, so it is destroyed after the root view that reads it
    // through the `now` option. The parse result is dereferenced unchecked, which holds as long as
    // pairingNow stays a valid RFC 3339 time.
    std::chrono::system_clock::time_point now =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            *quorvel::foundation::parseRfc3339(pairingNow));
    // Must stay above `root`: members are destroyed in reverse order, and the root view uses this
    // harness's model and platform.
    PageHarness harness;
    std::unique_ptr<shell::RootView> root;
};

} // namespace

// Drives the sheet from link to outcome: a test scripts the core's replies, opens a link through
// the root view, presses the sheet's named buttons, then compares the model, the opened URLs and
// the exact log of core calls. Each test builds its own PairingHarness, so no state passes between
// them. Scripts have to be in place before the press or link that uses them, and installing the
// state again clears the call log.
class PairingSheetTest final : public QObject
{
    Q_OBJECT

private slots:
    void freshSheetShowsTheRequestAndCannotBeDismissed()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        QVERIFY(sheet);
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QCOMPARE(sheet->width(), 620);
        // The name sits between U+2068 and U+2069, which isolate its direction so it cannot
        // reorder the sentence around it.
        QCOMPARE(p.in<QLabel>(sheet, "pairing.client")->text(),
                 QStringLiteral("\u2068Notes\u2069 is requesting a connection."));
        QCOMPARE(p.in<QLabel>(sheet, "pairing.verification")->text(), QStringLiteral("ABCD1234"));
        QVERIFY(sheet->profileID().startsWith(QStringLiteral("setup-")));
        // Comparing the id with its own lower-case form checks that it has no capitals without
        // knowing its random part.
        QCOMPARE(sheet->profileID(), sheet->profileID().toLower());
        auto* picker = p.in<QComboBox>(sheet, "pairing.source");
        QStringList options;
        for (int index = 0; index < picker->count(); ++index) {
            // Joins what the user reads with what the row stands for, so one comparison covers
            // labels, source ids and order.
            options.append(picker->itemText(index) + QLatin1Char('=') +
                           picker->itemData(index).toString());
        }
        QCOMPARE(options, (QStringList{"Sample folder \u2014 no personal data=sample",
                                       "Calendar=connector:cal", "Notes folder=root:notes"}));
        QCOMPARE(picker->currentIndex(), 0);
        QVERIFY(picker->isEnabled());
        QVERIFY(p.in<QPushButton>(sheet, "pairing.allow")->isEnabled());
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.retry")->isVisible());
        QVERIFY(!p.in<QLabel>(sheet, "pairing.error")->isVisible());
        QVERIFY(!p.in<QWidget>(sheet, "pairing.progress")->isVisible());

        // Escape and close() are the two ways a dialog is normally dismissed without a button.
        // Both must leave the same sheet up and the request in the model, so that the request gets
        // an explicit answer.
        QTest::keyClick(sheet, Qt::Key_Escape);
        sheet->close();
        p.harness.settle();
        QCOMPARE(p.sheet(), sheet);
        QVERIFY(sheet->isVisible());
        QVERIFY(p.harness.model().pairingRequest());
    }

    void sourcesOfTheSameNameShowTheirIds()
    {
        PairingHarness p;
        StateFixture fixture = pairingFixture();
        // A second root with the label "Notes folder". Both rows that share it must then show
        // their ids, while "Calendar", which is unique, stays plain.
        fixture.roots.push_back({"notes-2", "read", std::string("Notes folder")});
        p.harness.installState(fixture);
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        auto* picker = p.in<QComboBox>(sheet, "pairing.source");
        QStringList options;
        for (int index = 0; index < picker->count(); ++index) {
            options.append(picker->itemText(index) + QLatin1Char('=') +
                           picker->itemData(index).toString());
        }
        QCOMPARE(options, (QStringList{"Sample folder \u2014 no personal data=sample",
                                       "Calendar=connector:cal", "Notes folder (notes)=root:notes",
                                       "Notes folder (notes-2)=root:notes-2"}));
    }

    void attemptLocksTheChoiceAndRetrySendsTheSameRequest()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        // Moves off the default sample, so the comparison of the two approve calls also proves
        // that the picked source is what gets sent.
        p.harness.pick(p.in<QComboBox>(sheet, "pairing.source"), QStringLiteral("Notes folder"));
        QCOMPARE(sheet->source().kind, std::string("root"));
        // Taken after the pick and before the press: it fixes the profile id, name and source that
        // both attempts must send.
        const QString approve = p.approveLine(sheet, "request-1");
        p.harness.actions.script(M::pairingApprove, {ActionHarness::failure("core_source_changed",
                                                                            "The folder moved.")});
        p.harness.actions.installState(); // forget the calls so far
        p.press(sheet, "pairing.allow");

        QCOMPARE(p.in<QLabel>(sheet, "pairing.error")->text(), QStringLiteral("The folder moved."));
        QVERIFY(p.in<QLabel>(sheet, "pairing.error")->isVisible());
        // After a failed attempt the choice is locked: Allow and the picker are off, leaving
        // retry, which repeats the same setup, or decline.
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.allow")->isEnabled());
        QVERIFY(!p.in<QComboBox>(sheet, "pairing.source")->isEnabled());
        QVERIFY(p.in<QPushButton>(sheet, "pairing.retry")->isVisible());
        QVERIFY(p.in<QPushButton>(sheet, "pairing.decline")->isEnabled());
        // The failure is shown inside the sheet and must not also reach the model's message for
        // the window.
        QVERIFY(p.harness.model().errorMessage().isNull());

        p.press(sheet, "pairing.retry");
        // Both approves must match the line captured before the first, so a retry that made a new
        // profile id would fail here. The state is fetched after each attempt, though the first
        // one failed.
        QCOMPARE(p.harness.actions.exchange(),
                 (QStringList{approve, p.stateLine(), approve, p.stateLine()}));
        QCOMPARE(p.sheet(), sheet);
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.allow")->isEnabled());
    }

    void pickerRebuildsWithoutWritingBack()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        p.harness.pick(p.in<QComboBox>(sheet, "pairing.source"), QStringLiteral("Calendar"));
        // Kept as a copy to compare with after the rebuild, when the picker no longer has a row
        // for it.
        const SetupSourceSelection chosen = sheet->source();
        StateFixture without = pairingFixture();
        without.connectors.clear();
        p.harness.installState(without);
        auto* picker = p.in<QComboBox>(sheet, "pairing.source");
        QCOMPARE(picker->count(), 2);
        // With the connector gone, the sample and the root remain and neither is selected. If the
        // rebuild wrote its index back, the sheet would quietly switch from the owner's choice to
        // another source; the check below shows the selection still names the connector.
        QCOMPARE(picker->currentIndex(), -1);
        QVERIFY(sheet->source() == chosen);
    }

    // A state install with the same sources leaves the picker's items (and an open popup) alone.
    void aSameStateKeepsThePickersItems()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        p.harness.pick(p.in<QComboBox>(sheet, "pairing.source"), QStringLiteral("Calendar"));
        auto* picker = p.in<QComboBox>(sheet, "pairing.source");
        // Comparing the items alone would miss a picker that was cleared and refilled with equal
        // rows, which would close an open popup. Watching the model's row signals catches that.
        QSignalSpy removed(picker->model(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(picker->model(), &QAbstractItemModel::rowsInserted);
        p.harness.installState(pairingFixture());
        QCOMPARE(removed.count(), 0);
        QCOMPARE(inserted.count(), 0);
        QCOMPARE(picker->currentText(), QStringLiteral("Calendar"));
    }

    void callbackIsOpenedOnlyWhenSafe_data()
    {
        // `desktopOpens` is what the platform answers when asked to open a URL; `opened` is
        // whether the pairing should finish. They differ for callbacks the app turns down by
        // itself, before asking the platform.
        QTest::addColumn<QString>("callback");
        QTest::addColumn<bool>("desktopOpens");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << QStringLiteral("http://127.0.0.1:4567/?token=t") << true << true;
        QTest::newRow("https") << QStringLiteral("https://notes.example/p?token=t") << true << true;
        QTest::newRow("another app's scheme")
            << QStringLiteral("x-notes://paired?token=t") << true << true;
        QTest::newRow("empty") << QString() << true << false;
        QTest::newRow("malformed") << QStringLiteral("x-notes://pa ired") << true << false;
        QTest::newRow("file") << QStringLiteral("file:///home/owner/.ssh/id_ed25519") << true
                              << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << true << false;
        QTest::newRow("network share")
            << QStringLiteral("smb://files.example/share?token=t") << true << false;
        // This is the app's own link scheme, so opening it would send a pairing link back to the
        // app itself.
        QTest::newRow("Quorvel's own scheme")
            << QStringLiteral("quorvel://pair?client_name=x") << true << false;
        // The same callback as the accepted custom scheme row; the platform's refusal alone makes
        // the difference.
        QTest::newRow("desktop refuses")
            << QStringLiteral("x-notes://paired?token=t") << false << false;
    }

    // Approves once and follows one of two paths. If the callback opens, the sheet goes, the
    // paired profile is selected and the status line tells the user to return to the other app.
    // Otherwise the consent is declined again and the sheet stays, ended, with its error.
    void callbackIsOpenedOnlyWhenSafe()
    {
        QFETCH(QString, callback);
        QFETCH(bool, desktopOpens);
        QFETCH(bool, opened);
        PairingHarness p;
        // A known selection to start from, so the success path can show that it changed and the
        // failure path that it did not.
        p.harness.model().setSelectedAccessProfileID(QStringLiteral("default"));
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        p.harness.actions.platform->browserOpensUrls = desktopOpens;
        p.harness.actions.script(M::pairingApprove, {approvalReply(callback)});
        p.coreMakesThePairedProfile();
        // The press deletes the sheet on success, so the raw pointer must not be used on that
        // path; this one turns null instead.
        QPointer<AppPairingView> watched(sheet);
        p.press(sheet, "pairing.allow");
        auto& model = p.harness.model();
        if (opened) {
            QCOMPARE(p.harness.actions.platform->openedUrls.size(), std::size_t(1));
            // The fully encoded form is compared so that the URL opened is the core's callback
            // character for character, token included.
            QCOMPARE(p.harness.actions.platform->openedUrls[0].toString(QUrl::FullyEncoded),
                     callback);
            QVERIFY(!model.pairingRequest());
            QVERIFY(!p.sheet());
            QVERIFY(!watched);
            QCOMPARE(model.selectedAccessProfileID(), pairedProfile);
            QCOMPARE(
                model.statusMessage(),
                QStringLiteral("Consent saved. Return to \u2068Notes\u2069 to finish pairing."));
            // A plain assignment: no 5 s clearing.
            p.harness.actions.clock->advance(10s);
            QCOMPARE(
                model.statusMessage(),
                QStringLiteral("Consent saved. Return to \u2068Notes\u2069 to finish pairing."));
            return;
        }
        // A callback turned down by the app never reaches the platform, so the count is 0. When
        // the desktop refuses, the attempt was made and recorded, so it is 1.
        QCOMPARE(p.harness.actions.platform->openedUrls.size(), std::size_t(desktopOpens ? 0 : 1));
        QCOMPARE(p.sheet(), sheet);
        QVERIFY(sheet->isVisible());
        // The consent is taken back at once; the sheet ends with the one way on.
        QVERIFY(p.harness.actions.exchange().contains(ActionHarness::line(
            M::pairingDecline,
            JSONValue(JSONValue::Object{{"requestId", JSONValue("request-1")}}))));
        QCOMPARE(p.in<QLabel>(sheet, "pairing.error")->text(), SetupError::pairingCallback());
        QVERIFY(sheet->hasEnded());
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.retry")->isVisible());
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.allow")->isEnabled());
        QCOMPARE(p.in<QPushButton>(sheet, "pairing.decline")->text(), QStringLiteral("Close"));
        QCOMPARE(model.selectedAccessProfileID(), QStringLiteral("default"));
        QVERIFY(model.statusMessage().isNull());
        // The request stays in the model until the user closes the ended sheet, which keeps the
        // sheet and its explanation on screen.
        QCOMPARE(model.pairingRequest()->id, std::string("request-1"));
        // "Close" only closes: nothing is left open to decline.
        p.harness.actions.installState(); // forget the calls so far
        p.press(sheet, "pairing.decline");
        QVERIFY(!model.pairingRequest());
        QVERIFY(p.harness.actions.exchange().isEmpty());
        QVERIFY(model.errorMessage().isNull());
    }

    // The window's status line names the other app as the sheet did: its own direction marks
    // escaped once, Quorvel's isolates around the name kept as marks, never shown as escapes.
    void statusLineShowsTheAppsNameEscapedOnce()
    {
        PairingHarness p;
        // The link still says "Notes"; the name with U+202E, which reverses text direction, comes
        // from the scripted reply.
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "No\u202Etes", "ABCD1234"));
        QVERIFY(sheet);
        p.harness.actions.script(M::pairingApprove,
                                 {approvalReply(QStringLiteral("x-notes://paired?token=t"))});
        p.coreMakesThePairedProfile();
        p.press(sheet, "pairing.allow");
        // Looked up from the root view, since the sheet has closed by now and the message belongs
        // to the window.
        auto* line = p.root->findChild<QLabel*>(QStringLiteral("statusMessage"));
        QVERIFY(line);
        QVERIFY(line->isVisible());
        // The app's own U+202E becomes the visible text U+202E in brackets, while the U+2068 and
        // U+2069 around the name stay real characters. Escaping the finished sentence a second
        // time would turn those two into visible codes, which the last checks rule out.
        const QString expected = QStringLiteral(
            "Consent saved. Return to \u2068No\u27E6U+202E\u27E7tes\u2069 to finish pairing.");
        QCOMPARE(line->accessibleName(), expected);
        QVERIFY(!line->text().contains(QStringLiteral("\u27E6U+2068")));
        QVERIFY(!line->text().contains(QStringLiteral("\u27E6U+2069")));
    }

    // The sheet counts down; a request that ran out, or that the core closed, ends the sheet.
    void aLateRequestEndsWithAWayToStartAgain()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        auto* timeLeft = p.in<QLabel>(sheet, "pairing.timeLeft");
        // 10:02:00 less 10:00:00 is 120 seconds, shown as 2:00.
        QCOMPARE(timeLeft->text(), QStringLiteral("This request expires in 2:00."));
        QVERIFY(timeLeft->isVisible());
        // 120 less 55 leaves 65 seconds, shown as 1:05, so the seconds are padded to two digits.
        // updateTimeLeft() is called directly so the test need not wait for real time to pass.
        p.now += std::chrono::seconds(55);
        sheet->updateTimeLeft();
        QCOMPARE(timeLeft->text(), QStringLiteral("This request expires in 1:05."));
        // 55 and 65 make 120, so the clock stands exactly on the expiry: no time left already
        // counts as expired, with no second to spare.
        p.now += std::chrono::seconds(65);
        sheet->updateTimeLeft();
        QVERIFY(sheet->hasEnded());
        QVERIFY(!timeLeft->isVisible());
        QCOMPARE(p.in<QLabel>(sheet, "pairing.error")->text(),
                 QStringLiteral("This request has expired. Start again from the other app."));
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.allow")->isEnabled());
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.retry")->isVisible());
        p.harness.actions.installState(); // forget the calls so far
        p.press(sheet, "pairing.decline");
        QVERIFY(!p.harness.model().pairingRequest());
        // Closing an expired request sends nothing, as it is no longer open to decline.
        QVERIFY(p.harness.actions.exchange().isEmpty());
        QVERIFY(p.harness.model().errorMessage().isNull());

        // Allowed just as the core let it lapse: the sheet ends, no retry offered.
        p.now -= std::chrono::seconds(120);
        // The clock is back at 10:00:00 here. The reply's expiry is fixed, so without that step
        // this sheet would open with no time left and could not be allowed.
        AppPairingView* second =
            p.open(secondLink, pairingRequestReply("request-2", "Sketch", "WXYZ9876"));
        // This error code ends the sheet, unlike core_source_changed in the retry test, which
        // leaves the request open for another attempt.
        p.harness.actions.script(
            M::pairingApprove, {ActionHarness::failure("core_pairing_request_closed",
                                                       "The pairing request is expired already.")});
        p.press(second, "pairing.allow");
        QVERIFY(second->hasEnded());
        // The sheet adds the way forward to the core's own sentence, since nothing more can be
        // done with this request here.
        QCOMPARE(p.in<QLabel>(second, "pairing.error")->text(),
                 QStringLiteral("The pairing request is expired already. Start again from the "
                                "other app."));
        QVERIFY(!p.in<QPushButton>(second, "pairing.retry")->isVisible());
        QCOMPARE(p.in<QPushButton>(second, "pairing.decline")->text(), QStringLiteral("Close"));
    }

    void declineClosesTheSheetEitherWay_data()
    {
        // The sheet must close in both rows; what differs is whether the user is told that the
        // core did not confirm.
        QTest::addColumn<bool>("coreConfirms");
        QTest::newRow("confirmed") << true;
        QTest::newRow("not confirmed") << false;
    }

    void declineClosesTheSheetEitherWay()
    {
        QFETCH(bool, coreConfirms);
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        p.harness.actions.script(
            M::pairingDecline,
            {coreConfirms ? ActionHarness::Reply(ActionHarness::json(R"({"callbackUrl":"x"})"))
                          : ActionHarness::failure("core_pairing_request_closed",
                                                   "The pairing request is expired already.")});
        p.harness.actions.installState();
        p.press(sheet, "pairing.decline");
        // Exactly one call is expected: a decline does not fetch the state afterwards, as an
        // approve does.
        QCOMPARE(p.harness.actions.exchange(),
                 QStringList{
                     ActionHarness::expected(M::pairingDecline, R"({"requestId":"request-1"})")});
        QVERIFY(!p.harness.model().pairingRequest());
        QVERIFY(!p.sheet());
        // The decline reply also carries a callbackUrl, and it must not be opened.
        QVERIFY(p.harness.actions.platform->openedUrls.empty());
        if (coreConfirms) {
            QVERIFY(p.harness.model().errorMessage().isNull());
        } else {
            // A fixed sentence saying that the request may remain, followed by the core's own
            // message.
            QCOMPARE(p.harness.model().errorMessage(),
                     QStringLiteral("Pairing closed locally. Access could not confirm "
                                    "cancellation; the pending request may remain until it "
                                    "expires. The pairing request is expired already."));
        }
    }

    // The window comes to the front when a link arrives: a stray Return declines, and allowing
    // takes a deliberate press.
    void aStrayReturnDeclinesAndNeverAllows()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        QVERIFY(sheet);
        p.harness.actions.script(M::pairingDecline,
                                 {ActionHarness::json(R"({"callbackUrl":"x"})")});
        p.harness.actions.installState();
        QVERIFY(!p.in<QPushButton>(sheet, "pairing.allow")->isDefault());
        QVERIFY(p.in<QPushButton>(sheet, "pairing.decline")->isDefault());
        // Return goes where the keyboard focus is when the sheet comes up.
        sheet->activateWindow();
        // Keyboard focus is settled once the window is active; asking for the focus widget earlier
        // could return null or a widget of another window.
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        QWidget* focused = QApplication::focusWidget();
        // Falls back to the sheet itself when nothing has focus, where the dialog's default button
        // takes the Return.
        QTest::keyClick(focused ? focused : sheet, Qt::Key_Return);
        p.settle();
        // A single decline and nothing else, which also shows that no approve was sent.
        QCOMPARE(p.harness.actions.exchange(),
                 QStringList{
                     ActionHarness::expected(M::pairingDecline, R"({"requestId":"request-1"})")});
    }

    void sameRequestKeepsTheSheetAndANewOneReplacesIt()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        p.harness.pick(p.in<QComboBox>(sheet, "pairing.source"), QStringLiteral("Calendar"));
        const QString profileID = sheet->profileID();
        // The core answers with the same request id, so the sheet must be the very same object,
        // with the picked source and profile id kept.
        QCOMPARE(p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234")), sheet);
        QCOMPARE(sheet->source().kind, std::string("connector"));
        QCOMPARE(sheet->profileID(), profileID);

        QPointer<AppPairingView> first(sheet);
        AppPairingView* second =
            p.open(secondLink, pairingRequestReply("request-2", "Sketch", "WXYZ9876"));
        QVERIFY(second && second != sheet);
        QVERIFY(!first);
        // The new request starts again from the sample and with its own profile id; nothing chosen
        // for the first app carries over to the second.
        QCOMPARE(second->source().kind, std::string("sample"));
        QVERIFY(second->profileID() != profileID);
        QCOMPARE(p.in<QLabel>(second, "pairing.client")->text(),
                 QStringLiteral("\u2068Sketch\u2069 is requesting a connection."));
    }

    void failedBeginShowsTheAlertAndKeepsTheSheet()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        // The begin fails, so open() returns the sheet that was already up, and the message goes
        // to the window's alert because no sheet belongs to the failed link.
        AppPairingView* after = p.open(
            secondLink, ActionHarness::failure("invalid_params", "\"url\" is not a pairing link."));
        QCOMPARE(after, sheet);
        QVERIFY(sheet->isVisible());
        QVERIFY(p.root->errorAlert());
        QCOMPARE(p.root->errorAlert()->text(), QStringLiteral("\"url\" is not a pairing link."));
    }

    void undeclaredLinkChangesNothing()
    {
        PairingHarness p;
        p.harness.actions.installState();
        // The capital Q matters: the scheme is not matched in this spelling. Neither link may
        // reach the core, so no pairingBegin is logged and no alert appears.
        p.root->openUrl(QStringLiteral("Quorvel://pair?code=ABCD"));
        p.root->openUrl(QStringLiteral("https://pair.example/"));
        p.harness.settle();
        QVERIFY(p.harness.actions.exchange().isEmpty());
        QVERIFY(!p.sheet());
        QVERIFY(!p.root->errorAlert());
    }

    // The older sheet's approve waits for the lock behind the newer request; when it succeeds it
    // still does its model steps, but the newer sheet stays.
    void aSecondRequestDuringAnApproveKeepsTheNewSheet()
    {
        PairingHarness p;
        AppPairingView* sheet =
            p.open(firstLink, pairingRequestReply("request-1", "Notes", "ABCD1234"));
        QPointer<AppPairingView> first(sheet);
        // Holding the reply keeps the second link's begin unanswered, so the approve pressed next
        // has to wait behind it.
        p.harness.actions.hold(M::pairingBegin);
        p.root->openUrl(secondLink);
        p.harness.settle();
        QCOMPARE(p.harness.actions.client().heldCount(), std::size_t(1));
        p.harness.actions.script(M::pairingApprove,
                                 {approvalReply(QStringLiteral("http://127.0.0.1:4567/?t=1"))});
        p.coreMakesThePairedProfile();
        p.press(sheet, "pairing.allow");
        // Still alive and busy: its approve was accepted by the sheet but has not finished.
        QVERIFY(first && first->isBusy());

        // Answering the begin brings in request-2 and replaces the sheet, and lets the waiting
        // approve run after its own sheet has been superseded.
        p.harness.actions.client().answerHeld(
            0, pairingRequestReply("request-2", "Sketch", "WXYZ9876"));
        p.settle();

        QVERIFY(!first);
        AppPairingView* second = p.sheet();
        QVERIFY(second);
        QCOMPARE(second->request().id, std::string("request-2"));
        QVERIFY(second->isVisible());
        // The replaced sheet's approve went through.
        QCOMPARE(p.harness.actions.platform->openedUrls.size(), std::size_t(1));
        // The older approve still selects its profile and opens its callback, but must not clear
        // the model's request, which by now belongs to the second app.
        QCOMPARE(p.harness.model().selectedAccessProfileID(), pairedProfile);
        QCOMPARE(p.harness.model().pairingRequest()->id, std::string("request-2"));
    }
};

// The moc include has to follow the class: a Q_OBJECT class defined in a .cpp file is visible to
// its generated code in this translation unit alone.
QUORVEL_QTEST_SUITE(PairingSheetTest)

#include "test_pairing_sheet.moc"
