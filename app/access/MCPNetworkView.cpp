/*
 * Lets the owner switch agent access on and off and set the local HTTP endpoint, and warns when
 * another program holds that endpoint's port. load() copies the stored settings into two flags and
 * the form, and showSwitches() puts the flags on the switches. A flip changes the flag first and
 * then starts a model task; endpoint changes go through applyHTTP(). Each state change reaches
 * stateInstalled(), which renews the service status and the port warning but calls load() only for
 * a changed gate. showHolder() also gathers the credentials that confirmRevokeAll() acts on, so it
 * has to run first.
 */
#include "app/access/MCPNetworkView.h"

#include <algorithm>
#include <string>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
#include "app/access/EndpointForm.h"
#include "app/model/AppModel.h"
#include "app/ui/ContentCard.h"
#include "app/ui/DecisionGuard.h"
#include "app/ui/OutsideText.h"
#include "app/ui/Page.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"
#include "app/ui/Theme.h"
#include "app/ui/ToggleSwitch.h"
#include "app/ui/WrappingLabel.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::access {

namespace {

// A card opening with a switch titled in the headline font, then the rows given.
ui::ContentCard* switchCard(ui::ToggleSwitch* toggle, const QString& title,
                            std::initializer_list<QWidget*> rows)
{
    // The layouts adopt the toggle and the rows, so callers pass them without a parent and have
    // only the returned card to place.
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

// The form's starting values and the flags' defaults stand until load() finds a state. The card of
// the port warning is null until it is built below, and showHolder() uses it unchecked, so
// stateInstalled() may run only after that.
MCPNetworkView::MCPNetworkView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model),
      m_gateSwitch(new ui::ToggleSwitch(QStringLiteral("Allow MCP access"),
                                        ui::ToggleSwitch::ControlSize::small)),
      m_stdioSwitch(
          new ui::ToggleSwitch(QStringLiteral("MCP stdio"), ui::ToggleSwitch::ControlSize::small)),
      m_form(new EndpointForm({QStringLiteral("MCP HTTP endpoint"), QStringLiteral("/mcp"),
                               QStringLiteral("A valid MCP credential is still required."), false},
                              {false, QStringLiteral("127.0.0.1"), 37373, QStringLiteral("/mcp")})),
      m_holderCard(nullptr),
      m_holderTitle(ui::plainLabel(QStringLiteral("Another user holds the endpoint\u2019s port"))),
      m_holderText(new ui::WrappingLabel()),
      m_revokeAll(new QPushButton(QStringLiteral("Revoke MCP Credentials\u2026")))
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
    // The flag and the switches change before the task starts, so the dependent switches follow at
    // once: turning the gate off disables stdio and the form's switch without waiting for the
    // model. Without a model the flip stays on the page.
    m_gateSwitch->setToggleHandler([this, model](bool on) {
        m_mcpEnabled = on;
        showSwitches();
        if (model) {
            ui::startTask(model->setMCPEnabled(on));
        }
    });
    m_stdioSwitch->setObjectName(QStringLiteral("mcpStdio"));
    // stdio has its own model call and is no part of the update that applyHTTP() sends.
    m_stdioSwitch->setToggleHandler([this, model](bool on) {
        m_stdioEnabled = on;
        showSwitches();
        if (model) {
            ui::startTask(model->setMCPStdioEnabled(on));
        }
    });
    m_form->setObjectName(QStringLiteral("httpEndpoint"));
    // Flipping the switch, choosing an exposure and pressing apply all take the same path, so each
    // of them sends the whole endpoint and not just the part that changed.
    m_form->onSwitchFlipped = [this] { applyHTTP(); };
    m_form->onExposureChosen = [this] { applyHTTP(); };
    m_form->onApply = [this] { applyHTTP(); };
    m_form->onCopyAddress = [model](const QString& address) {
        if (model) {
            model->copyToClipboard(address);
        }
    };

    // Puts the environment made from the bridge's data home before the path of the bundled
    // program, so the sample fits the directories this copy of the app runs with.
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

