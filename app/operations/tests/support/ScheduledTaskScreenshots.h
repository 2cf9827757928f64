#pragma once

// Pictures of the scheduled tasks page and its editor for people to look at (not a test), saved
// by the app's screenshot program: the page with daily, weekly (with a workspace badge) and
// custom tasks, at the default size and in a narrow window, the editor on a weekly and on a
// custom task, and a new task for another zone than the computer's at 1280 and 600 px. Runs its own
// model over a scripted core with a sample state.

#include <functional>

class QImage;
class QString;

namespace quorvel::app::operations::testing {

using SaveSchedulePicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveScheduledTaskScreenshots(const SaveSchedulePicture& save);

} // namespace quorvel::app::operations::testing
