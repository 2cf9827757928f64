/*
 * Drives a real folder dialog through FolderChooser and checks what each choice yields: a
 * canonical folder path, or nothing. The tests share one pattern: show a parent window, start a
 * choice through a small coroutine, find the dialog among the window's children, act on it, then
 * let the event loop run until the shared outcome record says the task has ended. The folders,
 * links and file acted on lie in one temporary tree built before the first test. The chooser is
 * used by reference inside the coroutine, so it has to outlive a choice still under way.
 */
#include "app/shell/DesktopFolderChooser.h"
#include "app/tests/support/QtTestSuites.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <memory>

using namespace quorvel::app;
using namespace quorvel::app::shell;

namespace {

// Holds the outcome of one choice once the task has ended.
struct Choice
{
    // Kept apart from the folder because an empty folder is also a finished answer: cancelling
    // leaves ended true and folder empty, while a choice still open has ended false and folder
    // empty.
    bool ended = false;
    std::optional<QString> folder;
};

// QCoro tasks start at once, so a call runs up to the first real suspension and then returns to
// the test, which lets the task object go. The title and the shared pointer are held by value in
// the coroutine frame and stay valid across the wait; the chooser is only a reference. The shared
// pointer also keeps the record alive should the test function return early.
QCoro::Task<void> choose(FolderChooser& chooser, QString title, std::shared_ptr<Choice> choice)
{
    std::optional<QString> folder = co_await chooser.chooseFolder(std::move(title));
    // The folder is stored before ended is set, so a test that sees ended true can read the final
    // answer.
    choice->folder = std::move(folder);
    choice->ended = true;
}

// Whether every shown column of the list ends inside it and is as wide as its title and, but
// for the name, its values.
void columnsFit(const QTreeView* list)
{
    // A failed QVERIFY in this helper returns from the helper only, so the caller has to ask
    // whether the test has failed before going on.
    const QHeaderView* header = list->header();
    QVERIFY(header->count() >= 4);
    // Hidden columns are skipped below, so without this flag a list that hid its date column to
    // make room would pass.
    bool sawDate = false;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) {
            continue;
        }
        const QString title = list->model()->headerData(column, Qt::Horizontal).toString();
        sawDate = sawDate || title == QStringLiteral("Date Modified");
        // The position is relative to the viewport. A column starting at 300 and 120 wide ends at
        // 420, which passes in a viewport 420 wide and fails in one of 419.
        const int right = header->sectionViewportPosition(column) + header->sectionSize(column);
        QVERIFY2(right <= list->viewport()->width(),
                 qPrintable(title + QStringLiteral(" ends at ") + QString::number(right)));
        // Titles are measured in the header's font and values in the list's, since the two may
        // differ. Both are bare text widths without margins, so they are the least a column can
        // need.
        const int titleWidth = header->fontMetrics().horizontalAdvance(title);
        int values = 0;
        const QModelIndex root = list->rootIndex();
        // For column 0, the name, the loop ends at once and values stays 0, so only the title
        // counts. For another column with a title 90 wide and a longest value of 120, the wanted
        // width is 120.
        for (int row = 0; column > 0 && row < list->model()->rowCount(root); ++row) {
            values =
                std::max(values, list->fontMetrics().horizontalAdvance(
                                     list->model()->index(row, column, root).data().toString()));
        }
        const int wanted = std::max(titleWidth, values);
        QVERIFY2(header->sectionSize(column) >= wanted,
                 qPrintable(title + QStringLiteral(" is ") +
                            QString::number(header->sectionSize(column)) + QStringLiteral(" of ") +
                            QString::number(wanted)));
    }
    QVERIFY(sawDate);
}

} // namespace

