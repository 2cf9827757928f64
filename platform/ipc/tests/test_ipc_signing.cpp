// Code-signing requirements on both ends of a connection, with programs signed by the build in
// every way a check has to tell apart: ad hoc, by the test team's leaf, with another identifier,
// not at all, and (here) tampered with after signing.

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Runtime.h"

#include "support/SyncClient.h"
#include "support/TestEnvironment.h"
#include "support/TestProtocol.h"
#include "support/TestServiceDelegate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quorvel::ipc;
namespace fs = std::filesystem;
using test::callAndWait;

namespace {

#ifdef QUORVEL_IPC_TEST_ANCHOR_TRUSTED
// Rows marked needsAnchor run only when this is true, as their requirements name an anchor and not
// just an identifier.
constexpr bool anchorTrusted = true;
#else
constexpr bool anchorTrusted = false;
#endif

const fs::path programs = QUORVEL_IPC_TEST_PROGRAMS;
const std::string teamIdentifier = QUORVEL_IPC_TEST_TEAM_ID;

// The text is not escaped, so it must not hold a quotation mark of its own.
std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// This names no signer, so an ad-hoc program and a team-signed one both satisfy it as long as the
// identifier matches.
std::string identifierRequirement(std::string_view identifier)
{
    return "identifier " + quoted(identifier);
}

// All three clauses have to hold. The last one pins the team, which is why client-team passes with
// teamIdentifier but is refused once "QOTHERTEAM" is put in its place.
std::string officialRequirement(std::string_view identifier, std::string_view team)
{
    return "anchor apple generic and identifier " + quoted(identifier) +
           " and certificate leaf[subject.OU] = " + quoted(team);
}

// A copy of a signed program that no longer matches its signature.
fs::path tamperedCopy(const fs::path& program)
{
    // The copy keeps the file name of the original. copy_file without options fails if the target
    // exists, so the scratch directory must not already hold a program of that name.
    const auto copy = test::scratchDirectory() / program.filename();
    fs::copy_file(program, copy);
    // The signature lies beside the program in a .qsig file and is copied unchanged, so it still
    // describes the program as it was before the extra byte.
    fs::copy_file(program.string() + ".qsig", copy.string() + ".qsig");
    // One added byte is enough to break the match. The temporary stream is closed at the end of
    // this statement, so the byte is written before the path is returned and the program can be
    // started.
    std::ofstream(copy, std::ios::app | std::ios::binary) << '\0';
    return copy;
}

class IpcSigning : public ::testing::Test
{
protected:
    // The options carry pointers to the fixture's own members, so a connection made from them
    // relies on the fixture being alive.
    ConnectionOptions options()
    {
        ConnectionOptions options;
        options.runtime = &m_runtime;
        options.launchServices = &m_services;
        return options;
    }

    // Members are destroyed in reverse order, so the runtime goes first and this object is still
    // there while it shuts down. Keep the two in this order.
    test::FixedLaunchServices m_services;
    Runtime m_runtime{Runtime::Options{.threads = 4}};
};

} // namespace

