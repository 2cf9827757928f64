// The decision guard against a real window manager on a virtual X display (Xvfb with xfwm4, its
// compositor on or off). The owner's pointer rests on a card's Approve; a window that stays above
// every other covers the inbox without taking the focus; the card is withdrawn and the next slides
// up under the pointer, still covered, and waits out its time there; the cover goes. A
// compositing window manager sends no Expose when a window is uncovered, and the inbox never
// lost the focus, yet a click right after the cover went lands on nothing, and once the guard's
// time has passed in sight, the click is the owner's. The inbox and the cover are programs of
// their own (tests/support/decision_guard_window.cpp), clicked through the X server by xdotool.

#include "app/tests/support/QtTestSuites.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QProcess>
#include <QRect>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Bounds every wait: a wait that runs out fails the test instead of hanging it.
constexpr int desktopWaitMs = 60000;

// How long an ask to the window manager may go unanswered before it is made again. Only how many
// asks are made depends on it.
constexpr int askAgainMs = 2000;

// What a helper program said, line by line, kept for asking what came before what.
class SaidLines
{
public:
    explicit SaidLines(QProcess& process) : m_process(process) {}

    // Waits for the next line that starts with `prefix` after the ones already waited for; the
    // rest of it, or none when the program ended or said nothing of the kind in time.
    std::optional<QString> waitFor(const QString& prefix)
    {
        const bool found = QTest::qWaitFor(
            [&] {
                readAvailable();
                for (; m_next < m_lines.size(); ++m_next) {
                    if (m_lines.at(m_next).startsWith(prefix)) {
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            desktopWaitMs);
        if (!found || m_next >= m_lines.size()) {
            return std::nullopt;
        }
        return m_lines.at(m_next++).mid(prefix.size()).trimmed();
    }

    // Where the next waitFor() starts looking: lines said from here on are still to come.
    qsizetype position() const { return m_next; }

    // Every line said so far.
    QStringList all()
    {
        readAvailable();
        return m_lines;
    }

private:
    void readAvailable()
    {
        while (m_process.canReadLine()) {
            m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        }
    }

    QProcess& m_process;
    QStringList m_lines;
    qsizetype m_next = 0;
};

void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

} // namespace

class TestDecisionGuardOnADesktop final : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QProcess m_xvfb;
    QString m_display;
    xcb_connection_t* m_x = nullptr;
    xcb_window_t m_root = XCB_NONE;
    QProcess m_bus;
    QString m_busAddress;
    QProcess m_windowManager;

    QProcessEnvironment displayEnvironment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_display);
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("HOME"), m_home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath("config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath("cache"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // GTK's accessibility bridge would start buses of its own that outlive the test.
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
        return environment;
    }

