/*
 * Tests the desktop platform layer against real parts: a D-Bus daemon of its own, files in
 * temporary directories, the consent program as a separate process, the writer thread and a real
 * timer. Qt Test runs the private slots in the order they are declared, and a slot with a _data()
 * twin once per row. The badge test leaves a running daemon and a changed bus address behind;
 * cleanupTestCase() ends the daemon after the last test. The other tests make their own stores,
 * clocks and cancellation sources and pass nothing on.
 */
#include "app/platform/CancellationToken.h"
#include "app/platform/LinuxPlatformServices.h"
#include "app/platform/RunningBundle.h"
#include "app/platform/SessionActivation.h"
#include "app/platform/SystemClock.h"
#include "app/platform/UserDefaults.h"
#include "app/tests/support/QtTestSuites.h"
#include "foundation/Files.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

using namespace quorvel::app::platform;
using namespace std::chrono_literals;

// Collects the launcher-entry signals seen on a bus.
class LauncherEntryListener final : public QObject
{
    Q_OBJECT

public:
    struct Update
    {
        QString application;
        QVariantMap properties;
    };
    QList<Update> updates;

public slots:
    // Qt D-Bus delivers a signal only to a slot whose parameters fit its arguments, here a string
    // and a map of variants. The SLOT() text in the badge test must name the same types.
    void update(const QString& application, const QVariantMap& properties)
    {
        updates.append({application, properties});
    }
};

class AppPlatformTest final : public QObject
{
    Q_OBJECT

    // A session bus of the test's own, started for the badge test.
    QString m_busAddress;
    qint64 m_busPid = 0;

private slots:
    void cleanupTestCase()
    {
        // The id stays 0 until the daemon's output has been read. Signalling 0 would reach this
        // test's own process group, and a negative id another group, so neither is passed to
        // kill().
        if (m_busPid > 0) {
            ::kill(static_cast<pid_t>(m_busPid), SIGTERM);
        }
    }

