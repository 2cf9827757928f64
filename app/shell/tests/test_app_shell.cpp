/*
 * Drives the desktop shell through Qt Test, from the text of the agent configurations and the
 * desktop entry to the sheets, alerts and quit questions of real windows. Tests that need a model
 * build a ModelHarness, whose scripted client answers from a map the test fills and holds a call
 * whose method is not in it. The model works in coroutines, so a test triggers something, usually
 * calls settle(), and then looks at the result. Views and windows are declared after the harness,
 * so they are destroyed before the model they point to. Time comes from a virtual clock, clipboard
 * and defaults from recording services.
 */
#include "app/shell/AppCoreClient.h"
#include "app/shell/DesktopEntry.h"
#include "app/shell/LicensesSheet.h"
#include "app/shell/MainWindow.h"
#include "app/shell/RootView.h"
#include "app/shell/ThirdPartyNotices.h"
#include "app/shell/TokenConfigurations.h"
#include "app/shell/TokenRevealSheet.h"
#include "app/shell/UpdateController.h"

#include "app/model/tests/support/AppModelProbe.h"
#include "app/model/tests/support/FakeRemindersAgentService.h"
#include "app/model/tests/support/ScriptedCoreClient.h"
#include "app/model/tests/support/StateFixture.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/platform/tests/support/VirtualClock.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/Sheets.h"
#include "app/ui/tests/support/Questions.h"
#include "core_client/tests/support/ScriptedCoreTransport.h"

#include <boost/json/parse.hpp>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <map>

#include <sys/stat.h>

using namespace quorvel::app;
using namespace quorvel::app::shell;
using namespace std::chrono_literals;
using quorvel::app::platform::testing::RecordingPlatformServices;
using quorvel::app::platform::testing::settle;
using quorvel::app::platform::testing::VirtualClock;
using quorvel::app::testing::AppModelProbe;
using quorvel::app::testing::FakeRemindersAgentService;
using quorvel::app::testing::ScriptedCoreClient;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreError;
using quorvel::core_client::CoreMethod;

namespace {

void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    // An output stream creates the file but not the folders above it, so these come first; tests
    // can name a path several levels deep in an empty temporary folder.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // caller can read the file at once. Binary mode keeps the bytes as given, including ones that
    // are not valid UTF-8.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The marker identifies the configuration: a state marked "/config/a" makes the root view store
// its flag under "onboarding.presented./config/a". One profile is made per id, in the order given.
StateFixture stateWithProfiles(std::string marker, std::vector<std::string> ids)
{
    StateFixture fixture;
    fixture.marker = std::move(marker);
    // Drops whatever profiles the fixture starts with, so the count is exactly that of the ids.
    // The onboarding tests depend on having none, one or two.
    fixture.profiles.clear();
    for (auto& id : ids) {
        fixture.profiles.push_back({std::move(id), {}, {}, {}, {}});
    }
    return fixture;
}

// desktop-file-validate's verdict on the file: empty when valid, else what it said.
QString desktopEntryProblems(const QString& path)
{
    QProcess validate;
    // Merging the channels lets the one readAll() below collect what the tool prints on either of
    // them.
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    // False both when the program cannot be started and when it is still running after 20 seconds.
    // Either way the text returned is not empty, so a missing tool fails the test and does not
    // pass for a valid entry.
    if (!validate.waitForFinished(20000)) {
        return QStringLiteral("desktop-file-validate did not run");
    }
    const QString output = QString::fromUtf8(validate.readAll());
    // An exit code means something only after a normal exit, so a crash is tested as well. With
    // exit code 0, any remarks the tool printed are dropped.
    if (validate.exitStatus() != QProcess::NormalExit || validate.exitCode() != 0) {
        // An empty string would mean valid to the caller, so a silent refusal gets a word of its
        // own.
        return output.isEmpty() ? QStringLiteral("refused") : output;
    }
    return QString();
}

// A file that cannot be opened reads as an empty string, so a comparison with known contents
// reports it as a difference.
QString readAll(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A sheet over `over` with one field, guarded as every form sheet is: closing it with something
// typed asks first.
QLineEdit* openGuardedSheet(QWidget* over)
{
    // The sheet is a child of `over` and the field a child of the sheet. Deleting either parent
    // takes the rest along, which the alert test uses when it deletes the sheet.
    auto* sheet = new QDialog(over);
    sheet->setObjectName(QStringLiteral("typedSheet"));
    auto* field = new QLineEdit(sheet);
    field->setObjectName(QStringLiteral("field"));
    // The lambda holds a plain pointer to the field, which is valid for as long as the sheet lives
    // because the sheet owns the field.
    ui::CloseGuard::install(sheet, {.hasChanges = [field] { return !field->text().isEmpty(); }});
    ui::openSheet(sheet);
    field->setFocus(Qt::OtherFocusReason);
    return field;
}

// A model over a scripted client whose answers the test sets per method.
struct ModelHarness
{
    ModelHarness()
    {
        // The raw pointer is taken before ownership moves into the options, since the tests go on
        // steering the client through it. It must not be used once the model is gone.
        auto scripted = std::make_unique<ScriptedCoreClient>();
        client = scripted.get();
        // Installed before the model exists, so that a call made during its construction is
        // counted and answered too. The lambda captures `this`, so the harness has to stay where
        // it was built.
        client->responder =
            [this](
                const ScriptedCoreClient::Call& call) -> std::optional<ScriptedCoreClient::Reply> {
            // Counted before the lookup, so a call that ends up held is in the count as well.
            ++callCounts[call.method];
            if (auto found = answers.find(call.method); found != answers.end()) {
                return found->second;
            }
            // No reply means the client holds the call until answerHeld() is used on it.
            return std::nullopt;
        };
        AppModel::Options options;
        options.client = std::move(scripted);
        options.remindersAgentService = std::make_unique<FakeRemindersAgentService>();
        options.platform = platform;
        options.clock = clock;
        model = std::make_unique<AppModel>(std::move(options));
    }

    // Ends every task still waiting for the client, so that none outlives the test.
    ~ModelHarness()
    {
        // An answer can wake a coroutine that makes another call, so the lists are emptied again
        // after each settle() until both stay empty. The limit of 20 rounds ends the loop even if
        // something keeps asking.
        for (int round = 0; round < 20 && client; ++round) {
            if (client->heldCount() == 0 && client->heldStartCount() == 0) {
                break;
            }
            while (client->heldStartCount() > 0) {
                client->answerHeldStart(CoreError::brokerClosed());
            }
            while (client->heldCount() > 0) {
                // Index 0 is answered again and again: each answer takes its call off the list,
                // and the falling count ends the loop.
                client->answerHeld(0, CoreError::brokerClosed());
            }
            settle();
        }
        // The model goes while the platform, the clock and the answers are still there, and the
        // last settle() runs what its end left in the event queue. From here on `client` points to
        // nothing valid.
        model.reset();
        settle();
    }

    // The options hold plain pointers to the model and the defaults, so the harness must outlive
    // any view built from them. The notices are copied into the lambda and do not depend on the
    // caller's string. The 30 seconds are the refresh interval that the test of the active app
    // counts on.
    RootView::Options rootOptions(QString notices = {})
    {
        return RootView::Options{model.get(),
                                 &platform->userDefaults(),
                                 clock,
                                 30s,
                                 QStringLiteral("/b/quorvel-mcp-stdio"),
                                 [notices] { return notices; }};
    }

    // Not owned: the client itself went into the model's options.
    ScriptedCoreClient* client = nullptr;
    // One reply per method, given to every call of it until the test replaces it. An entry added
    // later does not release calls already held; those need answerHeld().
    std::map<CoreMethod, ScriptedCoreClient::Reply> answers;
    // Read with operator[] in the tests, which gives 0 for a method that was not called.
    std::map<CoreMethod, int> callCounts;
    // Shared with the model, so a test can read what was written to the clipboard or the defaults.
    // A second harness can take over the defaults of the first to act as the next launch.
    std::shared_ptr<RecordingPlatformServices> platform =
        std::make_shared<RecordingPlatformServices>();
    // Stands still until a test advances it, which lets half a minute pass without waiting.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::unique_ptr<AppModel> model;
};

} // namespace

// Qt Test runs each private slot as a test. A slot with the suffix _data is not a test itself: it
// fills the table for the slot it is named after, which then runs once per row and reads its
// values with QFETCH.
class AppShellTest final : public QObject
{
    Q_OBJECT

private slots:
    void configurations_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("stdio");
        QTest::addColumn<QString>("http");
        QTest::newRow("ordinary values")
            << "/opt/Quorvel.app/Contents/MacOS/quorvel-mcp-stdio"
            << "http://127.0.0.1:7311/mcp"
            << "qv_abc123"
            << "{\n"
               "  \"mcpServers\": {\n"
               "    \"quorvel\": {\n"
               "      \"command\": \"/opt/Quorvel.app/Contents/MacOS/quorvel-mcp-stdio\",\n"
               "      \"env\": {\n"
               "        \"QUORVEL_MCP_TOKEN\": \"qv_abc123\"\n"
               "      }\n"
               "    }\n"
               "  }\n"
               "}"
            << "{\n"
               "  \"mcpServers\": {\n"
               "    \"quorvel\": {\n"
               "      \"url\": \"http://127.0.0.1:7311/mcp\",\n"
               "      \"headers\": {\n"
               "        \"Authorization\": \"Bearer qv_abc123\"\n"
               "      }\n"
               "    }\n"
               "  }\n"
               "}";
        // In the JSON the path's a "b"\c must read a \"b\"\\c, and the line break in the token
        // must become a backslash and an n. The empty url shows that the member is still written
        // when there is no address.
        QTest::newRow("quotes, backslashes and controls escaped; slashes and accents kept")
            << QStringLiteral("/home/zoë/a \"b\"\\c") << ""
            << "t\n1"
            << QStringLiteral("{\n"
                              "  \"mcpServers\": {\n"
                              "    \"quorvel\": {\n"
                              "      \"command\": \"/home/zoë/a \\\"b\\\"\\\\c\",\n"
                              "      \"env\": {\n"
                              "        \"QUORVEL_MCP_TOKEN\": \"t\\n1\"\n"
                              "      }\n"
                              "    }\n"
                              "  }\n"
                              "}")
            << "{\n"
               "  \"mcpServers\": {\n"
               "    \"quorvel\": {\n"
               "      \"url\": \"\",\n"
               "      \"headers\": {\n"
               "        \"Authorization\": \"Bearer t\\n1\"\n"
               "      }\n"
               "    }\n"
               "  }\n"
               "}";
    }

