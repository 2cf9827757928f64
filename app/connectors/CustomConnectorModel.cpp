/*
 * Derives what a custom API connector's card says, and keeps the credential draft the owner types
 * until it is saved, discarded or made stale. The functions in `custom` are pure: they read a
 * connector, and where needed a state and a time, and return texts or choices.
 * CustomConnectorModel holds the connector and the draft, passes clicks on to AppModel as tasks,
 * and reports changes through two signals, one for rewritten draft fields and one for everything
 * else. Coroutines finish a save or a removal once AppModel answers, and touch the draft only if
 * it still matches what was there at the click.
 */
#include "app/connectors/CustomConnectorModel.h"

#include <algorithm>
#include <utility>

#include "app/model/AppModel.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/Tasks.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::connectors {

namespace custom {

namespace {

QString customText(const std::string& text)
{
    return QString::fromStdString(text);
}

// Null when either the HTTP block or its auth part is absent, so callers test one pointer. The
// result points into `connector` and must not outlive it.
const core_client::DeclarativeHTTPAuth* declarativeAuth(const core_client::Connector& connector)
{
    if (!connector.declarativeHttp || !connector.declarativeHttp->auth) {
        return nullptr;
    }
    return &*connector.declarativeHttp->auth;
}

} // namespace

// A setup status from the core wins over the secret flags, so `sign_in_needed` reads "sign in
// needed" even when a secret is stored.
QString statusWord(const core_client::Connector& connector)
{
    if (connector.setupStatus) {
        return customText(*connector.setupStatus).replace(QLatin1Char('_'), QLatin1Char(' '));
    }
    if (connector.requiresSecret) {
        return connector.hasSecret ? QStringLiteral("credential saved")
                                   : QStringLiteral("credential required");
    }
    return connector.hasSecret ? QStringLiteral("credential stored") : QStringLiteral("configured");
}

QString debugQuoted(QStringView text)
{
    // Works on UTF-16 units. Surrogates fall through to the default branch and are copied one
    // after the other, so characters outside the basic plane stay whole.
    QString quoted = QStringLiteral("\"");
    for (const QChar character : text) {
        switch (character.unicode()) {
        case u'"':
            quoted += QStringLiteral("\\\"");
            break;
        case u'\'':
            quoted += QStringLiteral("\\'");
            break;
        case u'\\':
            quoted += QStringLiteral("\\\\");
            break;
        case u'\n':
            quoted += QStringLiteral("\\n");
            break;
        case u'\t':
            quoted += QStringLiteral("\\t");
            break;
        case u'\r':
            quoted += QStringLiteral("\\r");
            break;
        case u'\0':
            quoted += QStringLiteral("\\0");
            break;
        default:
            if (character.unicode() < 0x20 || character.unicode() == 0x7f) {
                // Two upper-case digits, as debugging literals write them ("\u{1B}").
                quoted += QStringLiteral("\\u{%1}").arg(
                    QStringLiteral("%1")
                        .arg(character.unicode(), 2, 16, QLatin1Char('0'))
                        .toUpper());
            } else {
                quoted += character;
            }
        }
    }
    quoted += QLatin1Char('"');
    return quoted;
}

// An absent auth block and an unrecognised mode both read as a bearer token, but only the second
// shows a prefix.
QString authenticationDescription(const core_client::Connector& connector)
{
    const core_client::DeclarativeHTTPAuth* auth = declarativeAuth(connector);
    if (!auth) {
        return QStringLiteral("Bearer token");
    }
    // Only an absent value takes the fallback; a present but empty one is shown as it is, so an
    // empty bearer prefix appears as "" and a missing one as "Bearer".
    const auto orText = [](const std::optional<std::string>& value, const QString& fallback) {
        return value ? customText(*value) : fallback;
    };
    if (auth->mode == "header") {
        return QStringLiteral("Custom header: ") +
               orText(auth->headerName, QStringLiteral("unspecified")) +
               QStringLiteral(", prefix: ") + debugQuoted(orText(auth->prefix, QString()));
    }
    if (auth->mode == "none") {
        return QStringLiteral("None");
    }
    if (auth->mode == "oauth2") {
        return QStringLiteral("OAuth \u00b7 authorization code with PKCE and refresh");
    }
    if (auth->mode == "aws_sigv4") {
        return QStringLiteral("AWS Signature V4 \u00b7 service ") +
               orText(auth->service, ui::noValueText) + QStringLiteral(" \u00b7 region ") +
               orText(auth->region, ui::noValueText);
    }
    return QStringLiteral("Bearer token, prefix: ") +
           debugQuoted(orText(auth->prefix, QStringLiteral("Bearer")));
}

QString operationNames(const core_client::Connector& connector)
{
    QStringList names;
    // Follows the order of the allowed list, not of the catalogue. An id the catalogue lacks is
    // still listed, so nothing that is allowed goes unmentioned.
    for (const std::string& id : connector.allowedOperations) {
        const auto found = std::find_if(
            connector.operationCatalog.begin(), connector.operationCatalog.end(),
            [&id](const core_client::ConnectorOperation& operation) { return operation.id == id; });
        names.append(found != connector.operationCatalog.end() ? customText(found->description)
                                                               : customText(id));
    }
    return names.join(QStringLiteral(", "));
}

std::optional<core_client::AccessProfile>
activeCredentialUpdateProfile(const core_client::Connector& connector,
                              const core_client::CoreState* state,
                              std::chrono::system_clock::time_point now)
{
    // Both are checked before the search below dereferences them.
    if (!connector.ownerAccessProfileId || !state) {
        return std::nullopt;
    }
    const auto found = std::find_if(state->accessProfiles.begin(), state->accessProfiles.end(),
                                    [&connector](const core_client::AccessProfile& profile) {
                                        return profile.id == *connector.ownerAccessProfileId;
                                    });
    if (found == state->accessProfiles.end()) {
        return std::nullopt;
    }
    const core_client::ConfigurationMode& mode = found->configurationMode;
    const auto& allowed = mode.allowedOperations;
    // An active mode is not enough: it must also list the connector update operation, as only then
    // can the agent change this connector.
    if (!mode.isActive(now) || std::find(allowed.begin(), allowed.end(),
                                         "configuration.connectors.update") == allowed.end()) {
        return std::nullopt;
    }
    // Returned as a copy, so the caller may keep it after the state has been replaced.
    return *found;
}

QString configurationModeWarning(const core_client::Connector& connector,
                                 const std::optional<core_client::AccessProfile>& profile)
{
    if (!profile || signsWithAWS(connector)) {
        return {};
    }
    const core_client::ConfigurationMode& mode = profile->configurationMode;
    // A manual mode is described without its expiry time; any other mode shows its formatted
    // timestamp.
    const QString expiry = mode.isManual()
                               ? QStringLiteral("until you turn it off")
                               : QStringLiteral("until ") + ui::formattedTimestamp(mode.expiresAt);
    return QStringLiteral("Configuration Mode is active for ") + customText(profile->name) +
           QLatin1Char(' ') + expiry +
           QStringLiteral(". That agent can replace this credential while connector updates "
                          "remain allowed. Changing the API origin or authentication settings "
                          "removes the saved credential.");
}

bool signsWithAWS(const core_client::Connector& connector)
{
    const core_client::DeclarativeHTTPAuth* auth = declarativeAuth(connector);
    return auth && auth->mode == "aws_sigv4";
}

bool usesOAuth(const core_client::Connector& connector)
{
    return connector.auth.type == "oauth2";
}

// Needs both places to agree: `auth.type` says OAuth and the declarative settings name a client
// that authenticates with "none". If the OAuth settings are missing the answer is false, and a
// required secret is still asked for.
bool hasPublicOAuthClient(const core_client::Connector& connector)
{
    const core_client::DeclarativeHTTPAuth* auth = declarativeAuth(connector);
    return usesOAuth(connector) && auth && auth->oauth && auth->oauth->clientAuth == "none";
}

// The order of the tests matters. An AWS connector may also require a secret, so it is taken
// first; a public OAuth client is kept out of `secret` and lands in `none`. The last case is also
// reached with no secret stored at all, where the view hides the whole section.
CredentialInputs credentialInputs(const core_client::Connector& connector)
{
    if (signsWithAWS(connector)) {
        return CredentialInputs::aws;
    }
    if (connector.requiresSecret && !hasPublicOAuthClient(connector)) {
        return CredentialInputs::secret;
    }
    if (usesOAuth(connector)) {
        return CredentialInputs::none;
    }
    return CredentialInputs::unusedCredential;
}

// OAuth is tested first, so a stored client secret does not change that label to "Replace API
// credential".
QString credentialFieldLabel(const core_client::Connector& connector)
{
    if (usesOAuth(connector)) {
        return QStringLiteral("OAuth client secret (if required)");
    }
    return connector.hasSecret ? QStringLiteral("Replace API credential")
                               : QStringLiteral("API credential");
}

// Looks at the connector alone; whether the button can be pressed for the present draft is
// isSaveEnabled()'s question.
bool offersSave(const core_client::Connector& connector)
{
    return connector.requiresSecret && !hasPublicOAuthClient(connector);
}

} // namespace custom

