/*
 * Checks the activation environment from single values up to a launch. A table runs accepted and
 * refused values through isAcceptedActivationValue and filterActivationEnvironment; the fixture
 * tests then write and read real records in a temporary directory; the last one registers an agent
 * and follows a recorded display into its launch specification. The fixture names the registry
 * directory without creating it, so a test that needs it in a certain state has to make it first.
 */
#include "platform/launchagents/ActivationEnvironment.h"
#include "platform/launchagents/LaunchAgents.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::launchagents;

namespace {

struct ActivationRow
{
    const char* name;
    const char* variable;
    // A std::string rather than a pointer because one row is built at run time: 300 letters, over
    // the 255-byte limit.
    std::string value;
    bool accepted;
};

// A hex escape runs on through the hex digits that follow it, so the text after one must start
// with another character, as the x in "\xc2\x85x" and the slash after \xab do.
const ActivationRow activationRows[] = {
    {"local X display", "DISPLAY", ":0", true},
    {"X display with screen", "DISPLAY", ":1.0", true},
    {"forwarded X display", "DISPLAY", "localhost:10.0", true},
    {"X display without number", "DISPLAY", "localhost:", false},
    {"X display with words", "DISPLAY", ":0 && rm -rf ~", false},
    {"X display with a newline", "DISPLAY", ":0\nLD_PRELOAD=/tmp/x.so", false},
    {"empty X display", "DISPLAY", "", false},
    {"Wayland socket name", "WAYLAND_DISPLAY", "wayland-0", true},
    {"Wayland socket path", "WAYLAND_DISPLAY", "/run/user/1000/wayland-1", true},
    {"Wayland name with a slash", "WAYLAND_DISPLAY", "../wayland-0", false},
    {"Wayland name of dots", "WAYLAND_DISPLAY", "..", false},
    {"X authority file", "XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.ABC123", true},
    {"X authority in a UTF-8 home", "XAUTHORITY", "/home/zo\xc3\xab/.Xauthority", true},
    {"relative X authority", "XAUTHORITY", ".Xauthority", false},
    {"X authority climbing out", "XAUTHORITY", "/home/owner/../../etc/shadow", false},
    {"X authority with a tab", "XAUTHORITY", "/home/owner/\t.Xauthority", false},
    {"X authority with a C1 control", "XAUTHORITY", "/home/owner/\xc2\x85x", false},
    {"X authority that is not UTF-8", "XAUTHORITY", "/home/\xff/.Xauthority", false},
    {"runtime directory", "XDG_RUNTIME_DIR", "/run/user/1000", true},
    {"runtime directory with DEL", "XDG_RUNTIME_DIR", "/run/user/1000\x7f", false},
    {"session bus path", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", true},
    {"session bus with guid", "DBUS_SESSION_BUS_ADDRESS",
     "unix:abstract=/tmp/dbus-XyZ,guid=0123abcd;unix:path=/tmp/b%20us", true},
    {"session bus without transport", "DBUS_SESSION_BUS_ADDRESS", "/run/user/1000/bus", false},
    {"session bus with a space", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/a bus", false},
    {"session bus with a quote", "DBUS_SESSION_BUS_ADDRESS", "unix:path='/run/bus'", false},
    {"desktop name", "XDG_CURRENT_DESKTOP", "GNOME", true},
    {"desktop name list", "XDG_CURRENT_DESKTOP", "ubuntu:GNOME", true},
    {"desktop name with a space", "XDG_CURRENT_DESKTOP", "KDE Plasma", false},
    {"desktop list with an empty name", "XDG_CURRENT_DESKTOP", "KDE::X", false},
    {"overlong desktop name", "XDG_CURRENT_DESKTOP", std::string(300, 'K'), false},
    {"a variable not on the list", "LD_PRELOAD", "/tmp/inject.so", false},
    {"the search path", "PATH", "/usr/bin", false},
    {"a Qt platform", "QT_QPA_PLATFORM", "offscreen", false},
};

class ActivationEnvironmentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/quorvel-activation-XXXXXX";
        m_root = ::mkdtemp(pattern);
        m_directory = m_root / "launch-agents";
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::filesystem::path m_root;
    std::filesystem::path m_directory;
};

} // namespace

TEST(ActivationEnvironmentValues, OnlyPlausibleValuesOfTheListedVariablesAreKept)
{
    for (const auto& row : activationRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isAcceptedActivationValue(row.variable, row.value), row.accepted);
        const auto kept =
            filterActivationEnvironment({std::string(row.variable) + "=" + row.value});
        if (row.accepted) {
            EXPECT_EQ(kept, std::vector<std::string>{std::string(row.variable) + "=" + row.value});
        } else {
            EXPECT_TRUE(kept.empty());
        }
    }
}