    // Runs xdotool on the display; whether it did what it was asked.
    bool xdotool(const QStringList& arguments) const
    {
        QProcess tool;
        tool.setProcessEnvironment(displayEnvironment());
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(10000)) {
            tool.kill();
            tool.waitForFinished();
            qWarning().noquote() << "xdotool" << arguments.join(QLatin1Char(' '))
                                 << "did not finish within 10 s";
            return false;
        }
        const QByteArray said = tool.readAllStandardError();
        const bool done =
            tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0 && said.isEmpty();
        if (!done) {
            qWarning().noquote() << "xdotool" << arguments.join(QLatin1Char(' ')) << "exited"
                                 << tool.exitCode() << "saying:" << QString::fromUtf8(said);
        }
        return done;
    }

    xcb_atom_t atom(const char* name) const
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_x, xcb_intern_atom(m_x, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return found;
    }

    // The window a running window manager names as its own; none before one has run. One that
    // has ended leaves its name behind on the root window, but not its window.
    xcb_window_t windowManagerCheck() const
    {
        xcb_get_property_reply_t* check = xcb_get_property_reply(
            m_x,
            xcb_get_property(m_x, 0, m_root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0,
                             1),
            nullptr);
        xcb_window_t named = XCB_NONE;
        if (check && xcb_get_property_value_length(check) == 4) {
            std::memcpy(&named, xcb_get_property_value(check), sizeof named);
        }
        std::free(check);
        xcb_get_window_attributes_reply_t* exists =
            xcb_get_window_attributes_reply(m_x, xcb_get_window_attributes(m_x, named), nullptr);
        const bool alive = exists != nullptr;
        std::free(exists);
        return alive ? named : XCB_NONE;
    }

    // Whether a window manager runs, and a compositing manager with it when `compositing`.
    bool windowManagerRuns(bool compositing) const
    {
        const bool managed = windowManagerCheck() != XCB_NONE;
        xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
            m_x, xcb_get_selection_owner(m_x, atom("_NET_WM_CM_S0")), nullptr);
        const bool composited = owner && owner->owner != XCB_NONE;
        std::free(owner);
        return managed && composited == compositing;
    }

    // The child of the root that holds the window: the window manager's frame around it.
    xcb_window_t topLevelOf(xcb_window_t window) const
    {
        for (int depth = 0; depth < 16; ++depth) {
            xcb_query_tree_reply_t* tree =
                xcb_query_tree_reply(m_x, xcb_query_tree(m_x, window), nullptr);
            if (!tree) {
                return XCB_NONE;
            }
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == m_root) {
                return window;
            }
            window = parent;
        }
        return XCB_NONE;
    }

    // Where the window lies on the screen.
    QRect screenRect(xcb_window_t window) const
    {
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            m_x, xcb_translate_coordinates(m_x, window, m_root, 0, 0), nullptr);
        QRect rect;
        if (geometry && origin) {
            rect = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        }
        std::free(geometry);
        std::free(origin);
        return rect;
    }

    // Whether the window manager has taken the window into a frame of its own and shows it.
    bool isManaged(xcb_window_t window) const
    {
        const xcb_window_t frame = topLevelOf(window);
        return frame != XCB_NONE && frame != window && isViewable(window);
    }

    // The window the window manager names active. It names none from its start until it has
    // given a window the focus, and a new window gets it only some time after its frame is shown.
    xcb_window_t activeWindow() const
    {
        xcb_get_property_reply_t* active = xcb_get_property_reply(
            m_x,
            xcb_get_property(m_x, 0, m_root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        xcb_window_t named = XCB_NONE;
        if (active && xcb_get_property_value_length(active) == 4) {
            std::memcpy(&named, xcb_get_property_value(active), sizeof named);
        }
        std::free(active);
        return named;
    }

    // Asks the window manager to activate the window, as a task bar does when the owner picks it.
    void askToActivate(xcb_window_t window) const
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("_NET_ACTIVE_WINDOW");
        message.data.data32[0] = 2; // from a pager: no focus-stealing prevention applies
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_x, 0, m_root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_x);
    }

    bool isViewable(xcb_window_t window) const
    {
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(m_x, xcb_get_window_attributes(m_x, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }

    void startWindowManager(bool compositing)
    {
        // The last one's window is gone with it (a new one may get the same id).
        QVERIFY(QTest::qWaitFor([&] { return windowManagerCheck() == XCB_NONE; }, desktopWaitMs));
        m_windowManager.setProcessEnvironment(displayEnvironment());
        m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_windowManager.start(
            QStringLiteral("xfwm4"),
            {QStringLiteral("--replace"),
             compositing ? QStringLiteral("--compositor=on") : QStringLiteral("--compositor=off"),
             QStringLiteral("--vblank=off")});
        QVERIFY(m_windowManager.waitForStarted(10000));
        QVERIFY2(QTest::qWaitFor([&] { return windowManagerRuns(compositing); }, desktopWaitMs),
                 compositing ? "xfwm4 did not start with its compositor"
                             : "xfwm4 did not start without its compositor");
    }

private slots:
    void initTestCase()
    {
        for (const char* program : {"Xvfb", "xdotool", "xfwm4", "dbus-daemon"}) {
            QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is needed (scripts/setup-deps installs it)")
                                    .arg(QString::fromLatin1(program))));
        }
        QVERIFY(m_home.isValid());
        QVERIFY(QDir(m_home.path()).mkpath(QStringLiteral("config")));
        // The display number comes on standard output once the server accepts clients; -noreset
        // keeps it when its last client leaves, as a desktop's is.
        m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                              QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                              QStringLiteral("-noreset"), QStringLiteral("-screen"),
                                              QStringLiteral("0"), QStringLiteral("1024x768x24")});
        QVERIFY(m_xvfb.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return m_xvfb.canReadLine(); }, desktopWaitMs));
        m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine()).trimmed();
        m_x = xcb_connect(qPrintable(m_display), nullptr);
        QVERIFY(!xcb_connection_has_error(m_x));
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;

        // xfwm4 reads its settings from xfconf, over a session bus of the test's own.
        m_bus.start(QStringLiteral("dbus-daemon"),
                    {QStringLiteral("--session"), QStringLiteral("--nofork"),
                     QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted(10000));
        QVERIFY(QTest::qWaitFor([&] { return m_bus.canReadLine(); }, desktopWaitMs));
        m_busAddress = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_busAddress.isEmpty());
    }

    void cleanupTestCase()
    {
        endProcess(m_windowManager);
        endProcess(m_bus);
        if (m_x) {
            xcb_disconnect(m_x);
        }
        // Asked to end, the server removes its socket from /tmp/.X11-unix; killed, it leaves it.
        endProcess(m_xvfb);
    }

    void cleanup() { endProcess(m_windowManager); }

    void aClickRightAfterTheCoverGoesLandsOnNothing_data()
    {
        QTest::addColumn<bool>("compositing");
        QTest::newRow("compositing window manager") << true;
        QTest::newRow("window manager without compositing") << false;
    }

    void aClickRightAfterTheCoverGoesLandsOnNothing()
    {
        QFETCH(bool, compositing);
        startWindowManager(compositing);
        if (QTest::currentTestFailed()) {
            return;
        }

        // The guard's time is long here: the refused click must come within it on a slow
        // machine too. Nothing is measured against it.
        QProcess inbox;
        inbox.setProcessEnvironment(displayEnvironment());
        inbox.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        inbox.start(QStringLiteral(QUORVEL_DECISION_GUARD_WINDOW),
                    {QStringLiteral("inbox"), QStringLiteral("4000")});
        const auto endInbox = qScopeGuard([&] { endProcess(inbox); });
        QVERIFY(inbox.waitForStarted(10000));
        SaidLines said(inbox);
        const std::optional<QString> ready = said.waitFor(QStringLiteral("ready "));
        QVERIFY2(ready, qPrintable(said.all().join(QLatin1Char('\n'))));
        const QString inboxWindow = *ready;
        const auto inboxId = static_cast<xcb_window_t>(inboxWindow.toULong());
        QVERIFY2(QTest::qWaitFor([&] { return isManaged(inboxId); }, desktopWaitMs),
                 "the window manager did not take the inbox in");
        // The inbox is active once the window manager names it so and it has the focus. The
        // window manager gives a new window the focus on its own, some time after showing its
        // frame (xdotool's own wait for that fails when it reads the none named until then), so
        // it is asked as well, and asked again while it has not done so: an ask that comes while
        // it is still taking the window in may be lost. The name alone is not enough, as the last
        // row's window manager may have left it naming a window of the same id.
        const auto inboxActive = [&] {
            const QStringList activity = said.all().filter(QStringLiteral("active "));
            return activeWindow() == inboxId && !activity.isEmpty() &&
                   activity.constLast() == QStringLiteral("active 1");
        };
        QDeadlineTimer activationDeadline(desktopWaitMs);
        while (!inboxActive() && !activationDeadline.hasExpired()) {
            askToActivate(inboxId);
            if (QTest::qWaitFor(inboxActive, askAgainMs)) {
                break;
            }
        }
        QVERIFY2(inboxActive(), qPrintable(said.all().join(QLatin1Char('\n'))));
        const qsizetype activatedAt = said.all().size();
        inbox.write("where\n");
        const std::optional<QString> first = said.waitFor(QStringLiteral("at "));
        QVERIFY(first);
        const QStringList place = first->split(QLatin1Char(' '));
        QCOMPARE(place.size(), 2);
        const QString pointerX = place.at(0);
        const QString pointerY = place.at(1);
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QStringList lines = said.all();
                return lines.lastIndexOf(QStringLiteral("settled second")) >= 0 &&
                       lines.lastIndexOf(QStringLiteral("settled first")) >= 0;
            },
            desktopWaitMs));
        // The owner's pointer rests on the first card's Approve (coming from elsewhere: a move to
        // where the pointer already is never ends for xdotool's --sync).
        QVERIFY(xdotool({QStringLiteral("mousemove"), QStringLiteral("2"), QStringLiteral("2")}));
        QVERIFY(
            xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), pointerX, pointerY}));

        // A window that stays above every other comes over the inbox; it takes no focus.
        QProcess cover;
        cover.setProcessEnvironment(displayEnvironment());
        cover.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        cover.start(QStringLiteral(QUORVEL_DECISION_GUARD_WINDOW),
                    {QStringLiteral("cover"), QStringLiteral("40"), QStringLiteral("40"),
                     QStringLiteral("600"), QStringLiteral("520")});
        const auto endCover = qScopeGuard([&] { endProcess(cover); });
        QVERIFY(cover.waitForStarted(10000));
        SaidLines coverSaid(cover);
        const std::optional<QString> coverWindow = coverSaid.waitFor(QStringLiteral("covering "));
        QVERIFY(coverWindow);
        const auto coverId = static_cast<xcb_window_t>(coverWindow->toULong());
        xcb_window_t coverFrame = XCB_NONE;
        QVERIFY(QTest::qWaitFor(
            [&] {
                coverFrame = topLevelOf(coverId);
                return coverFrame != XCB_NONE && isViewable(coverId) && isViewable(coverFrame);
            },
            desktopWaitMs));
        const QRect covered = screenRect(coverId);
        QVERIFY2(covered.contains(pointerX.toInt(), pointerY.toInt()),
                 "the cover does not lie over the pointer");

        // Unseen, the first card goes and the second slides up under the pointer, and waits out
        // its time there (it is waiting when it has just moved).
        inbox.write("withdraw\n");
        const std::optional<QString> slid = said.waitFor(QStringLiteral("withdrawn "));
        QCOMPARE(slid, std::optional<QString>(pointerX + QLatin1Char(' ') + pointerY));
        QCOMPARE(said.waitFor(QStringLiteral("settled second")), std::optional<QString>(QString()));

        // The cover goes; the click comes as soon as the server has taken it off the screen.
        QVERIFY(xdotool({QStringLiteral("windowunmap"), QStringLiteral("--sync"), *coverWindow}));
        QVERIFY(QTest::qWaitFor([&] { return !isViewable(coverFrame); }, desktopWaitMs));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QCOMPARE(said.waitFor(QStringLiteral("released ")),
                 std::optional<QString>(QStringLiteral("second")));
        QStringList lines = said.all();
        QVERIFY2(!lines.contains(QStringLiteral("approved second")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        // The inbox had the focus all along: no activation restarted the wait.
        QCOMPARE(lines.mid(activatedAt).filter(QStringLiteral("active ")), QStringList());

        // Once the second Approve has been in sight for the guard's time, the click is taken. The
        // window manager may still be taking the cover's frame down by then (late, on a loaded
        // machine), which starts the wait over as any other window's change does: the click is
        // made again after such a restart, a few times at most, and a click dropped with no
        // restart seen fails the test.
        bool approved = false;
        for (int attempt = 0; attempt < 3 && !approved; ++attempt) {
            QCOMPARE(said.waitFor(QStringLiteral("settled second")),
                     std::optional<QString>(QString()));
            const qsizetype settledAt = said.position();
            QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
            QCOMPARE(said.waitFor(QStringLiteral("released ")),
                     std::optional<QString>(QStringLiteral("second")));
            approved = said.all().mid(settledAt).contains(QStringLiteral("approved second"));
            if (!approved) {
                QVERIFY2(QTest::qWaitFor(
                             [&] {
                                 return said.all().mid(settledAt).contains(
                                     QStringLiteral("waiting second"));
                             },
                             desktopWaitMs),
                         qPrintable(said.all().join(QLatin1Char('\n'))));
            }
        }
        QVERIFY2(approved, qPrintable(said.all().join(QLatin1Char('\n'))));
        QVERIFY(!said.all().contains(QStringLiteral("approved first")));
    }
};

QUORVEL_QTEST_SUITE(TestDecisionGuardOnADesktop)
#include "test_decision_guard_on_a_desktop.moc"
