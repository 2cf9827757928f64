#pragma once

// What the four service forms (Fastmail, Linear, Gmail, Slack) hold and do, apart from widgets:
// the texts the owner types, the resources switched on, and the rules the forms share.
//
// - Everything is passed as typed: the model's actions trim and leave out blanks, so an empty
//   token, secret or name keeps what the core has stored.
// - Save: the arguments are taken when save() is called; the profile selected in the sidebar is
//   read after the configure action returns. The token empties when no profile is selected, else
//   only when the grant to that profile succeeded.
// - Resources: Fastmail sends no grants while nothing is discovered under the form's connector
//   id (a discovery started just before has emptied the list), else the discovered mailboxes that
//   are switched on, in discovered order. Gmail and Slack always send a list: the selection while
//   something is discovered (sorted, saved ids not rediscovered included), else the typed ids.
// - refreshFromConnector() copies the saved connector into the name, resource and OAuth fields
//   and never touches a secret; setConnector() only moves placeholders and enabled states, so a
//   state install never overwrites what the owner typed.
// - Typed text: a field holds typed text until the form writes it or an action saves what it
//   holds; each save counts only the fields it sends (Save connector: the name, the token and the
//   typed ids when it sends them; Save OAuth settings: the name and the OAuth fields).
// - Secrets (token, client secret) are never read from the connector, logged or shown.
//
// Threads: main thread only. The model outlives the form; an action started by the form finishes
// even when the form goes, and then writes nothing.

#include <initializer_list>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/connectors/ResourceSelection.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::connectors {

enum class ServiceFormKind
{
    fastmail,
    linear,
    gmail,
    slack,
};

class ServiceConnectorForm final : public QObject
{
    Q_OBJECT

public:
    ServiceConnectorForm(AppModel* model, ServiceFormKind kind, core_client::Connector connector,
                         QObject* parent = nullptr);

    ServiceFormKind kind() const { return m_kind; }
    const core_client::Connector& connector() const { return m_connector; }
    // The id every request and the discovered list of this form use.
    QString formConnectorID() const;
    // The card's fixed subtitle.
    QString subtitle() const;

    // A newer saved version of the connector: typed text stays.
    void setConnector(core_client::Connector connector);
    // Name, resources and OAuth settings from the saved connector; secrets stay as typed.
    void refreshFromConnector();

    const QString& displayName() const { return m_texts.displayName; }
    const QString& token() const { return m_texts.token; }
    // Gmail's label ids or Slack's channel ids as typed, comma-separated.
    const QString& resourceIDs() const { return m_texts.resourceIDs; }
    const QString& clientID() const { return m_texts.clientID; }
    const QString& clientSecret() const { return m_texts.clientSecret; }
    const QString& redirectURI() const { return m_texts.redirectURI; }
    const QSet<QString>& selected() const { return m_selected; }
    // A text field holds what the owner typed rather than what the form last wrote into it or
    // an action saved from it.
    bool hasTypedText() const;

    void setDisplayName(const QString& text);
    void setToken(const QString& text);
    void setResourceIDs(const QString& text);
    void setClientID(const QString& text);
    void setClientSecret(const QString& text);
    void setRedirectURI(const QString& text);
    void setSelected(const QSet<QString>& selected);

    // The discovered resources under the form's connector id, in the core's order; empty when
    // nothing is discovered.
    std::vector<SelectableResource> resources() const;
    QString tokenPlaceholder() const;
    QString clientSecretPlaceholder() const;
    bool canClearSecret() const;
    bool canClearOAuthApp() const;

    // One click each: starts the action and returns; what follows runs when the model answers.
    void save();
    void discover();
    void saveOAuthSettings();
    void clearSecret();
    void clearOAuthApp();
    void connectOAuth();

signals:
    // A field was written by the form itself (refresh, an action's result), not by typing.
    void fieldsChanged();
    // The saved connector changed: placeholders and enabled states may have moved.
    void connectorChanged();
    // The discovered list under the form's key changed.
    void resourcesChanged();

private:
    struct Texts
    {
        QString displayName;
        QString token;
        QString resourceIDs;
        QString clientID;
        QString clientSecret;
        QString redirectURI;
        bool operator==(const Texts&) const = default;
    };
    // `fields` of `values` are what the core now holds (or what the form wrote): no longer typed.
    void markWritten(const Texts& values, std::initializer_list<QString Texts::*> fields);

    QPointer<AppModel> m_model;
    ServiceFormKind m_kind;
    core_client::Connector m_connector;
    Texts m_texts;
    QSet<QString> m_selected;
    // Each text as the form last wrote it (the saved connector's, or an action's result) or as
    // an action saved it. Only what an action sent counts as saved by it: text typed while it
    // ran, or a field it does not send, stays typed.
    Texts m_written;
};

} // namespace quorvel::app::connectors
