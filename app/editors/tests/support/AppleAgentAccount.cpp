#include "app/editors/tests/support/AppleAgentAccount.h"

#include <fstream>

#include <stdlib.h>

#include "app/agent_registration/RemindersAgentService.h"
#include "app/agent_registration/SystemEventKitAgentRegistration.h"
#include "app/editors/tests/support/AgentProcesses.h"
#include "app/tests/support/BundledCoreModel.h"

namespace quorvel::app::testing {

namespace fs = std::filesystem;

namespace {

void appleAccountWriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

} // namespace

AppleAgentAccount::AppleAgentAccount(const char* pattern)
{
    std::string made = pattern;
    if (::mkdtemp(made.data()) == nullptr) {
        return;
    }
    m_root = made;
    fs::create_directories(storeHome());
    for (fs::path part = storeHome(); part != m_root; part = part.parent_path()) {
        fs::permissions(part, fs::perms::owner_all);
    }
    for (const char* name : {"home", "xdg"}) {
        fs::create_directory(m_root / name);
        fs::permissions(m_root / name, fs::perms::owner_all);
    }
    m_savedHome = qgetenv("HOME");
    m_savedDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("QUORVEL_TEST_ROOT", QByteArray::fromStdString(m_root.string()));
    qputenv("HOME", QByteArray::fromStdString((m_root / "home").string()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((m_root / "xdg").string()));
    qunsetenv("QUORVEL_LAUNCH_AGENTS_DIR");
    qunsetenv("QUORVEL_EVENTSTORE_HOME");
}

AppleAgentAccount::~AppleAgentAccount()
{
    if (m_root.empty()) {
        return;
    }
    qunsetenv("QUORVEL_TEST_ROOT");
    qputenv("HOME", m_savedHome);
    if (m_savedDataHome.isNull()) {
        qunsetenv("XDG_DATA_HOME");
    } else {
        qputenv("XDG_DATA_HOME", m_savedDataHome);
    }
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

fs::path AppleAgentAccount::storeHome() const
{
    return m_root / ".local/share/quorvel/calendars";
}

fs::path AppleAgentAccount::registry() const
{
    return m_root / ".local/share/quorvel/launch-agents";
}

void AppleAgentAccount::writeCollection(const std::string& directory, const std::string& entityType,
                                        const std::string& title) const
{
    const fs::path collection = storeHome() / directory;
    fs::create_directory(collection);
    fs::permissions(collection, fs::perms::owner_all);
    appleAccountWriteFile(collection / "quorvel-collection.json",
                          R"({"entity_type":")" + entityType + "\"}\n");
    appleAccountWriteFile(collection / "displayname", title + "\n");
}

void AppleAgentAccount::writeAuthorization(const std::string& json) const
{
    appleAccountWriteFile(storeHome() / "authorization.json", json + "\n");
}

void AppleAgentAccount::endAgents(const fs::path& bundle) const
{
    endAgentsOfTestRoot(bundle / "Contents/MacOS/app.quorvel.reminders-agent",
                        "QUORVEL_TEST_ROOT=" + m_root.string());
}

std::unique_ptr<BundledCoreModel> makeAppleAgentModel(const char* name)
{
    return std::make_unique<BundledCoreModel>(
        name, [](const fs::path& bundle, platform::UserDefaults& defaults) {
            return std::make_unique<RemindersAgentService>(
                std::make_unique<SystemEventKitAgentRegistration>(
                    SystemEventKitAgentRegistration::Options{bundle, "e2e"}, defaults));
        });
}

} // namespace quorvel::app::testing
