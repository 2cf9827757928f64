/*
 * Puts an access question to the owner by running a separate program and turning its exit status
 * into an authorization answer. A prompt first builds the filtered environment, then settles the
 * program path, checks for a display and spawns the program; a failure in any of these calls the
 * completion at once, on the calling thread. After a successful spawn, a detached thread waits for
 * the child and calls the completion from there. That thread holds only the pid and the
 * completion, so the prompter may be destroyed while a question is open.
 */
#include "platform/eventstore/AccessPrompter.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::eventstore {

namespace {

constexpr std::string_view bundleConsentProgram = "Contents/MacOS/quorvel-consent";

// What a dialog on the owner's desktop needs, and nothing that could change what the program
// loads (no LD_*, no QT_PLUGIN_PATH, no QT_QPA_PLATFORM).
constexpr std::array<std::string_view, 14> passedVariables = {
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_MESSAGES",
    "DISPLAY",
    "XAUTHORITY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP",
    "DBUS_SESSION_BUS_ADDRESS",
};

// The result is a view into the entry, valid only as long as the entry is. An entry without '='
// gives an empty name, which matches no passed variable and so gets dropped.
std::string_view nameOf(std::string_view entry)
{
    const auto equals = entry.find('=');
    return equals == std::string_view::npos ? std::string_view() : entry.substr(0, equals);
}

std::vector<std::string> sourceEnvironment(const ConsentProgramPrompter::Options& options)
{
    // A list that is present but empty still counts as given: the process's own environment is
    // read only when the option is unset.
    if (options.environment) {
        return *options.environment;
    }
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

std::vector<std::string> programEnvironment(const std::vector<std::string>& source)
{
    // PATH is not among the passed variables, so a PATH in the source can't replace or duplicate
    // this one.
    std::vector<std::string> entries{"PATH=/usr/bin:/bin"};
    for (const auto& entry : source) {
        const auto name = nameOf(entry);
        for (const auto passed : passedVariables) {
            // Names must match in full, so "LANGUAGE=de" is not taken for LANG. The whole entry is
            // copied, value included.
            if (name == passed) {
                entries.push_back(entry);
                break;
            }
        }
    }
    return entries;
}

bool hasDisplay(const std::vector<std::string>& environment)
{
    for (const auto& entry : environment) {
        const auto name = nameOf(entry);
        // The extra 1 is the '=': "DISPLAY=" has 8 characters, not more than 7 + 1, and counts as
        // no display, while "DISPLAY=:0" has 10 and passes.
        if ((name == "DISPLAY" || name == "WAYLAND_DISPLAY") && entry.size() > name.size() + 1) {
            return true;
        }
    }
    return false;
}

// The nearest ancestor directory named *.app of our own executable.
std::filesystem::path bundleConsentProgramPath()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    // From /opt/Quorvel.app/Contents/MacOS/quorvel the walk tries MacOS, Contents, then
    // Quorvel.app, and returns the program's path below that. The root is its own parent, so
    // without the root check the loop would never end outside a bundle.
    for (auto directory = executable.parent_path();
         !directory.empty() && directory != directory.root_path();
         directory = directory.parent_path()) {
        if (directory.extension() == ".app") {
            return directory / bundleConsentProgram;
        }
    }
    return {};
}

// Starts the program with stdio on /dev/null; its pid, or -1.
pid_t spawnProgram(const std::filesystem::path& program, std::string_view access,
                   std::vector<std::string> environment)
{
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    bool ready = true;
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        // After one failed action the rest are skipped, and the spawn below is skipped too, but
        // the actions are still destroyed.
        ready = ready &&
                ::posix_spawn_file_actions_addopen(&actions, descriptor, "/dev/null",
                                                   descriptor == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    }
    // The argument and environment arrays hold raw pointers into these strings and into the
    // by-value environment, so none of them may be changed or destroyed before the spawn call
    // returns.
    std::string programText = program.string();
    std::string flag = "--access";
    std::string accessText(access);
    std::array<char*, 4> argv{programText.data(), flag.data(), accessText.data(), nullptr};
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, and leaves the pid
    // unspecified on failure, hence the reset to -1.
    if (!ready || ::posix_spawn(&pid, programText.c_str(), &actions, nullptr, argv.data(),
                                envp.data()) != 0) {
        pid = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

foundation::Error consentUnavailable(std::string message)
{
    return foundation::Error{std::string(consentUnavailableError), std::move(message)};
}

foundation::Error noDesktopSession()
{
    return consentUnavailable(
        "Quorvel can't show its access dialog: no desktop session is known to the calendar "
        "background service. Quorvel records your desktop session when it starts on your "
        "desktop: quit Quorvel, open it again from your desktop, then choose Connect again.");
}

foundation::Error consentProgramCannotStart()
{
    return consentUnavailable(
        "Quorvel can't show its access dialog: its consent program (quorvel-consent) could not "
        "be started. Reinstall Quorvel, then choose Connect again.");
}

foundation::Error consentDialogNotShown()
{
    return consentUnavailable(
        "Quorvel couldn't show its access dialog on the desktop session it knows of. Open "
        "Quorvel in your current desktop session, then choose Connect again.");
}

foundation::Result<AuthorizationStatus> answerOf(int status)
{
    // The exit code means something only after a normal exit. A child killed by a signal, or one
    // that exits with a code such as 127, ends up at the error below, never at an answer.
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case 0:
            return AuthorizationStatus::FullAccess;
        case 1:
            return AuthorizationStatus::Denied;
        case 2:
            return AuthorizationStatus::NotDetermined;
        default:
            break;
        }
    }
    return consentDialogNotShown();
}

} // namespace

ConsentProgramPrompter::ConsentProgramPrompter() : ConsentProgramPrompter(Options{}) {}

ConsentProgramPrompter::ConsentProgramPrompter(Options options) : m_options(std::move(options)) {}

void ConsentProgramPrompter::prompt(EntityType type, Completion completion)
{
    auto environment = programEnvironment(sourceEnvironment(m_options));
    const std::filesystem::path program =
        m_options.program.empty() ? bundleConsentProgramPath() : m_options.program;
    // This looks at the filtered environment, the one the child will get. With both the display
    // and the program missing, the missing display is what gets reported.
    if (!hasDisplay(environment)) {
        completion(noDesktopSession());
        return;
    }
    if (program.empty()) {
        completion(consentProgramCannotStart());
        return;
    }
    const pid_t pid = spawnProgram(program, type == EntityType::Event ? "calendars" : "reminders",
                                   std::move(environment));
    if (pid < 0) {
        completion(consentProgramCannotStart());
        return;
    }
    // The owner may take as long as they like; the question is not withdrawn when the request
    // ends first, and a later answer is still theirs to record.
    std::thread([pid, completion = std::move(completion)] {
        int status = 0;
        pid_t ended = -1;
        // A signal handled on this thread can interrupt the wait, which is then repeated. The wait
        // also reaps the child, which would otherwise stay a zombie.
        do {
            ended = ::waitpid(pid, &status, 0);
        } while (ended < 0 && errno == EINTR);
        // The pid check must come before the status is decoded: after a failed wait the status is
        // still 0, which would read as a normal exit with code 0 and so as full access.
        completion(ended == pid ? answerOf(status) : consentDialogNotShown());
    }).detach();
}

} // namespace quorvel::eventstore
