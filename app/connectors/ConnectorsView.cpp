/*
 * Draws the connectors page from m_viewModel and feeds clicks, model signals and closing sheets
 * back into it. Handlers change the view model first and then call render(), which brings the
 * header, the card lists, the sheets and the scroll position into line with it, in that order.
 * Closing a sheet during a render changes the view model again, so render() turns nested requests
 * into another pass. Cards are matched by identity, so one that stays listed under the same
 * category and a selected profile can keep its widget while its values are refreshed.
 */
#include "app/connectors/ConnectorsView.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include "app/access/FolderResourcesPanel.h"
#include "app/access/InlinePolicyEditor.h"
#include "app/connectors/ConnectionSetupChooser.h"
#include "app/connectors/ConnectorBox.h"
#include "app/model/AppModel.h"
#include "app/platform/PlatformServices.h"
#include "app/platform/UserDefaults.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DashboardSection.h"
#include "app/ui/EmptyState.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/KeyedCardList.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/Sheets.h"
#include "app/ui/Theme.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::connectors {

namespace {

// The symbol is drawn as tall as the widget's text line and in the widget's own palette and pixel
// ratio, so the widget has to exist before its icon is made.
QIcon connectorsSymbolIcon(QStringView symbol, const QWidget* widget)
{
    const int size = QFontMetrics(widget->font()).height();
    return QIcon(ui::symbolPixmap(symbol, size,
                                  ui::semanticColor(ui::SemanticColor::primary, widget->palette()),
                                  widget->devicePixelRatioF()));
}

// Names a card that has no connector record to take a name from. Every kind but appleReminders
// reads "Calendar", so another kind of pending card needs its own case here.
QString pendingCardTitle(ConnectorCardKind kind)
{
    return kind == ConnectorCardKind::appleReminders ? QStringLiteral("Reminders")
                                                     : QStringLiteral("Calendar");
}

// The card of a kind whose own card is not among the page's options: the shared connector card
// naming the connector, with its access switch, actions and policy editor but no form.
ConnectorBoxValues plainCardValues(const ConnectorCardValues& values)
{
    ConnectorBoxValues box;
    // Without a record the card is either the pending one or one whose id was not found in the
    // state. It is then titled by its kind, with the connector id where the manifest id would
    // stand.
    if (values.connector) {
        box.title = QString::fromStdString(values.connector->name);
        box.subtitle = QString::fromStdString(values.connector->manifestId);
    } else {
        box.title = pendingCardTitle(values.kind);
        box.subtitle = values.connectorID;
    }
    box.connector = values.connector;
    // A card without a connector starts open whatever the caller asked for.
    box.initiallyExpanded = values.initiallyExpanded || !values.connector;
    box.onCancel = values.onCancel;
    return box;
}

} // namespace

namespace {

// The user default that holds the category last picked, by its raw value.
constexpr std::string_view categoryKey = "connectorsCategory";

} // namespace

