/*
 * Drives the MCP connection form through its own widgets and checks what reaches the draft and
 * token behind it. A test builds an Owner, which holds both values and gives the form getters and
 * setters for them; a simulated key, click or pick passes through a widget into a setter, and the
 * test then reads the owner's copy. In the other direction a test changes the owner's values and
 * calls refresh(), which has to update the widgets without writing back. Widgets are looked up by
 * object name, so renaming one in the form breaks the tests that use it.
 */
#include "app/editors/MCPConnectionForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/tests/support/QtTestSuites.h"
#include "app/ui/tests/support/ScriptedFileDialogs.h"
#include "core_client/records/ConnectorRecords.h"

using namespace quorvel::app::editors;
using quorvel::app::ui::testing::ScriptedFileDialogs;

namespace {

// The owner: keeps the draft and the token the form edits.
struct Owner
{
    MCPConnectionDraft draft;
    QString credential;
    // Raised by either setter, so an unchanged count proves that building or refreshing the form
    // wrote nothing back.
    int writes = 0;
    // Shared with the form, so a test can script the dialog's answers after the form has been
    // built.
    std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
    // Declared last and so destroyed first: the form's callbacks point into this object and must
    // not outlive the draft and the token.
    std::unique_ptr<MCPConnectionForm> form;

    explicit Owner(MCPConnectionDraft first) : draft(std::move(first))
    {
        // The callbacks capture this, so an Owner has to stay at the address where it was built; a
        // copy or move would leave the form writing to the old one.
        form = std::make_unique<MCPConnectionForm>(
            MCPConnectionBinding{[this] { return draft; },
                                 [this](MCPConnectionDraft value) {
                                     draft = std::move(value);
                                     ++writes;
                                 },
                                 [this] { return credential; },
                                 [this](QString value) {
                                     credential = std::move(value);
                                     ++writes;
                                 }},
            dialogs);
        form->resize(480, 600);
        // isVisible() is true only when the parents are showing as well, so without this shown()
        // would be false for every group.
        form->show();
    }

    template <typename T = QWidget> T* find(const char* name) const
    {
        return form->findChild<T*>(QLatin1String(name));
    }
    // The name has to exist in the form: a lookup that fails gives null, which is dereferenced
    // here.
    bool shown(const char* name) const { return find(name)->isVisible(); }
    QStringList choices(const char* name) const
    {
        QStringList labels;
        auto* picker = find<QComboBox>(name);
        for (int i = 0; i < picker->count(); ++i) {
            labels.append(picker->itemText(i));
        }
        return labels;
    }
    QString chosen(const char* name) const { return find<QComboBox>(name)->currentText(); }
    void type(const char* name, const QString& text)
    {
        auto* field = find<QLineEdit>(name);
        field->setFocus();
        // Selecting first makes the keys replace the old text instead of adding to it. An empty
        // text sends no key and so leaves the field as it was.
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // Stands in for a choice made by the user. Setting the index from code does not emit
    // activated(), so the signal is sent by hand for handlers that listen to it.
    void pick(const char* name, const QString& label)
    {
        auto* picker = find<QComboBox>(name);
        const int index = picker->findText(label);
        // QVERIFY leaves only this helper when the label is missing; the calling test runs on with
        // the failure recorded.
        QVERIFY(index >= 0);
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }
};

// Gives the draft no existing connector to start from. The category then decides the first
// transport as well: "online" opens on HTTP, "localApps" on stdio.
MCPConnectionDraft newDraft(const char* category)
{
    return MCPConnectionDraft(nullptr, QString::fromLatin1(category));
}

} // namespace

class TestMCPConnectionForm final : public QObject
{
    Q_OBJECT

private slots:
    void groupsFollowTransportAndAuthentication()
    {
        Owner online(newDraft("online"));
        QVERIFY(online.shown("mcpHTTPGroup"));
        QVERIFY(!online.shown("mcpProgramGroup"));
        QCOMPARE(online.chosen("mcpShowUnder"), QString("Online services"));
        QCOMPARE(online.chosen("mcpTransport"), QString("HTTP — local or remote URL"));
        QCOMPARE(online.choices("mcpAuthentication"),
                 QStringList({"None", "Token", "OAuth sign-in"}));
        QVERIFY(!online.shown("mcpTokenGroup"));
        QVERIFY(!online.shown("mcpOAuthGroup"));

        // Over HTTP a token needs no environment variable, so that field stays hidden while the
        // token field appears.
        online.pick("mcpAuthentication", "Token");
        QCOMPARE(online.draft.authType, QString("bearerToken"));
        QVERIFY(online.shown("mcpToken"));
        QVERIFY(!online.shown("mcpTokenEnvironment"));
        QCOMPARE(online.find<QLineEdit>("mcpToken")->echoMode(), QLineEdit::Password);

        Owner local(newDraft("localApps"));
        QVERIFY(local.shown("mcpProgramGroup"));
        QVERIFY(!local.shown("mcpHTTPGroup"));
        // OAuth is not among the choices for a local program; the same list had three entries for
        // HTTP above.
        QCOMPARE(local.choices("mcpAuthentication"), QStringList({"None", "Token"}));
        local.pick("mcpAuthentication", "Token");
        // A local program is asked for both: the token and the environment variable that goes with
        // it.
        QVERIFY(local.shown("mcpTokenEnvironment"));
        QVERIFY(local.shown("mcpToken"));
    }

