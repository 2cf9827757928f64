/*
 * Builds a dialog that changes one connector's logo from a picked image or a typed address, or
 * removes it. A choice lives in m_png or m_url, and setting one clears the other; save() sends it
 * to the model with m_expectedLogoID, the saved logo's id as the sheet last knew it. If the save
 * fails, the choice stays and reconcile() is offered, which fetches the saved logo and refreshes
 * that id for the next attempt. File picking, saving and reloading run one at a time under m_busy,
 * and render() redraws the widgets from this state.
 */
#include "app/connectors/ConnectorLogoEditor.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#include "app/connectors/ConnectorLogoImport.h"
#include "app/connectors/ConnectorLogoView.h"
#include "app/model/AppModel.h"
#include "app/model/ConnectorLogo.h"
#include "app/ui/BoundedWait.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/InputHold.h"
#include "app/ui/FileDialogs.h"
#include "app/ui/OutsideText.h"
#include "app/ui/PageContext.h"
#include "app/ui/PlainText.h"
#include "app/ui/Tasks.h"
#include "core_client/records/ConnectorRecords.h"

namespace quorvel::app::connectors {

namespace {

// A read that has not ended by then (a file on a hung mount) is given up: the sheet takes
// input again, and the late result is dropped.
constexpr std::chrono::seconds logoImportWaitLimit{15};

// Takes both arguments by value, so they live in the coroutine's frame while it is suspended.
// Running out of time becomes an ordinary import failure, so the caller has one kind of error to
// handle.
QCoro::Task<LogoImportResult> importLogoOffTheMainThread(QString path,
                                                         std::shared_ptr<platform::Clock> clock)
{
    std::optional<LogoImportResult> result =
        co_await ui::resultWithin(ConnectorLogoImport::pngInBackground(std::move(path)),
                                  std::move(clock), logoImportWaitLimit);
    if (!result) {
        co_return LogoImportFailure{QStringLiteral("The file could not be read in time.")};
    }
    co_return std::move(*result);
}

// Scales in device pixels and then sets the ratio, so the image stays sharp at its logical size.
// With side 64 and ratio 2, a 400 x 200 image becomes 128 x 64 pixels and is drawn as 64 x 32.
QPixmap fittedPixmap(const QImage& image, int side, qreal ratio)
{
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(QSize(side, side) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// Strict standard base64, as the core sends it; nothing for anything else.
std::optional<QByteArray> decodedBase64(const std::string& text)
{
    // Without the abort flag Qt skips characters that are not base64 and returns what remains;
    // with it, one bad character fails the whole text.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return *decoded;
}

} // namespace

// The id of the logo this sheet starts from is copied here, so a later change to the caller's
// record does not reach it; only reconcile() replaces it.
ConnectorLogoEditor::ConnectorLogoEditor(const ui::PageContext& context,
                                         const core_client::Connector& connector, QWidget* parent)
    : QDialog(parent), m_model(context.model), m_fileDialogs(context.fileDialogs),
      m_clock(context.clock), m_connectorID(QString::fromStdString(connector.id)),
      m_expectedLogoID(connector.logoId ? std::optional(QString::fromStdString(*connector.logoId))
                                        : std::nullopt),
      m_body(new QWidget), m_preview(new QStackedWidget), m_chosenImage(new QLabel),
      m_tile(new ConnectorLogoView(context.model, context.platform)), m_urlField(new QLineEdit),
      m_errorLabel(ui::plainLabel(QString())),
      m_reload(new QPushButton(QStringLiteral("Reload saved logo, keeping my selection"))),
      m_savedRow(new QWidget), m_savedImage(new QLabel),
      m_remove(new QPushButton(QStringLiteral("Remove logo"))),
      m_saveButton(new QPushButton(QStringLiteral("Save logo")))
{
    setObjectName(QStringLiteral("connectorLogoEditor"));
    const QString name = ui::visibleName(ui::fromOutsideUtf8(connector.name));
    setWindowTitle(QStringLiteral("Logo for ") + name);
    setFixedWidth(520);

    auto* title = ui::plainLabel(QStringLiteral("Logo for ") + name);
    title->setObjectName(QStringLiteral("logoEditorTitle"));
    ui::setTextStyle(title, ui::TextStyle::title2, true);
    auto* note = ui::plainLabel(QStringLiteral(
        "Import an image once for this connection card. The logo stays available offline."));
    note->setWordWrap(true);
    ui::setTextColor(note, ui::SemanticColor::secondary);

    m_tile->setConnector(&connector);
    m_chosenImage->setObjectName(QStringLiteral("chosenLogo"));
    m_chosenImage->setAlignment(Qt::AlignCenter);
    auto* tileHolder = new QWidget;
    auto* tileLayout = new QVBoxLayout(tileHolder);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(m_tile, 0, Qt::AlignCenter);
    // The tile must be page 0, because render() falls back to that index. The fixed 64 x 64 size
    // below also matches the side that render() passes to fittedPixmap().
    m_preview->addWidget(tileHolder);
    m_preview->addWidget(m_chosenImage);
    m_preview->setFixedSize(64, 64);
    auto* choose = new QPushButton(QStringLiteral("Choose image…"));
    choose->setObjectName(QStringLiteral("chooseLogo"));
    auto* limits = ui::plainLabel(QStringLiteral("PNG or JPEG, up to 2 MiB"));
    ui::setTextStyle(limits, ui::TextStyle::caption);
    ui::setTextColor(limits, ui::SemanticColor::secondary);
    auto* chooseRow = new QHBoxLayout;
    chooseRow->addWidget(m_preview);
    chooseRow->addWidget(choose);
    chooseRow->addWidget(limits);
    chooseRow->addStretch();

    m_urlField->setObjectName(QStringLiteral("logoURL"));
    m_urlField->setPlaceholderText(QStringLiteral("Or paste a direct public HTTPS PNG URL"));
    m_urlField->setAccessibleName(QStringLiteral("Logo address"));

    m_errorLabel->setObjectName(QStringLiteral("logoError"));
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui::setTextColor(m_errorLabel, ui::SemanticColor::red);
    m_reload->setObjectName(QStringLiteral("reloadLogo"));

    m_savedImage->setObjectName(QStringLiteral("savedLogo"));
    m_savedImage->setFixedSize(36, 36);
    auto* savedLayout = new QHBoxLayout(m_savedRow);
    savedLayout->setContentsMargins(0, 0, 0, 0);
    savedLayout->addWidget(ui::plainLabel(QStringLiteral("Current saved logo:")));
    savedLayout->addWidget(m_savedImage);
    savedLayout->addStretch();

    m_remove->setObjectName(QStringLiteral("removeLogo"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelLogo"));
    m_saveButton->setObjectName(QStringLiteral("saveLogo"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_remove);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(m_saveButton);

    // While the logo is saved the sheet takes no input, and says so.
    m_hold = new ui::InputHold(this);
    // The whole content sits in m_body instead of directly on the dialog, so setBusy() can disable
    // it with one call while the dialog itself stays enabled.
    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(title);
    column->addWidget(note);
    column->addLayout(chooseRow);
    column->addWidget(m_urlField);
    column->addWidget(m_errorLabel);
    column->addWidget(m_reload, 0, Qt::AlignLeft);
    column->addWidget(m_savedRow);
    column->addWidget(m_hold->note());
    column->addLayout(buttons);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_body);

    connect(choose, &QPushButton::clicked, this, [this] { chooseImage(); });
    // Typing an address drops the picked image, and the preview goes back to the tile; save()
    // would otherwise prefer the image. Emptying the field leaves m_png alone.
    connect(m_urlField, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_url = text;
        if (!text.isEmpty()) {
            m_png.reset();
        }
        render();
    });
    connect(m_reload, &QPushButton::clicked, this, [this] { reconcile(); });
    connect(m_remove, &QPushButton::clicked, this, [this] { save(LogoChange::remove); });
    // The guard gets its conditions as callbacks, so they can be evaluated against the state at
    // closing time. An address of spaces alone counts as a change here, though it does not enable
    // Save.
    auto* guard = ui::CloseGuard::install(
        this, {.hasChanges = [this] { return m_png.has_value() || !m_url.isEmpty(); },
               .isBusy = [this] { return m_busy; },
               .informativeText = QStringLiteral("The logo you chose is not saved.")});
    connect(cancel, &QPushButton::clicked, guard, &ui::CloseGuard::requestClose);
    connect(m_saveButton, &QPushButton::clicked, this, [this] { save(LogoChange::save); });
    m_saveButton->setAutoDefault(true);
    m_saveButton->setDefault(true);

    render();
}

ConnectorLogoEditor::~ConnectorLogoEditor() = default;

// accept() and reject() both end here, so Escape cannot close the sheet in the middle of an
// operation. Code that closes it must clear m_busy first.
void ConnectorLogoEditor::done(int result)
{
    if (m_busy) {
        return;
    }
    QDialog::done(result);
}

// Does not render. render() turns Save and Remove off by themselves while m_busy is set, and
// enabling m_body does not undo that, so setBusy(false) needs a render() after it unless the sheet
// closes.
void ConnectorLogoEditor::setBusy(bool busy)
{
    m_busy = busy;
    m_body->setEnabled(!busy);
    m_hold->setHeld(busy);
}

void ConnectorLogoEditor::chooseImage()
{
    if (m_busy || !m_fileDialogs) {
        return;
    }
    // Busy spans both the dialog and the read, so no save can start with the choice half made.
    // Each path out of the callbacks must release it: no file picked, import done, import failed.
    setBusy(true);
    ui::OpenFileRequest request;
    request.title = QStringLiteral("Choose a logo");
    request.nameFilters = {QStringLiteral("Images (*.png *.jpg *.jpeg)")};
    m_fileDialogs->openFile(this, request, this, [this](std::optional<QString> path) {
        if (!path) {
            setBusy(false);
            render();
            return;
        }
        QCoro::Task<LogoImportResult> reading = importLogoOffTheMainThread(*path, m_clock);
        ui::startTask(this, std::move(reading), [this](LogoImportResult result) {
            if (result) {
                m_url.clear();
                {
                    // With its signals blocked the field does not run the textChanged handler,
                    // which would render while m_png still holds the earlier image. m_url is
                    // therefore cleared by hand above.
                    const QSignalBlocker quiet(m_urlField);
                    m_urlField->clear();
                }
                m_png = std::move(*result);
                m_error.reset();
            } else {
                m_error = result.error().message;
            }
            setBusy(false);
            render();
        });
    });
}

void ConnectorLogoEditor::save(LogoChange change)
{
    if (m_busy || !m_model) {
        return;
    }
    const bool removing = change == LogoChange::remove;
    const QString url = m_url.trimmed();
    // Works on a copy, which is moved into the call; m_png stays for another attempt after a
    // failure.
    std::optional<QByteArray> png = removing ? std::nullopt : m_png;
    // At most one source goes out: removal sends neither, and a picked image wins over the
    // address. An address of spaces trims to nothing, so without an image the check below ends the
    // save before anything is sent.
    std::optional<QString> address =
        removing || png || url.isEmpty() ? std::nullopt : std::optional(url);
    if (!removing && !png && !address) {
        return;
    }
    setBusy(true);
    render();
    ui::startTask(this,
                  m_model->setConnectorLogo(m_connectorID, m_expectedLogoID, std::move(png),
                                            std::move(address), removing),
                  [this](bool saved) {
                      // Must come before accept(): done() ignores the call while m_busy is set,
                      // and the sheet would stay open.
                      setBusy(false);
                      if (saved) {
                          accept();
                          return;
                      }
                      // The model's own message is preferred; the fixed text covers an empty one
                      // and a model that is gone by now.
                      const QString message = m_model ? m_model->errorMessage() : QString();
                      m_error = message.isEmpty()
                                    ? QStringLiteral("The logo could not be saved. Your selection "
                                                     "is preserved.")
                                    : message;
                      m_needsReconcile = true;
                      render();
                  });
}

void ConnectorLogoEditor::reconcile()
{
    if (m_busy || !m_model) {
        return;
    }
    setBusy(true);
    render();
    core_client::JSONValue::Object params{
        {"connectorId", core_client::JSONValue(m_connectorID.toStdString())}};
    ui::startTask(this,
                  m_model->perform<std::optional<ConnectorLogo>>(
                      core_client::CoreMethod::connectorLogoGet, std::move(params)),
                  [this](ActionResult<std::optional<ConnectorLogo>> result) {
                      setBusy(false);
                      // A failed call and an absent logo are different answers: a failure keeps
                      // the expected id and the Reload button, while a successful answer without a
                      // logo clears the id, so the next save sends none.
                      if (!result) {
                          m_error = result.error().localizedDescription();
                          render();
                          return;
                      }
                      const std::optional<ConnectorLogo>& logo = *result;
                      m_expectedLogoID =
                          logo ? std::optional(QString::fromStdString(logo->id)) : std::nullopt;
                      m_savedPNG = logo ? decodedBase64(logo->pngBase64) : std::nullopt;
                      m_needsReconcile = false;
                      m_error = logo ? QStringLiteral("Saved logo reloaded. Your selection is "
                                                      "preserved; Save logo will replace it.")
                                     : QStringLiteral("No logo is currently saved. Your "
                                                      "selection is preserved.");
                      render();
                  });
}

void ConnectorLogoEditor::render()
{
    // Each keystroke in the address renders the sheet: the images are decoded again only when
    // their bytes changed.
    const qreal ratio = devicePixelRatioF();
    if (m_png != m_renderedPNG) {
        m_renderedPNG = m_png;
        const std::optional<QImage> chosen =
            m_png ? ConnectorLogoImport::decodeChecked(*m_png) : std::nullopt;
        m_chosenShown = chosen.has_value();
        if (chosen) {
            m_chosenImage->setPixmap(fittedPixmap(*chosen, 64, ratio));
        } else {
            m_chosenImage->clear();
        }
    }
    if (m_chosenShown) {
        m_preview->setCurrentWidget(m_chosenImage);
    } else {
        m_preview->setCurrentIndex(0);
    }
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
    m_reload->setVisible(m_needsReconcile);
    if (m_savedPNG != m_renderedSavedPNG) {
        m_renderedSavedPNG = m_savedPNG;
        const std::optional<QImage> saved =
            m_savedPNG ? ConnectorLogoImport::decodeChecked(*m_savedPNG) : std::nullopt;
        m_savedShown = saved.has_value();
        if (saved) {
            m_savedImage->setPixmap(fittedPixmap(*saved, 36, ratio));
        } else {
            m_savedImage->clear();
        }
    }
    m_savedRow->setVisible(m_savedShown);
    // The row above needs an image that decoded, while Remove needs only a known id, so a saved
    // logo that cannot be drawn can still be removed.
    m_remove->setVisible(m_expectedLogoID.has_value());
    m_remove->setEnabled(!m_busy);
    // Trims as save() does, so the button is not offered for an address that save() would turn
    // away.
    m_saveButton->setEnabled(!m_busy && (m_png || !m_url.trimmed().isEmpty()));
}

} // namespace quorvel::app::connectors
