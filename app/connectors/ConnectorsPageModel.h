#pragma once

// What the connectors page shows and where a new connection is on its way, apart from widgets:
// the category, the pending Apple card, the new SSH and MCP sheet items, the MCP connection
// waiting to be revealed, and the setup chooser's choice. The page feeds it the owner's actions
// and what it observes of the model (the selected profile, the connector ids), and draws what it
// holds. The listing is a pure function of the core state, the category and the pending card.
//
// Resets run on real changes only: setting the category it already has, or observing the same
// profile or the same id list again, does nothing.
//
// Threads: main thread only.

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/connectors/ConnectorCategory.h"

namespace quorvel::core_client {
struct CoreState;
} // namespace quorvel::core_client

namespace quorvel::app::connectors {

// One per form the setup chooser offers.
enum class ConnectionSetupChoice
{
    ssh,
    mcp,
    calendar,
    reminders,
};

// Drives the new SSH connection sheet while set.
struct NewSSHConnection
{
    QString id;
    QString category;
    bool operator==(const NewSSHConnection&) const = default;
};

// Drives the new MCP connection sheet while set.
struct NewMCPConnection
{
    QString id;
    QString category;
    QString profileID;
    bool operator==(const NewMCPConnection&) const = default;
};

// Which card a connector is shown as; every manifest id the app does not know is `custom`.
enum class ConnectorCardKind
{
    fastmail,
    linear,
    gmail,
    slack,
    appleCalendar,
    appleReminders,
    mcp,
    postgresql,
    ssh,
    custom,
};

ConnectorCardKind cardKind(QStringView manifestID);

// The identity of the unsaved Apple card in its list.
inline constexpr char16_t pendingConnectionKey[] = u"pending-connection";

struct ListedCard
{
    ConnectorCardKind kind = ConnectorCardKind::custom;
    // The connector's id; for the pending card the id it will be saved under.
    QString connectorID;
    bool pending = false;

    // The card's name in its list (its object name and what card() looks up).
    QString key() const
    {
        return pending ? QStringView(pendingConnectionKey).toString() : connectorID;
    }
    // What keeps one card across installs: its key with its kind, and for a pending card the id
    // it will be saved under, so a second choice is a new card and no connector whose id reads
    // like the pending key can take the pending card's widget (or the other way round).
    QString identity() const
    {
        QString text = key() + QLatin1Char('\n') + QString::number(static_cast<int>(kind));
        if (pending) {
            text += QLatin1Char('\n') + connectorID;
        }
        return text;
    }
    bool operator==(const ListedCard&) const = default;
};

struct ConnectorListing
{
    // The category's own cards: the service forms online; the Apple cards (saved, then the
    // pending one) with the local custom API connectors between the two kinds in local apps.
    std::vector<ListedCard> cards;
    // Online only: the custom API connectors shown under "Custom APIs".
    std::vector<ListedCard> customAPIs;
    // SSH, PostgreSQL, then MCP, of the category; nothing in folders.
    std::vector<ListedCard> connections;
    // Folders shows the folder panel and nothing else.
    bool showsFolders = false;
};

// Within each group the connectors keep the state's order. Without state every list is empty.
ConnectorListing connectorListing(const core_client::CoreState* state, ConnectorCategory category,
                                  const std::optional<QString>& pendingManifestID,
                                  const std::optional<QString>& pendingConnectorID);

class ConnectorsPageModel
{
public:
    // A fresh UUID string each call; it is lower-cased here.
    using UUIDSource = std::function<QString()>;

    explicit ConnectorsPageModel(UUIDSource newUUID);

    ConnectorCategory category() const { return m_category; }
    const std::optional<QString>& pendingManifestID() const { return m_pendingManifestID; }
    const std::optional<QString>& pendingConnectorID() const { return m_pendingConnectorID; }
    const std::optional<NewSSHConnection>& newSSHConnection() const { return m_newSSH; }
    const std::optional<NewMCPConnection>& newMCPConnection() const { return m_newMCP; }
    const std::optional<QString>& createdMCPID() const { return m_createdMCPID; }
    const std::optional<QString>& pendingMCPRevealID() const { return m_pendingMCPRevealID; }
    bool showingChooser() const { return m_showingChooser; }
    const std::optional<ConnectionSetupChoice>& chosenSetup() const { return m_chosenSetup; }
    const std::optional<QString>& chooserProfileID() const { return m_chooserProfileID; }

    // By the owner or the page itself; a real change cancels what is pending and the chooser.
    void setCategory(ConnectorCategory category);
    // The selected profile's id as the page sees it now; the first observation only records.
    void observeSelectedProfile(const std::optional<QString>& profileID);
    // The state's connector ids as the page sees them now (nothing without state); the first
    // observation only records.
    void observeConnectors(const core_client::CoreState* state);

    // "Add connection" while the profile is selected.
    void addConnection(const QString& selectedProfileID);
    // A form option pressed in the chooser: recorded, and the chooser is to close.
    void choose(ConnectionSetupChoice choice);
    // The chooser is to close without a choice (a navigation request).
    void closeChooser();
    // Runs whenever the chooser has closed, whatever closed it.
    void applySetupChoice(const std::optional<QString>& selectedProfileID);
    void prepareNewInstance(const QString& manifestID, const QString& prefix);
    void cancelPending();
    // The new MCP connection sheet saved its connection.
    void newMCPConnectionSaved(const core_client::CoreState* state);
    void revealSavedMCP(const core_client::CoreState* state);
    // A sheet closed itself: its item goes, unless another item has taken its place.
    void sshSheetClosed(const QString& id);
    void mcpSheetClosed(const QString& id);

private:
    QString uuid() const;

    UUIDSource m_newUUID;
    ConnectorCategory m_category = ConnectorCategory::online;
    std::optional<QString> m_pendingManifestID;
    std::optional<QString> m_pendingConnectorID;
    std::optional<NewSSHConnection> m_newSSH;
    std::optional<NewMCPConnection> m_newMCP;
    std::optional<QString> m_createdMCPID;
    std::optional<QString> m_pendingMCPRevealID;
    bool m_showingChooser = false;
    std::optional<ConnectionSetupChoice> m_chosenSetup;
    std::optional<QString> m_chooserProfileID;

    std::optional<std::optional<QString>> m_seenProfileID;
    std::optional<std::optional<QStringList>> m_seenConnectorIDs;
};

} // namespace quorvel::app::connectors
