/*
 * Shows one PostgreSQL connector inside a ConnectorBox and sends password saves and removals to
 * the app model. The fixed widgets are built once; afterwards typing, a new connector, a busy
 * change or a finished request changes m_connector, m_draft or m_saving and then calls render(),
 * which copies that state into the widgets. Saving and removing share one pattern: raise m_saving,
 * render, start the model's task, and in its completion lower the flag and render again. The draft
 * remembers which updatedAt its password was typed against, and that revision, not the newest one,
 * goes out with the request.
 */
#include "app/editors/PostgresConnectorView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/connectors/ConnectorBox.h"
#include "app/editors/CredentialCardParts.h"
#include "app/model/AppModel.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Tasks.h"

namespace quorvel::app::editors {

namespace {

QString postgresText(const std::string& text)
{
    return QString::fromStdString(text);
}

QString postgresJoined(const std::vector<std::string>& items)
{
    QStringList texts;
    for (const std::string& item : items) {
        texts.append(postgresText(item));
    }
    return texts.join(QStringLiteral(", "));
}

// The lines of one table scope: the table with its operations, its columns, and its writable
// columns when there are any.
QStringList postgresResourceLines(const core_client::PostgresResource& resource)
{
    // For example, schema "public", table "orders" and operations "select" and "insert" give
    // "public.orders · select, insert". That line has to stay first, because renderResources()
    // draws the front as the heading and the rest as captions.
    QStringList lines{postgresText(resource.schema) + QLatin1Char('.') +
                          postgresText(resource.table) + QStringLiteral(" · ") +
                          postgresJoined(resource.operations),
                      postgresJoined(resource.columns)};
    if (!resource.writableColumns.empty()) {
        lines.append(QStringLiteral("Writable: ") + postgresJoined(resource.writableColumns));
    }
    return lines;
}

} // namespace

// The widgets must exist before the first render(), which writes to them without null checks.
// makeContent() runs while the box's arguments are evaluated, so every label is set by the time
// m_box is assigned.
PostgresConnectorView::PostgresConnectorView(const ui::PageContext& context,
                                             core_client::Connector connector, QWidget* parent)
    : QWidget(parent), m_context(context), m_connector(std::move(connector))
{
    setObjectName(QStringLiteral("postgresConnectorCard"));
    // Quitting asks while a password is typed and not saved.
    ui::CloseGuard::watchEditor(this, [this] { return !m_draft.password.isEmpty(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_box = new connectors::ConnectorBox(m_context, boxValues(), makeContent(),
                                         connectorPolicyEditorMaker(m_context.model));
    layout->addWidget(m_box);
    // The model may be absent. The card then still draws, but save() and remove() return without
    // doing anything.
    if (AppModel* model = m_context.model) {
        connect(model, &AppModel::isBusyChanged, this, [this] { render(); });
    }
    render();
}

PostgresConnectorView::~PostgresConnectorView()
{
    // A confirmation left open would remove the password of a card that is gone.
    if (m_confirmation) {
        // Disconnecting comes before close(), so that closing the dialog cannot call back into a
        // card that is being destroyed.
        QObject::disconnect(m_confirmation, nullptr, this, nullptr);
        m_confirmation->close();
    }
}

// m_connector is replaced first because both boxValues() and render() read it. m_draft is left
// alone, so when updatedAt has moved on under a typed password, the render that follows shows the
// warning and disables saving.
void PostgresConnectorView::setConnector(core_client::Connector connector)
{
    m_connector = std::move(connector);
    m_box->setValues(boxValues());
    render();
}

connectors::ConnectorBoxValues PostgresConnectorView::boxValues() const
{
    connectors::ConnectorBoxValues values;
    values.title = postgresText(m_connector.name);
    values.subtitle = QStringLiteral("PostgreSQL");
    values.connector = m_connector;
    // A failed setup outranks a stored password: with setupStatus "failed" and hasSecret true, the
    // status still reads "Credential update incomplete".
    if (m_connector.setupStatus && *m_connector.setupStatus == "failed") {
        values.status = QStringLiteral("Credential update incomplete");
    } else if (m_connector.hasSecret) {
        values.status = QStringLiteral("Password saved");
    } else {
        values.status = QStringLiteral("Password required");
    }
    values.showsTest = false;
    values.initiallyExpanded = false;
    values.policyRevision = postgresText(m_connector.updatedAt);
    return values;
}

// Builds the widget tree once and leaves the changing labels empty for render() to fill. The
// lambdas read m_connector and the buttons when a signal fires, not when they are connected, so
// they see the latest connector and may name m_save before it is created further down.
QWidget* PostgresConnectorView::makeContent()
{
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("postgresContent"));
    auto* column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_address = ui::plainLabel(QString());
    m_address->setObjectName(QStringLiteral("postgresAddress"));
    m_address->setWordWrap(true);
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(m_address);
    m_role =
        credentialCaption(QString(), ui::SemanticColor::secondary, QStringLiteral("postgresRole"));
    column->addWidget(m_role);
    m_tls =
        credentialCaption(QString(), ui::SemanticColor::secondary, QStringLiteral("postgresTLS"));
    column->addWidget(m_tls);

    m_mode = ui::plainLabel(QString());
    m_mode->setObjectName(QStringLiteral("postgresMode"));
    ui::setTextStyle(m_mode, ui::TextStyle::headline);
    column->addWidget(m_mode);
    m_rawNotice = credentialCaption(
        QStringLiteral("Agents can send SQL directly, including writes and database structure "
                       "changes allowed by this role. Connection grants and any approvals you "
                       "configure still apply."),
        ui::SemanticColor::secondary, QStringLiteral("postgresRawNotice"));
    column->addWidget(m_rawNotice);
    // The scope blocks get a container and layout of their own, so renderResources() can empty
    // that layout without touching the other rows, and render() can hide all scopes at once in raw
    // mode.
    m_resources = new QWidget;
    m_resources->setObjectName(QStringLiteral("postgresResources"));
    m_resourceColumn = new QVBoxLayout(m_resources);
    m_resourceColumn->setContentsMargins(0, 0, 0, 0);
    m_resourceColumn->setSpacing(10);
    column->addWidget(m_resources);

    m_limits = credentialCaption(QString(), ui::SemanticColor::secondary,
                                 QStringLiteral("postgresLimits"));
    column->addWidget(m_limits);

    m_password =
        secretField(QStringLiteral("Database password"), QStringLiteral("postgresPassword"));
    // Only the owner's typing edits the draft; the card writing an emptied draft back is not.
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_draft.edit(text, postgresText(m_connector.updatedAt));
        render();
    });
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        // Return has to pass the same gate as the button, since save() itself checks neither the
        // busy state nor whether the connection changed under the draft.
        if (m_save->isEnabled()) {
            save();
        }
    });
    column->addWidget(m_password);

    m_stale = new QWidget;
    m_stale->setObjectName(QStringLiteral("postgresStale"));
    auto* staleColumn = new QVBoxLayout(m_stale);
    staleColumn->setContentsMargins(0, 0, 0, 0);
    staleColumn->setSpacing(6);
    staleColumn->addWidget(credentialCaption(
        QStringLiteral("This connection changed while you were entering the password. Review the "
                       "displayed server, database and role before saving."),
        ui::SemanticColor::orange, QStringLiteral("postgresWarning")));
    auto* retarget = new QPushButton(QStringLiteral("Use password for displayed connection"));
    m_retarget = retarget;
    retarget->setObjectName(QStringLiteral("postgresRetarget"));
    // Keeps the typed text and binds it to the revision on display now. The render() after it
    // hides the warning and lets the password be saved.
    connect(retarget, &QPushButton::clicked, this, [this] {
        m_draft.retarget(postgresText(m_connector.updatedAt));
        render();
    });
    staleColumn->addWidget(retarget, 0, Qt::AlignLeft);
    column->addWidget(m_stale);

    auto* row = new QHBoxLayout;
    m_save = new QPushButton(QStringLiteral("Save password"));
    m_save->setObjectName(QStringLiteral("postgresSave"));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    row->addWidget(m_save, 0, Qt::AlignVCenter);
    m_remove = new QPushButton(QStringLiteral("Remove password…"));
    m_remove->setObjectName(QStringLiteral("postgresRemove"));
    connect(m_remove, &QPushButton::clicked, this, [this] { confirmRemoval(); });
    row->addWidget(m_remove, 0, Qt::AlignVCenter);
    m_progress = smallProgressIndicator(QStringLiteral("postgresProgress"));
    row->addWidget(m_progress, 0, Qt::AlignVCenter);
    row->addStretch(1);
    column->addLayout(row);

    column->addWidget(credentialCaption(
        QStringLiteral("Use Configuration Mode with your agent to change the server, access mode "
                       "or resource selection. Your database role provides the underlying "
                       "permissions."),
        ui::SemanticColor::secondary, QStringLiteral("postgresFooter")));
    return m_content;
}

