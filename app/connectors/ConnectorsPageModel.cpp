/*
 * Decides which connector cards the page lists and tracks the setup steps that lead to a new
 * connection. connectorListing is a plain function of the state, the category and the pending ids.
 * The page model carries a choice from addConnection through choose to applySetupChoice, which
 * turns it into a draft or a pending card. The observe methods compare what they are given with
 * what they last saw, and drop or complete that work when the profile or the set of connectors
 * changes.
 */
#include "app/connectors/ConnectorsPageModel.h"

#include <utility>

#include "core_client/records/CoreState.h"

namespace quorvel::app::connectors {

namespace {

QString qText(const std::string& text)
{
    return QString::fromStdString(text);
}

// No state gives nothing, while a state without connectors gives an empty list, so the arrival of
// a first, empty state still counts as a change.
std::optional<QStringList> connectorIDsOf(const core_client::CoreState* state)
{
    if (!state) {
        return std::nullopt;
    }
    QStringList ids;
    ids.reserve(static_cast<qsizetype>(state->connectors.size()));
    for (const core_client::Connector& connector : state->connectors) {
        ids.append(qText(connector.id));
    }
    return ids;
}

} // namespace

// The match is exact, and any id outside the table is custom. A new kind therefore shows up among
// the custom cards until it gets a row here.
ConnectorCardKind cardKind(QStringView manifestID)
{
    static const std::pair<const char16_t*, ConnectorCardKind> kinds[] = {
        {manifest::fastmail, ConnectorCardKind::fastmail},
        {manifest::linear, ConnectorCardKind::linear},
        {manifest::gmail, ConnectorCardKind::gmail},
        {manifest::slack, ConnectorCardKind::slack},
        {manifest::appleCalendar, ConnectorCardKind::appleCalendar},
        {manifest::appleReminders, ConnectorCardKind::appleReminders},
        {manifest::mcpServer, ConnectorCardKind::mcp},
        {manifest::postgresql, ConnectorCardKind::postgresql},
        {manifest::ssh, ConnectorCardKind::ssh},
    };
    for (const auto& [id, kind] : kinds) {
        if (manifestID == QStringView(id)) {
            return kind;
        }
    }
    return ConnectorCardKind::custom;
}

ConnectorListing connectorListing(const core_client::CoreState* state, ConnectorCategory category,
                                  const std::optional<QString>& pendingManifestID,
                                  const std::optional<QString>& pendingConnectorID)
{
    ConnectorListing listing;
    // Folders are not connectors, so the state and the pending ids play no part in this category.
    if (category == ConnectorCategory::folders) {
        listing.showsFolders = true;
        return listing;
    }
    const std::string_view categoryText =
        category == ConnectorCategory::online ? "online" : "localApps";

    // Every connector of the kinds, in state order; `inCategory` filters by the category.
    auto add = [&](std::vector<ListedCard>& into, ConnectorCardKind kind, bool inCategory) {
        if (!state) {
            return;
        }
        for (const core_client::Connector& connector : state->connectors) {
            if (cardKind(qText(connector.manifestId)) != kind) {
                continue;
            }
            if (inCategory && connector.connectionCategory() != categoryText) {
                continue;
            }
            into.push_back(ListedCard{kind, qText(connector.id), false});
        }
    };
    // A pending card follows the saved cards of its kind: with two saved calendars and one being
    // set up, the list holds three, the last marked pending.
    auto addPending = [&](ConnectorCardKind kind, const char16_t* manifestID) {
        if (pendingManifestID == QStringView(manifestID).toString()) {
            listing.cards.push_back(ListedCard{kind, pendingConnectorID.value_or(QString()), true});
        }
    };

    if (category == ConnectorCategory::online) {
        // These kinds belong to one category by nature, so the stored connection category is
        // ignored for them. Custom, SSH, PostgreSQL and MCP connectors can be in either and are
        // filtered by it.
        add(listing.cards, ConnectorCardKind::fastmail, false);
        add(listing.cards, ConnectorCardKind::linear, false);
        add(listing.cards, ConnectorCardKind::gmail, false);
        add(listing.cards, ConnectorCardKind::slack, false);
        add(listing.customAPIs, ConnectorCardKind::custom, true);
    } else {
        add(listing.cards, ConnectorCardKind::appleCalendar, false);
        addPending(ConnectorCardKind::appleCalendar, manifest::appleCalendar);
        add(listing.cards, ConnectorCardKind::custom, true);
        add(listing.cards, ConnectorCardKind::appleReminders, false);
        addPending(ConnectorCardKind::appleReminders, manifest::appleReminders);
    }
    add(listing.connections, ConnectorCardKind::ssh, true);
    add(listing.connections, ConnectorCardKind::postgresql, true);
    add(listing.connections, ConnectorCardKind::mcp, true);
    return listing;
}

ConnectorsPageModel::ConnectorsPageModel(UUIDSource newUUID) : m_newUUID(std::move(newUUID)) {}

QString ConnectorsPageModel::uuid() const
{
    return m_newUUID().toLower();
}

// Choosing the current category again changes nothing, so drafts survive it; a real switch drops
// the drafts, a waiting reveal and an unapplied choice.
void ConnectorsPageModel::setCategory(ConnectorCategory category)
{
    if (category == m_category) {
        return;
    }
    m_category = category;
    cancelPending();
    m_chosenSetup.reset();
    m_showingChooser = false;
}

void ConnectorsPageModel::observeSelectedProfile(const std::optional<QString>& profileID)
{
    // The first call only records a baseline, so the profile selected at the start is not taken
    // for a switch.
    if (!m_seenProfileID) {
        m_seenProfileID = profileID;
        return;
    }
    if (*m_seenProfileID == profileID) {
        return;
    }
    m_seenProfileID = profileID;
    cancelPending();
    m_createdMCPID.reset();
    m_chosenSetup.reset();
    m_showingChooser = false;
}

void ConnectorsPageModel::observeConnectors(const core_client::CoreState* state)
{
    std::optional<QStringList> ids = connectorIDsOf(state);
    if (!m_seenConnectorIDs) {
        m_seenConnectorIDs = std::move(ids);
        return;
    }
    // The comparison covers ids and their order. An edit that leaves the ids alone, such as a new
    // logo, stops here.
    if (*m_seenConnectorIDs == ids) {
        return;
    }
    m_seenConnectorIDs = ids;
    revealSavedMCP(state);
    if (m_pendingConnectorID && ids && ids->contains(*m_pendingConnectorID)) {
        // The Apple connection was saved; its saved card takes the pending card's place.
        cancelPending();
    }
}

void ConnectorsPageModel::addConnection(const QString& selectedProfileID)
{
    // Starting another connection gives up a reveal still waiting, so a connector that arrives
    // late no longer changes the category.
    m_pendingMCPRevealID.reset();
    m_chooserProfileID = selectedProfileID;
    m_showingChooser = true;
}

void ConnectorsPageModel::choose(ConnectionSetupChoice choice)
{
    m_chosenSetup = choice;
    m_showingChooser = false;
}

void ConnectorsPageModel::closeChooser()
{
    m_showingChooser = false;
}

void ConnectorsPageModel::applySetupChoice(const std::optional<QString>& selectedProfileID)
{
    m_showingChooser = false;
    // The choice is taken out before it is checked, so it is used at most once and a second call
    // does nothing.
    const std::optional<ConnectionSetupChoice> choice = std::exchange(m_chosenSetup, std::nullopt);
    // The profile must still be the one the chooser was opened for: a choice begun under profile A
    // is dropped if B is selected by now.
    if (!choice || !m_chooserProfileID || !selectedProfileID ||
        *selectedProfileID != *m_chooserProfileID) {
        return;
    }
    switch (*choice) {
    case ConnectionSetupChoice::ssh:
        m_newSSH = NewSSHConnection{QStringLiteral("ssh-") + uuid(), rawValue(m_category)};
        break;
    case ConnectionSetupChoice::mcp:
        m_newMCP = NewMCPConnection{QStringLiteral("mcp-") + uuid(), rawValue(m_category),
                                    *m_chooserProfileID};
        break;
    case ConnectionSetupChoice::calendar:
        prepareNewInstance(QStringView(manifest::appleCalendar).toString(),
                           QStringLiteral("apple-calendar"));
        break;
    case ConnectionSetupChoice::reminders:
        prepareNewInstance(QStringView(manifest::appleReminders).toString(),
                           QStringLiteral("apple-reminders"));
        break;
    }
}

void ConnectorsPageModel::prepareNewInstance(const QString& manifestID, const QString& prefix)
{
    m_pendingManifestID = manifestID;
    m_pendingConnectorID = prefix + QLatin1Char('-') + uuid().left(8);
    setCategory(ConnectorCategory::localApps);
}

// m_createdMCPID and the chooser's state are left alone; callers that must clear those do so
// themselves.
void ConnectorsPageModel::cancelPending()
{
    m_pendingManifestID.reset();
    m_pendingConnectorID.reset();
    m_newMCP.reset();
    m_newSSH.reset();
    m_pendingMCPRevealID.reset();
}

void ConnectorsPageModel::newMCPConnectionSaved(const core_client::CoreState* state)
{
    if (!m_newMCP) {
        return;
    }
    // The id moves from the draft to the reveal before the draft is cleared. If the state already
    // holds the connector it is revealed at once; otherwise the id waits for observeConnectors to
    // bring a state that does.
    m_pendingMCPRevealID = m_newMCP->id;
    m_newMCP.reset();
    revealSavedMCP(state);
}

void ConnectorsPageModel::revealSavedMCP(const core_client::CoreState* state)
{
    if (!m_pendingMCPRevealID || !state) {
        return;
    }
    for (const core_client::Connector& connector : state->connectors) {
        if (qText(connector.id) != *m_pendingMCPRevealID) {
            continue;
        }
        // The id has to be taken out first, because setCategory may run cancelPending, which
        // clears m_pendingMCPRevealID. A category text that is not recognised falls back to
        // online.
        const QString id = *std::exchange(m_pendingMCPRevealID, std::nullopt);
        setCategory(connectorCategory(qText(std::string(connector.connectionCategory())))
                        .value_or(ConnectorCategory::online));
        m_createdMCPID = id;
        return;
    }
}

// The id check keeps a late close of an earlier sheet from discarding a newer draft.
void ConnectorsPageModel::sshSheetClosed(const QString& id)
{
    if (m_newSSH && m_newSSH->id == id) {
        m_newSSH.reset();
    }
}

// After a save the draft is already gone, so the sheet's closing finds nothing to clear and the
// waiting reveal is kept.
void ConnectorsPageModel::mcpSheetClosed(const QString& id)
{
    if (m_newMCP && m_newMCP->id == id) {
        m_newMCP.reset();
    }
}

} // namespace quorvel::app::connectors
