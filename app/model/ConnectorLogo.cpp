#include "app/model/ConnectorLogo.h"

#include "foundation/Base64.h"

#include <QByteArray>

namespace quorvel::app {

std::optional<QImage> connectorLogoImage(const ConnectorLogo& logo)
{
    const auto bytes = foundation::base64Decode(logo.pngBase64);
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    // The image reader's own allocation limit bounds what a hostile file can make us allocate.
    QImage image = QImage::fromData(QByteArray::fromRawData(
        reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size())));
    if (image.isNull()) {
        return std::nullopt;
    }
    return image;
}

} // namespace quorvel::app
