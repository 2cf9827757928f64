/*
 * Keeps one card in a page entry and matches it to a key built from the kind, the connection id
 * and the selected profile. The constructor and the model's profile signal go through
 * rebuildIfNeeded(), which compares the current key with the one stored at the last build and
 * leaves the card alone when they agree. A new record under an unchanged key is handed to the
 * existing card; otherwise it also leads to a rebuild.
 */
#include "app/editors/AppleConnectorViews.h"

#include <QVBoxLayout>

#include "app/editors/AppleConnectionCard.h"
#include "app/model/AppModel.h"

namespace quorvel::app::editors {

QString appleCardIdentity(const QString& prefix, const QString& connectorID,
                          const QString& selectedProfileID)
{
    // An empty profile id becomes "none": "calendar-", "abc" and no profile give
    // "calendar-abc-none".
    return prefix + connectorID + QLatin1Char('-') +
           (selectedProfileID.isEmpty() ? QStringLiteral("none") : selectedProfileID);
}

AppleConnectorView::AppleConnectorView(const ui::PageContext& context, QString kind,
                                       std::optional<core_client::Connector> connector,
                                       std::optional<QString> newConnectorID,
                                       std::function<void()> onCancel, QWidget* parent)
    : QWidget(parent), m_context(context), m_kind(std::move(kind)),
      m_connector(std::move(connector)), m_newConnectorID(std::move(newConnectorID)),
      m_onCancel(std::move(onCancel))
{
    // Must exist before rebuildIfNeeded() runs, which adds the card through layout().
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (m_context.model) {
        connect(m_context.model, &AppModel::selectedAccessProfileIDChanged, this,
                [this] { rebuildIfNeeded(); });
    }
    rebuildIfNeeded();
}

QString AppleConnectorView::connectorID() const
{
    // If a pending connection is saved under its new id, the key stays the same, so setConnector()
    // updates the card in place.
    return m_connector ? QString::fromStdString(m_connector->id)
                       : m_newConnectorID.value_or(QString());
}

QString AppleConnectorView::identity() const
{
    const QString prefix = m_kind == QLatin1String("calendar") ? QStringLiteral("calendar-")
                                                               : QStringLiteral("reminders-");
    return appleCardIdentity(prefix, connectorID(),
                             m_context.model ? m_context.model->selectedAccessProfileID()
                                             : QString());
}

void AppleConnectorView::setConnector(std::optional<core_client::Connector> connector)
{
    m_connector = std::move(connector);
    if (m_card && identity() == m_identity) {
        m_card->setConnector(m_connector);
        return;
    }
    rebuildIfNeeded();
}

void AppleConnectorView::rebuildIfNeeded()
{
    const QString next = identity();
    if (m_card && next == m_identity) {
        return;
    }
    // The old card saves its draft for its own profile as it goes.
    delete m_card;
    m_identity = next;
    m_card = new AppleConnectionCard(m_context, m_connector, connectorID(), m_kind, m_onCancel);
    layout()->addWidget(m_card);
}

} // namespace quorvel::app::editors
