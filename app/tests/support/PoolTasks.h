#pragma once

// Waiting for work the app hands to the global thread pool.

namespace quorvel::app::testing {

// Returns once no task of QThreadPool::globalInstance() runs or waits. Unlike the pool's
// waitForDone(), it leaves the pool's idle threads alone: Qt's raster painting splits large fills
// over that pool, so a test that called waitForDone() between paints had every paint start the
// pool's threads again, which cost more than the paints themselves under the sanitizers.
void waitForPoolTasks();

} // namespace quorvel::app::testing
