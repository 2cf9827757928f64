/*
 * Shows a custom API connector as a card: a summary of its configuration, an OAuth sign-in block
 * where there is one, and the inputs for its credential. The configuration block is thrown away
 * and rebuilt when the connector's revision moves, while the authentication section is built once
 * and afterwards only shown, hidden or relabelled, so text being typed survives refreshes. Typing
 * goes from the inputs to CustomConnectorModel; its signals come back through render() for
 * visibility and labels, and through renderDraft() when the model has rewritten the fields.
 */
#include "app/connectors/CustomConnectorView.h"

#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/access/InlinePolicyEditor.h"
#include "app/connectors/ConnectorBox.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/ElidingToolButton.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "core_client/records/AccessRecords.h"

namespace quorvel::app::connectors {

namespace {

QString cardText(const std::string& text)
{
    return QString::fromStdString(text);
}

// Used for the first build and again by setConnector(), so title, subtitle and status stay derived
// in one place. A runtime of "http" gives the subtitle "Custom HTTP API".
ConnectorBoxValues customBoxValues(const core_client::Connector& connector)
{
    ConnectorBoxValues values;
    values.title = cardText(connector.name);
    values.subtitle =
        QStringLiteral("Custom ") + cardText(connector.runtime).toUpper() + QStringLiteral(" API");
    values.connector = connector;
    values.status = custom::statusWord(connector);
    return values;
}

enum class CardTextKind
{
    body,
    caption,
    monospacedCaption,
    headline,
};

// A plain-text label; `selectable` lets the owner select and copy it.
QLabel* cardLabel(const QString& text, CardTextKind kind = CardTextKind::body,
                  bool selectable = false)
{
    QLabel* label = ui::plainLabel(text);
    // Wrapping lets long ids, paths and addresses grow downwards in a narrow card.
    label->setWordWrap(true);
    switch (kind) {
    case CardTextKind::body:
        break;
    case CardTextKind::caption:
        ui::setTextStyle(label, ui::TextStyle::caption);
        break;
    case CardTextKind::monospacedCaption: {
        // Only the size is taken from the caption style; the family stays the system's fixed-width
        // font, so the indentation of a GraphQL document lines up.
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, label->font()).pointSizeF());
        label->setFont(font);
        break;
    }
    case CardTextKind::headline:
        ui::setTextStyle(label, ui::TextStyle::headline);
        break;
    }
    if (selectable) {
        // The keyboard flag is set too, so the text can be selected without a mouse.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    return label;
}

QLabel* secondaryCaption(const QString& text)
{
    QLabel* label = cardLabel(text, CardTextKind::caption);
    ui::setTextColor(label, ui::SemanticColor::secondary);
    return label;
}

// An orange caption with the warning symbol in front.
QWidget* cardWarning(const QString& text, QLabel** textLabel = nullptr)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Aligned to the top so that the symbol stays beside the first line when the text wraps.
    layout->addWidget(ui::symbolLabel(u"exclamationmark.triangle", 12, ui::SemanticColor::orange),
                      0, Qt::AlignTop);
    QLabel* label = cardLabel(text, CardTextKind::caption);
    ui::setTextColor(label, ui::SemanticColor::orange);
    layout->addWidget(label, 1);
    // Handed out for a caller that changes the text later, as the Configuration Mode warning does;
    // the returned row is what gets shown or hidden.
    if (textLabel) {
        *textLabel = label;
    }
    return row;
}

// The echo mode hides the characters on screen, and the hints ask the input method not to predict,
// learn from or capitalise them. The accessible name doubles as placeholder; for the main
// credential field render() replaces both later.
QLineEdit* secretField(const QString& objectName, const QString& accessibleName)
{
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    field->setAccessibleName(accessibleName);
    field->setPlaceholderText(accessibleName);
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
    return field;
}

