#include "app/editors/NewMCPConnectionEditor.h"

#include <utility>

#include <QCoro/QCoroTask>

#include "app/model/AppModel.h"
#include "core_client/records/AccessRecords.h"
#include "core_client/records/ConnectorRecords.h"
#include "core_client/records/CoreState.h"
#include "foundation/Text.h"

namespace quorvel::app::editors {

namespace {

using core_client::JSONValue;

bool newMCPBlank(const QString& text)
{
    return foundation::isBlank(text.toStdString());
}

// Built outside the coroutines: GCC 12 cannot keep string literals of an initializer list in a
// coroutine frame ("array used as initializer").
JSONValue::Object newMCPGrantParameters(const QString& profileID, const QString& connectorID)
{
    return {{"profileId", JSONValue(profileID.toStdString())},
            {"connectorId", JSONValue(connectorID.toStdString())}};
}

// The connector request. A draft that now sends no token after the last attempt left the
// connector without its credential must say so, or the core would keep waiting for one.
JSONValue::Object newMCPConnectorParameters(const MCPConnectionDraft& draft,
                                            const QString& connectorID, const QString& credential,
                                            bool completingCredentialSetup)
{
    JSONValue::Object params = draft.parameters(connectorID, credential);
    if (completingCredentialSetup && params.find("credential") == params.end()) {
        params["clearCredential"] = JSONValue(true);
    }
    return params;
}

bool newMCPSendsCredential(const MCPConnectionDraft& draft, const QString& credential)
{
    return draft.authType == QLatin1String("bearerToken") && !credential.isEmpty();
}

} // namespace

NewMCPConnectionEditor::NewMCPConnectionEditor(AppModel* model, QString connectorID,
                                               const QString& category, QString profileID,
                                               QObject* parent)
    : QObject(parent), m_model(model), m_connectorID(std::move(connectorID)),
      m_profileID(std::move(profileID)), m_draft(nullptr, category)
{}

NewMCPConnectionEditor::~NewMCPConnectionEditor() = default;

AppModel* NewMCPConnectionEditor::model() const
{
    return m_model;
}

void NewMCPConnectionEditor::setDraft(MCPConnectionDraft draft)
{
    bool reset = false;
    // A local program cannot sign in with OAuth. Switching back restores nothing.
    if (draft.transport == QLatin1String("stdio") && m_draft.transport != draft.transport &&
        draft.authType == QLatin1String("oauth2")) {
        draft.authType = QStringLiteral("none");
        reset = true;
    }
    m_draft = std::move(draft);
    emit changed();
    if (reset) {
        emit valuesReplaced();
    }
}

void NewMCPConnectionEditor::setCredential(QString credential)
{
    m_credential = std::move(credential);
    emit changed();
}

bool NewMCPConnectionEditor::valid() const
{
    const QString& address =
        m_draft.transport == QLatin1String("http") ? m_draft.url : m_draft.command;
    return !newMCPBlank(m_draft.name) && !newMCPBlank(address);
}

void NewMCPConnectionEditor::settle(bool busy)
{
    m_busy = busy;
    emit changed();
}

QCoro::Task<bool> NewMCPConnectionEditor::save()
{
    if (m_busy || m_needsReconcile || !valid() || !m_model) {
        co_return false;
    }
    const QPointer<NewMCPConnectionEditor> self(this);
    const QPointer<AppModel> model = m_model;
    m_error.reset();
    settle(true);

    if (!m_connectionSaved) {
        m_submitted = m_draft;
        m_submittedCredential = newMCPSendsCredential(m_draft, m_credential);
        JSONValue::Object params = newMCPConnectorParameters(m_draft, m_connectorID, m_credential,
                                                             m_completingCredentialSetup);
        ActionResult<JSONValue> saved = co_await model->perform<JSONValue>(
            core_client::CoreMethod::connectorConfigureMcp, std::move(params));
        if (!self) {
            co_return false;
        }
        if (!saved) {
            // The core may have acted before the failure reached us, unless it refused the
            // request as malformed: that is checked before anything is written, so the owner
            // corrects the field and saves again, with no check of what was saved.
            m_error = saved.error().localizedDescription();
            const auto& coreError = saved.error().coreError();
            m_needsReconcile = !coreError || coreError->code != "core_invalid_params";
            settle(false);
            co_return false;
        }
        m_connectionSaved = true;
        m_completingCredentialSetup = false;
        m_credential.clear();
        emit changed();
        emit valuesReplaced();
    }

    JSONValue::Object grant = newMCPGrantParameters(m_profileID, m_connectorID);
    ActionResult<JSONValue> granted = co_await model->perform<JSONValue>(
        core_client::CoreMethod::profileGrantConnector, std::move(grant));
    if (!self) {
        co_return false;
    }
    if (!granted) {
        m_error = granted.error().localizedDescription();
        m_needsReconcile = true;
        settle(false);
        co_return false;
    }

    // The refresh reports its own failure; the connection is saved and granted either way.
    if (model) {
        co_await model->refresh();
    }
    if (self) {
        settle(false);
    }
    co_return true;
}

QCoro::Task<void> NewMCPConnectionEditor::reconcile()
{
    if (m_busy || !m_model) {
        co_return;
    }
    const QPointer<NewMCPConnectionEditor> self(this);
    const QPointer<AppModel> model = m_model;
    settle(true);

    // Only inspected: the state the app shows is not replaced here.
    ActionResult<core_client::CoreState> state =
        co_await model->perform<core_client::CoreState>(core_client::CoreMethod::coreStateGet, {});
    if (!self) {
        co_return;
    }
    if (!state) {
        m_error = state.error().localizedDescription();
        settle(false);
        co_return;
    }

    const std::string profileID = m_profileID.toStdString();
    const std::string connectorID = m_connectorID.toStdString();
    bool profileFound = false;
    for (const core_client::AccessProfile& profile : state->accessProfiles) {
        profileFound = profileFound || profile.id == profileID;
    }
    if (!profileFound) {
        m_error = QStringLiteral(
            "The original profile was removed. Close this dialog and select a profile.");
        settle(false);
        co_return;
    }
    const core_client::Connector* found = nullptr;
    for (const core_client::Connector& connector : state->connectors) {
        if (connector.id == connectorID) {
            found = &connector;
            break;
        }
    }
    if (!found) {
        // Nothing was saved: the same save may run again.
        m_connectionSaved = false;
        m_completingCredentialSetup = false;
        m_needsReconcile = false;
        m_error.reset();
        settle(false);
        co_return;
    }

    // Compared as the parameters both would send without a token: settings, name,
    // authentication type and category, not the token.
    const bool matches =
        m_submitted && found->mcp &&
        MCPConnectionDraft(found, QStringLiteral("online")).parameters(m_connectorID, {}) ==
            m_submitted->parameters(m_connectorID, {});
    if (!matches) {
        m_error = QStringLiteral("The saved connection differs from this draft. Close this dialog "
                                 "and review its connection card.");
        settle(false);
        co_return;
    }
    if ((found->setupStatus && *found->setupStatus == "failed") ||
        (m_submittedCredential && !found->hasSecret)) {
        m_connectionSaved = false;
        m_completingCredentialSetup = true;
        m_needsReconcile = false;
        m_error = QStringLiteral(
            "The connection was saved but credential setup did not finish. Your draft is kept. "
            "Choose Finish credential setup to try again.");
        settle(false);
        co_return;
    }
    m_connectionSaved = true;
    m_completingCredentialSetup = false;
    m_credential.clear();
    m_needsReconcile = false;
    m_error.reset();
    settle(false);
    emit valuesReplaced();
}

} // namespace quorvel::app::editors

#include "moc_NewMCPConnectionEditor.cpp"
