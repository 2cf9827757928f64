// The mobile API page over the real model and a scripted core, built as the app builds it.

#include "app/access/EndpointForm.h"
#include "app/access/MobileNetworkView.h"
#include "app/access/tests/support/AccessState.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::access::EndpointForm;
using quorvel::app::access::MobileNetworkView;
using quorvel::app::access::testing::at;
using quorvel::app::access::testing::installJSON;
using quorvel::app::access::testing::patchedState;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::ToggleSwitch;
using quorvel::app::ui::testing::PageHarness;
using quorvel::core_client::CoreMethod;

namespace {

// Both explanation texts that the tests compare end with this sentence, for the loopback choice
// and for the local network choice alike.
const QString humanCredential =
    QStringLiteral("A valid human/mobile credential is still required.");

struct MobileStored
{
    bool enabled = false;
    std::string host = "127.0.0.1";
    std::int64_t port = 37374;
    std::string path = "/api";
    bool running = false;
    std::string url;
    std::string displayUrl;
};

// Writes the record into two separate places of a default state: the settings under
// "network_access" and the service's report under "local_services". Nothing ties the two together,
// so a caller who wants a running endpoint has to set both enabled and running.
quorvel::core_client::JSONValue mobileStateWith(const MobileStored& stored)
{
    return patchedState(StateFixture{}, [&](boost::json::object& state) {
        // This replaces the whole "mobile_api" settings object, while the service object below is
        // patched key by key and keeps its other members.
        at(state, {"network_access"})["mobile_api"] = boost::json::object{
            {"enabled", stored.enabled},
            {"http", boost::json::object{
                         {"host", stored.host}, {"port", stored.port}, {"path", stored.path}}}};
        // It has to be a reference, since the writes below must land in the state being patched.
        auto& service = at(state, {"local_services", "mobile_api"});
        service["running"] = stored.running;
        service["url"] = stored.url;
        service["display_url"] = stored.displayUrl;
    });
}

// The widget is found by object name and then cast, so the result is null when the name belongs to
// something other than a ToggleSwitch.
ToggleSwitch* endpointSwitch(PageHarness& h)
{
    return dynamic_cast<ToggleSwitch*>(h.find<QWidget>(QStringLiteral("endpointSwitch")));
}

// The cast is unchecked, so call this only after the harness has shown networkMobile.
EndpointForm* mobileForm(PageHarness& h)
{
    return static_cast<MobileNetworkView*>(h.page())->endpointForm();
}

QString mobileUpdate(bool enabled, const char* host, std::int64_t port, const char* path)
{
    const std::string params = std::string("{\"update\":{\"mobileApi\":{\"enabled\":") +
                               (enabled ? "true" : "false") + ",\"http\":{\"host\":\"" + host +
                               "\",\"port\":" + std::to_string(port) + ",\"path\":\"" + path +
                               "\"}}}}";
    return ActionHarness::expected(CoreMethod::networkSet, params.c_str());
}

// The state read that follows an accepted update. A refused update is not followed by one.
QString mobileStateGet()
{
    return ActionHarness::expected(CoreMethod::coreStateGet, "{}");
}

} // namespace