    // A new connection is listed where its transport belongs until the owner says where: a
    // local program under "Local apps", an HTTP server under the page it was started from.
    void whereANewConnectionIsListedFollowsItsTransport_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("showUnder"); // picked by the owner first; empty: not picked
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("category");
        QTest::newRow("from online, stdio") << "online" << QString() << "stdio — local executable"
                                            << "localApps";
        // Traced: the draft starts as "online", stdio moves it to "localApps", and HTTP brings it
        // back to "online", so the starting page has to be remembered.
        QTest::newRow("from online, stdio and back")
            << "online" << QString() << "HTTP — local or remote URL"
            << "online";
        // HTTP does not imply "online": the draft returns to the page it was started from, here
        // "localApps".
        QTest::newRow("from local apps, HTTP")
            << "localApps" << QString() << "HTTP — local or remote URL"
            << "localApps";
        QTest::newRow("the owner's pick stays") << "online"
                                                << "Online services"
                                                << "stdio — local executable"
                                                << "online";
        // "Automatic" is a choice like any other: once picked, a change of transport no longer
        // replaces it.
        QTest::newRow("automatic stays") << "online"
                                         << "Automatic"
                                         << "stdio — local executable"
                                         << "automatic";
    }

    void whereANewConnectionIsListedFollowsItsTransport()
    {
        QFETCH(QString, page);
        QFETCH(QString, showUnder);
        QFETCH(QString, transport);
        QFETCH(QString, category);
        Owner owner(MCPConnectionDraft(nullptr, page));
        // This pick has to come before the transport changes, since it is what stops them from
        // moving the category.
        if (!showUnder.isEmpty()) {
            owner.pick("mcpShowUnder", showUnder);
        }
        // Every row passes through stdio first. For the stdio rows the second pick repeats the
        // first and must change nothing; for the HTTP rows it is the way back.
        owner.pick("mcpTransport", QStringLiteral("stdio — local executable"));
        owner.pick("mcpTransport", transport);
        QCOMPARE(owner.draft.displayCategory, category);
        // "automatic" exists in the draft alone: the request carries null for it, and the
        // category's own name for the rest.
        const auto sent = owner.draft.parameters("mcp-new", {}).at("displayCategory");
        if (category == QLatin1String("automatic")) {
            QVERIFY(sent.isNull());
        } else {
            QVERIFY(sent.stringValue());
            QCOMPARE(*sent.stringValue(), category.toStdString());
        }
    }

