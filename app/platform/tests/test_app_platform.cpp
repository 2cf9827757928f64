#include "app/platform/CancellationToken.h"
#include "app/platform/SystemClock.h"
#include "app/platform/UserDefaults.h"
#include "app/tests/support/QtTestSuites.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quorvel::app::platform;
using namespace std::chrono_literals;

class AppPlatformTest final : public QObject
{
    Q_OBJECT

private slots:
    void userDefaultsKeysAreExact()
    {
        QTemporaryDir directory;
        const auto file =
            std::filesystem::path(directory.path().toStdString()) / "app" / "user-defaults.json";
        {
            auto defaults = UserDefaults::open(file);
            QVERIFY(defaults.setValue("onboarding.presented./home/u/.quorvel/config.json", true)
                        .hasValue());
            QVERIFY(defaults.setValue("onboarding.presented.", false).hasValue());
            QVERIFY(defaults.setValue("eventKitAgentRegisteredBuild", "agent|1|/opt/Quorvel.app")
                        .hasValue());
        }
        auto reopened = UserDefaults::open(file);
        QCOMPARE(reopened.boolean("onboarding.presented./home/u/.quorvel/config.json"),
                 std::optional<bool>(true));
        QCOMPARE(reopened.boolean("onboarding.presented."), std::optional<bool>(false));
        QVERIFY(!reopened.boolean("onboarding.presented./home/u"));
        QCOMPARE(reopened.string("eventKitAgentRegisteredBuild"),
                 std::optional<std::string>("agent|1|/opt/Quorvel.app"));
        QVERIFY(!reopened.string("onboarding.presented."));

        QVERIFY(reopened.remove("onboarding.presented.").hasValue());
        QVERIFY(!UserDefaults::open(file).value("onboarding.presented."));

        struct stat status
        {
        };
        QCOMPARE(::stat(file.c_str(), &status), 0);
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
        file.write("[\"not an object\"]");
        file.close();
        auto defaults = UserDefaults::open(path.toStdString());
        QVERIFY(defaults.values().empty());
        QVERIFY(defaults.setValue("key", 1).hasValue());
        QCOMPARE(UserDefaults::open(path.toStdString()).values().size(), std::size_t(1));
    }

    void cancellationRunsEachCallbackOnce()
    {
        CancellationSource source;
        int first = 0;
        int ended = 0;
        auto registration = source.token().onCancel([&] { ++first; });
        {
            auto temporary = source.token().onCancel([&] { ++ended; });
        }
        source.cancel();
        source.cancel();
        QCOMPARE(first, 1);
        QCOMPARE(ended, 0);
        int late = 0;
        auto afterwards = source.token().onCancel([&] { ++late; });
        QCOMPARE(late, 1);
        QVERIFY(!CancellationToken().isCancelled());
    }

    // The one real-time test of the system clock: a short sleep runs out, and a long one ends
    // as soon as it is cancelled.
    void systemClockSleepsAndStopsWhenCancelled()
    {
        SystemClock clock;
        auto elapsed = std::make_shared<std::optional<bool>>();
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
            into->emplace(co_await c.sleep(std::chrono::hours(1), source.token()));
        }(clock, cancellation, cancelled);
        cancellation.cancel();
        QVERIFY(!cancelled->has_value());
        QTRY_VERIFY(cancelled->has_value());
        QVERIFY(!**cancelled);
    }
};

QUORVEL_QTEST_GUILESS_SUITE(AppPlatformTest)
#include "test_app_platform.moc"