namespace {

// The save's second half: the draft is cleared only when the save succeeded and every field
// still holds what was sent, so characters typed during the request survive.
QCoro::Task<void> finishCredentialSave(QPointer<CustomConnectorModel> card,
                                       QCoro::Task<bool> saving, QString credential,
                                       QString accessKeyID, QString sessionToken)
{
    // The card may be destroyed during this wait. The QPointer then turns null, and the texts
    // compared below were taken by value, so they live as long as the coroutine.
    const bool saved = co_await std::move(saving);
    if (saved && card && card->credential() == credential &&
        card->awsAccessKeyID() == accessKeyID && card->awsSessionToken() == sessionToken) {
        card->clearAWSDraft();
    }
}

// Clears the credential field alone, and only if it still holds the text from the moment of the
// click; something typed while the removal ran is kept.
QCoro::Task<void> finishCredentialRemoval(QPointer<CustomConnectorModel> card,
                                          QCoro::Task<bool> removing, QString credential)
{
    const bool removed = co_await std::move(removing);
    if (removed && card && card->credential() == credential) {
        card->editCredential(QString());
        // editCredential() is the path for typing and does not announce a rewritten field, so the
        // signal is sent here to make the view empty its input.
        emit card->draftChanged();
    }
}

} // namespace

CustomConnectorModel::CustomConnectorModel(AppModel* model, core_client::Connector connector,
                                           Now now, QObject* parent)
    : QObject(parent), m_model(model), m_connector(std::move(connector)), m_now(std::move(now))
{
    // Busy state and core state both feed answers given here, so their changes are passed on as
    // this object's own signal and a view needs to listen to one object. Without a model the texts
    // still work and the actions do nothing.
    if (model) {
        connect(model, &AppModel::isBusyChanged, this, &CustomConnectorModel::stateChanged);
        connect(model, &AppModel::stateChanged, this, &CustomConnectorModel::stateChanged);
    }
}