// An empty list gives an empty text, so a caller's line then shows just its prefix, such as
// "Mailboxes: ".
QString joinedTexts(const std::vector<std::string>& texts)
{
    QStringList joined;
    for (const std::string& text : texts) {
        joined.append(cardText(text));
    }
    return joined.join(QStringLiteral(", "));
}

// Builds the read-only description of one operation: its id, then method and path, then the scope
// of its kind. The scope branches exclude one another, with GraphQL tested before JMAP and a plain
// input schema last; an operation with none of them shows the first two lines only.
QWidget* operationBlock(const core_client::DeclarativeHTTPOperation& operation)
{
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("operation.") + cardText(operation.operationId));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(3);
    column->addWidget(cardLabel(cardText(operation.operationId), CardTextKind::headline));
    column->addWidget(
        cardLabel(cardText(operation.method) + QLatin1Char(' ') + cardText(operation.path),
                  CardTextKind::body, true));
    if (operation.graphql) {
        column->addWidget(cardLabel(QStringLiteral("Root fields: ") +
                                    joinedTexts(operation.graphql->rootFields)));
        // The document and the allowed variables can be selected, so the owner can copy and
        // compare exactly what the operation permits.
        column->addWidget(cardLabel(cardText(operation.graphql->document),
                                    CardTextKind::monospacedCaption, true));
        column->addWidget(cardLabel(QStringLiteral("Allowed variables: ") +
                                        ui::formattedJSON(operation.graphql->variables),
                                    CardTextKind::caption, true));
    } else if (operation.jmap) {
        const core_client::JMAPOperationScope& jmap = *operation.jmap;
        column->addWidget(cardLabel(cardText(jmap.method) + QStringLiteral(" \u00b7 account ") +
                                    cardText(jmap.accountId)));
        column->addWidget(cardLabel(QStringLiteral("Mailboxes: ") + joinedTexts(jmap.mailboxIds)));
        if (jmap.action) {
            column->addWidget(cardLabel(QStringLiteral("Action: ") + cardText(*jmap.action)));
        }
        // Added only for account-wide sending, because the mailboxes listed above do not then
        // bound what can be sent.
        if (jmap.sendScope == "account") {
            QLabel* warning = cardLabel(QStringLiteral(
                "Account-wide sending authority. Mailbox and draft checks cannot prevent changes "
                "made concurrently with submission."));
            ui::setTextColor(warning, ui::SemanticColor::orange);
            column->addWidget(warning);
        }
        column->addWidget(
            cardLabel(QStringLiteral("Allowed input: ") + ui::formattedJSON(jmap.input),
                      CardTextKind::caption, true));
    } else if (operation.inputSchema) {
        column->addWidget(
            cardLabel(QStringLiteral("Allowed input: ") + ui::formattedJSON(operation.inputSchema),
                      CardTextKind::caption, true));
    }
    return block;
}

// Red while it can be pressed, like every button that removes something.
void markCredentialButtonDestructive(QPushButton* button)
{
    QPalette palette = button->palette();
    const QColor red = ui::semanticColor(ui::SemanticColor::red, palette);
    // The Disabled group is left alone, so the button still greys out like others when it cannot
    // be pressed.
    palette.setColor(QPalette::Active, QPalette::ButtonText, red);
    palette.setColor(QPalette::Inactive, QPalette::ButtonText, red);
    button->setPalette(palette);
}

QFrame* cardDivider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

} // namespace

