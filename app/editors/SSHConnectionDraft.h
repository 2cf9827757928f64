#pragma once

// The editable settings of one SSH connection: server, account, host key, login method and
// execution limits. Every field holds text exactly as typed; texts are trimmed and numbers
// parsed only when the draft is validated, compared or turned into a request, so that a draft
// never changes under the owner's cursor. Decimal limits are worked out on their digits, never
// through floating point, so "0.1" seconds is exactly 100 ms in every locale. The credential is
// not part of the draft: it is entered on the connector card once the connection is saved.

#include <cstdint>
#include <optional>

#include <QString>

#include "core_client/JSONValue.h"

namespace quorvel::core_client {
struct Connector;
} // namespace quorvel::core_client

namespace quorvel::app::editors {

struct SSHConnectionDraft
{
    QString name;
    QString host;
    QString port;
    QString user;
    QString fingerprint;
    QString authentication; // "privateKey" or "password"; anything else fails validation
    QString timeoutSeconds;
    QString outputKiB;
    std::optional<QString> displayCategory;
    std::optional<QString> revision; // the saved connector's updatedAt the edit started from

    // The defaults of a new connection when `connector` is null or carries no SSH settings (the
    // category then chosen by the opener), otherwise the connector's saved settings.
    SSHConnectionDraft(const core_client::Connector* connector, const QString& initialCategory);

    // The message of the first rule the draft breaks; nothing when it may be saved.
    std::optional<QString> validationMessage() const;

    // The parameters of "connector.configureSsh".
    core_client::JSONValue::Object parameters(const QString& connectorID) const;

    // True when saving would change what the connector's stored credential belongs to.
    bool changesIdentity(const core_client::Connector& saved) const;

    // Merges freshly read saved settings: fields the owner left as they were in `previous` take
    // the value of `saved`; the owner's edits stay. Category and revision always follow `saved`.
    void reconcile(const SSHConnectionDraft& saved, const SSHConnectionDraft& previous);

    friend bool operator==(const SSHConnectionDraft&, const SSHConnectionDraft&) = default;
};

} // namespace quorvel::app::editors
