#include "app/ui/DecisionGuard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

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

class DecisionGuard final : public QObject
{
public:
    explicit DecisionGuard(QAbstractButton* button) : QObject(button), m_button(button)
    {
        setObjectName(QString::fromLatin1(guardName));
        button->installEventFilter(this);
        watchAncestors();
        restart();
    }

    bool settled() const
    {
        return m_button->isEnabled() && m_button->isVisible() && place() == m_place &&
               timing().now() - m_since >= timing().settle;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_button) {
            // A card, list or page around the button moved it in the window, or the button
            // changed windows: it starts over where it is now.
            if (event->type() == QEvent::Move || event->type() == QEvent::Show) {
                restart();
            } else if (event->type() == QEvent::ParentChange) {
                watchAncestors();
                restart();
            }
            return false;
        }
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            restart();
            return false;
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

    void restart()
    {
        m_since = timing().now();
        m_place = place();
    }

    // True when the input must be dropped. Whatever moved the button without telling it (a
    // move the filters did not see) counts as a move now.
    bool refuses()
    {
        if (place() != m_place) {
            restart();
        }
        return !settled();
    }

    // Every widget between the button and its window: each one's move moves the button. The
    // window's own move carries the pointer with it, so it does not count.
    void watchAncestors()
    {
        for (const QPointer<QWidget>& ancestor : m_ancestors) {
            if (ancestor) {
                ancestor->removeEventFilter(this);
            }
        }
        m_ancestors.clear();
        for (QWidget* ancestor = m_button->parentWidget(); ancestor && !ancestor->isWindow();
             ancestor = ancestor->parentWidget()) {
            ancestor->installEventFilter(this);
            m_ancestors.emplace_back(ancestor);
        }
    }

    QAbstractButton* m_button;
    std::vector<QPointer<QWidget>> m_ancestors;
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
