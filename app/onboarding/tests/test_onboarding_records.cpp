// The onboarding records: capturing a picker choice, the wire form of a selection, the stored
// progress record's JSON form, the decoding of the core's setup results and the error texts.

#include "app/onboarding/OnboardingRecords.h"

#include <boost/json.hpp>

#include "app/model/AppModel.h"
#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "core_client/decoding/Decoder.h"
#include "foundation/Json.h"

#include <QTest>

using namespace quorvel::app;
using quorvel::app::onboarding::OnboardingProgress;
using quorvel::app::onboarding::ReadOnlySetupResult;
using quorvel::app::onboarding::ReadOnlySetupSource;
using quorvel::app::onboarding::SetupError;
using quorvel::app::onboarding::SetupSourceSelection;
using quorvel::app::testing::ActionHarness;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::JSONValue;

// The macro specialises a Qt template, so it has to stand at global scope, before the optional is
// used as a column type in the test data below.
Q_DECLARE_METATYPE(std::optional<SetupSourceSelection>)

namespace {

// Encodes with sorted keys, so two values with the same members give the same text whatever order
// they were built in. A value that cannot be encoded becomes a marker text, which shows up
// readably in a failed comparison instead of dereferencing an empty result.
QString compact(const JSONValue& value)
{
    quorvel::foundation::JsonWriteOptions options;
    options.sortedKeys = true;
    auto text = value.encode(options);
    return text ? QString::fromStdString(*text) : QStringLiteral("<unencodable>");
}

// Sends a literal through the same decoding and encoding as the tested value, so line breaks,
// spaces and key order in the raw strings do not count. The literal must be valid JSON, because
// the decoded value is dereferenced at once.
QString sortedText(const char* json)
{
    return compact(*JSONValue::decode(json));
}

// Text that does not parse and JSON that is no valid record both come back as nullopt. The rows of
// storedProgressDecodes are all well-formed JSON, so a refusal there comes from
// OnboardingProgress::fromJson.
std::optional<OnboardingProgress> decodeProgress(const char* json)
{
    auto parsed = quorvel::foundation::parseJson(json);
    if (!parsed) {
        return std::nullopt;
    }
    return OnboardingProgress::fromJson(*parsed);
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// ending in _data, once per row. The class lives in a .cpp file, so the moc include at the end is
// needed for Q_OBJECT to link.
class OnboardingRecordsTest final : public QObject
{
    Q_OBJECT

private slots:
    void captureReadsTheChoiceAgainstTheState_data()
    {
        QTest::addColumn<bool>("withState");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<std::optional<SetupSourceSelection>>("expected");

        // The sample has no id, revision or path, so capturing it gives the same value with and
        // without a state.
        const SetupSourceSelection sample{"sample", std::nullopt, "Sample folder", std::nullopt,
                                          std::nullopt};
        // "shared" is both a connector and a folder: the prefix keeps them apart.
        const SetupSourceSelection connector{"connector", "shared", "Shared connector",
                                             "2026-01-01T00:00:00Z", std::nullopt};
        // A root keeps its path as well, and its fourth field is a date just like the connector's.
        // The fixture below sets neither path nor date, so both expected values are the ones
        // StateFixture fills in.
        const SetupSourceSelection root{"root", "shared", "Shared folder", "2026-01-01T00:00:00Z",
                                        "/srv/shared"};
        QTest::newRow("sample without state") << false << "sample" << std::optional(sample);
        QTest::newRow("sample with state") << true << "sample" << std::optional(sample);
        QTest::newRow("connector") << true << "connector:shared" << std::optional(connector);
        QTest::newRow("root") << true << "root:shared" << std::optional(root);
        QTest::newRow("unknown connector")
            << true << "connector:gone" << std::optional<SetupSourceSelection>();
        QTest::newRow("unknown root")
            << true << "root:gone" << std::optional<SetupSourceSelection>();
        // The same choice succeeds above with a state; here there is no connector list to find the
        // id in, so nothing is captured.
        QTest::newRow("connector without state")
            << false << "connector:shared" << std::optional<SetupSourceSelection>();
        QTest::newRow("prefix is case-sensitive")
            << true << "Connector:shared" << std::optional<SetupSourceSelection>();
        // The id exists in both lists, but without a prefix the choice names neither of them.
        QTest::newRow("bare id") << true << "shared" << std::optional<SetupSourceSelection>();
    }

    void captureReadsTheChoiceAgainstTheState()
    {
        QFETCH(bool, withState);
        QFETCH(QString, choice);
        QFETCH(std::optional<SetupSourceSelection>, expected);
        // Until installState runs the model has no state at all, which is what the rows with
        // withState false rely on.
        ActionHarness harness;
        if (withState) {
            StateFixture fixture;
            // Connector and root share one id but differ in name, so a lookup in the wrong list
            // would give the wrong selection instead of none.
            fixture.connectors = {{"shared",
                                   std::nullopt,
                                   "native",
                                   "linear-graphql",
                                   {},
                                   std::string("Shared connector")}};
            fixture.roots = {{"shared", "read", std::string("Shared folder")}};
            harness.stateJSON = fixture.json();
            harness.installState();
        }
        QCOMPARE(SetupSourceSelection::capture(choice, *harness.model), expected);
    }

    void paramsGiveTheWireForm_data()
    {
        // The display name takes no part in the wire form: no expected object below contains it.
        QTest::addColumn<SetupSourceSelection>("selection");
        QTest::addColumn<QString>("expected");
        // The path is filled in on purpose to show that a connector leaves it out. The fourth
        // field, "rev", goes out as expectedUpdatedAt.
        QTest::newRow("connector")
            << SetupSourceSelection{"connector", "c1", "C", "rev", "/ignored"}
            << sortedText(R"({"kind":"connector","id":"c1",
                                                    "expectedUpdatedAt":"rev"})");
        // Missing optionals are sent as empty strings; the keys themselves stay.
        QTest::newRow("connector without id or revision")
            << SetupSourceSelection{"connector", std::nullopt, "C", std::nullopt, std::nullopt}
            << sortedText(R"({"kind":"connector","id":"","expectedUpdatedAt":""})");
        // For a root the same fourth field goes out under another key, expectedCreatedAt, and the
        // path is sent along.
        QTest::newRow("root") << SetupSourceSelection{"root", "r1", "R", "created", "/srv/r1"}
                              << sortedText(R"({"kind":"root","id":"r1","expectedPath":"/srv/r1",
                                               "expectedCreatedAt":"created"})");
        QTest::newRow("root without anything")
            << SetupSourceSelection{"root", std::nullopt, "R", std::nullopt, std::nullopt}
            << sortedText(R"({"kind":"root","id":"","expectedPath":"","expectedCreatedAt":""})");
        QTest::newRow("sample") << SetupSourceSelection{"sample", std::nullopt, "Sample folder",
                                                        std::nullopt, std::nullopt}
                                << sortedText(R"({"kind":"sample"})");
        // A kind that is neither connector nor root falls back to the sample form, and its id,
        // revision and path are dropped.
        QTest::newRow("other kind with fields")
            << SetupSourceSelection{"calendar", "x", "X", "rev", "/p"}
            << sortedText(R"({"kind":"sample"})");
    }

