// The owner's consent on their own display, as the app runs it: the real model over the broker
// and the development core of a test bundle, the transport addon the core loads, the calendar
// agent it launches on demand and the bundle's consent dialog, on a virtual X display (Xvfb).
// Nobody has decided about calendars or reminders yet. Without a recorded desktop session the
// card explains what to do and nothing is granted; once the app has recorded the session, the
// dialog appears as a window of quorvel-consent on that display, the test answers it the way a
// person would (keys through the X server), and the card lists the calendars — or, for a
// refusal, says so. Runs from inside the bundle, signed as the desktop app.

#include <QCheckBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorvelTrustProfile.h"

#include "app/editors/AppleConnectionCard.h"
#include "app/editors/AppleConnectionEditor.h"
#include "app/editors/AppleConnectorViews.h"
#include "app/editors/tests/support/AppleAgentAccount.h"
#include "app/model/AppModel.h"
#include "app/platform/SessionActivation.h"
#include "app/platform/SystemClock.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/BundledCoreModel.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/DecisionGuard.h"

using namespace quorvel::app;
using namespace quorvel::app::editors;

namespace {

namespace fs = std::filesystem;

bool consentWaitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 60000);
}

std::string consentReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

} // namespace

class TestAppleConsentEndToEnd final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<testing::AppleAgentAccount> m_account;
    QByteArray m_savedDisplay;
    QByteArray m_savedWayland;
    QProcess m_xvfb;
    QString m_display;
    std::unique_ptr<testing::BundledCoreModel> m_session;
    AppModel* m_model = nullptr;

    fs::path storeHome() const { return m_account->storeHome(); }
    fs::path registry() const { return m_account->registry(); }

    ui::PageContext context() const
    {
        ui::PageContext context = m_session->pageContext();
        context.clock = m_session->clock();
        context.bundleDirectory = m_session->bundle();
        return context;
    }

    struct ToolRun
    {
        int exitCode = 0;
        QString output;
    };

    // Runs xdotool against the virtual display: its exit status and standard output, trimmed;
    // none when it could not do what it was asked. It reports that on standard error (a display
    // it cannot reach, an X error) with the same exit status as a search that found nothing, so
    // only the error output tells "nothing there" from "could not look".
    std::optional<ToolRun> xdotool(const QStringList& arguments) const
    {
        QProcess tool;
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("DISPLAY"), m_display);
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        tool.setProcessEnvironment(environment);
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished();
            return std::nullopt;
        }
        if (tool.exitStatus() != QProcess::NormalExit || !tool.readAllStandardError().isEmpty()) {
            return std::nullopt;
        }
        return ToolRun{tool.exitCode(), QString::fromUtf8(tool.readAllStandardOutput()).trimmed()};
    }

    fs::path consentProgram() const
    {
        return m_session->bundle() / "Contents/MacOS/quorvel-consent";
    }

    // Whether the process is a running quorvel-consent of this bundle (an ended one that was not
    // reaped yet has no executable any more).
    bool consentProgramRuns(const QString& pid) const
    {
        std::error_code error;
        const auto executable =
            fs::read_symlink(fs::path("/proc") / pid.toStdString() / "exe", error);
        return !error && executable == consentProgram();
    }

    // What the virtual display shows of this bundle's quorvel-consent.
    struct ConsentView
    {
        bool known = false; // false: the display could not be asked
        QString window;     // the dialog's top-level window; empty when none is shown
        QString pid;        // the process that shows it
    };

    ConsentView consentView() const
    {
        const auto found =
            xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--classname"), QStringLiteral("quorvel-consent")});
        if (!found) {
            return {};
        }
        for (const QString& window : found->output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto pid = xdotool({QStringLiteral("getwindowpid"), window});
            if (!pid || pid->exitCode != 0) {
                return {};
            }
            if (consentProgramRuns(pid->output)) {
                return {true, window, pid->output};
            }
        }
        return {true, {}, {}};
    }

    // Waits for the dialog, then answers it with the keyboard as a person would: the dialog
    // opens with "Don't Allow" focused, and Tab moves to "Allow". The answer is given once the
    // program has ended (a change of answer is recorded before it ends). What went wrong, or an
    // empty text.
    QString answerConsent(const QStringList& keys)
    {
        ConsentView shown;
        if (!consentWaitFor([&] {
                shown = consentView();
                return !shown.window.isEmpty();
            })) {
            return QStringLiteral("no quorvel-consent window appeared on the virtual display");
        }
        const auto focused =
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), shown.window});
        if (!focused || focused->exitCode != 0) {
            return QStringLiteral("xdotool could not focus the dialog");
        }
        // The answer buttons take no key for a moment after the dialog shows: a person reads
        // the question first.
        const auto seconds = std::chrono::duration<double>(ui::decisionSettleTime).count() + 0.5;
        QStringList typing{QStringLiteral("sleep"), QString::number(seconds), QStringLiteral("key"),
                           QStringLiteral("--delay"), QStringLiteral("50")};
        typing << keys;
        const auto typed = xdotool(typing);
        if (!typed || typed->exitCode != 0) {
            return QStringLiteral("xdotool could not type ") + keys.join(QLatin1Char(' '));
        }
        if (!consentWaitFor([&] { return !consentProgramRuns(shown.pid); })) {
            return QStringLiteral("the dialog did not end after ") + keys.join(QLatin1Char(' '));
        }
        return {};
    }

    static void pressStatusButton(AppleConnectionCard* card)
    {
        auto* button = card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"));
        QVERIFY(button && button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }

    void endAgents() { m_account->endAgents(m_session->bundle()); }

private slots:
    void initTestCase()
    {
        if (std::string_view(quorvel::trust_profile::trustMode) != "development") {
            QSKIP("the test root and the development agent exist only in development builds");
        }
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() &&
                     !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                 "Xvfb and xdotool are needed (scripts/setup-deps installs them)");
        // The display number comes back on standard output once the server accepts clients.
        // An X server resets whenever its last client leaves, and closes the connections of
        // clients that were still connecting: a desktop session always has clients (its window
        // manager, its panels), but here the only ones are the dialog and each short xdotool
        // run, so a dialog starting just as an xdotool run ended could not reach the display.
        // -noreset keeps the server as a desktop's is.
        m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                              QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                              QStringLiteral("-noreset"), QStringLiteral("-screen"),
                                              QStringLiteral("0"), QStringLiteral("1024x768x24")});
        QVERIFY(m_xvfb.waitForStarted(10000));
        QVERIFY(consentWaitFor([&] { return m_xvfb.canReadLine(); }));
        m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine()).trimmed();

        m_account = std::make_unique<testing::AppleAgentAccount>("/tmp/quorvel-consent-XXXXXX");
        QVERIFY(!m_account->root().empty());
        m_account->writeCollection("alpha", "events", "Team days");
        m_account->writeCollection("errands", "reminders", "Errands");
        m_account->writeAuthorization(
            R"({"events":"not_determined","reminders":"not_determined"})");
        // The tests point DISPLAY at the virtual display; the account puts HOME and the data home
        // back, this suite the rest.
        m_savedDisplay = qgetenv("DISPLAY");
        m_savedWayland = qgetenv("WAYLAND_DISPLAY");

        m_session = testing::makeAppleAgentModel("apple-consent");
        QVERIFY2(m_session->problem().isEmpty(), qPrintable(m_session->problem()));
        m_model = &m_session->model();
        QVERIFY(testing::finishesInRealTime(m_model->refresh()));
        QVERIFY2(m_model->errorMessage().isNull(), qPrintable(m_model->errorMessage()));
    }

    void cleanupTestCase()
    {
        m_model = nullptr;
        if (m_session) {
            endAgents();
            m_session.reset();
        }
        if (m_xvfb.state() != QProcess::NotRunning) {
            // Asked to end, the server removes its socket from /tmp/.X11-unix; killed, it leaves
            // it behind.
            m_xvfb.terminate();
            if (!m_xvfb.waitForFinished(10000)) {
                m_xvfb.kill();
                m_xvfb.waitForFinished(10000);
            }
        }
        if (m_account && !m_account->root().empty()) {
            for (const auto& [name, saved] : {std::pair{"DISPLAY", m_savedDisplay},
                                              std::pair{"WAYLAND_DISPLAY", m_savedWayland}}) {
                if (saved.isNull()) {
                    qunsetenv(name);
                } else {
                    qputenv(name, saved);
                }
            }
        }
        m_account.reset();
    }

    // No desktop session was ever recorded: "Connect" registers and launches the agent, which
    // cannot ask anybody; the card says what is missing and what to do, and nothing is granted.
    void withoutARecordedSessionTheCardExplainsAndGrantsNothing()
    {
        QVERIFY(!fs::exists(registry() / "activation-environment.plist"));
        QWidget window;
        auto* card = testing::showNewAppleCard<AppleCalendarConnectorView>(
            window, context(), QStringLiteral("apple-calendar-0a1b2c3d"));
        const auto editor = card->editor();
        QVERIFY(consentWaitFor([&] { return editor->loaded() && !editor->busy(); }));

        pressStatusButton(card);
        QVERIFY(consentWaitFor([&] { return !editor->busy(); }));
        QCOMPARE(m_model->remindersAgentRegistrationStatus(),
                 RemindersAgentRegistrationStatus::enabled);
        const QString explanation = editor->discoveryError().value_or(QString());
        QVERIFY2(explanation.contains(QStringLiteral("no desktop session is known")),
                 qPrintable(explanation));
        QVERIFY(explanation.contains(
            QStringLiteral("quit Quorvel, open it again from your desktop, then choose Connect")));
        QCOMPARE(card->findChild<QLabel*>(QStringLiteral("appleStatus"))->text(), explanation);
        QVERIFY(!editor->discovered());
        QVERIFY(card->findChildren<QCheckBox*>(QStringLiteral("appleSource")).isEmpty());
        QCOMPARE(card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"))->text(),
                 QStringLiteral("Connect"));
        const ConsentView shown = consentView();
        QVERIFY(shown.known && shown.window.isEmpty());
        const std::string recorded = consentReadFile(storeHome() / "authorization.json");
        QVERIFY2(recorded.find("full_access") == std::string::npos, recorded.c_str());

        // The agent keeps the environment it started with; the next one starts afresh.
        endAgents();
    }

    // The app records its session at start; the agent launched afterwards asks on that display
    // and the owner's "Allow" lets the card list the calendars.
    void theOwnersAllowOnTheirDisplayListsTheCalendars()
    {
        qputenv("DISPLAY", m_display.toUtf8());
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(platform::recordSessionForOnDemandServices(QStringLiteral("xcb")));
        const std::string record = consentReadFile(registry() / "activation-environment.plist");
        QVERIFY2(record.find("<key>DISPLAY</key>") != std::string::npos, record.c_str());
        QVERIFY(record.find("QUORVEL_TEST_ROOT") == std::string::npos);

        QWidget window;
        auto* card = testing::showNewAppleCard<AppleCalendarConnectorView>(
            window, context(), QStringLiteral("apple-calendar-4e5f6a7b"));
        const auto editor = card->editor();
        QVERIFY(consentWaitFor([&] { return editor->loaded() && !editor->busy(); }));

        pressStatusButton(card);
        const QString allowing = answerConsent({QStringLiteral("Tab"), QStringLiteral("space")});
        QVERIFY2(allowing.isEmpty(), qPrintable(allowing));
        QVERIFY(consentWaitFor([&] { return !editor->busy(); }));
        QVERIFY2(!editor->discoveryError(), qPrintable(editor->discoveryError().value_or("")));
        QVERIFY(editor->authorization() && editor->authorization()->granted);
        QVERIFY(editor->discovered());
        QStringList titles;
        for (const auto* toggle : card->findChildren<QCheckBox*>(QStringLiteral("appleSource"))) {
            titles << toggle->text();
        }
        QCOMPARE(titles, QStringList{QStringLiteral("Team days")});
        QCOMPARE(card->findChild<QPushButton*>(QStringLiteral("appleStatusButton"))->text(),
                 QStringLiteral("Refresh"));
        const std::string recorded = consentReadFile(storeHome() / "authorization.json");
        QVERIFY2(recorded.find(R"("events":"full_access")") != std::string::npos, recorded.c_str());
    }

    // "Don't Allow" is recorded as a refusal, and the card says how to change it.
    void theOwnersRefusalIsShownWithTheWayToChangeIt()
    {
        QWidget window;
        auto* card = testing::showNewAppleCard<AppleRemindersConnectorView>(
            window, context(), QStringLiteral("apple-reminders-8c9d0e1f"));
        const auto editor = card->editor();
        QVERIFY(consentWaitFor([&] { return editor->loaded() && !editor->busy(); }));

        pressStatusButton(card);
        const QString refusing = answerConsent({QStringLiteral("space")});
        QVERIFY2(refusing.isEmpty(), qPrintable(refusing));
        QVERIFY(consentWaitFor([&] { return !editor->busy(); }));
        QVERIFY2(!editor->discoveryError(), qPrintable(editor->discoveryError().value_or("")));
        QVERIFY(editor->authorization().has_value());
        QCOMPARE(QString::fromStdString(editor->authorization()->status), QStringLiteral("denied"));
        QVERIFY(card->findChildren<QCheckBox*>(QStringLiteral("appleSource")).isEmpty());
        auto* help = card->findChild<QLabel*>(QStringLiteral("appleDeniedHelp"));
        QVERIFY(help && help->isVisibleTo(&window));
        QVERIFY(help->text().contains(QStringLiteral("authorization.json")));
        const std::string recorded = consentReadFile(storeHome() / "authorization.json");
        QVERIFY2(recorded.find(R"("reminders":"denied")") != std::string::npos, recorded.c_str());
    }

    // The way back: "Ask Again" opens the question once more; "Don't Allow" keeps the refusal,
    // "Allow" replaces it and the card lists the reminder lists.
    void theOwnerChangesTheRefusalFromTheCard()
    {
        QWidget window;
        auto* card = testing::showNewAppleCard<AppleRemindersConnectorView>(
            window, context(), QStringLiteral("apple-reminders-2a3b4c5d"));
        const auto editor = card->editor();
        QVERIFY(consentWaitFor([&] { return editor->loaded() && !editor->busy(); }));
        pressStatusButton(card);
        QVERIFY(consentWaitFor([&] { return !editor->busy(); }));
        QVERIFY(editor->needsSettings());
        auto* askAgain = card->findChild<QPushButton*>(QStringLiteral("appleAskAgain"));
        QVERIFY(askAgain && askAgain->isVisibleTo(&window));

        QTest::mouseClick(askAgain, Qt::LeftButton);
        const QString keepingTheRefusal = answerConsent({QStringLiteral("space")});
        QVERIFY2(keepingTheRefusal.isEmpty(), qPrintable(keepingTheRefusal));
        QVERIFY(consentWaitFor([&] { return askAgain->isEnabled() && !editor->busy(); }));
        QVERIFY(editor->needsSettings());
        std::string recorded = consentReadFile(storeHome() / "authorization.json");
        QVERIFY2(recorded.find(R"("reminders":"denied")") != std::string::npos, recorded.c_str());

        QTest::mouseClick(askAgain, Qt::LeftButton);
        const QString allowingNow = answerConsent({QStringLiteral("Tab"), QStringLiteral("space")});
        QVERIFY2(allowingNow.isEmpty(), qPrintable(allowingNow));
        QVERIFY(consentWaitFor([&] { return !editor->needsSettings() && !editor->busy(); }));
        QVERIFY(editor->authorization() && editor->authorization()->granted);
        QVERIFY(!askAgain->isVisibleTo(&window));
        QStringList titles;
        for (const auto* toggle : card->findChildren<QCheckBox*>(QStringLiteral("appleSource"))) {
            titles << toggle->text();
        }
        QCOMPARE(titles, QStringList{QStringLiteral("Errands")});
        recorded = consentReadFile(storeHome() / "authorization.json");
        QVERIFY2(recorded.find(R"("reminders":"full_access")") != std::string::npos,
                 recorded.c_str());
    }
};

QUORVEL_QTEST_SUITE(TestAppleConsentEndToEnd)
#include "test_apple_consent_end_to_end.moc"
