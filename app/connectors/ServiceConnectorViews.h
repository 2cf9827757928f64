#pragma once

// The cards of the four built-in services on the connectors page: FastmailConnectorView,
// LinearConnectorView, GmailConnectorView and SlackConnectorView. Each is a ConnectorBox around
// its form; what the form holds and does is its ServiceConnectorForm.
//
// The page builds a card for a saved connector and hands it every newer version of that
// connector (setConnector): placeholders and enabled states follow, typed text stays. The saved
// name, resources and OAuth settings are copied into the fields when the card is built, that is
// whenever it comes on the page; never on a state install. Fields report only the owner's typing
// (textEdited), so the form's own writes never read as edits. Return in any field of a form
// presses its default button.
//
// Threads: main thread only. The context's model outlives the card.

#include <functional>

#include <QWidget>

#include "app/connectors/ServiceConnectorForm.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QLineEdit;
class QPushButton;

namespace quorvel::app::connectors {

class ConnectorBox;
class ResourceSelection;

class ServiceConnectorView : public QWidget
{
public:
    ServiceConnectorView(const ui::PageContext& context, ServiceFormKind kind,
                         core_client::Connector connector, QWidget* parent = nullptr);
    ~ServiceConnectorView() override;

    void setConnector(core_client::Connector connector);

    ServiceConnectorForm& form() { return *m_form; }
    ConnectorBox* box() const { return m_box; }

private:
    QWidget* makeContent();
    QLineEdit* addField(const QString& objectName, bool secret,
                        std::function<void(ServiceConnectorForm&, const QString&)> edit);
    QPushButton* addButton(const QString& title, const QString& objectName,
                           std::function<void(ServiceConnectorForm&)> action);
    void renderFields();
    void renderConnector();
    void renderResources();

    ui::PageContext m_context;
    ServiceConnectorForm* m_form;
    ConnectorBox* m_box = nullptr;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_token = nullptr;
    QLineEdit* m_resourceIDs = nullptr;
    QLineEdit* m_clientID = nullptr;
    QLineEdit* m_clientSecret = nullptr;
    QLineEdit* m_redirectURI = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_clearSecret = nullptr;
    QPushButton* m_clearOAuthApp = nullptr;
    ResourceSelection* m_selection = nullptr;
};

class FastmailConnectorView final : public ServiceConnectorView
{
public:
    FastmailConnectorView(const ui::PageContext& context, core_client::Connector connector,
                          QWidget* parent = nullptr)
        : ServiceConnectorView(context, ServiceFormKind::fastmail, std::move(connector), parent)
    {}
};

class LinearConnectorView final : public ServiceConnectorView
{
public:
    LinearConnectorView(const ui::PageContext& context, core_client::Connector connector,
                        QWidget* parent = nullptr)
        : ServiceConnectorView(context, ServiceFormKind::linear, std::move(connector), parent)
    {}
};

class GmailConnectorView final : public ServiceConnectorView
{
public:
    GmailConnectorView(const ui::PageContext& context, core_client::Connector connector,
                       QWidget* parent = nullptr)
        : ServiceConnectorView(context, ServiceFormKind::gmail, std::move(connector), parent)
    {}
};

class SlackConnectorView final : public ServiceConnectorView
{
public:
    SlackConnectorView(const ui::PageContext& context, core_client::Connector connector,
                       QWidget* parent = nullptr)
        : ServiceConnectorView(context, ServiceFormKind::slack, std::move(connector), parent)
    {}
};

} // namespace quorvel::app::connectors
