// The connector actions of AppModel: the settings and credentials of the service connectors, the
// secrets of SSH and PostgreSQL connections, the OAuth applications and sign-ins, connection
// tests, resource discovery for the pickers, the saved configuration as JSON text, and removal.
//
// Top-level keys are camelCase while the objects nested in these requests are snake_case
// ("account_id", "private_key", "access_key_id"); each key is written exactly as the core reads
// it.

#include "app/model/AppModel.h"

#include "app/model/RequestParameters.h"

#include <utility>

namespace quorvel::app {

using core_client::CoreMethod;
using core_client::JSONValue;

namespace {

// The trimmed text, or nothing when it is absent or blank (the key is then left out).
std::optional<JSONValue> trimmedOptional(const std::optional<QString>& text)
{
    // Absent and blank text end in the same nullopt, so a caller cannot tell the core to empty a
    // field by passing blank text through here. For example, "  abc " yields "abc", while "   "
    // yields nothing.
    if (!text) {
        return std::nullopt;
    }
    auto trimmed = trimmedNonempty(*text);
    if (!trimmed) {
        return std::nullopt;
    }
    return jsonText(*trimmed);
}

// [{"<key>": id}, …] in the given order, duplicates kept.
JSONValue grantObjects(const char* key, const QStringList& ids)
{
    // With key "label_id" and ids A, B, A this builds three objects, the last equal to the first.
    // An empty list gives an empty array rather than no value, so a caller that passes the result
    // to compact still sends the key.
    JSONValue::Array array;
    // The cast is needed because Qt sizes are signed while reserve takes an unsigned count.
    array.reserve(static_cast<std::size_t>(ids.size()));
    for (const auto& id : ids) {
        array.emplace_back(JSONValue::Object{{key, jsonText(id)}});
    }
    return JSONValue(std::move(array));
}

// Returns a finished JSONValue because cancelCustomOAuth hands it straight to the client; the
// actions that go through simpleAction pass a bare Object instead.
JSONValue connectorOnly(const QString& connectorID)
{
    return JSONValue(JSONValue::Object{{"connectorId", jsonText(connectorID)}});
}

// The platform's capitalization: the first letter of every word (a run between white space) in
// upper case, every other letter in lower case.
QString capitalizedWords(const QString& text)
{
    // Lowering the whole text first means the loop only has to touch word starts: "gMAIL inBOX"
    // becomes "gmail inbox" here and "Gmail Inbox" at the end.
    const QString lower = text.toLower();
    QString result;
    result.reserve(lower.size());
    // Starts true so that the very first letter counts as a word start; leading white space keeps
    // it true until a letter arrives.
    bool wordStart = true;
    for (qsizetype i = 0; i < lower.size();) {
        // A character outside the basic plane takes two UTF-16 units. Both are taken together,
        // since upper-casing half a pair would not find the letter; a lone surrogate is passed
        // through as one unit.
        const qsizetype length = lower.at(i).isHighSurrogate() && i + 1 < lower.size() &&
                                         lower.at(i + 1).isLowSurrogate()
                                     ? 2
                                     : 1;
        const QString character = lower.mid(i, length);
        // Only single units are tested for white space, so a surrogate pair always counts as part
        // of a word.
        const bool space = length == 1 && lower.at(i).isSpace();
        // Upper-casing works on a string, not a single unit, because one character can grow: "ß"
        // becomes "SS". The reserved size is therefore only a hint.
        result += wordStart && !space ? character.toUpper() : character;
        // White space alone opens a new word. A hyphen or digit does not, so "a-b c" becomes "A-b
        // C".
        wordStart = space;
        i += length;
    }
    return result;
}

// The core method of a connector kind's built-in connection test, if it has one.
std::optional<CoreMethod> connectionTestMethod(const std::string& manifestID)
{
    // The match is exact and case-sensitive. A connector kind that gains a test needs its own
    // branch here; until then testConnector answers with a status text and sends no request.
    if (manifestID == "fastmail-jmap") {
        return CoreMethod::connectorTestFastmail;
    }
    if (manifestID == "linear-graphql") {
        return CoreMethod::connectorTestLinear;
    }
    if (manifestID == "gmail-rest") {
        return CoreMethod::connectorTestGmail;
    }
    if (manifestID == "slack-web-api") {
        return CoreMethod::connectorTestSlack;
    }
    return std::nullopt;
}

// The three secret actions share their keys; only the method, the secret's key and the status
// texts differ.
JSONValue::Object secretParameters(const core_client::Connector& connector,
                                   const QString& expectedUpdatedAt, const char* secretKey,
                                   std::optional<JSONValue> secret, const char* clearKey,
                                   bool clear)
{
    // The secret may be nullopt, and its key is then left out, but the clear flag is sent in both
    // states. Removing an SSH password thus sends "clearPassword": true with no "password", and
    // saving one sends the password with "clearPassword": false.
    return compact({
        {"connectorId", JSONValue(connector.id)},
        {"expectedUpdatedAt", jsonText(expectedUpdatedAt)},
        {secretKey, std::move(secret)},
        {clearKey, JSONValue(clear)},
    });
}

} // namespace

// MARK: - Service connectors

QCoro::Task<bool>
AppModel::configureFastmail(std::optional<QString> connectorID, std::optional<QString> name,
                            std::optional<QString> token,
                            std::optional<std::vector<core_client::FastmailMailboxGrant>> grants)
{
    // Keeps two cases apart: without grants the "mailboxGrants" key is left out, while an engaged
    // but empty vector sends an empty array. Testing for emptiness instead of engagement would
    // merge them.
    std::optional<JSONValue> mailboxGrants;
    if (grants) {
        JSONValue::Array array;
        array.reserve(grants->size());
        // The order and any duplicates of the given grants are kept. The IDs are already
        // std::string here, so they need no jsonText conversion from QString.
        for (const auto& grant : *grants) {
            array.emplace_back(JSONValue::Object{{"account_id", JSONValue(grant.accountId)},
                                                 {"mailbox_id", JSONValue(grant.mailboxId)}});
        }
        mailboxGrants = JSONValue(std::move(array));
    }
    // A blank name or token drops its key, so a form saved with an empty token field sends no
    // "apiToken" at all rather than an empty one.
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
        {"apiToken", trimmedOptional(token)},
        {"mailboxGrants", std::move(mailboxGrants)},
    });
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorConfigureFastmail, std::move(params),
                              StatusChange::show, QStringLiteral("FastMail connector saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::configureLinear(std::optional<QString> connectorID,
                                            std::optional<QString> name,
                                            std::optional<QString> token)
{
    // Linear takes no grants, so this request holds nothing beyond the connector, its name and its
    // token.
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
        {"apiToken", trimmedOptional(token)},
    });
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorConfigureLinear, std::move(params),
                              StatusChange::show, QStringLiteral("Linear connector saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::configureGmail(std::optional<QString> connectorID,
                                           std::optional<QString> name,
                                           std::optional<QString> token, QStringList labelIDs)
{
    // The token travels as "accessToken" here and for Slack, but as "apiToken" for FastMail and
    // Linear. The label list is not optional, so "labelGrants" is sent every time, as an empty
    // array when no label is chosen.
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
        {"accessToken", trimmedOptional(token)},
        {"labelGrants", grantObjects("label_id", labelIDs)},
    });
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorConfigureGmail, std::move(params),
                              StatusChange::show, QStringLiteral("Gmail connector saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::configureSlack(std::optional<QString> connectorID,
                                           std::optional<QString> name,
                                           std::optional<QString> token, QStringList channelIDs)
{
    // Built like the Gmail request, with "channel_id" objects; an empty channel list is likewise
    // sent as an empty array and not left out.
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
        {"accessToken", trimmedOptional(token)},
        {"channelGrants", grantObjects("channel_id", channelIDs)},
    });
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorConfigureSlack, std::move(params),
                              StatusChange::show, QStringLiteral("Slack connector saved."));
    co_return succeeded;
}

