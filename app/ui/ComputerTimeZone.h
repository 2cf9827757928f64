#pragma once

// This computer's time zone, as the screens use it: the one scheduled tasks run by, the one times
// are shown in, and the one the model names to the core. Read from here only, so that one setting
// stands in for the system's everywhere (tests set one, and read the same in any zone).
//
// Threads: any.

#include <QTimeZone>

namespace quorvel::app::ui {

// The zone set in the system's place, else the system's (read anew each time, so that a change
// of the system's zone shows on the next screen).
QTimeZone computerTimeZone();

// Stands `zone` in for the system's; an invalid zone gives the system's back.
void setComputerTimeZone(const QTimeZone& zone);

} // namespace quorvel::app::ui
