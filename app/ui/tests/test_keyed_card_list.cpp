// The keyed card list: cards follow the ids they are given and survive installs by identity.

#include "app/ui/KeyedCardList.h"

#include "app/tests/support/QtTestSuites.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

using namespace quorvel::app::ui;

namespace {

// Cards are line edits holding the record's text; makes and updates are counted.
struct Cards
{
    QStringList records; // "id:text" pairs, the state's order
    int made = 0;
    int updates = 0;

    // Derives each id from the text before the first colon and passes the ids in record order. The
    // index handed to both callbacks refers to the same position in records, so records must not
    // change while the list syncs.
    void sync(KeyedCardList& list)
    {
        QStringList ids;
        for (const QString& record : records) {
            ids.append(record.section(QLatin1Char(':'), 0, 0));
        }
        list.sync(
            ids,
            [this](int index) {
                ++made;
                auto* edit = new QLineEdit;
                // The object name is set only when the card is made, whereas the accessible name
                // is rewritten on each update. The accessible name therefore tells which record a
                // card shows now.
                edit->setObjectName(records[index]);
                return edit;
            },
            [this](QWidget* card, int index) {
                ++updates;
                card->setAccessibleName(records[index].section(QLatin1Char(':'), 1));
            });
    }
};

QStringList accessibleNames(const KeyedCardList& list)
{
    QStringList names;
    for (QWidget* card : list.cards()) {
        names.append(card->accessibleName());
    }
    return names;
}

// Reads the order from the layout itself, to be compared with the order the list reports. The
// layout must hold nothing but widgets, since widget() is null for a spacer.
QStringList layoutOrder(const KeyedCardList& list)
{
    QStringList names;
    for (int index = 0; index < list.layout()->count(); ++index) {
        names.append(list.layout()->itemAt(index)->widget()->accessibleName());
    }
    return names;
}

} // namespace

// Each test syncs a list several times and compares widget pointers, since equal text alone would
// not show whether a card was kept or rebuilt.
class KeyedCardListTest final : public QObject
{
    Q_OBJECT

private slots:
    void survivingCardsKeepTheirWidgetsTextAndFocus()
    {
        QWidget window;
        auto* list = new KeyedCardList;
        auto* column = new QVBoxLayout(&window);
        column->addWidget(list);
        Cards cards;
        cards.records = {QStringLiteral("a:Alpha"), QStringLiteral("b:Beta"),
                         QStringLiteral("c:Gamma")};
        cards.sync(*list);
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // A QPointer turns null when its widget is deleted, so the test can ask about the dropped
        // card without touching freed memory.
        QPointer<QWidget> a = list->card(QStringLiteral("a"));
        QPointer<QWidget> b = list->card(QStringLiteral("b"));
        QPointer<QWidget> c = list->card(QStringLiteral("c"));
        // Typed text and focus live only in the widget, not in the records, so rebuilding the card
        // would lose them.
        QTest::keyClicks(static_cast<QLineEdit*>(b.data()), QStringLiteral("typed"));
        b->setFocus();
        QCOMPARE(QApplication::focusWidget(), b.data());

        // Reordered, "a" dropped, "d" new, "b" renamed.
        cards.records = {QStringLiteral("c:Gamma"), QStringLiteral("d:Delta"),
                         QStringLiteral("b:Beta 2")};
        cards.sync(*list);
        // Three cards from the first install plus one for "d"; the moved and renamed cards are not
        // made again.
        QCOMPARE(cards.made, 4);
        QCOMPARE(list->card(QStringLiteral("b")), b.data());
        QCOMPARE(list->card(QStringLiteral("c")), c.data());
        QCOMPARE(static_cast<QLineEdit*>(b.data())->text(), QStringLiteral("typed"));
        QCOMPARE(QApplication::focusWidget(), b.data());
        QCOMPARE(accessibleNames(*list),
                 (QStringList{QStringLiteral("Gamma"), QStringLiteral("Delta"),
                              QStringLiteral("Beta 2")}));
        QCOMPARE(layoutOrder(*list), accessibleNames(*list));

        // The dropped card goes once the event loop runs, not during the install.
        QVERIFY(a);
        // The dropped card is still alive here, so it has to be hidden at once or it would stay
        // visible until its deletion.
        QVERIFY(a->isHidden());
        QTRY_VERIFY(!a);
        QCOMPARE(list->card(QStringLiteral("a")), nullptr);
    }

    // A card is identified by its id together with its occurrence, counted from 0, so two records
    // with the same id do not share a widget.
    void repeatedIdsGetACardEachAndKeepThemByOccurrence()
    {
        KeyedCardList list;
        Cards cards;
        cards.records = {QStringLiteral("x:first"), QStringLiteral("y:other"),
                         QStringLiteral("x:second")};
        cards.sync(list);
        QCOMPARE(list.count(), 3);
        QWidget* firstX = list.card(QStringLiteral("x"), 0);
        QWidget* secondX = list.card(QStringLiteral("x"), 1);
        QVERIFY(firstX && secondX && firstX != secondX);

        // Dropping "y" moves the second "x" from position 2 to position 1, yet it is still
        // occurrence 1 of its id and keeps its widget.
        cards.records = {QStringLiteral("x:first"), QStringLiteral("x:second")};
        cards.sync(list);
        QCOMPARE(cards.made, 3);
        QCOMPARE(list.card(QStringLiteral("x"), 0), firstX);
        QCOMPARE(list.card(QStringLiteral("x"), 1), secondX);
        QCOMPARE(accessibleNames(list),
                 (QStringList{QStringLiteral("first"), QStringLiteral("second")}));

        cards.records = {};
        cards.sync(list);
        // The count drops to zero within the call, without waiting for the event loop to delete
        // the widgets.
        QCOMPARE(list.count(), 0);
        QVERIFY(list.cards().empty());
    }

    void anUnchangedInstallUpdatesInPlaceAndMakesNothing()
    {
        KeyedCardList list;
        Cards cards;
        cards.records = {QStringLiteral("a:1"), QStringLiteral("b:2")};
        cards.sync(list);
        const std::vector<QWidget*> before = list.cards();
        cards.sync(list);
        QCOMPARE(cards.made, 2);
        // Two cards over two installs make four updates: a new card is updated right after it is
        // made, and a kept card on each later install.
        QCOMPARE(cards.updates, 4);
        QCOMPARE(list.cards(), before);
    }
};

QUORVEL_QTEST_SUITE(KeyedCardListTest)
#include "test_keyed_card_list.moc"