// Builds the fixed widgets once; later renders only show, hide or refill them, while cards, sheets
// and the folder panel come and go. The view model's initialiser reads m_options, not the
// moved-from parameter, so m_options has to be declared before m_viewModel.
ConnectorsView::ConnectorsView(const ui::PageContext& context, Options options, QWidget* parent)
    : QWidget(parent), m_context(context), m_options(std::move(options)),
      m_viewModel(m_options.newUUID ? m_options.newUUID : [] {
          return QUuid::createUuid().toString(QUuid::WithoutBraces);
      })
{
    // The category the owner last picked comes back on the next visit to the page.
    if (m_context.platform) {
        // A missing value and one that connectorCategory() does not know both leave the view
        // model's starting category, online.
        if (const std::optional<std::string> stored =
                m_context.platform->userDefaults().string(categoryKey)) {
            if (const std::optional<ConnectorCategory> category =
                    connectorCategory(QString::fromStdString(*stored))) {
                // Goes straight to the view model: the page's own setCategory() would render, and
                // the widgets do not exist yet.
                m_viewModel.setCategory(*category);
            }
        }
    }

    // Header card: add button in its fixed slot, the category picker, and the empty state.
    m_headerRow = new QWidget;
    m_headerRow->setObjectName(QStringLiteral("connectorsHeaderRow"));
    // In a narrow window the picker moves under the slot rather than running off the page.
    auto* row = new ui::FlowLayout(m_headerRow, 12, 8);
    row->setContentsMargins(0, 0, 0, 0);
    auto* slot = new QWidget;
    slot->setObjectName(QStringLiteral("addConnectionSlot"));
    // The slot keeps its 180 by 28 size while the button inside is hidden, so the picker does not
    // jump when the folders category is chosen.
    slot->setFixedSize(180, 28);
    auto* slotRow = new QHBoxLayout(slot);
    slotRow->setContentsMargins(0, 0, 0, 0);
    m_add = new QPushButton(QStringLiteral("Add connection"));
    m_add->setObjectName(QStringLiteral("addConnection"));
    m_add->setIcon(connectorsSymbolIcon(u"plus", m_add));
    connect(m_add, &QPushButton::clicked, this, [this] { addConnection(); });
    slotRow->addWidget(m_add, 0, Qt::AlignLeft | Qt::AlignVCenter);
    slotRow->addStretch(1);
    std::vector<ui::SegmentedPicker::Option> segments;
    for (ConnectorCategory category : allConnectorCategories) {
        segments.push_back({rawValue(category), label(category)});
    }
    m_picker = new ui::SegmentedPicker(QStringLiteral("Resource category"), segments);
    m_picker->setObjectName(QStringLiteral("resourceCategory"));
    m_picker->setMaximumWidth(480);
    for (ConnectorCategory category : allConnectorCategories) {
        if (QPushButton* segment = m_picker->segment(rawValue(category))) {
            segment->setObjectName(QStringLiteral("category.") + rawValue(category));
            segment->setIcon(connectorsSymbolIcon(symbol(category), segment));
        }
    }
    // Only a pick made here is stored as the user default; setCategory() itself stores nothing. A
    // value that matches no category is neither stored nor applied.
    m_picker->setPickHandler([this](const QString& value) {
        if (const std::optional<ConnectorCategory> category = connectorCategory(value)) {
            if (m_context.platform) {
                (void)m_context.platform->userDefaults().setValue(
                    categoryKey, boost::json::value(value.toStdString()));
            }
            setCategory(*category);
        }
    });
    row->addWidget(slot);
    row->addWidget(m_picker);

    m_noProfile = new QWidget;
    auto* noProfileColumn = new QVBoxLayout(m_noProfile);
    noProfileColumn->setContentsMargins(0, 0, 0, 0);
    noProfileColumn->setSpacing(14);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    noProfileColumn->addWidget(divider);
    noProfileColumn->addWidget(
        new ui::EmptyState(QStringLiteral("Select an agent profile before configuring resources"),
                           QStringLiteral("person.crop.circle.badge.questionmark")));

    auto* headerContent = new QWidget;
    auto* headerColumn = new QVBoxLayout(headerContent);
    headerColumn->setContentsMargins(14, 14, 14, 14);
    headerColumn->setSpacing(14);
    headerColumn->addWidget(m_headerRow);
    headerColumn->addWidget(m_noProfile);
    auto* header = new ui::ContentCard(headerContent);
    header->setObjectName(QStringLiteral("connectorsHeader"));

    // The lists.
    m_cards = new ui::KeyedCardList;
    m_cards->setObjectName(QStringLiteral("categoryCards"));
    m_cards->setSpacing(16);
    m_customAPIs = new ui::KeyedCardList;
    m_customAPIs->setSpacing(16);
    m_customSection = new ui::DashboardSection(QStringLiteral("Custom APIs"), 0, m_customAPIs);
    m_customSection->setObjectName(QStringLiteral("customAPIs"));
    m_folderHolder = new QWidget;
    auto* folderColumn = new QVBoxLayout(m_folderHolder);
    folderColumn->setContentsMargins(0, 0, 0, 0);
    m_connections = new ui::KeyedCardList;
    m_connections->setObjectName(QStringLiteral("connectionCards"));
    m_connections->setSpacing(16);
    // The card starts hidden, and renderLists() alone decides when it shows. Its button takes the
    // same path as the one in the header.
    auto emptyCategory = [this](const QString& title, const QString& symbol) {
        auto* empty = new ui::EmptyState(title, symbol);
        empty->setAction(QStringLiteral("Add connection"), [this] { addConnection(); });
        auto* card = new ui::ContentCard(empty);
        card->hide();
        return card;
    };
    m_noOnlineServices = emptyCategory(
        QStringLiteral("No online services are connected yet. Add a connection to an SSH or MCP "
                       "server, or let your agent set one up."),
        symbol(ConnectorCategory::online));
    m_noOnlineServices->setObjectName(QStringLiteral("noOnlineServices"));
    m_noLocalApps = emptyCategory(
        QStringLiteral("No local apps are connected yet. Add a connection to your calendars, "
                       "reminder lists or a local program."),
        symbol(ConnectorCategory::localApps));
    m_noLocalApps->setObjectName(QStringLiteral("noLocalApps"));
    m_lists = new QWidget;
    auto* listColumn = new QVBoxLayout(m_lists);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(16);
    listColumn->addWidget(m_cards);
    listColumn->addWidget(m_customSection);
    listColumn->addWidget(m_folderHolder);
    listColumn->addWidget(m_connections);
    listColumn->addWidget(m_noOnlineServices);
    listColumn->addWidget(m_noLocalApps);

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(16);
    column->addWidget(header);
    column->addWidget(m_lists);
    column->addStretch(1);

    m_page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("Connectors"),
                          QStringLiteral("Grant and configure online services, folders, and "
                                         "local apps"),
                          true, nullptr, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, m_page);

    // Without a model the page is still built and drawn, in its state without a profile.
    if (AppModel* model = m_context.model) {
        connect(model, &AppModel::stateChanged, this, [this] { observeModel(); });
        connect(model, &AppModel::selectedAccessProfileIDChanged, this, [this] { observeModel(); });
    }
    // Draws the page for the first time; otherwise it would stay unfilled until the model's first
    // signal.
    observeModel();
}

