/*
 * Drives the feedback sheet through simulated keys, clicks and direct widget calls, then checks
 * both the widgets and the model behind them. Before a test runs, a fresh model is wired to a
 * scripted submitter and a clock that the test moves by hand, so sending, failing and waiting
 * happen on cue. Input goes from the sheet to the model, from there to the submitter, and the
 * outcome comes back as status text, button labels and visibility. The model belongs to the
 * fixture and outlives the sheets, which is what lets tests close one sheet and look for the draft
 * or the remaining wait in the next.
 */
#include "app/feedback/FeedbackClient.h"
#include "app/feedback/FeedbackModel.h"
#include "app/feedback/FeedbackSheet.h"
#include "app/feedback/tests/support/ScriptedSubmitter.h"
#include "app/platform/tests/support/RecordingPlatformServices.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/Theme.h"
#include "app/ui/tests/support/Questions.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace quorvel::feedback {

namespace {

using app::platform::PlatformServices;
using app::platform::testing::RecordingPlatformServices;
using testing::FixedClock;
using testing::ScriptedSubmitter;

// Strips the mnemonic marker so that labels compare as the user reads them: "&Send feedback" gives
// "Send feedback". It removes ampersands wherever they stand, so a label with a literal one would
// lose it too.
QString shown(const QAbstractButton* button)
{
    return button->text().remove(QLatin1Char('&'));
}

// Reads the colour from the widget's own palette, so it sees a colour set through the palette
// without rendering anything.
QColor textColor(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

// The expected red is worked out from the application's palette for this kind of widget, not from
// the widget's own palette, which may already carry the red being tested for.
bool isRed(const QWidget* widget)
{
    return textColor(widget) ==
           app::ui::semanticColor(app::ui::SemanticColor::red, QApplication::palette(widget));
}

} // namespace

// Qt Test finds the tests by looking up the private slots, so helpers must stay out of that
// section or they would be run as tests. A failed QVERIFY or QCOMPARE returns from the function it
// stands in, and the remaining checks of that test are skipped.
class FeedbackSheetTest final : public QObject
{
    Q_OBJECT

private:
    // The model reads time through a function taken from this object, so adding to its now value
    // moves the model's time. It must outlive the model's use of that function.
    FixedClock m_clock;
    // Shared with the model, so a test can set the result or hold it back after the model has been
    // built, as long as it does so before sending.
    std::shared_ptr<ScriptedSubmitter> m_submitter;
    std::shared_ptr<RecordingPlatformServices> m_platform;
    // Sheets get a bare pointer to this model. A test that replaces it has to do so before opening
    // a sheet.
    std::unique_ptr<FeedbackModel> m_model;

    // Starts a new presentation on the model before the sheet is built, then shows the sheet.
    // Calling it twice in one test gives two sheets over the same model, which is how reopening is
    // tested. The 5 ms tick keeps countdown tests fast: after the clock is moved, the label
    // catches up almost at once. The caller owns the sheet.
    std::unique_ptr<FeedbackSheet> openSheet()
    {
        m_model->beginPresentation();
        auto sheet = std::make_unique<FeedbackSheet>(FeedbackSheet::Options{
            .model = m_model.get(), .platform = m_platform, .tickInterval = 5ms});
        sheet->show();
        return sheet;
    }

    // Sends real key events, so the text passes through the editor as it would for a user, and is
    // added at the cursor instead of replacing the draft.
    static void type(FeedbackSheet& sheet, const QString& text)
    {
        sheet.messageEditor()->setFocus();
        QTest::keyClicks(sheet.messageEditor(), text);
    }

private slots:
    // Qt Test calls this before each test function and each data row, so no draft, error or wait
    // carries over. The clock is reset before the model takes its function.
    void init()
    {
        m_clock = FixedClock();
        m_submitter = std::make_shared<ScriptedSubmitter>();
        m_platform = std::make_shared<RecordingPlatformServices>();
        m_model =
            std::make_unique<FeedbackModel>(FeedbackApp{.id = QStringLiteral("quorvel-core"),
                                                        .name = QStringLiteral("Quorvel Core"),
                                                        .version = QStringLiteral("0.1.0"),
                                                        .build = QStringLiteral("412"),
                                                        .osVersion = QStringLiteral("6.1.0")},
                                            m_submitter, m_clock.function());
    }

