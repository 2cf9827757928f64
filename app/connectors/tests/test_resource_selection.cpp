/*
 * Checks a list of checkable resources whose filter narrows the rows shown but never the
 * selection, and the panel that puts a filter field and two buttons on top of it. The selection is
 * a set of ids held by the model, so it can contain ids that are hidden or not in the list at all.
 * The first tests use the model alone, watched by Qt's model tester; the last two go through the
 * panel's widgets and read the results back from its model.
 */
#include "app/connectors/ResourceSelection.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/tests/support/QtTestSuites.h"

using namespace quorvel::app::connectors;

namespace {

// Ids and labels differ in case and wording, so the filter tests can tell a match on the id from
// one on the label.
std::vector<SelectableResource> mailboxes()
{
    return {{"INBOX", "Inbox"},
            {"mb-archive", "Archive"},
            {"mb-sent", "Sent Items"},
            {"Receipts2024", "Receipts"}};
}

// Reads through `index()` and `data()`, as a view would, so it reports the filtered rows in their
// shown order.
QStringList visibleIDs(const ResourceSelectionModel& model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row) {
        ids << model.index(row).data(ResourceSelectionModel::idRole).toString();
    }
    return ids;
}

// A QSet has no fixed order, so it is sorted before comparing. The sort is case-sensitive:
// "Receipts2024" comes before "mb-archive".
QStringList sorted(const QSet<QString>& set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

} // namespace

class TestResourceSelection final : public QObject
{
    Q_OBJECT

private slots:
    void filter_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("visible");
        QTest::newRow("empty") << ""
                               << QStringList{"INBOX", "mb-archive", "mb-sent", "Receipts2024"};
        QTest::newRow("spaces only")
            << "   \n"
            << QStringList{"INBOX", "mb-archive", "mb-sent", "Receipts2024"};
        QTest::newRow("lower case finds a capital id") << "inbox" << QStringList{"INBOX"};
        QTest::newRow("label") << "ITEMS" << QStringList{"mb-sent"};
        // Id and label are searched as one text joined by a blank: "mb-archive Archive" contains
        // "ive arch" once case is ignored, though neither part does alone.
        QTest::newRow("across id and label") << "ive arch" << QStringList{"mb-archive"};
        QTest::newRow("trimmed") << "  receipts  " << QStringList{"Receipts2024"};
        QTest::newRow("shared prefix keeps order") << "mb-" << QStringList{"mb-archive", "mb-sent"};
        QTest::newRow("nothing") << "drafts" << QStringList{};
    }

    void filter()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, visible);
        ResourceSelectionModel model;
        // Attached before the first change so that it sees the resets caused by `setValues` and
        // `setSearch`; a broken model contract then fails the test.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setValues(mailboxes());
        model.setSearch(search);
        QCOMPARE(visibleIDs(model), visible);
        QStringList fromValues;
        for (const SelectableResource& value : model.visibleValues()) {
            fromValues << value.id;
        }
        QCOMPARE(fromValues, visible);
    }

    void selectAllAndClearReachHiddenRowsAndKeepForeignIDs()
    {
        ResourceSelectionModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setValues(mailboxes());
        // An id from an earlier save that the current list does not offer. Neither button may drop
        // it, or saving would silently lose it.
        model.setSelected({"saved-not-discovered"});
        model.setSearch("archive");
        QCOMPARE(model.rowCount(), 1);

        QSignalSpy changed(&model, &ResourceSelectionModel::selectedChanged);
        model.selectAll();
        // One row is visible, yet all four listed ids are added to the foreign one, making five.
        // The change is announced once, not once per id.
        QCOMPARE(sorted(model.selected()), (QStringList{"INBOX", "Receipts2024", "mb-archive",
                                                        "mb-sent", "saved-not-discovered"}));
        QCOMPARE(changed.count(), 1);
        model.selectAll();
        QCOMPARE(model.selected().size(), 5);
        QCOMPARE(changed.count(), 1); // the same set: nothing changed

        model.clear();
        // Clearing takes out the four listed ids, hidden ones included, and leaves the filter as
        // it was.
        QCOMPARE(sorted(model.selected()), QStringList{"saved-not-discovered"});
        QCOMPARE(visibleIDs(model), QStringList{"mb-archive"});
    }

    void checkingARowEditsTheSelection()
    {
        ResourceSelectionModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setValues(mailboxes());
        model.setSearch("sent");
        // Row 0 under this filter is the third mailbox of the full list, so reading and checking
        // must map the visible row to the right resource.
        const QModelIndex row = model.index(0);
        QCOMPARE(row.data(Qt::DisplayRole).toString(), QString("Sent Items"));
        QCOMPARE(row.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
        QVERIFY(model.flags(row).testFlag(Qt::ItemIsUserCheckable));

        QVERIFY(model.setData(row, Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(sorted(model.selected()), QStringList{"mb-sent"});
        QCOMPARE(row.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
        QVERIFY(model.setData(row, Qt::Unchecked, Qt::CheckStateRole));
        QVERIFY(model.selected().isEmpty());
        // Edits are accepted for the check state; the label is read-only, and `setData` reports
        // that by returning false.
        QVERIFY(!model.setData(row, "x", Qt::DisplayRole));
    }

    void panelButtonsAndFilterDriveTheModel()
    {
        ResourceSelection panel("Allowed mailboxes");
        panel.model().setValues(mailboxes());
        panel.show();
        auto* filter = panel.findChild<QLineEdit*>("resourceFilter");
        QVERIFY(filter);
        QCOMPARE(filter->placeholderText(), QString("Filter"));
        QTest::keyClicks(filter, "sent");
        QCOMPARE(visibleIDs(panel.model()), QStringList{"mb-sent"});

        panel.findChild<QPushButton*>("selectAllResources")->click();
        // The button selects four ids while the filter shows one row, the same rule as for the
        // model alone.
        QCOMPARE(panel.model().selected().size(), 4);
        panel.findChild<QPushButton*>("clearResources")->click();
        QVERIFY(panel.model().selected().isEmpty());
    }

    // A filter typed for one discovery would hide the rows of the next: a new list starts
    // unfiltered, and the same list given again keeps the filter.
    void aNewDiscoveryClearsTheFilter()
    {
        ResourceSelection panel("Allowed mailboxes");
        panel.model().setValues(mailboxes());
        panel.show();
        auto* filter = panel.findChild<QLineEdit*>("resourceFilter");
        QTest::keyClicks(filter, "sent");
        // An equal list counts as the same discovery, so a refresh does not wipe what the user
        // typed.
        panel.model().setValues(mailboxes());
        QCOMPARE(filter->text(), QString("sent"));
        QCOMPARE(visibleIDs(panel.model()), QStringList{"mb-sent"});
        panel.model().setValues({{"mb-drafts", "Drafts"}, {"mb-spam", "Spam"}});
        // The field and the model's search are cleared together; if just one were, the field would
        // no longer match the rows shown.
        QCOMPARE(filter->text(), QString());
        QCOMPARE(panel.model().search(), QString());
        QCOMPARE(visibleIDs(panel.model()), (QStringList{"mb-drafts", "mb-spam"}));
    }
};

QUORVEL_QTEST_SUITE(TestResourceSelection)
#include "test_resource_selection.moc"
