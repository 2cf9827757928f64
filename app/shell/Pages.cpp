#include "app/shell/Pages.h"

#include <QDialog>
#include <QWidget>

#include "app/access/AgentProfilesView.h"
#include "app/access/CLIAccessView.h"
#include "app/access/ConfigFilesView.h"
#include "app/access/MCPCredentialsView.h"
#include "app/access/MCPNetworkView.h"
#include "app/access/MobileNetworkView.h"
#include "app/access/RateLimitsView.h"
#include "app/access/WorkspacesView.h"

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
    default:
        return nullptr;
    }
    page->setObjectName(QStringLiteral("page.") + ui::rawValue(destination));
    return page;
}

QDialog* makeOnboardingSheet(QWidget*, const ui::PageContext&)
{
    return nullptr;
}

QDialog* makeFeedbackSheet(QWidget*, const ui::PageContext&)
{
    return nullptr;
}

} // namespace quorvel::app::shell
