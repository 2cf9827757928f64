#pragma once

// The card of a custom API connector: a ConnectorBox around what the connector is configured
// with (origin, authentication, operations and their resource scope, the OAuth client), the
// credential inputs, sign-in, and removal of the stored credential. The card changes nothing of
// the configuration; agents do that through Configuration Mode. What it holds and derives is its
// CustomConnectorModel.
//
// The page hands it every newer version of the connector (setConnector); the configuration part
// is laid out again when the connector's revision moves, the draft stays as typed (or goes stale).
// Secret fields use password echo, report only the owner's typing (textEdited), and are never
// filled from the connector. Texts from the connector are shown as plain text.
//
// Threads: main thread only. The context's model outlives the card.

#include <QPointer>
#include <QWidget>

#include "app/connectors/CustomConnectorModel.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QToolButton;

namespace quorvel::app::connectors {

class ConnectorBox;

class CustomConnectorView final : public QWidget
{
public:
    CustomConnectorView(const ui::PageContext& context, core_client::Connector connector,
                        QWidget* parent = nullptr);
    ~CustomConnectorView() override;

    void setConnector(core_client::Connector connector);

    CustomConnectorModel& model() { return *m_model; }
    ConnectorBox* box() const { return m_box; }
    // "Remove credential": asks first, then removes.
    void confirmRemoval();

private:
    QWidget* makeContent();
    QWidget* makeAuthentication();
    void rebuildConfiguration();
    void render();
    void renderDraft();

    ui::PageContext m_context;
    CustomConnectorModel* m_model;
    ConnectorBox* m_box = nullptr;
    std::string m_shownRevision;
    bool m_operationsExpanded = false;

    QWidget* m_configurationHolder = nullptr;
    QWidget* m_configuration = nullptr;

    QWidget* m_authentication = nullptr;
    QLineEdit* m_accessKeyID = nullptr;
    QLineEdit* m_credential = nullptr;
    QLabel* m_credentialLabel = nullptr;
    QWidget* m_secretRow = nullptr;
    QLineEdit* m_sessionToken = nullptr;
    QWidget* m_awsRows = nullptr;
    QWidget* m_sessionRow = nullptr;
    QWidget* m_unusedCredential = nullptr;
    QWidget* m_staleDraft = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_remove = nullptr;
    QWidget* m_configurationModeWarning = nullptr;
    QLabel* m_configurationModeText = nullptr;
    QPointer<QMessageBox> m_removalConfirmation;
};

} // namespace quorvel::app::connectors
