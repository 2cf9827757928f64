#include "app/shell/Pages.h"

#include <QDialog>
#include <QWidget>

#include "app/access/AgentProfilesView.h"
#include "app/access/WorkspacesView.h"
#include "app/operations/InboxView.h"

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
    case ui::AppDestination::inbox:
        page = new operations::InboxView(context);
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
