#include "platform/ipc/Runtime.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <sys/wait.h>

namespace quorvel::ipc {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : m_handlerPool(std::max<std::size_t>(options.handlerThreads, 1)), m_ioContext(std::in_place)
{
    m_work.emplace(boost::asio::make_work_guard(*m_ioContext));
    const std::size_t count = std::max<std::size_t>(options.ioThreads, 1);
    for (std::size_t i = 0; i < count; ++i) {
        m_ioThreads.emplace_back([this] { m_ioContext->run(); });
    }
}

Runtime::~Runtime()
{
    m_work.reset();
    m_ioContext->stop();
    for (auto& thread : m_ioThreads) {
        thread.join();
    }
    // Runs every handler already posted, so nothing that was promised a call is left waiting.
    m_handlerPool.join();
    {
        std::lock_guard lock(m_childrenMutex);
        m_children.clear();
    }
    // I/O operations still queued hold connections, whose strands belong to the pool: they are
    // destroyed now, before the pool.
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
    static Runtime* runtime = new Runtime(Options{
        .ioThreads = 1,
        .handlerThreads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)});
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
    child->retryDelay = std::min<std::chrono::milliseconds>(2 * child->retryDelay,
                                                            std::chrono::seconds(1));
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
