#pragma once

// Pictures of the SSH and PostgreSQL connector cards for people to look at (not a test), saved by
// the app's screenshot program: the key entry with the warning of a connection changed while a
// key was typed, the password entry with a typed password, and the PostgreSQL card in scoped and
// in raw mode; the key entry also at a narrow width.

#include <functional>

class QImage;
class QString;

namespace quorvel::app::ui {
struct PageContext;
} // namespace quorvel::app::ui

namespace quorvel::app::editors::testing {

using CredentialPicture = std::function<bool(const QImage& image, const QString& name)>;

// False when a picture could not be saved.
bool saveCredentialScreenshots(const ui::PageContext& context, const CredentialPicture& save);

} // namespace quorvel::app::editors::testing
