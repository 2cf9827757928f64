/*
 * Builds the page that holds the global switch for quorvel-cli commands, with cards that explain
 * tokens and show a sample command. A flip is taken into m_enabled and the switch first and then
 * sent to the model as a task. News from the model comes back through stateInstalled(), which
 * compares the stored gate with m_seenGate and calls load() only when they differ. That comparison
 * lets the owner's position outlast installs that leave the gate alone.
 */
#include "app/access/CLIAccessView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/access/AccessPageParts.h"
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

// The rows go below top in list order. The new body takes over both the layout and the row
// widgets, so a caller must not place them anywhere else.
ui::ContentCard* cliCard(QLayout* top, std::initializer_list<QWidget*> rows)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    column->addLayout(top);
    for (QWidget* row : rows) {
        column->addWidget(row);
    }
    return new ui::ContentCard(body);
}

QLayout* headingRow(const QString& title, const QString& symbol)
{
    auto* row = new QHBoxLayout;
    row->addWidget(symbolHeading(title, symbol));
    return row;
}

} // namespace

CLIAccessView::CLIAccessView(const ui::PageContext& context, QWidget* parent)
    : QWidget(parent), m_model(context.model),
      m_switch(new ui::ToggleSwitch(QStringLiteral("Allow CLI commands"),
                                    ui::ToggleSwitch::ControlSize::small))
{
    QPointer<AppModel> model = m_model;
    m_switch->setObjectName(QStringLiteral("allowCliCommands"));
    // The handler moves the switch itself and leaves m_seenGate alone. A stored change therefore
    // still counts as new in stateInstalled(), while a refused one changes no gate and brings no
    // reload.
    m_switch->setToggleHandler([this, model](bool on) {
        m_enabled = on;
        m_switch->setOn(on);
        if (model) {
            ui::startTask(model->setCLIEnabled(on));
        }
    });
    auto* switchRow = new QHBoxLayout;
    QLabel* switchTitle = ui::plainLabel(QStringLiteral("Allow CLI commands"));
    ui::setTextStyle(switchTitle, ui::TextStyle::headline);
    switchRow->addWidget(switchTitle);
    switchRow->addStretch(1);
    switchRow->addWidget(m_switch);

    // A read that runs on this platform without an outside account.
    QLabel* sample = sampleLineLabel(
        sampleEnvironment(context.bridgeDataHome) +
        shellWord(bundledProgramPath(context.bundleDirectory, QStringLiteral("quorvel-cli"))) +
        QLatin1Char(' ') + cliSampleArguments);
    sample->setObjectName(QStringLiteral("cliSample"));

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 0, 24, 24);
    column->setSpacing(10);
    column->addWidget(
        cliCard(switchRow, {noteLabel(QStringLiteral(
                               "This is the global gate for functional quorvel-cli commands. Each "
                               "command still requires an agent access token and uses that agent "
                               "profile's grants."))}));
    column->addWidget(
        cliCard(headingRow(QStringLiteral("Token-scoped command"), QStringLiteral("key")),
                {noteLabel(QStringLiteral("Set QUORVEL_MCP_TOKEN or QUORVEL_ACCESS_TOKEN to an MCP "
                                          "credential issued for the intended agent profile.")),
                 sample}));
    column->addWidget(cliCard(
        headingRow(QStringLiteral("MCP remains independent"),
                   QStringLiteral("arrow.triangle.branch")),
        {noteLabel(QStringLiteral("The CLI gate does not control quorvel-mcp-stdio. MCP stdio is "
                                  "governed by the MCP gates and credentials; MCP HTTP is "
                                  "managed by the app."))}));
    column->addStretch(1);

    auto* page = new ui::Page(
        context.model,
        ui::Page::Options{QStringLiteral("CLI Access"),
                          QStringLiteral("Control token-scoped quorvel-cli commands independently "
                                         "from MCP"),
                          false, nullptr, body, ui::Page::Body::verticalScroll});
    ui::hostPage(this, page);

    // The gate is noted before load() so that a later install with the same value is not taken for
    // a change. Without a state m_seenGate stays empty, and the first state to arrive differs from
    // it and is loaded.
    if (m_model) {
        connect(m_model, &AppModel::stateChanged, this, [this] { stateInstalled(); });
        if (const StateSnapshot state = m_model->state()) {
            m_seenGate = state->networkAccess.cli.enabled;
        }
    }
    // Needed for a page built before any state exists: load() then returns early and the switch
    // shows the default of m_enabled, which is on.
    m_switch->setOn(m_enabled);
    load();
}

void CLIAccessView::stateInstalled()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    const std::optional<bool> gate =
        state ? std::optional<bool>(state->networkAccess.cli.enabled) : std::nullopt;
    // An absent state is a value of its own here. With true seen, a lost state stores nullopt and
    // load() leaves the switch as it is; when true comes back it differs from nullopt, so the
    // switch is reloaded.
    if (gate != m_seenGate) {
        m_seenGate = gate;
        load();
    }
}

// Overwrites whatever the owner flipped, so it runs only at construction and on a changed gate.
void CLIAccessView::load()
{
    const StateSnapshot state = m_model ? m_model->state() : StateSnapshot();
    if (!state) {
        return;
    }
    m_enabled = state->networkAccess.cli.enabled;
    m_switch->setOn(m_enabled);
}

} // namespace quorvel::app::access