TEST(ActivationEnvironmentValues, TheFirstEntryOfANameCountsAndTheListOrderHolds)
{
    // "DISPLAY=bad display" comes first and is refused, and "DISPLAY=:3" is not tried after it.
    // HOME is not listed and "no-equals" has no name. The two left swap places because
    // WAYLAND_DISPLAY stands before XDG_CURRENT_DESKTOP in the list.
    const auto kept = filterActivationEnvironment({"XDG_CURRENT_DESKTOP=KDE", "HOME=/home/owner",
                                                   "DISPLAY=bad display", "DISPLAY=:3",
                                                   "WAYLAND_DISPLAY=wayland-0", "no-equals"});
    EXPECT_EQ(kept,
              (std::vector<std::string>{"WAYLAND_DISPLAY=wayland-0", "XDG_CURRENT_DESKTOP=KDE"}));
}

TEST_F(ActivationEnvironmentTest, ARecordIsPrivateAndReadBackFiltered)
{
    auto recorded = recordActivationEnvironment(
        m_directory, {"DISPLAY=:9", "XAUTHORITY=/home/owner/.Xauthority", "LD_PRELOAD=/tmp/x.so",
                      "XDG_CURRENT_DESKTOP=bad desktop"});
    // The first check is for no error, the second for a record written; a session without a
    // display passes the first and fails the second.
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(*recorded);
    struct stat status
    {
    };
    ASSERT_EQ(::stat(m_directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    const auto file = m_directory / std::string(activationEnvironmentFileName);
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(readActivationEnvironment(m_directory),
              (std::vector<std::string>{"DISPLAY=:9", "XAUTHORITY=/home/owner/.Xauthority"}));

    // A record edited by hand is filtered again when it is read.
    std::ofstream(file, std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>DISPLAY</key><string>:1</string>"
           "<key>LD_PRELOAD</key><string>/tmp/x.so</string>"
           "<key>XDG_RUNTIME_DIR</key><string>relative</string>"
           "</dict></plist>\n";
    // The stream above was a temporary, closed at the end of its statement, so the file is
    // complete here. DISPLAY=:1 stays; LD_PRELOAD is not listed, and "relative" does not start
    // with a slash.
    EXPECT_EQ(readActivationEnvironment(m_directory), std::vector<std::string>{"DISPLAY=:1"});
}

TEST_F(ActivationEnvironmentTest, ASessionWithoutADisplayKeepsTheEarlierRecord)
{
    ASSERT_TRUE(recordActivationEnvironment(m_directory, {"WAYLAND_DISPLAY=wayland-1"}));
    // None of the three gives a display: the runtime directory is accepted but is not one, the
    // empty DISPLAY is refused, and "../x" holds a slash without starting with one.
    auto again = recordActivationEnvironment(
        m_directory, {"XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=", "WAYLAND_DISPLAY=../x"});
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(readActivationEnvironment(m_directory),
              std::vector<std::string>{"WAYLAND_DISPLAY=wayland-1"});
    EXPECT_TRUE(readActivationEnvironment(m_root / "nothing-recorded").empty());
}

TEST_F(ActivationEnvironmentTest, ADirectoryOthersCanWriteIsRefused)
{
    // The mode is set by chmod after creation because the umask would take bits off a mode applied
    // at creation.
    std::filesystem::create_directory(m_directory);
    ::chmod(m_directory.c_str(), 0777);
    EXPECT_FALSE(recordActivationEnvironment(m_directory, {"DISPLAY=:0"}));
    EXPECT_FALSE(std::filesystem::exists(m_directory / std::string(activationEnvironmentFileName)));
}

// The registry hands the recorded session to the services it launches.
TEST_F(ActivationEnvironmentTest, TheRegistryPassesTheRecordToItsLaunches)
{
    // Serves as both label and mach service name, since launchSpecification looks the service up
    // as a label.
    const std::string sessionLabel = "app.quorvel.session-test";
    const auto bundle = m_root / "Quorvel.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(bundle / "Contents/Library/LaunchAgents");
    // Registration checks that the program is an executable regular file, so a one-line script
    // with mode 0755 is enough; the test does not run it.
    std::ofstream(bundle / "Contents/MacOS/agent") << "#!/bin/sh\n";
    ::chmod((bundle / "Contents/MacOS/agent").c_str(), 0755);
    std::ofstream(bundle / "Contents/Library/LaunchAgents/agent.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>"
        << sessionLabel << "</string><key>BundleProgram</key><string>Contents/MacOS/agent</string>"
        << "<key>MachServices</key><dict><key>" << sessionLabel
        << "</key><true/></dict></dict></plist>\n";
    LaunchAgentRegistry registry(m_directory);
    LaunchAgentService service(bundle, "agent.plist", registry);
    // With no settings file and no earlier record the registration is approved at once, which
    // launchSpecification needs to return anything.
    ASSERT_TRUE(service.registerService());
    auto before = registry.launchSpecification(sessionLabel);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->environment.empty());

    ASSERT_TRUE(recordActivationEnvironment(m_directory, {"DISPLAY=:4", "PATH=/tmp"}));
    // The same registry object sees the new record without registering again; PATH was dropped
    // when recording.
    auto after = registry.launchSpecification(sessionLabel);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->environment, std::vector<std::string>{"DISPLAY=:4"});
}
