#pragma once

// The "Add connection" sheet of the connectors page: either the agent route (the agent connection
// setup card) or a form for SSH, MCP and, in local apps, Apple Calendar and Apple Reminders. It
// creates nothing: a form option reports its choice through `choose`, the agent card's shortcuts
// go through `navigate`, and the page applies the choice once the sheet has closed. It never
// closes itself after a choice; "Close" and Escape close it with no choice.
//
// Made anew for every opening, so it always starts on the setup options.
//
// Threads: main thread only.

#include <functional>

#include <QDialog>
#include <QString>

#include "app/connectors/ConnectorsPageModel.h"
#include "app/ui/PageContext.h"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace quorvel::app::connectors {

class ConnectionSetupChooser final : public QDialog
{
public:
    struct Options
    {
        // A category's raw value; the Apple options are offered only in "localApps".
        QString category;
        std::function<void(ConnectionSetupChoice)> choose;
        ui::Navigate navigate;
    };

    ConnectionSetupChooser(const ui::PageContext& context, Options options,
                           QWidget* parent = nullptr);

    bool showsAgentSetup() const { return m_agentSetup; }
    void setAgentSetup(bool agentSetup);

    QLabel* titleLabel() const { return m_title; }
    // The form option of a choice, or null when it is not offered.
    QAbstractButton* option(ConnectionSetupChoice choice) const;
    QWidget* agentCard() const { return m_agentCard; }

private:
    void render();

    ui::PageContext m_context;
    Options m_options;
    bool m_agentSetup = false;
    QLabel* m_title;
    QWidget* m_setupOptions;
    QWidget* m_agentRoute;
    QWidget* m_agentCard = nullptr;
};

} // namespace quorvel::app::connectors
