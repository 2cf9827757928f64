/*
 * Paints a connector's logo tile and chooses its picture afresh at each paint. setConnector copies
 * the fields it needs from the record, so the pointer is not kept, and starts a fetch for a new
 * logo id; when the model announces a changed logo cache the tile repaints, and content() then
 * finds the image. paintEvent draws according to content(), which falls back from the saved logo
 * to an installed app's icon and then to a symbol. The app icons sit in one table shared by the
 * whole process behind a mutex.
 */
#include "app/connectors/ConnectorLogoView.h"

#include <array>
#include <mutex>

#include <QPainter>
#include <QPainterPath>

#include "app/connectors/ConnectorCategory.h"
#include "app/model/AppModel.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::connectors {

namespace {

struct AppIconRow
{
    const char16_t* manifestID;
    const char* bundleIdentifier;
};

constexpr std::array<AppIconRow, 2> appIconRows{{
    {manifest::appleCalendar, "com.apple.iCal"},
    {manifest::appleReminders, "com.apple.reminders"},
}};

// An empty optional means the icons have not been looked up yet; an empty hash means they were and
// no app was found. Keeping the two apart stops a machine without these apps from repeating the
// lookup at each paint.
struct AppIconTable
{
    std::mutex mutex;
    std::optional<QHash<QString, QIcon>> images;
};

AppIconTable& appIconTable()
{
    static AppIconTable table;
    return table;
}

} // namespace

const QHash<QString, QIcon>&
BuiltInConnectorIcon::images(const platform::PlatformServices& platform)
{
    AppIconTable& table = appIconTable();
    const std::lock_guard lock(table.mutex);
    // The services passed in matter only while the table is unfilled; later calls return the
    // stored icons whichever services they bring.
    if (!table.images) {
        QHash<QString, QIcon> images;
        for (const AppIconRow& row : appIconRows) {
            const QIcon icon = platform.installedAppIcon(QString::fromLatin1(row.bundleIdentifier));
            // Null icons are left out, so contains() on the result is enough to know that there is
            // something to draw.
            if (!icon.isNull()) {
                images.insert(QString::fromUtf16(row.manifestID), icon);
            }
        }
        table.images = std::move(images);
    }
    // The reference outlives the lock. It stays valid because a filled table is not changed again
    // until resetForTesting destroys the hash, so do not hold it across that call.
    return *table.images;
}

std::optional<QString> BuiltInConnectorIcon::symbol(const std::optional<QString>& manifestID)
{
    if (manifestID == QStringView(manifest::appleCalendar)) {
        return QStringLiteral("calendar");
    }
    if (manifestID == QStringView(manifest::appleReminders)) {
        return QStringLiteral("checklist");
    }
    return std::nullopt;
}

void BuiltInConnectorIcon::resetForTesting()
{
    AppIconTable& table = appIconTable();
    const std::lock_guard lock(table.mutex);
    table.images.reset();
}

ConnectorLogoView::ConnectorLogoView(AppModel* model,
                                     std::shared_ptr<platform::PlatformServices> platform,
                                     QWidget* parent)
    : QWidget(parent), m_model(model), m_platform(std::move(platform))
{
    setObjectName(QStringLiteral("connectorLogo"));
    setFixedSize(36, 36);
    // Decoration: the card's title names the connector.
    setAccessibleName(QString());
    if (m_model) {
        connect(m_model, &AppModel::connectorLogosChanged, this, [this] { update(); });
    }
}

