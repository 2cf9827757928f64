/*
 * Pins the observable form of a feedback submission: category raw values and titles, error texts,
 * the three-part OS version, and the exact JSON that encoded() writes and decoded() reads back.
 * The table tests come in pairs: Qt Test runs the slot with the _data suffix first, then calls the
 * slot of the same name once per row, where QFETCH picks the columns by name. Each slot builds its
 * own values, so the slots share no state and need no order.
 */
#include "app/feedback/FeedbackError.h"
#include "app/feedback/FeedbackSubmission.h"
#include "app/tests/support/QtTestSuites.h"

#include <QTest>

namespace quorvel::feedback {

class FeedbackSubmissionTest final : public QObject
{
    Q_OBJECT

private slots:
    void namesTheCategories()
    {
        QStringList raw;
        QStringList titles;
        for (const FeedbackCategory category : allFeedbackCategories) {
            raw.append(rawValue(category));
            titles.append(title(category));
            // Round trip: the raw value has to lead back to the same category.
            QCOMPARE(feedbackCategory(rawValue(category)), category);
        }
        // Compares whole lists, so the order of allFeedbackCategories is fixed here too, and a new
        // category fails until it is added to both.
        QCOMPARE(raw, (QStringList{"general", "bug", "feature", "security"}));
        QCOMPARE(titles, (QStringList{"General feedback", "Bug report", "Feature request",
                                      "Security issue"}));
        // The lookup takes exact raw values only: a capital letter, a trailing blank or the
        // display title finds no category. QVERIFY2 prints the text that was wrongly accepted.
        for (const char* other : {"Security", "security ", "Security issue", "", "other"}) {
            QVERIFY2(!feedbackCategory(QString::fromUtf8(other)), other);
        }
    }

    void givesEachErrorItsText()
    {
        QCOMPARE(FeedbackError::rateLimited(5).description(),
                 QStringLiteral("You\u2019ve sent feedback recently. Please wait a moment and try "
                                "again. Your message is still here."));
        QCOMPARE(FeedbackError::unavailable().description(),
                 QStringLiteral("We couldn\u2019t confirm your feedback was submitted. Your "
                                "message is still here; you can try again or copy it."));
        QCOMPARE(FeedbackError::invalidResponse().description(),
                 QStringLiteral("We couldn\u2019t confirm your feedback was submitted. Your "
                                "message is still here."));
        QCOMPARE(FeedbackError::invalidInput().description(),
                 QStringLiteral("Please check the message and email address, then try again."));
        // The number passed to rateLimited takes part in equality, although the text checked above
        // does not mention it.
        QVERIFY(FeedbackError::rateLimited(5) == FeedbackError::rateLimited(5));
        QVERIFY(!(FeedbackError::rateLimited(5) == FeedbackError::rateLimited(6)));
    }

    void readsTheKernelVersion_data()
    {
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<QString>("osVersion");
        QTest::newRow("Debian") << "6.1.0-18-amd64"
                                << "6.1.0";
        QTest::newRow("patch number") << "6.5.13-arch1"
                                      << "6.5.13";
        // Missing parts become 0. Reading stops at the hyphen, so the 1 of "rc1" does not turn
        // into a patch number.
        QTest::newRow("two numbers") << "6.8-rc1"
                                     << "6.8.0";
        QTest::newRow("one number") << "7"
                                    << "7.0.0";
        QTest::newRow("four numbers") << "4.19.0.25"
                                      << "4.19.0";
        // Parts are read as numbers rather than copied as text: "06" comes out as 6 and "00" as 0.
        QTest::newRow("leading zero") << "06.01.00"
                                      << "6.1.0";
        QTest::newRow("unreadable") << "unknown"
                                    << "0.0.0";
        QTest::newRow("empty") << ""
                               << "0.0.0";
    }

    void readsTheKernelVersion()
    {
        QFETCH(QString, kernel);
        QFETCH(QString, osVersion);
        QCOMPARE(osVersionFromKernelVersion(kernel), osVersion);
    }

    void describesTheRunningApp()
    {
        const FeedbackApp app =
            FeedbackApp::running(QStringLiteral("quorvel-core"), QStringLiteral("Quorvel Core"));
        QCOMPARE(app.id, QStringLiteral("quorvel-core"));
        QCOMPARE(app.name, QStringLiteral("Quorvel Core"));
        // Version, build and kernel depend on where the test runs, so only their presence and the
        // three-part shape can be checked.
        QVERIFY(!app.version.isEmpty());
        QVERIFY(!app.build.isEmpty());
        QCOMPARE(app.osVersion.split(QLatin1Char('.')).size(), 3);
    }

