// A tiny program for the code-signing tests to sign and run: it says "ready" once it runs, then
// waits for the end of its standard input and exits.

#include <unistd.h>

int main()
{
    static const char ready[] = "ready\n";
    if (::write(STDOUT_FILENO, ready, sizeof ready - 1) != static_cast<ssize_t>(sizeof ready - 1)) {
        return 1;
    }
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
