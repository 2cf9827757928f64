#include "platform/ipc/Runtime.h"

#include <algorithm>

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

Runtime& Runtime::shared()
{
    // Never destroyed: handlers may still run while static objects are torn down at exit.
    static Runtime* runtime = new Runtime(Options{
        .ioThreads = 1,
        .handlerThreads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)});
    return *runtime;
}

void Runtime::adoptChild(UniqueFd pidfd)
{
    std::lock_guard lock(m_childrenMutex);
    auto& descriptor = m_children.emplace_back(*m_ioContext, pidfd.release());
    auto position = std::prev(m_children.end());
    // A pidfd becomes readable when its process ends.
    descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this, position](const boost::system::error_code& error) {
                              std::lock_guard guard(m_childrenMutex);
                              if (!error) {
                                  siginfo_t info{};
                                  (void)::waitid(P_PIDFD,
                                                 static_cast<id_t>(position->native_handle()),
                                                 &info, WEXITED | WNOHANG);
                              }
                              m_children.erase(position);
                          });
    // The reactor reports a change of readiness only once; a child that ended before the wait
    // was queued is reaped here and its wait cancelled.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(descriptor.native_handle()), &info,
                 WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
        descriptor.cancel();
    }
}

} // namespace quorvel::ipc
