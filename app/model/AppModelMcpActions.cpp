// The MCP connection actions of AppModel: saving a connection to another MCP server (and granting
// it to the selected agent profile), approving a local program's launch, discovering the server's
// tools, saving the owner's tool selection, and signing in with OAuth.
//
// The order the owner follows, which the status texts prompt: save, approve a pending local
// program (or sign in), discover the tools, then save the selection.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

const char* const savedStatus =
    "MCP connection saved. Review any pending local program, then discover and select its tools.";

} // namespace

QCoro::Task<bool> AppModel::configureMCP(JSONValue::Object parameters)
{
    // Read when the call is made: a selection changed while the save waits for the lock does not
    // move the grant to another profile.
    const QString profileID = m_selectedAccessProfileID;
    const auto connectorEntry = parameters.find("connectorId");
    const std::string* connectorID =
        connectorEntry == parameters.end() ? nullptr : connectorEntry->second.stringValue();
    if (profileID.isNull() || !connectorID) {
        setErrorMessage(QStringLiteral("Select an agent profile before saving an MCP connection."));
        co_return false;
    }
    JSONValue::Object grant{{"profileId", jsonText(profileID)},
                            {"connectorId", JSONValue(*connectorID)}};

    QPointer<AppModel> self(this);
    std::function<QCoro::Task<void>()> body = [this, self, parameters = std::move(parameters),
                                               grant = std::move(grant)]() -> QCoro::Task<void> {
        co_await request<JSONValue>(CoreMethod::connectorConfigureMcp, parameters);
        // A failed grant ends the action here: the connection is saved but not granted, and the
        // next refresh shows it.
        co_await request<JSONValue>(CoreMethod::profileGrantConnector, grant);
        auto fetched = co_await fetchState();
        if (!self) {
            throw ActionFailure(AppError::cancelled());
        }
        if (fetched) {
            install(std::move(*fetched), true);
        } else {
            // Saved and granted: the action still succeeds, and says what it could not show.
            setErrorMessage(QStringLiteral("The MCP connection was saved and granted, but its "
                                           "latest state could not be refreshed: ") +
                            AppError::core(fetched.error()).localizedDescription());
        }
        showStatus(QString::fromUtf8(savedStatus));
    };
    const bool succeeded = co_await run(std::move(body));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::reviewLocalMCPLaunch(QString connectorID, QString fingerprint,
                                                 bool approved)
{
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"fingerprint", jsonText(fingerprint)},
                             {"approved", JSONValue(approved)}};
    // Chosen by the owner's decision, not by the core's answer.
    QString status = approved ? QStringLiteral("Local program approved. Discover its tools next.")
                              : QStringLiteral("Local program permission revoked.");
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorReviewLocalMcpLaunch, std::move(params),
                              StatusChange::show, std::move(status));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::discoverMCP(QString connectorID)
{
    JSONValue::Object params{{"connectorId", jsonText(connectorID)}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorDiscoverMcp, std::move(params), StatusChange::show,
        QStringLiteral("MCP tools refreshed. Check the saved tool selection below."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::reviewMCP(QString connectorID,
                                      std::vector<core_client::MCPCatalogTool> tools,
                                      QString reviewFingerprint, QString accessMode)
{
    JSONValue::Array selected;
    selected.reserve(tools.size());
    for (const auto& tool : tools) {
        selected.emplace_back(JSONValue::Object{{"name", JSONValue(tool.definition.name)},
                                                {"fingerprint", JSONValue(tool.fingerprint)}});
    }
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"reviewFingerprint", jsonText(reviewFingerprint)},
                             {"accessMode", jsonText(accessMode)},
                             {"tools", JSONValue(std::move(selected))}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorReviewMcp, std::move(params), StatusChange::show,
        QStringLiteral("Tool selection saved. Profile restrictions still apply."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::connectMCPOAuth(QString connectorID)
{
    JSONValue::Object params{{"connectorId", jsonText(connectorID)}};
    // The lock stays held while the owner signs in; the core's open-link event is handled
    // without it.
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorConnectMcpOAuth, std::move(params), StatusChange::show,
        QStringLiteral("MCP sign-in completed. Discover its tools next."));
    co_return succeeded;
}

} // namespace quorvel::app
