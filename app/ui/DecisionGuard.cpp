#include "app/ui/DecisionGuard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel::app::ui {

namespace {

DecisionTiming& timing()
{
    static DecisionTiming current{[] { return std::chrono::steady_clock::now(); },
                                  decisionSettleTime};
    return current;
}

const char* const guardName = "quorvelDecisionGuard";

// The keys that press a focused button.
bool pressesButton(const QEvent* event)
{
    const auto* key = static_cast<const QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        return true;
    default:
        return false;
    }
}

// Reaches the style option a push button paints itself with.
struct PushButtonOption final : QPushButton
{
    using QPushButton::initStyleOption;
};

class DecisionGuard;

// Every guard alive, told when the windows of other programs changed.
std::vector<DecisionGuard*>& liveGuards()
{
    static std::vector<DecisionGuard*> guards;
    return guards;
}

void restartShownGuards();

// Hears from the X server whenever a top-level window of another program is unmapped, destroyed,
// moved, resized or restacked: any of these may uncover ours. A window's being uncovered is not
// told otherwise: a compositing window manager draws every window from its own copy and sends no
// Expose when a cover goes, and the app stays active when the cover never took the focus. The
// server tells this to a connection of the watch's own, so that the substructure of the root
// windows reaches nothing of Qt's (whose connection handles requests sent to the root as its
// own), and the watch catches up with the server before a guarded button decides on an input.
//
// Wayland tells a program nothing of other programs' windows: there the guards hear only of
// their own window's being shown, activated and exposed.
class WindowStackWatch final : public QObject
{
public:
    // The watch of this application's display; none off X11 or without a connection.
    static WindowStackWatch* instance()
    {
        // Made once for each application: a display without one is not asked again.
        static QPointer<WindowStackWatch> current;
        static QPointer<QCoreApplication> triedFor;
        if (triedFor && triedFor == QCoreApplication::instance()) {
            return current;
        }
        triedFor = QCoreApplication::instance();
        current = nullptr;
        auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (!application || QGuiApplication::platformName() != QLatin1String("xcb")) {
            return nullptr;
        }
        auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection()) {
            return nullptr;
        }
        auto watch = std::unique_ptr<WindowStackWatch>(new WindowStackWatch(x11->connection()));
        if (!watch->m_connection) {
            return nullptr;
        }
        watch->setParent(application);
        current = watch.release();
        return current;
    }

    ~WindowStackWatch() override
    {
        if (m_connection) {
            xcb_disconnect(m_connection);
        }
    }

    // Reads everything the server has said up to now: an input that reached the app after a
    // cover went finds the guard restarted.
    void catchUp()
    {
        if (!m_connection) {
            return;
        }
        // A round trip: every event the server made before it answers has arrived.
        std::free(
            xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        readEvents();
    }

private:
    explicit WindowStackWatch(xcb_connection_t* qtConnection)
    {
        // Windows of Qt's connection carry its resource base: this program's own popups and
        // tooltips coming and going uncover nothing the owner has not just seen.
        const xcb_setup_t* qtSetup = xcb_get_setup(qtConnection);
        m_ownIdMask = ~qtSetup->resource_id_mask;
        m_ownIdBase = qtSetup->resource_id_base;

        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return;
        }
        m_connection = connection;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        for (xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
             screens.rem > 0; xcb_screen_next(&screens)) {
            xcb_change_window_attributes(connection, screens.data->root, XCB_CW_EVENT_MASK, &mask);
        }
        xcb_flush(connection);
        m_notifier =
            new QSocketNotifier(xcb_get_file_descriptor(connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { readEvents(); });
    }

    void readEvents()
    {
        bool mayHaveUncovered = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            mayHaveUncovered = uncovers(event) || mayHaveUncovered;
            std::free(event);
        }
        if (xcb_connection_has_error(m_connection)) {
            // The display is gone; so is everything the guards would watch.
            m_notifier->setEnabled(false);
        }
        if (mayHaveUncovered) {
            restartShownGuards();
        }
    }

    // Whether the change may have uncovered a window of ours. A window mapped or created covers
    // and uncovers nothing.
    bool uncovers(const xcb_generic_event_t* event) const
    {
        xcb_window_t changed = XCB_NONE;
        switch (event->response_type & 0x7f) {
        case XCB_UNMAP_NOTIFY:
            changed = reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window;
            break;
        case XCB_DESTROY_NOTIFY:
            changed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window;
            break;
        case XCB_CONFIGURE_NOTIFY:
            changed = reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window;
            break;
        case XCB_CIRCULATE_NOTIFY:
            changed = reinterpret_cast<const xcb_circulate_notify_event_t*>(event)->window;
            break;
        case XCB_REPARENT_NOTIFY:
            changed = reinterpret_cast<const xcb_reparent_notify_event_t*>(event)->window;
            break;
        case XCB_GRAVITY_NOTIFY:
            changed = reinterpret_cast<const xcb_gravity_notify_event_t*>(event)->window;
            break;
        default:
            return false;
        }
        return (changed & m_ownIdMask) != m_ownIdBase;
    }

    xcb_connection_t* m_connection = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    std::uint32_t m_ownIdMask = 0;
    std::uint32_t m_ownIdBase = 0;
};

