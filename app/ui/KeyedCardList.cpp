/*
 * Matches a new list of ids against the cards of the last one and reuses each card whose key is
 * still there. sync() first moves the surviving cards from m_cards into a new map, then drops what
 * is left behind, and last puts the column in order. The cards are held by QPointer, so one
 * destroyed elsewhere reads as null and is made anew at the next sync.
 */
#include "app/ui/KeyedCardList.h"

#include <QHash>
#include <QVBoxLayout>

namespace quorvel::app::ui {

KeyedCardList::KeyedCardList(QWidget* parent) : QWidget(parent), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(0, 0, 0, 0);
}

void KeyedCardList::setSpacing(int spacing)
{
    m_column->setSpacing(spacing);
}

void KeyedCardList::sync(const QStringList& ids, const Make& make, const Update& update)
{
    std::vector<Key> order;
    order.reserve(static_cast<std::size_t>(ids.size()));
    QHash<QString, int> seen;
    for (const QString& id : ids) {
        // The count before the increment is the occurrence: "a", "b", "a" become ("a", 0), ("b",
        // 0), ("a", 1).
        order.emplace_back(id, seen[id]++);
    }

    std::map<Key, QPointer<QWidget>> kept;
    for (std::size_t index = 0; index < order.size(); ++index) {
        const Key& key = order[index];
        auto found = m_cards.find(key);
        QWidget* card = nullptr;
        if (found != m_cards.end() && found->second) {
            card = found->second;
            // Taken out so that m_cards ends up holding only the cards whose keys are gone.
            m_cards.erase(found);
        } else {
            card = make(static_cast<int>(index));
            card->setParent(this);
        }
        update(card, static_cast<int>(index));
        kept.emplace(key, card);
    }
    for (auto& [key, card] : m_cards) {
        if (card) {
            m_column->removeWidget(card);
            card->hide();
            // Later: the card may be the one whose handler led to this install.
            card->deleteLater();
        }
    }
    m_cards = std::move(kept);
    m_order = std::move(order);

    // Moves only the cards that are out of place, so an unchanged order touches nothing.
    for (std::size_t index = 0; index < m_order.size(); ++index) {
        QWidget* card = m_cards[m_order[index]];
        const int position = static_cast<int>(index);
        // Going from the front, the places before this one are already settled. From a, b, c to c,
        // a, b only c moves. A new card has index -1 and is inserted.
        if (m_column->indexOf(card) != position) {
            m_column->removeWidget(card);
            m_column->insertWidget(position, card);
        }
        if (card->isHidden()) {
            card->show();
        }
    }
}

std::vector<QWidget*> KeyedCardList::cards() const
{
    std::vector<QWidget*> result;
    for (const Key& key : m_order) {
        auto found = m_cards.find(key);
        if (found != m_cards.end() && found->second) {
            result.push_back(found->second);
        }
    }
    return result;
}

QWidget* KeyedCardList::card(const QString& id, int occurrence) const
{
    auto found = m_cards.find(Key(id, occurrence));
    return found == m_cards.end() ? nullptr : found->second.data();
}

} // namespace quorvel::app::ui