// The order of construction matters: m_model comes first, then the box, whose makeContent() call
// creates the holder and the inputs. Only after that can rebuildConfiguration() fill the holder
// and render() set the inputs' visibility.
CustomConnectorView::CustomConnectorView(const ui::PageContext& context,
                                         core_client::Connector connector, QWidget* parent)
    : QWidget(parent), m_context(context),
      m_model(new CustomConnectorModel(context.model, std::move(connector), context.now, this))
{
    // Quitting asks while a credential, an access key id or a session token is typed and not
    // saved.
    ui::CloseGuard::watchEditor(this, [this] {
        // The same three fields that make up the model's draft; a new input for the draft has to
        // be added here too, or quitting would drop its text without asking.
        return !m_model->credential().isEmpty() || !m_model->awsAccessKeyID().isEmpty() ||
               !m_model->awsSessionToken().isEmpty();
    });
    // The policy editor is made later, on the box's request, so the lambda holds a guarded pointer
    // that turns null if the model is gone by then.
    QPointer<AppModel> model = context.model;
    m_box =
        new ConnectorBox(context, customBoxValues(m_model->connector()), makeContent(),
                         [model](const core_client::Connector& saved,
                                 const core_client::AccessProfile& profile) -> QWidget* {
                             return new access::InlineConnectorPolicyEditor(model, saved, profile);
                         });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_box);
    // The two signals are kept apart so that an ordinary state change does not rewrite the input
    // fields; only a draft changed by the model does.
    connect(m_model, &CustomConnectorModel::draftChanged, this, [this] { renderDraft(); });
    connect(m_model, &CustomConnectorModel::stateChanged, this, [this] { render(); });
    rebuildConfiguration();
    render();
}

CustomConnectorView::~CustomConnectorView() = default;

// The model is updated first, since the box values and the rebuild read the connector back from
// it. Its signal already runs render() once against the old configuration block, so render() runs
// again at the end to set up a freshly made sign-in button.
void CustomConnectorView::setConnector(core_client::Connector connector)
{
    m_model->setConnector(std::move(connector));
    m_box->setValues(customBoxValues(m_model->connector()));
    // With an unchanged revision the block is left in place, which keeps a text selection in it
    // alive through the frequent state refreshes.
    if (m_model->connector().updatedAt != m_shownRevision) {
        rebuildConfiguration();
    }
    render();
}

// Called while the box is being constructed, so it must not use m_box. The configuration part is
// an empty holder here; giving it a fixed place in the column lets later rebuilds swap its content
// without disturbing the inputs below.
QWidget* CustomConnectorView::makeContent()
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("customConnectorForm"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_configurationHolder = new QWidget;
    auto* holder = new QVBoxLayout(m_configurationHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_configurationHolder);
    m_authentication = makeAuthentication();
    column->addWidget(m_authentication);
    column->addWidget(secondaryCaption(QStringLiteral(
        "Agents can configure named REST, GraphQL and JMAP operations through Configuration "
        "Mode. Enter credentials and complete sign-in here. Profile grants and operation policy "
        "apply to every call.")));
    return content;
}

