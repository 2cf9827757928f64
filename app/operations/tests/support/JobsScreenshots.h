#pragma once

// Pictures of the jobs page for people to look at (not a test), saved by the app's screenshot
// program: the three sections filled, at the default size and in a narrow window, a task card
// with the "Fail Job" editor open, and the new-task sheet. Runs its own model over a scripted
// core with a sample state and a fixed wall clock.

#include <functional>

class QImage;
class QString;

namespace quorvel::app::operations::testing {

using SaveJobsPicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveJobsScreenshots(const SaveJobsPicture& save);

} // namespace quorvel::app::operations::testing