ConnectorsView::~ConnectorsView()
{
    // The sheets are children of the page and go with it; none reports back to a page that is
    // being taken apart.
    for (QObject* sheet : std::initializer_list<QObject*>{m_chooser, m_sshSheet, m_mcpSheet}) {
        if (sheet) {
            // The QWidget base deletes the children after this class's own members are gone, so a
            // finished signal at that point would run its lambda on destroyed members.
            sheet->disconnect(this);
        }
    }
}

// No model and no selected profile give the same empty answer. It is read afresh on each call, so
// a handler that runs late sees the profile of that moment.
std::optional<QString> ConnectorsView::selectedProfileID() const
{
    if (!m_context.model) {
        return std::nullopt;
    }
    if (const auto profile = m_context.model->selectedAccessProfile()) {
        return QString::fromStdString(profile->id);
    }
    return std::nullopt;
}

void ConnectorsView::setCategory(ConnectorCategory category)
{
    m_viewModel.setCategory(category);
    render();
}

// Opens nothing itself: the view model records the request, and renderSheets() opens what it then
// asks for. Without a profile it does nothing.
void ConnectorsView::addConnection()
{
    const std::optional<QString> profileID = selectedProfileID();
    if (!profileID) {
        return;
    }
    m_viewModel.addConnection(*profileID);
    render();
}

ConnectionSetupChooser* ConnectorsView::chooser() const
{
    return m_chooser;
}

QDialog* ConnectorsView::newSSHSheet() const
{
    return m_sshSheet;
}

QDialog* ConnectorsView::newMCPSheet() const
{
    return m_mcpSheet;
}

