/*
 * Builds a dialog that asks the model for a connector's configuration text, shows it, and hands it
 * to the clipboard or a save dialog, and holds the bounded reader for an exported file. The
 * constructor builds the widgets, draws the empty state and starts load(); the actions then change
 * m_json, m_error, m_feedback and the two busy flags, and render() turns these into what is
 * visible and enabled. A change to that state shows only after a render(). Model and file-dialog
 * answers arrive in callbacks, so m_loading and m_exporting keep a second request from starting
 * meanwhile.
 */
#include "app/connectors/ConnectorConfigurationView.h"

#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/FileDialogs.h"
#include "app/ui/JsonTextView.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PageContext.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"

namespace quorvel::app::connectors {

namespace {

// The values are page indices of m_content: the constructor inserts the pages in this order and
// render() selects by them, so the enum and the insertions must change together.
enum ConfigurationPane
{
    emptyPane,
    loadingPane,
    textPane,
};

QString unreadableConfiguration()
{
    return QStringLiteral("The file is not a readable configuration.");
}

} // namespace

foundation::Result<ConnectorConfigurationDocument, QString>
ConnectorConfigurationDocument::read(const QString& path)
{
    const QFileInfo info(path);
    // A missing path fails here, as does a directory, so both get the fixed message; only a failed
    // open() passes on the system's own text.
    if (!info.isFile()) {
        return unreadableConfiguration();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return file.errorString();
    }
    // Asks for one byte more than the limit, 16777217 against 16777216, so a file of exactly the
    // limit passes and a larger one shows itself by the extra byte. Judging the bytes read, not a
    // size asked for earlier, keeps the bound even if the file grows meanwhile.
    const QByteArray bytes = file.read(maximumReadBytes + 1);
    if (bytes.size() > maximumReadBytes) {
        return unreadableConfiguration();
    }
    // Stateless makes a sequence cut off at the end of the bytes an error; a stateful decoder
    // would hold it back for a next call, and hasError() would miss it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return unreadableConfiguration();
    }
    return ConnectorConfigurationDocument{std::move(text)};
}