// Brings every widget in line with m_connector, m_draft, m_saving and the model's busy flag. It
// may run at any time after construction and as often as needed, because it starts no request and
// changes none of that state.
void PostgresConnectorView::render()
{
    const QString displayed = postgresText(m_connector.updatedAt);
    // The app's lock (taken by every refresh) holds back only the buttons that would start
    // another call; the password field keeps its focus and what is typed into it.
    const bool busy = m_context.model && m_context.model->isBusy();
    const bool actionsEnabled = !m_saving && !busy;

    if (m_connector.postgresql) {
        const core_client::PostgresConnectorConfig& config = *m_connector.postgresql;
        // Ports and row counts are identifiers more than quantities: never grouped.
        m_address->setText(postgresText(config.connection.host) + QLatin1Char(':') +
                           QString::number(config.connection.port) + QStringLiteral(" · ") +
                           postgresText(config.connection.database));
        m_role->setText(QStringLiteral("Database role: ") + postgresText(config.connection.user));
        m_tls->setText(config.connection.tls == "verify-full"
                           ? QStringLiteral("Verified TLS")
                           : QStringLiteral("Unencrypted loopback connection"));
        const bool raw = config.mode == "raw";
        m_mode->setText(raw ? QStringLiteral("Raw SQL — database role permissions")
                            : QStringLiteral("Scoped reads and writes"));
        m_rawNotice->setVisible(raw);
        m_resources->setVisible(!raw);
        renderResources();
        m_limits->setText(QStringLiteral("Up to ") + QString::number(config.limits.rows) +
                          QStringLiteral(" result rows · ") +
                          localizedDecimal(config.limits.timeoutMs, 1000, 1) +
                          QStringLiteral("s timeout"));
    }
    // Without a PostgreSQL configuration the labels above keep their old text, so the whole
    // content is hidden instead.
    m_content->setVisible(m_connector.postgresql.has_value());

    // setText() moves the cursor to the end and clears the undo history, so it runs only when the
    // draft and the field differ, as after a save that emptied the draft. While the owner types,
    // both already match.
    if (m_password->text() != m_draft.password) {
        m_password->setText(m_draft.password);
    }
    m_stale->setVisible(m_draft.targetChanged(displayed));
    m_save->setEnabled(actionsEnabled && m_draft.canSave(displayed));
    m_retarget->setEnabled(actionsEnabled);
    m_remove->setEnabled(actionsEnabled);
    m_remove->setVisible(m_connector.hasSecret);
    m_progress->setVisible(m_saving);
}