// Matches the object name that syncCards() sets from key(), not the longer identity the lists are
// synced by. For a saved connector "a1" that is "connectorCard.a1"; the pending card answers to
// pendingConnectionKey. The first match wins, looking through the category's cards, then the
// custom APIs, then the connections.
QWidget* ConnectorsView::card(const QString& key) const
{
    const QString name = QStringLiteral("connectorCard.") + key;
    for (ui::KeyedCardList* list : {m_cards, m_customAPIs, m_connections}) {
        for (QWidget* found : list->cards()) {
            if (found->objectName() == name) {
                return found;
            }
        }
    }
    return nullptr;
}

// Both observations are made before the one render, so a change of profile and connectors together
// is drawn in one pass.
void ConnectorsView::observeModel()
{
    const StateSnapshot state = m_context.model ? m_context.model->state() : StateSnapshot();
    m_viewModel.observeSelectedProfile(selectedProfileID());
    m_viewModel.observeConnectors(state.get());
    render();
}

void ConnectorsView::render()
{
    // Closing a sheet reports back at once, and the report renders again: that render waits for
    // the one under way to finish.
    if (m_rendering) {
        // The nested call returns before anything is drawn, so code that calls render() from
        // inside a pass must not expect the widgets to be up to date afterwards.
        m_renderAgain = true;
        return;
    }
    m_rendering = true;
    do {
        // Cleared before the pass, not after it, so that a request made during the pass survives
        // to the loop's test.
        m_renderAgain = false;
        renderOnce();
    } while (m_renderAgain);
    m_rendering = false;
}

void ConnectorsView::renderOnce()
{
    const bool hasProfile = selectedProfileID().has_value();
    const ConnectorCategory category = m_viewModel.category();
    m_headerRow->setEnabled(hasProfile);
    m_add->setVisible(category != ConnectorCategory::folders);
    m_picker->setValue(rawValue(category));
    m_noProfile->setVisible(!hasProfile);
    m_lists->setVisible(hasProfile);
    // Runs without a profile too, since that is when it empties the lists and removes the folder
    // panel.
    renderLists();
    renderSheets();
    renderScrolling();
}

// Brings one list into line with the entries. The callbacks capture this call's locals by
// reference, so they are valid only while sync() runs and must not be kept.
void ConnectorsView::syncCards(ui::KeyedCardList* list, const std::vector<ListedCard>& entries)
{
    const StateSnapshot state = m_context.model ? m_context.model->state() : StateSnapshot();
    auto valuesOf = [&](const ListedCard& entry) {
        ConnectorCardValues values;
        values.kind = entry.kind;
        values.connectorID = entry.connectorID;
        if (entry.pending) {
            // Only the pending card can be cancelled; for other cards onCancel stays unset.
            values.onCancel = [this] {
                m_viewModel.cancelPending();
                render();
            };
        } else if (state) {
            // If no connector has the id, or there is no state, values.connector stays empty and
            // the shared card falls back to naming itself by kind.
            for (const core_client::Connector& connector : state->connectors) {
                if (QString::fromStdString(connector.id) == entry.connectorID) {
                    values.connector = connector;
                    break;
                }
            }
        }
        // An empty createdMCPID() equals no id, so only the MCP card of the connection just
        // created asks to start open.
        values.initiallyExpanded =
            entry.kind == ConnectorCardKind::mcp && m_viewModel.createdMCPID() == entry.connectorID;
        return values;
    };
    // keys[i] must stand for entries[i], because the callbacks get back only an index and use it
    // to find the entry.
    QStringList keys;
    for (const ListedCard& entry : entries) {
        keys.append(entry.identity());
    }
    list->sync(
        keys,
        [&](int index) -> QWidget* {
            const ListedCard& entry = entries[static_cast<std::size_t>(index)];
            const ConnectorCardValues values = valuesOf(entry);
            const auto maker = m_options.cards.find(entry.kind);
            // A kind has its own card only if its make function is set. The update callback below
            // repeats this test, so a card is refreshed by the same side that built it.
            if (maker != m_options.cards.end() && maker->second.make) {
                return maker->second.make(m_context, values);
            }
            // The policy editor factory handed to the box may be called later. A QPointer reads as
            // null once the model is destroyed, where a plain pointer would dangle.
            QPointer<AppModel> model = m_context.model;
            return new ConnectorBox(m_context, plainCardValues(values), nullptr,
                                    [model](const core_client::Connector& connector,
                                            const core_client::AccessProfile& profile) -> QWidget* {
                                        return new access::InlineConnectorPolicyEditor(
                                            model, connector, profile);
                                    });
        },
        [&](QWidget* card, int index) {
            const ListedCard& entry = entries[static_cast<std::size_t>(index)];
            // The name is set here and not when the card is made, so card() can find a card only
            // after this callback has run for it.
            card->setObjectName(QStringLiteral("connectorCard.") + entry.key());
            const ConnectorCardValues values = valuesOf(entry);
            const auto maker = m_options.cards.find(entry.kind);
            if (maker != m_options.cards.end() && maker->second.make) {
                // A kind may supply make without update; its card then keeps the values it was
                // built with.
                if (maker->second.update) {
                    maker->second.update(card, values);
                }
            } else if (auto* box = dynamic_cast<ConnectorBox*>(card)) {
                box->setValues(plainCardValues(values));
            }
        });
}

