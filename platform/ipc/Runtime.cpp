#include "platform/ipc/Runtime.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include <sys/wait.h>

namespace quorvel::ipc {

Runtime::Runtime() : Runtime(Options{}) {}

ConnectionThread::ConnectionThread()
{
    m_work.emplace(boost::asio::make_work_guard(m_context));
}

void ConnectionThread::release()
{
    std::lock_guard lock(m_mutex);
    m_work.reset();
}

std::shared_ptr<ConnectionThread> Runtime::startConnectionThread()
{
    auto started = std::make_shared<ConnectionThread>();
    std::list<std::weak_ptr<ConnectionThread>>::iterator entry;
    {
        std::lock_guard lock(m_census->mutex);
        entry = m_census->running.insert(m_census->running.end(), started);
    }
    try {
        std::thread([thread = started, census = m_census, entry]() mutable {
            thread->context().run();
            // What is left (only after the runtime stopped it) is destroyed here, with the
            // thread's share of the context, unless the connection still holds it.
            thread.reset();
            std::lock_guard lock(census->mutex);
            census->running.erase(entry);
            census->ended.notify_all();
        }).detach();
    } catch (...) {
        // Out of threads (a task or address-space limit): the caller refuses what it would
        // have served, and the census does not wait for a thread that never ran.
        std::lock_guard lock(m_census->mutex);
        m_census->running.erase(entry);
        throw;
    }
    return started;
}

bool Runtime::runOnThreadOfItsOwn(std::function<void()> work)
{
    std::shared_ptr<ConnectionThread> thread;
    try {
        thread = startConnectionThread();
    } catch (...) {
        return false;
    }
    boost::asio::post(thread->context(), std::move(work));
    // Nothing else will be queued: the thread ends once the work has run.
    thread->release();
    return true;
}

Runtime::Runtime(Options options) : m_ioContext(std::in_place)
{
    m_work.emplace(boost::asio::make_work_guard(*m_ioContext));
    const std::size_t count = std::max<std::size_t>(options.threads, 1);
    for (std::size_t i = 0; i < count; ++i) {
        m_threads.emplace_back([this] { m_ioContext->run(); });
    }
}

Runtime::~Runtime()
{
    {
        // Released connections end their threads once their last handlers have run; one that
        // was never released would keep its thread forever, so after a while it is stopped.
        std::unique_lock lock(m_census->mutex);
        if (!m_census->ended.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return m_census->running.empty(); })) {
            for (auto& weak : m_census->running) {
                if (auto thread = weak.lock()) {
                    thread->context().stop();
                }
            }
            m_census->ended.wait_for(lock, std::chrono::seconds(1),
                                     [&] { return m_census->running.empty(); });
        }
    }
    m_work.reset();
    m_ioContext->stop();
    for (auto& thread : m_threads) {
        thread.join();
    }
    // Runs every handler already posted (and what they post in turn), so nothing that was
    // promised a call is left waiting; operations still waiting for a socket are not waited for.
    m_ioContext->restart();
    m_ioContext->poll();
    {
        // The children's waits end unrun: nothing polls the context again.
        std::lock_guard lock(m_childrenMutex);
        m_children.clear();
    }
    // Those operations hold connections: they are destroyed with the context.
    m_ioContext.reset();
}

namespace {

// Counts the code-signing checks in progress and stops new ones once the process exits.
struct CodeCheckGate
{
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    bool stopped = false;
};

CodeCheckGate& codeCheckGate()
{
    // Never destroyed: checks may still end on other threads while the process exits.
    static auto* gate = new CodeCheckGate;
    return *gate;
}

} // namespace

bool beginCodeCheck()
{
    auto& gate = codeCheckGate();
    std::lock_guard lock(gate.mutex);
    if (gate.stopped) {
        return false;
    }
    ++gate.running;
    return true;
}

void endCodeCheck()
{
    auto& gate = codeCheckGate();
    std::lock_guard lock(gate.mutex);
    --gate.running;
    gate.idle.notify_all();
}

void Runtime::stopCodeChecksForExit(std::chrono::milliseconds limit)
{
    auto& gate = codeCheckGate();
    std::unique_lock lock(gate.mutex);
    gate.stopped = true;
    gate.idle.wait_for(lock, limit, [&] { return gate.running == 0; });
}

Runtime& Runtime::shared()
{
    // Never destroyed: handlers may still run while static objects are torn down at exit.
    static Runtime* runtime = new Runtime(
        Options{.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4)});
    return *runtime;
}

namespace {

// Reaps the child when it has ended; true when there is nothing left to wait for. Once asio has
// waited on the pidfd it is non-blocking, and "not yet" comes back as EAGAIN.
bool reapIfEnded(int pidfd)
{
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
        return info.si_pid != 0;
    }
    return errno != EAGAIN && errno != EINTR;
}

} // namespace

Runtime::Child::Child(boost::asio::io_context& context, UniqueFd pidfdIn)
    : pidfd(context, pidfdIn.release()), retry(context)
{}

void Runtime::adoptChild(UniqueFd pidfd)
{
    std::lock_guard lock(m_childrenMutex);
    m_children.emplace_back(*m_ioContext, std::move(pidfd));
    watchChildLocked(std::prev(m_children.end()));
}

void Runtime::watchChildLocked(std::list<Child>::iterator child)
{
    // A pidfd becomes readable when its process ends.
    child->pidfd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                            [this, child](const boost::system::error_code& error) {
                                std::lock_guard guard(m_childrenMutex);
                                if (error || reapIfEnded(child->pidfd.native_handle())) {
                                    m_children.erase(child);
                                    return;
                                }
                                retryChildLocked(child);
                            });
    // The reactor reports a change of readiness only once; a child that ended before the wait
    // was queued is reaped here and its wait cancelled, whose handler then forgets it.
    if (reapIfEnded(child->pidfd.native_handle())) {
        child->pidfd.cancel();
    }
}

void Runtime::retryChildLocked(std::list<Child>::iterator child)
{
    // The wait has been seen to complete a moment before the child could be reaped, after
    // which no further report may come: look again, less and less often, until it is gone.
    child->retry.expires_after(child->retryDelay);
    child->retryDelay =
        std::min<std::chrono::milliseconds>(2 * child->retryDelay, std::chrono::seconds(1));
    child->retry.async_wait([this, child](const boost::system::error_code& error) {
        std::lock_guard guard(m_childrenMutex);
        if (error || reapIfEnded(child->pidfd.native_handle())) {
            m_children.erase(child);
            return;
        }
        retryChildLocked(child);
    });
}

} // namespace quorvel::ipc
