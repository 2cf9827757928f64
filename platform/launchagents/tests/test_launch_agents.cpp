/*
 * Registers, approves, unregisters and looks up a launch agent against a throwaway application
 * bundle on disk. The fixture writes a bundle holding one executable and one property list, then
 * builds a registry in a sibling directory and a service from the bundle, the plist's file name
 * and that registry. The tests act through the service and read the result back through the
 * registry, so they check that both agree on one state. Failing cases compare error codes, and one
 * test rewrites the plist in place between calls.
 */
#include "platform/launchagents/LaunchAgents.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace quorvel::launchagents;

namespace {

// Longer than the plist's file name, which has no ".development" part, so a lookup by label cannot
// succeed by matching the file name.
const std::string label = "app.quorvel.reminders-agent.development";

class LaunchAgentsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/quorvel-launch-agents-XXXXXX";
        m_root = ::mkdtemp(pattern);
        m_bundle = m_root / "Quorvel.app";
        std::filesystem::create_directories(m_bundle / "Contents/MacOS");
        std::filesystem::create_directories(m_bundle / "Contents/Library/LaunchAgents");
        const auto program = m_bundle / "Contents/MacOS/agent";
        // The unnamed stream closes at the end of this statement, so the script is complete before
        // its mode is changed.
        std::ofstream(program) << "#!/bin/sh\n";
        ::chmod(program.c_str(), 0755);
        // BundleProgram is relative to the bundle root, while ProgramArguments starts with the
        // program's own name.
        writeDefinition(R"(<dict>
  <key>Label</key><string>)" +
                        label + R"(</string>
  <key>BundleProgram</key><string>Contents/MacOS/agent</string>
  <key>ProgramArguments</key><array><string>agent</string><string>--serve</string></array>
  <key>MachServices</key><dict><key>)" +
                        label + R"(</key><true/></dict>
</dict>)");
        // The registry comes first because the service is constructed from it.
        m_registry.emplace(m_root / "registry");
        m_service.emplace(m_bundle, "app.quorvel.reminders-agent.plist", *m_registry);
    }

    void TearDown() override { std::filesystem::remove_all(m_root); }

    // Wraps the body in the XML header and plist element. Opening the stream truncates the file,
    // so each call replaces the previous definition completely.
    void writeDefinition(const std::string& body)
    {
        std::ofstream(m_bundle / "Contents/Library/LaunchAgents/app.quorvel.reminders-agent.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
            << body << "\n</plist>\n";
    }

    std::filesystem::path m_root;
    std::filesystem::path m_bundle;
    // Optional because its path is known only once SetUp has run. Declared before the service, so
    // it is destroyed after it.
    std::optional<LaunchAgentRegistry> m_registry;
    std::optional<LaunchAgentService> m_service;
};

} // namespace

TEST_F(LaunchAgentsTest, RegisterMakesTheServiceLaunchable)
{
    EXPECT_EQ(m_service->status(), ServiceStatus::notRegistered);
    EXPECT_EQ(m_registry->presence(label.c_str()), 0);
    ASSERT_TRUE(m_service->registerService());
    EXPECT_EQ(m_service->status(), ServiceStatus::enabled);
    EXPECT_EQ(m_registry->presence(label.c_str()), 1);

    auto launch = m_registry->launchSpecification(label);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->executable, m_bundle / "Contents/MacOS/agent");
    // The definition lists "agent" and "--serve"; the leading program name is dropped and only the
    // real argument remains.
    EXPECT_EQ(launch->arguments, std::vector<std::string>{"--serve"});
    EXPECT_FALSE(m_registry->launchSpecification("app.quorvel.other"));

    // Two layers are checked: the outer result says the lookup worked, the inner one that an entry
    // was found.
    auto registration = m_registry->registration(label);
    ASSERT_TRUE(registration && *registration);
    EXPECT_EQ((*registration)->bundle, m_bundle);
    EXPECT_TRUE(m_service->registerService()) << "registering again is harmless";
}