// Each test builds its own harness, works the page through widgets found by object name, and
// compares the requests that reached the scripted core. Replies and the next state must be in
// place before the action that triggers them, because the exchange has already run when the
// action's helper returns.
class MobileNetworkViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // The default locale is process-wide, so it is pinned once before the tests and set back to C
    // after the last one.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void cleanupTestCase() { QLocale::setDefault(QLocale::c()); }

    // No state is installed, so these values are the form's own. They equal the defaults of
    // MobileStored, which is why tests that install a default record begin from the same form.
    void withoutAStateTheFormShowsItsStart()
    {
        PageHarness h;
        h.show(AppDestination::networkMobile);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Mobile API"));
        QVERIFY(!endpointSwitch(h)->isOn());
        QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentText(),
                 QStringLiteral("This computer only"));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("37374"));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("path"))->text(), QStringLiteral("/api"));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("path"))->placeholderText(),
                 QStringLiteral("/api"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Stopped"));
        QVERIFY(!h.find<QLabel>(QStringLiteral("displayUrl"))->isVisible());
        QVERIFY(!h.find<QWidget>(QStringLiteral("copyUrl"))->isVisible());
        QCOMPARE(h.find<QLabel>(QStringLiteral("explanation"))->text(),
                 QStringLiteral("Only applications on this computer can connect. ") +
                     humanCredential);
        h.click(h.find<QPushButton>(QStringLiteral("manageMobileCredentials")));
        // Comparing the whole vector also proves that one click asks for one navigation.
        QCOMPARE(h.navigations, std::vector<AppDestination>{AppDestination::humanProfiles});
    }

    // The switch goes as it is, with the form's host, port and path even when not yet applied.
    void turningItOnSendsTheWholeForm()
    {
        PageHarness h;
        installJSON(h, mobileStateWith({}));
        h.show(AppDestination::networkMobile);
        h.type(h.find<QLineEdit>(QStringLiteral("port")), QStringLiteral("8443"));
        h.type(h.find<QLineEdit>(QStringLiteral("path")), QStringLiteral("/phone"));
        // The state that will be read back is on, but holds the default port and path instead of
        // the typed ones. That difference lets the last checks tell a reloaded form from one that
        // kept its typing.
        MobileStored saved;
        saved.enabled = true;
        h.actions.stateJSON = mobileStateWith(saved);
        h.flip(endpointSwitch(h));
        // The host was never touched: "This computer only" is sent as 127.0.0.1.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{mobileUpdate(true, "127.0.0.1", 8443, "/phone"), mobileStateGet()}));
        // Reloaded from what was stored.
        QVERIFY(endpointSwitch(h)->isOn());
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("37374"));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("path"))->text(), QStringLiteral("/api"));
    }

    void choosingTheLocalNetworkSendsAtOnce()
    {
        PageHarness h;
        MobileStored stored;
        stored.enabled = true;
        installJSON(h, mobileStateWith(stored));
        h.show(AppDestination::networkMobile);
        stored.host = "0.0.0.0";
        h.actions.stateJSON = mobileStateWith(stored);
        h.pick(h.find<QComboBox>(QStringLiteral("availableTo")),
               QStringLiteral("Local network and private VPN"));
        QCOMPARE(h.actions.exchange(),
                 (QStringList{mobileUpdate(true, "0.0.0.0", 37374, "/api"), mobileStateGet()}));
        QCOMPARE(h.find<QLabel>(QStringLiteral("explanation"))->text(),
                 QStringLiteral("Listens on every network interface, including your LAN and "
                                "private VPN. The system firewall and network routing still "
                                "apply. ") +
                     humanCredential);
    }

    void copyURLCopiesTheServicesURLNotTheShownOne()
    {
        PageHarness h;
        MobileStored stored;
        stored.enabled = true;
        stored.running = true;
        stored.url = "http://127.0.0.1:37374/api";
        stored.displayUrl = "http://my-computer.local:37374/api";
        installJSON(h, mobileStateWith(stored));
        h.show(AppDestination::networkMobile);
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Running"));
        // An elided label may draw a shortened text when space is tight, so the full text is
        // compared.
        QCOMPARE(dynamic_cast<ui::ElidedLabel*>(h.find<QLabel>(QStringLiteral("displayUrl")))
                     ->fullText(),
                 QStringLiteral("http://my-computer.local:37374/api"));
        h.click(h.find<QPushButton>(QStringLiteral("copyUrl")));
        // The size is checked first because a failed QCOMPARE leaves the test, which keeps the
        // index below from reading an empty list.
        QCOMPARE(h.actions.platform->clipboardWrites.size(), std::size_t(1));
        QCOMPARE(h.actions.platform->clipboardWrites[0].text,
                 QStringLiteral("http://127.0.0.1:37374/api"));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Copied to clipboard."));
        // Copying needs no answer from the core, so no request goes out.
        QVERIFY(h.actions.exchange().isEmpty());
    }

    // Only a change of the stored on/off reloads the form; the endpoint's own fields do not.
    void onlyTheStoredSwitchReloadsTheForm()
    {
        PageHarness h;
        installJSON(h, mobileStateWith({}));
        h.show(AppDestination::networkMobile);
        h.type(h.find<QLineEdit>(QStringLiteral("path")), QStringLiteral("/edited"));
        MobileStored elsewhere;
        elsewhere.host = "192.168.1.20";
        elsewhere.port = 9000;
        elsewhere.path = "/other";
        // The stored switch is off before and after this install, so the new host, port and path
        // do not replace the edited form.
        installJSON(h, mobileStateWith(elsewhere));
        QCOMPARE(mobileForm(h)->values().path, QStringLiteral("/edited"));
        QCOMPARE(mobileForm(h)->values().port, 37374);
        elsewhere.enabled = true;
        // Off to on is the change that reloads, and the unsaved "/edited" gives way to "/other".
        installJSON(h, mobileStateWith(elsewhere));
        QVERIFY(endpointSwitch(h)->isOn());
        QCOMPARE(mobileForm(h)->values().path, QStringLiteral("/other"));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("9000"));
        QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentText(),
                 QStringLiteral("Local network and private VPN"));
        // Setting the switch and the fields from a state must not count as the owner's change, or
        // each reload would send an update.
        QVERIFY(h.actions.exchange().isEmpty());
    }

    void aRefusedEndpointKeepsWhatWasTypedAndSnapsTheSwitchBack()
    {
        PageHarness h;
        installJSON(h, mobileStateWith({}));
        h.show(AppDestination::networkMobile);
        h.actions.script(CoreMethod::networkSet,
                         {ActionHarness::failure("invalid_path", "Path must start with /.")});
        // A path without its slash is still sent as typed; the core decides whether it is valid.
        h.type(h.find<QLineEdit>(QStringLiteral("path")), QStringLiteral("api"));
        h.flip(endpointSwitch(h));
        QCOMPARE(h.actions.exchange(), QStringList{mobileUpdate(true, "127.0.0.1", 37374, "api")});
        QCOMPARE(h.model().errorMessage(), QStringLiteral("invalid_path: Path must start with /."));
        // The switch returns to the stored off, while the path stays both in the field and in the
        // form's values, ready to be corrected.
        QVERIFY(!endpointSwitch(h)->isOn());
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("path"))->text(), QStringLiteral("api"));
        QCOMPARE(mobileForm(h)->values().path, QStringLiteral("api"));
    }
};

QUORVEL_QTEST_SUITE(MobileNetworkViewTest)
#include "test_mobile_network_view.moc"
