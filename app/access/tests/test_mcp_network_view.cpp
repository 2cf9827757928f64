// The MCP access page and the endpoint exposure, over the real model and a scripted core, built
// as the app builds it.

#include "app/access/AccessPageParts.h"
#include "app/access/EndpointExposure.h"
#include "app/access/EndpointForm.h"
#include "app/access/MCPNetworkView.h"
#include "app/access/tests/support/AccessState.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/tests/support/PageHarness.h"
#include "app/ui/tests/support/Questions.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using namespace quorvel::app::access;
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

// Both exposure sentences end in a blank because the tests join them directly to the credential
// sentence that follows: thisComputer + mcpCredential is the whole explanation of a loopback
// endpoint. Dropping the blank would fail the comparisons with the label's text.
const QString thisComputer = QStringLiteral("Only applications on this computer can connect. ");
const QString everyInterface =
    QStringLiteral("Listens on every network interface, including your LAN and private VPN. The "
                   "system firewall and network routing still apply. ");
// Passed to explanation() as its second argument, so the credential sentence comes from the caller
// and not from the exposure.
const QString mcpCredential = QStringLiteral("A valid MCP credential is still required.");

struct Stored
{
    // Becomes "enabled" of the MCP block, the switch above the two below. It is kept apart from
    // http because an endpoint can be stored as on while the gate is off.
    bool gate = true;
    bool stdio = true;
    // The stored wish to have the endpoint. Whether it listens is a separate fact, held in
    // running, so a test can store an endpoint that is on and still stopped.
    bool http = false;
    std::string host = "127.0.0.1";
    std::int64_t port = 37373;
    std::string path = "/mcp";
    bool running = false;
    // Goes into the state beside displayUrl. Tests that give the two different values prove that
    // the page shows and copies the display form.
    std::string url;
    std::string displayUrl;
    // Why the service does not listen; no "error" member while the code is empty.
    std::string errorCode;
    // Reaches the state only together with a code; with errorCode empty this text is dropped. It
    // may be empty beside a code, and the page then falls back to showing the code.
    std::string errorMessage;
    // Another user's uid, when that user's program holds the port.
    std::optional<std::int64_t> heldByUid;
    // A program of the owner's own that holds the port, and its executable.
    std::optional<std::int64_t> heldByPid;
    std::optional<std::string> heldByExecutable;
    // The access credentials, when any are stored.
    boost::json::array credentials;
};

// Builds a whole core state from a new StateFixture and overwrites the parts that Stored
// describes. Nothing carries over from one call to the next, so a test changes its Stored, calls
// this again and installs the result as the core's next report.
quorvel::core_client::JSONValue networkStateWith(const Stored& stored)
{
    return patchedState(StateFixture{}, [&](boost::json::object& state) {
        // Replaces the whole MCP block rather than patching members, so none of the fixture's own
        // MCP settings can leak into a test.
        at(state, {"network_access"})["mcp"] = boost::json::object{
            {"enabled", stored.gate},
            {"stdio_enabled", stored.stdio},
            {"http_enabled", stored.http},
            {"http", boost::json::object{
                         {"host", stored.host}, {"port", stored.port}, {"path", stored.path}}}};
        auto& service = at(state, {"local_services", "mcp_http"});
        service["running"] = stored.running;
        service["url"] = stored.url;
        service["display_url"] = stored.displayUrl;
        if (stored.errorCode.empty()) {
            // Erased rather than set to an empty object: a missing member is how the state says
            // that there is nothing to report.
            service.erase("error");
        } else {
            service["error"] =
                boost::json::object{{"code", stored.errorCode}, {"message", stored.errorMessage}};
        }
        // The three holder members are written when set and otherwise left alone. Resetting an
        // optional before the next call is therefore enough to leave that member out, as the port
        // holder test does when it moves from another user to a program of the owner's own.
        if (stored.heldByUid) {
            service["held_by_uid"] = *stored.heldByUid;
        }
        if (stored.heldByPid) {
            service["held_by_pid"] = *stored.heldByPid;
        }
        if (stored.heldByExecutable) {
            service["held_by_executable"] = *stored.heldByExecutable;
        }
        // An empty list keeps the credentials of the fixture instead of storing an empty array. A
        // test that depends on a count of credentials has to supply its own.
        if (!stored.credentials.empty()) {
            state["access_credentials"] = stored.credentials;
        }
    });
}

ToggleSwitch* toggle(PageHarness& h, const char* name)
{
    return dynamic_cast<ToggleSwitch*>(h.find<QWidget>(QString::fromLatin1(name)));
}

// The static_cast is unchecked, so h.show(AppDestination::networkMCP) has to come first; with
// another page shown the cast would be undefined behaviour. Tests use the form to read values()
// where a widget's text does not tell the whole stored value.
EndpointForm* form(PageHarness& h)
{
    return static_cast<MCPNetworkView*>(h.page())->endpointForm();
}