// Makes the whole block anew rather than updating its labels, because the rows, operations and
// OAuth part all depend on the connector. Nothing the owner types may live in here, as it would be
// lost with the next revision.
void CustomConnectorView::rebuildConfiguration()
{
    const core_client::Connector& connector = m_model->connector();
    // Remembered so that setConnector() can tell whether the block on screen is still current.
    m_shownRevision = connector.updatedAt;
    // Deleting the widget also takes it out of the holder's layout and destroys its buttons with
    // their connections. On the first call there is nothing to delete yet.
    delete m_configuration;
    m_configuration = new QWidget;
    m_configuration->setObjectName(QStringLiteral("customConfiguration"));
    auto* column = new QVBoxLayout(m_configuration);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* grid = new QFormLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    grid->setLabelAlignment(Qt::AlignLeft);
    grid->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    // In a narrow card a value goes below its name rather than widening the card.
    grid->setRowWrapPolicy(QFormLayout::WrapLongRows);
    // Shared by all summary rows. The object name goes on the value label, not on the name beside
    // it, so a lookup finds the text that varies.
    const auto row = [grid](const QString& label, const QString& value, bool selectable,
                            const QString& objectName) {
        QLabel* name = ui::plainLabel(label);
        ui::setTextColor(name, ui::SemanticColor::secondary);
        QLabel* shown = cardLabel(value, CardTextKind::body, selectable);
        shown->setObjectName(objectName);
        grid->addRow(name, shown);
    };
    row(QStringLiteral("Connector ID"), cardText(connector.id), true,
        QStringLiteral("summary.connectorID"));
    row(QStringLiteral("Manifest"), cardText(connector.manifestId), true,
        QStringLiteral("summary.manifest"));
    row(QStringLiteral("Runtime"), cardText(connector.runtime), false,
        QStringLiteral("summary.runtime"));
    // A connector without an HTTP block has no base address, so the row is left out rather than
    // shown empty.
    if (connector.declarativeHttp) {
        row(QStringLiteral("Base URL"), cardText(connector.declarativeHttp->baseUrl), true,
            QStringLiteral("summary.baseURL"));
    }
    row(QStringLiteral("Authentication"), custom::authenticationDescription(connector), false,
        QStringLiteral("summary.authentication"));
    row(QStringLiteral("Operations"), custom::operationNames(connector), false,
        QStringLiteral("summary.operations"));
    // Up to here the grid belongs to no widget. Adding it to the column gives its labels to
    // m_configuration, so they are destroyed with the block.
    column->addLayout(grid);

    // Tests for the list being present, not for it having entries: an empty list still gets the
    // toggle, with nothing beneath it.
    if (connector.declarativeHttp && connector.declarativeHttp->operations) {
        // In a narrow card the title is cut rather than widening the window.
        auto* toggle = new ui::ElidingToolButton(Qt::ElideRight);
        toggle->setObjectName(QStringLiteral("configuredOperations"));
        toggle->setFullText(QStringLiteral("Configured operations and resource scope"));
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setAutoRaise(true);
        toggle->setCheckable(true);
        // The open or closed state lives in the view, not in the button, so a rebuild after a new
        // revision brings the list back as the owner left it.
        toggle->setChecked(m_operationsExpanded);
        toggle->setArrowType(m_operationsExpanded ? Qt::DownArrow : Qt::RightArrow);
        auto* operations = new QWidget;
        operations->setObjectName(QStringLiteral("operationList"));
        auto* list = new QVBoxLayout(operations);
        list->setContentsMargins(18, 0, 0, 0);
        list->setSpacing(8);
        for (const auto& operation : *connector.declarativeHttp->operations) {
            list->addWidget(operationBlock(operation));
        }
        operations->setVisible(m_operationsExpanded);
        // Toggle and list are captured as plain pointers; both belong to the same block, and the
        // connection ends when the toggle is destroyed with it.
        connect(toggle, &QToolButton::toggled, this, [this, toggle, operations](bool expanded) {
            m_operationsExpanded = expanded;
            toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
            operations->setVisible(expanded);
        });
        column->addWidget(toggle, 0, Qt::AlignLeft);
        column->addWidget(operations);
    }

    const core_client::DeclarativeHTTPAuth* auth =
        connector.declarativeHttp && connector.declarativeHttp->auth
            ? &*connector.declarativeHttp->auth
            : nullptr;
    // Depends on the declarative OAuth settings being present, not on `auth.type`. The sign-in
    // button therefore may not exist, which render() has to allow for.
    if (auth && auth->oauth) {
        const core_client::CustomOAuthSettings& oauth = *auth->oauth;
        auto* block = new QWidget;
        block->setObjectName(QStringLiteral("oauthClient"));
        auto* oauthColumn = new QVBoxLayout(block);
        oauthColumn->setContentsMargins(0, 0, 0, 0);
        oauthColumn->setSpacing(4);
        oauthColumn->addWidget(cardLabel(
            QStringLiteral("OAuth client: ") + cardText(oauth.clientId), CardTextKind::body, true));
        oauthColumn->addWidget(
            cardLabel(QStringLiteral("Authorization: ") + cardText(oauth.authorizationEndpoint),
                      CardTextKind::caption, true));
        oauthColumn->addWidget(
            cardLabel(QStringLiteral("Token endpoint: ") + cardText(oauth.tokenEndpoint),
                      CardTextKind::caption, true));
        // Without a fixed callback the line says that a loopback port is chosen dynamically,
        // instead of leaving the address blank.
        oauthColumn->addWidget(cardLabel(
            oauth.redirectUri ? QStringLiteral("Callback: ") + cardText(*oauth.redirectUri)
                              : QStringLiteral("Provider-supported dynamic loopback port"),
            CardTextKind::caption));
        oauthColumn->addWidget(cardLabel(QStringLiteral("Scopes: ") + joinedTexts(oauth.scopes),
                                         CardTextKind::caption));
        auto* buttons = new QHBoxLayout;
        auto* signIn = new QPushButton(QStringLiteral("Sign in\u2026"));
        signIn->setObjectName(QStringLiteral("signIn"));
        // In a dialog, an auto-default button can be pressed by Return. Switching this off keeps
        // Return in a credential field from starting or cancelling a sign-in.
        signIn->setAutoDefault(false);
        connect(signIn, &QPushButton::clicked, this, [this] { m_model->signIn(); });
        auto* cancel = new QPushButton(QStringLiteral("Cancel sign-in"));
        cancel->setObjectName(QStringLiteral("cancelSignIn"));
        cancel->setAutoDefault(false);
        connect(cancel, &QPushButton::clicked, this, [this] { m_model->cancelSignIn(); });
        buttons->addWidget(signIn);
        buttons->addWidget(cancel);
        buttons->addStretch(1);
        oauthColumn->addLayout(buttons);
        oauthColumn->addWidget(secondaryCaption(
            QStringLiteral("Authorization code with PKCE. Register this client with the provider; "
                           "enter a client secret below only if its registration requires one.")));
        column->addWidget(block);
    }
    // Inserted once complete, so the holder never lays out a half-filled block.
    m_configurationHolder->layout()->addWidget(m_configuration);
}

