#pragma once

// Pictures of the MCP connector card and the local program review for people to look at (not a
// test), saved by the app's screenshot program: a local program awaiting review, a discovered
// catalogue with an unsupported tool and an open input schema (also in a narrow window), the
// catalogue after an argument was added (at 1280 and 600 px), and the
// review sheet with arguments that hide blanks, line breaks and a bidi override. A profile should
// be selected.

#include <functional>

class QImage;
class QString;

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::editors::testing {

using SavePicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveMCPScreenshots(const ui::PageContext& context, const SavePicture& save);

} // namespace quorvel::app::editors::testing
