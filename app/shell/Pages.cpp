/*
 * Builds the widget behind each navigation destination, and the onboarding, feedback and pairing
 * sheets. Most pages need only the page context. The connectors page also gets a set of callbacks:
 * two that open sheets for new connections, and a table that gives, per card kind, one function to
 * make a card and one to bring an existing card up to date. Those callbacks run later, when the
 * page needs them, so they capture what they use by value. A null result means that there is
 * nothing to show, and callers must check for it.
 */
#include "app/shell/Pages.h"

#include "app/access/AgentProfilesView.h"
#include "app/access/CLIAccessView.h"
#include "app/access/ConfigFilesView.h"
#include "app/access/ConfigurationModeView.h"
#include "app/access/HumanProfilesView.h"
#include "app/access/MCPCredentialsView.h"
#include "app/access/MCPNetworkView.h"
#include "app/access/MobileNetworkView.h"
#include "app/access/RateLimitsView.h"
#include "app/access/WorkspacesView.h"
#include "app/connectors/ConnectorsView.h"
#include "app/connectors/CustomConnectorView.h"
#include "app/connectors/ServiceConnectorViews.h"
#include "app/editors/AppleConnectorViews.h"
#include "app/editors/MCPConnectorView.h"
#include "app/editors/NewMCPConnectionView.h"
#include "app/editors/PostgresConnectorView.h"
#include "app/editors/SSHConnectionDraft.h"
#include "app/editors/SSHConnectionEditorView.h"
#include "app/editors/SSHConnectorView.h"
#include "app/feedback/FeedbackClient.h"
#include "app/feedback/FeedbackModel.h"
#include "app/feedback/FeedbackSheet.h"
#include "app/feedback/QuorvelFeedbackSettings.h"
#include "app/onboarding/AppPairingView.h"
#include "app/onboarding/OnboardingView.h"
#include "app/operations/AuditView.h"
#include "app/operations/InboxView.h"
#include "app/operations/JobsView.h"
#include "app/operations/OverviewView.h"
#include "app/operations/ScheduledTasksView.h"
#include "app/ui/Page.h"

#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>