// Turns the scopes into lines of text first and rebuilds the widgets only when those lines differ
// from the last drawn ones. Raw mode produces no blocks, so switching to it removes the old ones.
void PostgresConnectorView::renderResources()
{
    QList<QStringList> blocks;
    if (m_connector.postgresql && m_connector.postgresql->mode != "raw") {
        for (const core_client::PostgresResource& resource : m_connector.postgresql->resources) {
            blocks.append(postgresResourceLines(resource));
        }
    }
    // Before the first draw m_drawnResources holds no value, which compares unequal even to an
    // empty list.
    if (m_drawnResources == blocks) {
        return;
    }
    m_drawnResources = blocks;
    // takeAt() hands over the layout item, and deleting that item does not delete the widget it
    // manages, so the widget is deleted first and separately.
    while (QLayoutItem* item = m_resourceColumn->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QStringList& lines : blocks) {
        auto* block = new QWidget;
        block->setObjectName(QStringLiteral("postgresResource"));
        auto* blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 0, 0, 0);
        blockColumn->setSpacing(3);
        QLabel* table = ui::plainLabel(lines.front());
        table->setWordWrap(true);
        blockColumn->addWidget(table);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            blockColumn->addWidget(credentialCaption(lines[i], ui::SemanticColor::secondary));
        }
        m_resourceColumn->addWidget(block);
    }
}

