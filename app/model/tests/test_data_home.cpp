/*
 * Pins down where the app keeps its data: how a build's trust mode, the MARVETH_HOME variable and
 * the user's home combine into a directory, when programs it starts must be told of it, how paths
 * are brought to canonical form, and how the mode is read from a packaged property list.
 * initTestCase() makes one directory tree with links that the path tests share. The path tables
 * are written with placeholders, which expand() turns into real directories when a row runs.
 */
#include "app/model/DataHome.h"
#include "app/tests/support/QtTestSuites.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace quorvel::app;

namespace {

// "{tmp}" and "{home}" stand for the test's directories; "{none}" for no data home.
QString expand(QString text, const QString& tmp, const QString& home)
{
    // The text parameter is a copy, so replacing in place leaves the row alone. {none} passes
    // through unchanged, and callers test for it before they expand the expectation.
    return text.replace(QStringLiteral("{home}"), home).replace(QStringLiteral("{tmp}"), tmp);
}

} // namespace

class DataHomeTest final : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    QString m_tmp;
    QString m_home;

private slots:
    // Runs once, before the tables are built, so the rows share one tree. QFile::link is called on
    // the target and takes the link's name second: link-to-official points at the home's .quorvel.
    void initTestCase()
    {
        QVERIFY(m_directory.isValid());
        // Resolved once, so that expectations are written in the canonical form.
        m_tmp = QString::fromStdString(canonicalDataHomePath(m_directory.path().toStdString()));
        m_home = m_tmp + "/home";
        QVERIFY(QDir().mkpath(m_home + "/.quorvel"));
        QVERIFY(QDir().mkpath(m_tmp + "/elsewhere/data"));
        QVERIFY(QDir().mkpath(m_tmp + "/real-home/.quorvel"));
        QVERIFY(QFile::link(m_home + "/.quorvel", m_tmp + "/link-to-official"));
        QVERIFY(QFile::link(m_tmp + "/real-home", m_tmp + "/linked-home"));
        QVERIFY(QFile::link(m_tmp + "/elsewhere", m_tmp + "/link-parent"));
        QVERIFY(QDir().mkpath(m_tmp + "/fresh-home"));
        // A link to an official data home that does not exist yet.
        QVERIFY(QFile::link(m_tmp + "/fresh-home/.quorvel", m_tmp + "/dangling-to-official"));
        // Made with the single character U+00FC; the row on decomposed letters names the same
        // directory as u followed by U+0308, a different byte sequence.
        QVERIFY(QDir().mkpath(m_tmp + QString::fromUtf8("/M\u00fcller/.quorvel")));
    }

    void decidesTheDataHome_data()
    {
        QTest::addColumn<QString>("mode");     // null: no build profile
        QTest::addColumn<QString>("variable"); // null: not set
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("expected");

        const QString official = QStringLiteral("official");
        const QString development = QStringLiteral("development");
        const QString home = QStringLiteral("{home}");
        // One setting of the variable, used for two rows. officialResult is what an official build
        // must answer; the development answer is derived from it in the loop.
        struct Variable
        {
            const char* name;
            QString value;
            const char* officialResult;
        };
        const Variable variables[] = {
            {"absent", QString(), "{none}"},
            {"blank", QStringLiteral(" \t\n "), "{none}"},
            {"official home", QStringLiteral("{home}/.quorvel"), "{home}/.quorvel"},
            {"official home through a link", QStringLiteral("{tmp}/link-to-official"),
             "{home}/.quorvel"},
            {"official home in other letter case", QStringLiteral("{home}/.QUORVEL"),
             "{home}/.QUORVEL"},
            {"official home with trailing separators", QStringLiteral("{home}/.quorvel//"),
             "{home}/.quorvel"},
            {"official home with dot components", QStringLiteral("{home}/./missing/../.quorvel/."),
             "{home}/.quorvel"},
            {"official home with surrounding blanks", QStringLiteral("  {home}/.quorvel\n"),
             "{home}/.quorvel"},
            {"another directory", QStringLiteral("{tmp}/elsewhere/data"), "{tmp}/elsewhere/data"},
            {"a directory not yet made", QStringLiteral("{tmp}/elsewhere/new/deeper"),
             "{tmp}/elsewhere/new/deeper"},
        };
        for (const auto& variable : variables) {
            QTest::addRow("official build, %s", variable.name)
                << official << variable.value << home << QString(variable.officialResult);
            // A development build must not land in the official data home: a setting that is
            // absent, blank or names that home, in any spelling listed above, gives
            // .quorvel-development. For {tmp}/link-to-official the official result is
            // {home}/.quorvel, so namesOfficial is true; for {tmp}/elsewhere/data both flags are
            // false and the directory is taken as given.
            const bool isDefault = variable.value.isNull() || variable.value.trimmed().isEmpty();
            const bool namesOfficial = QString(variable.officialResult).contains(".quorvel") ||
                                       QString(variable.officialResult).contains(".QUORVEL");
            QTest::addRow("development build, %s", variable.name)
                << development << variable.value << home
                << ((isDefault || namesOfficial) ? QStringLiteral("{home}/.quorvel-development")
                                                 : QString(variable.officialResult));
        }
        // Without exactly "official" as the mode, the development rule applies; a missing,
        // differently cased or unknown mode must not open the official home.
        QTest::newRow("no build profile, absent")
            << QString() << QString() << home << "{home}/.quorvel-development";
        QTest::newRow("mode differing only in case is not official")
            << "Official" << QString() << home << "{home}/.quorvel-development";
        QTest::newRow("unknown mode, official home")
            << "staging"
            << "{home}/.quorvel" << home << "{home}/.quorvel-development";
        // Both sides are resolved before they are compared: the variable and the home go through
        // the same link, and the answer is built on real-home, the resolved directory.
        QTest::newRow("development build, home reached through a link")
            << development << "{tmp}/linked-home/.quorvel"
            << "{tmp}/linked-home"
            << "{tmp}/real-home/.quorvel-development";
        // The link's target doesn't exist, so a comparison that needs existing files would miss
        // the match; the link has to be followed by its text.
        QTest::newRow("development build, dangling link to a future official home")
            << development << "{tmp}/dangling-to-official"
            << "{tmp}/fresh-home"
            << "{tmp}/fresh-home/.quorvel-development";
        QTest::newRow("development build, decomposed letters")
            << development << QString::fromUtf8("{tmp}/Mu\u0308ller/.quorvel")
            << QString::fromUtf8("{tmp}/M\u00fcller")
            << QString::fromUtf8("{tmp}/M\u00fcller/.quorvel-development");
    }

    void decidesTheDataHome()
    {
        QFETCH(QString, mode);
        QFETCH(QString, variable);
        QFETCH(QString, home);
        QFETCH(QString, expected);

        // HOME disagrees with the home passed as an argument: a result under /nowhere would mean
        // that the function read the wrong one.
        std::map<std::string, std::string> environment{{"HOME", "/nowhere"}};
        // A null QString leaves the variable unset, while the blank row sets it to white space;
        // the function has to treat both as no setting.
        if (!variable.isNull()) {
            environment["MARVETH_HOME"] = expand(variable, m_tmp, m_home).toStdString();
        }
        std::optional<std::string> trustMode;
        if (!mode.isNull()) {
            trustMode = mode.toStdString();
        }
        auto result = defaultDesktopDataHome(environment, trustMode,
                                             expand(home, m_tmp, m_home).toStdString());
        if (expected == QStringLiteral("{none}")) {
            QVERIFY2(!result, result ? result->c_str() : "");
            return;
        }
        QVERIFY(result.has_value());
        QCOMPARE(QString::fromStdString(*result), expand(expected, m_tmp, m_home));
    }

    // What a program started from an agent's configuration (only the configuration's environment)
    // must be told to reach the app's data home: nothing when it would reach it by itself.
    void namesTheDataHomeForStartedPrograms_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("expected");
        const QString official = QStringLiteral("official");
        const QString development = QStringLiteral("development");
        QTest::newRow("development build, default") << development << QString() << "{none}";
        QTest::newRow("development build, another directory")
            << development << "{tmp}/elsewhere/data"
            << "{tmp}/elsewhere/data";
        QTest::newRow("development build, the development home named")
            << development << "{home}/.quorvel-development"
            << "{none}";
        // The app itself doesn't go to the official home here but to .quorvel-development, which
        // the started program reaches by default too, so there is nothing to pass on.
        QTest::newRow("development build, the official home named (not reached)")
            << development << "{home}/.quorvel"
            << "{none}";
        QTest::newRow("official build, default") << official << QString() << "{none}";
        // The variable is set in the app's environment, not in the configuration's, so a started
        // program wouldn't find this directory unless told.
        QTest::newRow("official build, another directory")
            << official << "{tmp}/elsewhere/data"
            << "{tmp}/elsewhere/data";
    }

    void namesTheDataHomeForStartedPrograms()
    {
        QFETCH(QString, mode);
        QFETCH(QString, variable);
        QFETCH(QString, expected);
        std::map<std::string, std::string> environment{{"HOME", "/nowhere"}};
        if (!variable.isNull()) {
            environment["MARVETH_HOME"] = expand(variable, m_tmp, m_home).toStdString();
        }
        const auto result = dataHomeForStartedPrograms(
            environment, mode.toStdString(), expand(QStringLiteral("{home}"), m_tmp, m_home)
                                                 .toStdString());
        if (expected == QStringLiteral("{none}")) {
            QVERIFY2(!result, result ? result->c_str() : "");
            return;
        }
        QVERIFY(result.has_value());
        QCOMPARE(QString::fromStdString(*result), expand(expected, m_tmp, m_home));
    }

    void canonicalizesPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // link-parent resolves to elsewhere although one/two doesn't exist below it: the existing
        // part is resolved and the missing rest appended.
        QTest::newRow("missing components under a linked parent") << "{tmp}/link-parent/one/two"
                                                                  << "{tmp}/elsewhere/one/two";
        QTest::newRow("dot dot is lexical before links") << "{tmp}/link-parent/../elsewhere/data"
                                                         << "{tmp}/elsewhere/data";
        // data/.. cancels out, leaving link-parent, which resolves to {tmp}/elsewhere.
        QTest::newRow("dot dot inside a link target") << "{tmp}/link-parent/data/.."
                                                      << "{tmp}/elsewhere";
        QTest::newRow("redundant separators") << "{tmp}//elsewhere///data/"
                                              << "{tmp}/elsewhere/data";
        QTest::newRow("root") << "/"
                              << "/";
        // The root has no parent, so surplus .. components are dropped there.
        QTest::newRow("above the root") << "/../.."
                                        << "/";
    }

    void canonicalizesPaths()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(
                     canonicalDataHomePath(expand(path, m_tmp, m_home).toStdString())),
                 expand(expected, m_tmp, m_home));
    }

    void relativePathsFollowTheWorkingDirectory()
    {
        // The working directory belongs to the whole process. It is put back before the comparison
        // because QCOMPARE returns from the function on failure, which would leave later tests,
        // and their relative paths, in the wrong place.
        const auto previous = std::filesystem::current_path();
        std::filesystem::current_path((m_tmp + "/elsewhere").toStdString());
        const auto canonical = canonicalDataHomePath("data/more");
        std::filesystem::current_path(previous);
        QCOMPARE(QString::fromStdString(canonical), m_tmp + "/elsewhere/data/more");
    }

    // Each link points at the other, so following them never reaches a directory. The result's
    // value is left open; the call just has to come back with something non-empty. The first link
    // is made while its target doesn't exist yet, which a symbolic link allows.
    void linkLoopsEndWithoutHanging()
    {
        QVERIFY(QFile::link(m_tmp + "/loop-b", m_tmp + "/loop-a"));
        QVERIFY(QFile::link(m_tmp + "/loop-a", m_tmp + "/loop-b"));
        const auto canonical = canonicalDataHomePath((m_tmp + "/loop-a/data").toStdString());
        QVERIFY(!canonical.empty());
    }

    // A mode comes back when the file is a property list whose top level is a dictionary with a
    // string under BrokerTrustMode; the failing rows each break one of these conditions.
    void readsTheBuildProfile_data()
    {
        QTest::addColumn<QByteArray>("contents"); // null: no file
        QTest::addColumn<QString>("expected");    // null: nothing
        const QByteArray head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        QTest::newRow("official")
            << head + "<dict><key>BrokerTrustMode</key><string>official</string></dict></plist>"
            << "official";
        QTest::newRow("development")
            << head + "<dict><key>BrokerTrustMode</key><string>development</string></dict></plist>"
            << "development";
        QTest::newRow("no file") << QByteArray() << QString();
        QTest::newRow("not a string")
            << head + "<dict><key>BrokerTrustMode</key><integer>1</integer></dict></plist>"
            << QString();
        QTest::newRow("missing key") << head + "<dict></dict></plist>" << QString();
        QTest::newRow("not a dictionary")
            << head + "<array><string>official</string></array></plist>" << QString();
        QTest::newRow("not a property list") << QByteArray("BrokerTrustMode=official") << QString();
    }

    void readsTheBuildProfile()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, expected);
        QTemporaryDir resources;
        // A null array leaves the directory empty, which is the "no file" row. The inner block
        // also ends the life of file, whose destructor closes it and writes out what QFile still
        // buffers, before the reader opens it.
        if (!contents.isNull()) {
            QFile file(resources.filePath("QuorvelBuildProfile.plist"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }
        auto mode = packagedBrokerTrustMode(resources.path().toStdString());
        QCOMPARE(mode.has_value(), !expected.isNull());
        if (mode) {
            QCOMPARE(QString::fromStdString(*mode), expected);
        }
    }
};

QUORVEL_QTEST_GUILESS_SUITE(DataHomeTest)
#include "test_data_home.moc"