// Each row starts a listener with one requirement and runs one client program against it. The
// client's output and exit status tell whether it got through.
TEST_F(IpcSigning, ServiceAcceptsOnlyClientsThatSatisfyItsRequirement)
{
    const std::string client = "app.quorvel.ipc-test-client";
    struct Row
    {
        const char* name;
        fs::path program;
        std::string requirement;
        bool accepted;
        bool needsAnchor;
    };
    // The first five rows ask for an identifier only, so who signed does not matter but an intact
    // signature does. The last four add the anchor and the team, and there the ad-hoc client that
    // passed in the first row is refused.
    const Row rows[] = {
        {"ad-hoc client, identifier requirement", programs / "client-ad-hoc",
         identifierRequirement(client), true, false},
        {"team client, identifier requirement", programs / "client-team",
         identifierRequirement(client), true, false},
        {"unsigned client", programs / "client-unsigned", identifierRequirement(client), false,
         false},
        {"client with an identifier that is not allowed", programs / "client-other",
         identifierRequirement(client), false, false},
        {"tampered client", tamperedCopy(programs / "client-ad-hoc"), identifierRequirement(client),
         false, false},
        {"team client, official requirement", programs / "client-team",
         officialRequirement(client, teamIdentifier), true, true},
        {"ad-hoc client, official requirement", programs / "client-ad-hoc",
         officialRequirement(client, teamIdentifier), false, true},
        {"tampered team client, official requirement", tamperedCopy(programs / "client-team"),
         officialRequirement(client, teamIdentifier), false, true},
        {"team client, another team pinned", programs / "client-team",
         officialRequirement(client, "QOTHERTEAM"), false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only this row is passed over; the rows that need no anchor run in every build.
        if (row.needsAnchor && !anchorTrusted) {
            continue;
        }
        // A fresh name for each row keeps a client from reaching the listener of an earlier row.
        const auto name = test::uniqueServiceName("guarded");
        ListenerOptions listenerOptions;
        listenerOptions.runtime = &m_runtime;
        auto listener = Listener::machService(name, listenerOptions);
        ASSERT_TRUE(listener) << listener.error().message;
        // The requirement reaches the listener's side through the delegate, which has to be set
        // before resume() lets clients in.
        auto delegate = std::make_shared<test::TestServiceDelegate>(
            test::TestServiceSettings{.clientRequirement = row.requirement});
        (*listener)->setDelegate(delegate);
        (*listener)->resume();

        auto run = test::runProgram(row.program, {"--mach", name, "--echo", "hi"});
        ASSERT_TRUE(run.finished);
        if (row.accepted) {
            EXPECT_EQ(run.output, "echo hi\n");
            EXPECT_EQ(run.exitStatus, 0);
        } else {
            // rfind with position 0 looks at the start of the output only, so this is a prefix
            // test. The reason after the prefix is left open and printed if the test fails.
            EXPECT_EQ(run.output.rfind("invalidated: ", 0), 0u) << run.output;
            EXPECT_EQ(run.exitStatus, 1);
        }
        // The delegate saw every client; the requirement was checked after it accepted.
        EXPECT_EQ(delegate->decisions(), 1);
        (*listener)->invalidate();
    }
    // This comes after the loop so that the other rows have been checked by then. The test is then
    // reported as skipped, which shows that part of the table did not run.
    if (!anchorTrusted) {
        GTEST_SKIP() << "the checks that need the test anchor were skipped: this build trusts "
                        "the anchor of QUORVEL_ANCHOR_PUBLIC_KEY";
    }
}

// The check runs in the other direction here: the client sets a requirement for the service. What
// matters is not only that the call fails but that the one-way message sent before it never
// arrives.
TEST_F(IpcSigning, ClientSendsNothingToAServiceThatFailsItsRequirement)
{
    const std::string service = "app.quorvel.ipc-test-service";
    // Both requirements also test an Info.plist value, so the service's info has to match in
    // addition to its identifier.
    const std::string development =
        identifierRequirement(service) + " and info[CFBundlePackageType] = \"APPL\"";
    const std::string official =
        officialRequirement(service, teamIdentifier) + " and info[CFBundlePackageType] = \"APPL\"";
    struct Row
    {
        const char* name;
        fs::path program;
        std::string requirement;
        bool accepted;
        bool needsAnchor;
    };
    const Row rows[] = {
        {"ad-hoc service", programs / "service-ad-hoc", development, true, false},
        {"unsigned service", programs / "service-unsigned", development, false, false},
        {"service with another identifier", programs / "service-other", development, false, false},
        {"tampered service", tamperedCopy(programs / "service-ad-hoc"), development, false, false},
        {"team service, official requirement", programs / "service-team", official, true, true},
        {"ad-hoc service, official requirement", programs / "service-ad-hoc", official, false,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsAnchor && !anchorTrusted) {
            continue;
        }
        const auto name = test::uniqueServiceName("checked");
        // Registers which program to start for this name, and with which arguments. The idle limit
        // of 3000 ms lets a service end by itself if the test stops before it sends "exit:".
        m_services.add(name, {row.program, {"--mach", name, "--idle-exit-ms", "3000"}});

        auto guarded = Connection::toMachService(name, options());
        guarded->setRemoteInterface(test::testServiceProtocol());
        // The requirement is set before resume() and before the first message, so there is no
        // moment at which the connection could send without it.
        ASSERT_TRUE(guarded->setCodeSigningRequirement(row.requirement));
        guarded->resume();
        // The note is sent first and its error is ignored on purpose. Whether it arrived is read
        // back from the service below, which is stronger evidence than an error on the client's
        // side.
        guarded->remoteProxy([](const quorvel::foundation::Error&) {})
            .send("note:", {Data{"secret"}});
        auto outcome = callAndWait(*guarded, "echo:withReply:", {Data{"hello"}});
        if (row.accepted) {
            ASSERT_TRUE(outcome.reply) << (outcome.error ? outcome.error->message : "timed out");
        } else {
            // The assertion has to come first, as the following lines read through outcome.error.
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code, "connection_invalid");
            EXPECT_NE(outcome.error->message.find("code-signing requirement"), std::string::npos)
                << outcome.error->message;
        }

        // Ask the same service process, without a requirement, what reached it.
        auto plain = Connection::toMachService(name, options());
        // This second connection sets no requirement, so it can talk to the services that the
        // guarded one refuses, the unsigned one included.
        plain->setRemoteInterface(test::testServiceProtocol());
        plain->resume();
        auto notes = callAndWait(*plain, "notes:withReply:", {});
        ASSERT_TRUE(notes.reply);
        // A refused service must answer with empty notes: had the "note:" message gone out before
        // the check, "secret" would show up here.
        EXPECT_EQ(std::get<Data>(notes.reply->at(0)).bytes, row.accepted ? "secret" : "");
        // Asks the service to end now, so that it does not linger until its idle limit while the
        // next row starts another.
        plain->remoteProxy([](const quorvel::foundation::Error&) {})
            .send("exit:", {std::int64_t{0}});
        plain->invalidate();
        guarded->invalidate();
    }
}

// The connection is never resumed: a bad requirement has to be reported by the setter itself, not
// later by a failing call.
TEST_F(IpcSigning, RequirementsThatDoNotCompileAreRefused)
{
    auto connection = Connection::toMachService(test::uniqueServiceName("syntax"), options());
    // The texts are empty, a keyword without its operand, an anchor form that is not accepted, an
    // "and" with nothing after it, and "==" where the syntax has "=".
    for (const char* text : {"", "identifier", "anchor apple", "identifier \"a\" and",
                             "info[CFBundlePackageType] == \"APPL\""}) {
        SCOPED_TRACE(text);
        auto result = connection->setCodeSigningRequirement(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "requirement_invalid");
    }
    connection->invalidate();
}
