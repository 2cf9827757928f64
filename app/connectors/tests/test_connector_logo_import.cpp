/*
 * Checks the import that turns a PNG or JPEG into a PNG thumbnail at most 128 pixels long on
 * either side and refuses other input. The inputs are made in memory: Qt encodes ordinary images,
 * and the helpers splice in chunks or an orientation tag by hand where a test needs an unusual
 * file. A table runs them through the device form of the import. The remaining tests cover how
 * much is read from a stream, which paths are refused, and the import in the background.
 */
#include "app/connectors/ConnectorLogoImport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include "app/tests/support/QtTestSuites.h"

#include <sys/stat.h>

using namespace quorvel::app::connectors;

namespace {

// The CRC-32 that PNG chunks use, worked out bit by bit: it starts from all ones and is inverted
// at the end. The spliced chunks need a correct one, or they could be refused for a bad checksum
// instead of for what the test is about.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffU;
    for (char c : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be widened
        // with ones and spoil the upper 24 bits.
        crc ^= static_cast<uchar>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the polynomial is mixed in only
            // when the bit shifted out was set.
            crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// PNG stores its numbers with the highest byte first, whatever the machine does: 2 becomes 00 00
// 00 02. Each cast keeps just the low eight bits.
QByteArray bigEndian(quint32 value)
{
    QByteArray out(4, '\0');
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
    return out;
}

// The length counts the payload alone, while the checksum covers type and payload but not the
// length. A chunk is thus 12 bytes longer than its payload.
QByteArray pngChunk(const QByteArray& type, const QByteArray& payload)
{
    return bigEndian(quint32(payload.size())) + type + payload + bigEndian(crc32(type + payload));
}

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray pngOfSize(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return encoded(image, "png");
}

// 16 bits a channel with alpha: eight bytes a pixel once decoded.
QByteArray deepPNGOfSize(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA64);
    image.fill(QColor(20, 120, 140, 200));
    return encoded(image, "png");
}

// Inserts a chunk right after the header chunk (8-byte signature, 25-byte IHDR).
QByteArray withChunkAfterHeader(QByteArray png, const QByteArray& chunk)
{
    png.insert(8 + 25, chunk);
    return png;
}

// A PNG padded with a private ancillary chunk to exactly `total` bytes.
QByteArray pngPaddedTo(qsizetype total)
{
    const QByteArray small = pngOfSize(16, 16);
    // The 12 bytes are the length, type and checksum of the added chunk. The total must leave room
    // for them and for the small image, or the padding would be negative.
    const qsizetype padding = total - small.size() - 12;
    return withChunkAfterHeader(small, pngChunk("prVt", QByteArray(padding, 'p')));
}

// Only the announced number of frames differs between the rows; no further frames are added. The
// chunk has to stand before the image data, which right after the header it does.
QByteArray animatedPng(quint32 frames)
{
    return withChunkAfterHeader(pngOfSize(8, 8),
                                pngChunk("acTL", bigEndian(frames) + bigEndian(0)));
}

// A 40 × 20 JPEG, red in its top-left corner, tagged to be shown turned 90° clockwise.
QByteArray jpegOrientedSix()
{
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            image.setPixelColor(x, y, Qt::red);
        }
    }
    QByteArray jpeg = encoded(image, "jpeg");
    const QByteArray tiff =
        QByteArray("MM\x00\x2a\x00\x00\x00\x08", 8) + QByteArray("\x00\x01", 2) +
        QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 12) + QByteArray(4, '\0');
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // A JPEG segment's length includes its own two bytes but not the marker: the payload is 6 + 26
    // = 32 bytes, so 34 is written.
    const quint16 length = quint16(payload.size() + 2);
    const QByteArray app1 =
        QByteArray("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + payload;
    // Position 2 is just behind the two-byte marker that opens every JPEG.
    jpeg.insert(2, app1);
    return jpeg;
}

