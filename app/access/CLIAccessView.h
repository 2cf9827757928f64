#pragma once

// The CLI access page: the global gate for quorvel-cli commands and how a command carries an MCP
// credential. The switch is the page's copy of the stored gate: it moves when flipped, keeps the
// owner's position after a failure, and is reloaded when the page is built and whenever the
// stored gate differs from the last value seen.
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

class CLIAccessView final : public QWidget
{
public:
    explicit CLIAccessView(const ui::PageContext& context, QWidget* parent = nullptr);

private:
    void load();
    void stateInstalled();

    QPointer<AppModel> m_model;
    bool m_enabled = true;
    std::optional<bool> m_seenGate;
    ui::ToggleSwitch* m_switch;
};

} // namespace quorvel::app::access
