/*
 * Keeps one count that each TaskCount raises when constructed and lowers when destroyed.
 */
#include "app/ui/Tasks.h"

namespace quorvel::app::ui {

namespace {

int taskCount = 0;

} // namespace

int runningTaskCount()
{
    return taskCount;
}

detail::TaskCount::TaskCount()
{
    ++taskCount;
}

detail::TaskCount::~TaskCount()
{
    --taskCount;
}

} // namespace quorvel::app::ui
