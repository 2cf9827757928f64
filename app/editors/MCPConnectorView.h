#pragma once

// The card of one saved MCP connector on the connectors page, framed by ConnectorBox: the
// connection form, the buttons that save the connection, sign in and discover the server's tools,
// the pointer to the local program review, and the tool review, where the owner picks which
// discovered tools agents may use and saves that choice against the catalogue's review
// fingerprint.
//
// The card keeps two editors as its state, one for the connection settings and one for the tool
// selection, and reconciles both with every connector the page hands it: an editor without
// unsaved edits follows the saved state, one with unsaved edits keeps them and raises its conflict
// notice. The connection editor hears of a connector only when the draft built from it changed by
// value, the tool editor only when the review fingerprint changed. While a request the card
// started runs, the buttons that would start another are disabled (never the form, which keeps
// its focus) and new connectors wait: the request's own follow-up (a
// saved connection or selection counts as loaded) comes first, then the editors see the state
// the request left behind.
//
// Requests go through AppModel actions only; the card shows no error text of its own. Each task
// writes back only while the card lives, and every button checks its conditions again when
// clicked.
//
// Threads: main thread only. The context's model, services and file dialogs outlive the card.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/editors/MCPConnectionDraft.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvel::app::ui {
class KeyedCardList;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors {
class ConnectorBox;
struct ConnectorBoxValues;
} // namespace quorvel::app::connectors

namespace quorvel::app::editors {

class LocalMCPLaunchReviewView;
class MCPConnectionForm;

class MCPConnectorView final : public QWidget
{
public:
    // `connector` is the saved connector; `initiallyExpanded` is true for the connection the page
    // has just created.
    MCPConnectorView(const ui::PageContext& context,
                     std::optional<core_client::Connector> connector, bool initiallyExpanded,
                     QWidget* parent = nullptr);
    ~MCPConnectorView() override;

    // The connector as the latest state holds it, handed over by the page after every install.
    void setConnector(std::optional<core_client::Connector> connector, bool initiallyExpanded);

    const std::optional<core_client::Connector>& connector() const { return m_connector; }
    const MCPConnectionEditor& editor() const { return m_editor; }
    const MCPToolSelectionEditor& toolEditor() const { return m_toolEditor; }
    bool isBusy() const { return m_busy; }
    // Whether the connection settings are exactly the saved ones (no edit, no token, no conflict).
    bool connectionReadyForToolSelection() const;
    // How many times a tool row has been brought up to date: an edit that changes no tool, no
    // toggle and no approval brings none.
    int toolRowRenderCount() const { return m_toolRowRenders; }

    connectors::ConnectorBox* box() const { return m_box; }
    MCPConnectionForm* form() const { return m_form; }
    // What saving the connection now would reset; hidden when nothing.
    QLabel* saveNotice() const { return m_saveNotice; }
    // Which profile a save grants the connection to.
    QLabel* grantNotice() const { return m_grantNotice; }
    // The open local program review, or null.
    LocalMCPLaunchReviewView* launchReview() const;

    // The buttons' actions; each does nothing when its button would be disabled.
    void save();
    void signIn();
    void discover();
    void reloadEditors();
    void saveToolSelection();
    void reloadToolSelection();
    void openLaunchReview();

private:
    QWidget* makeBody();
    QWidget* makeToolReview();
    QString targetConnectorID() const;
    // The connector as the model's state holds it now; null when it holds none.
    const core_client::Connector* currentConnector() const;
    MCPConnectionDraft savedDraft(const core_client::Connector* connector) const;
    // After any change of the connection editor other than an edit in the form.
    void editorChanged(const MCPConnectionEditor& before);
    void applyTransportRule(const QString& previousTransport);
    // A tool editor loaded from the connector's saved selection, without conflict.
    void resetToolEditor(const core_client::Connector* connector);
    void reconcile();
    void setBusy(bool busy);
    bool saveConnectionEnabled() const;
    bool discoverEnabled() const;
    bool toolSaveEnabled() const;
    void render();
    void renderToolReview();
    void renderToolRows(const core_client::MCPConnectorConfig& config);
    connectors::ConnectorBoxValues boxValues();

    ui::PageContext m_context;
    std::optional<core_client::Connector> m_connector;
    bool m_initiallyExpanded = false;
    QString m_initialCategory = QStringLiteral("online");
    MCPConnectionEditor m_editor;
    MCPToolSelectionEditor m_toolEditor;
    bool m_busy = false;
    // What the editors were last told of: the saved draft and the review fingerprint.
    std::optional<MCPConnectionDraft> m_observedDraft;
    std::optional<std::string> m_observedFingerprint;
    QPointer<LocalMCPLaunchReviewView> m_launchReview;
    // What the tool rows depend on, as last rendered: the catalogue (each tool's name,
    // fingerprint and approval, see mcpCatalogIdentity), the choice in the tool editor and which
    // tools no agent is offered whatever the choice.
    struct ToolRowsSource
    {
        QString catalog;
        QString accessMode;
        std::set<QString> names;
        std::vector<std::optional<QString>> notOffered;

        friend bool operator==(const ToolRowsSource&, const ToolRowsSource&) = default;
    };
    QString m_catalogIdentity;
    std::optional<ToolRowsSource> m_renderedToolRows;
    // What each tool's name is flagged for, for the catalogue of m_toolNameWarningsIdentity.
    std::vector<std::optional<QString>> m_toolNameWarnings;
    QString m_toolNameWarningsIdentity;
    int m_toolRowRenders = 0;

    connectors::ConnectorBox* m_box = nullptr;
    QWidget* m_body = nullptr;
    QWidget* m_conflict = nullptr;
    QPushButton* m_reloadConnection = nullptr;
    MCPConnectionForm* m_form = nullptr;
    QLabel* m_saveNotice = nullptr;
    QLabel* m_discoverUsesSaved = nullptr;
    QLabel* m_grantNotice = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_signIn = nullptr;
    QPushButton* m_discover = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_reviewHint = nullptr;

    QWidget* m_toolReview = nullptr;
    QLabel* m_refreshed = nullptr;
    QComboBox* m_accessMode = nullptr;
    QLabel* m_allModeNote = nullptr;
    QWidget* m_selectButtons = nullptr;
    QLabel* m_noTools = nullptr;
    ui::KeyedCardList* m_toolRows = nullptr;
    QPushButton* m_saveTools = nullptr;
    QLabel* m_toolConflict = nullptr;
    QPushButton* m_reloadTools = nullptr;
    QLabel* m_connectionNotReady = nullptr;
};

} // namespace quorvel::app::editors
