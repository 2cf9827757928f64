/*
 * Builds the settings card of one service connector and keeps its widgets in step with a
 * ServiceConnectorForm, which holds the texts and carries out the actions. Typing and clicks go
 * into the form through setters and actions bound when the widgets are made. Changes come back as
 * three form signals, each with its own render function: field texts, the saved connector's state,
 * or the discovered resources. The widgets that exist depend on the service kind, so the render
 * functions must cope with absent ones. The constructor makes the form first, then the widgets,
 * then the connections, and fills in values last.
 */
#include "app/connectors/ServiceConnectorViews.h"

#include <functional>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/access/InlinePolicyEditor.h"
#include "app/connectors/ConnectorBox.h"
#include "app/connectors/ResourceSelection.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/FlowLayout.h"
#include "app/ui/PlainText.h"
#include "core_client/records/AccessRecords.h"

namespace quorvel::app::connectors {

namespace {

// The title is the saved connector's name, not the text in the name field, so typing a new name
// leaves the heading alone until a connector carrying it arrives. Used both to create the box and
// to update it.
ConnectorBoxValues serviceBoxValues(const ServiceConnectorForm& form)
{
    ConnectorBoxValues values;
    values.title = QString::fromStdString(form.connector().name);
    values.subtitle = form.subtitle();
    values.connector = form.connector();
    values.showsTest = true;
    return values;
}

// A null field is accepted and skipped, which lets renderFields() pass the fields of all kinds
// without asking which ones this card has.
void showServiceText(QLineEdit* field, const QString& text)
{
    // Only a real change is written, so the cursor stays where the owner left it.
    if (field && field->text() != text) {
        // setText() does not emit textEdited, the signal addField() listens to, so a value written
        // by the form is not sent back to it as if the owner had typed it.
        field->setText(text);
    }
}

// A button that removes something reads red while it can be pressed; disabled, it greys as
// every other button does.
void markServiceButtonDestructive(QPushButton* button)
{
    // Works on a copy of the palette and changes just the Active and Inactive groups. Setting the
    // colour without naming a group would turn the Disabled text red too.
    QPalette palette = button->palette();
    const QColor red = ui::semanticColor(ui::SemanticColor::red, palette);
    palette.setColor(QPalette::Active, QPalette::ButtonText, red);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, red);
    button->setPalette(palette);
}

} // namespace

// The form has to exist before makeContent() runs, because that function reads the kind from it to
// decide which widgets to build. The form is a child of this widget and goes with it.
ServiceConnectorView::ServiceConnectorView(const ui::PageContext& context, ServiceFormKind kind,
                                           core_client::Connector connector, QWidget* parent)
    : QWidget(parent), m_context(context),
      m_form(new ServiceConnectorForm(context.model, kind, std::move(connector), this))
{
    // Quitting asks while a field holds typed text not saved.
    ui::CloseGuard::watchEditor(this, [this] { return m_form->hasTypedText(); });
    // The editor factory below may run long after this constructor, so it holds a guarded pointer
    // that turns null if the model is destroyed, instead of a raw one that would dangle.
    QPointer<AppModel> model = context.model;
    // makeContent() runs while the arguments are evaluated, before m_box is assigned, so it must
    // not use m_box. It does set the field and button members that the render functions need
    // later.
    m_box =
        new ConnectorBox(context, serviceBoxValues(*m_form), makeContent(),
                         [model](const core_client::Connector& saved,
                                 const core_client::AccessProfile& profile) -> QWidget* {
                             return new access::InlineConnectorPolicyEditor(model, saved, profile);
                         });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_box);

    // Connected before the first refresh below, since fieldsChanged is what carries the refreshed
    // texts into the widgets.
    connect(m_form, &ServiceConnectorForm::fieldsChanged, this, [this] { renderFields(); });
    connect(m_form, &ServiceConnectorForm::connectorChanged, this, [this] { renderConnector(); });
    connect(m_form, &ServiceConnectorForm::resourcesChanged, this, [this] { renderResources(); });
    // The saved settings go into the fields when the card comes on the page and each time it
    // opens, so a Save never sends back what another client has changed since.
    m_form->refreshFromConnector();
    m_box->onExpanded = [this] { m_form->refreshFromConnector(); };
    // The form received its connector before these connections existed, so placeholders, button
    // states and the resource list are drawn once directly. Later updates arrive through the
    // signals.
    renderConnector();
    renderResources();
}

ServiceConnectorView::~ServiceConnectorView() = default;

// Touches no widget itself: the form announces the change with connectorChanged, and
// renderConnector() then updates the box, placeholders and buttons without writing to a text
// field.
void ServiceConnectorView::setConnector(core_client::Connector connector)
{
    m_form->setConnector(std::move(connector));
}

