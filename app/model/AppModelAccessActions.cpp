// The access actions of AppModel: folders and their grants, connector and workspace grants,
// agent profiles and their rate limit, MCP credentials, human profiles and their mobile
// credentials, and workspaces. Also the plain action shared by most actions of the model.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <algorithm>
#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

// The last component of a file-system path, as a file URL's last path component would read;
// trailing separators do not count.
QString lastPathComponent(const QString& path)
{
    // The loop stops at one character, so a path made of separators alone, such as "//", comes
    // down to "/" and not to an empty string.
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    // Text without a separator is its own last component, and an empty path comes back empty. The
    // size test keeps "/" whole, since cutting after its slash would leave nothing. Otherwise
    // "/home/a/Docs/" is trimmed to "/home/a/Docs", the last slash is at index 7, and "Docs" is
    // returned.
    if (slash < 0 || trimmed.size() == 1) {
        return trimmed;
    }
    return trimmed.mid(slash + 1);
}

// For a create. Absent text and text that trimmedNonempty rejects both come out as nullopt, which
// means no value at all; an update uses trimmedTextOrNull instead, because there null carries a
// meaning.
std::optional<JSONValue> trimmedText(const std::optional<QString>& text)
{
    if (!text) {
        return std::nullopt;
    }
    auto trimmed = trimmedNonempty(*text);
    if (!trimmed) {
        return std::nullopt;
    }
    return jsonText(*trimmed);
}

// An update clears a field by sending null.
JSONValue trimmedTextOrNull(const QString& text)
{
    auto trimmed = trimmedNonempty(text);
    return trimmed ? jsonText(*trimmed) : JSONValue(nullptr);
}

// Builds the parameters of the grant and revoke calls. Keys and ids alternate, and both ids are
// QString, so swapped ids would still compile and name the wrong objects.
JSONValue::Object idPair(const char* firstKey, const QString& first, const char* secondKey,
                         const QString& second)
{
    return JSONValue::Object{{firstKey, jsonText(first)}, {secondKey, jsonText(second)}};
}

} // namespace

// MARK: - The plain action

QCoro::Task<bool> AppModel::simpleAction(CoreMethod method, JSONValue::Object params,
                                         StatusChange change, QString status)
{
    // The coroutine reads method, params, change and status from the closure, not from its own
    // frame, so the std::function has to live until the body has finished. The lambda is not
    // mutable, so params is const inside and is passed to the request without a move.
    std::function<QCoro::Task<void>()> body = [this, method, params = std::move(params), change,
                                               status]() -> QCoro::Task<void> {
        // The answer is dropped because the new state comes from the re-fetch. No result is tested
        // in this body: an exception from either await skips the status change below.
        co_await request<JSONValue>(method, params);
        co_await refetchState();
        // The status text matters for show alone, so callers that clear leave the argument out.
        switch (change) {
        case StatusChange::show:
            showStatus(status);
            break;
        case StatusChange::clear:
            showStatus(QString());
            break;
        case StatusChange::keep:
            break;
        }
    };
    const bool succeeded = co_await run(std::move(body));
    co_return succeeded;
}

// MARK: - Folders and grants

QCoro::Task<bool> AppModel::chooseAndAddRoot(QString type, std::optional<QString> name)
{
    // Awaiting the chooser gives the model time to be destroyed. The QPointer turns null then,
    // which is the one way to notice it before members are used again.
    QPointer<AppModel> self(this);
    // Kept by this task: the chooser may outlive the model while it is open.
    const std::shared_ptr<FolderChooser> chooser = m_folderChooser;
    if (!chooser) {
        co_return false;
    }
    // Everything but "brain" counts as a read-only source, the same split addRoot makes when it
    // picks the core method.
    QString title = type == QLatin1String("brain")
                        ? QStringLiteral("Select a writable Quorvel folder")
                        : QStringLiteral("Select a read-only source folder");
    std::optional<QString> chosen;
    try {
        // Before the lock: the chooser may stay open while other actions run.
        chosen = co_await chooser->chooseFolder(std::move(title));
    } catch (...) {
        // A chooser that fails offered no choice.
        co_return false;
    }
    // The model is tested first, since addRoot below runs on it. A dismissed chooser (nullopt) and
    // an empty path end the same way, with no request sent.
    if (!self || !chosen || chosen->isEmpty()) {
        co_return false;
    }
    // From here on the work runs under addRoot's own call to run, so the time spent choosing is
    // not part of it.
    const bool added = co_await addRoot(std::move(*chosen), std::move(type), std::move(name));
    co_return added;
}