class DecisionGuard final : public QObject
{
public:
    explicit DecisionGuard(QAbstractButton* button) : QObject(button), m_button(button)
    {
        setObjectName(QString::fromLatin1(guardName));
        m_lookTimer.setSingleShot(true);
        connect(&m_lookTimer, &QTimer::timeout, this, [this] { showWhetherWaiting(); });
        button->installEventFilter(this);
        watchAncestors();
        liveGuards().push_back(this);
        m_stackWatch = WindowStackWatch::instance();
        restart();
    }

    ~DecisionGuard() override { std::erase(liveGuards(), this); }

    // Another program's window changed: ours may have just come out from under it.
    void restartIfShown()
    {
        if (m_button->isVisible()) {
            restart();
        }
    }

    bool settled() const { return m_button->isEnabled() && m_button->isVisible() && !waiting(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_surface) {
            // The window system drew the window anew: it was mapped, uncovered or brought
            // back, and what it shows may have moved while nobody could see it.
            if (event->type() == QEvent::Expose) {
                restart();
            }
            return false;
        }
        if (watched != m_button) {
            // A card, list or page around the button showed it, the window was shown or raised
            // to the front, or the button changed windows: it starts over where it is now. Moves
            // are read from where the button is when it is drawn or pressed.
            switch (event->type()) {
            case QEvent::Show:
                watchSurface();
                restart();
                break;
            case QEvent::WindowActivate:
                restart();
                break;
            case QEvent::ParentChange:
                watchAncestors();
                restart();
                break;
            default:
                break;
            }
            return false;
        }
        switch (event->type()) {
        case QEvent::Show:
            watchSurface();
            restart();
            return false;
        case QEvent::Resize:
            restart();
            return false;
        case QEvent::Paint:
            // A move of the button, or of a card, list or page around it, shows when the button
            // is drawn where it is now. Moves one layout pass makes and undoes are none: the
            // button is where it was.
            if (place() != m_place) {
                restart();
            }
            return paintWaiting();
        case QEvent::ParentChange:
            watchAncestors();
            restart();
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (refuses()) {
                sayWhyRefused();
                return true;
            }
            return false;
        case QEvent::Shortcut:
            return refuses();
        case QEvent::MouseButtonRelease:
            if (refuses()) {
                // A press taken before the button moved does not click it where it is now.
                m_button->setDown(false);
                // Said again: a tooltip goes at the next press or release.
                sayWhyRefused();
                return true;
            }
            return false;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (pressesButton(event) && refuses()) {
                m_button->setDown(false);
                return true;
            }
            return false;
        default:
            return false;
        }
    }

private:
    QPoint place() const { return m_button->mapTo(m_button->window(), QPoint(0, 0)); }

    // Still waiting since it last appeared or moved.
    bool waiting() const
    {
        return place() != m_place || timing().now() - m_since < timing().settle;
    }

    void restart()
    {
        m_since = timing().now();
        m_place = place();
        showWhetherWaiting();
    }