    void paramsGiveTheWireForm()
    {
        QFETCH(SetupSourceSelection, selection);
        QFETCH(QString, expected);
        QCOMPARE(compact(selection.params()), expected);
    }

    void freshProgressHasTheStartingValues()
    {
        // 978307200 is the Unix time of 2001-01-01 00:00 UTC. The clock stands 1500001
        // microseconds after it, and since startedAt counts seconds from that moment, the expected
        // value is 1.500001.
        const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(978307200)) +
                         std::chrono::microseconds(1500001);
        const auto progress = OnboardingProgress::fresh(now);
        QCOMPARE(progress.step, 0);
        QCOMPARE(progress.app, std::string("My agent"));
        QCOMPARE(progress.choice, std::string("sample"));
        QVERIFY(progress.profileID.starts_with("setup-"));
        // Six characters are cut off, the length of "setup-". The 36 left are 32 hex digits and
        // four hyphens, so a UUID written with braces would fail the size check.
        const QString uuid = QString::fromStdString(progress.profileID.substr(6));
        QCOMPARE(uuid.size(), 36);
        QCOMPARE(uuid, uuid.toLower());
        QVERIFY(!QUuid::fromString(uuid).isNull());
        QCOMPARE(progress.startedAt, 1.500001);
        QVERIFY(!progress.credentialID && !progress.review && !progress.source &&
                !progress.completedAt);
        // The same instant is passed again, so the difference has to come from the UUID and not
        // from the time.
        QVERIFY(OnboardingProgress::fresh(now).profileID != progress.profileID);
    }

    void progressRoundTripsExactly_data()
    {
        QTest::addColumn<OnboardingProgress>("progress");
        OnboardingProgress bare;
        bare.profileID = "setup-a";
        // The fraction is finer than a millisecond, so a date that was rounded or written as text
        // with three decimals would not compare equal after reading.
        bare.startedAt = 787654321.123456789;
        QTest::newRow("absent optionals") << bare;

        OnboardingProgress full = bare;
        // The record keeps a step beyond the wizard's four pages as it is; it does not clamp the
        // number.
        full.step = 7;
        // The outer spaces must survive, and the quotes must be escaped in writing and restored in
        // reading.
        full.app = "  Spaced \"app\" ";
        full.choice = "root:r1";
        full.credentialID = "setup-a-credential";
        full.pendingReplacementID = "old";
        full.review = SetupSourceSelection{"root", "r1", "R", "rev", "/srv/r1"};
        full.source = ReadOnlySetupSource{"root", "r1", "R", {"filesystem.read", "b"}};
        full.completedEventID = "ev-1";
        // Near this size a double moves in steps of 2^-23, about 0.00000012. The fraction lands
        // two steps above the whole second, so a writer that drops the last digits would lose it.
        full.completedAt = 787654322.000000251;
        QTest::newRow("everything, sub-millisecond dates") << full;

        OnboardingProgress sampleReview = bare;
        sampleReview.review = SetupSourceSelection{"sample", std::nullopt, "Sample folder",
                                                   std::nullopt, std::nullopt};
        // An empty operation list has to be written as a list. Leaving the key out would make the
        // record unreadable, as the row "source without operations" shows further down.
        sampleReview.source = ReadOnlySetupSource{"sample", "s", "Sample folder", {}};
        // Dates count from 2001, so a negative value lies before it, here by 12.5 seconds.
        sampleReview.startedAt = -12.5;
        QTest::newRow("sample review, empty operations, before 2001") << sampleReview;
    }

    void progressRoundTripsExactly()
    {
        QFETCH(OnboardingProgress, progress);
        // The record goes through real text and not just through a JSON value, so number
        // formatting and string escaping are tested too.
        const auto text = quorvel::foundation::writeJson(progress.toJson());
        QVERIFY(text.hasValue());
        const auto read = decodeProgress(text->c_str());
        QVERIFY(read.has_value());
        QVERIFY(*read == progress);
        // A second save writes the same bytes.
        QCOMPARE(*quorvel::foundation::writeJson(read->toJson()), *text);
    }

    void progressKeysAreTheFieldNames()
    {
        // Step, app and choice are left at their defaults, which the expected object therefore
        // pins as well. The unset optionals must not appear in it, not even as null.
        OnboardingProgress progress;
        progress.profileID = "setup-a";
        progress.credentialID = "c";
        // 1.25 is exact in binary, so both sides print it alike.
        progress.startedAt = 1.25;
        QCOMPARE(compact(*JSONValue::fromJson(progress.toJson())),
                 sortedText(R"({"step":0,"app":"My agent","choice":"sample","profileID":"setup-a",
                                "credentialID":"c","startedAt":1.25})"));
    }

    void storedProgressDecodes_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        // The least that decodes: five keys. A whole number is accepted for startedAt although the
        // field holds fractions.
        QTest::newRow("minimal")
            << R"({"step":1,"app":"A","choice":"sample","profileID":"p","startedAt":3})" << true;
        // A null optional counts as absent, and an unknown key does not make the record
        // unreadable.
        QTest::newRow("nulls and unknown keys")
            << R"({"step":1,"app":"A","choice":"sample","profileID":"p","startedAt":3,
                   "credentialID":null,"review":null,"completedAt":null,"extra":[1]})"
            << true;
        QTest::newRow("no startedAt")
            << R"({"step":1,"app":"A","choice":"sample","profileID":"p"})" << false;
        QTest::newRow("step as text")
            << R"({"step":"1","app":"A","choice":"sample","profileID":"p","startedAt":3})" << false;
        // A fractional step is refused, not cut down to 1.
        QTest::newRow("fractional step")
            << R"({"step":1.5,"app":"A","choice":"sample","profileID":"p","startedAt":3})" << false;
        QTest::newRow("no profile id")
            << R"({"step":1,"app":"A","choice":"sample","startedAt":3})" << false;
        // A damaged optional part rejects the whole record; it is not dropped while the rest is
        // kept.
        QTest::newRow("review without name")
            << R"({"step":1,"app":"A","choice":"sample","profileID":"p","startedAt":3,
                   "review":{"kind":"sample"}})"
            << false;
        QTest::newRow("source without operations")
            << R"({"step":1,"app":"A","choice":"sample","profileID":"p","startedAt":3,
                   "source":{"kind":"root","id":"r","name":"R"}})"
            << false;
        QTest::newRow("date as text")
            << R"({"step":1,"app":"A","choice":"sample","profileID":"p","startedAt":"3"})" << false;
        QTest::newRow("not an object") << R"(["step"])" << false;
    }

    void storedProgressDecodes()
    {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        // The byte array is a temporary that lives until the end of this statement, so the pointer
        // stays valid for the whole call.
        const auto decoded = decodeProgress(json.toUtf8().constData());
        QCOMPARE(decoded.has_value(), decodes);
        if (decoded) {
            // Unknown keys are dropped at the next save.
            QVERIFY(!decoded->toJson().as_object().contains("extra"));
        }
    }

    void setupResultDecodesWithTheClientsRules_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        // One JSON member without the surrounding braces, so each row can put it alone or with a
        // source into an object of its own.
        const QString profile =
            R"("profile":{"id":"setup-1","name":"A","root_ids":[],"connector_ids":["c"],
               "workspace_ids":[],"denied_root_ids":[],"denied_connector_ids":[],
               "denied_operations":[],"rate_limit":{"enabled":false,"units":1,"window_seconds":60},
               "configuration_mode":{"enabled":false,"allowed_operations":[]},
               "connector_operation_policies":[],"root_operation_policies":[],
               "created_at":"x","updated_at":"x"})";
        QTest::newRow("complete") << "{" + profile +
                                         R"(,"source":{"kind":"connector","id":"c","name":"C",
                                                       "operation_ids":["a","b"]}})"
                                  << true;
        QTest::newRow("no source") << "{" + profile + "}" << false;
        QTest::newRow("source without name")
            << "{" + profile + R"(,"source":{"kind":"connector","id":"c","operation_ids":[]}})"
            << false;
        QTest::newRow("no profile")
            << R"({"source":{"kind":"connector","id":"c","name":"C","operation_ids":[]}})" << false;
    }

    void setupResultDecodesWithTheClientsRules()
    {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        // The view points into a temporary string that is gone after this statement, so the result
        // has to own its texts to be read below.
        const auto result = quorvel::core_client::decodeResult<ReadOnlySetupResult>(
            std::string_view(json.toStdString()));
        QCOMPARE(result.hasValue(), decodes);
        if (decodes) {
            // The extra parentheses keep the macro from taking the commas inside the braces as
            // separators between its arguments.
            QCOMPARE(result->source, (ReadOnlySetupSource{"connector", "c", "C", {"a", "b"}}));
            QCOMPARE(result->profile.id, std::string("setup-1"));
        } else {
            // Whichever part is missing, the caller gets the same error code.
            QCOMPARE(result.error().code, std::string("core_invalid_result"));
        }
    }

    void setupErrorsDescribeThemselvesByTheirMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        // The named functions return the message text, not an exception, so the test wraps each in
        // a SetupError itself.
        QTest::newRow("reconnect")
            << SetupError::reconnect()
            << "Reconnect to Quorvel before checking whether setup was saved.";
        QTest::newRow("review")
            << SetupError::reviewSource()
            << "Go back to Source and review your selection before creating the profile.";
        QTest::newRow("pairing")
            << SetupError::pairingCallback()
            << "The app callback could not open, so the connection was taken back and nothing "
               "stays granted. Start again from the other app.";
        QTest::newRow("connection")
            << SetupError::connectionConflict()
            << "The connection changed elsewhere. Your draft is kept; reload the saved settings "
               "to resolve the conflict.";
        QTest::newRow("permissions")
            << SetupError::permissionsConflict()
            << "Permissions changed elsewhere. Your draft is kept; reload the saved settings to "
               "resolve the conflict.";
        // A text of one's own is passed on unchanged; the colon does not split it into prefix and
        // message.
        QTest::newRow("any text") << QStringLiteral("x: y") << "x: y";
    }

    void setupErrorsDescribeThemselvesByTheirMessage()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        // The error is thrown and caught by reference, so the description is read the way a
        // caller's handler would read it.
        try {
            throw SetupError(message);
        } catch (const SetupError& error) {
            QCOMPARE(error.localizedDescription(), expected);
        }
    }
};

QUORVEL_QTEST_SUITE(OnboardingRecordsTest)

#include "test_onboarding_records.moc"