// Returns whether the core took the folder, not whether the whole action succeeded. If the folder
// is added and the grant then fails, the answer is still true, so a caller does not add the same
// folder twice.
QCoro::Task<bool> AppModel::addRoot(QString path, QString type, std::optional<QString> name)
{
    // Set once the core holds the folder, whatever happens to its grant after.
    auto added = std::make_shared<bool>(false);
    // The flag is held through a shared pointer because the captures are const in this body: the
    // pointer cannot change, but the bool behind it can, and the outer function reads that same
    // bool after the run.
    std::function<QCoro::Task<void>()> body = [this, path, type, name,
                                               added]() -> QCoro::Task<void> {
        const CoreMethod method =
            type == QLatin1String("brain") ? CoreMethod::rootAddBrain : CoreMethod::rootAddRead;
        // A missing name and one with nothing left after trimming are treated alike: both fall
        // back to the folder's own name, so "/srv/notes/" is registered as "notes".
        std::optional<QString> rootName = name ? trimmedNonempty(*name) : std::nullopt;
        if (!rootName) {
            rootName = lastPathComponent(path);
        }
        JSONValue::Object params{{"path", jsonText(path)}, {"name", jsonText(*rootName)}};
        auto root = co_await request<core_client::Root>(method, std::move(params));
        *added = true;
        // Read only now: the selection may have changed while the folder was added.
        if (!m_selectedAccessProfileID.isNull()) {
            // The grant needs the id the core has just returned, so it cannot be sent along with
            // the add. It comes before the re-fetch so that one fetch brings back both the folder
            // and its grant.
            JSONValue::Object grant{{"profileId", jsonText(m_selectedAccessProfileID)},
                                    {"rootId", JSONValue(root.id)}};
            co_await request<core_client::AccessProfile>(CoreMethod::profileGrantRoot,
                                                         std::move(grant));
        }
        co_await refetchState();
        showStatus(QStringLiteral("Folder added."));
    };
    // The result of run is left aside on purpose of the flag: it would also be false for a failed
    // grant or re-fetch.
    co_await run(std::move(body));
    co_return *added;
}

// The bool from simpleAction is dropped here, as in the other actions that return nothing, so
// awaiting this does not tell a caller whether the folder was removed.
QCoro::Task<void> AppModel::removeRoot(QString rootID)
{
    JSONValue::Object params{{"rootId", jsonText(rootID)}};
    co_await simpleAction(CoreMethod::rootRemove, std::move(params), StatusChange::show,
                          QStringLiteral("Folder removed."));
}

// The flag states the wanted result, not a toggle: true sends the grant, false the revoke. An
// earlier status text is cleared and no new one takes its place.
QCoro::Task<void> AppModel::setRootGrant(QString profileID, QString rootID, bool granted)
{
    auto params = idPair("profileId", profileID, "rootId", rootID);
    co_await simpleAction(granted ? CoreMethod::profileGrantRoot : CoreMethod::profileRevokeRoot,
                          std::move(params), StatusChange::clear);
}

// Works like the folder and workspace grants, but passes the outcome on, so a caller can make a
// further step depend on it.
QCoro::Task<bool> AppModel::setConnectorGrant(QString profileID, QString connectorID, bool granted)
{
    auto params = idPair("profileId", profileID, "connectorId", connectorID);
    const bool succeeded = co_await simpleAction(granted ? CoreMethod::profileGrantConnector
                                                         : CoreMethod::profileRevokeConnector,
                                                 std::move(params), StatusChange::clear);
    co_return succeeded;
}

// The ids travel under "profileId" and "workspaceId", the same keys createWorkspace uses when it
// grants a new workspace in its own body.
QCoro::Task<void> AppModel::setWorkspaceGrant(QString profileID, QString workspaceID, bool granted)
{
    auto params = idPair("profileId", profileID, "workspaceId", workspaceID);
    co_await simpleAction(granted ? CoreMethod::profileGrantWorkspace
                                  : CoreMethod::profileRevokeWorkspace,
                          std::move(params), StatusChange::clear);
}