    void aWorkingFolderThatIsNotThereIsSaidAndKept()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        Owner local(newDraft("localApps"));
        // An empty folder field is not reported as missing.
        QVERIFY(!local.shown("mcpDirectoryMissing"));
        const QString missing = folder.path() + QStringLiteral("/not-here");
        local.type("mcpDirectory", missing);
        QVERIFY(local.shown("mcpDirectoryMissing"));
        // The notice only informs: the path still reaches the draft, so a folder that is created
        // later can be named now.
        QCOMPARE(local.draft.directory, missing);
        local.type("mcpDirectory", folder.path());
        QVERIFY(!local.shown("mcpDirectoryMissing"));
    }

    void valuesWithoutAChoiceStayAndShowNoSelection()
    {
        // "folders" has no entry in the category picker, and "oauth2" has none while the transport
        // is stdio. Both pickers must show no selection rather than fall back to their first
        // entry.
        MCPConnectionDraft draft = newDraft("folders");
        draft.authType = QStringLiteral("oauth2");
        draft.transport = QStringLiteral("stdio");
        Owner owner(draft);
        QCOMPARE(owner.find<QComboBox>("mcpShowUnder")->currentIndex(), -1);
        QCOMPARE(owner.find<QComboBox>("mcpAuthentication")->currentIndex(), -1);
        // The group follows the draft's value, not the picker, which has nothing selected here.
        QVERIFY(owner.shown("mcpOAuthGroup"));
        QCOMPARE(owner.draft, draft);
        // Building the form must not correct such values by itself; a single write here would
        // change a connection the user merely opened.
        QCOMPARE(owner.writes, 0);

        // Back to HTTP: the choice appears and is selected; the OAuth group stays.
        owner.pick("mcpTransport", "HTTP — local or remote URL");
        QCOMPARE(owner.chosen("mcpAuthentication"), QString("OAuth sign-in"));
        QCOMPARE(owner.draft.displayCategory, QString("folders"));
        // The settings start folded even though the group is visible, so they must be opened
        // before the client ID can be typed.
        QVERIFY(!owner.shown("mcpOAuthSettings"));
        QTest::mouseClick(owner.find<QAbstractButton>("mcpOAuthSettingsDisclosure"),
                          Qt::LeftButton);
        QVERIFY(owner.shown("mcpOAuthSettings"));
        owner.type("mcpClientID", "client-1");
        QCOMPARE(owner.draft.clientID, QString("client-1"));
    }

    void editsWriteThroughTheBindingAndHidingClearsNothing()
    {
        Owner owner(newDraft("online"));
        QSignalSpy edited(owner.form.get(), &MCPConnectionForm::edited);
        owner.type("mcpName", "Tracker");
        owner.type("mcpURL", "https://tracker.example.com/mcp");
        QTest::mouseClick(owner.find<QCheckBox>("mcpAllowPrivateHTTP"), Qt::LeftButton);
        QCOMPARE(owner.draft.name, QString("Tracker"));
        QCOMPARE(owner.draft.url, QString("https://tracker.example.com/mcp"));
        QVERIFY(owner.draft.allowPrivateHTTP);
        // Typing may report once for each key, so the test asks for some reports and not for an
        // exact number.
        QVERIFY(edited.count() > 0);

        owner.pick("mcpTransport", "stdio — local executable");
        QCOMPARE(owner.draft.transport, QString("stdio"));
        // The URL field is hidden now, yet its value stays in the draft, so switching back to HTTP
        // loses nothing.
        QCOMPARE(owner.draft.url, QString("https://tracker.example.com/mcp"));
        QVERIFY(owner.draft.allowPrivateHTTP);

        // Values the owner sets reach the widgets without counting as edits.
        const int writes = owner.writes;
        edited.clear();
        owner.draft.command = QStringLiteral("/usr/bin/adopted");
        owner.draft.arguments = QStringLiteral("--a\n--b");
        owner.credential = QStringLiteral("kept");
        // Nothing tells the form that the owner's values changed, so the owner has to call
        // refresh() itself.
        owner.form->refresh();
        QCOMPARE(owner.find<QLineEdit>("mcpCommand")->text(), QString("/usr/bin/adopted"));
        QCOMPARE(owner.find<QPlainTextEdit>("mcpArguments")->toPlainText(), QString("--a\n--b"));
        QCOMPARE(edited.count(), 0);
        QCOMPARE(owner.writes, writes);
    }

    void argumentsAreReadAsTyped()
    {
        Owner owner(newDraft("localApps"));
        auto* arguments = owner.find<QPlainTextEdit>("mcpArguments");
        arguments->setFocus();
        QTest::keyClicks(arguments, QStringLiteral("--name"));
        QTest::keyClick(arguments, Qt::Key_Return);
        // QTextDocument::toPlainText() turns no-break spaces into ordinary ones, so a draft filled
        // that way would fail here. The last space checks that the end of an argument is not
        // trimmed.
        QTest::keyClicks(arguments, QStringLiteral("a\u00a0b "));
        // No-break spaces stay what they are; the line break is a line feed.
        QCOMPARE(owner.draft.arguments, QString("--name\na\u00a0b "));
        QCOMPARE(owner.draft.argumentList(), QStringList({"--name", "a\u00a0b "}));
    }

    // What shows as a new line starts a new argument, however it was typed or pasted.
    void everyLineBreakStartsAnArgument_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("Shift+Return") << 0;
        QTest::newRow("a pasted line separator") << 1;
        QTest::newRow("a pasted paragraph separator") << 2;
    }

    void everyLineBreakStartsAnArgument()
    {
        QFETCH(int, how);
        Owner owner(newDraft("localApps"));
        auto* arguments = owner.find<QPlainTextEdit>("mcpArguments");
        arguments->setFocus();
        QTest::keyClicks(arguments, QStringLiteral("--one"));
        if (how == 0) {
            // Qt puts a line separator inside the same paragraph for this key, where plain Return
            // starts a new paragraph. Both have to end up as a line feed in the draft.
            QTest::keyClick(arguments, Qt::Key_Return, Qt::ShiftModifier);
        } else {
            // The two separators are stored differently by the text document: the first stays a
            // character within the paragraph, the second splits it.
            arguments->insertPlainText(how == 1 ? QString(QChar::LineSeparator)
                                                : QString(QChar::ParagraphSeparator));
        }
        QTest::keyClicks(arguments, QStringLiteral("--two"));
        QCOMPARE(owner.draft.argumentList(), QStringList({"--one", "--two"}));
    }

    void tokenFieldTitleAndToken()
    {
        MCPConnectionDraft draft = newDraft("online");
        draft.authType = QStringLiteral("bearerToken");
        Owner owner(draft);
        auto* token = owner.find<QLineEdit>("mcpToken");
        QCOMPARE(token->placeholderText(), QString("Access token"));
        // A saved token is never put into the field; the form learns only that there is one and
        // changes the hint.
        owner.form->setHasSecret(true);
        QCOMPARE(token->placeholderText(), QString("Replace saved token (leave blank to keep)"));
        owner.type("mcpToken", "s3cret");
        QCOMPARE(owner.credential, QString("s3cret"));
        // The token travels through its own setter, so the draft, which is compared as a whole,
        // stays equal to the one it started from.
        QCOMPARE(owner.draft, draft);
        // Emptied by the owner after a save: the field follows.
        owner.credential.clear();
        owner.form->refresh();
        QCOMPARE(token->text(), QString());
    }

    void choosingTheExecutable()
    {
        Owner owner(newDraft("localApps"));
        owner.type("mcpCommand", "/typed/path");
        // Answers are used in order: the first click is cancelled, the second returns a path with
        // a space in it.
        owner.dialogs->openAnswers = {std::nullopt, QStringLiteral("/opt/chosen tool")};
        auto* choose = owner.find<QPushButton>("mcpChooseExecutable");
        QTest::mouseClick(choose, Qt::LeftButton);
        QTRY_COMPARE(owner.dialogs->openRequests.size(), std::size_t(1));
        // Lets the cancelled answer be handled before the command is checked; otherwise the check
        // could pass merely because nothing had arrived yet.
        QCoreApplication::processEvents();
        QCOMPARE(owner.draft.command, QString("/typed/path"));
        QTest::mouseClick(choose, Qt::LeftButton);
        QTRY_COMPARE(owner.draft.command, QString("/opt/chosen tool"));
        QCOMPARE(owner.find<QLineEdit>("mcpCommand")->text(), QString("/opt/chosen tool"));
        // Without name filters a program of any name or extension can be chosen.
        QVERIFY(owner.dialogs->openRequests.back().nameFilters.isEmpty());
    }

    void theOwnerMayAnswerAnEdit()
    {
        // As the new-connection sheet does: switching to stdio drops OAuth.
        Owner owner(newDraft("online"));
        // Picked before the spy exists, so that the count at the end covers the change of
        // transport alone.
        owner.pick("mcpAuthentication", "OAuth sign-in");
        QSignalSpy edited(owner.form.get(), &MCPConnectionForm::edited);
        // The slot changes the draft directly and does not call refresh(), so the form has to read
        // the draft again after it emits edited().
        QObject::connect(owner.form.get(), &MCPConnectionForm::edited, [&owner] {
            if (owner.draft.transport == QLatin1String("stdio") &&
                owner.draft.authType == QLatin1String("oauth2")) {
                owner.draft.authType = QStringLiteral("none");
            }
        });
        owner.pick("mcpTransport", "stdio — local executable");
        QCOMPARE(owner.chosen("mcpAuthentication"), QString("None"));
        QVERIFY(!owner.shown("mcpOAuthGroup"));
        // The owner's answer is not an edit of its own: a second signal here could make owner and
        // form call each other in turn.
        QCOMPARE(edited.count(), 1);
    }
};

QUORVEL_QTEST_SUITE(TestMCPConnectionForm)
#include "test_mcp_connection_form.moc"
