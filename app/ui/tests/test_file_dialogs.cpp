// The file dialogs seam: the desktop dialogs opened without blocking, answers only to living
// contexts, and atomic writes.

#include "app/ui/FileDialogs.h"

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/ScriptedFileDialogs.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace quorvel::app::ui;

namespace {

// The "<unreadable>" marker keeps a file that could not be opened apart from an empty one, so a
// comparison fails with a telling value instead of matching empty bytes.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Searches the window's descendants, so it finds a dialog only when the dialog is parented to that
// window. Hidden dialogs are skipped because one that has finished can remain a child for a while.
// Returns null when none is visible, which lets a test poll it until a dialog appears.
QFileDialog* openDialog(QWidget& window)
{
    QFileDialog* found = nullptr;
    for (QFileDialog* dialog : window.findChildren<QFileDialog*>()) {
        if (dialog->isVisible()) {
            found = dialog;
        }
    }
    return found;
}

} // namespace

// Works on the real dialog widgets, found under their parent window and then accepted or rejected
// in code, so no user input is needed. The last test puts the scripted dialogs through the same
// calls and expects the same answer rules.
class FileDialogsTest final : public QObject
{
    Q_OBJECT

private slots:
    void atomicWriteReplacesWholeOrFails()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("export.json"));
        // An empty optional means the write succeeded; a value means it failed. The second write
        // has a different length, so leftover bytes of the first would show up in the comparison.
        QCOMPARE(writeFileAtomically(path, "first"), std::nullopt);
        QCOMPARE(writeFileAtomically(path, "second, longer"), std::nullopt);
        QCOMPARE(contents(path), QByteArray("second, longer"));
        // The folder "missing" does not exist, so the call has to report a failure, which makes
        // the optional true here.
        QVERIFY(writeFileAtomically(folder.filePath(QStringLiteral("missing/x.json")), "x"));
        // No temporary file is left behind.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"export.json"});
    }

    void openAnswersWithTheChosenFileWithoutBlocking()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("key.pem"));
        // The file has to exist before the dialog is accepted, because ExistingFile mode does not
        // accept a name that is not there.
        QVERIFY(!writeFileAtomically(path, "pem"));
        QWidget window;
        window.show();
        DesktopFileDialogs dialogs;
        QObject context;
        // The two layers tell three states apart: outer empty is no answer yet, outer set with
        // inner empty is a cancelled dialog, and both set is a chosen path.
        std::optional<std::optional<QString>> answer;
        dialogs.openFile(&window, {QStringLiteral("Choose a key"), {"Keys (*.pem)"}}, &context,
                         [&](std::optional<QString> chosen) { answer = chosen; });
        // A visible dialog together with a still empty answer shows that openFile returned while
        // the dialog was open.
        QFileDialog* dialog = openDialog(window);
        QVERIFY(dialog);
        QVERIFY(!answer);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFile);
        QCOMPARE(dialog->nameFilters(), QStringList{"Keys (*.pem)"});
        dialog->setDirectory(folder.path());
        dialog->selectFile(path);
        // QFileDialog declares accept() protected while QDialog has it public. The cast makes the
        // call legal, and virtual dispatch still runs the file dialog's own version.
        static_cast<QDialog*>(dialog)->accept();
        QVERIFY(answer);
        QCOMPARE(*answer, std::optional<QString>(path));

        // Cleared so that the first dialog's answer cannot satisfy the checks on the second.
        answer.reset();
        dialogs.openFile(&window, {QStringLiteral("Choose"), {}}, &context,
                         [&](std::optional<QString> chosen) { answer = chosen; });
        QTRY_VERIFY(openDialog(window));
        openDialog(window)->reject();
        // Rejecting must still call back, with the inner optional empty; silence would leave the
        // caller waiting.
        QVERIFY(answer);
        QCOMPARE(*answer, std::nullopt);
    }

    void saveWritesTheBytesAndAnswersOnlyALivingContext()
    {
        QTemporaryDir folder;
        QWidget window;
        window.show();
        DesktopFileDialogs dialogs;
        // Held by a pointer so the test can destroy it while a dialog is still open.
        auto context = std::make_unique<QObject>();
        std::optional<SaveOutcome> outcome;
        dialogs.saveFile(&window, {QStringLiteral("Export"), QStringLiteral("config.json"), {}},
                         "{\"a\":1}", context.get(), [&](SaveOutcome result) { outcome = result; });
        QFileDialog* dialog = openDialog(window);
        QVERIFY(dialog);
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        const QString path = folder.filePath(QStringLiteral("config.json"));
        dialog->setDirectory(folder.path());
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();
        // The outcome is checked straight after accept() with no event loop in between, so both
        // the write and the callback have to happen inside that call.
        QVERIFY(outcome);
        QCOMPARE(outcome->status, SaveOutcome::Status::saved);
        QCOMPARE(outcome->path, path);
        QCOMPARE(contents(path), QByteArray("{\"a\":1}"));

        // The owner chose a place: the file is written even when the asking view is gone.
        outcome.reset();
        const QString second = folder.filePath(QStringLiteral("second.json"));
        dialogs.saveFile(&window, {QStringLiteral("Export"), QStringLiteral("second.json"), {}},
                         "2", context.get(), [&](SaveOutcome result) { outcome = result; });
        QTRY_VERIFY(openDialog(window));
        dialog = openDialog(window);
        // The context has to die after the dialog is open and before it is accepted. The dialog
        // belongs to the window, so it outlives the context and can still be accepted.
        context.reset();
        dialog->setDirectory(folder.path());
        dialog->selectFile(second);
        static_cast<QDialog*>(dialog)->accept();
        QVERIFY(!outcome);
        QCOMPARE(contents(second), QByteArray("2"));
    }

    void theScriptedDialogsAnswerLaterAsTheDesktopDoes()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("out.json"));
        quorvel::app::ui::testing::ScriptedFileDialogs dialogs;
        // The answers are used in order, one for each save: the first save gets the path, the
        // second is cancelled.
        dialogs.saveAnswers = {path, std::nullopt};
        auto context = std::make_unique<QObject>();
        std::vector<SaveOutcome> outcomes;
        dialogs.saveFile(nullptr, {QStringLiteral("Export"), QStringLiteral("out.json"), {}}, "1",
                         context.get(), [&](SaveOutcome outcome) { outcomes.push_back(outcome); });
        // An answer given inside saveFile would fail here; the next line runs the event loop until
        // it arrives.
        QVERIFY(outcomes.empty());
        QTRY_COMPARE(outcomes.size(), std::size_t(1));
        QCOMPARE(outcomes[0].status, SaveOutcome::Status::saved);
        QCOMPARE(contents(path), QByteArray("1"));

        dialogs.saveFile(nullptr, {}, "2", context.get(),
                         [&](SaveOutcome outcome) { outcomes.push_back(outcome); });
        QTRY_COMPARE(outcomes.size(), std::size_t(2));
        QCOMPARE(outcomes[1].status, SaveOutcome::Status::cancelled);

        std::optional<std::optional<QString>> opened;
        dialogs.openAnswers = {path};
        dialogs.openFile(nullptr, {}, context.get(),
                         [&](std::optional<QString> chosen) { opened = chosen; });
        // Destroyed before the event loop gets a turn, so the pending answer has no living
        // receiver. The events must then be run, or the check for no answer would pass without
        // testing anything.
        context.reset();
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(!opened);
        QCOMPARE(dialogs.openRequests.size(), std::size_t(1));
        // The bytes of the cancelled save are recorded too, so this list shows what was asked for,
        // not what reached the disk.
        QCOMPARE(dialogs.savedBytes, (std::vector<QByteArray>{"1", "2"}));
    }
};

QUORVEL_QTEST_SUITE(FileDialogsTest)
#include "test_file_dialogs.moc"
