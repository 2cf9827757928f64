#pragma once

// The application's widget style: the platform's own, with one addition. Most styles draw the
// default button (the one Return presses) with the same highlighted outline as a button that has
// the keyboard focus, so Tab onto the default button changed nothing on screen. The style draws
// a focus ring inside a default button that has the keyboard focus, in the palette's highlight
// colour; everything else is the platform style's.
//
// Threads: main thread only.

namespace quorvel::app::ui {

// Makes the application's style the platform style (the one QApplication chose, a "-style"
// argument included) with the focus ring added. Calling it again changes nothing.
void useAppStyle();

} // namespace quorvel::app::ui
