/*
 * Holds what the owner has entered for one service connector and turns it into configure,
 * discovery and OAuth calls on the app model. m_texts is what the fields hold now and m_written
 * what counts as already stored; a difference between them means typed text. Each save sends a
 * copy of the texts and, once it succeeds, marks just the sent fields as written, so later typing
 * still counts. Setters stay silent, while changes made by the form itself emit fieldsChanged. The
 * service kind decides which fields, resources and calls apply.
 */
#include "app/connectors/ServiceConnectorForm.h"

#include <algorithm>
#include <utility>

#include "app/model/AppModel.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/Tasks.h"

namespace quorvel::app::connectors {

namespace {

QString serviceText(const std::string& text)
{
    return QString::fromStdString(text);
}

// A missing value becomes an empty string, so an absent field and an empty one look the same in
// the form.
QString serviceText(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

// What save() learns from its task. savedNotGranted also covers a model that went away after the
// configure call, and savedAndGranted also covers having no profile selected.
enum class ServiceSave
{
    refused,
    savedNotGranted,
    savedAndGranted,
};

// The save's second half: after a configure action returned true, the grant to the profile
// selected now. Runs to the end even when the form has gone meanwhile.
QCoro::Task<ServiceSave> grantServiceSave(QPointer<AppModel> model, QCoro::Task<bool> configure,
                                          QString connectorID)
{
    // The parameters are taken by value because the coroutine goes on after save() has returned
    // and its locals are gone.
    const bool saved = co_await std::move(configure);
    // The model may have been destroyed during the wait, so the pointer is tested again before
    // use.
    if (!saved || !model) {
        co_return saved ? ServiceSave::savedNotGranted : ServiceSave::refused;
    }
    const QString profileID = model->selectedAccessProfileID();
    if (!profileID.isEmpty()) {
        const bool granted = co_await model->setConnectorGrant(profileID, connectorID, true);
        if (!granted) {
            co_return ServiceSave::savedNotGranted;
        }
    }
    co_return ServiceSave::savedAndGranted;
}

// Signs in first and grants the connector to a profile only after success. The profile is read
// after the sign-in, so a switch made meanwhile decides who gets the grant. The result of the
// grant is not passed on.
QCoro::Task<void> connectServiceOAuth(QPointer<AppModel> model, QString provider,
                                      QString connectorID, QString name)
{
    if (!model) {
        co_return;
    }
    const bool connected = co_await model->connectOAuth(provider, connectorID, name);
    if (!connected || !model) {
        co_return;
    }
    const QString profileID = model->selectedAccessProfileID();
    if (!profileID.isEmpty()) {
        co_await model->setConnectorGrant(profileID, connectorID, true);
    }
}

} // namespace

ServiceConnectorForm::ServiceConnectorForm(AppModel* model, ServiceFormKind kind,
                                           core_client::Connector connector, QObject* parent)
    : QObject(parent), m_model(model), m_kind(kind), m_connector(std::move(connector))
{
    // A form without a model still holds texts and selection; its actions then do nothing.
    if (model) {
        // The model's signals cover its whole map, so a discovery for another connector makes this
        // form report resourcesChanged as well.
        const auto discovered = [this] { emit resourcesChanged(); };
        switch (m_kind) {
        case ServiceFormKind::fastmail:
            connect(model, &AppModel::fastmailMailboxesByConnectorChanged, this, discovered);
            break;
        case ServiceFormKind::gmail:
            connect(model, &AppModel::gmailLabelsByConnectorChanged, this, discovered);
            break;
        case ServiceFormKind::slack:
            connect(model, &AppModel::slackConversationsByConnectorChanged, this, discovered);
            break;
        // Linear has no resources to choose, hence nothing to listen for.
        case ServiceFormKind::linear:
            break;
        }
    }
}

QString ServiceConnectorForm::formConnectorID() const
{
    return serviceText(m_connector.id);
}

QString ServiceConnectorForm::subtitle() const
{
    switch (m_kind) {
    case ServiceFormKind::fastmail:
        return QStringLiteral("JMAP mail access with mailbox-level resource grants");
    case ServiceFormKind::linear:
        return QStringLiteral("GraphQL issue and cycle operations");
    case ServiceFormKind::gmail:
        return QStringLiteral("REST mail access with OAuth and label constraints");
    case ServiceFormKind::slack:
        return QStringLiteral("Web API access with OAuth and conversation constraints");
    }
    return {};
}

// Swaps the record alone. Placeholders and the canClear answers follow it at once, but texts and
// selection stay until refreshFromConnector is called.
void ServiceConnectorForm::setConnector(core_client::Connector connector)
{
    m_connector = std::move(connector);
    emit connectorChanged();
}

// Copies just the named members, so a field that was not part of a save keeps its typed state.
void ServiceConnectorForm::markWritten(const Texts& values,
                                       std::initializer_list<QString Texts::*> fields)
{
    for (QString Texts::*field : fields) {
        m_written.*field = values.*field;
    }
}

// Overwrites the name, the selection and, for Gmail and Slack, the id and OAuth fields with the
// connector's values; unsaved edits there are lost.
void ServiceConnectorForm::refreshFromConnector()
{
    m_texts.displayName = serviceText(m_connector.name);
    const core_client::ConnectorConstraints& constraints = m_connector.constraints;
    QStringList ids;
    switch (m_kind) {
    case ServiceFormKind::fastmail:
        if (constraints.fastmailMailboxes) {
            for (const auto& grant : *constraints.fastmailMailboxes) {
                // Account "u1" and mailbox "m7" give "u1:m7". This has to match what mailbox.id()
                // returns, because resources() offers that id and save() looks it up in the
                // selection.
                ids.append(serviceText(grant.accountId) + QLatin1Char(':') +
                           serviceText(grant.mailboxId));
            }
        }
        break;
    case ServiceFormKind::gmail:
        if (constraints.gmailLabels) {
            for (const auto& grant : *constraints.gmailLabels) {
                ids.append(serviceText(grant.labelId));
            }
        }
        break;
    case ServiceFormKind::slack:
        // The grants' team ids are neither shown nor sent back.
        if (constraints.slackChannels) {
            for (const auto& grant : *constraints.slackChannels) {
                ids.append(serviceText(grant.channelId));
            }
        }
        break;
    case ServiceFormKind::linear:
        break;
    }
    // When the connector has no constraint the list is empty, which also empties the selection.
    if (m_kind != ServiceFormKind::linear) {
        m_selected = QSet<QString>(ids.begin(), ids.end());
    }
    if (m_kind == ServiceFormKind::gmail || m_kind == ServiceFormKind::slack) {
        // The same grants fill both the check list and the text field: ids "A" and "B" become "A,
        // B". save() later uses one or the other.
        m_texts.resourceIDs = ids.join(QStringLiteral(", "));
        const std::optional<core_client::OAuthApp>& app = m_connector.oauthApp;
        m_texts.clientID = app ? serviceText(app->clientId) : QString();
        m_texts.redirectURI = app ? serviceText(app->redirectUri) : QString();
    }
    // The secrets stay as typed, and so does whether they count as typed.
    markWritten(m_texts,
                {&Texts::displayName, &Texts::resourceIDs, &Texts::clientID, &Texts::redirectURI});
    emit fieldsChanged();
}

bool ServiceConnectorForm::hasTypedText() const
{
    // Compares values rather than remembering edits, so text typed and then restored does not
    // count. Both secrets take part; the resource selection does not.
    return m_texts != m_written;
}

// The setters are the owner's edits: they stay quiet, since the field already shows the text.
void ServiceConnectorForm::setDisplayName(const QString& text)
{
    m_texts.displayName = text;
}

void ServiceConnectorForm::setToken(const QString& text)
{
    m_texts.token = text;
}

void ServiceConnectorForm::setResourceIDs(const QString& text)
{
    m_texts.resourceIDs = text;
}

void ServiceConnectorForm::setClientID(const QString& text)
{
    m_texts.clientID = text;
}

void ServiceConnectorForm::setClientSecret(const QString& text)
{
    m_texts.clientSecret = text;
}

void ServiceConnectorForm::setRedirectURI(const QString& text)
{
    m_texts.redirectURI = text;
}

// A changed selection does not show up in hasTypedText, which looks at the texts alone.
void ServiceConnectorForm::setSelected(const QSet<QString>& selected)
{
    m_selected = selected;
}

// Gives an empty list without a model, before any discovery and when a discovery found nothing.
// save() relies on this to decide whether typed ids are sent.
std::vector<SelectableResource> ServiceConnectorForm::resources() const
{
    std::vector<SelectableResource> values;
    if (!m_model) {
        return values;
    }
    const QString key = formConnectorID();
    switch (m_kind) {
    case ServiceFormKind::fastmail: {
        const auto found = m_model->fastmailMailboxesByConnector().constFind(key);
        if (found != m_model->fastmailMailboxesByConnector().constEnd()) {
            for (const core_client::FastmailMailbox& mailbox : *found) {
                // The account's id stands in for a missing name, giving labels such as "Work /
                // Inbox".
                const QString account = mailbox.accountName ? serviceText(*mailbox.accountName)
                                                            : serviceText(mailbox.accountId);
                values.push_back({serviceText(mailbox.id()),
                                  account + QStringLiteral(" / ") + serviceText(mailbox.path)});
            }
        }
        break;
    }
    case ServiceFormKind::gmail: {
        const auto found = m_model->gmailLabelsByConnector().constFind(key);
        if (found != m_model->gmailLabelsByConnector().constEnd()) {
            for (const core_client::GmailLabel& label : *found) {
                values.push_back({serviceText(label.id), serviceText(label.name)});
            }
        }
        break;
    }
    case ServiceFormKind::slack: {
        const auto found = m_model->slackConversationsByConnector().constFind(key);
        if (found != m_model->slackConversationsByConnector().constEnd()) {
            for (const core_client::SlackConversation& conversation : *found) {
                // A conversation without a name is labelled with its id, so its row is not blank.
                values.push_back({serviceText(conversation.id),
                                  conversation.name ? serviceText(*conversation.name)
                                                    : serviceText(conversation.id)});
            }
        }
        break;
    }
    case ServiceFormKind::linear:
        break;
    }
    return values;
}

QString ServiceConnectorForm::tokenPlaceholder() const
{
    // For these two kinds sign-in goes through OAuth, so the token is optional whether or not a
    // secret is stored.
    if (m_kind == ServiceFormKind::gmail || m_kind == ServiceFormKind::slack) {
        return QStringLiteral("Optional development token");
    }
    return m_connector.hasSecret ? QStringLiteral("Replace API token (optional)")
                                 : QStringLiteral("API token");
}

QString ServiceConnectorForm::clientSecretPlaceholder() const
{
    return canClearSecret() ? QStringLiteral("Replace saved secret (optional)")
                            : QStringLiteral("Client secret");
}

bool ServiceConnectorForm::canClearSecret() const
{
    // A connector without any OAuth status counts as having no secret.
    return m_connector.oauthAppStatus && m_connector.oauthAppStatus->clientSecretConfigured;
}

bool ServiceConnectorForm::canClearOAuthApp() const
{
    return m_connector.oauthApp.has_value();
}

void ServiceConnectorForm::save()
{
    if (!m_model) {
        return;
    }
    const QString connectorID = formConnectorID();
    // A snapshot, because the owner can go on typing while the save runs. If "Mail" is sent and
    // the field then becomes "Mail 2", m_written gets "Mail" and the form still counts as edited.
    const Texts sent = m_texts;
    const std::optional<QString> name = sent.displayName;
    const std::optional<QString> token = sent.token;
    // The typed ids go only while nothing is discovered; else the selection goes instead.
    const bool sendsTypedIDs =
        (m_kind == ServiceFormKind::gmail || m_kind == ServiceFormKind::slack) &&
        resources().empty();
    // The lambda runs at once and merely picks the task. It contains no co_await, so its captures
    // by reference are not used after this statement.
    QCoro::Task<bool> configure = [&]() -> QCoro::Task<bool> {
        switch (m_kind) {
        case ServiceFormKind::fastmail: {
            // No value and an empty list are different: without discovered mailboxes the grants
            // stay unset, while discovered mailboxes with none checked send an empty list.
            // Mailboxes m1 and m2 with only m2 checked give one grant, for m2.
            std::optional<std::vector<core_client::FastmailMailboxGrant>> grants;
            const auto found = m_model->fastmailMailboxesByConnector().constFind(connectorID);
            if (found != m_model->fastmailMailboxesByConnector().constEnd() && !found->empty()) {
                grants.emplace();
                for (const core_client::FastmailMailbox& mailbox : *found) {
                    if (m_selected.contains(serviceText(mailbox.id()))) {
                        grants->push_back({mailbox.accountId, mailbox.mailboxId});
                    }
                }
            }
            return m_model->configureFastmail(connectorID, name, token, std::move(grants));
        }
        case ServiceFormKind::linear:
            return m_model->configureLinear(connectorID, name, token);
        case ServiceFormKind::gmail:
        case ServiceFormKind::slack: {
            QStringList ids;
            if (!sendsTypedIDs) {
                // A QSet has no fixed order; sorting makes the same selection go out as the same
                // list.
                ids = QStringList(m_selected.begin(), m_selected.end());
                std::sort(ids.begin(), ids.end());
            } else {
                ids = ui::commaSeparatedValues(sent.resourceIDs);
            }
            return m_kind == ServiceFormKind::gmail
                       ? m_model->configureGmail(connectorID, name, token, ids)
                       : m_model->configureSlack(connectorID, name, token, ids);
        }
        }
        // Every kind has returned above; this keeps the lambda from running off its end.
        return m_model->configureLinear(connectorID, name, token);
    }();
    ui::startTask(this, grantServiceSave(m_model, std::move(configure), connectorID),
                  [this, sent, sendsTypedIDs](ServiceSave outcome) {
                      // Nothing is marked after a refusal, so the entered texts remain and still
                      // count as typed.
                      if (outcome == ServiceSave::refused) {
                          return;
                      }
                      // The connector itself is stored even when the grant failed, so name and
                      // token count as written in both cases.
                      markWritten(sent, {&Texts::displayName, &Texts::token});
                      if (sendsTypedIDs) {
                          markWritten(sent, {&Texts::resourceIDs});
                      }
                      // The token field empties only once the connector is also granted to the
                      // profile selected (or none is selected).
                      if (outcome == ServiceSave::savedAndGranted) {
                          // Cleared in both copies, otherwise the emptied field would itself look
                          // like an edit.
                          m_texts.token.clear();
                          m_written.token.clear();
                          emit fieldsChanged();
                      }
                  });
}

// Starts the search and does not wait for it. The results reach the form through the model's
// change signal connected in the constructor.
void ServiceConnectorForm::discover()
{
    if (!m_model) {
        return;
    }
    switch (m_kind) {
    case ServiceFormKind::fastmail:
        ui::startTask(m_model->discoverFastmail(formConnectorID()));
        break;
    case ServiceFormKind::gmail:
        ui::startTask(m_model->discoverGmail(formConnectorID()));
        break;
    case ServiceFormKind::slack:
        ui::startTask(m_model->discoverSlack(formConnectorID()));
        break;
    case ServiceFormKind::linear:
        break;
    }
}

void ServiceConnectorForm::saveOAuthSettings()
{
    if (!m_model) {
        return;
    }
    const Texts sent = m_texts;
    // Captures the snapshot by value, since it runs after this method has returned.
    const auto saved = [this, sent](bool succeeded) {
        if (!succeeded) {
            return;
        }
        markWritten(sent, {&Texts::displayName, &Texts::clientID, &Texts::redirectURI});
        // Only the Gmail call sends a client secret. The Slack branch leaves that field as it is.
        if (m_kind == ServiceFormKind::gmail) {
            // The saved secret is never shown again.
            m_texts.clientSecret.clear();
            m_written.clientSecret.clear();
            emit fieldsChanged();
        }
    };
    if (m_kind == ServiceFormKind::gmail) {
        ui::startTask(this,
                      m_model->setGmailOAuthApp(formConnectorID(), sent.displayName, sent.clientID,
                                                sent.clientSecret, sent.redirectURI),
                      saved);
    } else if (m_kind == ServiceFormKind::slack) {
        ui::startTask(this,
                      m_model->setSlackOAuthApp(formConnectorID(), sent.displayName, sent.clientID,
                                                sent.redirectURI),
                      saved);
    }
}

void ServiceConnectorForm::clearSecret()
{
    // Removes the stored secret and leaves the form's texts alone, so a replacement already typed
    // stays in the field.
    if (m_model && m_kind == ServiceFormKind::gmail) {
        ui::startTask(m_model->clearGmailOAuthSecret(formConnectorID()));
    }
}

void ServiceConnectorForm::clearOAuthApp()
{
    if (!m_model) {
        return;
    }
    if (m_kind == ServiceFormKind::gmail) {
        ui::startTask(this, m_model->clearGmailOAuthApp(formConnectorID()), [this](bool cleared) {
            // The fields are emptied only after the removal succeeded; on failure they keep what
            // they show. Marking them as written keeps the empty fields from counting as edits.
            if (cleared) {
                m_texts.clientID.clear();
                m_texts.clientSecret.clear();
                m_texts.redirectURI.clear();
                markWritten(m_texts, {&Texts::clientID, &Texts::clientSecret, &Texts::redirectURI});
                emit fieldsChanged();
            }
        });
    } else if (m_kind == ServiceFormKind::slack) {
        ui::startTask(this, m_model->clearSlackOAuthApp(formConnectorID()), [this](bool cleared) {
            if (cleared) {
                // The client secret is not touched here, as the Slack settings are saved without
                // one.
                m_texts.clientID.clear();
                m_texts.redirectURI.clear();
                markWritten(m_texts, {&Texts::clientID, &Texts::redirectURI});
                emit fieldsChanged();
            }
        });
    }
}

void ServiceConnectorForm::connectOAuth()
{
    if (m_kind != ServiceFormKind::gmail && m_kind != ServiceFormKind::slack) {
        return;
    }
    // Needs no test of the model, because the coroutine makes its own before the first call. The
    // name goes as it stands in the field, saved or not.
    ui::startTask(connectServiceOAuth(m_model,
                                      m_kind == ServiceFormKind::gmail ? QStringLiteral("gmail")
                                                                       : QStringLiteral("slack"),
                                      formConnectorID(), m_texts.displayName));
}

} // namespace quorvel::app::connectors

#include "moc_ServiceConnectorForm.cpp"