// Runs once per card. It creates every input and notice that any kind of connector may need, and
// leaves it to render() to choose among them; changing the connector thus never destroys a field
// with text in it.
QWidget* CustomConnectorView::makeAuthentication()
{
    auto* section = new QWidget;
    section->setObjectName(QStringLiteral("authentication"));
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(cardDivider());
    column->addWidget(cardLabel(QStringLiteral("Authentication"), CardTextKind::headline));

    // Return takes the same way as the button, through click(), and does nothing when saving is
    // not offered or not possible. m_save is created further down; the lambda reads it when the
    // key is pressed, not now.
    const auto pressSave = [this] {
        if (m_save && m_save->isVisible() && m_save->isEnabled()) {
            m_save->click();
        }
    };

    // The inputs: for AWS the access key id, the secret access key and the session token; else
    // the one secret field alone.
    const auto formRow = [column](const QString& label, QLineEdit* field, QLabel** shownLabel) {
        // Each input gets a row widget with its own form, so render() can hide label and field
        // together by hiding one widget.
        auto* row = new QWidget;
        auto* form = new QFormLayout(row);
        form->setContentsMargins(0, 0, 0, 0);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        QLabel* name = ui::plainLabel(label);
        // The rows are separate forms and do not share a label column; the common minimum width is
        // what lines up their fields.
        name->setMinimumWidth(150);
        form->addRow(name, field);
        if (shownLabel) {
            *shownLabel = name;
        }
        column->addWidget(row);
        return row;
    };
    // Shown in clear, unlike the other two inputs: the access key id identifies the key pair, and
    // the secret half goes into m_credential.
    m_accessKeyID = new QLineEdit;
    m_accessKeyID->setObjectName(QStringLiteral("awsAccessKeyID"));
    m_accessKeyID->setAccessibleName(QStringLiteral("Access key ID"));
    m_accessKeyID->setPlaceholderText(QStringLiteral("Access key ID"));
    m_awsRows = formRow(QStringLiteral("Access key ID"), m_accessKeyID, nullptr);
    m_credential = secretField(QStringLiteral("credential"), QStringLiteral("API credential"));
    // The label is kept because this one row serves both as the AWS secret access key and as the
    // single secret of other connectors; render() rewrites it to suit.
    m_secretRow = formRow(QStringLiteral("API credential"), m_credential, &m_credentialLabel);
    m_sessionToken =
        secretField(QStringLiteral("awsSessionToken"), QStringLiteral("Session token (optional)"));
    m_sessionRow = formRow(QStringLiteral("Session token (optional)"), m_sessionToken, nullptr);

    // textEdited fires for the owner's typing but not for setText(), so fields filled by
    // renderDraft() do not come back to the model as edits.
    connect(m_accessKeyID, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_model->editAWSAccessKeyID(text); });
    connect(m_credential, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_model->editCredential(text); });
    connect(m_sessionToken, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_model->editAWSSessionToken(text); });
    for (QLineEdit* field : {m_accessKeyID, m_credential, m_sessionToken}) {
        connect(field, &QLineEdit::returnPressed, this, pressSave);
    }

    m_unusedCredential = cardWarning(QStringLiteral(
        "A credential is stored but the current connector configuration does not use "
        "authentication."));
    m_unusedCredential->setObjectName(QStringLiteral("unusedCredential"));
    column->addWidget(m_unusedCredential);

    m_staleDraft = new QWidget;
    m_staleDraft->setObjectName(QStringLiteral("staleDraft"));
    auto* stale = new QVBoxLayout(m_staleDraft);
    stale->setContentsMargins(0, 0, 0, 0);
    stale->setSpacing(6);
    QLabel* staleText = cardLabel(QStringLiteral("Connection settings changed. Discard this draft "
                                                 "and enter credentials for the current "
                                                 "connection."),
                                  CardTextKind::caption);
    ui::setTextColor(staleText, ui::SemanticColor::orange);
    auto* discard = new QPushButton(QStringLiteral("Discard credential draft"));
    discard->setObjectName(QStringLiteral("discardCredentialDraft"));
    discard->setAutoDefault(false);
    // Clears all three fields and the pinned revision whatever the connector's kind. The model's
    // signals then empty the inputs and hide this notice.
    connect(discard, &QPushButton::clicked, this, [this] { m_model->clearAWSDraft(); });
    stale->addWidget(staleText);
    stale->addWidget(discard, 0, Qt::AlignLeft);
    column->addWidget(m_staleDraft);

    auto* buttons = new QHBoxLayout;
    // Made without a text; render() chooses between saving and replacing according to whether a
    // secret is stored.
    m_save = new QPushButton;
    m_save->setObjectName(QStringLiteral("saveCredential"));
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, [this] {
        // The model is asked again at the click, because the button's state dates from the last
        // render and save() itself does not check.
        if (m_model->isSaveEnabled()) {
            m_model->save();
        }
    });
    m_remove = new QPushButton(QStringLiteral("Remove credential"));
    m_remove->setObjectName(QStringLiteral("removeCredential"));
    m_remove->setAutoDefault(false);
    markCredentialButtonDestructive(m_remove);
    connect(m_remove, &QPushButton::clicked, this, [this] { confirmRemoval(); });
    buttons->addWidget(m_save);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    column->addLayout(buttons);

    column->addWidget(secondaryCaption(QStringLiteral(
        "Stored in the Keychain. Quorvel never displays the saved value. Every agent profile "
        "granted this connector uses the same credential.")));

    // Starts empty; render() fills the label through m_configurationModeText and hides the row
    // while there is nothing to warn about.
    m_configurationModeWarning = cardWarning(QString(), &m_configurationModeText);
    m_configurationModeWarning->setObjectName(QStringLiteral("configurationModeWarning"));
    column->addWidget(m_configurationModeWarning);
    return section;
}

