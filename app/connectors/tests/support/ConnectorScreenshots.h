#pragma once

// Pictures of the connector card and its sheets for people to look at (not a test), saved by the
// app's screenshot program: cards collapsed, expanded and denied, with and without a logo, the
// logo editor after a failed save and the configuration sheet, also in a narrow window. The
// model's core must answer "connector.logo.get", "connector.configurationJson" and refuse
// "connector.logo.set".

#include <functional>

class QDir;
class QImage;
class QString;

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors::testing {

using SavePicture = std::function<bool(const QImage& image, const QString& name)>;

// The connectors "linear" (granted to the selected profile, with a logo) and "mail" (denied) of
// the installed state are shown. False when a picture could not be saved.
bool saveConnectorScreenshots(const ui::PageContext& context, const SavePicture& save);

} // namespace quorvel::app::connectors::testing
