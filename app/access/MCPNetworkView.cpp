#include "app/access/MCPNetworkView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/access/EndpointForm.h"
#include "app/model/AppModel.h"
#include "app/ui/ContentCard.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::access {

namespace {

// A card opening with a switch titled in the headline font, then the rows given.
ui::ContentCard* switchCard(ui::ToggleSwitch* toggle, const QString& title,
                            std::initializer_list<QWidget*> rows)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    auto* switchRow = new QHBoxLayout;
    QLabel* label = ui::plainLabel(title);
    ui::setTextStyle(label, ui::TextStyle::headline);
    switchRow->addWidget(label);
    switchRow->addStretch(1);
    switchRow->addWidget(toggle);
    column->addLayout(switchRow);
    for (QWidget* row : rows) {
        column->addWidget(row);
    }
    return new ui::ContentCard(body);
}

} // namespace

MCPNetworkView::MCPNetworkView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model),
      m_gateSwitch(new ui::ToggleSwitch(QStringLiteral("Allow MCP access"),
                                        ui::ToggleSwitch::ControlSize::small)),
      m_stdioSwitch(
          new ui::ToggleSwitch(QStringLiteral("MCP stdio"), ui::ToggleSwitch::ControlSize::small)),
      m_form(new EndpointForm({QStringLiteral("MCP HTTP endpoint"), QStringLiteral("/mcp"),
                               QStringLiteral("A valid MCP credential is still required."), false},
                              {false, QStringLiteral("127.0.0.1"), 37373, QStringLiteral("/mcp")}))
{
    auto* createCredential =
        headerButton(QStringLiteral("Create MCP Credential"), QStringLiteral("key"), this);
    createCredential->setObjectName(QStringLiteral("createMcpCredential"));
    connect(createCredential, &QPushButton::clicked, this, [navigate = context.navigate] {
        if (navigate) {
            navigate(ui::AppDestination::mcpCredentials);
        }
    });

    QPointer<AppModel> model = m_model;
    m_gateSwitch->setObjectName(QStringLiteral("allowMcpAccess"));
    m_gateSwitch->setToggleHandler([this, model](bool on) {
        m_mcpEnabled = on;
        showSwitches();
        if (model) {
            ui::startTask(model->setMCPEnabled(on));
        }
    });
    m_stdioSwitch->setObjectName(QStringLiteral("mcpStdio"));
    m_stdioSwitch->setToggleHandler([this, model](bool on) {
        m_stdioEnabled = on;
        showSwitches();
        if (model) {
            ui::startTask(model->setMCPStdioEnabled(on));
        }
    });
    m_form->setObjectName(QStringLiteral("httpEndpoint"));
    m_form->onSwitchFlipped = [this] { applyHTTP(); };
    m_form->onExposureChosen = [this] { applyHTTP(); };
    m_form->onApply = [this] { applyHTTP(); };
    m_form->onCopyAddress = [model](const QString& address) {
        if (model) {
            model->copyToClipboard(address);
        }
    };

    QLabel* sample =
        sampleLineLabel(sampleEnvironment(context.bridgeDataHome) +
                        shellWord(bundledProgramPath(context.bundleDirectory,
                                                     QStringLiteral("quorvel-mcp-stdio"))));
    sample->setObjectName(QStringLiteral("stdioSample"));
    ui::ContentCard* gateCard =
        switchCard(m_gateSwitch, QStringLiteral("Allow MCP access"),
                   {noteLabel(QStringLiteral("This is the global emergency gate. Turning it off "
                                             "blocks both stdio and HTTP MCP calls."))});
    ui::ContentCard* stdioCard = switchCard(
        m_stdioSwitch, QStringLiteral("MCP stdio"),
        {noteLabel(QStringLiteral(
             "Used when an agent launches Quorvel as a local subprocess with its MCP token.")),
         sample});

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    column->addWidget(gateCard);
    column->addWidget(stdioCard);
    column->addWidget(new ui::ContentCard(m_form));
    column->addStretch(1);

    auto* page = new ui::Page(context.model,
                              ui::Page::Options{QStringLiteral("MCP Access"),
                                                QStringLiteral("Control agent access over stdio "
                                                               "and local HTTP"),
                                                false, createCredential, body,
                                                ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { stateInstalled(); });
        if (const StateSnapshot state = m_model->state()) {
            m_seenGate = state->networkAccess.mcp.enabled;
        }
    }
    showSwitches();
    load();
    stateInstalled();
}

void MCPNetworkView::stateInstalled()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    m_form->setService(state ? &state->localServices.mcpHttp : nullptr);
    const std::optional<bool> gate =
        state ? std::optional<bool>(state->networkAccess.mcp.enabled) : std::nullopt;
    if (gate != m_seenGate) {
        m_seenGate = gate;
        load();
    }
}

void MCPNetworkView::load()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (!state) {
        return;
    }
    const core_client::MCPNetworkAccess& mcp = state->networkAccess.mcp;
    m_mcpEnabled = mcp.enabled;
    m_stdioEnabled = mcp.stdioEnabled;
    m_form->setValues({mcp.httpEnabled, QString::fromStdString(mcp.http.host), mcp.http.port,
                       QString::fromStdString(mcp.http.path)});
    showSwitches();
}

void MCPNetworkView::showSwitches()
{
    m_gateSwitch->setOn(m_mcpEnabled);
    m_stdioSwitch->setOn(m_stdioEnabled);
    m_stdioSwitch->setEnabled(m_mcpEnabled);
    m_form->setSwitchEnabled(m_mcpEnabled);
}

void MCPNetworkView::applyHTTP()
{
    if (!m_model) {
        return;
    }
    // Read now: a queued apply sends the form as it stood at its press.
    const EndpointForm::Values& form = m_form->values();
    using core_client::JSONValue;
    JSONValue::Object mcp{{"http_enabled", JSONValue(form.enabled && m_mcpEnabled)},
                          {"http", JSONValue(m_form->httpSettings())}};
    JSONValue update(JSONValue::Object{{"mcp", JSONValue(std::move(mcp))}});
    ui::startTask(this, m_model->setNetworkAccess(std::move(update)),
                  [this](bool applied) { m_form->reloadAfterApply(applied, [this] { load(); }); });
}

} // namespace quorvel::app::access
