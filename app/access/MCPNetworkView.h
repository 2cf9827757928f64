#pragma once

// The MCP access page: the MCP gate, the stdio transport and the local MCP HTTP endpoint. The
// page keeps its own copy of the settings, loaded when it is built, whenever the stored MCP gate
// differs from the last value seen, and after every endpoint apply ends (failed or not); no other
// install touches it. The switches move when flipped and keep the owner's position after a
// failure until the next load. An apply sends the form as it stood when pressed. When another
// user of the computer holds the endpoint's port, the page says so as a security warning naming
// that user's uid, and offers to revoke every live MCP credential, since agents set up for the
// address send their tokens there.
//
// Threads: main thread only. The model outlives the page; operations the page starts hold it
// through a QPointer.

#include <cstdint>
#include <optional>

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;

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
    // The warning of a port another user holds, and its offer; hidden without one.
    void showHolder();
    void confirmRevokeAll();

    QPointer<AppModel> m_model;
    bool m_mcpEnabled = true;
    bool m_stdioEnabled = true;
    // The stored gate last seen; none without a state.
    std::optional<bool> m_seenGate;
    ui::ToggleSwitch* m_gateSwitch;
    ui::ToggleSwitch* m_stdioSwitch;
    EndpointForm* m_form;
    QWidget* m_holderCard;
    QLabel* m_holderTitle;
    QLabel* m_holderText;
    QPushButton* m_revokeAll;
    // The live MCP credentials, which agents may have sent to the program that holds the port.
    QStringList m_liveCredentials;
    std::int64_t m_heldPort = 0;
    bool m_heldByOtherUser = false;
};

} // namespace quorvel::app::access