QByteArray gif()
{
    return QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                      "!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02"
                      "\x02\x44\x01\x00;",
                      43);
}

QByteArray heicHeader()
{
    return QByteArray("\x00\x00\x00\x18"
                      "ftypheic\x00\x00\x00\x00mif1heic",
                      24) +
           QByteArray(200, '\0');
}

// An endless stream that counts what was taken from it.
class CountingDevice final : public QIODevice
{
public:
    qint64 taken = 0;
    // A sequential device has no size to ask for, so the import cannot refuse it by size and has
    // to stop reading by itself.
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // Gives at most 64 KiB a call, so a reader that wants more has to come back for it.
        const qint64 size = std::min<qint64>(maxSize, 65536);
        std::fill_n(data, size, 'x');
        taken += size;
        return size;
    }
    qint64 writeData(const char*, qint64) override { return -1; }
};

} // namespace

class TestConnectorLogoImport final : public QObject
{
    Q_OBJECT

private slots:
    void importTable_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QSize>("expected"); // invalid: refused

        // A default QSize is -1 × -1 and so invalid, which importTable() takes as the sign that
        // the input must be refused.
        const QSize refused;
        QTest::newRow("4096 square to 128") << pngOfSize(4096, 4096) << QSize(128, 128);
        QTest::newRow("4097 wide") << pngOfSize(4097, 1) << refused;
        QTest::newRow("4097 tall") << pngOfSize(1, 4097) << refused;
        QTest::newRow("truncated header") << pngOfSize(10, 10).left(20) << refused;
        // 2 × 1024 × 1024 is 2,097,152 bytes, the largest size taken; the next row is one byte
        // longer. The picture is only 16 × 16 and is not enlarged.
        QTest::newRow("exactly 2 MiB") << pngPaddedTo(2'097'152) << QSize(16, 16);
        QTest::newRow("one byte over") << pngPaddedTo(2'097'153) << refused;
        QTest::newRow("empty") << QByteArray() << refused;
        QTest::newRow("gif") << gif() << refused;
        QTest::newRow("heic header") << heicHeader() << refused;
        QTest::newRow("two-frame animation") << animatedPng(2) << refused;
        QTest::newRow("one-frame animation") << animatedPng(1) << QSize(8, 8);
        // The chunk claims 16,777,215 bytes of payload in a far smaller file, so following its
        // length would lead past the end of the data.
        QTest::newRow("chunk length past the end")
            << withChunkAfterHeader(pngOfSize(8, 8), bigEndian(0x00ffffff) + "prVt") << refused;
        QTest::newRow("10 x 10 kept") << pngOfSize(10, 10) << QSize(10, 10);
        // Dividing by 32 would leave a height of 1/32 pixel; it has to stay at 1 for there to be
        // an image at all.
        QTest::newRow("4096 x 1") << pngOfSize(4096, 1) << QSize(128, 1);
        // At eight bytes a pixel this takes 128 MiB once decoded, twice as much as the same size
        // with 8-bit channels, and must still be accepted.
        QTest::newRow("4096 square of 16-bit channels")
            << deepPNGOfSize(4096, 4096) << QSize(128, 128);
        // Stored as 40 × 20 and turned upright to 20 × 40. Both sides are below 128, so nothing is
        // scaled.
        QTest::newRow("jpeg upright") << jpegOrientedSix() << QSize(20, 40);
    }

    void importTable()
    {
        QFETCH(QByteArray, input);
        QFETCH(QSize, expected);

        QBuffer device(&input);
        device.open(QIODevice::ReadOnly);
        // The limit is one setting for the whole process, so it is noted before the import and
        // compared after it.
        const int allocationLimit = QImageReader::allocationLimit();
        const LogoImportResult result = ConnectorLogoImport::png(device);
        // The import checks each image itself; every other reader keeps the app's limit.
        QCOMPARE(QImageReader::allocationLimit(), allocationLimit);
        if (!expected.isValid()) {
            QVERIFY(!result);
            QCOMPARE(result.error().message,
                     QString("Choose a PNG or JPEG up to 2 MiB and 4096 × 4096 pixels."));
            // The check used before decoding for display must refuse the same bytes as the import
            // does.
            QVERIFY(!ConnectorLogoImport::decodeChecked(input));
            return;
        }
        QVERIFY(result);
        QBuffer out;
        out.setData(*result);
        out.open(QIODevice::ReadOnly);
        QImageReader reader(&out);
        // The format is to come from the bytes themselves, which proves that a JPEG, too, leaves
        // the import as a PNG.
        reader.setDecideFormatFromContent(true);
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage thumbnail = reader.read();
        QCOMPARE(thumbnail.size(), expected);

        if (QByteArray(QTest::currentDataTag()) == "jpeg upright") {
            // Turned clockwise, the red corner is now at the top right.
            const QColor corner = thumbnail.pixelColor(expected.width() - 3, 2);
            // Looks at x = 20 - 3 = 17, y = 2; the turned red square covers x 12 to 19 and y 0 to
            // 7. The bounds are loose because JPEG does not keep colours exactly.
            QVERIFY2(corner.red() > 200 && corner.green() < 80, qPrintable(corner.name()));
            QVERIFY(thumbnail.pixelColor(2, 2).green() > 200);
        }
    }

    void readsNoFurtherThanOneBytePastTheLimit()
    {
        CountingDevice device;
        // Unbuffered, since QIODevice would otherwise read ahead into its own buffer and the count
        // would exceed what the import asked for.
        device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        const LogoImportResult result = ConnectorLogoImport::png(device);
        QVERIFY(!result);
        // One byte past the 2 MiB limit is enough to tell a file that is too large from one that
        // just fits.
        QCOMPARE(device.taken, qint64(2'097'153));
    }

    // A file that cannot be opened is a different case from an unsuitable image, so its message
    // must not be the general refusal.
    void fileThatCannotBeOpenedGivesTheSystemsReason()
    {
        QTemporaryDir dir;
        const LogoImportResult result = ConnectorLogoImport::png(dir.filePath("missing.png"));
        QVERIFY(!result);
        QVERIFY(!result.error().message.isEmpty());
        QVERIFY(result.error().message != ConnectorLogoImport::refusal());
    }

    // A FIFO opened plainly waits for a writer that may never come; a directory or device is no
    // image either. Each is refused at once, before anything is read.
    void anythingButARegularFileIsRefusedAtOnce_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("directory") << "directory";
        QTest::newRow("device") << "device";
    }

    // The FIFO and the directory are named logo.png, so the name gives no hint and the import has
    // to look at the kind of file. No writer is opened for the FIFO, so an import that waited for
    // one would hang here.
    void anythingButARegularFileIsRefusedAtOnce()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path = dir.filePath("logo.png");
        if (kind == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "directory") {
            QVERIFY(QDir(dir.path()).mkdir("logo.png"));
        } else {
            path = "/dev/zero";
        }
        const LogoImportResult result = ConnectorLogoImport::png(path);
        QVERIFY(!result);
        QCOMPARE(result.error().message, ConnectorLogoImport::refusal());
    }

    void backgroundImportReadsTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("logo.png");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pngOfSize(300, 150));
        // Closing writes out what is still buffered, so the worker thread finds the complete file.
        file.close();
        QFuture<LogoImportResult> future = ConnectorLogoImport::pngInBackground(path);
        future.waitForFinished();
        const LogoImportResult result = future.result();
        QVERIFY(result);
        // 300 × 150 is scaled by 128/300, which gives exactly 128 × 64.
        QCOMPARE(QImage::fromData(*result).size(), QSize(128, 64));
    }
};

QUORVEL_QTEST_GUILESS_SUITE(TestConnectorLogoImport)
#include "test_connector_logo_import.moc"
