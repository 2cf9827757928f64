#pragma once

// The threads behind connections and listeners: I/O threads that run the sockets (they never
// block and never run a handler) and a pool of handler threads on which every handler, exported
// object and listener delegate runs, each connection on its own serial strand. The runtime also
// reaps services that connections launched.
//
// Threads: create and destroy it on one thread; the accessors may be called from any thread.
// Every connection and listener that uses a runtime must be invalidated and released before the
// runtime is destroyed. Runtime::shared() is created on first use and lives until the process
// exits.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "foundation/UniqueFd.h"

namespace quorvel::ipc {

class Runtime final
{
public:
    struct Options
    {
        std::size_t ioThreads = 1;
        std::size_t handlerThreads = 4;
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static Runtime& shared();

    // For a process whose crypto library is torn down at exit (a module inside node): call it
    // once the process has begun to exit, before that teardown. From then on no peer's code
    // signature is checked (the connection is invalidated instead), and checks already running
    // are waited for, at most for the given time.
    static void stopCodeChecksForExit(std::chrono::milliseconds limit);

    boost::asio::io_context& ioContext() { return *m_ioContext; }
    boost::asio::thread_pool& handlerPool() { return m_handlerPool; }

    // Waits for a launched service to end and reaps it.
    void adoptChild(UniqueFd pidfd);

private:
    boost::asio::thread_pool m_handlerPool;
    // Destroyed first (see the destructor), while the handler pool's strands still exist.
    std::optional<boost::asio::io_context> m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_ioThreads;

    struct Child
    {
        Child(boost::asio::io_context& context, UniqueFd pidfd);
        boost::asio::posix::stream_descriptor pidfd;
        boost::asio::steady_timer retry;
        std::chrono::milliseconds retryDelay{1};
    };
    void watchChildLocked(std::list<Child>::iterator child);
    void retryChildLocked(std::list<Child>::iterator child);

    std::mutex m_childrenMutex;
    std::list<Child> m_children; // guarded by m_childrenMutex
};

// Around every code-signing check of a peer (Connection.cpp): begin is false once
// Runtime::stopCodeChecksForExit has run, and then the check must not be made.
bool beginCodeCheck();
void endCodeCheck();

} // namespace quorvel::ipc