    // A button that takes no click yet looks as one that cannot be pressed, so that a click
    // it drops is no surprise; it shows pressable again once it has settled.
    void showWhetherWaiting()
    {
        m_button->update();
        if (waiting()) {
            const auto left = timing().settle - (timing().now() - m_since);
            m_lookTimer.start(
                std::max<qint64>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        } else {
            m_lookTimer.stop();
        }
    }

    // Paints a waiting push button as the style paints a disabled one; false leaves the paint
    // to the button.
    bool paintWaiting()
    {
        auto* push = qobject_cast<QPushButton*>(m_button);
        if (!push || !push->isEnabled() || !waiting()) {
            return false;
        }
        QStyleOptionButton option;
        (push->*&PushButtonOption::initStyleOption)(&option);
        option.state &= ~(QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_Sunken);
        option.palette.setCurrentColorGroup(QPalette::Disabled);
        QStylePainter painter(push);
        painter.drawControl(QStyle::CE_PushButton, option);
        return true;
    }

    // True when the input must be dropped. A move not drawn yet (or scrolled without
    // drawing) counts as a move now.
    bool refuses()
    {
        if (m_stackWatch) {
            m_stackWatch->catchUp();
        }
        if (place() != m_place) {
            restart();
        }
        return !settled();
    }

    // A dropped click is told on the control it missed (the first click on a window that was
    // behind another only brings it to the front), so that the owner knows the next one counts.
    void sayWhyRefused()
    {
        const QString text = refusalText(m_button);
        const QPoint below = m_button->mapToGlobal(QPoint(0, m_button->height()));
        QToolTip::showText(below, Qt::convertFromPlainText(text), m_button);
    }

    // Every widget between the button and its window, and the window: each one's showing
    // shows the button, and a card built before it joins its list is a window until it does,
    // so the top one is watched for being given a parent.
    void watchAncestors()
    {
        for (const QPointer<QWidget>& ancestor : m_ancestors) {
            if (ancestor) {
                ancestor->removeEventFilter(this);
            }
        }
        m_ancestors.clear();
        for (QWidget* ancestor = m_button->parentWidget(); ancestor;
             ancestor = ancestor->parentWidget()) {
            ancestor->installEventFilter(this);
            m_ancestors.emplace_back(ancestor);
            if (ancestor->isWindow()) {
                break;
            }
        }
        watchSurface();
    }

    // The window's surface, which hears from the window system when the window is exposed:
    // shown, uncovered by another window, or restored. A widget made a window later gets one
    // when it is first shown.
    void watchSurface()
    {
        QWindow* surface = m_button->window()->windowHandle();
        if (surface == m_surface) {
            return;
        }
        if (m_surface) {
            m_surface->removeEventFilter(this);
        }
        m_surface = surface;
        if (surface) {
            surface->installEventFilter(this);
        }
    }

    QAbstractButton* m_button;
    QTimer m_lookTimer;
    std::vector<QPointer<QWidget>> m_ancestors;
    QPointer<QWindow> m_surface;
    QPointer<WindowStackWatch> m_stackWatch;
    std::chrono::steady_clock::time_point m_since;
    QPoint m_place;
};

void restartShownGuards()
{
    for (DecisionGuard* guard : liveGuards()) {
        guard->restartIfShown();
    }
}

DecisionGuard* guardOf(const QAbstractButton* button)
{
    // The guard carries no meta-object of its own: its name marks it.
    return static_cast<DecisionGuard*>(
        button->findChild<QObject*>(QString::fromLatin1(guardName), Qt::FindDirectChildrenOnly));
}

} // namespace

QString refusalText(const QAbstractButton* button)
{
    // The button's title as read: a single "&" marks a mnemonic, a doubled one is an ampersand.
    QString title;
    const QString written = button->text();
    for (qsizetype index = 0; index < written.size(); ++index) {
        if (written.at(index) == QLatin1Char('&') && index + 1 < written.size()) {
            ++index;
        }
        title.append(written.at(index));
    }
    title = title.trimmed();
    if (title.isEmpty()) {
        title = button->accessibleName().trimmed();
    }
    if (title.isEmpty()) {
        return QStringLiteral("Click again");
    }
    return QStringLiteral("Click again to ") + title.toLower();
}

const DecisionTiming& decisionTiming()
{
    return timing();
}

DecisionTiming setDecisionTiming(DecisionTiming replacement)
{
    return std::exchange(timing(), std::move(replacement));
}

void guardDecision(QAbstractButton* button)
{
    if (button && !guardOf(button)) {
        new DecisionGuard(button);
    }
}

bool isDecisionSettled(const QAbstractButton* button)
{
    const DecisionGuard* guard = guardOf(button);
    return !guard || guard->settled();
}

} // namespace quorvel::app::ui