namespace quorvel::app::shell {

// Each call makes a new page with no parent, so the caller has to take ownership, usually by
// placing it in a layout or stack. The switch picks the class, and the shared tail names the
// widget. A destination without a case gives null.
QWidget* makePage(ui::AppDestination destination, const ui::PageContext& context)
{
    QWidget* page = nullptr;
    switch (destination) {
    case ui::AppDestination::agentProfiles:
        page = new access::AgentProfilesView(context);
        break;
    case ui::AppDestination::workspaces:
        page = new access::WorkspacesView(context);
        break;
    case ui::AppDestination::configurationMode:
        page = new access::ConfigurationModeView(context);
        break;
    case ui::AppDestination::humanProfiles:
        page = new access::HumanProfilesView(context);
        break;
    case ui::AppDestination::scheduledTasks:
        page = new operations::ScheduledTasksView(context);
        break;
    case ui::AppDestination::connectors: {
        // Filled in step by step below and moved into the view at the end of this case, so every
        // card kind has to be registered before that.
        connectors::ConnectorsView::Options options;
        // Only the id and category of the new connection are used; the category goes both to the
        // sheet and to the draft it starts from.
        options.makeNewSSHSheet = [](QWidget* parent, const ui::PageContext& pageContext,
                                     const connectors::NewSSHConnection& connection) -> QDialog* {
            return new editors::SSHConnectionEditorView(
                pageContext, connection.id, connection.category, nullptr,
                editors::SSHConnectionDraft(nullptr, connection.category), parent);
        };
        // Unlike the SSH sheet, this one also takes the profile of the new connection and a
        // callback, which is moved on into the sheet.
        options.makeNewMCPSheet = [](QWidget* parent, const ui::PageContext& pageContext,
                                     const connectors::NewMCPConnection& connection,
                                     std::function<void()> onSaved) -> QDialog* {
            return new editors::NewMCPConnectionView(pageContext, connection.id,
                                                     connection.category, connection.profileID,
                                                     std::move(onSaved), parent);
        };
        // Makes the pair of functions for one Apple card. The kind is captured by value because
        // the pair is stored in the options and runs after this lambda has gone.
        const auto appleCard = [](QString kind) {
            return connectors::ConnectorCardMaker{
                [kind](const ui::PageContext& pageContext,
                       const connectors::ConnectorCardValues& values) -> QWidget* {
                    // The id is passed separately only while nothing is saved. With no connector
                    // and the id "c1", the view gets an empty connector and newID "c1"; with a
                    // saved connector, newID stays empty and the connector speaks for itself.
                    std::optional<QString> newID;
                    if (!values.connector) {
                        newID = values.connectorID;
                    }
                    // Any kind other than "calendar" ends up as the reminders card, so a third
                    // Apple kind needs its own branch here.
                    if (kind == QStringLiteral("calendar")) {
                        return new editors::AppleCalendarConnectorView(
                            pageContext, values.connector, newID, values.onCancel);
                    }
                    return new editors::AppleRemindersConnectorView(pageContext, values.connector,
                                                                    newID, values.onCancel);
                },
                [](QWidget* card, const connectors::ConnectorCardValues& values) {
                    // The cast is unchecked. It holds because both views made above share this
                    // base, and as long as a card is updated only by the maker that created it. An
                    // empty connector is passed on as it is.
                    static_cast<editors::AppleConnectorView*>(card)->setConnector(values.connector);
                }};
        };
        options.cards[connectors::ConnectorCardKind::appleCalendar] =
            appleCard(QStringLiteral("calendar"));
        options.cards[connectors::ConnectorCardKind::appleReminders] =
            appleCard(QStringLiteral("reminders"));
        // The service forms and the custom API card exist for saved connectors only.
        const auto savedCard = [](auto make, auto update) {
            return connectors::ConnectorCardMaker{
                [make](const ui::PageContext& pageContext,
                       const connectors::ConnectorCardValues& values) -> QWidget* {
                    // Without a saved connector there is no card at all, and the page receives
                    // null.
                    return values.connector ? make(pageContext, *values.connector) : nullptr;
                },
                [update](QWidget* card, const connectors::ConnectorCardValues& values) {
                    // An update that carries no connector leaves the card showing what it had.
                    if (values.connector) {
                        update(card, *values.connector);
                    }
                }};
        };
        // One maker for the four service forms: the kind decides the class when the card is made,
        // while the update is the same for all of them.
        const auto serviceCard = [savedCard](connectors::ServiceFormKind kind) {
            return savedCard(
                [kind](const ui::PageContext& pageContext,
                       const core_client::Connector& connector) -> QWidget* {
                    // Slack leaves the switch and is made by the return after it, so every path
                    // returns a widget. A kind added later without a case would also come out as a
                    // Slack card.
                    switch (kind) {
                    case connectors::ServiceFormKind::fastmail:
                        return new connectors::FastmailConnectorView(pageContext, connector);
                    case connectors::ServiceFormKind::linear:
                        return new connectors::LinearConnectorView(pageContext, connector);
                    case connectors::ServiceFormKind::gmail:
                        return new connectors::GmailConnectorView(pageContext, connector);
                    case connectors::ServiceFormKind::slack:
                        break;
                    }
                    return new connectors::SlackConnectorView(pageContext, connector);
                },
                [](QWidget* card, const core_client::Connector& connector) {
                    // All four forms are updated through their common base, so a new service form
                    // must derive from it too.
                    static_cast<connectors::ServiceConnectorView*>(card)->setConnector(connector);
                });
        };
        options.cards[connectors::ConnectorCardKind::fastmail] =
            serviceCard(connectors::ServiceFormKind::fastmail);
        options.cards[connectors::ConnectorCardKind::linear] =
            serviceCard(connectors::ServiceFormKind::linear);
        options.cards[connectors::ConnectorCardKind::gmail] =
            serviceCard(connectors::ServiceFormKind::gmail);
        options.cards[connectors::ConnectorCardKind::slack] =
            serviceCard(connectors::ServiceFormKind::slack);
        options.cards[connectors::ConnectorCardKind::custom] = savedCard(
            [](const ui::PageContext& pageContext, const core_client::Connector& connector)
                -> QWidget* { return new connectors::CustomConnectorView(pageContext, connector); },
            [](QWidget* card, const core_client::Connector& connector) {
                static_cast<connectors::CustomConnectorView*>(card)->setConnector(connector);
            });
        // The page lists these kinds only for connectors of its state, so a card always gets
        // one; the fallback keeps the id should the lookup ever come back empty.
        const auto savedConnector = [](const connectors::ConnectorCardValues& values) {
            // Copies the saved connector, or starts from a default one. With no connector and the
            // id "c1", the result is a default connector whose id is "c1", so the card still knows
            // which one it stands for.
            core_client::Connector connector = values.connector.value_or(core_client::Connector());
            if (!values.connector) {
                connector.id = values.connectorID.toStdString();
            }
            return connector;
        };
        // PostgreSQL and SSH cards take a connector rather than an optional one, so both creation
        // and update go through savedConnector. An update without a connector therefore hands the
        // card the default one with the id, where savedCard would skip the update.
        options.cards[connectors::ConnectorCardKind::postgresql] = connectors::ConnectorCardMaker{
            [savedConnector](const ui::PageContext& pageContext,
                             const connectors::ConnectorCardValues& values) -> QWidget* {
                return new editors::PostgresConnectorView(pageContext, savedConnector(values));
            },
            [savedConnector](QWidget* card, const connectors::ConnectorCardValues& values) {
                static_cast<editors::PostgresConnectorView*>(card)->setConnector(
                    savedConnector(values));
            }};
        options.cards[connectors::ConnectorCardKind::ssh] = connectors::ConnectorCardMaker{
            [savedConnector](const ui::PageContext& pageContext,
                             const connectors::ConnectorCardValues& values) -> QWidget* {
                return new editors::SSHConnectorView(pageContext, savedConnector(values));
            },
            [savedConnector](QWidget* card, const connectors::ConnectorCardValues& values) {
                static_cast<editors::SSHConnectorView*>(card)->setConnector(savedConnector(values));
            }};
        options.cards[connectors::ConnectorCardKind::mcp] = connectors::ConnectorCardMaker{
            [](const ui::PageContext& pageContext,
               const connectors::ConnectorCardValues& values) -> QWidget* {
                // The MCP card takes the optional connector directly, so it needs neither the null
                // check of savedCard nor the fallback above.
                return new editors::MCPConnectorView(pageContext, values.connector,
                                                     values.initiallyExpanded);
            },
            [](QWidget* card, const connectors::ConnectorCardValues& values) {
                // The expansion flag is passed again on each update, not just when the card is
                // made.
                static_cast<editors::MCPConnectorView*>(card)->setConnector(
                    values.connector, values.initiallyExpanded);
            }};
        // The options are moved from here and must not be read afterwards.
        page = new connectors::ConnectorsView(context, std::move(options));
        break;
    }
    case ui::AppDestination::mcpCredentials:
        page = new access::MCPCredentialsView(context);
        break;
    case ui::AppDestination::rateLimits:
        page = new access::RateLimitsView(context);
        break;
    case ui::AppDestination::networkMCP:
        page = new access::MCPNetworkView(context);
        break;
    case ui::AppDestination::accessCLI:
        page = new access::CLIAccessView(context);
        break;
    case ui::AppDestination::networkMobile:
        page = new access::MobileNetworkView(context);
        break;
    case ui::AppDestination::configFiles:
        page = new access::ConfigFilesView(context);
        break;
    case ui::AppDestination::inbox:
        page = new operations::InboxView(context);
        break;
    case ui::AppDestination::jobs:
        page = new operations::JobsView(context);
        break;
    case ui::AppDestination::overview:
        page = new operations::OverviewView(context);
        break;
    case ui::AppDestination::audit:
        page = new operations::AuditView(context);
        break;
    default:
        // Returns at once, because the naming step below dereferences the page.
        return nullptr;
    }
    // The name is "page." followed by the destination's raw value, so a page can be found by
    // object name. Changing a raw value changes the name with it.
    page->setObjectName(QStringLiteral("page.") + ui::rawValue(destination));
    return page;
}

// Makes the onboarding sheet as a child of the parent, or gives null when the context has no
// model. The sheet also gets a callback that leads on to the connectors page.
QDialog* makeOnboardingSheet(QWidget* parent, const ui::PageContext& context)
{
    if (!context.model) {
        return nullptr;
    }
    // The callback holds its own copy, since it can run after this function has returned and the
    // context reference may no longer be valid.
    auto navigate = context.navigate;
    return new onboarding::OnboardingView(
        context,
        [navigate] {
            // Navigation is optional in the context; without it the callback does nothing.
            if (navigate) {
                navigate(ui::AppDestination::connectors);
            }
        },
        parent);
}

// Makes a new sheet each time around a feedback model that is kept on the parent. Null without a
// parent, as there would be nowhere to look for the model or to keep it.
QDialog* makeFeedbackSheet(QWidget* parent, const ui::PageContext& context)
{
    if (!parent) {
        return nullptr;
    }
    // One model for the life of the view that presents the sheet, so a draft outlives the sheet;
    // it is made on first use, as a child of that view.
    auto* model =
        parent->findChild<feedback::FeedbackModel*>(QString(), Qt::FindDirectChildrenOnly);
    // Only direct children were searched, so a model kept by some nested widget is not taken for
    // this one. On later calls the first model is reused, together with the client and the
    // context.now it was made with; the values of a later context do not reach it.
    if (!model) {
        auto client = std::make_shared<feedback::FeedbackClient>(feedback::FeedbackClient::Options{
            .endpoint = QString::fromUtf8(feedback::quorvelFeedbackEndpoint)});
        model = new feedback::FeedbackModel(
            feedback::FeedbackApp::running(QStringLiteral("quorvel-core"),
                                           QStringLiteral("Quorvel Core")),
            std::move(client), context.now, parent);
    }
    // Called for new and reused models alike, and before the sheet is built, so the sheet starts
    // on a model that already knows of this presentation.
    model->beginPresentation();
    return new feedback::FeedbackSheet(
        feedback::FeedbackSheet::Options{.model = model, .platform = context.platform}, parent);
}

// Makes the pairing sheet for one request, which is passed on without being examined here. As with
// onboarding, a context without a model gives null.
QDialog* makePairingSheet(QWidget* parent, const ui::PageContext& context,
                          const AppPairingRequest& request)
{
    if (!context.model) {
        return nullptr;
    }
    return new onboarding::AppPairingView(context, request, parent);
}

} // namespace quorvel::app::shell