// Brings the lasting widgets in line with the connector, the draft and the busy state. It reads
// everything anew and writes no input text, so it may run at any time and any number of times
// without harming what is being typed.
void CustomConnectorView::render()
{
    const core_client::Connector& connector = m_model->connector();
    const bool busy = m_context.model && m_context.model->isBusy();
    // Looked up by name each time, since rebuildConfiguration() replaces the button and a
    // connector without OAuth settings has none. The cancel button is not touched, so it can still
    // be pressed while a sign-in keeps the model busy.
    if (auto* signIn = m_configuration
                           ? m_configuration->findChild<QPushButton*>(QStringLiteral("signIn"))
                           : nullptr) {
        signIn->setEnabled(!busy);
    }

    // A connector that neither needs nor holds a secret has nothing to enter or remove, so the
    // section goes as a whole. This also hides the unused-credential notice, which
    // credentialInputs() would otherwise select for it.
    m_authentication->setVisible(connector.requiresSecret || connector.hasSecret);
    const custom::CredentialInputs inputs = custom::credentialInputs(connector);
    m_awsRows->setVisible(inputs == custom::CredentialInputs::aws);
    m_sessionRow->setVisible(inputs == custom::CredentialInputs::aws);
    // The shared row is shown for both kinds: AWS uses it between the access key id and the
    // session token, others use it alone.
    m_secretRow->setVisible(inputs == custom::CredentialInputs::aws ||
                            inputs == custom::CredentialInputs::secret);
    const QString label = inputs == custom::CredentialInputs::aws
                              ? QStringLiteral("Secret access key")
                              : custom::credentialFieldLabel(connector);
    m_credentialLabel->setText(label);
    // Screen readers and the placeholder must follow the visible label, or the field would still
    // announce the name it was built with.
    m_credential->setAccessibleName(label);
    m_credential->setPlaceholderText(label);
    m_unusedCredential->setVisible(inputs == custom::CredentialInputs::unusedCredential);
    m_staleDraft->setVisible(m_model->credentialDraftChanged());

    // Hidden when there is no secret to enter, as for a public OAuth client. The remove button
    // follows the stored secret instead, so an unused credential can still be removed although it
    // cannot be replaced.
    m_save->setVisible(custom::offersSave(connector));
    m_save->setText(connector.hasSecret ? QStringLiteral("Replace credential")
                                        : QStringLiteral("Save credential"));
    m_save->setEnabled(m_model->isSaveEnabled());
    m_remove->setVisible(connector.hasSecret);

    // Computed at every render, because the answer depends on the current time and state as well
    // as on the connector.
    const QString warning =
        custom::configurationModeWarning(connector, m_model->activeCredentialUpdateProfile());
    m_configurationModeText->setText(warning);
    m_configurationModeWarning->setVisible(!warning.isEmpty());
}

