#include "app/shell/DesktopFolderChooser.h"
#include "app/tests/support/QtTestSuites.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace quorvel::app;
using namespace quorvel::app::shell;

namespace {

// Holds the outcome of one choice once the task has ended.
struct Choice
{
    bool ended = false;
    std::optional<QString> folder;
};

QCoro::Task<void> choose(FolderChooser& chooser, QString title, std::shared_ptr<Choice> choice)
{
    std::optional<QString> folder = co_await chooser.chooseFolder(std::move(title));
    choice->folder = std::move(folder);
    choice->ended = true;
}

} // namespace

class TestDesktopFolderChooser final : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;

    QString path(const QString& name) const { return m_root.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("real/folder")));
        QVERIFY(QFile::link(path(QStringLiteral("real/folder")), path(QStringLiteral("link"))));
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
        QTimer::singleShot(0, this, [&timerFired] { timerFired = true; });
        QTRY_VERIFY(timerFired);

        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select a writable Quorvel folder"));
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
        QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
        QVERIFY(!dialog->testOption(QFileDialog::ReadOnly));

        dialog->reject();
        QTRY_VERIFY(choice->ended);
    }

    void acceptAnswersTheCanonicalPath_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::newRow("folder") << "real/folder";
        QTest::newRow("link to the folder") << "link";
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
        static_cast<QDialog*>(dialog)->accept();
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder,
                 std::optional<QString>(
                     QFileInfo(path(QStringLiteral("real/folder"))).canonicalFilePath()));
        QVERIFY(!choice->folder->contains(QStringLiteral("link")));
        // The dialog goes away once answered.
        QTRY_VERIFY(window.findChild<QFileDialog*>() == nullptr);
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
        dialog->selectFile(path(QStringLiteral("real/folder")));
        dialog->reject();
        QTRY_VERIFY(choice->ended);
        QCOMPARE(choice->folder, std::nullopt);
    }

    void aFolderRemovedMeanwhileAnswersNothing()
    {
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
        auto window = std::make_unique<QWidget>();
        window->show();
        DesktopFolderChooser chooser(window.get());
        auto choice = std::make_shared<Choice>();
        choose(chooser, QStringLiteral("Select a read-only source folder"), choice);
        QVERIFY(window->findChild<QFileDialog*>() != nullptr);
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

QUORVEL_QTEST_SUITE(TestDesktopFolderChooser)
#include "test_desktop_folder_chooser.moc"