// MARK: - Credentials and secrets

QCoro::Task<bool> AppModel::setDeclarativeConnectorCredential(QString connectorID,
                                                              QString credential)
{
    // The credential is not run through trimmedOptional as the service tokens are, and its key is
    // sent even when the text is empty.
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"credential", jsonText(credential)}};
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorSetDeclarativeCredential, std::move(params),
                              StatusChange::show, QStringLiteral("Connector credential saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::setAWSCredentials(QString connectorID, QString accessKeyID,
                                              QString secretAccessKey, QString sessionToken,
                                              QString expectedUpdatedAt)
{
    // Only the session token is optional: an empty one leaves out "session_token", so a plain key
    // pair sends two entries. The test is for emptiness, not blankness, so a token of spaces would
    // still be sent.
    auto aws = compact({
        {"access_key_id", jsonText(accessKeyID)},
        {"secret_access_key", jsonText(secretAccessKey)},
        {"session_token",
         sessionToken.isEmpty() ? std::nullopt : std::optional<JSONValue>(jsonText(sessionToken))},
    });
    // Uses the same core method as setDeclarativeConnectorCredential, but with a nested "aws"
    // object in place of the "credential" text, and with the expected update time beside it.
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"aws", JSONValue(std::move(aws))},
                             {"expectedUpdatedAt", jsonText(expectedUpdatedAt)}};
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorSetDeclarativeCredential, std::move(params),
                              StatusChange::show, QStringLiteral("AWS credentials saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::clearDeclarativeConnectorCredential(QString connectorID)
{
    // Removal has a core method of its own here, unlike the SSH and PostgreSQL secrets, where one
    // method both saves and clears depending on a flag.
    JSONValue::Object params{{"connectorId", jsonText(connectorID)}};
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorClearDeclarativeCredential, std::move(params),
                              StatusChange::show, QStringLiteral("Connector credential removed."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::setSSHKey(core_client::Connector connector,
                                      std::optional<QString> privateKey, QString passphrase,
                                      QString expectedUpdatedAt, bool clear)
{
    // The passphrase travels only inside the key object: without a private key it is not sent, and
    // with one it is sent even when empty.
    std::optional<JSONValue> key;
    if (privateKey) {
        key = JSONValue(JSONValue::Object{{"private_key", jsonText(*privateKey)},
                                          {"passphrase", jsonText(passphrase)}});
    }
    // The key and the clear flag are passed on independently, and clear also picks the status
    // text. A removal is expressed by no private key together with clear set to true.
    auto params =
        secretParameters(connector, expectedUpdatedAt, "key", std::move(key), "clearKey", clear);
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetSshKey, std::move(params), StatusChange::show,
        clear ? QStringLiteral("SSH key removed.") : QStringLiteral("SSH key saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::setSSHPassword(core_client::Connector connector,
                                           std::optional<QString> password,
                                           QString expectedUpdatedAt, bool clear)
{
    // An absent password leaves "password" out of the request; the clear flag then says whether a
    // removal is meant.
    auto params = secretParameters(connector, expectedUpdatedAt, "password", optionalText(password),
                                   "clearPassword", clear);
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetSshPassword, std::move(params), StatusChange::show,
        clear ? QStringLiteral("SSH password removed.") : QStringLiteral("SSH password saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::setPostgresPassword(core_client::Connector connector,
                                                std::optional<QString> password,
                                                QString expectedUpdatedAt, bool clear)
{
    // The keys equal those of setSSHPassword, so only the core method decides which kind of secret
    // is set.
    auto params = secretParameters(connector, expectedUpdatedAt, "password", optionalText(password),
                                   "clearPassword", clear);
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetPostgresPassword, std::move(params), StatusChange::show,
        clear ? QStringLiteral("Database password removed.")
              : QStringLiteral("Database password saved."));
    co_return succeeded;
}

// MARK: - OAuth applications and sign-in

QCoro::Task<bool> AppModel::setGmailOAuthApp(std::optional<QString> connectorID, QString name,
                                             QString clientID, QString clientSecret,
                                             QString redirectURI)
{
    // The plain QString arguments turn into engaged optionals, so each is dropped only when blank.
    // With a blank secret field the request has no "clientSecret" and says explicitly that the
    // saved one is not to be cleared.
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
        {"clientId", trimmedOptional(clientID)},
        {"clientSecret", trimmedOptional(clientSecret)},
        {"redirectUri", trimmedOptional(redirectURI)},
        {"clearClientSecret", JSONValue(false)},
    });
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetGmailOAuthApp, std::move(params), StatusChange::show,
        QStringLiteral("Gmail OAuth application settings saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::clearGmailOAuthSecret(QString connectorID)
{
    // Sends only the flag. The client ID and redirect URI are left out, which is different from
    // the explicit nulls that clearGmailOAuthApp sends for them.
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"clearClientSecret", JSONValue(true)}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetGmailOAuthApp, std::move(params), StatusChange::show,
        QStringLiteral("Gmail OAuth client secret cleared."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::clearGmailOAuthApp(QString connectorID)
{
    // The nulls must reach the core as values, since a missing key is how the saving action
    // expresses a blank field. The secret has no null of its own and goes by the flag.
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"clientId", JSONValue(nullptr)},
                             {"redirectUri", JSONValue(nullptr)},
                             {"clearClientSecret", JSONValue(true)}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetGmailOAuthApp, std::move(params), StatusChange::show,
        QStringLiteral("Gmail OAuth application settings cleared."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::setSlackOAuthApp(std::optional<QString> connectorID,
                                             std::optional<QString> name,
                                             std::optional<QString> clientID,
                                             std::optional<QString> redirectURI)
{
    // The Slack application has neither a client secret nor a clear flag in this request, so there
    // is no counterpart to clearGmailOAuthSecret.
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
        {"clientId", trimmedOptional(clientID)},
        {"redirectUri", trimmedOptional(redirectURI)},
    });
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetSlackOAuthApp, std::move(params), StatusChange::show,
        QStringLiteral("Slack OAuth application settings saved."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::clearSlackOAuthApp(QString connectorID)
{
    // As for Gmail, explicit nulls stand for removal; leaving the keys out would look the same as
    // saving with blank fields.
    JSONValue::Object params{{"connectorId", jsonText(connectorID)},
                             {"clientId", JSONValue(nullptr)},
                             {"redirectUri", JSONValue(nullptr)}};
    const bool succeeded = co_await simpleAction(
        CoreMethod::connectorSetSlackOAuthApp, std::move(params), StatusChange::show,
        QStringLiteral("Slack OAuth application settings cleared."));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::connectOAuth(QString provider, std::optional<QString> connectorID,
                                         std::optional<QString> name)
{
    // Only the exact lower-case "gmail" selects Gmail, and every other text selects Slack. A third
    // provider needs its own branch here, or its sign-in would start the Slack one.
    const CoreMethod method = provider == QLatin1String("gmail")
                                  ? CoreMethod::connectorConnectGmailOAuth
                                  : CoreMethod::connectorConnectSlackOAuth;
    // The status is derived from the provider key, so "gmail" gives "Gmail connected.".
    QString status = capitalizedWords(provider) + QStringLiteral(" connected.");
    auto params = compact({
        {"connectorId", optionalText(connectorID)},
        {"name", trimmedOptional(name)},
    });
    const bool succeeded =
        co_await simpleAction(method, std::move(params), StatusChange::show, std::move(status));
    co_return succeeded;
}

QCoro::Task<bool> AppModel::connectCustomOAuth(QString connectorID)
{
    JSONValue::Object params{{"connectorId", jsonText(connectorID)}};
    const bool succeeded =
        co_await simpleAction(CoreMethod::connectorConnectDeclarativeOAuth, std::move(params),
                              StatusChange::show, QStringLiteral("Connection signed in."));
    co_return succeeded;
}

QCoro::Task<void> AppModel::cancelCustomOAuth(QString connectorID)
{
    // The model can be destroyed while the call is suspended. The QPointer then turns null,
    // whereas the raw this pointer would dangle, so it is tested before any member is used again.
    QPointer<AppModel> self(this);
    // No lock: the sign-in it cancels holds the lock until the core gives up waiting.
    auto params = connectorOnly(connectorID);
    auto cancelled = co_await m_client->call<JSONValue>(CoreMethod::connectorCancelDeclarativeOAuth,
                                                        std::move(params));
    if (!self) {
        co_return;
    }
    // Because this call bypasses run and simpleAction, its error has to be put on screen here.
    // Success shows nothing.
    if (!cancelled) {
        setErrorMessage(AppError::core(cancelled.error()).localizedDescription());
    }
}

// MARK: - Removal, test, discovery and export

QCoro::Task<void> AppModel::removeConnector(QString connectorID)
{
    JSONValue::Object params{{"connectorId", jsonText(connectorID)}};
    co_await simpleAction(CoreMethod::connectorRemove, std::move(params), StatusChange::show,
                          QStringLiteral("Connector removed."));
}

QCoro::Task<bool> AppModel::actionWithoutRefetch(CoreMethod method, JSONValue::Object params,
                                                 QString status)
{
    // The body may start only after waiting its turn, so it holds its own copies of the method,
    // parameters and status. A coroutine lambda reads captures from the lambda object, which must
    // therefore stay alive until the body finishes; this holds for the body in discover too.
    std::function<QCoro::Task<void>()> body = [this, method, params = std::move(params),
                                               status]() -> QCoro::Task<void> {
        // An exception from the request skips the status line, so the success text appears only
        // after a request that came back normally. The returned JSON is ignored.
        co_await request<JSONValue>(method, params);
        showStatus(status);
    };
    const bool succeeded = co_await run(std::move(body));
    co_return succeeded;
}

QCoro::Task<void> AppModel::testConnector(core_client::Connector connector)
{
    // Looked up by manifest ID, not by connector ID: a connector whose manifest is "slack-web-api"
    // is tested with the Slack method whatever it is called.
    const auto method = connectionTestMethod(connector.manifestId);
    if (!method) {
        showStatus(QStringLiteral("This connector has no built-in connection test."));
        co_return;
    }
    JSONValue::Object params{{"connectorId", JSONValue(connector.id)}};
    co_await actionWithoutRefetch(*method, std::move(params),
                                  QStringLiteral("Connection test succeeded."));
}

template <typename Item>
QCoro::Task<void>
AppModel::discover(CoreMethod method, std::optional<QString> connectorID, QString fixedKey,
                   QHash<QString, std::vector<Item>> AppModel::*cache, void (AppModel::*changed)())
{
    // A connector that has no ID yet gets its list under the fixed key, for example "gmail".
    // Whoever reads the cache has to use the same rule to find the entry.
    const QString key = connectorID ? *connectorID : fixedKey;
    // Emptied before the lock, so the form shows no stale list while the request waits.
    (this->*cache).insert(key, {});
    // The signal is a member pointer, so one template serves all three caches. A successful
    // discovery emits it twice: now for the emptied list and again once the items are stored.
    emit(this->*changed)();
    auto params = compact({{"connectorId", optionalText(connectorID)}});
    std::function<QCoro::Task<void>()> body = [this, method, key, cache, changed,
                                               params = std::move(params)]() -> QCoro::Task<void> {
        // A list from the core replaces the entry, and a null answer removes it. If the request
        // throws, neither happens and the second signal is not sent, so the empty list inserted
        // above stays in place.
        auto items = co_await request<std::optional<std::vector<Item>>>(method, params);
        if (items) {
            (this->*cache).insert(key, std::move(*items));
        } else {
            (this->*cache).remove(key);
        }
        emit(this->*changed)();
    };
    // The success flag is not passed on; callers learn of the result through the cache and its
    // signal.
    co_await run(std::move(body));
}

QCoro::Task<void> AppModel::discoverFastmail(std::optional<QString> connectorID)
{
    // The item type, core method, fallback key, cache and signal belong together. The compiler
    // ties the item type to the cache but not to the method or signal, so a mismatch there would
    // still build.
    co_await discover<core_client::FastmailMailbox>(
        CoreMethod::connectorDiscoverFastmailMailboxes, std::move(connectorID),
        QStringLiteral("fastmail"), &AppModel::m_fastmailMailboxesByConnector,
        &AppModel::fastmailMailboxesByConnectorChanged);
}

QCoro::Task<void> AppModel::discoverGmail(std::optional<QString> connectorID)
{
    // Without a connector ID the labels are stored under "gmail", and the request carries no
    // "connectorId".
    co_await discover<core_client::GmailLabel>(
        CoreMethod::connectorDiscoverGmailLabels, std::move(connectorID), QStringLiteral("gmail"),
        &AppModel::m_gmailLabelsByConnector, &AppModel::gmailLabelsByConnectorChanged);
}

QCoro::Task<void> AppModel::discoverSlack(std::optional<QString> connectorID)
{
    co_await discover<core_client::SlackConversation>(
        CoreMethod::connectorDiscoverSlackConversations, std::move(connectorID),
        QStringLiteral("slack"), &AppModel::m_slackConversationsByConnector,
        &AppModel::slackConversationsByConnectorChanged);
}

QCoro::Task<ActionResult<QString>>
AppModel::connectorConfigurationJSON(QString connectorID, platform::CancellationToken cancellation)
{
    JSONValue::Object params{{"connectorId", jsonText(connectorID)}};
    // Unlike the actions above, this one returns its outcome to the caller instead of showing a
    // status, and the caller's cancellation token goes along with the request.
    auto text = co_await perform<std::string>(CoreMethod::connectorConfigurationJson,
                                              std::move(params), std::move(cancellation));
    // The error is handed back unchanged as the other side of the result; only a successful answer
    // is read, as UTF-8, into a QString.
    if (!text) {
        co_return text.error();
    }
    co_return QString::fromStdString(*text);
}

} // namespace quorvel::app