void CustomConnectorView::renderDraft()
{
    for (auto [field, text] : {std::pair{m_accessKeyID, m_model->awsAccessKeyID()},
                               std::pair{m_credential, m_model->credential()},
                               std::pair{m_sessionToken, m_model->awsSessionToken()}}) {
        // Rewriting an equal text would still move the cursor to the end and drop the undo
        // history, so fields that already match are left alone.
        if (field->text() != text) {
            field->setText(text);
        }
    }
    // Needed here because a finished credential removal announces only the changed draft, without
    // a state change of its own.
    render();
}

void CustomConnectorView::confirmRemoval()
{
    // A second click while the question is open must not stack another one on top of it.
    if (m_removalConfirmation && m_removalConfirmation->isVisible()) {
        return;
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Remove saved credential?");
    confirmation.text = confirmation.title;
    confirmation.informativeText = QStringLiteral("API calls through ") +
                                   cardText(m_model->connector().name) +
                                   QStringLiteral(" will stop working until another credential "
                                                  "is saved.");
    confirmation.confirmTitle = QStringLiteral("Remove");
    confirmation.destructive = true;
    // The question does not block: this returns at once, and the removal starts from the callback
    // only when the owner agreed. The returned dialog is kept for the check above.
    m_removalConfirmation = ui::confirm(window(), confirmation, this, [this](bool confirmed) {
        if (confirmed) {
            m_model->removeCredential();
        }
    });
}

} // namespace quorvel::app::connectors