    void configurations()
    {
        QFETCH(QString, path);
        QFETCH(QString, url);
        QFETCH(QString, token);
        QFETCH(QString, stdio);
        QFETCH(QString, http);
        QCOMPARE(stdioConfiguration(path, token), stdio);
        QCOMPARE(httpConfiguration(url, token), http);
        // U+0001 has no short escape in JSON, so it takes the form with four hex digits. The
        // surrounding quotes are part of the literal.
        QCOMPARE(jsonStringLiteral(QStringLiteral("\x01")), QStringLiteral("\"\\u0001\""));
    }

    void stdioConfigurationNamesTheDataHomeBeforeTheToken()
    {
        // The optional third argument adds MARVETH_HOME as the first member of env. The quote
        // inside it checks that it goes through the same escaping as the other values.
        QCOMPARE(stdioConfiguration(QStringLiteral("/b/quorvel-mcp-stdio"), QStringLiteral("qv_1"),
                                    QStringLiteral("/data/h\"ome")),
                 QStringLiteral("{\n"
                                "  \"mcpServers\": {\n"
                                "    \"quorvel\": {\n"
                                "      \"command\": \"/b/quorvel-mcp-stdio\",\n"
                                "      \"env\": {\n"
                                "        \"MARVETH_HOME\": \"/data/h\\\"ome\",\n"
                                "        \"QUORVEL_MCP_TOKEN\": \"qv_1\"\n"
                                "      }\n"
                                "    }\n"
                                "  }\n"
                                "}"));
        // Without one, the ten lines as before.
        QCOMPARE(stdioConfiguration(QStringLiteral("/b"), QStringLiteral("t"), QString()),
                 stdioConfiguration(QStringLiteral("/b"), QStringLiteral("t")));
        // Nine line breaks separate ten lines, so the text does not end in one.
        QCOMPARE(stdioConfiguration(QStringLiteral("/b"), QStringLiteral("t")).count('\n'), 9);
    }

    void bridgePath()
    {
        QTemporaryDir directory;
        const std::filesystem::path bundle =
            std::filesystem::path(directory.path().toStdString()) / "Quorvel.app";
        // The bundle does not exist yet, so the fallback is returned; the same call gives the
        // bundle's own path once the program file is there. The result follows from what is on
        // disk, not from the shape of the path.
        QCOMPARE(packagedMcpStdioPath(bundle), fallbackMcpStdioPath);
        // An empty path stands for running outside a bundle.
        QCOMPARE(packagedMcpStdioPath({}), fallbackMcpStdioPath);
        writeFile(bundle / "Contents" / "MacOS" / "quorvel-mcp-stdio", "x");
        QCOMPARE(packagedMcpStdioPath(bundle),
                 QString::fromStdString((bundle / "Contents/MacOS/quorvel-mcp-stdio").string()));
    }