// MARK: - Agent profiles, rate limit and MCP credentials

QCoro::Task<void> AppModel::createAccessProfile(QString name, std::optional<QString> id)
{
    // simpleAction would throw the answer away, and the id in it is needed for the selection, so
    // this action has a body of its own.
    std::function<QCoro::Task<void>()> body = [this, name, id]() -> QCoro::Task<void> {
        // The three empty lists mean the request asks for no folder, connector or workspace; those
        // are granted afterwards through the grant actions. A given id is passed on as it is,
        // without trimming.
        auto params = compact({
            {"id", id ? std::optional<JSONValue>(jsonText(*id)) : std::nullopt},
            {"name", jsonText(name)},
            {"rootIds", JSONValue(JSONValue::Array{})},
            {"connectorIds", JSONValue(JSONValue::Array{})},
            {"workspaceIds", JSONValue(JSONValue::Array{})},
        });
        auto profile = co_await request<core_client::AccessProfile>(CoreMethod::profileCreate,
                                                                    std::move(params));
        // If this throws, the profile already exists in the core, but the selection and the status
        // stay as they were.
        co_await refetchState();
        // After the install, so the selection names a profile of the installed state.
        setSelectedAccessProfileID(QString::fromStdString(profile.id));
        showStatus(QStringLiteral("Agent profile created."));
    };
    co_await run(std::move(body));
}

QCoro::Task<void> AppModel::renameAccessProfile(QString profileID, QString name)
{
    // The request carries just the id and the name, and the name is not trimmed here.
    JSONValue::Object params{{"profileId", jsonText(profileID)}, {"name", jsonText(name)}};
    co_await simpleAction(CoreMethod::profileUpdate, std::move(params), StatusChange::show,
                          QStringLiteral("Agent profile renamed."));
}

QCoro::Task<void> AppModel::removeAccessProfile(QString profileID)
{
    JSONValue::Object params{{"profileId", jsonText(profileID)}};
    co_await simpleAction(CoreMethod::profileRemove, std::move(params), StatusChange::show,
                          QStringLiteral("Agent profile removed."));
}

QCoro::Task<void> AppModel::setProfileRateLimit(QString profileID, core_client::RateLimit rateLimit)
{
    JSONValue::Object params{{"profileId", jsonText(profileID)},
                             {"rateLimit", rateLimitJSON(rateLimit)}};
    co_await simpleAction(CoreMethod::profileSetRateLimit, std::move(params), StatusChange::show,
                          QStringLiteral("Profile rate limit updated."));
}

QCoro::Task<void> AppModel::createAccessCredential(QString profileID, QString name)
{
    // Has its own body because the token is in the answer, which simpleAction does not keep.
    std::function<QCoro::Task<void>()> body = [this, profileID, name]() -> QCoro::Task<void> {
        // The profile's key is "accessProfileId" in this call, while the profile and grant calls
        // use "profileId".
        JSONValue::Object params{{"name", jsonText(name)},
                                 {"accessProfileId", jsonText(profileID)}};
        auto created = co_await request<core_client::CredentialCreationResult>(
            CoreMethod::credentialCreate, std::move(params));
        // Before the re-fetch: the core shows a token only once.
        revealToken(QStringLiteral("MCP credential"), QString::fromStdString(created.token));
        co_await refetchState();
    };
    co_await run(std::move(body));
}

QCoro::Task<void> AppModel::revokeAccessCredential(QString credentialID)
{
    JSONValue::Object params{{"credentialId", jsonText(credentialID)}};
    co_await simpleAction(CoreMethod::credentialRevoke, std::move(params), StatusChange::show,
                          QStringLiteral("MCP credential revoked."));
}

QCoro::Task<void> AppModel::revokeAccessCredentials(QStringList credentialIDs)
{
    // All revocations share one run and one re-fetch; calling revokeAccessCredential for each id
    // would fetch the state again every time.
    std::function<QCoro::Task<void>()> body = [this, credentialIDs]() -> QCoro::Task<void> {
        // The requests go out one after another and the first exception ends the loop. With three
        // ids and a failure on the second, the first stays revoked, the third is not sent, and the
        // re-fetch and status are skipped.
        for (const QString& credentialID : credentialIDs) {
            JSONValue::Object params{{"credentialId", jsonText(credentialID)}};
            co_await request<JSONValue>(CoreMethod::credentialRevoke, std::move(params));
        }
        co_await refetchState();
        // One id gives the singular text and three give "3 MCP credentials revoked." An empty list
        // sends no revocation but still re-fetches and reports 0.
        showStatus(credentialIDs.size() == 1
                       ? QStringLiteral("MCP credential revoked.")
                       : QStringLiteral("%1 MCP credentials revoked.").arg(credentialIDs.size()));
    };
    co_await run(std::move(body));
}