    void opensWithTheFocusInTheMessage()
    {
        auto sheet = openSheet();
        // A widget has focus only while its window is active, and activation arrives later through
        // the window system, so the focus check has to wait for it.
        QVERIFY(QTest::qWaitForWindowActive(sheet.get()));
        QVERIFY(sheet->messageEditor()->hasFocus());
        QCOMPARE(sheet->messageEditor()->accessibleName(), QStringLiteral("Feedback message"));
        // The name, version, build and system version come from the values given in init(); the id
        // does not appear.
        QCOMPARE(sheet->disclosure()->text(),
                 QStringLiteral("Includes Quorvel Core 0.1.0 (412) and Linux 6.1.0. No logs or "
                                "files are attached. Your message and optional email are sent "
                                "to the Quorvel team."));
        QCOMPARE(sheet->width(), 560);
    }

    // The default build has no feedback service: the sheet says so and offers no sending.
    void aBuildWithoutAServiceOffersNoSending()
    {
        // Replaces the scripted model with one over a real client that has default options. This
        // happens before openSheet(), so no sheet still points at the old model.
        m_model = std::make_unique<FeedbackModel>(
            FeedbackApp{.id = QStringLiteral("quorvel-core"),
                        .name = QStringLiteral("Quorvel Core"),
                        .version = QStringLiteral("0.1.0"),
                        .build = QStringLiteral("412"),
                        .osVersion = QStringLiteral("6.1.0")},
            std::make_shared<FeedbackClient>(FeedbackClient::Options{}), m_clock.function());
        auto sheet = openSheet();
        QVERIFY(sheet->statusLine()->isVisible());
        QCOMPARE(sheet->statusLine()->text(),
                 QStringLiteral("Feedback is not set up in this build, so it cannot be sent."));
        QVERIFY(!sheet->sendButton()->isVisible());
        // With real text in the draft, the missing send button can't be put down to an empty
        // message. Copying stays on offer, so the text can still be taken elsewhere.
        type(*sheet, QStringLiteral("The audit log is great."));
        QVERIFY(!m_model->canSubmit());
        QVERIFY(!sheet->sendButton()->isVisible());
        QVERIFY(sheet->copyButton()->isVisible());
        // Calls the model directly, since there is no visible button to click. The call must
        // change nothing: no sending state, no error, and the draft and the status text stay as
        // they were.
        m_model->submit();
        QVERIFY(!m_model->isSending());
        QCOMPARE(m_model->errorMessage(), std::optional<QString>());
        QCOMPARE(m_model->message(), QStringLiteral("The audit log is great."));
        QCOMPARE(sheet->statusLine()->text(),
                 QStringLiteral("Feedback is not set up in this build, so it cannot be sent."));
    }

    void startsQuietWithAnEmptyMessage()
    {
        auto sheet = openSheet();
        QVERIFY(sheet->form()->isVisible());
        QVERIFY(!sheet->thanks()->isVisible());
        QVERIFY(!sheet->statusLine()->isVisible());
        QVERIFY(!sheet->copyButton()->isVisible());
        QVERIFY(!sheet->discardButton()->isVisible());
        QVERIFY(!sheet->sendButton()->isEnabled());
        QCOMPARE(shown(sheet->sendButton()), QStringLiteral("Send feedback"));
        QCOMPARE(sheet->counter()->text(), QStringLiteral("0 / 4,000"));
        QVERIFY(!sheet->securityNotice()->isVisible());
    }