    void notices()
    {
        QTemporaryDir directory;
        const std::filesystem::path root(directory.path().toStdString());
        QCOMPARE(readThirdPartyNotices(root / "missing.txt"), noticesUnavailableText);
        // The bytes FF and FE cannot occur in UTF-8. The whole file is then refused, and the
        // reader gets the unavailable text instead of notices with replacement characters.
        writeFile(root / "bad.txt", "Boost \xff\xfe");
        QCOMPARE(readThirdPartyNotices(root / "bad.txt"), noticesUnavailableText);
        // C3 A9 is é in UTF-8. The tags and the final line break must come back untouched, as the
        // notices are plain text.
        writeFile(root / "good.txt", "Boost <b>1.81</b> \xc3\xa9\n");
        QCOMPARE(readThirdPartyNotices(root / "good.txt"), QStringLiteral("Boost <b>1.81</b> é\n"));

        // The test program lives outside any bundle.
        QCOMPARE(thirdPartyNoticesText(), noticesUnavailableText);

        LicensesSheet sheet(QStringLiteral("<b>not markup</b>"));
        QCOMPARE(sheet.noticesText(), QStringLiteral("<b>not markup</b>"));
        QVERIFY(sheet.doneButton()->isDefault());
    }

    // The core is a copy of the Node.js binary: the notices the bundle ships reproduce those of
    // every component compiled into it that process.versions names, not only a link to them.
    void bundledNoticesReproduceNodesComponents_data()
    {
        QTest::addColumn<QString>("component");
        for (const char* component :
             {"V8", "libuv", "llhttp", "OpenSSL", "ICU", "zlib", "c-ares", "nghttp2", "brotli",
              "ada", "simdutf", "undici", "acorn", "uvwasi", "cjs-module-lexer"}) {
            QTest::newRow(component) << QString::fromLatin1(component);
        }
    }

    void bundledNoticesReproduceNodesComponents()
    {
        QFETCH(QString, component);
        const QString notices = readThirdPartyNotices(QUORVEL_BUNDLED_NOTICES);
        const QString heading = QStringLiteral(
            "Node.js and the components it carries (the development core's runtime)");
        const qsizetype start = notices.indexOf(heading);
        // The start of the text is printed on failure, which tells a missing heading from notices
        // that could not be read at all.
        QVERIFY2(start >= 0, qPrintable(notices.left(200)));
        // Runs from the heading to the end of the text, so a component named only ahead of the
        // Node.js part does not count.
        const QString nodePart = notices.mid(start);
        QVERIFY(nodePart.contains(QStringLiteral("Node.js contributors")));
        QVERIFY2(nodePart.contains(component, Qt::CaseInsensitive), qPrintable(component));
        // The link alone no longer stands for them.
        QVERIFY(!notices.contains(QStringLiteral("listed in its LICENSE file at")));
    }

