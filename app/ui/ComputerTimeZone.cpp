/*
 * Keeps a replacement zone behind a mutex; a default-constructed QTimeZone is invalid, so until
 * one is set the system's zone is returned.
 */
#include "app/ui/ComputerTimeZone.h"

#include <mutex>

namespace quorvel::app::ui {
namespace {

std::mutex zoneMutex;
QTimeZone zoneSet;

} // namespace

QTimeZone computerTimeZone()
{
    {
        std::lock_guard lock(zoneMutex);
        if (zoneSet.isValid()) {
            return zoneSet;
        }
    }
    return QTimeZone::systemTimeZone();
}

void setComputerTimeZone(const QTimeZone& zone)
{
    std::lock_guard lock(zoneMutex);
    zoneSet = zone;
}

} // namespace quorvel::app::ui