    // Blanks count as a draft but not as a message. Three spaces reach the model untrimmed and
    // bring up copy and discard, while sending stays disabled with a reason given. An empty editor
    // shows none of this.
    void explainsADraftOfBlanks()
    {
        auto sheet = openSheet();
        type(*sheet, QStringLiteral("   "));
        QCOMPARE(m_model->message(), QStringLiteral("   "));
        QVERIFY(sheet->statusLine()->isVisible());
        QCOMPARE(sheet->statusLine()->text(), QStringLiteral("Write a message to send feedback."));
        QVERIFY(sheet->copyButton()->isVisible());
        QVERIFY(sheet->discardButton()->isVisible());
        QCOMPARE(shown(sheet->discardButton()), QStringLiteral("Discard\u2026"));
        QVERIFY(!sheet->sendButton()->isEnabled());
    }

    // Qt Test pairs this with countsToTheLimit() by the _data suffix. The rows sit on both sides
    // of the limit: 4000 letters may be sent, 4001 may not.
    void countsToTheLimit_data()
    {
        QTest::addColumn<int>("letters");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<bool>("over");
        QTest::newRow("120") << 120 << QStringLiteral("120 / 4,000") << false;
        QTest::newRow("4,000") << 4000 << QStringLiteral("4000 / 4,000") << false;
        QTest::newRow("4,001") << 4001 << QStringLiteral("4001 / 4,000") << true;
    }

    void countsToTheLimit()
    {
        QFETCH(int, letters);
        QFETCH(QString, counter);
        QFETCH(bool, over);
        auto sheet = openSheet();
        // Fills in all but one letter, as typing thousands of keys would be slow. For 4001 the
        // editor starts at 4000, still within the limit, so the colour saved next is the normal
        // one. The keys then go to 4001, back to 4000 and to 4001 again, crossing the limit twice.
        sheet->messageEditor()->setPlainText(QString(letters - 1, QLatin1Char('a')));
        const QColor before = textColor(sheet->counter());
        // Every keystroke redraws the counter; its colour must not drift as it does.
        QTest::keyClick(sheet->messageEditor(), Qt::Key_A);
        QTest::keyClick(sheet->messageEditor(), Qt::Key_Backspace);
        QTest::keyClick(sheet->messageEditor(), Qt::Key_A);
        QCOMPARE(sheet->counter()->text(), counter);
        if (letters <= 4000) {
            QCOMPARE(textColor(sheet->counter()), before);
        }
        QCOMPARE(isRed(sheet->counter()), over);
        QCOMPARE(sheet->sendButton()->isEnabled(), !over);
        QCOMPARE(sheet->statusLine()->isVisible(), over);
        if (over) {
            QCOMPARE(sheet->statusLine()->text(),
                     QStringLiteral("Please keep your message to 4,000 characters."));
        }
    }

    void showsTheSecurityNoticeOnlyForSecurity()
    {
        auto sheet = openSheet();
        QStringList titles;
        for (int i = 0; i < sheet->categoryPicker()->count(); ++i) {
            titles.append(sheet->categoryPicker()->itemText(i));
        }
        // Checks the order of the entries as well as their wording, because this test and others
        // pick categories by index: 1 is the bug report, 2 the feature request, 3 the security
        // issue.
        QCOMPARE(titles, (QStringList{"General feedback", "Bug report", "Feature request",
                                      "Security issue"}));
        sheet->categoryPicker()->setCurrentIndex(3);
        QCOMPARE(m_model->category(), FeedbackCategory::security);
        QVERIFY(sheet->securityNotice()->isVisible());
        QCOMPARE(sheet->securityNotice()->text(),
                 QStringLiteral("Security reports are sent privately to the Quorvel team."));
        sheet->categoryPicker()->setCurrentIndex(1);
        QCOMPARE(m_model->category(), FeedbackCategory::bug);
        QVERIFY(!sheet->securityNotice()->isVisible());
    }

