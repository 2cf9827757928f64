#pragma once

// Turns a chosen image file into the logo the core stores: a PNG of at most 128 pixels a side.
// Only PNG and JPEG files of at most 2 MiB and 4096 × 4096 pixels with exactly one frame are
// accepted, judged by their content alone; anything but a regular file is refused before it is
// read, at most one byte more than the limit is ever read, and the sides are checked from the
// header before anything is decoded, which bounds what decoding allocates (Qt's process-wide
// allocation limit is left as it is). A JPEG's orientation tag is applied, so the logo comes out
// upright.
//
// Threads: any; png() and decodeChecked() touch no GUI objects (no QPixmap), so the import runs
// on a worker thread (pngInBackground) while the sheet waits.

#include <optional>

#include <QByteArray>
#include <QFuture>
#include <QString>

#include "foundation/Result.h"

class QIODevice;
class QImage;

namespace quorvel::app::connectors {

struct LogoImportFailure
{
    // The text the editor shows: the one refusal text for an unsuitable image, or the system's
    // description when the file could not be opened or read.
    QString message;
};

using LogoImportResult = foundation::Result<QByteArray, LogoImportFailure>;

class ConnectorLogoImport final
{
public:
    ConnectorLogoImport() = delete;

    static constexpr qint64 maximumBytes = 2'097'152;
    static constexpr int maximumSide = 4096;
    static constexpr int thumbnailSide = 128;

    // "Choose a PNG or JPEG up to 2 MiB and 4096 × 4096 pixels."
    static QString refusal();

    // The thumbnail of the file's image. Reads at most maximumBytes + 1 bytes.
    static LogoImportResult png(const QString& path);
    // The same from an open device, read from its current position (open it unbuffered, or its
    // read-ahead may take more than the limit from the source).
    static LogoImportResult png(QIODevice& device);
    // The same from bytes already in memory.
    static LogoImportResult png(const QByteArray& data);

    // png(path) on a worker thread.
    static QFuture<LogoImportResult> pngInBackground(QString path);

    // The image of a logo to show (a preview, the saved logo) when the bytes pass the same checks
    // as an import; nothing otherwise.
    static std::optional<QImage> decodeChecked(const QByteArray& data);
};

} // namespace quorvel::app::connectors