TEST_F(LaunchAgentsTest, UnregisterRemovesTheRegistration)
{
    ASSERT_TRUE(m_service->registerService());
    ASSERT_TRUE(m_service->unregisterService());
    EXPECT_EQ(m_service->status(), ServiceStatus::notRegistered);
    EXPECT_EQ(m_registry->presence(label.c_str()), 0);
    // Unlike a second registration, a second removal is an error.
    auto again = m_service->unregisterService();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, jobNotFoundError);
    EXPECT_EQ(again.error().domain, "SMAppServiceErrorDomain");
}

TEST_F(LaunchAgentsTest, OwnerApproval)
{
    ASSERT_TRUE(m_registry->setRequiresOwnerApproval(true));
    auto denied = m_service->registerService();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, launchDeniedByUserError);
    // The refused registration is still remembered: the status is requiresApproval, not
    // notRegistered, although the label is neither present nor launchable yet.
    EXPECT_EQ(m_service->status(), ServiceStatus::requiresApproval);
    EXPECT_EQ(m_registry->presence(label.c_str()), 0);
    EXPECT_FALSE(m_registry->launchSpecification(label));

    // Approval alone enables the agent; no further registerService call is needed in between.
    ASSERT_TRUE(m_registry->setOwnerApproved(label, true));
    EXPECT_EQ(m_service->status(), ServiceStatus::enabled);
    EXPECT_EQ(m_registry->presence(label.c_str()), 1);
    EXPECT_TRUE(m_service->registerService()) << "an approved registration stays approved";
    EXPECT_EQ(m_service->status(), ServiceStatus::enabled);
}

TEST_F(LaunchAgentsTest, BadDefinitions)
{
    struct Row
    {
        const char* name;
        std::string body;
        int code;
    };
    // Each body has its own defect. The last one names a path inside the bundle where no file
    // exists, whereas "../../bin/sh" climbs out of it.
    const Row rows[] = {
        {"not a property list", "<nonsense/>", invalidPlistError},
        {"label with a slash",
         R"(<dict><key>Label</key><string>a/b</string><key>Program</key><string>/bin/true</string></dict>)",
         invalidPlistError},
        {"program outside the bundle",
         R"(<dict><key>Label</key><string>x</string><key>BundleProgram</key><string>../../bin/sh</string></dict>)",
         invalidPlistError},
        {"no program", R"(<dict><key>Label</key><string>x</string></dict>)", invalidPlistError},
        {"program that does not exist",
         R"(<dict><key>Label</key><string>x</string><key>BundleProgram</key><string>Contents/MacOS/none</string></dict>)",
         invalidPlistError},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeDefinition(row.body);
        auto registered = m_service->registerService();
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().code, row.code);
    }
    // With the definition gone the status is notFound, which is distinct from the notRegistered of
    // a valid but unregistered agent.
    std::filesystem::remove(m_bundle /
                            "Contents/Library/LaunchAgents/app.quorvel.reminders-agent.plist");
    EXPECT_EQ(m_service->status(), ServiceStatus::notFound);
    EXPECT_EQ(m_service->registerService().error().code, jobPlistNotFoundError);
}

TEST_F(LaunchAgentsTest, PresenceOfNames)
{
    // The answer has three values: 1 for present, 0 for absent and -1 for a question that cannot
    // be answered. A name of 127 characters is still accepted, one of 128 is not.
    EXPECT_EQ(m_registry->presence(nullptr), -1);
    EXPECT_EQ(m_registry->presence(std::string(128, 'a').c_str()), -1);
    EXPECT_EQ(m_registry->presence(std::string(127, 'a').c_str()), 0);
    EXPECT_EQ(m_registry->presence("../../etc/passwd"), 0);

    // Registering first means the -1 below comes from the directory's mode and not from a missing
    // label.
    ASSERT_TRUE(m_service->registerService());
    ::chmod(m_registry->directory().c_str(), 0777);
    EXPECT_EQ(m_registry->presence(label.c_str()), -1)
        << "a registry others can write is not trusted";
    EXPECT_FALSE(m_registry->launchSpecification(label));
    ::chmod(m_registry->directory().c_str(), 0700);
}