void ConnectorsView::renderLists()
{
    const bool hasProfile = selectedProfileID().has_value();
    const ConnectorCategory category = m_viewModel.category();
    if (!hasProfile || m_listedCategory != category) {
        // Cards are kept across installs and profile switches, never across a category change
        // or a spell without a profile.
        syncCards(m_cards, {});
        syncCards(m_customAPIs, {});
        syncCards(m_connections, {});
        // Without a profile nothing is recorded, and that differs from every category. Going from
        // online to no profile and back to online therefore clears the lists again and starts with
        // new cards.
        m_listedCategory = hasProfile ? std::optional(category) : std::nullopt;
    }
    if (!hasProfile) {
        m_customSection->hide();
        m_folderHolder->hide();
        // Deleting the panel also takes it out of its layout, and deleting a null pointer does
        // nothing. m_folderPanel must read as null afterwards, or the check further down would not
        // build a new panel.
        delete m_folderPanel;
        return;
    }
    const StateSnapshot state = m_context.model ? m_context.model->state() : StateSnapshot();
    const ConnectorListing listing = connectorListing(
        state.get(), category, m_viewModel.pendingManifestID(), m_viewModel.pendingConnectorID());
    syncCards(m_cards, listing.cards);
    syncCards(m_customAPIs, listing.customAPIs);
    syncCards(m_connections, listing.connections);
    // Empty lists are hidden rather than left at zero height, because a box layout skips the 16
    // pixel spacing only for hidden widgets.
    m_cards->setVisible(!listing.cards.empty());
    m_customSection->setCount(static_cast<qint64>(listing.customAPIs.size()));
    m_customSection->setVisible(!listing.customAPIs.empty());
    m_connections->setVisible(!listing.connections.empty());
    // A pending card counts as listed: with just an unsaved calendar card in local apps,
    // listing.cards holds one entry and the empty state stays away. In folders neither empty state
    // shows, whatever this says.
    const bool nothingListed =
        listing.cards.empty() && listing.customAPIs.empty() && listing.connections.empty();
    m_noOnlineServices->setVisible(nothingListed && category == ConnectorCategory::online);
    m_noLocalApps->setVisible(nothingListed && category == ConnectorCategory::localApps);
    // The panel lives only while folders are shown, so each visit to the category starts with a
    // new one.
    if (listing.showsFolders && !m_folderPanel) {
        m_folderPanel = new access::FolderResourcesPanel(m_context);
        m_folderPanel->setObjectName(QStringLiteral("folderResourcesPanel"));
        m_folderHolder->layout()->addWidget(m_folderPanel);
    } else if (!listing.showsFolders && m_folderPanel) {
        delete m_folderPanel;
    }
    m_folderHolder->setVisible(listing.showsFolders);
}