// Creates a line edit whose typed text goes to one setter of the form. The field is returned
// without a parent; the layout the caller puts it in provides one.
QLineEdit*
ServiceConnectorView::addField(const QString& objectName, bool secret,
                               std::function<void(ServiceConnectorForm&, const QString&)> edit)
{
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    if (secret) {
        field->setEchoMode(QLineEdit::Password);
        // Hiding the characters on screen does not by itself cover input methods: these hints ask
        // them not to predict, capitalise or remember what is typed into a secret field.
        field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                   Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    }
    connect(field, &QLineEdit::textEdited, this,
            [this, edit](const QString& text) { edit(*m_form, text); });
    connect(field, &QLineEdit::returnPressed, this, [this] {
        // m_save is looked up when Return is pressed, not when the field is made, because the
        // fields are created before the save button. Going through click() gives Return the same
        // path as the mouse, and does nothing while the button is disabled.
        if (m_save) {
            m_save->click();
        }
    });
    return field;
}

QPushButton* ServiceConnectorView::addButton(const QString& title, const QString& objectName,
                                             std::function<void(ServiceConnectorForm&)> action)
{
    auto* button = new QPushButton(title);
    button->setObjectName(objectName);
    // Inside a dialog a push button is auto-default and would answer Enter when focused. Turning
    // that off leaves the role to the save button, which makeContent() marks as default.
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, action] { action(*m_form); });
    return button;
}