// MARK: - Human profiles and mobile credentials

QCoro::Task<std::optional<core_client::HumanProfile>>
AppModel::createHumanProfile(QString name, QString role, QStringList workspaceIDs)
{
    QPointer<AppModel> self(this);
    std::optional<core_client::HumanProfile> created;
    // The body writes to created by reference, and created lives in the outer coroutine's frame.
    // That frame must stay suspended at the run below for as long as the body may write.
    std::function<QCoro::Task<void>()> body = [this, self, &created, name, role,
                                               workspaceIDs]() -> QCoro::Task<void> {
        JSONValue::Object params{{"name", jsonText(name)},
                                 {"role", jsonText(role)},
                                 {"workspaceIds", strings(workspaceIDs)}};
        auto profile = co_await request<core_client::HumanProfile>(CoreMethod::humanProfileCreate,
                                                                   std::move(params));
        // Set as soon as the core has answered, so a failure in any later step does not take the
        // profile from the caller.
        created = profile;
        // Shown at once, before the re-fetch; a plain assignment, not an install.
        if (m_state) {
            // The state is copied and the pointer replaced, so whoever still holds the old pointer
            // keeps an unchanged snapshot. Without a state yet there is nothing to add to, and the
            // fetch below supplies it.
            auto copy = std::make_shared<core_client::CoreState>(*m_state);
            // A fetch that finished after the core made the profile may have brought it in
            // already; removing that id first leaves one entry, not two.
            std::erase_if(copy->humanProfiles,
                          [&](const core_client::HumanProfile& p) { return p.id == profile.id; });
            copy->humanProfiles.push_back(profile);
            m_state = std::move(copy);
            // Counts as the newest fetch sent so far: a background read sent before the create
            // must not take the profile away again before the re-fetch below.
            m_installedFetchNumber = m_lastFetchNumber;
            emit stateChanged();
        }
        showStatus(QStringLiteral("Human profile created successfully."));
        // fetchState hands back a result that can be tested, where refetchState would end the body
        // on failure. That lets a failed refresh become a message while the action itself still
        // succeeds.
        auto fetched = co_await fetchState();
        // The model may be gone after the await. Throwing leaves the body before setErrorMessage
        // or install touches a member.
        if (!self) {
            throw ActionFailure(AppError::cancelled());
        }
        if (!fetched) {
            // The profile exists; the action still succeeds and returns it.
            setErrorMessage(QStringLiteral("The human profile was created, but the latest state "
                                           "could not be refreshed: ") +
                            AppError::core(fetched.error()).displayText());
            co_return;
        }
        install(std::move(*fetched), true);
    };
    // The result of run is not needed: created is empty exactly when no profile came back from the
    // core.
    co_await run(std::move(body));
    co_return created;
}

QCoro::Task<void> AppModel::updateHumanProfile(QString profileID, QString name, QString role,
                                               QStringList workspaceIDs)
{
    // All fields go out on every update, so a caller changing just the role also passes the
    // current name and workspace ids.
    JSONValue::Object params{{"profileId", jsonText(profileID)},
                             {"name", jsonText(name)},
                             {"role", jsonText(role)},
                             {"workspaceIds", strings(workspaceIDs)}};
    co_await simpleAction(CoreMethod::humanProfileUpdate, std::move(params), StatusChange::show,
                          QStringLiteral("Human profile updated."));
}

QCoro::Task<void> AppModel::createHumanCredential(QString profileID, QString name)
{
    std::function<QCoro::Task<void>()> body = [this, profileID, name]() -> QCoro::Task<void> {
        // The key here is "humanProfileId", the counterpart of "accessProfileId" for MCP
        // credentials.
        JSONValue::Object params{{"name", jsonText(name)}, {"humanProfileId", jsonText(profileID)}};
        auto created = co_await request<core_client::HumanCredentialCreationResult>(
            CoreMethod::humanCredentialCreate, std::move(params));
        // Comes before the re-fetch for the same reason as with MCP credentials: if the fetch
        // fails, the token has already been handed over.
        revealToken(QStringLiteral("Mobile credential"), QString::fromStdString(created.token));
        co_await refetchState();
    };
    co_await run(std::move(body));
}

