#include "app/connectors/ConnectorLogoImport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::app::connectors {

namespace {

LogoImportFailure invalid()
{
    return {ConnectorLogoImport::refusal()};
}

quint32 bigEndian32(const QByteArray& data, qsizetype at)
{
    const auto byte = [&](qsizetype i) {
        return static_cast<quint32>(static_cast<uchar>(data[i]));
    };
    return (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
}

// Qt's PNG reader shows only the default image of an animated PNG, so the frame count is read
// from the animation control chunk, which must come before the image data. Every chunk length is
// checked against the data, so a malformed file is refused rather than half-read.
bool pngHasOneFrame(const QByteArray& data)
{
    constexpr qsizetype signatureSize = 8;
    constexpr qsizetype chunkOverhead = 12; // length, type, CRC
    qsizetype at = signatureSize;
    while (at + chunkOverhead <= data.size()) {
        const quint32 length = bigEndian32(data, at);
        if (length > 0x7fffffffU ||
            static_cast<qint64>(length) > data.size() - at - chunkOverhead) {
            return false;
        }
        const QByteArray type = data.mid(at + 4, 4);
        if (type == "acTL") {
            return length >= 4 && bigEndian32(data, at + 8) == 1;
        }
        if (type == "IDAT" || type == "IEND") {
            return true;
        }
        at += chunkOverhead + static_cast<qsizetype>(length);
    }
    return false;
}

// Reads and checks; the decoded, upright image or nothing.
std::optional<QImage> decodeUnderLimits(const QByteArray& data)
{
    if (data.isEmpty() || data.size() > ConnectorLogoImport::maximumBytes) {
        return std::nullopt;
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QByteArray format = reader.format();
    if (format != "png" && format != "jpeg") {
        return std::nullopt;
    }
    if (format == "png" && !pngHasOneFrame(data)) {
        return std::nullopt;
    }
    if (reader.imageCount() > 1) {
        return std::nullopt;
    }
    const QSize size = reader.size();
    // The sides bound what decoding allocates (at most 4096 × 4096 pixels of 16-bit channels),
    // checked per image: the reader's allocation limit is process-wide, and lowering it here
    // would refuse valid 16-bit images, and change every other reader's limit, from any thread.
    if (!size.isValid() || size.width() < 1 || size.height() < 1 ||
        size.width() > ConnectorLogoImport::maximumSide ||
        size.height() > ConnectorLogoImport::maximumSide) {
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return std::nullopt;
    }
    return image;
}

QSize thumbnailSize(QSize source)
{
    const int longer = std::max(source.width(), source.height());
    if (longer <= ConnectorLogoImport::thumbnailSide) {
        return source;
    }
    const double scale = double(ConnectorLogoImport::thumbnailSide) / longer;
    const auto side = [scale](int length) {
        return std::max(1, static_cast<int>(std::lround(length * scale)));
    };
    return {side(source.width()), side(source.height())};
}

} // namespace

QString ConnectorLogoImport::refusal()
{
    return QStringLiteral("Choose a PNG or JPEG up to 2 MiB and 4096 × 4096 pixels.");
}

LogoImportResult ConnectorLogoImport::png(const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // Opened before looking, without waiting: a FIFO opened plainly waits for a writer that may
    // never come, and a check of the path could be answered by one file and the open by another.
    const int descriptor = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        return LogoImportFailure{qt_error_string(errno)};
    }
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return invalid();
    }
    QFile file;
    // Unbuffered, so that no read-ahead takes the file past the limit.
    if (!file.open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return LogoImportFailure{file.errorString()};
    }
    return png(file);
}

LogoImportResult ConnectorLogoImport::png(QIODevice& device)
{
    // One byte past the limit tells an oversized file apart without reading it whole.
    constexpr qint64 readLimit = maximumBytes + 1;
    QByteArray data(readLimit, Qt::Uninitialized);
    qint64 total = 0;
    while (total < readLimit) {
        const qint64 got = device.read(data.data() + total, readLimit - total);
        if (got < 0) {
            return LogoImportFailure{device.errorString()};
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    data.truncate(total);
    return png(data);
}

LogoImportResult ConnectorLogoImport::png(const QByteArray& data)
{
    std::optional<QImage> image = decodeUnderLimits(data);
    if (!image) {
        return invalid();
    }
    QImage thumbnail =
        image->scaled(thumbnailSize(image->size()), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (thumbnail.isNull()) {
        return invalid();
    }
    QByteArray encoded;
    QBuffer out(&encoded);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "png");
    if (!writer.write(thumbnail)) {
        return invalid();
    }
    return encoded;
}

QFuture<LogoImportResult> ConnectorLogoImport::pngInBackground(QString path)
{
    return QtConcurrent::run([path = std::move(path)] { return png(path); });
}

std::optional<QImage> ConnectorLogoImport::decodeChecked(const QByteArray& data)
{
    return decodeUnderLimits(data);
}

} // namespace quorvel::app::connectors