// Compares what the view model asks for with what is open, and opens, closes or replaces sheets to
// match. It runs inside render(), so a finished handler fired from here has its own render() put
// off to the next pass.
void ConnectorsView::renderSheets()
{
    // The chooser.
    if (m_viewModel.showingChooser() && !m_chooser) {
        auto* chooser = new ConnectionSetupChooser(
            m_context,
            ConnectionSetupChooser::Options{rawValue(m_viewModel.category()),
                                            [this](ConnectionSetupChoice choice) {
                                                // The choice is only recorded here. The render
                                                // closes the chooser, and its finished handler then
                                                // applies the choice, so the form's sheet opens once
                                                // the chooser has gone.
                                                m_viewModel.choose(choice);
                                                render();
                                            },
                                            [this](ui::AppDestination destination) {
                                                // The sheet closes first; the shell may then take
                                                // the page away, so nothing of it is touched after
                                                // navigating.
                                                const ui::Navigate navigate = m_context.navigate;
                                                m_viewModel.closeChooser();
                                                render();
                                                // With no navigate function the chooser simply
                                                // closes. The local copy stays valid even if the
                                                // page, and m_context with it, is destroyed during
                                                // the call.
                                                if (navigate) {
                                                    navigate(destination);
                                                }
                                            }},
            this);
        m_chooser = chooser;
        // Handles a choice, a navigation request and a plain dismissal alike. m_chooser is cleared
        // before the render, so that the pass does not take the finished dialog for an open one.
        connect(chooser, &QDialog::finished, this, [this, chooser] {
            if (m_chooser == chooser) {
                m_chooser = nullptr;
            }
            m_viewModel.applySetupChoice(selectedProfileID());
            render();
        });
        ui::openSheet(chooser);
    } else if (!m_viewModel.showingChooser() && m_chooser) {
        // m_chooser is left for the finished handler to clear, unlike the two form sheets below,
        // whose pointers are cleared before they are rejected.
        m_chooser->reject();
    }

    // The new SSH connection sheet.
    const std::optional<NewSSHConnection>& ssh = m_viewModel.newSSHConnection();
    // A different id means a new item has replaced the one on screen. With a sheet open for "a"
    // and the item now "b", the sheet for "a" is closed here and the next block opens one for "b".
    if (m_sshSheet && (!ssh || ssh->id != m_sshSheetID)) {
        QDialog* sheet = m_sshSheet;
        // Cleared before reject(), whose finished signal arrives at once: the handler then finds
        // that the sheet is no longer the current one and leaves these members alone.
        m_sshSheet = nullptr;
        m_sshSheetID.clear();
        sheet->reject();
    }
    if (ssh && !m_sshSheet) {
        // Copied because the item can be cleared or replaced while the sheet is open, and because
        // sshSheetClosed() must not be handed a reference into the item it may remove.
        const QString id = ssh->id;
        QDialog* sheet =
            m_options.makeNewSSHSheet ? m_options.makeNewSSHSheet(this, m_context, *ssh) : nullptr;
        if (!sheet) {
            // With no factory, or one that returns null, the item is withdrawn; otherwise every
            // later render would try to open it again. Setting the flag asks for another pass
            // directly, as a render is always under way here.
            m_viewModel.sshSheetClosed(id);
            m_renderAgain = true;
        } else {
            m_sshSheet = sheet;
            m_sshSheetID = id;
            connect(sheet, &QDialog::finished, this, [this, sheet, id] {
                if (m_sshSheet == sheet) {
                    m_sshSheet = nullptr;
                    m_sshSheetID.clear();
                }
                m_viewModel.sshSheetClosed(id);
                render();
            });
            ui::openSheet(sheet);
        }
    }

    // The new MCP connection sheet.
    const std::optional<NewMCPConnection>& mcp = m_viewModel.newMCPConnection();
    // Follows the same steps as the SSH sheet: forget the old sheet, reject it, then open one for
    // the current item.
    if (m_mcpSheet && (!mcp || mcp->id != m_mcpSheetID)) {
        QDialog* sheet = m_mcpSheet;
        m_mcpSheet = nullptr;
        m_mcpSheetID.clear();
        sheet->reject();
    }
    if (mcp && !m_mcpSheet) {
        const QString id = mcp->id;
        // The sheet may call this long after it was made, so it carries its own id, and a save
        // from a sheet whose item has been replaced or dropped is ignored. The state is read at
        // the time of saving, not when the sheet opened.
        auto onSaved = [this, id] {
            const std::optional<NewMCPConnection>& item = m_viewModel.newMCPConnection();
            if (!item || item->id != id) {
                return;
            }
            const StateSnapshot state =
                m_context.model ? m_context.model->state() : StateSnapshot();
            m_viewModel.newMCPConnectionSaved(state.get());
            render();
        };
        QDialog* sheet = m_options.makeNewMCPSheet
                             ? m_options.makeNewMCPSheet(this, m_context, *mcp, onSaved)
                             : nullptr;
        if (!sheet) {
            m_viewModel.mcpSheetClosed(id);
            m_renderAgain = true;
        } else {
            m_mcpSheet = sheet;
            m_mcpSheetID = id;
            connect(sheet, &QDialog::finished, this, [this, sheet, id] {
                if (m_mcpSheet == sheet) {
                    m_mcpSheet = nullptr;
                    m_mcpSheetID.clear();
                }
                m_viewModel.mcpSheetClosed(id);
                render();
            });
            ui::openSheet(sheet);
        }
    }
}

