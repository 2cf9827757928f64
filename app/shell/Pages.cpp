#include "app/shell/Pages.h"

#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>

#include "app/access/AgentProfilesView.h"
#include "app/access/FolderResourcesPanel.h"
#include "app/access/WorkspacesView.h"
#include "app/ui/Page.h"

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
    case ui::AppDestination::connectors: {
        // Until the connectors page lands, its destination shows the folders it will embed.
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(24, 0, 24, 24);
        column->addWidget(new access::FolderResourcesPanel(context));
        column->addStretch(1);
        page = new ui::Page(context.model,
                            ui::Page::Options{QStringLiteral("Connectors"),
                                              QStringLiteral("Grant and configure online services, "
                                                             "folders, and local apps"),
                                              true, nullptr, body, ui::Page::Body::verticalScroll});
        break;
    }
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
