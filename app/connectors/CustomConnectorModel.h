#pragma once

// The card of a custom API connector apart from widgets: the texts it derives from the
// connector, and the credential draft the owner types.
//
// Two mode words are kept apart: the connector's `auth.type` decides the OAuth handling ("oauth2":
// the client-secret label, a public client needing no secret), while `declarativeHttp.auth.mode`
// decides the AWS handling ("aws_sigv4") and the authentication description.
//
// The draft (credential, AWS access key id, AWS session token) is never filled from the
// connector. The first owner edit that leaves a field non-empty pins the connector's `updatedAt`
// as the draft's revision; only clearAWSDraft() drops it (also run when the connector's id
// changes). When the connector moves on past that revision the draft is stale: Save is disabled
// until the owner discards it. A save sends the draft as typed and clears it afterwards only when
// all three fields still hold what was sent.
//
// Threads: main thread only. The model outlives this object; actions started here finish even
// when it goes, and then write nothing.

#include <chrono>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringView>

#include "core_client/records/AccessRecords.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::core_client {
struct CoreState;
} // namespace quorvel::core_client

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::connectors {

// Pure functions of the connector (and the state), tested on their own.
namespace custom {

// "credential required", "configured", ...: the setup status with blanks for "_" when the core
// gives one, else from the secret flags.
QString statusWord(const core_client::Connector& connector);
// The text as a debugging literal: in double quotes, with \" \' \\ \n \t \r \0 escaped, other
// ASCII control characters as \u{..}, everything else unchanged.
QString debugQuoted(QStringView text);
QString authenticationDescription(const core_client::Connector& connector);
// The description of each allowed operation (its id when the catalogue has none), joined by
// ", ". With a repeated catalogue id the first entry's description is used.
QString operationNames(const core_client::Connector& connector);
// The owning agent profile, while its Configuration Mode is active at `now` and allows
// "configuration.connectors.update"; else nothing. `state` may be null.
std::optional<core_client::AccessProfile>
activeCredentialUpdateProfile(const core_client::Connector& connector,
                              const core_client::CoreState* state,
                              std::chrono::system_clock::time_point now);
// The warning about that profile, or an empty text when there is none or the connector signs
// with AWS keys.
QString configurationModeWarning(const core_client::Connector& connector,
                                 const std::optional<core_client::AccessProfile>& profile);

bool signsWithAWS(const core_client::Connector& connector);
bool usesOAuth(const core_client::Connector& connector);
// An OAuth connector whose client authenticates with nothing: it has no secret to enter.
bool hasPublicOAuthClient(const core_client::Connector& connector);

enum class CredentialInputs
{
    aws,              // access key id, secret access key, session token
    secret,           // one secret field
    none,             // OAuth without a secret to enter
    unusedCredential, // a stored secret the configuration does not use
};
CredentialInputs credentialInputs(const core_client::Connector& connector);
// The single secret field's label.
QString credentialFieldLabel(const core_client::Connector& connector);
// Whether the save button is offered at all.
bool offersSave(const core_client::Connector& connector);

} // namespace custom

class CustomConnectorModel final : public QObject
{
    Q_OBJECT

public:
    using Now = std::function<std::chrono::system_clock::time_point()>;

    // `now` reads the wall clock for the Configuration Mode warning; the system clock when empty.
    CustomConnectorModel(AppModel* model, core_client::Connector connector, Now now = {},
                         QObject* parent = nullptr);

    const core_client::Connector& connector() const { return m_connector; }
    // A newer version, or another connector (its id differs: the draft goes).
    void setConnector(core_client::Connector connector);

    const QString& credential() const { return m_credential; }
    const QString& awsAccessKeyID() const { return m_awsAccessKeyID; }
    const QString& awsSessionToken() const { return m_awsSessionToken; }
    const std::optional<std::string>& credentialDraftRevision() const
    {
        return m_credentialDraftRevision;
    }

    // The owner's edits.
    void editCredential(const QString& text);
    void editAWSAccessKeyID(const QString& text);
    void editAWSSessionToken(const QString& text);
    void clearAWSDraft();

    bool credentialDraftChanged() const;
    bool isSaveEnabled() const;
    std::optional<core_client::AccessProfile> activeCredentialUpdateProfile() const;

    // One click each; what follows runs when the model answers.
    void save();
    // After the owner confirmed the removal.
    void removeCredential();
    void signIn();
    void cancelSignIn();

signals:
    // The draft was written by this object (cleared, or a new connector), not by typing.
    void draftChanged();
    // The revision or the connector moved: the stale notice and the save button may follow.
    void stateChanged();

private:
    void pinRevision();

    QPointer<AppModel> m_model;
    core_client::Connector m_connector;
    Now m_now;
    QString m_credential;
    QString m_awsAccessKeyID;
    QString m_awsSessionToken;
    std::optional<std::string> m_credentialDraftRevision;
};

} // namespace quorvel::app::connectors
