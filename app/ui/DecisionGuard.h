#pragma once

// The moment of a decision is the owner's. A control that decides (approve, decline, allow,
// refuse) takes no click, key or shortcut for a moment after the owner could first see it where
// it stands: after it appears or moves in its window (its own move, or one of the card, list or
// scrolled page around it), after its window is shown, raised (activated) or exposed by the
// window system (uncovered, restored), and, on X11, after any other program's window was unmapped,
// moved, resized or restacked (which may have uncovered it: a compositing window manager exposes
// nothing then), the way browsers guard their permission prompts. Wayland tells nothing of other
// programs' windows; there a cover that comes and goes without taking the focus goes unnoticed. A
// request arriving just before a click cannot slide its own button under the owner's pointer, a
// button that moved while another window covered it takes no click the moment the cover goes, nor
// does a dialog opening under a key the owner was about to press take that key as its answer. While
// it waits, a push button looks as one that cannot be pressed, and a click it drops is answered
// on the control ("Click again to approve"), so the owner is not left wondering.
//
// Every such control is guarded through guardDecision(); the time it reads and the moment it
// waits are one setting for the whole program, so tests drive them.
//
// Threads: main thread only.

#include <chrono>
#include <functional>

class QAbstractButton;
class QString;

namespace quorvel::app::ui {

struct DecisionTiming
{
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // The monotonic time the guards read.
    Now now;
    // How long a control that has just appeared or moved waits before it takes input.
    std::chrono::milliseconds settle;
};

// As long as browsers hold a permission prompt's buttons: long enough for a click already on
// its way to land on nothing, short enough to pass unnoticed by an owner who reads first.
inline constexpr std::chrono::milliseconds decisionSettleTime{600};

// The timing every guard reads (the steady clock and decisionSettleTime unless set).
const DecisionTiming& decisionTiming();
// Sets the timing every guard reads from now on; returns the one it replaces.
DecisionTiming setDecisionTiming(DecisionTiming timing);

// Guards `button` for as long as it lives; guarding it again changes nothing.
void guardDecision(QAbstractButton* button);

// Whether `button` takes input now: it is enabled and has stayed where it is, shown, for the
// settle time. An unguarded button is always settled. (Being enabled again after a refresh is
// no move: what the button decides on has not changed under it.)
bool isDecisionSettled(const QAbstractButton* button);

// What a guarded button says when it drops a click: "Click again to " and its title, lowered.
QString refusalText(const QAbstractButton* button);

} // namespace quorvel::app::ui
