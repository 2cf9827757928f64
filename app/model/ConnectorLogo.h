#pragma once

// A connector's stored logo as the core hands it out, and the image it holds. The core names a
// connector's current logo by id; the model keeps decoded images by that id (AppModel).

#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include <QImage>

namespace quorvel::app {

// The answer of "connector.logo.get" for a connector that has a logo ("png_base64" or
// "pngBase64" on the wire).
struct ConnectorLogo
{
    std::string id;
    std::string pngBase64; // the PNG file in standard, padded base64
};
BOOST_DESCRIBE_STRUCT(ConnectorLogo, (), (id, pngBase64))

// The image, when the text is strict standard base64 (no line breaks or other white space) of
// bytes that decode as an image; nothing otherwise.
std::optional<QImage> connectorLogoImage(const ConnectorLogo& logo);

} // namespace quorvel::app
