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
#include "app/editors/AppleConnectorViews.h"
#include "app/editors/SSHConnectionDraft.h"
#include "app/editors/SSHConnectionEditorView.h"
#include "app/onboarding/OnboardingView.h"
#include "app/operations/AuditView.h"
#include "app/operations/InboxView.h"
#include "app/operations/OverviewView.h"
#include "app/operations/ScheduledTasksView.h"
#include "app/ui/Page.h"
#include "feedback/FeedbackClient.h"
#include "feedback/FeedbackModel.h"
#include "feedback/FeedbackSheet.h"
#include "feedback/QuorvelFeedbackSettings.h"

#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>

namespace quorvel::app::shell {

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
        connectors::ConnectorsView::Options options;
        options.makeNewSSHSheet = [](QWidget* parent, const ui::PageContext& pageContext,
                                     const connectors::NewSSHConnection& connection) -> QDialog* {
            return new editors::SSHConnectionEditorView(
                pageContext, connection.id, connection.category, nullptr,
                editors::SSHConnectionDraft(nullptr, connection.category), parent);
        };
        const auto appleCard = [](QString kind) {
            return connectors::ConnectorCardMaker{
                [kind](const ui::PageContext& pageContext,
                       const connectors::ConnectorCardValues& values) -> QWidget* {
                    std::optional<QString> newID;
                    if (!values.connector) {
                        newID = values.connectorID;
                    }
                    if (kind == QStringLiteral("calendar")) {
                        return new editors::AppleCalendarConnectorView(
                            pageContext, values.connector, newID, values.onCancel);
                    }
                    return new editors::AppleRemindersConnectorView(pageContext, values.connector,
                                                                     newID, values.onCancel);
                },
                [](QWidget* card, const connectors::ConnectorCardValues& values) {
                    static_cast<editors::AppleConnectorView*>(card)->setConnector(
                        values.connector);
                }};
        };
        options.cards[connectors::ConnectorCardKind::appleCalendar] =
            appleCard(QStringLiteral("calendar"));
        options.cards[connectors::ConnectorCardKind::appleReminders] =
            appleCard(QStringLiteral("reminders"));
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
    case ui::AppDestination::overview:
        page = new operations::OverviewView(context);
        break;
    case ui::AppDestination::audit:
        page = new operations::AuditView(context);
        break;
    default:
        return nullptr;
    }
    page->setObjectName(QStringLiteral("page.") + ui::rawValue(destination));
    return page;
}

QDialog* makeOnboardingSheet(QWidget* parent, const ui::PageContext& context)
{
    if (!context.model) {
        return nullptr;
    }
    auto navigate = context.navigate;
    return new onboarding::OnboardingView(
        context,
        [navigate] {
            if (navigate) {
                navigate(ui::AppDestination::connectors);
            }
        },
        parent);
}

QDialog* makeFeedbackSheet(QWidget* parent, const ui::PageContext& context)
{
    if (!parent) {
        return nullptr;
    }
    // One model for the life of the view that presents the sheet, so a draft outlives the sheet;
    // it is made on first use, as a child of that view.
    auto* model =
        parent->findChild<feedback::FeedbackModel*>(QString(), Qt::FindDirectChildrenOnly);
    if (!model) {
        auto client = std::make_shared<feedback::FeedbackClient>(feedback::FeedbackClient::Options{
            .endpoint = QString::fromUtf8(feedback::quorvelFeedbackEndpoint)});
        model = new feedback::FeedbackModel(
            feedback::FeedbackApp::running(QStringLiteral("quorvel-core"),
                                           QStringLiteral("Quorvel Core")),
            std::move(client), context.now, parent);
    }
    model->beginPresentation();
    return new feedback::FeedbackSheet(
        feedback::FeedbackSheet::Options{.model = model, .platform = context.platform}, parent);
}

} // namespace quorvel::app::shell