    void writesTheMembersInOrder()
    {
        // replyEmail stays unset here, and the expected JSON then has no such member at all, not
        // even a null.
        FeedbackSubmission submission{
            .schemaVersion = 1,
            .submissionId = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"),
            .appId = QStringLiteral("quorvel-core"),
            .appVersion = QStringLiteral("0.1.0"),
            .appBuild = QStringLiteral("development"),
            .platform = QStringLiteral("linux"),
            .osVersion = QStringLiteral("6.1.0"),
            .category = FeedbackCategory::bug,
            .message = QStringLiteral("Tab\t\"quoted\" \\ /path \u00e9\U0001F600"),
        };
        QCOMPARE(submission.encoded(),
                 QByteArray("{\"schemaVersion\":1,\"submissionId\":\"0F8FAD5B-D9CB-469F-A165-"
                            "70867728950E\",\"appId\":\"quorvel-core\",\"appVersion\":\"0.1.0\","
                            "\"appBuild\":\"development\",\"platform\":\"linux\",\"osVersion\":"
                            "\"6.1.0\",\"category\":\"bug\",\"message\":\"Tab\\t\\\"quoted\\\" "
                            "\\\\ /path \xc3\xa9\xf0\x9f\x98\x80\"}"));

        submission.replyEmail = QStringLiteral("someone@example.org");
        const auto withAddress = submission.encoded();
        // QVERIFY leaves the slot on failure, so the dereferences below never touch an empty
        // result.
        QVERIFY(withAddress);
        QVERIFY(withAddress->endsWith(",\"replyEmail\":\"someone@example.org\"}"));
        QCOMPARE(FeedbackSubmission::decoded(*withAddress), submission);
    }

    void refusesTextsWithoutUtf8Form_data()
    {
        QTest::addColumn<QString>("text");
        // U+1F600 is the pair D83D DE00 in UTF-16. Either half alone, or the two in the wrong
        // order, has no UTF-8 form, and encoding has to fail rather than put a replacement
        // character in the text.
        QTest::newRow("high surrogate alone") << QString(QChar(0xD83D));
        QTest::newRow("high surrogate at the end") << QStringLiteral("end ") + QChar(0xD83D);
        QTest::newRow("low surrogate alone") << QStringLiteral("a") + QChar(0xDE00) + "b";
        QTest::newRow("pair reversed") << QString(QChar(0xDE00)) + QChar(0xD83D);
    }

    void refusesTextsWithoutUtf8Form()
    {
        QFETCH(QString, text);
        FeedbackSubmission message;
        message.message = text;
        QVERIFY(!message.encoded());
        // A second object, so the address is tested without the bad message beside it.
        FeedbackSubmission address;
        address.replyEmail = text;
        QVERIFY(!address.encoded());
    }

    void readsOnlyWellFormedSubmissions_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("readable");
        // Deliberately unfinished: no category and no closing brace. Each row that uses it appends
        // both, or just the brace to test a missing category.
        const QByteArray start = "{\"schemaVersion\":2,\"submissionId\":\"x\",\"appId\":\"a\","
                                 "\"appVersion\":\"1\",\"appBuild\":\"2\",\"platform\":\"p\","
                                 "\"osVersion\":\"6.1.0\",\"message\":\"m\"";
        // Version 2 is read although the encoding test writes 1: decoding does not reject a
        // different schema version.
        QTest::newRow("any schema version") << start + ",\"category\":\"feature\"}" << true;
        QTest::newRow("null address")
            << start + ",\"category\":\"bug\",\"replyEmail\":null}" << true;
        // "Bug report" is the title of the category, not its raw value "bug".
        QTest::newRow("unknown category") << start + ",\"category\":\"Bug report\"}" << false;
        QTest::newRow("no category") << start + "}" << false;
        // An optional member of the wrong type makes the whole submission unreadable instead of
        // being dropped.
        QTest::newRow("address not a text")
            << start + ",\"category\":\"bug\",\"replyEmail\":3}" << false;
        QTest::newRow("not an object") << QByteArray("[]") << false;
    }

    void readsOnlyWellFormedSubmissions()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, readable);
        QCOMPARE(FeedbackSubmission::decoded(json).has_value(), readable);
    }
};

} // namespace quorvel::feedback

// The moc output included below needs the complete class, so it stays after the definition;
// Q_OBJECT in a .cpp file relies on that include.
QUORVEL_QTEST_GUILESS_SUITE(quorvel::feedback::FeedbackSubmissionTest)
#include "test_feedback_submission.moc"