void PostgresConnectorView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The timeout is formatted for the locale, so a locale change needs a redraw. m_box stays null
    // until the content is built, which keeps an event during construction away from labels that
    // do not exist yet.
    if (event->type() == QEvent::LocaleChange && m_box) {
        render();
    }
}

void PostgresConnectorView::save()
{
    // The revision is dereferenced below, so a draft that was never bound to one must stop here.
    if (!m_draft.revision || !m_context.model) {
        return;
    }
    // A copy is kept because the password field stays editable during the request. If "abc" was
    // sent and the field now holds "abcd", the comparison on completion fails and the newer text
    // survives. A failed request keeps the draft too.
    const PostgresPasswordDraft submitted = m_draft;
    m_saving = true;
    render();
    ui::startTask(this,
                  m_context.model->setPostgresPassword(m_connector, submitted.password,
                                                       *submitted.revision, false),
                  [this, submitted](bool succeeded) {
                      if (succeeded && m_draft == submitted) {
                          m_draft = PostgresPasswordDraft();
                      }
                      m_saving = false;
                      render();
                  });
}

void PostgresConnectorView::confirmRemoval()
{
    // Captured before the check for an open dialog, so pressing the button again updates the
    // revision that the dialog will act on. If the connector changes while the dialog waits and
    // nobody presses again, the earlier revision is sent.
    m_removalRevision = postgresText(m_connector.updatedAt);
    if (m_confirmation && m_confirmation->isVisible()) {
        return;
    }
    ui::Confirmation confirmation;
    confirmation.title = QStringLiteral("Remove database password?");
    confirmation.text = confirmation.title;
    confirmation.informativeText =
        QStringLiteral("This connection will stop working until a password is saved again.");
    confirmation.confirmTitle = QStringLiteral("Remove");
    confirmation.destructive = true;
    m_confirmation = ui::confirm(window(), confirmation, this, [this](bool confirmed) {
        if (confirmed) {
            remove();
        }
    });
}

// Runs once the dialog is confirmed. It sends no password and sets the last argument to true,
// where save() passes false. Success empties the draft whatever it holds, unlike save(), which
// compares first.
void PostgresConnectorView::remove()
{
    if (!m_context.model) {
        return;
    }
    m_saving = true;
    render();
    // confirmRemoval() has already set the revision on the way here; the connector's current one
    // is only the fallback for an empty optional.
    const QString expected = m_removalRevision.value_or(postgresText(m_connector.updatedAt));
    ui::startTask(this,
                  m_context.model->setPostgresPassword(m_connector, std::nullopt, expected, true),
                  [this](bool succeeded) {
                      if (succeeded) {
                          m_draft = PostgresPasswordDraft();
                      }
                      m_saving = false;
                      render();
                  });
}

} // namespace quorvel::app::editors