    void badgeIsTheLauncherEntrySignal()
    {
        QProcess daemon;
        // With --fork the started process prints the address and the id and ends, while the bus
        // lives on in the background. That is why waitForFinished() returns, and why the bus has
        // to be ended by its id rather than through this QProcess.
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--fork"),
                      QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                      QStringLiteral("--print-pid=1")});
        QVERIFY2(daemon.waitForFinished(10000), "dbus-daemon did not start");
        const QStringList printed =
            QString::fromLocal8Bit(daemon.readAllStandardOutput()).split(QLatin1Char('\n'));
        // Two printed lines split into three pieces, the last one empty after the final newline,
        // so the check asks for at least two.
        QVERIFY(printed.size() >= 2);
        m_busAddress = printed[0].trimmed();
        m_busPid = printed[1].trimmed().toLongLong();
        QVERIFY(!m_busAddress.isEmpty() && m_busPid > 0);
        // Before anything in this process asks for the session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_busAddress.toLocal8Bit());

        // A named connection of the listener's own, apart from the process's shared session
        // connection.
        QDBusConnection listening =
            QDBusConnection::connectToBus(m_busAddress, QStringLiteral("launcher-listener"));
        QVERIFY(listening.isConnected());
        LauncherEntryListener listener;
        // The empty service and path match any sender and any object, so only the interface and
        // the signal name select what is heard.
        QVERIFY(listening.connect(QString(), QString(), launcherEntryInterface,
                                  QStringLiteral("Update"), &listener,
                                  SLOT(update(QString, QVariantMap))));

        QTemporaryDir directory;
        LinuxPlatformServices services(
            {std::filesystem::path(directory.path().toStdString()) / "user-defaults.json"});
        struct Row
        {
            std::int64_t count;
            qint64 shown;
            bool visible;
        };
        // Zero and negative counts both come out as 0 and hidden; a large count passes through
        // without a cap.
        const Row rows[] = {{3, 3, true}, {0, 0, false}, {-2, 0, false}, {1000000, 1000000, true}};
        for (const Row& row : rows) {
            const auto before = listener.updates.size();
            services.setBadgeCount(row.count);
            // Runs the event loop until the signal arrives. Counting from the size before the call
            // ties the update to this row, even though the list keeps growing.
            QTRY_COMPARE(listener.updates.size(), before + 1);
            const LauncherEntryListener::Update& update = listener.updates.back();
            QCOMPARE(update.application, QStringLiteral("application://app.quorvel.desktop"));
            QCOMPARE(update.properties.value(QStringLiteral("count")).toLongLong(), row.shown);
            QCOMPARE(update.properties.value(QStringLiteral("count-visible")).toBool(),
                     row.visible);
            // Nothing besides the two properties checked above may be sent.
            QCOMPARE(update.properties.size(), 2);
        }
        // Qt keeps named connections in a process-wide table, so the name is given up here.
        QDBusConnection::disconnectFromBus(QStringLiteral("launcher-listener"));
    }

    // Only a platform that shows windows on a desktop has a session worth recording for the
    // services started on demand.
    void desktopSessionPlatforms_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("desktop");
        QTest::newRow("X11") << QStringLiteral("xcb") << true;
        QTest::newRow("Wayland") << QStringLiteral("wayland") << true;
        // A platform name of its own, which an exact comparison with "wayland" would miss.
        QTest::newRow("Wayland over EGL") << QStringLiteral("wayland-egl") << true;
        // From here on, platforms that draw to memory, to a bare frame buffer or to a VNC server,
        // outside any desktop session.
        QTest::newRow("offscreen") << QStringLiteral("offscreen") << false;
        QTest::newRow("minimal") << QStringLiteral("minimal") << false;
        QTest::newRow("frame buffer") << QStringLiteral("linuxfb") << false;
        QTest::newRow("VNC") << QStringLiteral("vnc") << false;
    }

    void desktopSessionPlatforms()
    {
        // QFETCH finds a column by the variable's name and checks its type, so both must match the
        // addColumn() calls above.
        QFETCH(QString, platform);
        QFETCH(bool, desktop);
        QCOMPARE(isDesktopSessionPlatform(platform), desktop);
    }

    // The nearest directory named *.app above the executable is its bundle; the executable's
    // own name and anything outside a bundle give none.
    void bundleOfAnExecutable_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("bundle");
        QTest::newRow("app") << QStringLiteral("/opt/Quorvel.app/Contents/MacOS/Quorvel")
                             << QStringLiteral("/opt/Quorvel.app");
        // The search passes the .xpc directory and goes on up to the .app that holds it.
        QTest::newRow("embedded service")
            << QStringLiteral("/opt/Quorvel.app/Contents/XPCServices/app.quorvel.core-broker.xpc/"
                              "Contents/MacOS/app.quorvel.core-broker")
            << QStringLiteral("/opt/Quorvel.app");
        // Going up from the tool, Inner.app is met before Outer.app.
        QTest::newRow("nearest of two")
            << QStringLiteral("/opt/Outer.app/Contents/Inner.app/Contents/MacOS/tool")
            << QStringLiteral("/opt/Outer.app/Contents/Inner.app");
        // The bundle is the last directory before the root, so a search that stops one step early
        // would miss it.
        QTest::newRow("bundle at the root") << QStringLiteral("/Quorvel.app/Contents/MacOS/Quorvel")
                                            << QStringLiteral("/Quorvel.app");
        QTest::newRow("outside a bundle") << QStringLiteral("/usr/bin/quorvel") << QString();
        // Only directories above the executable count; its own name ends in .app but is not looked
        // at.
        QTest::newRow("executable named like one") << QStringLiteral("/usr/bin/Quorvel.app")
                                                   << QString();
        // The name contains ".app" without ending in it.
        QTest::newRow("name ends otherwise")
            << QStringLiteral("/opt/Quorvel.apps/Contents/MacOS/Quorvel") << QString();
    }

    void bundleOfAnExecutable()
    {
        QFETCH(QString, executable);
        QFETCH(QString, bundle);
        // Outside a bundle the result is an empty path. Its string equals the row's QString(),
        // since Qt compares null and empty strings as equal.
        QCOMPARE(QString::fromStdString(
                     bundleContaining(std::filesystem::path(executable.toStdString())).string()),
                 bundle);
    }

    // The running program is resolved through /proc; this suite runs outside any bundle unless
    // a directory above it is one.
    void runningBundleIsTheOneAboveThisProgram()
    {
        std::error_code error;
        const auto self = std::filesystem::canonical("/proc/self/exe", error);
        QVERIFY(!error);
        // Compared with the rule applied to this program's path rather than with an empty path, so
        // the test also holds when the build directory lies inside a bundle.
        QCOMPARE(runningBundleDirectory(), bundleContaining(self));
    }

    // The consent program's answer is its exit status: only its two buttons give 0 (allow) or
    // 1 (refuse). A request it does not understand, or a display it cannot open, is neither.
    void consentProgramAnswersOnlyThroughItsButtons_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<bool>("exitsTwo");
        const QStringList offscreen{QStringLiteral("QT_QPA_PLATFORM=offscreen")};
        QTest::newRow("no request") << QStringList{} << offscreen << true;
        // The flag is known here and its value is not; in the next row it is the flag itself that
        // is wrong.
        QTest::newRow("another access")
            << QStringList{QStringLiteral("--access"), QStringLiteral("contacts")} << offscreen
            << true;
        QTest::newRow("another flag")
            << QStringList{QStringLiteral("--grant"), QStringLiteral("calendars")} << offscreen
            << true;
        // The request is valid, so the program gets as far as its display. How it ends there is
        // left open, since Qt may abort it; it just must not look like an answer.
        QTest::newRow("a display that cannot be opened")
            << QStringList{QStringLiteral("--access"), QStringLiteral("calendars")}
            << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=:4095")}
            << false;
    }

    void consentProgramAnswersOnlyThroughItsButtons()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(bool, exitsTwo);
        QProcess program;
        // Starts empty, so nothing of the tester's session, such as a display or the bus address
        // set by the badge test, reaches the program.
        QProcessEnvironment variables;
        variables.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        for (const QString& entry : environment) {
            // Splits at the first "=": field 0 is the name, and everything from field 1 on is the
            // value, including any further "=".
            variables.insert(entry.section(QLatin1Char('='), 0, 0),
                             entry.section(QLatin1Char('='), 1));
        }
        // Passed on so that a program built with the address sanitizer runs under the same options
        // as the tests.
        if (const QByteArray asan = qgetenv("ASAN_OPTIONS"); !asan.isEmpty()) {
            variables.insert(QStringLiteral("ASAN_OPTIONS"), QString::fromLocal8Bit(asan));
        }
        program.setProcessEnvironment(variables);
        program.start(QStringLiteral(QUORVEL_CONSENT_PROGRAM), arguments);
        QVERIFY(program.waitForFinished(60000));
        // exitCode() means something only after a normal exit, so a crash is ruled out first and
        // never counts as allow or refuse.
        const bool answered = program.exitStatus() == QProcess::NormalExit &&
                              (program.exitCode() == 0 || program.exitCode() == 1);
        QVERIFY2(!answered, qPrintable(QString::number(program.exitCode())));
        if (exitsTwo) {
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 2);
        }
    }

    void userDefaultsKeysAreExact()
    {
        QTemporaryDir directory;
        // The "app" directory does not exist yet; the first write has to create it, and its mode
        // is checked at the end.
        const auto file =
            std::filesystem::path(directory.path().toStdString()) / "app" / "user-defaults.json";
        {
            // The block ends this store before the file is read again: its destructor waits for
            // the writer, so no flush() is needed.
            auto defaults = UserDefaults::open(file);
            QVERIFY(defaults.setValue("onboarding.presented./home/u/.quorvel/config.json", true)
                        .hasValue());
            // This key is the beginning of the one before it. A store that split keys at "." or
            // "/" could nest or merge the two; here each keeps its own value.
            QVERIFY(defaults.setValue("onboarding.presented.", false).hasValue());
            QVERIFY(defaults.setValue("eventKitAgentRegisteredBuild", "agent|1|/opt/Quorvel.app")
                        .hasValue());
        }
        auto reopened = UserDefaults::open(file);
        QCOMPARE(reopened.boolean("onboarding.presented./home/u/.quorvel/config.json"),
                 std::optional<bool>(true));
        QCOMPARE(reopened.boolean("onboarding.presented."), std::optional<bool>(false));
        // A mere prefix of a stored key finds nothing.
        QVERIFY(!reopened.boolean("onboarding.presented./home/u"));
        QCOMPARE(reopened.string("eventKitAgentRegisteredBuild"),
                 std::optional<std::string>("agent|1|/opt/Quorvel.app"));
        // The key exists but holds a Boolean, and string() does not convert.
        QVERIFY(!reopened.string("onboarding.presented."));

        QVERIFY(reopened.remove("onboarding.presented.").hasValue());
        // This store stays alive, so the rewrite must be waited for before another store opens the
        // file.
        QVERIFY(reopened.flush().hasValue());
        QVERIFY(!UserDefaults::open(file).value("onboarding.presented."));

        // The struct keyword is needed because the function stat() hides the type of the same
        // name.
        struct stat status
        {
        };
        QCOMPARE(::stat(file.c_str(), &status), 0);
        // The mask drops the file type from st_mode: a regular file's 0100600 becomes 0600.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        QCOMPARE(::stat(file.parent_path().c_str(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0700));
    }

    void unreadableUserDefaultsStartEmpty()
    {
        QTemporaryDir directory;
        const auto path = directory.filePath("user-defaults.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Valid JSON, so it gets past the parser and is turned away only for not being an object.
        file.write("[\"not an object\"]");
        file.close();
        auto defaults = UserDefaults::open(path.toStdString());
        QVERIFY(defaults.values().empty());
        QVERIFY(defaults.setValue("key", 1).hasValue());
        QVERIFY(defaults.flush().hasValue());
        // One value means that the first write replaced the array.
        QCOMPARE(UserDefaults::open(path.toStdString()).values().size(), std::size_t(1));
    }

    // The writer is held in its first write: the caller goes on, reads its changes at once, and
    // the file follows in order once the writer is free, the newest queued change replacing the
    // ones before it.
    void userDefaultsWriteInOrderWithoutHoldingTheCaller()
    {
        // Shared by the test and the writer thread: started tells the test that a write has begun,
        // and open lets the writer go on.
        struct Gate
        {
            std::mutex mutex;
            std::condition_variable changed;
            bool open = false;
            int started = 0;
            std::vector<std::string> written;
        };
        auto gate = std::make_shared<Gate>();
        QTemporaryDir directory;
        const auto file = std::filesystem::path(directory.path().toStdString()) / "defaults.json";
        auto defaults = UserDefaults::open(
            file,
            [gate](const std::filesystem::path& path,
                   std::string_view bytes) -> quorvel::foundation::Result<void> {
                std::unique_lock lock(gate->mutex);
                ++gate->started;
                gate->changed.notify_all();
                // The wait releases the gate's mutex, so the test can take it while the writer is
                // held here.
                gate->changed.wait(lock, [&] { return gate->open; });
                // Copied into a string, since the view refers to the writer's own buffer, which
                // ends with the write.
                gate->written.emplace_back(bytes);
                return quorvel::foundation::writeFileAtomically(path, bytes);
            });
        QVERIFY(defaults.setValue("step", 1).hasValue());
        {
            std::unique_lock lock(gate->mutex);
            // Makes sure that the writer has taken step 1 out of the queue. Otherwise step 2 could
            // replace it before it started, and the first write expected below would be missing.
            gate->changed.wait(lock, [&] { return gate->started == 1; });
        }
        // With the writer held, step 2 waits in the slot until step 3 takes its place.
        QVERIFY(defaults.setValue("step", 2).hasValue());
        QVERIFY(defaults.setValue("step", 3).hasValue());
        QVERIFY(defaults.remove("absent").hasValue());
        QCOMPARE(defaults.value("step")->as_int64(), std::int64_t(3));
        // The held write has not touched the file, so a second store finds none and starts empty.
        QVERIFY(!UserDefaults::open(file).value("step"));

        {
            const std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->changed.notify_all();
        QVERIFY(defaults.flush().hasValue());
        // Three changes give two writes, as step 2 never reached the writer. The gate is read
        // without its mutex because flush() returned with the writer idle and nothing queued.
        QCOMPARE(gate->written, (std::vector<std::string>{R"({"step":1})", R"({"step":3})"}));
        QCOMPARE(gate->started, 2);
        QCOMPARE(UserDefaults::open(file).value("step")->as_int64(), std::int64_t(3));
    }

    void userDefaultsFlushGivesTheLastWritesOutcome()
    {
        // A plain bool read on the writer thread. The test changes it only after flush(), when the
        // writer is idle, and the mutex taken by the next enqueue() makes the change visible
        // there.
        auto failing = std::make_shared<bool>(true);
        QTemporaryDir directory;
        auto defaults = UserDefaults::open(
            std::filesystem::path(directory.path().toStdString()) / "defaults.json",
            [failing](const std::filesystem::path&,
                      std::string_view) -> quorvel::foundation::Result<void> {
                if (*failing) {
                    return quorvel::foundation::Error{"io_error", "disk full"};
                }
                return {};
            });
        // No writer exists yet, so there is no outcome to report but success.
        QVERIFY(defaults.flush().hasValue());
        // Succeeds although the write will fail: the change reports only what goes wrong before
        // queuing.
        QVERIFY(defaults.setValue("key", 1).hasValue());
        const auto failed = defaults.flush();
        QVERIFY(!failed.hasValue());
        QCOMPARE(failed.error().code, std::string("io_error"));
        QCOMPARE(defaults.value("key")->as_int64(), std::int64_t(1));

        *failing = false;
        QVERIFY(defaults.setValue("key", 2).hasValue());
        // The newer success replaces the earlier error, which is not kept.
        QVERIFY(defaults.flush().hasValue());
    }

    void cancellationRunsEachCallbackOnce()
    {
        CancellationSource source;
        int first = 0;
        int ended = 0;
        // The registration must be held in a variable; a callback lasts only as long as its
        // registration, as the block below shows.
        auto registration = source.token().onCancel([&] { ++first; });
        {
            auto temporary = source.token().onCancel([&] { ++ended; });
        }
        source.cancel();
        // A second cancel() runs no callback again, so first stays at 1.
        source.cancel();
        QCOMPARE(first, 1);
        QCOMPARE(ended, 0);
        int late = 0;
        // Registering on a token that is already cancelled runs the callback at once. Without
        // that, code that registers late would wait for a cancel that has already happened.
        auto afterwards = source.token().onCancel([&] { ++late; });
        QCOMPARE(late, 1);
        // A token without a source is never cancelled, so it suits callers with nothing to cancel.
        QVERIFY(!CancellationToken().isCancelled());
    }

    // The one real-time test of the system clock: a short sleep runs out, and a long one ends
    // as soon as it is cancelled.
    void systemClockSleepsAndStopsWhenCancelled()
    {
        SystemClock clock;
        // Empty while the sleep runs, then holds its result. It is shared so that a coroutine
        // still suspended when a check fails has somewhere valid to write.
        auto elapsed = std::make_shared<std::optional<bool>>();
        // The lambda object is gone after this statement while its coroutine is still suspended,
        // so a capture would dangle. Parameters are kept in the coroutine's frame instead; those
        // passed by reference must outlive the sleep.
        [](SystemClock& c, std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<void> {
            CancellationToken never;
            into->emplace(co_await c.sleep(10ms, never));
        }(clock, elapsed);
        QTRY_VERIFY(elapsed->has_value());
        QVERIFY(**elapsed);

        CancellationSource cancellation;
        auto cancelled = std::make_shared<std::optional<bool>>();
        [](SystemClock& c, CancellationSource& source,
           std::shared_ptr<std::optional<bool>> into) -> QCoro::Task<void> {
            // An hour is far beyond the time QTRY_VERIFY waits, so only the cancellation can end
            // this sleep within the test.
            into->emplace(co_await c.sleep(std::chrono::hours(1), source.token()));
        }(clock, cancellation, cancelled);
        cancellation.cancel();
        // cancel() only restarts the timer at zero. The sleeper has not run yet and cannot until
        // the next line turns the event loop.
        QVERIFY(!cancelled->has_value());
        QTRY_VERIFY(cancelled->has_value());
        QVERIFY(!**cancelled);
    }
};

// The .moc include that follows is needed because the Q_OBJECT classes are defined in this source
// file and not in a header; without it their meta-object code would be missing at link time.
QUORVEL_QTEST_GUILESS_SUITE(AppPlatformTest)
#include "test_app_platform.moc"
