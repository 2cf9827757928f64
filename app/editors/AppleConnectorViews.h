#pragma once

// The connectors page's entries for Apple Calendar and Apple Reminders connections. Each shows
// one AppleConnectionCard of its kind and keys it by an identity made of the kind, the
// connection's id and the profile selected in the sidebar: when the identity changes the card is
// replaced by a fresh one (its editor created for the newly selected profile), and the old card,
// if it was expanded, starts saving its draft for the old profile as it goes.
//
// Threads: main thread only.

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::editors {

class AppleConnectionCard;

// The card identity: the prefix ("calendar-" or "reminders-"), the connection's id, "-", then
// the selected profile's id or "none".
QString appleCardIdentity(const QString& prefix, const QString& connectorID,
                          const QString& selectedProfileID);

class AppleConnectorView : public QWidget
{
public:
    // A saved connector comes alone; a pending one without a connector, with its new id and the
    // action that discards it.
    AppleConnectorView(const ui::PageContext& context, QString kind,
                       std::optional<core_client::Connector> connector,
                       std::optional<QString> newConnectorID, std::function<void()> onCancel,
                       QWidget* parent = nullptr);

    void setConnector(std::optional<core_client::Connector> connector);
    QString identity() const;
    AppleConnectionCard* card() const { return m_card; }

private:
    QString connectorID() const;
    void rebuildIfNeeded();

    ui::PageContext m_context;
    QString m_kind;
    std::optional<core_client::Connector> m_connector;
    std::optional<QString> m_newConnectorID;
    std::function<void()> m_onCancel;
    QString m_identity;
    AppleConnectionCard* m_card = nullptr;
};

class AppleCalendarConnectorView final : public AppleConnectorView
{
public:
    AppleCalendarConnectorView(const ui::PageContext& context,
                               std::optional<core_client::Connector> connector,
                               std::optional<QString> newConnectorID = std::nullopt,
                               std::function<void()> onCancel = {}, QWidget* parent = nullptr)
        : AppleConnectorView(context, QStringLiteral("calendar"), std::move(connector),
                             std::move(newConnectorID), std::move(onCancel), parent)
    {}
};

class AppleRemindersConnectorView final : public AppleConnectorView
{
public:
    AppleRemindersConnectorView(const ui::PageContext& context,
                                std::optional<core_client::Connector> connector,
                                std::optional<QString> newConnectorID = std::nullopt,
                                std::function<void()> onCancel = {}, QWidget* parent = nullptr)
        : AppleConnectorView(context, QStringLiteral("reminders"), std::move(connector),
                             std::move(newConnectorID), std::move(onCancel), parent)
    {}
};

} // namespace quorvel::app::editors
