#include "app/tests/support/PoolTasks.h"

#include <QThread>
#include <QThreadPool>

namespace quorvel::app::testing {

void waitForPoolTasks()
{
    // A queued task keeps a thread counted as active until the queue is empty.
    QThreadPool* pool = QThreadPool::globalInstance();
    while (pool->activeThreadCount() > 0) {
        QThread::usleep(100);
    }
}

} // namespace quorvel::app::testing