    void holdsStillWhileSending()
    {
        // Must be set before the click. The submitter then keeps its answer until release(),
        // leaving the sheet in the sending state for as long as the checks need.
        m_submitter->holds = true;
        auto sheet = openSheet();
        type(*sheet, QStringLiteral("It works"));
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(m_model->isSending());
        QVERIFY(sheet->sendingIndicator()->isVisible());
        QCOMPARE(sheet->sendButton()->text(), QString());
        QVERIFY(!sheet->messageEditor()->isEnabled());
        QVERIFY(!sheet->closeButton()->isEnabled());
        QVERIFY(!sheet->sendButton()->isEnabled());

        // Escape, close() and reject() are separate ways to dismiss a dialog, and each must be
        // refused while a submission is under way. The count afterwards shows that none of them
        // sent the message again.
        QTest::keyClick(sheet.get(), Qt::Key_Escape);
        QVERIFY(sheet->isVisible());
        sheet->close();
        QVERIFY(sheet->isVisible());
        sheet->reject();
        QVERIFY(sheet->isVisible());
        QCOMPARE(m_submitter->submissions.size(), std::size_t{1});

        // The checks that follow don't wait, so the sheet must have switched to its thanks by the
        // time this returns.
        m_submitter->release();
        QVERIFY(!sheet->sendingIndicator()->isVisible());
        QVERIFY(sheet->thanks()->isVisible());
        QVERIFY(sheet->doneButton()->isEnabled());
    }

    void countsDownAfterARateLimit()
    {
        m_submitter->result = FeedbackSubmitResult::failed(FeedbackError::rateLimited(60));
        auto sheet = openSheet();
        type(*sheet, QStringLiteral("Again"));
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);

        QVERIFY(sheet->statusLine()->isVisible());
        QCOMPARE(sheet->statusLine()->text(), FeedbackError::rateLimited(60).description());
        QVERIFY(isRed(sheet->statusLine()));
        QVERIFY(sheet->statusLine()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(shown(sheet->sendButton()), QStringLiteral("Wait 60s"));
        QVERIFY(!sheet->sendButton()->isEnabled());
        // Only the sheet's own tick moves the label on.
        m_clock.now += 1s;
        QTRY_COMPARE(shown(sheet->sendButton()), QStringLiteral("Wait 59s"));
        m_clock.now += 58s;
        QTRY_COMPARE(shown(sheet->sendButton()), QStringLiteral("Wait 1s"));
        m_clock.now += 1s;
        QTRY_COMPARE(shown(sheet->sendButton()), QStringLiteral("Send feedback"));
        QVERIFY(sheet->sendButton()->isEnabled());
        QCOMPARE(m_model->message(), QStringLiteral("Again"));
    }

    void keepsTheDraftAcrossClosing()
    {
        m_submitter->result = FeedbackSubmitResult::failed(FeedbackError::invalidInput());
        {
            auto sheet = openSheet();
            type(*sheet, QStringLiteral(" Draft "));
            QTest::keyClicks(sheet->replyField(), QStringLiteral("someone@example.org"));
            sheet->categoryPicker()->setCurrentIndex(2);
            QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
            QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
            QVERIFY(!sheet->isVisible());
        }
        auto sheet = openSheet();
        QCOMPARE(sheet->messageEditor()->toPlainText(), QStringLiteral(" Draft "));
        QCOMPARE(sheet->replyField()->text(), QStringLiteral("someone@example.org"));
        QCOMPARE(sheet->categoryPicker()->currentText(), QStringLiteral("Feature request"));
        QCOMPARE(sheet->statusLine()->text(), FeedbackError::invalidInput().description());
        QVERIFY(sheet->statusLine()->isVisible());
    }

