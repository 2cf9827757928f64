#pragma once

// The connectors page's card of a PostgreSQL connector: the connection as saved (server,
// database, role, TLS, access mode with its table scopes, limits), read-only, and the entry that
// saves or removes the database password. The frame is the shared connector card.
//
// The page keeps the card by connector id and hands it every new value of the connector
// (setConnector); the typed password, its revision, `saving` and the revision captured for a
// removal stay. A password is bound to the connector's `updatedAt` shown when its first
// character was typed; against any other revision the card shows a warning and refuses to save
// until the owner re-targets it, and the request carries the bound revision as
// "expectedUpdatedAt". A successful save empties the draft only when it still holds exactly what
// was sent. Removal sends the revision shown when "Remove password…" was pressed.
//
// Threads: main thread only. The context's model outlives the card; operations started here end
// even when the card is gone, and write to it only while it lives.

#include <optional>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/editors/CredentialDrafts.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace quorvel::app::connectors {
class ConnectorBox;
struct ConnectorBoxValues;
} // namespace quorvel::app::connectors

namespace quorvel::app::editors {

class PostgresConnectorView final : public QWidget
{
public:
    PostgresConnectorView(const ui::PageContext& context, core_client::Connector connector,
                          QWidget* parent = nullptr);
    ~PostgresConnectorView() override;

    void setConnector(core_client::Connector connector);
    const core_client::Connector& connector() const { return m_connector; }

    const PostgresPasswordDraft& draft() const { return m_draft; }
    bool isSaving() const { return m_saving; }
    const std::optional<QString>& removalRevision() const { return m_removalRevision; }
    connectors::ConnectorBox* box() const { return m_box; }

    // The buttons' actions.
    void save();
    void confirmRemoval();

protected:
    void changeEvent(QEvent* event) override;

private:
    connectors::ConnectorBoxValues boxValues() const;
    QWidget* makeContent();
    void render();
    void renderResources();
    void remove();

    ui::PageContext m_context;
    core_client::Connector m_connector;
    PostgresPasswordDraft m_draft;
    std::optional<QString> m_removalRevision;
    bool m_saving = false;
    QPointer<QMessageBox> m_confirmation;
    // The lines of the scope blocks last drawn, so an install with the same scopes keeps them.
    std::optional<QList<QStringList>> m_drawnResources;

    connectors::ConnectorBox* m_box = nullptr;
    QWidget* m_content = nullptr;
    QLabel* m_address = nullptr;
    QLabel* m_role = nullptr;
    QLabel* m_tls = nullptr;
    QLabel* m_mode = nullptr;
    QLabel* m_rawNotice = nullptr;
    QWidget* m_resources = nullptr;
    QVBoxLayout* m_resourceColumn = nullptr;
    QLabel* m_limits = nullptr;
    QLineEdit* m_password = nullptr;
    QWidget* m_stale = nullptr;
    QPushButton* m_retarget = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_remove = nullptr;
    QProgressBar* m_progress = nullptr;
};

} // namespace quorvel::app::editors