    {
        auto* holder = new QWidget;
        auto* rows = new QVBoxLayout(holder);
        rows->setContentsMargins(16, 14, 16, 14);
        rows->setSpacing(8);
        QLabel* title = m_holderTitle;
        title->setObjectName(QStringLiteral("portHolderTitle"));
        ui::setTextStyle(title, ui::TextStyle::headline);
        ui::setTextColor(title, ui::SemanticColor::red);
        m_holderText->setObjectName(QStringLiteral("portHolder"));
        m_holderText->setWordWrap(true);
        m_revokeAll->setObjectName(QStringLiteral("revokeAllMcpCredentials"));
        ui::setTextColor(m_revokeAll, ui::SemanticColor::red);
        ui::guardDecision(m_revokeAll);
        connect(m_revokeAll, &QPushButton::clicked, this, [this] { confirmRevokeAll(); });
        auto* buttonRow = new QHBoxLayout;
        buttonRow->addStretch(1);
        buttonRow->addWidget(m_revokeAll);
        rows->addWidget(title);
        rows->addWidget(m_holderText);
        rows->addLayout(buttonRow);
        m_holderCard = new ui::ContentCard(holder);
        m_holderCard->setObjectName(QStringLiteral("portHolderCard"));
        m_holderCard->setVisible(false);
    }

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    column->addWidget(gateCard);
    column->addWidget(stdioCard);
    column->addWidget(new ui::ContentCard(m_form));
    column->addWidget(m_holderCard);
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
        // Seeding the last seen gate keeps stateInstalled() below from finding a difference and
        // loading a second time right after load().
        if (const StateSnapshot state = m_model->state()) {
            m_seenGate = state->networkAccess.mcp.enabled;
        }
    }
    // load() returns early without a state, so this call is what puts the default flags on the
    // switches in that case.
    showSwitches();
    load();
    stateInstalled();
}

void MCPNetworkView::stateInstalled()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    // Handed over on each state, whether or not the settings are reloaded. Null tells the form
    // that there is no service to report on.
    m_form->setService(state ? &state->localServices.mcpHttp : nullptr);
    showHolder();
    const std::optional<bool> gate =
        state ? std::optional<bool>(state->networkAccess.mcp.enabled) : std::nullopt;
    // With the gate going from true to true the page is left alone, even if the stored port
    // changed; from true to false it loads. A lost state is remembered as none: load() then
    // changes nothing, but the next state counts as different and is loaded whatever its gate.
    if (gate != m_seenGate) {
        m_seenGate = gate;
        load();
    }
}

void MCPNetworkView::showHolder()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const core_client::LocalHTTPService* service = state ? &state->localServices.mcpHttp : nullptr;
    // Either a uid or a pid is enough to count as held. With neither, the list is emptied along
    // with hiding the card, so confirmRevokeAll() has nothing to act on.
    if (!service || (!service->heldByUid && !service->heldByPid)) {
        m_holderCard->setVisible(false);
        m_liveCredentials.clear();
        return;
    }
    // Rebuilt from nothing on each state, since appending to the old list would repeat ids and
    // inflate the count shown.
    m_liveCredentials.clear();
    for (const core_client::AccessCredential& credential : state->accessCredentials) {
        // Credentials of every profile are considered, not just the selected one's. One counts as
        // live when it has no revocation time and lists "mcp" among its interfaces.
        const auto& kinds = credential.allowedInterfaces;
        if (!credential.revokedAt &&
            std::find(kinds.begin(), kinds.end(), std::string("mcp")) != kinds.end()) {
            m_liveCredentials.append(QString::fromStdString(credential.id));
        }
    }
    // Kept for confirmRevokeAll(), so that its question names the same port and the same kind of
    // holder as the warning.
    m_heldPort = service->port;
    m_heldByOtherUser = service->heldByUid.has_value();
    const QString live =
        m_liveCredentials.isEmpty()
            ? QStringLiteral("No MCP credential is live now.")
            : (m_liveCredentials.size() == 1
                   ? QStringLiteral("One MCP credential is live.")
                   : QStringLiteral("%1 MCP credentials are live.").arg(m_liveCredentials.size()));
    // Who holds the port decides the first sentence; what was sent there may have reached it
    // either way, so the offer is the same.
    QString holder;
    // A uid decides the wording even when a pid is known as well.
    if (service->heldByUid) {
        m_holderTitle->setText(QStringLiteral("Another user holds the endpoint\u2019s port"));
        holder = QStringLiteral("A program of another user of this computer (uid %1) listens at "
                                "port %2. ")
                     .arg(*service->heldByUid)
                     .arg(service->port);
    } else {
        // heldByPid is set in this branch: the early return ruled out both being absent, and the
        // uid is absent here. The executable may be missing, so the text is "pid 812, " with the
        // path, or plain "pid 812". The path goes in with the last arg() call, so a "%1" inside it
        // is not taken for a placeholder.
        const QString program =
            service->heldByExecutable
                ? QStringLiteral("pid %1, %2")
                      .arg(*service->heldByPid)
                      .arg(ui::embeddedPath(QString::fromStdString(*service->heldByExecutable)))
                : QStringLiteral("pid %1").arg(*service->heldByPid);
        m_holderTitle->setText(
            QStringLiteral("Another program of yours holds the endpoint\u2019s port"));
        // One arg() call fills both places together. Chained calls would also search the inserted
        // program text, and a path containing "%2" would then receive the port.
        holder = QStringLiteral("Another program of yours (%1) listens at port %2. If you did "
                                "not start it, it may be collecting what agents send. ")
                     .arg(program, QString::number(service->port));
    }
    m_holderText->setText(
        holder +
        QStringLiteral("Agents set up for this endpoint send it their requests and MCP tokens, "
                       "and on this computer nothing can keep them from being sent. Revoke the "
                       "credentials they use, choose another port, and give the agents new "
                       "credentials. ") +
        live);
    // With no live credential the warning stays, since the port is still held, but there is
    // nothing left to revoke.
    m_revokeAll->setEnabled(!m_liveCredentials.isEmpty());
    m_holderCard->setVisible(true);
}

