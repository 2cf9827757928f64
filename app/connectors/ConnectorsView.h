#pragma once

// The connectors page: for the agent profile selected in the sidebar, every connection the core
// knows, sorted into online services, folders and local apps, each shown as the card of its kind;
// and the way a new SSH, MCP, Apple Calendar or Apple Reminders connection goes from the setup
// chooser to a saved card. The page never talks to the core: it reads the model's state and
// selection and hands the model to the cards and sheets, which call its actions.
//
// Cards sit in lists keyed by connector id: every install hands each card its new connector in
// place, so typed text and expansion survive refreshes and a switch between two profiles. A
// category change, a spell without a profile or a new page makes them afresh.
//
// The cards and sheets of the kinds come from the options, so each lands on its own; a kind
// without a card maker gets a plain connector card naming the connector, and a new SSH or MCP
// connection without a sheet maker opens nothing.
//
// Threads: main thread only. The context's model and services outlive the page.

#include <functional>
#include <map>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/connectors/ConnectorsPageModel.h"
#include "app/ui/PageContext.h"
#include "core_client/records/ConnectorRecords.h"

class QDialog;
class QPushButton;

namespace quorvel::app::ui {
class DashboardSection;
class KeyedCardList;
class Page;
class SegmentedPicker;
} // namespace quorvel::app::ui

namespace quorvel::app::connectors {

class ConnectionSetupChooser;

// What a card of a kind is built and updated with.
struct ConnectorCardValues
{
    ConnectorCardKind kind = ConnectorCardKind::custom;
    // Absent for the pending Apple card.
    std::optional<core_client::Connector> connector;
    // The connector's id, or the id the pending card will save under.
    QString connectorID;
    // MCP cards: true exactly for the connection just created on this page.
    bool initiallyExpanded = false;
    // The pending Apple card's way to discard itself; empty otherwise.
    std::function<void()> onCancel;
};

struct ConnectorCardMaker
{
    std::function<QWidget*(const ui::PageContext&, const ConnectorCardValues&)> make;
    // Brings a card made by `make` up to date after a state install.
    std::function<void(QWidget* card, const ConnectorCardValues&)> update;
};

// A sheet over the parent for a new connection; it is opened by the page and closes itself when
// done (the page then clears the item). The MCP sheet calls `onSaved` after a successful save.
using NewSSHSheetMaker =
    std::function<QDialog*(QWidget* parent, const ui::PageContext&, const NewSSHConnection&)>;
using NewMCPSheetMaker =
    std::function<QDialog*(QWidget* parent, const ui::PageContext&, const NewMCPConnection&,
                           std::function<void()> onSaved)>;

class ConnectorsView final : public QWidget
{
public:
    struct Options
    {
        // Fresh UUID strings for new connector ids; QUuid when empty.
        ConnectorsPageModel::UUIDSource newUUID;
        std::map<ConnectorCardKind, ConnectorCardMaker> cards;
        NewSSHSheetMaker makeNewSSHSheet;
        NewMCPSheetMaker makeNewMCPSheet;
    };

    explicit ConnectorsView(const ui::PageContext& context, Options options = {},
                            QWidget* parent = nullptr);
    ~ConnectorsView() override;

    const ConnectorsPageModel& viewModel() const { return m_viewModel; }
    void setCategory(ConnectorCategory category);
    void addConnection();

    ConnectionSetupChooser* chooser() const;
    QDialog* newSSHSheet() const;
    QDialog* newMCPSheet() const;
    // The card of a listed entry's key (a connector id or "pending-connection"), or null.
    QWidget* card(const QString& key) const;
    ui::Page* page() const { return m_page; }

private:
    void observeModel();
    void render();
    void renderOnce();
    void renderLists();
    void renderSheets();
    void renderScrolling();
    void syncCards(ui::KeyedCardList* list, const std::vector<ListedCard>& entries);
    void scrollToCard(const QString& key);
    std::optional<QString> selectedProfileID() const;

    ui::PageContext m_context;
    Options m_options;
    ConnectorsPageModel m_viewModel;
    bool m_rendering = false;
    bool m_renderAgain = false;
    std::optional<ConnectorCategory> m_listedCategory;
    std::optional<QString> m_scrolledCreatedMCPID;
    std::optional<QString> m_scrolledPendingID;

    ui::Page* m_page = nullptr;
    QWidget* m_headerRow = nullptr;
    QPushButton* m_add = nullptr;
    ui::SegmentedPicker* m_picker = nullptr;
    QWidget* m_noProfile = nullptr;
    QWidget* m_lists = nullptr;
    ui::KeyedCardList* m_cards = nullptr;
    ui::DashboardSection* m_customSection = nullptr;
    ui::KeyedCardList* m_customAPIs = nullptr;
    QWidget* m_folderHolder = nullptr;
    QPointer<QWidget> m_folderPanel;
    ui::KeyedCardList* m_connections = nullptr;
    // What an empty category says, with the way to add a connection.
    QWidget* m_noOnlineServices = nullptr;
    QWidget* m_noLocalApps = nullptr;

    QPointer<ConnectionSetupChooser> m_chooser;
    QPointer<QDialog> m_sshSheet;
    QString m_sshSheetID;
    QPointer<QDialog> m_mcpSheet;
    QString m_mcpSheetID;
};

} // namespace quorvel::app::connectors