void CustomConnectorModel::setConnector(core_client::Connector connector)
{
    // The ids are compared before the old connector is overwritten, and the draft is cleared after
    // it, so listeners woken by the clearing already see the new connector.
    const bool otherConnector = connector.id != m_connector.id;
    m_connector = std::move(connector);
    if (otherConnector) {
        clearAWSDraft();
    }
    emit stateChanged();
}

// The first pin stays. If typing begins at revision A and the connector moves to B, further typing
// keeps A, which is how credentialDraftChanged() notices the move. An edit that leaves all three
// fields empty pins nothing.
void CustomConnectorModel::pinRevision()
{
    if (!m_credentialDraftRevision &&
        (!m_credential.isEmpty() || !m_awsAccessKeyID.isEmpty() || !m_awsSessionToken.isEmpty())) {
        m_credentialDraftRevision = m_connector.updatedAt;
        emit stateChanged();
    }
}

void CustomConnectorModel::editCredential(const QString& text)
{
    // Stored first, because pinRevision() looks at the fields to decide whether there is a draft.
    m_credential = text;
    pinRevision();
}

void CustomConnectorModel::editAWSAccessKeyID(const QString& text)
{
    m_awsAccessKeyID = text;
    pinRevision();
}

void CustomConnectorModel::editAWSSessionToken(const QString& text)
{
    m_awsSessionToken = text;
    pinRevision();
}