void MCPNetworkView::confirmRevokeAll()
{
    // Covers a model that has gone as well as an empty list, for which there would be nothing to
    // ask.
    if (!m_model || m_liveCredentials.isEmpty()) {
        return;
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Revoke every MCP credential?");
    confirmation.text = m_liveCredentials.size() == 1
                            ? QStringLiteral("Revoke the live MCP credential?")
                            : QStringLiteral("Revoke all %1 live MCP credentials?")
                                  .arg(m_liveCredentials.size());
    confirmation.informativeText =
        QStringLiteral("Agents that sent their token to port %1 may have given it to %2. A "
                       "revoked credential cannot be used again; create new ones for the agents.")
            .arg(QString::number(m_heldPort),
                 m_heldByOtherUser ? QStringLiteral("another user")
                                   : QStringLiteral("the program that holds it"));
    confirmation.confirmTitle = QStringLiteral("Revoke All");
    confirmation.destructive = true;
    QPointer<AppModel> model = m_model;
    // Copied because showHolder() rebuilds m_liveCredentials on each state, and one may arrive
    // while the question is open. Confirming revokes exactly the ids that were counted in the
    // question: if it said 3, those 3 are sent, and a credential issued meanwhile is not among
    // them.
    const QStringList chosen = m_liveCredentials;
    ui::confirm(this, confirmation, this, [model, chosen](bool confirmed) {
        if (confirmed && model) {
            ui::startTask(model->revokeAccessCredentials(chosen));
        }
    });
}

// Without a state, the flags and the form keep what they have. Otherwise flags and form are
// replaced together, and showSwitches() has to follow because changing a flag does not move its
// switch.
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

// With the gate off and stdio on, the stdio switch still shows on but cannot be flipped. Disabling
// it leaves m_stdioEnabled as it was, so turning the gate on again brings back the same choice.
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
    // HTTP is sent as enabled only if the page's gate is on too: a form switched on while the gate
    // is off sends false. The gate and stdio flags are left out, since their switches send them
    // separately.
    JSONValue::Object mcp{{"http_enabled", JSONValue(form.enabled && m_mcpEnabled)},
                          {"http", JSONValue(m_form->httpSettings())}};
    JSONValue update(JSONValue::Object{{"mcp", JSONValue(std::move(mcp))}});
    // When the task ends, the form is told the outcome and given load() as its way back to the
    // stored settings.
    ui::startTask(this, m_model->setNetworkAccess(std::move(update)),
                  [this](bool applied) { m_form->reloadAfterApply(applied, [this] { load(); }); });
}

} // namespace quorvel::app::access