    void updateController_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("configured");
        QTest::newRow("both") << "https://example.com/feed.xml"
                              << "a2V5" << true;
        QTest::newRow("feed only") << "https://example.com/feed.xml"
                                   << "" << false;
        QTest::newRow("key only") << ""
                                  << "a2V5" << false;
        QTest::newRow("neither") << ""
                                 << "" << false;
    }

    void updateController()
    {
        QFETCH(QString, feed);
        QFETCH(QString, key);
        QFETCH(bool, configured);
        // Both settings are needed: with either one empty the controller is neither configured nor
        // started.
        UpdateController updates({feed, key});
        QCOMPARE(updates.isConfigured(), configured);
        QCOMPARE(updates.isStarted(), configured);
        // checkForUpdates() is called in each row. Without both settings it must do nothing, so
        // the signal count stays at 0.
        int checks = 0;
        connect(&updates, &UpdateController::checkRequested, this, [&checks] { ++checks; });
        updates.checkForUpdates();
        QCOMPARE(checks, configured ? 1 : 0);

        ModelHarness harness;
        // The window keeps working with a pointer to the controller, so `updates` is declared
        // first and outlives it.
        MainWindow window(harness.rootOptions(), &updates);
        QCOMPARE(window.checkForUpdatesAction()->isEnabled(), configured);
        QCOMPARE(window.checkForUpdatesAction()->text(), QStringLiteral("Check for Updates\u2026"));
    }

    void theShippedDesktopEntryIsValid()
    {
        const QString problems = desktopEntryProblems(QStringLiteral(QUORVEL_DESKTOP_ENTRY));
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
    }

    // The launcher and the window show the app's icon: the entry names it, the icon theme's
    // folders shipped with the app hold it, and the main window carries it.
    void theAppHasAnIconAndTheEntryNamesIt()
    {
        QString iconName;
        for (const QString& line : readAll(QUORVEL_DESKTOP_ENTRY).split(QLatin1Char('\n'))) {
            if (line.startsWith(QStringLiteral("Icon="))) {
                // Drops the five characters of "Icon=", so "Icon=app.quorvel" gives "app.quorvel".
                iconName = line.mid(5);
            }
        }
        QCOMPARE(iconName, QStringLiteral("app.quorvel"));
        const QString shipped = QStringLiteral(QUORVEL_ICONS_DIRECTORY) +
                                QStringLiteral("/hicolor/scalable/apps/") + iconName +
                                QStringLiteral(".svg");
        QVERIFY2(QFileInfo(shipped).isFile(), qPrintable(shipped));

        UpdateController updates({QString(), QString()});
        ModelHarness harness;
        MainWindow window(harness.rootOptions(), &updates);
        QVERIFY(!window.windowIcon().isNull());
        // The pixel checked below lies at half the width and an eighth of the height, which is
        // (24, 6) in a 48 by 48 pixmap. If nothing is drawn there its alpha is 0 and the test
        // fails.
        const QPixmap drawn = window.windowIcon().pixmap(QSize(48, 48));
        QVERIFY(!drawn.isNull());
        // Drawn, not an empty square: its middle has the icon's colour.
        QVERIFY(drawn.toImage().pixelColor(drawn.width() / 2, drawn.height() / 8).alpha() > 0);

        // Installing the entry puts the icon where the launcher looks for the name it gives.
        QTemporaryDir base;
        const std::filesystem::path root = base.path().toStdString();
        const std::filesystem::path bundle = root / "Quorvel.app";
        const std::filesystem::path resources = bundle / "Contents" / "Resources";
        // appIconPath() is relative to the Resources folder. copy_file does not create folders, so
        // the icon's own have to exist first.
        std::filesystem::create_directories(resources / appIconPath().parent_path());
        std::filesystem::copy_file(QUORVEL_DESKTOP_ENTRY, resources / "app.quorvel.desktop");
        std::filesystem::copy_file(shipped.toStdString(), resources / appIconPath());
        // Only the applications folder is passed. The icon is expected in the icons folder beside
        // it, so data/applications leads to data/icons/hicolor/scalable/apps.
        QVERIFY(installDesktopEntry(bundle, root / "data" / "applications"));
        const std::filesystem::path installed = root / "data" / "icons" / "hicolor" / "scalable" /
                                                "apps" / (iconName.toStdString() + ".svg");
        // The shipped file was found to exist above, so two unreadable files cannot compare as
        // equal here. The line after it checks that Qt can also draw the copy.
        QCOMPARE(readAll(installed), readAll(shipped.toStdString()));
        QVERIFY(!QIcon(QString::fromStdString(installed.string())).pixmap(32, 32).isNull());
    }

    void theInstalledDesktopEntryNamesTheBundlesProgram_data()
    {
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("tryExec");
        // The %1 stands for the temporary folder, which the test puts in with arg(). That call
        // leaves %u, %f and %% alone, since it replaces numbered markers.
        QTest::newRow("plain") << "Apps"
                               << "Exec=\"%1/Apps/Quorvel.app/Contents/MacOS/Quorvel\" %u"
                               << "TryExec=%1/Apps/Quorvel.app/Contents/MacOS/Quorvel";
        QTest::newRow("space") << "My Apps"
                               << "Exec=\"%1/My Apps/Quorvel.app/Contents/MacOS/Quorvel\" %u"
                               << "TryExec=%1/My Apps/Quorvel.app/Contents/MacOS/Quorvel";
        // Exec is quoted and escaped twice: a backslash goes before each quote, dollar, backquote
        // and backslash, and then every backslash is doubled. So " becomes two backslashes and a
        // quote, and one backslash becomes four. The % is doubled, or %f would be read as a field
        // code. TryExec is a plain string without quotes, where only the backslash is doubled.
        QTest::newRow("characters a shell or a field code would read")
            << "a\"b$c`d\\e%f;g"
            << "Exec=\"%1/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f;g/Quorvel.app/Contents/MacOS/Quorvel\" "
               "%u"
            << "TryExec=%1/a\"b$c`d\\\\e%f;g/Quorvel.app/Contents/MacOS/Quorvel";
    }

    void theInstalledDesktopEntryNamesTheBundlesProgram()
    {
        QFETCH(QString, directory);
        QFETCH(QString, exec);
        QFETCH(QString, tryExec);
        QTemporaryDir base;
        const std::filesystem::path root = base.path().toStdString();
        const std::filesystem::path bundle = root / directory.toStdString() / "Quorvel.app";
        // The bundle gets nothing but the entry, with no icon and no program file, and installing
        // must still succeed.
        std::filesystem::create_directories(bundle / "Contents" / "Resources");
        std::filesystem::copy_file(QUORVEL_DESKTOP_ENTRY,
                                   bundle / "Contents" / "Resources" / "app.quorvel.desktop");
        const std::filesystem::path applications = root / "data" / "applications";

        QVERIFY(installDesktopEntry(bundle, applications));
        const std::filesystem::path installed = applications / "app.quorvel.desktop";
        const QStringList lines = readAll(installed).split(QLatin1Char('\n'));
        // The whole line has to match, not a part of it; on failure the lines of the installed
        // entry are printed with bars between them.
        QVERIFY2(lines.contains(exec.arg(base.path())), qPrintable(lines.join('|')));
        QVERIFY2(lines.contains(tryExec.arg(base.path())), qPrintable(lines.join('|')));
        QVERIFY(lines.contains(QStringLiteral("Name=Quorvel")));
        // The link the desktop opens comes as the argument, for each scheme the build declares.
        QVERIFY2(lines.contains(QStringLiteral("MimeType=x-scheme-handler/quorvel;")),
                 qPrintable(lines.join('|')));
        // The installed text differs from the shipped one in its paths and schemes, so it is
        // validated again, above all for the row with special characters.
        const QString problems = desktopEntryProblems(QString::fromStdString(installed.string()));
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        // The word struct is needed because a function of the same name hides the type.
        struct stat status
        {
        };
        QCOMPARE(::stat(applications.c_str(), &status), 0);
        // The mask removes the bits for the file type. The test did not create this folder, so the
        // mode is the one installDesktopEntry() gave it: access for the owner alone.
        QCOMPARE(status.st_mode & 0777, mode_t(0700));

        // The same bundle again leaves the file alone; a moved one brings it up to date.
        QCOMPARE(::stat(installed.c_str(), &status), 0);
        // A new file put in place of the old one would have another inode number, so the same
        // number after the second call shows the entry was not replaced.
        const ino_t first = status.st_ino;
        QVERIFY(installDesktopEntry(bundle, applications));
        QCOMPARE(::stat(installed.c_str(), &status), 0);
        QCOMPARE(status.st_ino, first);
        const std::filesystem::path moved = root / "moved" / "Quorvel.app";
        // rename() does not create the folder it moves into.
        std::filesystem::create_directories(moved.parent_path());
        std::filesystem::rename(bundle, moved);
        // The text now differs from what is installed, because the program's path changed, and the
        // entry is written again.
        QVERIFY(installDesktopEntry(moved, applications));
        QVERIFY(readAll(installed).contains(
            QStringLiteral("TryExec=%1/moved/Quorvel.app/Contents/MacOS/Quorvel")
                .arg(base.path())));
    }

    void theEntryDeclaresEverySchemeOnce()
    {
        // The second group has an Exec line of its own, which must stay as it is: the changes
        // apply within [Desktop Entry]. The old scheme is replaced by the list given, not kept
        // beside it.
        const QString shipped = QStringLiteral(
            "[Desktop Entry]\nName=Quorvel\nExec=Quorvel\nTryExec=Quorvel\n"
            "MimeType=x-scheme-handler/old;\n\n[Desktop Action New]\nName=New\nExec=Quorvel\n");
        const auto entry =
            desktopEntryForProgram(shipped, "/opt/Quorvel.app/Contents/MacOS/Quorvel",
                                   {QStringLiteral("quorvel"), QStringLiteral("quorvel-dev")});
        // Leaves the test when there is no result, so the dereference below always has a value.
        QVERIFY(entry);
        QCOMPARE(*entry,
                 QStringLiteral("[Desktop Entry]\nName=Quorvel\n"
                                "Exec=\"/opt/Quorvel.app/Contents/MacOS/Quorvel\" %u\n"
                                "TryExec=/opt/Quorvel.app/Contents/MacOS/Quorvel\n"
                                "MimeType=x-scheme-handler/quorvel;x-scheme-handler/quorvel-dev;\n"
                                "\n[Desktop Action New]\nName=New\nExec=Quorvel\n"));
    }

    void schemeDefaultsAreAddedOnlyWhereNoneIsSet_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        const QString ours = QStringLiteral("x-scheme-handler/quorvel=app.quorvel.desktop");
        // The null string tells the test to create no file at all.
        QTest::newRow("no file") << QString() << "[Default Applications]\n" + ours + "\n";
        // The new line goes to the end of its group, ahead of the blank line that separates the
        // next one.
        QTest::newRow("other groups and defaults kept")
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
               "text/html=firefox.desktop\n\n[Removed Associations]\nimage/png=x.desktop;\n"
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
               "text/html=firefox.desktop\n" +
                   ours + "\n\n[Removed Associations]\nimage/png=x.desktop;\n";
        // The text does not end in a line break, so one has to be added before the blank line and
        // the new group; otherwise the header would join the last entry.
        QTest::newRow("no default group yet")
            << "[Added Associations]\ntext/plain=gedit.desktop;"
            << "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" +
                   ours + "\n";
        // The scheme has a default already, though it names another program, so the file comes
        // back unchanged.
        QTest::newRow("a default the owner set is kept")
            << "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n"
            << "[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
        // Registering a second time must not add a second line.
        QTest::newRow("ours already") << "[Default Applications]\n" + ours + "\n"
                                      << "[Default Applications]\n" + ours + "\n";
        // An association in another group is not a default, so it does not count as one already
        // set.
        QTest::newRow("named in another group only")
            << "[Added Associations]\nx-scheme-handler/quorvel=other.desktop;\n"
            << "[Added Associations]\nx-scheme-handler/quorvel=other.desktop;\n\n"
               "[Default Applications]\n" +
                   ours + "\n";
    }

    void schemeDefaultsAreAddedOnlyWhereNoneIsSet()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QTemporaryDir base;
        const std::filesystem::path config =
            std::filesystem::path(base.path().toStdString()) / "config";
        // Tests for null, not for empty. In the row without a file not even the config folder
        // exists, so registerUrlSchemeDefaults() has to create both.
        if (!before.isNull()) {
            writeFile(config / "mimeapps.list", before.toStdString());
        }
        // Reports success also when there was nothing to add.
        QVERIFY(registerUrlSchemeDefaults(config, {QStringLiteral("quorvel")}));
        QCOMPARE(readAll(config / "mimeapps.list"), after);
    }

    void aPathNoEntryCanNameInstallsNothing()
    {
        QTemporaryDir base;
        const std::filesystem::path root = base.path().toStdString();
        // A line break is allowed in a file name but would end the Exec line halfway. Installing
        // must then return false and leave no entry behind.
        const std::filesystem::path bundle = root / "line\nbreak" / "Quorvel.app";
        std::filesystem::create_directories(bundle / "Contents" / "Resources");
        std::filesystem::copy_file(QUORVEL_DESKTOP_ENTRY,
                                   bundle / "Contents" / "Resources" / "app.quorvel.desktop");
        QVERIFY(!installDesktopEntry(bundle, root / "applications"));
        QVERIFY(!std::filesystem::exists(root / "applications" / "app.quorvel.desktop"));
        // Nor without the bundle's entry.
        QVERIFY(!installDesktopEntry(root / "Empty.app", root / "applications"));
    }

    void theProgramsHandshakeCarriesTheShortVersion()
    {
        auto transport = std::make_shared<quorvel::core_client::testing::ScriptedCoreTransport>();
        // The scripted transport answers the authentication with an error, so start() comes to an
        // end without a real core, after the handshake has been recorded.
        transport->autoAuthenticate =
            quorvel::core_client::CoreResult<void>(quorvel::core_client::CoreError::brokerClosed());
        auto client = makeAppCoreClient(transport, std::filesystem::path());
        bool ended = false;
        // The lambda is a temporary that is gone after this statement, while its coroutine may
        // still be waiting. Captures would go with it, so the pointers are passed as parameters,
        // which the coroutine keeps copies of. `client` and `ended` stay alive because the test
        // waits below.
        [](CoreClient* starting, bool* done) -> QCoro::Task<void> {
            // Only the handshake it sends matters here; the start fails as scripted.
            static_cast<void>(co_await starting->start());
            *done = true;
        }(client.get(), &ended);
        QTRY_VERIFY(ended);
        // Checked before index 0 is read.
        QCOMPARE(transport->handshakes.size(), std::size_t(1));
        const auto handshake = boost::json::parse(transport->handshakes[0]).as_object();
        QVERIFY(handshake.contains("client_version"));
        QCOMPARE(QString::fromUtf8(handshake.at("client_version").as_string().c_str()),
                 QStringLiteral(QUORVEL_PROJECT_VERSION));
    }

    // Whatever the build was configured with (nothing by default): the controller offers the
    // check exactly when the build gave both settings.
    void buildSettingsDecideTheUpdates()
    {
        const UpdateController::Settings settings = UpdateController::buildSettings();
        // Compared with the values the build passes to the tests, so the test holds for any
        // configuration, not only for the default.
        QCOMPARE(settings.feedUrl, QString::fromUtf8(QUORVEL_TEST_UPDATE_FEED_URL));
        QCOMPARE(settings.publicKey, QString::fromUtf8(QUORVEL_TEST_UPDATE_PUBLIC_KEY));
        UpdateController updates(settings);
        QCOMPARE(updates.isConfigured(),
                 !settings.feedUrl.isEmpty() && !settings.publicKey.isEmpty());
    }

    void mobileTokenSheetOffersOnlyTheToken()
    {
        ModelHarness harness;
        TokenRevealSheet sheet(
            harness.model.get(),
            {QUuid::createUuid(), QStringLiteral("Mobile credential"), QStringLiteral("secret")},
            QStringLiteral("/b/quorvel-mcp-stdio"));
        // For a mobile credential the configuration buttons are not there at all, whereas the
        // sheet of an MCP credential can have them disabled. The title given with the token makes
        // the difference.
        QVERIFY(!sheet.copyStdioButton());
        QVERIFY(!sheet.copyHttpButton());
        QVERIFY(sheet.doneButton()->isDefault());
        sheet.copyTokenButton()->click();
        QCOMPARE(harness.platform->clipboardWrites.size(), std::size_t(1));
        QCOMPARE(harness.platform->clipboardWrites[0].text, QStringLiteral("secret"));
    }

    void mcpTokenSheetNeedsAnHttpAddress()
    {
        ModelHarness harness;
        TokenRevealSheet sheet(
            harness.model.get(),
            {QUuid::createUuid(), QStringLiteral("mcp credential"), QStringLiteral("qv_1")},
            QStringLiteral("/b/quorvel-mcp-stdio"));
        // The title is written in lower case here and with capitals in other tests; both must
        // count as an MCP credential.
        QVERIFY(sheet.copyStdioButton());
        QVERIFY(sheet.copyStdioButton()->isEnabled());
        QVERIFY(!sheet.copyHttpButton()->isEnabled()); // no state
        // Without an address there is no configuration to offer, not one with an empty url.
        QCOMPARE(sheet.httpConfiguration(), QString());

        sheet.copyStdioButton()->click();
        QCOMPARE(harness.platform->clipboardWrites.back().text,
                 stdioConfiguration(QStringLiteral("/b/quorvel-mcp-stdio"), "qv_1"));

        // A state whose endpoint has an empty display address still leaves it disabled.
        harness.answers.insert_or_assign(CoreMethod::coreStateGet, StateFixture{}.json());
        // The model is a parameter and not a capture because the lambda itself is gone before the
        // coroutine ends. The sheet was opened before this refresh, so it has to follow a change
        // of the model's state while open.
        [](AppModel* model) -> QCoro::Task<void> {
            co_await model->refresh();
        }(harness.model.get());
        settle();
        QVERIFY(harness.model->state());
        QVERIFY(!sheet.copyHttpButton()->isEnabled());
    }

    void mcpTokenSheetSaysWhenNothingListensAtTheHttpAddress_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("endpoint not running") << false;
        QTest::newRow("endpoint running") << true;
    }

    void mcpTokenSheetSaysWhenNothingListensAtTheHttpAddress()
    {
        QFETCH(bool, running);
        ModelHarness harness;
        TokenRevealSheet sheet(
            harness.model.get(),
            {QUuid::createUuid(), QStringLiteral("MCP credential"), QStringLiteral("qv_1")},
            QStringLiteral("/b/quorvel-mcp-stdio"));
        QVERIFY(sheet.httpNote());
        QVERIFY(sheet.httpNote()->isHidden()); // no state: the button is disabled already
        // A copy of the fixture's JSON that the test can edit before it becomes a reply.
        boost::json::value state = *StateFixture{}.json().toJson();
        // The reference points into `state`, so the two assignments below change it directly. A
        // missing or differently typed part throws, which ends the test early.
        auto& service = state.at("local_services").as_object()["mcp_http"].as_object();
        service["running"] = running;
        service["display_url"] = "http://127.0.0.1:8765/mcp";
        harness.answers.insert_or_assign(CoreMethod::coreStateGet,
                                         *quorvel::core_client::JSONValue::fromJson(state));
        [](AppModel* model) -> QCoro::Task<void> {
            co_await model->refresh();
        }(harness.model.get());
        settle();
        // Holds in both rows: the address enables the button, and whether the endpoint runs
        // decides only about the note.
        QVERIFY(sheet.copyHttpButton()->isEnabled());
        // isHidden() is used because the sheet is not shown in this test. isVisible() would then
        // be false in either row and tell nothing.
        QCOMPARE(sheet.httpNote()->isHidden(), running);
        if (!running) {
            QCOMPARE(sheet.httpNote()->text(),
                     QStringLiteral("Nothing listens at the HTTP address yet: the core's MCP HTTP "
                                    "endpoint is not running. Agents on this computer connect "
                                    "with the stdio config."));
            QCOMPARE(sheet.copyHttpButton()->toolTip(), sheet.httpNote()->text());
        }
    }

    void startTaskOpensOnboardingOncePerConfiguration()
    {
        ModelHarness harness;
        harness.answers.insert_or_assign(CoreMethod::coreStateGet,
                                         stateWithProfiles("/config/a", {"default"}).json());
        {
            // The block ends the first view before the second launch begins.
            RootView view(harness.rootOptions());
            QVERIFY(!view.isShowingStartupOverlay());
            auto task = view.runStartTask();
            settle();
            QVERIFY(harness.model->state());
            QVERIFY(harness.model->showingOnboarding());
            // The flag's key ends in the state's marker, so another configuration would have its
            // own flag.
            QCOMPARE(harness.platform->userDefaults().boolean("onboarding.presented./config/a"),
                     std::optional<bool>(true));
        }
        // The next launch on the same configuration does not open it.
        ModelHarness relaunched;
        // The flag travels with the defaults. The answers are copied too, so the second launch
        // sees the same single profile and only the flag can keep onboarding closed.
        relaunched.platform->defaults = harness.platform->defaults;
        relaunched.answers = harness.answers;
        RootView again(relaunched.rootOptions());
        auto task = again.runStartTask();
        settle();
        QVERIFY(relaunched.model->state());
        QVERIFY(!relaunched.model->showingOnboarding());

        // A state already installed: the task does nothing at all.
        const int fetches = relaunched.callCounts[CoreMethod::coreStateGet];
        auto repeat = again.runStartTask();
        settle();
        QCOMPARE(relaunched.callCounts[CoreMethod::coreStateGet], fetches);
    }

    // The case of exactly one profile is in the test above; these rows cover both sides of it.
    void startTaskSkipsOnboardingUnlessExactlyOneProfile_data()
    {
        QTest::addColumn<QStringList>("profiles");
        QTest::newRow("none") << QStringList{};
        QTest::newRow("two") << QStringList{"a", "b"};
    }

    void startTaskSkipsOnboardingUnlessExactlyOneProfile()
    {
        QFETCH(QStringList, profiles);
        std::vector<std::string> ids;
        for (const QString& id : profiles) {
            ids.push_back(id.toStdString());
        }
        ModelHarness harness;
        harness.answers.insert_or_assign(CoreMethod::coreStateGet,
                                         stateWithProfiles("/config/b", ids).json());
        RootView view(harness.rootOptions());
        auto task = view.runStartTask();
        settle();
        QVERIFY(harness.model->state());
        QVERIFY(!harness.model->showingOnboarding());
        // Nothing is stored when onboarding does not open, so it can still be offered once this
        // configuration has a single profile.
        QVERIFY(!harness.platform->userDefaults().value("onboarding.presented./config/b"));
    }

    void failedStartShowsTheErrorAlert()
    {
        ModelHarness harness;
        harness.answers.insert_or_assign(
            CoreMethod::coreStateGet,
            CoreError{"core_broker_unavailable", "No <b>broker</b>.", std::nullopt});
        RootView view(harness.rootOptions());
        // The test does not call runStartTask(): showing the view starts the fetch.
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        settle();
        QVERIFY(!harness.model->state());
        QVERIFY(!harness.model->showingOnboarding());
        QVERIFY(!view.isShowingStartupOverlay());
        QMessageBox* alert = view.errorAlert();
        QVERIFY(alert);
        QCOMPARE(alert->windowTitle(), QStringLiteral("Quorvel"));
        // With plain text the tags in the message appear as typed. With automatic detection the
        // box could take them for formatting.
        QCOMPARE(alert->textFormat(), Qt::PlainText);
        // The owner reads the message; the core's code waits in the details.
        QCOMPARE(harness.model->errorMessage(),
                 QStringLiteral("core_broker_unavailable: No <b>broker</b>."));
        QCOMPARE(alert->text(), QStringLiteral("No <b>broker</b>."));
        QCOMPARE(alert->detailedText(), QStringLiteral("Error code: core_broker_unavailable"));

        // Dismissing the alert clears the model's message, and a null message is what stands for
        // no error.
        alert->button(QMessageBox::Ok)->click();
        settle();
        QVERIFY(harness.model->errorMessage().isNull());

        // A later error opens it again.
        harness.model->setErrorMessage(QStringLiteral("Again."));
        // Setting a message is enough to open the alert, with no settle() between.
        QVERIFY(view.errorAlert());
        QCOMPARE(view.errorAlert()->text(), QStringLiteral("Again."));
        QVERIFY(view.errorAlert()->detailedText().isEmpty());
        // A word and a colon that is no code stays in the text.
        harness.model->setErrorMessage(QStringLiteral("denied: Not allowed."));
        QCOMPARE(view.errorAlert()->text(), QStringLiteral("denied: Not allowed."));

        // A message quoting what a local server said shows what it holds, on as many lines.
        harness.model->setErrorMessage(QStringLiteral(
            "The MCP server refused the call: safe_\u202Eetirw_elif\nsee\u2028more"));
        // U+202E turns the direction of what follows, so the raw text would look like
        // "safe_file_write". The alert writes it as its code point in brackets, does the same with
        // the separator U+2028, and keeps the ordinary line break.
        QCOMPARE(view.errorAlert()->text(),
                 QStringLiteral("The MCP server refused the call: safe_\u27E6U+202E\u27E7etirw_elif"
                                "\nsee\u27E6U+2028\u27E7more"));
    }

    void overlayCoversOnlyTheFirstFetch()
    {
        ModelHarness harness; // every call is held
        RootView view(harness.rootOptions());
        auto task = view.runStartTask();
        settle();
        QVERIFY(harness.model->isBusy());
        // The overlay shows while the first call is unanswered, and goes once there is a state.
        QVERIFY(view.isShowingStartupOverlay());
        // For calls made from now on. The ones already held do not look at the map and are
        // answered in the loop.
        harness.answers.insert_or_assign(CoreMethod::coreStateGet, StateFixture{}.json());
        // An answer may lead to another held call, so the count is read again after each one has
        // settled.
        while (harness.client->heldCount() > 0) {
            harness.client->answerHeld(0, StateFixture{}.json());
            settle();
        }
        QVERIFY(harness.model->state());
        QVERIFY(!view.isShowingStartupOverlay());
    }

    void activeAppRefreshesAtOnceAndEveryThirtySeconds()
    {
        ModelHarness harness;
        harness.answers.insert_or_assign(CoreMethod::coreStateGet, StateFixture{}.json());
        RootView view(harness.rootOptions());
        auto task = view.runStartTask();
        settle();
        // The start task has fetched already, so the steps below count from here.
        const int afterStart = harness.callCounts[CoreMethod::coreStateGet];

        // Becoming active fetches at once and starts the interval: one more call now, none after
        // 29 seconds, and the next when the thirtieth is reached.
        view.setApplicationActive(true);
        settle();
        QCOMPARE(harness.callCounts[CoreMethod::coreStateGet], afterStart + 1);
        harness.clock->advance(29s);
        settle();
        QCOMPARE(harness.callCounts[CoreMethod::coreStateGet], afterStart + 1);
        harness.clock->advance(1s);
        settle();
        QCOMPARE(harness.callCounts[CoreMethod::coreStateGet], afterStart + 2);

        view.setApplicationActive(false);
        settle();
        // Two whole intervals pass, and an inactive app must not fetch in either.
        harness.clock->advance(60s);
        settle();
        QCOMPARE(harness.callCounts[CoreMethod::coreStateGet], afterStart + 2);
    }

    void tokenSheetOpensAndClosingDropsTheToken()
    {
        ModelHarness harness;
        RootView view(harness.rootOptions());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Two tokens are revealed in a row. The first one's sheet opens and the second waits, so
        // no secret replaces another that is still on screen.
        AppModelProbe::revealToken(*harness.model, QStringLiteral("MCP credential"), "first");
        AppModelProbe::revealToken(*harness.model, QStringLiteral("Mobile credential"), "second");
        QVERIFY(view.tokenSheet());
        // A copy, since the sheet it comes from is gone after the click.
        const QUuid first = view.tokenSheet()->tokenID();
        QVERIFY(view.tokenSheet()->copyStdioButton());

        // Done drops the token; the one waiting behind it opens next.
        view.tokenSheet()->doneButton()->click();
        settle();
        QVERIFY(view.tokenSheet());
        QVERIFY(view.tokenSheet()->tokenID() != first);
        // The second is a mobile credential and has no stdio button, which also shows that a new
        // sheet was made for it.
        QVERIFY(!view.tokenSheet()->copyStdioButton());

        // Escape closes it too, and the token is gone.
        view.tokenSheet()->reject();
        settle();
        QVERIFY(!harness.model->revealedToken());
        QVERIFY(!view.tokenSheet());
    }

    // Ctrl+Q (and the title bar's close button) asks before typed text goes, with Cancel as the
    // default answer, and quits at once when nothing typed would be lost.
    void quittingAsksOnlyWhileSomethingTypedWouldBeLost()
    {
        ModelHarness harness;
        // Without settings the controller is not configured, which does not matter to quitting.
        UpdateController updates({});
        MainWindow window(harness.rootOptions(), &updates);
        QCOMPARE(window.quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // Nothing typed: it quits at once.
        window.quitAction()->trigger();
        settle();
        QVERIFY(!window.quitQuestion());
        QVERIFY(!window.isVisible());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // An open sheet with nothing typed loses nothing either.
        QPointer<QLineEdit> field = openGuardedSheet(window.rootView());
        QPointer<QWidget> sheet = field->window();
        QVERIFY(QTest::qWaitForWindowExposed(sheet));
        QCOMPARE(ui::CloseGuard::lossOnQuit(&window), ui::CloseGuard::Loss::nothing);

        // Something typed: Ctrl+Q in the sheet asks over the sheet.
        sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        field->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), field.data());
        QTest::keyClicks(field, QStringLiteral("draft"));
        // The key goes to the field in the sheet while the action belongs to the main window, so
        // the shortcut has to work from there as well.
        QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
        settle();
        QPointer<QMessageBox> question = window.quitQuestion();
        QVERIFY(question && question->isVisible());
        QCOMPARE(question->parentWidget(), sheet.data());
        QCOMPARE(question->text(), QStringLiteral("Discard your changes?"));
        QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
        QCOMPARE(ui::testing::goAheadButton(question)->text(), QStringLiteral("Discard and Quit"));
        QVERIFY(window.isVisible());
        // Return answers Cancel: everything stays, and the owner is back in the field.
        QTest::keyClick(question, Qt::Key_Return);
        settle();
        // The answered question may be deleted already or only hidden, and both are accepted.
        QVERIFY(!question || !question->isVisible());
        QVERIFY(window.isVisible());
        QVERIFY(sheet && sheet->isVisible());
        QCOMPARE(field->text(), QStringLiteral("draft"));
        QTRY_COMPARE(QApplication::focusWidget(), field.data());

        // The title bar's close button asks the same; discarding quits.
        window.close();
        settle();
        // The close was refused while the question is open; it takes the answer to hide the
        // window.
        QVERIFY(window.isVisible());
        QVERIFY(ui::testing::answer(window.quitQuestion(), true));
        settle();
        QVERIFY(!window.isVisible());
    }

    // The token sheet holds a secret shown once: quitting asks about it too.
    void quittingWithTheTokenShownAsks()
    {
        ModelHarness harness;
        UpdateController updates({});
        MainWindow window(harness.rootOptions(), &updates);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AppModelProbe::revealToken(*harness.model, QStringLiteral("MCP credential"), "secret");
        settle();
        QVERIFY(window.rootView()->tokenSheet());
        // A loss of its own kind, which gives the question a text about the token and not about
        // changes.
        QCOMPARE(ui::CloseGuard::lossOnQuit(&window), ui::CloseGuard::Loss::secretShownOnce);
        window.quitAction()->trigger();
        settle();
        QVERIFY(window.quitQuestion());
        QCOMPARE(window.quitQuestion()->text(), QStringLiteral("Quit without the token?"));
        // Declining leaves both the window and the sheet in place, so the secret can still be
        // copied.
        QVERIFY(ui::testing::answer(window.quitQuestion(), false));
        settle();
        QVERIFY(window.isVisible());
        QVERIFY(window.rootView()->tokenSheet());
    }

    // An error while a sheet is open shows over the sheet, and once dismissed the owner is back
    // in the sheet's field, not in the window under it.
    void anAlertOverASheetGivesTheFocusBack()
    {
        ModelHarness harness;
        RootView view(harness.rootOptions());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QPointer<QLineEdit> field = openGuardedSheet(&view);
        QPointer<QWidget> sheet = field->window();
        sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        field->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), field.data());
        QTest::keyClicks(field, QStringLiteral("Bad title"));

        // The focus is in the field at this moment, which is what the alert has to give back.
        harness.model->setErrorMessage(QStringLiteral("invalid_workspace: Bad title"));
        QPointer<QMessageBox> alert = view.errorAlert();
        QVERIFY(alert);
        QCOMPARE(alert->parentWidget(), sheet.data());
        // Waits until the alert is really the active window; otherwise the check for the sheet
        // being active again could pass without any change of focus.
        QVERIFY(QTest::qWaitForWindowActive(alert));
        alert->button(QMessageBox::Ok)->click();
        settle();
        QVERIFY(harness.model->errorMessage().isNull());
        // Activation takes a while to arrive, so the checks are repeated until they hold or time
        // out.
        QTRY_COMPARE(QApplication::activeWindow(), sheet.data());
        QTRY_COMPARE(QApplication::focusWidget(), field.data());
        QCOMPARE(field->text(), QStringLiteral("Bad title"));

        // The sheet going while its alert shows (a failed request that ends it) takes the alert
        // along unread: the error shows again over the window.
        harness.model->setErrorMessage(QStringLiteral("Again."));
        QPointer<QMessageBox> first = view.errorAlert();
        QVERIFY(first);
        QCOMPARE(first->parentWidget(), sheet.data());
        // The alert is a child of the sheet and is deleted with it, so `first` becomes null.
        // Nobody pressed OK, so the model keeps its message, and that brings up a new alert with
        // the view as parent.
        delete sheet.data();
        settle();
        QVERIFY(!first);
        QTRY_VERIFY(view.errorAlert());
        QCOMPARE(view.errorAlert()->parentWidget(), &view);
        QCOMPARE(view.errorAlert()->text(), QStringLiteral("Again."));
        QCOMPARE(harness.model->errorMessage(), QStringLiteral("Again."));
    }

    void menus()
    {
        ModelHarness harness;
        UpdateController updates({});
        MainWindow window(harness.rootOptions(QStringLiteral("Notices")), &updates);
        QCOMPARE(window.windowTitle(), QStringLiteral("Quorvel"));
        // Room left for a title bar and a panel on a 1280 by 800 screen; as much as a smaller
        // screen holds (the offscreen one is 800 by 800).
        QCOMPARE(window.size(), QSize(1240, 720).boundedTo(ui::roomOnScreen(&window).size()));
        // The narrower offscreen screen cuts the width of 1240, but its height of 800 leaves room
        // for the full 720.
        QCOMPARE(window.height(), 720);
        QCOMPARE(window.refreshAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
        QCOMPARE(window.licensesAction()->text(), QStringLiteral("Open Source Licenses\u2026"));
        QCOMPARE(window.onboardingAction()->text(),
                 QStringLiteral("Get started with Quorvel\u2026"));

        window.onboardingAction()->trigger();
        QVERIFY(harness.model->showingOnboarding());

        window.licensesAction()->trigger();
        QVERIFY(window.rootView()->licensesSheet());
        QCOMPARE(window.rootView()->licensesSheet()->noticesText(), QStringLiteral("Notices"));
        // Closed before the next step, so no sheet lies over the window when the refresh is
        // tested.
        window.rootView()->licensesSheet()->doneButton()->click();
        settle();

        harness.answers.insert_or_assign(CoreMethod::coreStateGet, StateFixture{}.json());
        // Triggered twice with no settle() between, and both must fetch: they are neither merged
        // nor dropped. The window is not shown in this test, so no start task adds to the count.
        window.refreshAction()->trigger();
        window.refreshAction()->trigger();
        settle();
        QCOMPARE(harness.callCounts[CoreMethod::coreStateGet], 2);
    }
};

// The .moc file is included below because the class with Q_OBJECT is declared in a .cpp file, and
// its generated code needs to see the class.
QUORVEL_QTEST_SUITE(AppShellTest)
#include "test_app_shell.moc"
