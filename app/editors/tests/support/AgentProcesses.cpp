#include "app/editors/tests/support/AgentProcesses.h"

#include <csignal>
#include <fstream>
#include <iterator>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quorvel::app::testing {

void endAgentsOfTestRoot(const std::filesystem::path& agent, const std::string& rootEntry)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path wanted = fs::weakly_canonical(agent, error);
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code gone;
        if (fs::read_symlink(process.path() / "exe", gone) != wanted || gone) {
            continue;
        }
        std::ifstream environ(process.path() / "environ", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(environ), {}};
        if (text.find(rootEntry + '\0') != 0 &&
            text.find('\0' + rootEntry + '\0') == std::string::npos) {
            continue;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(name), 0));
        if (pidfd < 0) {
            continue;
        }
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        pollfd exited{pidfd, POLLIN, 0};
        ::poll(&exited, 1, 30000);
        ::close(pidfd);
    }
}

} // namespace quorvel::app::testing
