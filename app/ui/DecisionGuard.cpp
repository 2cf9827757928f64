#include "app/ui/DecisionGuard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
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
        restart();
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
        case QEvent::Shortcut:
            return refuses();
        case QEvent::MouseButtonRelease:
            if (refuses()) {
                // A press taken before the button moved does not click it where it is now.
                m_button->setDown(false);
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
        if (place() != m_place) {
            restart();
        }
        return !settled();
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
    std::chrono::steady_clock::time_point m_since;
    QPoint m_place;
};

DecisionGuard* guardOf(const QAbstractButton* button)
{
    // The guard carries no meta-object of its own: its name marks it.
    return static_cast<DecisionGuard*>(
        button->findChild<QObject*>(QString::fromLatin1(guardName), Qt::FindDirectChildrenOnly));
}

} // namespace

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