// Builds the widgets by kind. Linear gets a name, a token and Save; Fastmail adds discovery and a
// mailbox list; Gmail and Slack add the OAuth fields and buttons, typed ids and a list; the client
// secret and its clear button are Gmail's alone. The result has no parent yet and is handed to the
// box.
QWidget* ServiceConnectorView::makeContent()
{
    const ServiceFormKind kind = m_form->kind();
    const bool oauth = kind == ServiceFormKind::gmail || kind == ServiceFormKind::slack;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("serviceForm"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_name = addField(QStringLiteral("connectionName"), false,
                      std::mem_fn(&ServiceConnectorForm::setDisplayName));
    m_name->setPlaceholderText(QStringLiteral("Connection name"));
    m_name->setAccessibleName(QStringLiteral("Connection name"));
    column->addWidget(m_name);
    // Created here for all kinds but placed later: as the last row of the OAuth grid, or directly
    // under the name for Fastmail and Linear.
    m_token = addField(oauth ? QStringLiteral("accessToken") : QStringLiteral("apiToken"), true,
                       std::mem_fn(&ServiceConnectorForm::setToken));
    m_token->setAccessibleName(oauth ? QStringLiteral("Direct access token")
                                     : QStringLiteral("API token"));

    // The actions wrap in a narrow card; the default button keeps the trailing edge.
    auto* actions = new QWidget;
    auto* buttons = new ui::FlowLayout(actions, 8, 8);
    buttons->setContentsMargins(0, 0, 0, 0);
    if (oauth) {
        auto* grid = new QFormLayout;
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(10);
        grid->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        // The label text doubles as the accessible name, so a screen reader announces the field by
        // the words shown beside it.
        const auto row = [grid](const QString& label, QLineEdit* field, const QString& hint) {
            field->setPlaceholderText(hint);
            field->setAccessibleName(label);
            grid->addRow(ui::plainLabel(label), field);
        };
        m_clientID = addField(QStringLiteral("oauthClientID"), false,
                              std::mem_fn(&ServiceConnectorForm::setClientID));
        row(QStringLiteral("OAuth client ID"), m_clientID, QStringLiteral("Client ID"));
        if (kind == ServiceFormKind::gmail) {
            m_clientSecret = addField(QStringLiteral("oauthClientSecret"), true,
                                      std::mem_fn(&ServiceConnectorForm::setClientSecret));
            // The hint is left empty because this placeholder depends on the saved connector;
            // renderConnector() fills it in.
            row(QStringLiteral("OAuth client secret"), m_clientSecret, QString());
        }
        m_redirectURI = addField(QStringLiteral("redirectURI"), false,
                                 std::mem_fn(&ServiceConnectorForm::setRedirectURI));
        row(QStringLiteral("Redirect URI"), m_redirectURI,
            QStringLiteral("http://127.0.0.1:\u2026"));
        m_resourceIDs = addField(kind == ServiceFormKind::gmail ? QStringLiteral("labelIDs")
                                                                : QStringLiteral("channelIDs"),
                                 false, std::mem_fn(&ServiceConnectorForm::setResourceIDs));
        row(kind == ServiceFormKind::gmail ? QStringLiteral("Label IDs")
                                           : QStringLiteral("Channel IDs"),
            m_resourceIDs,
            kind == ServiceFormKind::gmail ? QStringLiteral("INBOX, IMPORTANT")
                                           : QStringLiteral("C0123, C0456"));
        row(QStringLiteral("Direct access token"), m_token,
            QStringLiteral("Optional development token"));
        // The grid's fields get their parent here, when the grid joins a column already installed
        // on the content widget.
        column->addLayout(grid);

        buttons->addWidget(addButton(QStringLiteral("Save OAuth settings"),
                                     QStringLiteral("saveOAuthSettings"),
                                     std::mem_fn(&ServiceConnectorForm::saveOAuthSettings)));
        if (kind == ServiceFormKind::gmail) {
            m_clearSecret =
                addButton(QStringLiteral("Clear secret"), QStringLiteral("clearOAuthSecret"),
                          std::mem_fn(&ServiceConnectorForm::clearSecret));
            markServiceButtonDestructive(m_clearSecret);
            buttons->addWidget(m_clearSecret);
        }
        m_clearOAuthApp =
            addButton(QStringLiteral("Clear OAuth app"), QStringLiteral("clearOAuthApp"),
                      std::mem_fn(&ServiceConnectorForm::clearOAuthApp));
        markServiceButtonDestructive(m_clearOAuthApp);
        buttons->addWidget(m_clearOAuthApp);
        buttons->addWidget(addButton(QStringLiteral("Connect OAuth"),
                                     QStringLiteral("connectOAuth"),
                                     std::mem_fn(&ServiceConnectorForm::connectOAuth)));
        // A click just starts the discovery. The list fills in later, when the form emits
        // resourcesChanged and renderResources() runs.
        buttons->addWidget(addButton(
            kind == ServiceFormKind::gmail ? QStringLiteral("Discover labels")
                                           : QStringLiteral("Discover conversations"),
            QStringLiteral("discoverResources"), std::mem_fn(&ServiceConnectorForm::discover)));
        m_save = addButton(QStringLiteral("Save connector"), QStringLiteral("saveConnector"),
                           std::mem_fn(&ServiceConnectorForm::save));
    } else {
        column->addWidget(m_token);
        if (kind == ServiceFormKind::fastmail) {
            buttons->addWidget(addButton(QStringLiteral("Discover mailboxes"),
                                         QStringLiteral("discoverResources"),
                                         std::mem_fn(&ServiceConnectorForm::discover)));
        }
        m_save = addButton(QStringLiteral("Save"), QStringLiteral("saveConnector"),
                           std::mem_fn(&ServiceConnectorForm::save));
    }
    m_save->setDefault(true);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // The stretch gives all spare width to the actions, which pushes Save to the trailing edge
    // even for Linear, where the actions widget is empty. Top alignment keeps Save level with the
    // first line when the actions wrap.
    row->addWidget(actions, 1);
    row->addWidget(m_save, 0, Qt::AlignTop);
    column->addLayout(row);

    if (kind != ServiceFormKind::linear) {
        m_selection = new ResourceSelection(
            kind == ServiceFormKind::fastmail ? QStringLiteral("Allowed mailboxes")
            : kind == ServiceFormKind::gmail  ? QStringLiteral("Allowed labels")
                                              : QStringLiteral("Allowed conversations"));
        // Carries the owner's ticks into the form, which save() reads. The opposite direction,
        // form to list, is handled by renderFields() and renderResources().
        connect(&m_selection->model(), &ResourceSelectionModel::selectedChanged, this,
                [this] { m_form->setSelected(m_selection->model().selected()); });
        column->addWidget(m_selection);
    }
    return content;
}

void ServiceConnectorView::renderFields()
{
    showServiceText(m_name, m_form->displayName());
    showServiceText(m_token, m_form->token());
    showServiceText(m_resourceIDs, m_form->resourceIDs());
    showServiceText(m_clientID, m_form->clientID());
    showServiceText(m_clientSecret, m_form->clientSecret());
    showServiceText(m_redirectURI, m_form->redirectURI());
    if (m_selection) {
        m_selection->model().setSelected(m_form->selected());
    }
}

// The token field exists for all kinds and needs no check. The client secret and its clear button
// are tested because Gmail alone has them, the clear app button because Fastmail and Linear lack
// it.
void ServiceConnectorView::renderConnector()
{
    m_box->setValues(serviceBoxValues(*m_form));
    m_token->setPlaceholderText(m_form->tokenPlaceholder());
    if (m_clientSecret) {
        m_clientSecret->setPlaceholderText(m_form->clientSecretPlaceholder());
    }
    if (m_clearSecret) {
        m_clearSecret->setEnabled(m_form->canClearSecret());
    }
    if (m_clearOAuthApp) {
        m_clearOAuthApp->setEnabled(m_form->canClearOAuthApp());
    }
}

void ServiceConnectorView::renderResources()
{
    if (!m_selection) {
        return;
    }
    std::vector<SelectableResource> resources = m_form->resources();
    // Has to be asked before the next line moves the vector away. With nothing discovered the
    // whole list is hidden, while the form keeps its selection.
    m_selection->setVisible(!resources.empty());
    m_selection->model().setValues(std::move(resources));
    // Applied after the new values, so the list ends up showing the form's selection against the
    // resources just installed.
    m_selection->model().setSelected(m_form->selected());
}

} // namespace quorvel::app::connectors