QCoro::Task<void> AppModel::revokeHumanCredential(QString credentialID)
{
    // Mobile credentials have their own revoke method, so an id from this group must not go to
    // revokeAccessCredential, although both use the key "credentialId".
    JSONValue::Object params{{"credentialId", jsonText(credentialID)}};
    co_await simpleAction(CoreMethod::humanCredentialRevoke, std::move(params), StatusChange::show,
                          QStringLiteral("Mobile credential revoked."));
}

// MARK: - Workspaces

QCoro::Task<bool> AppModel::createWorkspace(QString title, std::optional<QString> description,
                                            std::optional<QString> localPath,
                                            std::optional<QString> repositoryURL,
                                            std::optional<QString> repositoryFullName,
                                            std::optional<QString> rootID, QStringList labels,
                                            std::optional<QString> grantToProfileID)
{
    // Optional texts that are blank become nullopt, so a description of two spaces counts as not
    // given. The title and rootID are passed on untrimmed.
    auto params = compact({
        {"title", jsonText(title)},
        {"description", trimmedText(description)},
        {"localPathHint", trimmedText(localPath)},
        {"githubRepoUrl", trimmedText(repositoryURL)},
        {"githubRepoFullName", trimmedText(repositoryFullName)},
        {"rootId", rootID ? std::optional<JSONValue>(jsonText(*rootID)) : std::nullopt},
        {"labels", strings(labels)},
    });
    std::function<QCoro::Task<void>()> body = [this, params = std::move(params),
                                               grantToProfileID]() -> QCoro::Task<void> {
        auto workspace =
            co_await request<core_client::Workspace>(CoreMethod::workspaceCreate, params);
        // The grant needs the new workspace's id, so it follows the create, and it precedes the
        // re-fetch so that the fetched state includes it.
        if (grantToProfileID) {
            JSONValue::Object grant{{"profileId", jsonText(*grantToProfileID)},
                                    {"workspaceId", JSONValue(workspace.id)}};
            co_await request<core_client::AccessProfile>(CoreMethod::profileGrantWorkspace,
                                                         std::move(grant));
        }
        co_await refetchState();
        showStatus(QStringLiteral("Workspace created."));
    };
    // Unlike addRoot, this reports the whole run: if the workspace is created but the grant fails,
    // the result is not a success even though the workspace exists.
    const bool succeeded = co_await run(std::move(body));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::updateWorkspace(QString workspaceID, QString title, QString description,
                                            QString localPath, QString repositoryURL,
                                            QString repositoryFullName,
                                            std::optional<QString> rootID, QStringList labels)
{
    // Nothing here means "leave as it is": a blank text or a missing rootID is sent as null and
    // clears the field. A caller that changes the title alone has to pass the present values of
    // all the others.
    JSONValue::Object params{
        {"workspaceId", jsonText(workspaceID)},
        {"title", jsonText(title)},
        {"description", trimmedTextOrNull(description)},
        {"localPathHint", trimmedTextOrNull(localPath)},
        {"githubRepoUrl", trimmedTextOrNull(repositoryURL)},
        {"githubRepoFullName", trimmedTextOrNull(repositoryFullName)},
        {"rootId", rootID ? jsonText(*rootID) : JSONValue(nullptr)},
        {"labels", strings(labels)},
    };
    const bool succeeded =
        co_await simpleAction(CoreMethod::workspaceUpdate, std::move(params), StatusChange::show,
                              QStringLiteral("Workspace updated."));
    co_return succeeded;
}

QCoro::Task<void> AppModel::removeWorkspace(QString workspaceID)
{
    // Just the id is sent. Grants that name the workspace are not revoked here, and what remains
    // of them shows in the state that simpleAction fetches.
    JSONValue::Object params{{"workspaceId", jsonText(workspaceID)}};
    co_await simpleAction(CoreMethod::workspaceRemove, std::move(params), StatusChange::show,
                          QStringLiteral("Workspace removed."));
}

} // namespace quorvel::app
