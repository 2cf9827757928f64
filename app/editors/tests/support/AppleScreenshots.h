#pragma once

// Pictures of the Apple connection card for people to look at (not a test), saved by the app's
// screenshot program: a new Calendar card, and a saved Reminders card with its profile section, a
// source the listing lacks and a failed save, also in a narrow window. The model's core must
// answer "connector.appleSettings.get" and "connector.appleAccess.get" for "reminders-home" and
// refuse "connector.appleSettings.save"; a profile must be selected.

#include <functional>

class QImage;
class QString;

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::editors::testing {

using SavePicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveAppleScreenshots(const ui::PageContext& context, const SavePicture& save);

} // namespace quorvel::app::editors::testing
