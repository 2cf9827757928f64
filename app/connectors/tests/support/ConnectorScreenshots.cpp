/*
 * Puts two saved connectors and one pending connection as cards into a single scrolling window and
 * photographs them collapsed, expanded and narrow, then opens the logo editor and the
 * configuration sheet from the first card's menu. The steps share that window and depend on their
 * order, since each starts from the size and expansion the one before left. Timed waits run the
 * event loop between a step and its picture. A failed save or a dialog that does not open makes
 * the result false but lets the remaining steps run, while a missing connector ends the run before
 * anything is built.
 */
#include "app/connectors/tests/support/ConnectorScreenshots.h"

#include <QAction>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "app/connectors/ConnectorBox.h"
#include "app/model/AppModel.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::connectors::testing {

namespace {

// Keeps the event loop running, unlike a plain sleep, so painting and pending answers go on
// meanwhile.
void wait(int milliseconds)
{
    QTest::qWait(milliseconds);
}

// A dialog is a window of its own and does not appear in window.grab(), so it is grabbed
// separately and painted over a dimmed picture of the window. Without a sheet the plain picture is
// returned.
QImage withSheet(QWidget& window, QWidget* sheet)
{
    QPixmap picture = window.grab();
    if (!sheet) {
        return picture.toImage();
    }
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
    // Centres the sheet, 40 below the top: a 500 wide sheet in a 980 wide window starts at x =
    // 240. A sheet wider than the window would give a negative x, so it starts at 0 instead.
    const QPoint origin(std::max(0, (window.width() - sheet->width()) / 2), 40);
    painter.drawPixmap(origin, sheet->grab());
    return picture.toImage();
}

// The pointer leads into the model's installed state and must not be kept across a new install.
// The caller copies what it needs into the box values before it first runs the event loop.
const core_client::Connector* connectorNamed(const AppModel& model, const char* id)
{
    if (!model.state()) {
        return nullptr;
    }
    for (const core_client::Connector& connector : model.state()->connectors) {
        if (connector.id == id) {
            return &connector;
        }
    }
    return nullptr;
}

QAction* menuAction(ConnectorBox& box, const QString& text)
{
    for (QAction* action : box.actionsMenu()->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// Finds the dialog by object name among the window's descendants. Null means the menu action
// opened none, which the caller counts as a failure.
QDialog* openDialog(QWidget& window, const char* name)
{
    return window.findChild<QDialog*>(name);
}

} // namespace

bool saveConnectorScreenshots(const ui::PageContext& context, const SavePicture& save)
{
    const core_client::Connector* linear = connectorNamed(*context.model, "linear");
    const core_client::Connector* mail = connectorNamed(*context.model, "mail");
    if (!linear || !mail) {
        return false;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Connectors"));
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    scroll->setWidget(column);
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto form = [](const QString& text) {
        auto* label = new QLabel(text);
        label->setWordWrap(true);
        return label;
    };
    ConnectorBoxValues linearValues;
    linearValues.title = QString::fromStdString(linear->name);
    linearValues.subtitle = QStringLiteral("Issue tracker · GraphQL");
    linearValues.connector = *linear;
    linearValues.showsTest = true;
    // The empty last argument is the policy editor maker, so these cards have no editor to show.
    auto* linearBox = new ConnectorBox(context, linearValues,
                                       form(QStringLiteral("The Linear form goes here.")), {});
    ConnectorBoxValues mailValues;
    mailValues.title = QString::fromStdString(mail->name);
    mailValues.subtitle = QStringLiteral("Mail · JMAP");
    mailValues.connector = *mail;
    // Set on the card's own copy, so the connector in the model stays without the notice.
    mailValues.connector->deprecationNotice =
        "This connection uses an older sign-in. It keeps working; new connections use the new one.";
    mailValues.status = QStringLiteral("needs_attention");
    auto* mailBox =
        new ConnectorBox(context, mailValues, form(QStringLiteral("The mail form goes here.")), {});
    // Without a connector the card is a pending one, and the callback, though it does nothing, is
    // what makes its cancel button appear.
    ConnectorBoxValues pendingValues;
    pendingValues.title = QStringLiteral("New connection");
    pendingValues.subtitle = QStringLiteral("Not saved yet");
    pendingValues.onCancel = [] {};
    auto* pendingBox = new ConnectorBox(
        context, pendingValues, form(QStringLiteral("The connection's form goes here.")), {});
    layout->addWidget(linearBox);
    layout->addWidget(mailBox);
    layout->addWidget(pendingBox);
    layout->addStretch();

    window.resize(980, 760);
    window.show();
    wait(400);
    bool saved = save(withSheet(window, nullptr), QStringLiteral("connector-cards.png"));

    linearBox->setExpanded(true);
    mailBox->setExpanded(true);
    wait(300);
    // Each save is called before the earlier result is looked at, so one failure does not skip
    // later pictures.
    saved =
        save(withSheet(window, nullptr), QStringLiteral("connector-cards-expanded.png")) && saved;
    window.resize(560, 900);
    wait(300);
    saved = save(withSheet(window, nullptr), QStringLiteral("connector-cards-narrow.png")) && saved;
    // Undoes the narrow size and the expansion, so that the sheets are shown over a wide window.
    window.resize(980, 760);
    linearBox->setExpanded(false);
    wait(200);

    // The logo editor after a refused save, then with the saved logo reloaded.
    menuAction(*linearBox, QStringLiteral("Change logo…"))->trigger();
    wait(300);
    if (QDialog* editor = openDialog(window, "connectorLogoEditor")) {
        auto* address = editor->findChild<QLineEdit*>(QStringLiteral("logoURL"));
        address->setText(QStringLiteral("https://example.com/brand/linear-logo.png"));
        editor->findChild<QPushButton*>(QStringLiteral("saveLogo"))->click();
        // Gives the core's refusal time to arrive, so the picture shows the failed state. The same
        // open editor is then used for the reload.
        wait(400);
        saved =
            save(withSheet(window, editor), QStringLiteral("connector-logo-editor-failed.png")) &&
            saved;
        editor->findChild<QPushButton*>(QStringLiteral("reloadLogo"))->click();
        wait(400);
        saved =
            save(withSheet(window, editor), QStringLiteral("connector-logo-editor-reloaded.png")) &&
            saved;
        editor->reject();
        wait(200);
    } else {
        // Without the editor both of its pictures are missing, which counts as a failure; the
        // configuration sheet is still tried.
        saved = false;
    }

    menuAction(*linearBox, QStringLiteral("View configuration"))->trigger();
    wait(400);
    if (QDialog* sheet = openDialog(window, "connectorConfiguration")) {
        saved =
            save(withSheet(window, sheet), QStringLiteral("connector-configuration.png")) && saved;
        sheet->reject();
        wait(200);
    } else {
        saved = false;
    }
    return saved;
}

} // namespace quorvel::app::connectors::testing
