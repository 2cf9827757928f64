#include "app/model/AppError.h"
#include "app/model/ExternalLinks.h"
#include "app/model/InlinePolicyDraft.h"
#include "app/model/PolicyAutosave.h"
#include "app/model/RequestParameters.h"
#include "app/model/tests/support/StateFixture.h"
#include "core_client/CoreResults.h"
#include "app/tests/support/QtTestSuites.h"

#include <QSignalSpy>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::testing::StateFixture;
using quorvel::core_client::CoreError;
using quorvel::core_client::CoreState;
using quorvel::core_client::JSONValue;

namespace {

CoreState decodedState(const StateFixture& fixture)
{
    auto state = quorvel::core_client::decodeResult<CoreState>(fixture.json());
    if (!state) {
        qFatal("fixture does not decode: %s", state.error().message.c_str());
    }
    return std::move(*state);
}

InlinePolicyDraft draft(std::set<std::string> allowed, std::set<std::string> approvals,
                        bool enabled, std::int64_t units, std::int64_t window)
{
    return InlinePolicyDraft{std::move(allowed), std::move(approvals), enabled, units, window};
}

} // namespace

class ModelHelpersTest final : public QObject
{
    Q_OBJECT

private slots:
    void safeExternalUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("https with path and query") << "https://example.com/a/b?x=1#f" << true;
        QTest::newRow("http in capitals") << "HTTP://EXAMPLE.COM/" << true;
        QTest::newRow("http with port") << "http://127.0.0.1:8080/cb" << true;
        QTest::newRow("mail link") << "mailto:owner@example.com" << false;
        QTest::newRow("file link") << "file:///etc/passwd" << false;
        QTest::newRow("custom scheme") << "quorvel://pair?code=1" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("user name") << "https://user@example.com/" << false;
        QTest::newRow("user and password") << "https://user:secret@example.com/" << false;
        QTest::newRow("password only") << "https://:secret@example.com/" << false;
        QTest::newRow("empty user information") << "https://@example.com/" << false;
        QTest::newRow("leading blank") << " https://example.com/" << false;
        QTest::newRow("trailing line break") << "https://example.com/\n" << false;
        QTest::newRow("inner blank") << "https://exa mple.com/" << false;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("relative") << "/path/only" << false;
        QTest::newRow("empty") << "" << false;
    }

    void safeExternalUrl()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        auto url = quorvel::app::safeExternalUrl(text);
        QCOMPARE(url.has_value(), accepted);
    }

    void compactKeepsNullAndDropsAbsent()
    {
        auto object = compact({{"absent", std::nullopt},
                               {"name", JSONValue("Mail")},
                               {"cleared", JSONValue(nullptr)}});
        QCOMPARE(object.size(), std::size_t(2));
        QVERIFY(object.count("absent") == 0);
        QVERIFY(object.at("name") == JSONValue("Mail"));
        QVERIFY(object.at("cleared").isNull());
    }

    void rateLimitUsesSnakeCaseWindow()
    {
        auto json = rateLimitJSON({true, 100, 60});
        auto encoded = json.encode({.sortedKeys = true});
        QVERIFY(encoded.hasValue());
        QCOMPARE(QString::fromStdString(*encoded),
                 QStringLiteral(R"({"enabled":true,"units":100,"window_seconds":60})"));
    }

    void stringsKeepOrderAndDuplicates()
    {
        auto encoded = strings({"b", "a", "b"}).encode();
        QCOMPARE(QString::fromStdString(*encoded), QStringLiteral(R"(["b","a","b"])"));
    }

    void trimmedNonempty_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // null: nothing
        QTest::newRow("blanks and line breaks") << " \n\t \r\n" << QString();
        QTest::newRow("empty") << "" << QString();
        QTest::newRow("word with blanks") << "  Mail  "
                                          << "Mail";
        QTest::newRow("inner blanks stay") << "\nMy  Mail\n"
                                           << "My  Mail";
        QTest::newRow("unicode spaces") << QString::fromUtf8("\u00a0\u2003Mail\u3000") << "Mail";
    }

    void trimmedNonempty()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        auto trimmed = quorvel::app::trimmedNonempty(text);
        QCOMPARE(trimmed.has_value(), !expected.isNull());
        if (trimmed) {
            QCOMPARE(*trimmed, expected);
        }
    }

    void errorTextRule()
    {
        auto core = AppError::core(
            CoreError{"core_root_missing", "The folder is gone.", std::string("/srv/secret/path")});
        QCOMPARE(core.displayText(), QStringLiteral("core_root_missing: The folder is gone."));
        QCOMPARE(core.localizedDescription(), QStringLiteral("The folder is gone."));
        auto other = AppError::other(QStringLiteral("Something else."));
        QCOMPARE(other.displayText(), QStringLiteral("Something else."));
        QVERIFY(AppError::cancelled().isCancellation());
    }

    void readsConnectorPolicy_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("withPolicy");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QStringList>("approvals");
        QTest::addColumn<qint64>("units");
        QTest::newRow("stored policy") << "linear-graphql" << true << QStringList{"read", "write"}
                                       << QStringList{"write", "not-in-catalog"} << qint64(10);
        QTest::newRow("defaults") << "linear-graphql" << false
                                  << QStringList{"delete", "read", "write"} << QStringList{"delete"}
                                  << qint64(50);
        QTest::newRow("calendar defaults deny approval defaults")
            << "apple-calendar-eventkit" << false << QStringList{"read", "write"}
            << QStringList{"delete"} << qint64(50);
    }

    void readsConnectorPolicy()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, withPolicy);
        QFETCH(QStringList, allowed);
        QFETCH(QStringList, approvals);
        QFETCH(qint64, units);

        StateFixture fixture;
        fixture.connectors = {{"c1",
                               std::nullopt,
                               "native",
                               manifest.toStdString(),
                               {{"read"}, {"write"}, {"delete", true, true}, {"hidden", false}}}};
        fixture.profiles = {{"p1", {"c1"}, {}, {}, {}}};
        if (withPolicy) {
            fixture.profiles[0].connectorPolicies = {
                {"c1", {"delete", "unknown"}, {"write", "not-in-catalog"}, 10}};
        }
        auto read = InlinePolicyDraft::read(decodedState(fixture), "p1", "c1", std::nullopt);
        QVERIFY(read.hasValue());
        auto toSet = [](const QStringList& list) {
            std::set<std::string> set;
            for (const auto& item : list) {
                set.insert(item.toStdString());
            }
            return set;
        };
        QVERIFY(read->allowed == toSet(allowed));
        QVERIFY(read->approvals == toSet(approvals));
        QCOMPARE(read->rateLimitUnits, units);
    }

    void readFailsForMissingResources_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("connector"); // null: read the folder
        QTest::addColumn<QString>("root");
        QTest::newRow("unknown profile") << "nobody"
                                         << "c1" << QString();
        QTest::newRow("unknown connector") << "p1"
                                           << "gone" << QString();
        QTest::newRow("connector not granted") << "p1"
                                               << "c2" << QString();
        QTest::newRow("folder not granted") << "p1" << QString() << "r2";
        QTest::newRow("granted folder that is gone") << "p1" << QString() << "r9";
        QTest::newRow("no resource at all") << "p1" << QString() << QString();
    }

    void readFailsForMissingResources()
    {
        QFETCH(QString, profile);
        QFETCH(QString, connector);
        QFETCH(QString, root);
        StateFixture fixture;
        fixture.connectors = {{"c1", {}, "native", "linear-graphql", {{"read"}}},
                              {"c2", {}, "native", "linear-graphql", {{"read"}}}};
        fixture.roots = {{"r1"}, {"r2"}};
        fixture.profiles = {{"p1", {"c1"}, {"r1", "r9"}, {}, {}}};
        auto optional = [](const QString& text) {
            return text.isNull() ? std::nullopt : std::optional<std::string>(text.toStdString());
        };
        auto read = InlinePolicyDraft::read(decodedState(fixture), profile.toStdString(),
                                            optional(connector), optional(root));
        QVERIFY(!read.hasValue());
        QCOMPARE(read.error().displayText(),
                 QStringLiteral(
                     "This profile or resource is no longer available. Reopen its settings."));
    }

    void sshConnectorNeedsNoGrant()
    {
        StateFixture fixture;
        fixture.connectors = {{"ssh1", {}, "ssh", "ssh", {{"exec"}, {"copy"}}}};
        fixture.profiles = {{"p1", {}, {}, {}, {}}};
        auto read = InlinePolicyDraft::read(decodedState(fixture), "p1", "ssh1", std::nullopt);
        QVERIFY(read.hasValue());
        QVERIFY(read->allowed == (std::set<std::string>{"copy", "exec"}));
    }

    void readsFolderPolicy()
    {
        StateFixture fixture;
        fixture.roots = {{"r1", "brain"}};
        fixture.filesystemOperations = {{"list", std::nullopt},
                                        {"write_note", std::vector<std::string>{"brain"}},
                                        {"read_only_op", std::vector<std::string>{"read"}},
                                        {"stat", std::vector<std::string>{}}};
        fixture.profiles = {{"p1", {}, {"r1"}, {}, {{"r1", {"stat"}, {"write_note"}, 7}}}};
        auto read = InlinePolicyDraft::read(decodedState(fixture), "p1", std::nullopt, "r1");
        QVERIFY(read.hasValue());
        QVERIFY(read->allowed == (std::set<std::string>{"list", "write_note"}));
        QVERIFY(read->approvals == (std::set<std::string>{"write_note"}));
        QCOMPARE(read->rateLimitUnits, 7);
        QVERIFY(read->rateLimitEnabled);
    }

    void autosaveTakesInNewerStatesOnly()
    {
        PolicyAutosave autosave(draft({"a"}, {}, false, 1, 60), 3);
        QSignalSpy changed(&autosave, &PolicyAutosave::draftChanged);
        autosave.observe(draft({"b"}, {}, false, 1, 60), 3);
        QVERIFY(autosave.draft() == draft({"a"}, {}, false, 1, 60));
        autosave.observe(draft({"b"}, {}, false, 1, 60), 4);
        QVERIFY(autosave.draft() == draft({"b"}, {}, false, 1, 60));
        QCOMPARE(changed.count(), 1);
        // An older revision arriving late changes nothing.
        autosave.observe(draft({"c"}, {}, false, 1, 60), 2);
        QVERIFY(autosave.draft() == draft({"b"}, {}, false, 1, 60));
    }

    void autosaveKeepsLocalEdits()
    {
        PolicyAutosave autosave(draft({"a"}, {}, false, 1, 60), 1);
        autosave.setDraft(draft({"a", "edited"}, {}, false, 1, 60));
        autosave.observe(draft({"from-core"}, {}, false, 1, 60), 2);
        QVERIFY(autosave.draft() == draft({"a", "edited"}, {}, false, 1, 60));
    }
};

QUORVEL_QTEST_GUILESS_SUITE(ModelHelpersTest)
#include "test_model_helpers.moc"