// Each scroll target is remembered as soon as it is seen, so later renders with the same id do not
// pull the page back. When the id goes away, the empty value is remembered too, and the same id
// could then scroll again.
void ConnectorsView::renderScrolling()
{
    // Each waits a turn of the event loop, so the new card is in its list, and goes ahead only
    // if the value still holds then.
    if (m_viewModel.createdMCPID() != m_scrolledCreatedMCPID) {
        m_scrolledCreatedMCPID = m_viewModel.createdMCPID();
        if (const std::optional<QString> id = m_scrolledCreatedMCPID) {
            // Because this is the timer's context object, the call is dropped if the page is
            // destroyed first.
            QTimer::singleShot(0, this, [this, id] {
                if (m_viewModel.createdMCPID() == id) {
                    scrollToCard(*id);
                }
            });
        }
    }
    if (m_viewModel.pendingConnectorID() != m_scrolledPendingID) {
        m_scrolledPendingID = m_viewModel.pendingConnectorID();
        if (const std::optional<QString> id = m_scrolledPendingID) {
            QTimer::singleShot(0, this, [this, id] {
                if (m_viewModel.pendingConnectorID() == id) {
                    // The check goes by the connector id, which tells one pending card from the
                    // next, but the lookup needs the fixed key, since the pending card's name is
                    // made from that.
                    scrollToCard(QStringView(pendingConnectionKey).toString());
                }
            });
        }
    }
}

void ConnectorsView::scrollToCard(const QString& key)
{
    QScrollArea* area = m_page->scrollArea();
    QWidget* target = card(key);
    // Gives up quietly if the card is not in a list, for instance because it was removed in the
    // meantime.
    if (!area || !area->widget() || !target) {
        return;
    }
    // Let the layouts place the new card before reading where it is.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    area->widget()->layout()->activate();
    // Measured inside the scrolled content, so the present scroll position does not matter. A card
    // 640 pixels down gives 640, which puts it at the top of the view; if the scroll bar ends at
    // 500, setValue() stops there.
    const int top = target->mapTo(area->widget(), QPoint(0, 0)).y();
    area->verticalScrollBar()->setValue(top);
}

} // namespace quorvel::app::connectors
