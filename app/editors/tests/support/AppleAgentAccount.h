#pragma once

// The account the calendar agent serves in the Apple end-to-end suites: a private test root
// (QUORVEL_TEST_ROOT) holding the agent's store and the launch-agent registry, with the app's
// own HOME and data home elsewhere in it, so that the store and the registry are the account's
// wherever the environment points. While it lives the process's environment points there; it
// puts HOME and XDG_DATA_HOME back and removes the root when it goes. Also: the model over the
// test bundle's core with the real agent service, and the Apple card shown in a window.
//
// Threads: main thread only.

#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/editors/AppleConnectionCard.h"
#include "app/ui/PageContext.h"

namespace quorvel::app::testing {

class BundledCoreModel;

class AppleAgentAccount final
{
public:
    // `pattern` ends in "XXXXXX" and is short: the agent's socket path in the root must fit a
    // socket address. root() is empty when the root could not be made.
    explicit AppleAgentAccount(const char* pattern);
    ~AppleAgentAccount();
    AppleAgentAccount(const AppleAgentAccount&) = delete;
    AppleAgentAccount& operator=(const AppleAgentAccount&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    // Where the agent keeps its store: the account's home is the test root.
    std::filesystem::path storeHome() const;
    std::filesystem::path registry() const;

    // A collection of the agent's store: a vdir directory with its metadata and display name.
    void writeCollection(const std::string& directory, const std::string& entityType,
                         const std::string& title) const;
    // The owner's recorded answers, as the agent keeps them.
    void writeAuthorization(const std::string& json) const;

    // Ends the agents the core launched for this account.
    void endAgents(const std::filesystem::path& bundle) const;

private:
    std::filesystem::path m_root;
    QByteArray m_savedHome;
    QByteArray m_savedDataHome;
};

// The model over the test bundle's core, whose agent service registers the bundle's calendar
// agent in the account's registry.
std::unique_ptr<BundledCoreModel> makeAppleAgentModel(const char* name);

// Shows a new connection's card of `View` (the calendar or reminders view) expanded in `window`,
// 900 by 800.
template <typename View>
editors::AppleConnectionCard* showNewAppleCard(QWidget& window, const ui::PageContext& context,
                                               const QString& newConnectorID)
{
    auto* layout = new QVBoxLayout(&window);
    window.resize(900, 800);
    window.show();
    auto* view = new View(context, std::nullopt, newConnectorID, [] {});
    layout->addWidget(view);
    auto* card = view->card();
    card->setExpanded(true);
    return card;
}

} // namespace quorvel::app::testing