// QtTest runs the private slots in order, with initTestCase once before the others, and runs a
// slot once for each row its _data partner adds. The temporary tree is shared by all of them, so a
// test that deletes something makes its own folder first.
class TestDesktopFolderChooser final : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;

    // Only joins the name to the root. Nothing is created or checked, so it serves equally for
    // names that must not exist, and a trailing slash or dot segments stay in the result.
    QString path(const QString& name) const { return m_root.filePath(name); }

    // Types the text into the dialog's file name field key by key, as the owner would into the
    // dialog in front, and chooses it with Enter or with the dialog's Choose button.
    static void typeAndChoose(QFileDialog* dialog, const QString& text, bool withEnter)
    {
        // This is the object name Qt gives the field in its own widget dialog. A platform's native
        // dialog has no such child, and the lookup would give null.
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(field != nullptr);
        // Simulated keys go straight to the field, but focus needs an active window, so activation
        // is awaited first and focus after it.
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        field->clear();
        QTest::keyClicks(field, text);
        // Confirms that the field holds exactly what was typed before it is submitted, so a lost
        // or altered character shows up here and not as a wrong answer later.
        QCOMPARE(field->text(), text);
        if (withEnter) {
            QTest::keyClick(field, Qt::Key_Return);
            return;
        }
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QVERIFY(buttons != nullptr);
        // The button is looked up by its standard role, so its label does not matter. A click on a
        // disabled button would do nothing, hence the check that it is enabled.
        QPushButton* choose = buttons->button(QDialogButtonBox::Open);
        QVERIFY(choose != nullptr && choose->isEnabled());
        QTest::mouseClick(choose, Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        // Creates both real and real/folder. It has to come before the notes file, because opening
        // a file for writing does not create missing parent folders.
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("real/folder")));
        QVERIFY(QFile::link(path(QStringLiteral("real/folder")), path(QStringLiteral("link"))));
        QFile notes(path(QStringLiteral("real/notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        // The target is never created, which leaves a link that exists but leads nowhere.
        QVERIFY(QFile::link(path(QStringLiteral("gone")), path(QStringLiteral("dangling"))));
    }

    void opensWindowModalWithoutBlocking()
    {
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a writable Quorvel folder"), choice);

        // The call came back while the dialog is open, and the event loop runs.
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);
        QVERIFY(!choice->ended);
        bool timerFired = false;
        // A zero timer fires only when the event loop turns, so its firing while the dialog is up
        // shows that the dialog does not hold the loop.
        QTimer::singleShot(0, this, [&timerFired] { timerFired = true; });
        QTRY_VERIFY(timerFired);

        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select a writable Quorvel folder"));
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
        QVERIFY(!dialog->testOption(QFileDialog::ReadOnly));
        // It opens in the owner's home folder, not in the app's working folder.
        QCOMPARE(dialog->directory().absolutePath(), QDir(QDir::homePath()).absolutePath());

        // The choice is ended before the test returns because the coroutine still refers to the
        // chooser, a local that is destroyed here.
        dialog->reject();
        QTRY_VERIFY(choice->ended);
    }

    // Every column of the list shows whole beside the others, in the dialog as it opens and
    // made as narrow as a small screen holds it (1024x600 at a scale factor of 2): none reaches
    // past the list's edge, each is at least as wide as its title, and all but the name (which
    // gives way) as wide as their values.
    void theListsColumnsFit()
    {
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a writable Quorvel folder"), choice);
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);
        // The columns exist only in the detail view, and the folder real is known to hold at least
        // one entry to measure.
        dialog->setViewMode(QFileDialog::Detail);
        dialog->setDirectory(path(QStringLiteral("real")));
        auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        QVERIFY(list != nullptr);
        // The file system model fills in the background. Measuring before a row arrives would
        // leave every value width at 0 and check the titles alone.
        QTRY_VERIFY(list->isVisible() && list->model()->rowCount(list->rootIndex()) > 0);
        // The opening width is read once, before any resize, and tried first. The narrow case
        // follows from 1024 / 2 = 512 logical pixels, of which 500 leaves 12 spare.
        for (const int width : {dialog->width(), 500}) {
            dialog->resize(width, dialog->height());
            // Gives the event loop time to deliver the resize and lay out the columns before they
            // are measured.
            QTest::qWait(50);
            columnsFit(list);
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        dialog->reject();
        QTRY_VERIFY(choice->ended);
    }

    void acceptAnswersTheCanonicalPath_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::newRow("folder") << "real/folder";
        QTest::newRow("link to the folder") << "link";
        // Becomes the root followed by real/../real/folder, which has to collapse to the same
        // answer as the plain row.
        QTest::newRow("dot segments") << "real/../real/folder";
    }

    void acceptAnswersTheCanonicalPath()
    {
        QFETCH(QString, selected);
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);

        dialog->selectFile(path(selected));
        QCOMPARE(dialog->selectedFiles().size(), 1);
        // QFileDialog declares accept as protected, while QDialog has it public. The cast makes
        // the call possible, and virtual dispatch still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
        QTRY_VERIFY(choice->ended);
        // The expected path is made canonical too, because the temporary root may itself lie
        // behind a link on some systems.
        QCOMPARE(choice->folder,
                 std::optional<QString>(
                     QFileInfo(path(QStringLiteral("real/folder"))).canonicalFilePath()));
        QVERIFY(!choice->folder->contains(QStringLiteral("link")));
        // The dialog goes away once answered.
        QTRY_VERIFY(window.findChild<QFileDialog*>() == nullptr);
    }

    // A folder's path typed or pasted is added as a folder picked in the list is, with Enter or
    // with Choose.
    void aTypedFolderIsAnswered_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("relative"); // typed relative to the folder the dialog shows
        QTest::addColumn<bool>("withEnter");
        QTest::newRow("path, Enter") << "real/folder" << false << true;
        QTest::newRow("path, Choose") << "real/folder" << false << false;
        // The slash survives the join, so the field receives it, and the answer must still come
        // back without it.
        QTest::newRow("path ending in a slash") << "real/folder/" << false << true;
        QTest::newRow("link to the folder") << "link" << false << true;
        QTest::newRow("name in the folder shown") << "real/folder" << true << true;
    }

    void aTypedFolderIsAnswered()
    {
        QFETCH(QString, typed);
        QFETCH(bool, relative);
        QFETCH(bool, withEnter);
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);
        // The typed text real/folder has meaning only against the folder on show, so that is set
        // to the root first. The other rows type a full path and do not depend on where the dialog
        // opened.
        if (relative) {
            dialog->setDirectory(m_root.path());
        }
        typeAndChoose(dialog, relative ? typed : path(typed), withEnter);
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder,
                 std::optional<QString>(
                     QFileInfo(path(QStringLiteral("real/folder"))).canonicalFilePath()));
        QVERIFY(dialog->findChildren<QMessageBox*>().isEmpty());
    }

    // A typed path that names no folder is not taken silently: Enter keeps the dialog open and it
    // says why over itself; the folder typed next is added. (The dialog's Choose button is not
    // pressable while the field names no folder.)
    void aTypedPathThatNamesNoFolderIsSaid_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("said");
        // Quotes mark off separate names in the dialog's field, so two quoted paths with a space
        // between them are read as two selections.
        const auto quoted = [this](const QString& name) {
            return QLatin1Char('"') + path(name) + QLatin1Char('"');
        };
        QTest::newRow("nothing there")
            << path(QStringLiteral("nowhere")) << QStringLiteral("There is no folder at ");
        QTest::newRow("link to nothing")
            << path(QStringLiteral("dangling")) << QStringLiteral("There is no folder at ");
        QTest::newRow("a file") << path(QStringLiteral("real/notes.txt"))
                                << QStringLiteral(" is not a folder.");
        QTest::newRow("two folders") << quoted(QStringLiteral("real")) + QLatin1Char(' ') +
                                            quoted(QStringLiteral("real/folder"))
                                     << QStringLiteral("Choose one folder at a time.");
    }

    void aTypedPathThatNamesNoFolderIsSaid()
    {
        QFETCH(QString, typed);
        QFETCH(QString, said);
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);

        typeAndChoose(dialog, typed, true);
        QMessageBox* message = nullptr;
        // The assignment sits inside the retried condition, so each poll looks the box up again
        // and message holds the one that was finally visible.
        QTRY_VERIFY((message = dialog->findChild<QMessageBox*>()) != nullptr &&
                    message->isVisible());
        QVERIFY2(message->text().contains(said), qPrintable(message->text()));
        QCOMPARE(message->windowModality(), Qt::WindowModal);
        // The text can carry a typed path, and plain format keeps characters such as < from being
        // read as markup.
        QCOMPARE(message->textFormat(), Qt::PlainText);
        QVERIFY(dialog->isVisible());
        QVERIFY(!choice->ended);

        QTest::mouseClick(message->button(QMessageBox::Ok), Qt::LeftButton);
        QTRY_VERIFY(dialog->findChild<QMessageBox*>() == nullptr);
        QVERIFY(dialog->isVisible());
        QVERIFY(!choice->ended);
        // The keys are the chooser's again, in its path field, without a click.
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(dialog));
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
        // The refused text is still there to be corrected. It is cleared next because simulated
        // keys would otherwise be added to it.
        QCOMPARE(field->text(), typed);
        field->clear();
        // The keys go to whichever widget holds focus, not to field directly, so this works only
        // if closing the message really gave the focus back.
        QTest::keyClicks(QApplication::focusWidget(), path(QStringLiteral("real/folder")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder,
                 std::optional<QString>(
                     QFileInfo(path(QStringLiteral("real/folder"))).canonicalFilePath()));
    }

    void cancelAnswersNothing()
    {
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);
        // A valid folder is selected before the dialog is rejected, so the empty answer comes from
        // the cancel and not from a lack of selection.
        dialog->selectFile(path(QStringLiteral("real/folder")));
        dialog->reject();
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder, std::nullopt);
    }

    void aFolderRemovedMeanwhileAnswersNothing()
    {
        // Uses a folder of its own, since it is deleted below and the other tests rely on the
        // shared ones.
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("brief")));
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        auto* dialog = window.findChild<QFileDialog*>();
        QVERIFY(dialog != nullptr);
        dialog->selectFile(path(QStringLiteral("brief")));
        static_cast<QDialog*>(dialog)->accept();
        // Gone before the chooser's task reads the answer.
        QVERIFY(QDir(path(QStringLiteral("brief"))).removeRecursively());
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder, std::nullopt);
    }

    void closingTheWindowEndsTheChoice()
    {
        // Held by pointer so that it can be destroyed partway through the test. Here the chooser
        // outlives its window, the reverse of the other tests.
        auto window = std::make_unique<QWidget>();
        window->show();
        DesktopFolderChooser chooser(window.get());
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        QVERIFY(window->findChild<QFileDialog*>() != nullptr);
        // The open dialog is a child of the window and is deleted along with it, with neither
        // accept nor reject called. The waiting task must still finish.
        window.reset();
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder, std::nullopt);
    }

    void eachChoiceHasItsOwnDialog()
    {
        QWidget window;
        window.show();
        DesktopFolderChooser chooser(&window);
        auto first = std::make_shared<Choice>();
        auto second = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("First"), first);
        choose(chooser, QStringLiteral("Second"), second);
        // Both choices are open at once on one chooser. The dialogs are told apart by title below,
        // so their order in this list does not matter.
        const auto dialogs = window.findChildren<QFileDialog*>();
        QCOMPARE(dialogs.size(), 2);
        for (QFileDialog* dialog : dialogs) {
            if (dialog->windowTitle() == QStringLiteral("Second")) {
                dialog->selectFile(path(QStringLiteral("real/folder")));
                static_cast<QDialog*>(dialog)->accept();
            }
        }
        QTRY_VERIFY(second->ended);
        QVERIFY(second->folder.has_value());
        // Accepting the second dialog must leave the first waiting; state shared between the two
        // choices would show up here.
        QVERIFY(!first->ended);
        for (QFileDialog* dialog : dialogs) {
            if (dialog->windowTitle() == QStringLiteral("First")) {
                dialog->reject();
            }
        }
        QTRY_VERIFY(first->ended);
        QCOMPARE(first->folder, std::nullopt);
    }
};

// The class is defined in a source file and uses Q_OBJECT, so the moc output is included at the
// end, where the full class definition is already known.
QUORVEL_QTEST_SUITE(TestDesktopFolderChooser)
#include "test_desktop_folder_chooser.moc"