// Empties the draft for every kind of connector, not just AWS. All fields and the revision are
// reset before the first signal, so no listener sees a half-cleared draft.
void CustomConnectorModel::clearAWSDraft()
{
    m_awsAccessKeyID.clear();
    m_credential.clear();
    m_awsSessionToken.clear();
    m_credentialDraftRevision.reset();
    emit draftChanged();
    emit stateChanged();
}

bool CustomConnectorModel::credentialDraftChanged() const
{
    // Any difference counts, not just a later time; without a pinned revision there is no draft to
    // be stale.
    return m_credentialDraftRevision && *m_credentialDraftRevision != m_connector.updatedAt;
}

// Trimming serves the test only: a credential of blanks cannot be saved, but surrounding blanks of
// a real one are sent as typed. AWS needs the access key id as well, while the session token stays
// optional.
bool CustomConnectorModel::isSaveEnabled() const
{
    if ((m_model && m_model->isBusy()) || m_credential.trimmed().isEmpty() ||
        credentialDraftChanged()) {
        return false;
    }
    return !custom::signsWithAWS(m_connector) || !m_awsAccessKeyID.isEmpty();
}

std::optional<core_client::AccessProfile>
CustomConnectorModel::activeCredentialUpdateProfile() const
{
    const auto now = m_now ? m_now() : std::chrono::system_clock::now();
    return custom::activeCredentialUpdateProfile(
        m_connector, m_model && m_model->state() ? m_model->state().get() : nullptr, now);
}

void CustomConnectorModel::save()
{
    if (!m_model) {
        return;
    }
    const QString connectorID = QString::fromStdString(m_connector.id);
    // The pinned revision wins over the current one: a draft begun at A gives A even if the
    // connector is at B by now.
    const QString expected =
        QString::fromStdString(m_credentialDraftRevision.value_or(m_connector.updatedAt));
    // For AWS, `m_credential` carries the secret access key. This method does not check
    // isSaveEnabled(); the caller does.
    QCoro::Task<bool> saving =
        custom::signsWithAWS(m_connector)
            ? m_model->setAWSCredentials(connectorID, m_awsAccessKeyID, m_credential,
                                         m_awsSessionToken, expected)
            : m_model->setDeclarativeConnectorCredential(connectorID, m_credential);
    ui::startTask(finishCredentialSave(this, std::move(saving), m_credential, m_awsAccessKeyID,
                                       m_awsSessionToken));
}

void CustomConnectorModel::removeCredential()
{
    if (!m_model) {
        return;
    }
    ui::startTask(finishCredentialRemoval(
        this, m_model->clearDeclarativeConnectorCredential(QString::fromStdString(m_connector.id)),
        m_credential));
}

void CustomConnectorModel::signIn()
{
    if (m_model) {
        ui::startTask(m_model->connectCustomOAuth(QString::fromStdString(m_connector.id)));
    }
}

void CustomConnectorModel::cancelSignIn()
{
    if (m_model) {
        ui::startTask(m_model->cancelCustomOAuth(QString::fromStdString(m_connector.id)));
    }
}

} // namespace quorvel::app::connectors

#include "moc_CustomConnectorModel.cpp"
