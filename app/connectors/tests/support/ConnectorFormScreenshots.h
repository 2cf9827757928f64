#pragma once

// Pictures of the service forms and the custom API card for people to look at (not a test),
// saved by the app's screenshot program: Gmail with its discovered labels filtered, Slack with
// its conversations, and a custom API card with its operations, OAuth client and a stale
// credential draft, each also in a narrow window. The model's core must answer
// "connector.discoverGmailLabels" and "connector.discoverSlackConversations".

#include <functional>

class QImage;
class QString;

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors::testing {

using SaveFormPicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveConnectorFormScreenshots(const ui::PageContext& context, const SaveFormPicture& save);

} // namespace quorvel::app::connectors::testing
