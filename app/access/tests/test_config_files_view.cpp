// The configuration files page over the real model and a scripted core, built as the app builds
// it; the recording platform services stand in for the file manager.

#include "app/access/tests/support/AccessState.h"

#include "app/model/tests/support/ActionHarness.h"
#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/PageHarness.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace quorvel::app;
using quorvel::app::access::testing::at;
using quorvel::app::access::testing::installJSON;
using quorvel::app::access::testing::patchedState;
using quorvel::app::testing::StateFixture;
using quorvel::app::ui::AppDestination;
using quorvel::app::ui::testing::PageHarness;

namespace {

const QString storageNote =
    QStringLiteral("Configuration and operational state remain local JSON/JSONL files. Connector "
                   "secrets are kept beside them in secrets.json, readable by this user only; the "
                   "state-integrity keys remain in Quorvel's keychain store.");

// Overwrites both paths in the fixture's status. An empty string is written as a present but empty
// value, which the page treats differently from having no state.
quorvel::core_client::JSONValue filesStateWith(const std::string& config, const std::string& audit)
{
    return patchedState(StateFixture{}, [&](boost::json::object& state) {
        auto& status = at(state, {"status"});
        status["config_path"] = config;
        status["audit_path"] = audit;
    });
}

// The row name is the prefix of the label's object name: "auditLog" finds "auditLogPath". The
// label is dereferenced at once, so the page must already be shown.
QString pathText(PageHarness& h, const char* name)
{
    return h.find<QLabel>(QString::fromLatin1(name) + QStringLiteral("Path"))->text();
}

// Same naming rule as for the labels: "auditLog" finds "auditLogReveal".
QPushButton* reveal(PageHarness& h, const char* name)
{
    return h.find<QPushButton>(QString::fromLatin1(name) + QStringLiteral("Reveal"));
}

} // namespace

class ConfigFilesViewTest final : public QObject
{
    Q_OBJECT

private slots:
    void withoutAStateBothRowsAreUnavailable()
    {
        PageHarness h;
        h.show(AppDestination::configFiles);
        QCOMPARE(h.page()->windowTitle(), QStringLiteral("Config Files"));
        for (const char* row : {"configuration", "auditLog"}) {
            QCOMPARE(pathText(h, row), QStringLiteral("Unavailable"));
            QVERIFY(!reveal(h, row)->isEnabled());
        }
        QVERIFY(h.findByText(storageNote));
        QVERIFY(h.findByText(QStringLiteral("Configuration")));
        QVERIFY(h.findByText(QStringLiteral("Audit log")));
    }

    // Paths show character for character; each Reveal hands its own path to the file manager.
    void rowsShowAndRevealTheReportedPaths_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("audit");
        QTest::newRow("home folder not shortened") << "/home/sam/.config/quorvel/config.json"
                                                   << "/home/sam/.local/share/quorvel/audit.jsonl";
        // The tags and the ampersand would change their look if read as rich text or as a shortcut
        // marker, and the Cyrillic name checks the trip through UTF-8.
        QTest::newRow("blanks, markup and non-ASCII") << "/srv/<b>My</b> Files/конфиг.json"
                                                      << "/srv/a & b/audit.jsonl";
        // An empty path leaves the label empty rather than "Unavailable", and its button stays
        // enabled.
        QTest::newRow("empty counts as present") << ""
                                                 << "/tmp/audit.jsonl";
    }

    void rowsShowAndRevealTheReportedPaths()
    {
        QFETCH(QString, config);
        QFETCH(QString, audit);
        PageHarness h;
        installJSON(h, filesStateWith(config.toStdString(), audit.toStdString()));
        h.show(AppDestination::configFiles);
        QCOMPARE(pathText(h, "configuration"), config);
        QCOMPARE(pathText(h, "auditLog"), audit);
        // text() returns the source string whatever the format, so comparing it cannot show
        // whether <b> would be drawn as bold. The format has to be checked separately.
        QCOMPARE(h.find<QLabel>(QStringLiteral("configurationPath"))->textFormat(), Qt::PlainText);
        QVERIFY(reveal(h, "configuration")->isEnabled());
        QVERIFY(reveal(h, "auditLog")->isEnabled());
        h.click(reveal(h, "configuration"));
        h.click(reveal(h, "auditLog"));
        // The recorded order is the click order, so swapped paths would fail as surely as wrong
        // ones.
        QCOMPARE(h.actions.platform->revealedFiles, (std::vector<QString>{config, audit}));
        // Revealing is local work: it goes to the platform services and asks nothing of the core.
        QVERIFY(h.actions.exchange().isEmpty());
    }

    void rowsFollowEveryInstall()
    {
        PageHarness h;
        installJSON(h, filesStateWith("/a/config.json", "/a/audit.jsonl"));
        h.show(AppDestination::configFiles);
        // The page is already showing and is not shown again, so the labels can change here only
        // by following the newly installed state.
        installJSON(h, filesStateWith("/b/config.json", "/b/audit.jsonl"));
        QCOMPARE(pathText(h, "configuration"), QStringLiteral("/b/config.json"));
        QCOMPARE(pathText(h, "auditLog"), QStringLiteral("/b/audit.jsonl"));
    }
};

QUORVEL_QTEST_SUITE(ConfigFilesViewTest)
#include "test_config_files_view.moc"
