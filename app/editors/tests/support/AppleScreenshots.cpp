#include "app/editors/tests/support/AppleScreenshots.h"

#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "app/editors/AppleConnectionCard.h"
#include "app/editors/AppleConnectorViews.h"
#include "app/ui/PageContext.h"

namespace quorvel::app::editors::testing {

namespace {

core_client::Connector appleScreenshotReminders()
{
    core_client::Connector connector;
    connector.id = "reminders-home";
    connector.name = "Home reminders";
    connector.runtime = "eventkit";
    connector.manifestId = "apple-reminders-eventkit";
    connector.constraints.appleReminderLists =
        std::vector<core_client::AppleReminderListGrant>{{"list-archive"}};
    auto add = [&connector](const char* id, const char* title, const char* description) {
        core_client::ConnectorOperation operation;
        operation.id = id;
        operation.title = title;
        operation.description = description;
        operation.capability = "read";
        operation.connectorAllowed = true;
        connector.operationCatalog.push_back(operation);
    };
    add("apple.reminders.lists.list", "List reminder lists", "See the lists you chose");
    add("apple.reminders.items.search", "Search reminders", "Find reminders in the chosen lists");
    add("apple.reminders.items.create", "Create reminders", "Add a reminder to a list");
    return connector;
}

} // namespace

bool saveAppleScreenshots(const ui::PageContext& context, const SavePicture& save)
{
    bool saved = true;
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->addWidget(new AppleCalendarConnectorView(
            context, std::nullopt, QStringLiteral("apple-calendar-1a2b3c4d"), [] {}));
        layout->addStretch(1);
        host.resize(820, 640);
        host.show();
        QTest::qWait(300);
        saved = save(host.grab().toImage(), QStringLiteral("apple-calendar-new.png")) && saved;
    }
    {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(20, 20, 20, 20);
        auto* view = new AppleRemindersConnectorView(context, appleScreenshotReminders());
        layout->addWidget(view);
        layout->addStretch(1);
        host.resize(820, 900);
        host.show();
        view->card()->setExpanded(true);
        QTest::qWait(300);
        // A rename the core refuses: the draft stays, with the error and its recovery.
        if (auto* name = view->card()->findChild<QLineEdit*>(QStringLiteral("appleName"))) {
            name->setFocus();
            name->selectAll();
            QTest::keyClicks(name, QStringLiteral("Home and garden"));
        }
        QTest::qWait(900);
        saved = save(host.grab().toImage(), QStringLiteral("apple-reminders-saved.png")) && saved;
        host.resize(440, 1000);
        QTest::qWait(300);
        saved = save(host.grab().toImage(), QStringLiteral("apple-reminders-saved-narrow.png")) &&
                saved;
    }
    return saved;
}

} // namespace quorvel::app::editors::testing
