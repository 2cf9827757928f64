#pragma once

// The threads behind connections and listeners. Every connection has a thread of its own that
// runs its socket, its timers and its handlers (exported object, replies, errors, connection
// handlers), so that a message is handled on the thread that read it, waking no other, and a
// handler that takes long holds up its own connection only. A pool runs the rest: listeners
// and their delegates, connecting (which may wait for the launch lock), code-signing checks and
// the reaping of services that connections launched.
//
// Threads: create and destroy it on one thread; the accessors may be called from any thread.
// Every connection and listener that uses a runtime must be invalidated and released before the
// runtime is destroyed; the destructor waits for the connections' threads to run their last
// handlers. Runtime::shared() is created on first use and lives until the process exits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/UniqueFd.h"

namespace quorvel::ipc {

// One connection's thread and the context it runs. The thread ends once the connection has let
// it go (release()) and nothing is left to run on it.
class ConnectionThread final
{
public:
    ConnectionThread();
    boost::asio::io_context& context() { return m_context; }
    void release();

private:
    // Told one thread runs it: completions run where the socket's readiness was seen.
    boost::asio::io_context m_context{1};
    std::mutex m_mutex;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        m_work; // guarded by m_mutex
};

class Runtime final
{
public:
    struct Options
    {
        // The pool's threads (at least one); connections have threads of their own.
        std::size_t threads = 2;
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

    // The pool's context.
    boost::asio::io_context& ioContext() { return *m_ioContext; }

    // Starts a connection's thread; it keeps running until released. Throws std::system_error
    // when no thread can be made (the caller refuses the connection it would have served).
    std::shared_ptr<ConnectionThread> startConnectionThread();

    // Runs work that may take long (reading a peer's executable) on a thread of its own, so
    // that it delays neither the pool nor another peer's check. False when no thread can be
    // made; the work is then dropped unrun.
    bool runOnThreadOfItsOwn(std::function<void()> work);

    // Waits for a launched service to end and reaps it.
    void adoptChild(UniqueFd pidfd);

private:
    std::optional<boost::asio::io_context> m_ioContext;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;

    // Connection threads still running; shared with them, so that one that ends after the
    // runtime (see the destructor) touches nothing of it.
    struct Census
    {
        std::mutex mutex;
        std::condition_variable ended;
        std::list<std::weak_ptr<ConnectionThread>> running; // guarded by mutex
    };
    std::shared_ptr<Census> m_census = std::make_shared<Census>();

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
