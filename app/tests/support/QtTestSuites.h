#pragma once

// Qt test suites that share one executable per area. A suite's source ends with
// QUORVEL_QTEST_SUITE(Class) (a widgets application) or QUORVEL_QTEST_GUILESS_SUITE(Class) (a core
// application) where a stand-alone test would end with QTEST_MAIN or QTEST_GUILESS_MAIN. The
// suite is named after its source file without the extension; the executable runs the suite
// named by its first argument and passes the rest to QTest (test functions, -o, -v2 …), and
// lists its suites with --list.
//
// Few executables keep links and moc runs, most of the build's cost, down; ctest still runs and
// names every suite on its own.

#include <QObject>

#include <memory>

namespace quorvel::app::testing {

enum class SuiteApplication
{
    Core,
    Widgets
};

using SuiteFactory = std::unique_ptr<QObject> (*)();

// Called from static initialisers; returns true so it can initialise a constant.
bool registerQtSuite(const char* sourceFile, SuiteApplication application, SuiteFactory factory);

} // namespace quorvel::app::testing

// Several suites may share one translation unit in a unity build, so each registration gets a name
// of its own.
#define QUORVEL_QTEST_CONCAT_(a, b) a##b
#define QUORVEL_QTEST_CONCAT(a, b) QUORVEL_QTEST_CONCAT_(a, b)
#define QUORVEL_QTEST_SUITE_WITH(TestObject, Application)                                          \
    namespace {                                                                                    \
    [[maybe_unused]] const bool QUORVEL_QTEST_CONCAT(quorvelQtSuiteRegistered, __COUNTER__) =      \
        ::quorvel::app::testing::registerQtSuite(__FILE__, Application,                            \
                                                 []() -> std::unique_ptr<QObject> {                \
                                                     return std::make_unique<TestObject>();        \
                                                 });                                               \
    }

#define QUORVEL_QTEST_SUITE(TestObject)                                                            \
    QUORVEL_QTEST_SUITE_WITH(TestObject, ::quorvel::app::testing::SuiteApplication::Widgets)
#define QUORVEL_QTEST_GUILESS_SUITE(TestObject)                                                    \
    QUORVEL_QTEST_SUITE_WITH(TestObject, ::quorvel::app::testing::SuiteApplication::Core)
