/*
 * Runs one of several Qt test suites linked into the same executable. Suites add themselves to a
 * shared map through registerQtSuite during static initialisation; main then looks up its first
 * argument there and hands the rest to runSuite, which creates the application, then the test
 * object, and returns QTest's result.
 */
#include "app/tests/support/QtTestSuites.h"

#include "app/ui/DecisionGuard.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quorvel::app::testing {
namespace {

struct Suite
{
    SuiteApplication application;
    SuiteFactory factory;
};

std::map<std::string, Suite>& suites()
{
    // Built on first use, since registrations come from static initialisers in other source files,
    // whose order is not fixed. The map is never deleted.
    static auto* registered = new std::map<std::string, Suite>();
    return *registered;
}

// Removes the directory first, so a dot in a folder name cannot cut the name short:
// "app/v1.2/PageTest.cpp" becomes "PageTest".
std::string suiteName(const char* sourceFile)
{
    std::string name = sourceFile;
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (const auto dot = name.find_last_of('.'); dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}

int runSuite(const Suite& suite, int argc, char** argv)
{
    // The application is made exactly as QTEST_MAIN or QTEST_GUILESS_MAIN would make it.
    std::unique_ptr<QCoreApplication> application;
    if (suite.application == SuiteApplication::Widgets) {
        application = std::make_unique<QApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    application->setAttribute(Qt::AA_Use96Dpi, true);
    // Tests press a deciding button as soon as it shows; those of the guard itself set their
    // own time and settle time.
    ui::setDecisionTiming(
        {[] { return std::chrono::steady_clock::now(); }, std::chrono::milliseconds(0)});
    // Declared after the application, so the test object is destroyed while the application still
    // exists.
    const std::unique_ptr<QObject> test = suite.factory();
    return QTest::qExec(test.get(), argc, argv);
}

} // namespace

bool registerQtSuite(const char* sourceFile, SuiteApplication application, SuiteFactory factory)
{
    const auto [it, inserted] =
        suites().emplace(suiteName(sourceFile), Suite{application, factory});
    // Names carry no directory, so files of the same name in different folders collide here.
    if (!inserted) {
        std::fprintf(stderr, "two Qt test suites are named %s\n", it->first.c_str());
        std::abort();
    }
    return true;
}

} // namespace quorvel::app::testing

int main(int argc, char* argv[])
{
    using quorvel::app::testing::suites;
    if (argc < 2 || std::strcmp(argv[1], "--list") == 0) {
        for (const auto& [name, suite] : suites()) {
            std::printf("%s\n", name.c_str());
        }
        return argc < 2 ? 2 : 0;
    }
    const auto found = suites().find(argv[1]);
    if (found == suites().end()) {
        std::fprintf(stderr, "no Qt test suite named %s (--list names them)\n", argv[1]);
        return 2;
    }
    // QTest sees the program name followed by the suite's own arguments.
    std::vector<char*> arguments{argv[0]};
    // Skips the suite name: {"tests", "PageTest", "-v2"} with argc 3 becomes {"tests", "-v2"} with
    // count 2. The closing null is not counted.
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    arguments.push_back(nullptr);
    int count = argc - 1;
    return quorvel::app::testing::runSuite(found->second, count, arguments.data());
}
