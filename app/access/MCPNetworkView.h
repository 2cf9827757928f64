#pragma once

// The MCP access page: the MCP gate, the stdio transport and the local MCP HTTP endpoint. The
// page keeps its own copy of the settings, loaded when it is built, whenever the stored MCP gate
// differs from the last value seen, and after every endpoint apply ends (failed or not); no other
// install touches it. The switches move when flipped and keep the owner's position after a
// failure until the next load. An apply sends the form as it stood when pressed.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/ui/PageContext.h"

namespace quorvel::app::ui {
class ToggleSwitch;
} // namespace quorvel::app::ui

namespace quorvel::app::access {

class EndpointForm;

class MCPNetworkView final : public QWidget
{
public:
    explicit MCPNetworkView(const ui::PageContext& context, QWidget* parent = nullptr);

    bool mcpEnabled() const { return m_mcpEnabled; }
    bool stdioEnabled() const { return m_stdioEnabled; }
    EndpointForm* endpointForm() const { return m_form; }

private:
    void load();
    void applyHTTP();
    void stateInstalled();
    void showSwitches();

    QPointer<AppModel> m_model;
    bool m_mcpEnabled = true;
    bool m_stdioEnabled = true;
    // The stored gate last seen; none without a state.
    std::optional<bool> m_seenGate;
    ui::ToggleSwitch* m_gateSwitch;
    ui::ToggleSwitch* m_stdioSwitch;
    EndpointForm* m_form;
};

} // namespace quorvel::app::access