void ConnectorLogoView::setConnector(const core_client::Connector* connector,
                                     std::optional<QString> manifestID)
{
    // Both old values are taken before the members are overwritten, since the fetch test below
    // compares against them.
    const std::optional<QString> previousLogoID = m_logoID;
    const bool hadConnector = m_hasConnector;
    m_hasConnector = connector != nullptr;
    m_manifestID = std::move(manifestID);
    if (connector) {
        m_connectorID = QString::fromStdString(connector->id);
        m_logoID = connector->logoId ? std::optional(QString::fromStdString(*connector->logoId))
                                     : std::nullopt;
        m_connectorManifestID = QString::fromStdString(connector->manifestId);
        m_runtime = QString::fromStdString(connector->runtime);
    } else {
        m_connectorID.clear();
        m_logoID.reset();
        m_connectorManifestID.clear();
        m_runtime.clear();
    }
    // The fetch follows the logo id alone; the model skips ids it holds or is fetching.
    if (m_model && m_hasConnector && m_logoID && (!hadConnector || previousLogoID != m_logoID)) {
        ui::startTask(m_model->loadConnectorLogo(m_connectorID, *m_logoID));
    }
    update();
}

// An installed connector's own manifest id wins over the one passed to setConnector, which counts
// only while there is no connector.
std::optional<QString> ConnectorLogoView::key() const
{
    return m_hasConnector ? std::optional(m_connectorManifestID) : m_manifestID;
}

ConnectorLogoView::Content ConnectorLogoView::content() const
{
    if (m_model && m_hasConnector && m_logoID && m_model->connectorLogos().contains(*m_logoID)) {
        return Content::savedLogo;
    }
    const std::optional<QString> manifestID = key();
    if (manifestID && m_platform &&
        BuiltInConnectorIcon::images(*m_platform).contains(*manifestID)) {
        return Content::appIcon;
    }
    return Content::symbol;
}

// Without a connector the runtime is not consulted, so an unknown kind gets "network".
QString ConnectorLogoView::symbolName() const
{
    if (std::optional<QString> symbol = BuiltInConnectorIcon::symbol(key())) {
        return *symbol;
    }
    return m_hasConnector && m_runtime == QStringLiteral("native") ? QStringLiteral("macwindow")
                                                                   : QStringLiteral("network");
}

void ConnectorLogoView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame = rect();
    QPainterPath background;
    background.addRoundedRect(frame, 8, 8);
    painter.fillPath(
        background,
        ui::withOpacity(ui::semanticColor(ui::SemanticColor::secondary, palette()), 0.08));

    const auto drawFitted = [&painter](const QImage& image, const QRectF& into) {
        QSizeF size = image.size();
        // Only the image's proportions count, not its pixel size: a 64 × 32 logo in the 28 × 28
        // inner area becomes 28 × 14 and starts at (4, 11).
        size.scale(into.size(), Qt::KeepAspectRatio);
        const QRectF target(into.center() - QPointF(size.width() / 2, size.height() / 2), size);
        painter.drawImage(target, image);
    };
    // The cases dereference without checks because content() has already tested the same members:
    // the model and logo id for savedLogo, the platform and key for appIcon.
    switch (content()) {
    case Content::savedLogo:
        drawFitted(m_model->connectorLogos().value(*m_logoID), frame.adjusted(4, 4, -4, -4));
        return;
    case Content::appIcon: {
        const QIcon icon = BuiltInConnectorIcon::images(*m_platform).value(*key());
        const qreal ratio = devicePixelRatioF();
        drawFitted(icon.pixmap(QSize(36, 36), ratio).toImage(), frame);
        return;
    }
    case Content::symbol: {
        const QFont font = ui::textStyleFont(ui::TextStyle::title2, this->font());
        const int side = QFontMetrics(font).height();
        const QPixmap symbol = ui::symbolPixmap(
            symbolName(), side, ui::semanticColor(ui::SemanticColor::secondary, palette()),
            devicePixelRatioF());
        // The target is in logical units while the source is the pixmap's full pixel rectangle, so
        // a high-density pixmap is not drawn too large.
        const QSizeF logical(side, side);
        painter.drawPixmap(QRectF(frame.center() - QPointF(side / 2.0, side / 2.0), logical),
                           symbol, QRectF(symbol.rect()));
        return;
    }
    }
}

} // namespace quorvel::app::connectors