    void discardsOnlyWhenConfirmed()
    {
        m_submitter->result = FeedbackSubmitResult::failed(FeedbackError::unavailable());
        auto sheet = openSheet();
        type(*sheet, QStringLiteral("Draft"));
        sheet->categoryPicker()->setCurrentIndex(1);
        QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
        QVERIFY(m_model->errorMessage());

        QTest::mouseClick(sheet->discardButton(), Qt::LeftButton);
        QVERIFY(sheet->discardQuestion());
        QCOMPARE(sheet->discardQuestion()->text(), QStringLiteral("Discard this feedback?"));
        QCOMPARE(sheet->discardQuestion()->informativeText(),
                 QStringLiteral("Your message and email address will be cleared."));
        // Cancelling must leave the message, category and error alone. The question may go away
        // only once events are processed, hence the waiting check.
        sheet->discardQuestion()->button(QMessageBox::Cancel)->click();
        QTRY_VERIFY(!sheet->discardQuestion());
        QVERIFY(sheet->isVisible());
        QCOMPARE(m_model->message(), QStringLiteral("Draft"));
        QCOMPARE(m_model->category(), FeedbackCategory::bug);
        QVERIFY(m_model->errorMessage());

        QTest::mouseClick(sheet->discardButton(), Qt::LeftButton);
        // A guarded pointer, because the question box can be deleted once it is answered; a plain
        // pointer would then dangle.
        QPointer<QMessageBox> question = sheet->discardQuestion();
        QAbstractButton* discard = quorvel::app::ui::testing::goAheadButton(question);
        QVERIFY(discard);
        QCOMPARE(discard->text(), QStringLiteral("Discard"));
        QVERIFY(quorvel::app::ui::testing::answer(question, true));
        // Confirming closes the sheet and resets the model. The sheet object is still alive, so
        // its widgets can be checked for the cleared draft too.
        QVERIFY(!sheet->isVisible());
        QCOMPARE(m_model->message(), QString());
        QCOMPARE(m_model->category(), FeedbackCategory::general);
        QCOMPARE(m_model->errorMessage(), std::nullopt);
        QCOMPARE(sheet->messageEditor()->toPlainText(), QString());
        QCOMPARE(sheet->categoryPicker()->currentText(), QStringLiteral("General feedback"));
    }

    void copiesTheMessageAsTyped()
    {
        auto sheet = openSheet();
        // Leading blanks and the trailing newline would show up any trimming on the way to the
        // clipboard.
        sheet->messageEditor()->setPlainText(QStringLiteral("  spaced out \n"));
        QTest::mouseClick(sheet->copyButton(), Qt::LeftButton);
        QCOMPARE(m_platform->clipboardWrites.size(), std::size_t{1});
        QCOMPARE(m_platform->clipboardWrites[0].text, QStringLiteral("  spaced out \n"));
        QCOMPARE(m_platform->clipboardWrites[0].content,
                 PlatformServices::ClipboardContent::plainText);
    }

    void thanksThenCountsDownTheRestOfTheWait()
    {
        auto sheet = openSheet();
        type(*sheet, QStringLiteral("Lovely"));
        // Return in the reply field sends the form, and a second Return, once the thanks are
        // showing, closes the sheet as accepted.
        QTest::keyClick(sheet->replyField(), Qt::Key_Return);
        QVERIFY(sheet->thanks()->isVisible());
        QVERIFY(!sheet->form()->isVisible());
        QCOMPARE(sheet->thanksText()->text(),
                 QStringLiteral("Thanks for helping us improve Quorvel Core."));
        QTest::keyClick(sheet.get(), Qt::Key_Return);
        QVERIFY(!sheet->isVisible());
        QCOMPARE(sheet->result(), int(QDialog::Accepted));

        // A successful send starts a 30 second wait that closing the sheet does not end: 5 seconds
        // later, 25 remain. Typing new text first shows that the wait, not an empty message, is
        // what keeps the button disabled.
        m_clock.now += 5s;
        auto again = openSheet();
        QVERIFY(again->form()->isVisible());
        QCOMPARE(again->messageEditor()->toPlainText(), QString());
        type(*again, QStringLiteral("More"));
        QCOMPARE(shown(again->sendButton()), QStringLiteral("Wait 25s"));
        QVERIFY(!again->sendButton()->isEnabled());
    }
};

} // namespace quorvel::feedback

// The test class uses Q_OBJECT inside a .cpp file, so the moc file has to be included after it;
// without that the class's meta-object would be undefined at link time.
QUORVEL_QTEST_SUITE(quorvel::feedback::FeedbackSheetTest)
#include "test_feedback_sheet.moc"
