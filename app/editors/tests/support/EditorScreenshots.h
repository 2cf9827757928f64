#pragma once

// Pictures of the connection editors for people to look at (not a test), saved by the app's
// screenshot program: the new SSH connection sheet with a validation message, the edit sheet
// with the credential warning, and the sheet after a failed save, also at a narrow width; the new
// MCP connection sheet editing HTTP, needing a check, and with its credential pending. The
// model's core must not answer "connector.configureSsh" with a connector.

#include <functional>

class QImage;
class QString;

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::editors::testing {

using SavePicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveEditorScreenshots(const ui::PageContext& context, const SavePicture& save);

} // namespace quorvel::app::editors::testing