QString httpUpdate(bool enabled, const char* host, std::int64_t port, const char* path)
{
    // Host and path are pasted in without JSON escaping, so they must hold no quote, backslash or
    // control character. std::to_string writes the port without grouping, whatever the default
    // QLocale is.
    const std::string params = std::string("{\"update\":{\"mcp\":{\"http_enabled\":") +
                               (enabled ? "true" : "false") + ",\"http\":{\"host\":\"" + host +
                               "\",\"port\":" + std::to_string(port) + ",\"path\":\"" + path +
                               "\"}}}}";
    return ActionHarness::expected(CoreMethod::networkSet, params.c_str());
}

// The record of the reload that follows a successful update. Tests expect it right after the
// update, because the form takes its new values from the stored state and not from what was sent.
QString networkStateGet()
{
    return ActionHarness::expected(CoreMethod::coreStateGet, "{}");
}

QString explanationText(PageHarness& h)
{
    return h.find<QLabel>(QStringLiteral("explanation"))->text();
}

} // namespace

// Qt Test runs the private slots, calling a test once for each row of the slot with the same name
// plus _data. The tests build their own PageHarness and so share no page, model or scripted core.
// Their common path is to install a state, show the page, act on its widgets as an owner would,
// and compare what was sent with what the page then shows. An empty exchange() is a result too: it
// proves that displaying or editing sent nothing.
class MCPNetworkViewTest final : public QObject
{
    Q_OBJECT

private slots:
    // The port field reads numbers by the default locale, and the row "40,123" needs a comma that
    // groups thousands. Without this the result would depend on the locale of the machine running
    // the tests.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    // The default locale belongs to the whole process, so it is set to the C locale here rather
    // than left at US English for code that runs afterwards.
    void cleanupTestCase() { QLocale::setDefault(QLocale::c()); }

