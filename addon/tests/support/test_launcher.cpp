// Starts a program as its child and waits for it, so that the program's parent process is this
// launcher. Its copies are signed as the broker (for the broker-parent check) or as something
// else; the keychain tests also use copies of it as the app's other signed executables.
//
//   addon_test_launcher PROGRAM [ARGUMENT...]
//
// The child gets this process's environment and standard streams. Exit status: the child's, or
// 128 + the signal that ended it; 127 when it cannot be started.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: addon_test_launcher PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[1], nullptr, nullptr, argv + 1, environ);
    if (spawned != 0) {
        std::fprintf(stderr, "addon_test_launcher: %s: %s\n", argv[1], std::strerror(spawned));
        return 127;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
