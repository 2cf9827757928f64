#pragma once

// A column of cards kept by record id across state installs: a card is made once for a new id,
// updated in place while its id stays, moved to follow the state's order, and deleted (later)
// when its id goes. A repeated id gets a card of its own per occurrence (the second "a" is the
// key ("a", 1)). Because the widgets survive, so do typed text, expansion and focus.
//
// Threads: main thread only.

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;

namespace quorvel::app::ui {

class KeyedCardList final : public QWidget
{
public:
    // Makes the card of the record at `index` of the ids given to sync(); the list owns it.
    using Make = std::function<QWidget*(int index)>;
    // Brings an existing or new card up to date with the record at `index`.
    using Update = std::function<void(QWidget* card, int index)>;

    explicit KeyedCardList(QWidget* parent = nullptr);

    void setSpacing(int spacing);

    // Makes, updates, reorders and drops cards so that they follow `ids`, in order.
    void sync(const QStringList& ids, const Make& make, const Update& update);

    // The cards in their shown order.
    std::vector<QWidget*> cards() const;
    // The card of an id's occurrence, or null.
    QWidget* card(const QString& id, int occurrence = 0) const;
    int count() const { return static_cast<int>(m_cards.size()); }

private:
    using Key = std::pair<QString, int>;

    QVBoxLayout* m_column;
    std::map<Key, QPointer<QWidget>> m_cards;
    std::vector<Key> m_order;
};

} // namespace quorvel::app::ui