    void exposureOfAHostIsExact_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("thisComputerOnly");
        QTest::newRow("IPv4 loopback") << "127.0.0.1" << true;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("localhost in capitals") << "LOCALHOST" << false;
        QTest::newRow("IPv6 loopback") << "::1" << false;
        QTest::newRow("every interface") << "0.0.0.0" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("a LAN address") << "192.168.1.20" << false;
        QTest::newRow("loopback with a blank") << "127.0.0.1 " << false;
    }

    void exposureOfAHostIsExact()
    {
        QFETCH(QString, host);
        QFETCH(bool, thisComputerOnly);
        const EndpointExposure exposure = exposureOfHost(host);
        // With two outcomes in play, one flag decides every expected value below: the enumerator,
        // label, explanation and raw value have to agree on the same side.
        QCOMPARE(exposure == EndpointExposure::thisMac, thisComputerOnly);
        QCOMPARE(label(exposure), thisComputerOnly
                                      ? QStringLiteral("This computer only")
                                      : QStringLiteral("Local network and private VPN"));
        QCOMPARE(explanation(exposure, mcpCredential),
                 (thisComputerOnly ? thisComputer : everyInterface) + mcpCredential);
        // The raw values are fixed identifiers that differ from the labels, thisMac against "This
        // computer only", so rewording a label must leave them as they are.
        QCOMPARE(rawValue(exposure),
                 thisComputerOnly ? QStringLiteral("thisMac") : QStringLiteral("localNetwork"));
        QCOMPARE(exposureOfHost(access::host(exposure)), exposure);
    }

    // No state is installed before the page is shown, so the values checked are those the form
    // starts with by itself. They equal the defaults of Stored except for what a core would
    // report, which is why the endpoint reads as stopped and has no address to show or copy.
    void withoutAStateTheFormShowsItsStart()
    {
        PageHarness h;
        h.show(AppDestination::networkMCP);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("MCP Access"));
        QVERIFY(toggle(h, "allowMcpAccess")->isOn());
        QVERIFY(toggle(h, "mcpStdio")->isOn());
        QVERIFY(!toggle(h, "endpointSwitch")->isOn());
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("37373"));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("path"))->text(), QStringLiteral("/mcp"));
        QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentText(),
                 QStringLiteral("This computer only"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Stopped"));
        QVERIFY(!h.find<QLabel>(QStringLiteral("displayUrl"))->isVisible());
        QVERIFY(!h.find<QWidget>(QStringLiteral("copyUrl"))->isVisible());
        QCOMPARE(explanationText(h), thisComputer + mcpCredential);
        // Taken from the shared constant here; the next test writes the token text out, so a
        // changed placeholder is noticed there.
        QCOMPARE(h.find<QLabel>(QStringLiteral("stdioSample"))->text(),
                 QStringLiteral("QUORVEL_MCP_TOKEN=") + sampleTokenPlaceholder + QLatin1Char(' ') +
                     QCoreApplication::applicationDirPath() + QStringLiteral("/quorvel-mcp-stdio"));
        // The button leads to another page, and the harness records the destination. Comparing the
        // whole vector also shows that nothing had navigated before the click.
        h.click(h.find<QPushButton>(QStringLiteral("createMcpCredential")));
        QCOMPARE(h.navigations, std::vector<AppDestination>{AppDestination::mcpCredentials});
    }

    // The stdio line runs as shown: a token of the prefix the core issues, and the data home
    // the bridge must be handed when it would not reach this app's core by itself.
    void stdioSampleRunsAsShown_data()
    {
        QTest::addColumn<QString>("dataHome");
        QTest::addColumn<QString>("environment");
        // A null data home means that the test leaves the harness's bridgeDataHome untouched, and
        // the line then has no MARVETH_HOME part at all rather than an empty one.
        QTest::newRow("the bridge finds the data home itself")
            << QString() << QStringLiteral("QUORVEL_MCP_TOKEN=qv_\u2026 ");
        // A path without characters special to the shell stays unquoted.
        QTest::newRow("a data home of its own")
            << QStringLiteral("/srv/quorvel-data")
            << QStringLiteral("MARVETH_HOME=/srv/quorvel-data QUORVEL_MCP_TOKEN=qv_\u2026 ");
        // The blank forces single quotes, and a single quote cannot be escaped inside them. The
        // quoted text is therefore closed, an escaped quote added, and the quotes opened again:
        // it's becomes it'\''s. The doubled backslash in the literal is one backslash in the
        // label.
        QTest::newRow("a data home the shell would split")
            << QStringLiteral("/home/sam/Quorvel data/it's")
            << QStringLiteral("MARVETH_HOME='/home/sam/Quorvel data/it'\\''s' "
                              "QUORVEL_MCP_TOKEN=qv_\u2026 ");
    }

    void stdioSampleRunsAsShown()
    {
        QFETCH(QString, dataHome);
        QFETCH(QString, environment);
        PageHarness h;
        // Set before the page is shown, since the label is read straight after show() with nothing
        // in between to refresh it.
        if (!dataHome.isEmpty()) {
            h.bridgeDataHome = dataHome.toStdString();
        }
        h.show(AppDestination::networkMCP);
        QCOMPARE(h.find<QLabel>(QStringLiteral("stdioSample"))->text(),
                 environment + QCoreApplication::applicationDirPath() +
                     QStringLiteral("/quorvel-mcp-stdio"));
    }

    void storedHostsShowTheirExposure_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("sentence");
        // The sentence must match the picked entry in every row. "::1" is listed under the local
        // network because the exposure goes by exact text, as the exposure test fixes.
        QTest::newRow("localhost") << "localhost"
                                   << "This computer only" << thisComputer;
        QTest::newRow("every interface") << "0.0.0.0"
                                         << "Local network and private VPN" << everyInterface;
        QTest::newRow("IPv6 loopback") << "::1"
                                       << "Local network and private VPN" << everyInterface;
        QTest::newRow("a LAN address") << "192.168.1.20"
                                       << "Local network and private VPN" << everyInterface;
    }

    void storedHostsShowTheirExposure()
    {
        QFETCH(QString, host);
        QFETCH(QString, picked);
        QFETCH(QString, sentence);
        PageHarness h;
        Stored stored;
        stored.host = host.toStdString();
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentText(), picked);
        QCOMPARE(explanationText(h), sentence + mcpCredential);
        QCOMPARE(form(h)->values().host, host);
        // Showing the stored host sends nothing.
        QVERIFY(h.actions.exchange().isEmpty());
    }

    // Picking an exposure is itself an apply: it sends the form with the port typed just before,
    // without a press of the apply button, and then reloads.
    void choosingTheLocalNetworkAppliesAtOnceAndReloads()
    {
        PageHarness h;
        Stored stored;
        stored.http = true;
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        h.type(h.find<QLineEdit>(QStringLiteral("port")), QStringLiteral("40000"));
        Stored saved = stored;
        // The answer to the reload differs from what was typed, 41000 against 40000. With equal
        // ports the test could not tell a reloaded field from one that was left alone.
        saved.host = "0.0.0.0";
        saved.port = 41000; // what the core made of it
        // Has to be in place before the pick, which sends the update and fetches this state in one
        // go.
        h.actions.stateJSON = networkStateWith(saved);
        h.pick(h.find<QComboBox>(QStringLiteral("availableTo")),
               QStringLiteral("Local network and private VPN"));
        // The update holds the typed 40000, and the 41000 checked below can have come only from
        // the state fetched after it.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{httpUpdate(true, "0.0.0.0", 40000, "/mcp"), networkStateGet()}));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("Network access updated."));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("41000"));
        QCOMPARE(explanationText(h), everyInterface + mcpCredential);
    }

    // With the gate off only the endpoint's own switches are disabled, and the endpoint goes
    // off whatever its switch shows.
    void httpEnabledIsTheSwitchAndTheGate_data()
    {
        QTest::addColumn<bool>("gate");
        QTest::addColumn<bool>("http");
        QTest::addColumn<bool>("sent");
        // The last column is gate && http. The second row is the telling one: the switch still
        // shows on, yet the update says false because the gate is off.
        QTest::newRow("both on") << true << true << true;
        QTest::newRow("gate off, switch on") << false << true << false;
        QTest::newRow("gate on, switch off") << true << false << false;
        QTest::newRow("both off") << false << false << false;
    }

    void httpEnabledIsTheSwitchAndTheGate()
    {
        QFETCH(bool, gate);
        QFETCH(bool, http);
        QFETCH(bool, sent);
        PageHarness h;
        Stored stored;
        stored.gate = gate;
        stored.http = http;
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        QCOMPARE(toggle(h, "mcpStdio")->isEnabled(), gate);
        QCOMPARE(toggle(h, "endpointSwitch")->isEnabled(), gate);
        // Host, port and path stay editable with the gate off, so an owner can prepare the
        // endpoint before allowing access.
        QVERIFY(h.find<QComboBox>(QStringLiteral("availableTo"))->isEnabled());
        QVERIFY(h.find<QLineEdit>(QStringLiteral("port"))->isEnabled());
        QVERIFY(h.find<QLineEdit>(QStringLiteral("path"))->isEnabled());
        // The empty path goes out as "". The form does not fill in a default or hold the update
        // back; judging the path is left to the core.
        h.type(h.find<QLineEdit>(QStringLiteral("path")), QStringLiteral(""));
        // The apply button is used because the switch is disabled in the rows where the gate is
        // off.
        h.click(h.find<QPushButton>(QStringLiteral("applyEndpoint")));
        QCOMPARE(h.actions.exchange(),
                 (QStringList{httpUpdate(sent, "127.0.0.1", 37373, ""), networkStateGet()}));
    }

    void turningTheEndpointOnSendsTheFormAsItStands()
    {
        PageHarness h;
        installJSON(h, networkStateWith({}));
        h.show(AppDestination::networkMCP);
        h.type(h.find<QLineEdit>(QStringLiteral("path")), QStringLiteral("/agents"));
        // Flipping the switch sends the unsaved path as well, "/agents" here, so the endpoint does
        // not come up at a path other than the one on screen.
        h.flip(toggle(h, "endpointSwitch"));
        QCOMPARE(h.actions.exchange(),
                 (QStringList{httpUpdate(true, "127.0.0.1", 37373, "/agents"), networkStateGet()}));
        // The core kept it off: the reload shows what is stored.
        QVERIFY(!toggle(h, "endpointSwitch")->isOn());
        // The typed path gives way to the stored one after the reload. A successful answer to the
        // update is no proof that the values were kept, so the form shows what the state says.
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("path"))->text(), QStringLiteral("/mcp"));
    }

    // Splits port texts by whether they read as a whole number, not by whether they are a usable
    // port. Text that reads is sent and later replaced by the stored 37373; text that does not
    // read stays in the field with a reason beside it.
    void portTextThatDoesNotReadStaysWithItsReason_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("sent");   // 0: nothing is sent
        QTest::addColumn<QString>("shown"); // once sent, what the (unchanged) state stores
        QTest::newRow("plain digits") << "8080" << qint64(8080) << "37373";
        // The comma is the thousands separator of the US English locale set in initTestCase, so
        // this reads as 40123.
        QTest::newRow("grouped as the locale writes") << "40,123" << qint64(40123) << "37373";
        QTest::newRow("blank") << "" << qint64(0) << "";
        QTest::newRow("letters") << "abc" << qint64(0) << "abc";
        QTest::newRow("trailing letter") << "12a" << qint64(0) << "12a";
        // Twenty digits, above the largest signed 64-bit value of 9223372036854775807. It has to
        // count as unreadable rather than wrap or be cut to some other port.
        QTest::newRow("beyond 64 bits")
            << "99999999999999999999" << qint64(0) << "99999999999999999999";
        // Above 65535, the highest TCP port, but a whole number that fits, so the form passes it
        // on unchanged.
        QTest::newRow("out of range, sent for the core to judge")
            << "70000" << qint64(70000) << "37373";
    }

    void portTextThatDoesNotReadStaysWithItsReason()
    {
        QFETCH(QString, typed);
        QFETCH(qint64, sent);
        QFETCH(QString, shown);
        PageHarness h;
        installJSON(h, networkStateWith({}));
        h.show(AppDestination::networkMCP);
        // Pasted whole, so that no shorter text that reads comes first.
        auto* port = h.find<QLineEdit>(QStringLiteral("port"));
        // insert() replaces the selection, so the old port and the new text change places in a
        // single edit. Typed key by key, "12a" would pass through 1 and 12, which both read.
        port->setFocus();
        port->selectAll();
        port->insert(typed);
        QVERIFY(h.actions.exchange().isEmpty());
        auto* problem = h.find<QLabel>(QStringLiteral("portProblem"));
        // The reason appears while editing, before anything is applied, and a blank field counts
        // as a problem too.
        QCOMPARE(problem->isVisible(), sent == 0);
        // Both ways of sending are tried, the button and the switch, since each must respect the
        // unreadable port.
        h.click(h.find<QPushButton>(QStringLiteral("applyEndpoint")));
        h.flip(toggle(h, "endpointSwitch"));
        if (sent == 0) {
            QVERIFY(h.actions.exchange().isEmpty());
            QVERIFY(h.model().statusMessage().isEmpty());
            // Nothing was sent, so the switch and the picker show what is stored.
            QVERIFY(!toggle(h, "endpointSwitch")->isOn());
            // The third way of sending, the picker, is held back as well and returns to entry 0,
            // "This computer only", because the stored host is 127.0.0.1.
            h.pick(h.find<QComboBox>(QStringLiteral("availableTo")),
                   QStringLiteral("Local network and private VPN"));
            QVERIFY(h.actions.exchange().isEmpty());
            QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentIndex(), 0);
            QCOMPARE(problem->text(), QStringLiteral("Enter the port as a whole number."));
        } else {
            // Looks at the first request alone, the one from the apply button, sent while the
            // switch was still off; the flip adds its own after it. value(0) gives an empty string
            // for an empty list, so a missing request fails the comparison instead of reading past
            // the end.
            QCOMPARE(h.actions.exchange().value(0), httpUpdate(false, "127.0.0.1", sent, "/mcp"));
        }
        QCOMPARE(port->text(), shown);
    }

    void aRefusedEndpointReportsAndTheFormShowsTheStoredValues()
    {
        PageHarness h;
        installJSON(h, networkStateWith({}));
        h.show(AppDestination::networkMCP);
        // Scripted before the click, since the update is sent and answered within it. A failure is
        // reported as the code, a colon and the message.
        h.actions.script(CoreMethod::networkSet,
                         {ActionHarness::failure("invalid_port", "Port out of range.")});
        h.type(h.find<QLineEdit>(QStringLiteral("port")), QStringLiteral("70000"));
        h.click(h.find<QPushButton>(QStringLiteral("applyEndpoint")));
        QCOMPARE(h.model().errorMessage(), QStringLiteral("invalid_port: Port out of range."));
        // The refused port stays for the owner to correct; the switch shows what is stored.
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("70000"));
        // values() gives the typed port and not the stored 37373, so field and form agree about
        // what the next apply would use. A refusal therefore does not reset the form as a success
        // does.
        QCOMPARE(form(h)->values().port, 70000);
        QVERIFY(!toggle(h, "endpointSwitch")->isOn());
    }

    // The row follows each installed state with the page already open; show() is called once. The
    // url pointer taken before the second install is used after it, so the label has to be updated
    // in place and not rebuilt.
    void theRuntimeRowFollowsTheService()
    {
        PageHarness h;
        Stored stored;
        stored.running = true;
        // The two addresses differ in their host on purpose, and the label is expected to hold the
        // localhost one.
        stored.url = "http://127.0.0.1:37373/mcp";
        stored.displayUrl = "http://localhost:37373/mcp";
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Running"));
        auto* url = dynamic_cast<ui::ElidedLabel*>(h.find<QLabel>(QStringLiteral("displayUrl")));
        QVERIFY(url->isVisible());
        QCOMPARE(url->fullText(), QStringLiteral("http://localhost:37373/mcp"));
        // The address is still in the state at the second install. It hides because the service is
        // not running, not because the text is gone.
        stored.running = false;
        installJSON(h, networkStateWith(stored));
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Stopped"));
        QVERIFY(!url->isVisible());
    }

    // The core's reason shows under the runtime row, as written, for as long as it reports one.
    void theRuntimeRowSaysWhyTheEndpointDoesNotListen_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown"); // empty: no reason shows
        const QString inUse = QStringLiteral(
            "Port 37373 on 127.0.0.1 is in use by another program. Choose another port.");
        const QString notHere =
            QStringLiteral("The host 192.168.1.20 is not an address of this computer, so nothing "
                           "can listen at 192.168.1.20:37373.");
        const QString refused = QStringLiteral(
            "This computer does not let Quorvel listen on port 80. Choose a port from 1024 up.");
        // Would lose its tags and turn the entity into a plain ampersand if the label took it for
        // rich text.
        const QString markup = QStringLiteral("<b>Port</b> 37373 &amp; more<br>is taken.");
        QTest::newRow("port in use") << false << "core_local_service_port_in_use" << inUse << inUse;
        QTest::newRow("host not of this computer")
            << false << "core_local_service_host_unavailable" << notHere << notHere;
        QTest::newRow("port refused")
            << false << "core_local_service_port_refused" << refused << refused;
        QTest::newRow("markup shows as written")
            << false << "core_local_service_unavailable" << markup << markup;
        // With no message the reason falls back to the code, so a stopped endpoint with an error
        // is not left without any explanation.
        QTest::newRow("a code without words shows the code")
            << false << "core_local_service_unavailable" << QString()
            << "core_local_service_unavailable";
        QTest::newRow("running, nothing to say") << true << QString() << QString() << QString();
        QTest::newRow("stopped, nothing to say") << false << QString() << QString() << QString();
    }

    void theRuntimeRowSaysWhyTheEndpointDoesNotListen()
    {
        QFETCH(bool, running);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        PageHarness h;
        Stored stored;
        stored.http = true;
        stored.running = running;
        // The address is given in the stopped rows too, so its visibility below depends on running
        // alone.
        stored.url = "http://127.0.0.1:37373/mcp";
        stored.displayUrl = "http://127.0.0.1:37373/mcp";
        stored.errorCode = code.toStdString();
        stored.errorMessage = message.toStdString();
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(),
                 running ? QStringLiteral("Running") : QStringLiteral("Stopped"));
        QCOMPARE(h.find<QLabel>(QStringLiteral("displayUrl"))->isVisible(), running);
        auto* reason = h.find<QLabel>(QStringLiteral("serviceError"));
        QCOMPARE(reason->isVisible(), !shown.isEmpty());
        QCOMPARE(reason->text(), shown);
        // QLabel guesses the format by default and would render the markup row. Plain text has to
        // be set for outside words to show as written.
        QCOMPARE(reason->textFormat(), Qt::PlainText);
        if (!shown.isEmpty()) {
            // The label holds the message, so the code is kept in the tooltip, where it can still
            // be looked up.
            QVERIFY(reason->toolTip().contains(code));
        }

        // The owner frees the port: the next report listens and the reason goes.
        Stored listening = stored;
        listening.running = true;
        listening.errorCode.clear();
        listening.errorMessage.clear();
        installJSON(h, networkStateWith(listening));
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Running"));
        QVERIFY(h.find<QLabel>(QStringLiteral("displayUrl"))->isVisible());
        // The same label as before is checked, and its text must be emptied as well as hidden, so
        // that no old reason is left to reappear.
        QVERIFY(!reason->isVisible());
        QVERIFY(reason->text().isEmpty());
        // Covers both installs: following the core's reports causes no request.
        QVERIFY(h.actions.exchange().isEmpty());
    }

    // A move the core cannot listen at is refused under its own code; the form keeps what was
    // typed beside the model's error, and what listens stays shown.
    void anAddressThatCannotListenIsRefused()
    {
        // The endpoint starts out on and running at 37373, so the test can tell the refused move
        // to 8080 from what goes on listening.
        PageHarness h;
        Stored stored;
        stored.http = true;
        stored.running = true;
        stored.url = "http://127.0.0.1:37373/mcp";
        stored.displayUrl = "http://127.0.0.1:37373/mcp";
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        h.actions.script(CoreMethod::networkSet,
                         {ActionHarness::failure("core_local_service_port_in_use",
                                                 "Port 8080 on 127.0.0.1 is in use by another "
                                                 "program. Choose another port.")});
        h.type(h.find<QLineEdit>(QStringLiteral("port")), QStringLiteral("8080"));
        h.click(h.find<QPushButton>(QStringLiteral("applyEndpoint")));
        QCOMPARE(h.model().errorMessage(),
                 QStringLiteral("core_local_service_port_in_use: Port 8080 on 127.0.0.1 is in use "
                                "by another program. Choose another port."));
        QCOMPARE(h.find<QLineEdit>(QStringLiteral("port"))->text(), QStringLiteral("8080"));
        // The refusal concerns the new address only. Switch, runtime and address keep describing
        // the service at 37373, while the port field alone holds 8080.
        QVERIFY(toggle(h, "endpointSwitch")->isOn());
        QCOMPARE(h.find<QLabel>(QStringLiteral("runtime"))->text(), QStringLiteral("Running"));
        auto* url = dynamic_cast<ui::ElidedLabel*>(h.find<QLabel>(QStringLiteral("displayUrl")));
        QCOMPARE(url->fullText(), QStringLiteral("http://127.0.0.1:37373/mcp"));
    }

    // A long address is cut in the middle, so it is not selectable (the selection would hold the
    // "…"); its "Copy" copies the whole of it.
    void aCutAddressCopiesWhole()
    {
        PageHarness h;
        Stored stored;
        stored.running = true;
        stored.url = "http://127.0.0.1:37373/mcp";
        // 143 characters in all, too long for the 600 pixel window used below. It also differs
        // from url, so the clipboard check shows that the display address is the one copied.
        stored.displayUrl = "http://" + std::string(120, 'h') + ".local:37373/mcp";
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP, QSize(600, 800));
        auto* url = dynamic_cast<ui::ElidedLabel*>(h.find<QLabel>(QStringLiteral("displayUrl")));
        // text() is the shortened form on screen and fullText() the whole address. This check
        // guards the rest of the test: without a cut, copying the whole would prove nothing.
        QVERIFY(url->text() != url->fullText());
        QVERIFY(!(url->textInteractionFlags() & Qt::TextSelectableByMouse));
        QVERIFY(!(url->textInteractionFlags() & Qt::TextSelectableByKeyboard));
        QAction* copy = url->findChild<QAction*>(QStringLiteral("copyAddress"));
        QVERIFY(copy);
        // The action must be among the label's own actions, not merely its child, for its shortcut
        // to work on the label.
        QVERIFY(url->actions().contains(copy));
        // The copy shortcut reaches the label through keyboard focus, so focus comes before the
        // key sequence.
        url->setFocus();
        QTest::keySequence(url, QKeySequence::Copy);
        // Exactly one write: one key press must not be handled both by the action and by the label
        // itself.
        QCOMPARE(h.actions.platform->clipboardWrites.size(), std::size_t{1});
        QCOMPARE(h.actions.platform->clipboardWrites.back().text,
                 QString::fromStdString(stored.displayUrl));
    }

    // Only a change of the stored gate reloads; installs that change the endpoint do not.
    void onlyTheStoredGateReloadsTheForm()
    {
        PageHarness h;
        installJSON(h, networkStateWith({}));
        h.show(AppDestination::networkMCP);
        h.type(h.find<QLineEdit>(QStringLiteral("path")), QStringLiteral("/edited"));
        Stored elsewhere;
        // Stdio, endpoint and host all change while the gate stays on. The form keeps the unsaved
        // "/edited" and its old switches, so a report that arrives during editing does not wipe
        // the owner's input.
        elsewhere.stdio = false;
        elsewhere.http = true;
        elsewhere.host = "0.0.0.0";
        installJSON(h, networkStateWith(elsewhere));
        QCOMPARE(form(h)->values().path, QStringLiteral("/edited"));
        QVERIFY(toggle(h, "mcpStdio")->isOn());
        QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentText(),
                 QStringLiteral("This computer only"));

        // The gate is the one change from the install before, yet the whole form now reloads:
        // stdio, host and path take their stored values, including the changes ignored above, and
        // the edit is lost.
        elsewhere.gate = false;
        installJSON(h, networkStateWith(elsewhere));
        QVERIFY(!toggle(h, "allowMcpAccess")->isOn());
        QVERIFY(!toggle(h, "mcpStdio")->isOn());
        // On although the gate is off: the switch shows the stored wish, and the gate merely
        // disables it.
        QVERIFY(toggle(h, "endpointSwitch")->isOn());
        QCOMPARE(form(h)->values().path, QStringLiteral("/mcp"));
        QCOMPARE(h.find<QComboBox>(QStringLiteral("availableTo"))->currentText(),
                 QStringLiteral("Local network and private VPN"));
        QVERIFY(h.actions.exchange().isEmpty());
    }

    // The gate and stdio switches move at once, send only their flag and keep the owner's
    // position after a failure.
    void gateSwitchesSendTheirFlag_data()
    {
        // The first column finds the switch and the second is the whole request it sends. The
        // update holds a single flag, so flipping it cannot save unsaved endpoint edits along the
        // way.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("update");
        QTest::newRow("gate") << "allowMcpAccess"
                              << "{\"update\":{\"mcp\":{\"enabled\":false}}}";
        QTest::newRow("stdio") << "mcpStdio"
                               << "{\"update\":{\"mcp\":{\"stdio_enabled\":false}}}";
    }

    void gateSwitchesSendTheirFlag()
    {
        QFETCH(QString, name);
        QFETCH(QString, update);
        PageHarness h;
        installJSON(h, networkStateWith({}));
        h.show(AppDestination::networkMCP);
        h.actions.script(CoreMethod::networkSet, {ActionHarness::failure("busy", "Try later.")});
        ToggleSwitch* flipped = toggle(h, name.toLatin1().constData());
        h.flip(flipped);
        // One request and no fetch of the state after it: a failed update does not reload, which
        // is why the switch can keep its new position.
        QCOMPARE(h.actions.exchange(), QStringList{ActionHarness::expected(
                                           CoreMethod::networkSet, update.toUtf8().constData())});
        // Both switches start on through the defaults of Stored, so off here is the position the
        // owner chose.
        QVERIFY(!flipped->isOn());
        QCOMPARE(h.model().errorMessage(), QStringLiteral("busy: Try later."));
    }

    // Two applies are pressed while the first is still unanswered. They must go out one after the
    // other, and the second must carry what the form held when it was pressed, even though a
    // reload comes between the two.
    void queuedAppliesSendTheFormAsPressed()
    {
        PageHarness h;
        installJSON(h, networkStateWith({}));
        h.show(AppDestination::networkMCP);
        // Leaves updates unanswered until answerHeld() is called, which is what gives the second
        // press something to wait for.
        h.actions.hold(CoreMethod::networkSet);
        auto* path = h.find<QLineEdit>(QStringLiteral("path"));
        auto* apply = h.find<QPushButton>(QStringLiteral("applyEndpoint"));
        h.type(path, QStringLiteral("/first"));
        h.click(apply);
        h.type(path, QStringLiteral("/second"));
        h.click(apply);
        // One held request after two presses: the second waits in the app and has not reached the
        // core yet.
        QCOMPARE(h.actions.client().heldCount(), std::size_t(1));
        // The null answer carries no settings; the values shown afterwards come from the state
        // fetched next. settle() then lets the reload finish and the waiting update go out.
        h.actions.client().answerHeld(0, quorvel::core_client::JSONValue(nullptr));
        h.settle();
        QCOMPARE(h.actions.client().heldCount(), std::size_t(1));
        // Index 0 again, because the answered request has left the list and the second one is now
        // its only entry.
        h.actions.client().answerHeld(0, quorvel::core_client::JSONValue(nullptr));
        h.settle();
        // Each update is followed by its own reload before the next is sent. The second still says
        // "/second".
        QCOMPARE(
            h.actions.exchange(),
            (QStringList{httpUpdate(false, "127.0.0.1", 37373, "/first"), networkStateGet(),
                         httpUpdate(false, "127.0.0.1", 37373, "/second"), networkStateGet()}));
        QCOMPARE(path->text(), QStringLiteral("/mcp"));
    }

    // Loopback has no owner: when another user's program holds the port, agents' tokens may have
    // gone to it. The page says so, naming the uid, and revokes every live MCP credential once
    // the owner confirms; a port merely in use says nothing of the kind.
    void aPortAnotherUserHoldsOffersToRevokeTheCredentials()
    {
        PageHarness h;
        Stored stored;
        stored.http = true;
        stored.errorCode = "core_local_service_port_held_by_other_user";
        stored.errorMessage = "Another user of this computer (uid 1001) holds port 37373.";
        stored.heldByUid = 1001;
        // Uses the id as the name and in the token prefix too. A credential counts as revoked
        // through the presence of revoked_at; a live one has no such member.
        auto credential = [](const char* id, bool revoked, const char* kind) {
            boost::json::object object{{"id", id},
                                       {"name", id},
                                       {"access_profile_id", "default"},
                                       {"allowed_interfaces", boost::json::array{kind}},
                                       {"token_prefix", std::string("qv_") + id},
                                       {"created_at", "2026-03-04T05:06:07Z"},
                                       {"updated_at", "2026-03-04T05:06:07Z"}};
            if (revoked) {
                object["revoked_at"] = "2026-03-04T05:06:07Z";
            }
            return object;
        };
        // Of the four, a1 and a3 count as live MCP credentials. a2 is already revoked and c1 is
        // for the command line, so the page must say 2 and leave both of those alone.
        stored.credentials =
            boost::json::array{credential("a1", false, "mcp"), credential("a2", true, "mcp"),
                               credential("c1", false, "cli"), credential("a3", false, "mcp")};
        installJSON(h, networkStateWith(stored));
        h.show(AppDestination::networkMCP);
        QVERIFY(h.find<QWidget>(QStringLiteral("portHolderCard"))->isVisible());
        const QString text = h.find<QLabel>(QStringLiteral("portHolder"))->text();
        QVERIFY2(text.contains(QStringLiteral("another user of this computer (uid 1001) listens "
                                              "at port 37373")),
                 qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral("2 MCP credentials are live.")), qPrintable(text));

        auto* revoke = h.find<QPushButton>(QStringLiteral("revokeAllMcpCredentials"));
        h.click(revoke);
        // The click returns with the question still open, so the dialog must not block in a loop
        // of its own; otherwise the test would never get here to answer it.
        QMessageBox* question = ui::testing::openQuestion(h.window());
        QVERIFY(question);
        QCOMPARE(question->text(), QStringLiteral("Revoke all 2 live MCP credentials?"));
        // Revoking cuts off every agent that uses these tokens, so pressing Enter without reading
        // must cancel.
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        QVERIFY(ui::testing::answer(question, true));
        h.settle();
        // One request per credential, in their stored order, and a single reload after the last
        // rather than one after each.
        QCOMPARE(h.actions.exchange(),
                 (QStringList{ActionHarness::expected(CoreMethod::credentialRevoke,
                                                      "{\"credentialId\":\"a1\"}"),
                              ActionHarness::expected(CoreMethod::credentialRevoke,
                                                      "{\"credentialId\":\"a3\"}"),
                              networkStateGet()}));
        QCOMPARE(h.model().statusMessage(), QStringLiteral("2 MCP credentials revoked."));

        // A program of the owner's own is named by its pid and executable, which is outside text
        // (shown escaped, and no "%2" in it is filled in), with the same offer.
        Stored ownProgram = stored;
        // This code alone does not bring up the card, as the last case below shows. The pid does,
        // once the uid is out of the way.
        ownProgram.errorCode = "core_local_service_port_in_use";
        ownProgram.heldByUid.reset();
        ownProgram.heldByPid = 4242;
        // Two traps in one path. "%2" would be taken for a placeholder if the path were filled in
        // before a later argument. U+202E reverses the display of what follows and could disguise
        // the file name; it is expected as the visible text U+202E between the brackets U+27E6 and
        // U+27E7. The escape takes exactly four hex digits, so the e after it belongs to "exe".
        ownProgram.heldByExecutable = "/home/o/bin/collect%2\u202Eexe";
        installJSON(h, networkStateWith(ownProgram));
        QVERIFY(h.find<QWidget>(QStringLiteral("portHolderCard"))->isVisible());
        QCOMPARE(h.find<QLabel>(QStringLiteral("portHolderTitle"))->text(),
                 QStringLiteral("Another program of yours holds the endpoint\u2019s port"));
        const QString named = h.find<QLabel>(QStringLiteral("portHolder"))->text();
        QVERIFY2(named.startsWith(QStringLiteral("Another program of yours (pid 4242, ")),
                 qPrintable(named));
        QVERIFY2(named.contains(QStringLiteral("collect%2\u27E6U+202E\u27E7exe")), qPrintable(named));
        QVERIFY2(named.contains(QStringLiteral(") listens at port 37373. ")), qPrintable(named));
        QVERIFY(h.find<QPushButton>(QStringLiteral("revokeAllMcpCredentials"))->isEnabled());

        // The counter-case: the same code and live credentials but neither uid nor pid. Without a
        // known holder the card hides again, even though it was visible a moment ago.
        Stored inUse = stored;
        inUse.errorCode = "core_local_service_port_in_use";
        inUse.heldByUid.reset();
        installJSON(h, networkStateWith(inUse));
        QVERIFY(!h.find<QWidget>(QStringLiteral("portHolderCard"))->isVisible());
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so its moc output
// is included at the end, where the complete class is visible.
QUORVEL_QTEST_SUITE(MCPNetworkViewTest)
#include "test_mcp_network_view.moc"