ConnectorConfigurationView::ConnectorConfigurationView(const ui::PageContext& context,
                                                       QString connectorID, QString name,
                                                       QWidget* parent)
    : QDialog(parent), m_model(context.model), m_platform(context.platform),
      m_fileDialogs(context.fileDialogs), m_connectorID(std::move(connectorID)),
      m_content(new QStackedWidget),
      m_text(new ui::JsonTextView(QStringLiteral("Connector configuration"))),
      m_errorLabel(ui::plainLabel(QString())), m_feedbackLabel(ui::plainLabel(QString())),
      m_copy(new QPushButton(QStringLiteral("Copy"))),
      m_export(new QPushButton(QStringLiteral("Export…"))),
      m_retry(new QPushButton(QStringLiteral("Retry")))
{
    setObjectName(QStringLiteral("connectorConfiguration"));
    setWindowTitle(ui::visibleName(name));
    setMinimumSize(640, 460);
    resize(760, 600);

    auto* title = ui::plainLabel(ui::visibleName(name));
    title->setObjectName(QStringLiteral("configurationTitle"));
    ui::setTextStyle(title, ui::TextStyle::title2, true);
    auto* note = ui::plainLabel(
        QStringLiteral("Saved connector configuration. Keychain credentials are not included."));
    note->setWordWrap(true);
    ui::setTextColor(note, ui::SemanticColor::secondary);

    auto* loading = new QWidget;
    auto* loadingColumn = new QVBoxLayout(loading);
    auto* progress = new QProgressBar;
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(240);
    auto* loadingLabel = ui::plainLabel(QStringLiteral("Loading configuration…"));
    loadingLabel->setObjectName(QStringLiteral("configurationLoading"));
    ui::setTextColor(loadingLabel, ui::SemanticColor::secondary);
    loadingColumn->addStretch();
    loadingColumn->addWidget(progress, 0, Qt::AlignHCenter);
    loadingColumn->addWidget(loadingLabel, 0, Qt::AlignHCenter);
    loadingColumn->addStretch();

    m_text->setObjectName(QStringLiteral("configurationText"));
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_content->insertWidget(emptyPane, new QWidget);
    m_content->insertWidget(loadingPane, loading);
    m_content->insertWidget(textPane, m_text);

    m_errorLabel->setObjectName(QStringLiteral("configurationError"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::setTextColor(m_errorLabel, ui::SemanticColor::red);
    m_feedbackLabel->setObjectName(QStringLiteral("configurationFeedback"));
    ui::setTextColor(m_feedbackLabel, ui::SemanticColor::secondary);

    m_copy->setObjectName(QStringLiteral("copyConfiguration"));
    m_export->setObjectName(QStringLiteral("exportConfiguration"));
    m_retry->setObjectName(QStringLiteral("retryConfiguration"));
    auto* doneButton = new QPushButton(QStringLiteral("Done"));
    doneButton->setObjectName(QStringLiteral("doneConfiguration"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_copy);
    buttons->addWidget(m_export);
    buttons->addWidget(m_retry);
    buttons->addStretch();
    buttons->addWidget(doneButton);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    column->addWidget(title);
    column->addWidget(note);
    column->addWidget(m_content, 1);
    column->addWidget(m_errorLabel);
    column->addWidget(m_feedbackLabel);
    column->addLayout(buttons);

    connect(m_copy, &QPushButton::clicked, this, [this] { copy(); });
    connect(m_export, &QPushButton::clicked, this, [this] { exportConfiguration(); });
    connect(m_retry, &QPushButton::clicked, this, [this] { load(); });
    connect(doneButton, &QPushButton::clicked, this, &QDialog::accept);
    doneButton->setAutoDefault(true);
    doneButton->setDefault(true);

    // load() returns at once when there is no model, so this render() settles the first state:
    // empty page, Copy and Export off, Retry visible.
    render();
    load();
}

ConnectorConfigurationView::~ConnectorConfigurationView()
{
    if (m_loadCancellation) {
        m_loadCancellation->cancel();
    }
}

// The Done button, Escape and the window's close button all reach this override through accept()
// or reject().
void ConnectorConfigurationView::done(int result)
{
    // A load still waiting for the lock gives it back without asking the core.
    if (m_loadCancellation) {
        m_loadCancellation->cancel();
    }
    QDialog::done(result);
}

void ConnectorConfigurationView::load()
{
    if (!m_model || m_loading) {
        return;
    }
    m_loading = true;
    m_error.reset();
    render();
    // A fresh source for each load, so a cancellation belongs to one request. The callback keeps
    // its own copy of the token and judges its result by that, not by what m_loadCancellation
    // holds by then.
    m_loadCancellation = std::make_unique<platform::CancellationSource>();
    const platform::CancellationToken token = m_loadCancellation->token();
    ui::startTask(this, m_model->connectorConfigurationJSON(m_connectorID, token),
                  [this, token](ActionResult<QString> result) {
                      m_loading = false;
                      // Cancellation shows in two ways: the token was cancelled while the answer
                      // was under way, or the model itself reports it. Either way the answer is
                      // dropped, even a successful one, and m_json keeps its value.
                      if (token.isCancelled() || (!result && result.error().isCancellation())) {
                          render();
                          return;
                      }
                      if (result) {
                          m_json = std::move(*result);
                      } else {
                          m_error = result.error().localizedDescription();
                      }
                      render();
                  });
}

void ConnectorConfigurationView::copy()
{
    if (!m_json || !m_platform) {
        return;
    }
    const bool taken = m_platform->copyToClipboard(
        *m_json, platform::PlatformServices::ClipboardContent::plainText);
    m_feedback = taken ? QStringLiteral("Copied.")
                       : QStringLiteral("Copy failed. Select and copy the JSON above.");
    render();
}

void ConnectorConfigurationView::exportConfiguration()
{
    if (!m_json || !m_fileDialogs || m_exporting) {
        return;
    }
    m_exporting = true;
    ui::SaveFileRequest request;
    request.title = QStringLiteral("Export configuration");
    request.suggestedName = QStringLiteral("connector-configuration.json");
    request.nameFilters = {QStringLiteral("JSON files (*.json)")};
    // The text is copied before the dialog opens, and the bytes saved are that copy's UTF-8, not
    // what the text widget holds.
    const ConnectorConfigurationDocument document{*m_json};
    m_fileDialogs->saveFile(this, request, document.bytes(), this, [this](ui::SaveOutcome outcome) {
        m_exporting = false;
        switch (outcome.status) {
        case ui::SaveOutcome::Status::saved:
            m_feedback = QStringLiteral("Exported.");
            break;
        case ui::SaveOutcome::Status::failed:
            m_error = outcome.errorMessage;
            break;
        // Backing out of the dialog is no failure: both messages stay as they were.
        case ui::SaveOutcome::Status::cancelled:
            break;
        }
        render();
    });
}

void ConnectorConfigurationView::render()
{
    if (m_json) {
        // Rendering also follows a copy or an export. Setting the text only when it differs keeps
        // the reader's selection and scroll position, which copying by hand depends on.
        if (m_text->toPlainText() != *m_json) {
            m_text->setJsonText(*m_json);
        }
        m_content->setCurrentIndex(textPane);
    } else {
        m_content->setCurrentIndex(m_loading ? loadingPane : emptyPane);
    }
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
    m_feedbackLabel->setText(m_feedback.value_or(QString()));
    m_feedbackLabel->setVisible(m_feedback.has_value());
    m_copy->setEnabled(m_json.has_value());
    m_export->setEnabled(m_json.has_value());
    // Retry is offered only with nothing to show and no load running; once text has arrived the
    // button stays hidden, since m_json is never cleared.
    m_retry->setVisible(!m_json && !m_loading);
}

} // namespace quorvel::app::connectors
