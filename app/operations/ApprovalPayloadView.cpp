/*
 * Shows a JSON payload as a tree of fields or as full text, with a button that copies the text.
 * rebuild() is the centre: a new value, a switch of mode and the first show all go through it, and
 * it replaces the content of the box. The text is formatted on a pool thread at most once per
 * value, then comes back to the main thread in jsonArrived(), which fills the text view and
 * finishes a copy that was waiting. m_generation ties each result to the value it was made from.
 */
#include "app/operations/ApprovalPayloadView.h"

#include <algorithm>

#include <QClipboard>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/operations/PayloadTree.h"
#include "app/ui/DisplayHelpers.h"
#include "app/ui/LongTextView.h"
#include "app/ui/PlainText.h"
#include "app/ui/SegmentedPicker.h"
#include "app/ui/Theme.h"
#include "core_client/JSONValue.h"

namespace quorvel::app::operations {

namespace {

// The two heights below include this padding on both sides, so the content itself gets 90 - 24 =
// 66 to 430 - 24 = 406 pixels.
constexpr int payloadPadding = 12;
constexpr int payloadMinimumHeight = 90;
constexpr int payloadMaximumHeight = 430;

QColor payloadFill(const QPalette& palette, qreal opacity)
{
    return ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette), opacity);
}

// The rounded box behind the tree or the JSON.
class PayloadBox final : public QWidget
{
public:
    PayloadBox() = default;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(payloadFill(palette(), 0.4));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// The family comes from the system's fixed font, the size from the caption style, so the text
// matches the captions around it.
QFont payloadMonospacedFont(const QFont& base, bool medium)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, base).pointSizeF());
    if (medium) {
        mono.setWeight(QFont::Medium);
    }
    return mono;
}

// Counts the owner's presses of any viewer's "Copy JSON": a copy that waits for its text goes
// ahead only while no later press came.
int payloadCopyPresses = 0;

} // namespace

ApprovalPayloadView::ApprovalPayloadView(AppModel* model, const QString& title, Value value,
                                         QWidget* parent)
    : QWidget(parent), m_model(model), m_title(title), m_value(std::move(value)),
      m_copy(new QPushButton(QStringLiteral("Copy JSON"))),
      m_picker(
          new ui::SegmentedPicker(title + QStringLiteral(" display"),
                                  {{QStringLiteral("fields"), QStringLiteral("Readable fields")},
                                   {QStringLiteral("json"), QStringLiteral("Full JSON")}})),
      m_copyStatus(ui::plainLabel(QString())),
      m_noPayload(ui::plainLabel(QStringLiteral("No payload"))), m_box(new PayloadBox),
      m_boxLayout(new QVBoxLayout(m_box))
{
    auto* heading = ui::plainLabel(title);
    heading->setObjectName(QStringLiteral("payloadTitle"));
    ui::setTextStyle(heading, ui::TextStyle::headline);
    m_copy->setObjectName(QStringLiteral("copyJSON"));
    m_copy->setAccessibleName(QStringLiteral("Copy ") + title.toLower() + QStringLiteral(" JSON"));
    ui::setTextStyle(m_copy, ui::TextStyle::caption);
    connect(m_copy, &QPushButton::clicked, this, [this] { copy(); });
    m_copyStatus->setObjectName(QStringLiteral("copyStatus"));
    ui::setTextStyle(m_copyStatus, ui::TextStyle::caption);
    ui::setTextColor(m_copyStatus, ui::SemanticColor::secondary);
    m_copyStatus->hide();
    // Whatever reaches the clipboard after the press (from this app or another) is newer than
    // the copy that waits: it must not be overwritten seconds later.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        // m_copying marks this viewer's own write in copyNow(), which must not count as a newer
        // one. The status is cleared without a reason, as the user has already moved on to other
        // content.
        connect(clipboard, &QClipboard::dataChanged, this, [this] {
            if (m_copyWhenReady && !m_copying) {
                cancelPendingCopy(QString());
            }
        });
    }

    m_picker->setObjectName(QStringLiteral("payloadMode"));
    m_picker->setValue(QStringLiteral("fields"));
    m_picker->setPickHandler(
        [this](const QString& picked) { setShowsJSON(picked == QStringLiteral("json")); });

    m_noPayload->setObjectName(QStringLiteral("noPayload"));
    ui::setTextColor(m_noPayload, ui::SemanticColor::secondary);
    m_box->setObjectName(QStringLiteral("payloadArea"));
    m_boxLayout->setContentsMargins(payloadPadding, payloadPadding, payloadPadding, payloadPadding);

    auto* header = new QHBoxLayout;
    header->addWidget(heading);
    header->addStretch(1);
    header->addWidget(m_copyStatus);
    header->addWidget(m_copy);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addLayout(header);
    column->addWidget(m_picker, 0, Qt::AlignLeft);
    column->addWidget(m_noPayload);
    column->addWidget(m_box);
    rebuild();
}

ApprovalPayloadView::~ApprovalPayloadView() = default;

void ApprovalPayloadView::setValue(Value value)
{
    // Equal content under another pointer counts as no change, so the open tree, the formatted
    // text and a waiting copy all survive. Two null values are caught by the first test.
    if (m_value == value || (m_value && value && *m_value == *value)) {
        return;
    }
    m_value = std::move(value);
    // A job still formatting the old value can't be stopped; the new number makes jsonArrived()
    // drop its text. Clearing m_jsonRequested then lets the new value start a job of its own.
    ++m_generation;
    m_jsonRequested = false;
    m_jsonReady = false;
    m_json.clear();
    // The press was for the old payload, so the wait ends here instead of copying different
    // content.
    if (m_copyWhenReady) {
        cancelPendingCopy(QStringLiteral("The payload changed; copy again."));
    } else {
        m_copyStatus->hide();
    }
    rebuild();
}

void ApprovalPayloadView::setShowsJSON(bool showsJSON)
{
    // Set even when the mode stays the same, so that a call from code and a pick by the user both
    // leave the picker in step. The return below keeps an unchanged mode from resetting the tree.
    m_picker->setValue(showsJSON ? QStringLiteral("json") : QStringLiteral("fields"));
    if (showsJSON == m_showsJSON) {
        return;
    }
    m_showsJSON = showsJSON;
    rebuild();
}

void ApprovalPayloadView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Content is first built here, so a viewer that is never shown costs no tree and no
    // formatting. Later shows keep what is there, including the expanded nodes.
    if (!m_shown) {
        m_shown = true;
        rebuild();
    }
}

void ApprovalPayloadView::rebuild()
{
    // The shown area goes whole, so the new one starts at the top and from the initial tree.
    delete m_tree;
    // Both pointers must be null after the delete, since jsonArrived(), fitTreeHeight() and
    // isContentComplete() test them to learn which view exists.
    m_tree = nullptr;
    delete m_jsonView;
    m_jsonView = nullptr;

    // Copying depends on the value alone: it works in either mode, as copy() asks for the text
    // itself.
    m_copy->setEnabled(m_value != nullptr);
    m_noPayload->setVisible(!m_value);
    m_box->setVisible(m_value != nullptr);
    if (!m_value || !m_shown) {
        return;
    }
    if (m_showsJSON) {
        buildJson();
    } else {
        buildTree();
    }
}

void ApprovalPayloadView::buildJson()
{
    m_jsonView = new ui::LongTextView(m_title + QStringLiteral(" JSON"));
    m_jsonView->setObjectName(QStringLiteral("fullJSON"));
    m_jsonView->setFont(payloadMonospacedFont(font(), false));
    // Lets the rounded fill painted by PayloadBox show through behind the text.
    m_jsonView->viewport()->setAutoFillBackground(false);
    m_jsonView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_jsonView->setHeightRange(payloadMinimumHeight - 2 * payloadPadding,
                               payloadMaximumHeight - 2 * payloadPadding);
    m_boxLayout->addWidget(m_jsonView);
    m_jsonView->show();
    if (m_jsonReady) {
        m_jsonView->setLongText(m_json);
    } else {
        requestJson();
    }
}

void ApprovalPayloadView::requestJson()
{
    // buildJson() and copy() both come here, and whichever is second shares the job already
    // running. The flag stays set after the text arrives; only setValue() clears it.
    if (m_jsonRequested || !m_value) {
        return;
    }
    m_jsonRequested = true;
    // The viewer may be destroyed while the job runs. The pointer is tested only in the queued
    // call, on the main thread where widgets are destroyed, so it can't turn null between the test
    // and the use.
    QPointer<ApprovalPayloadView> self(this);
    // The job works from its own copies of the value and generation and never reads the members,
    // which setValue() may change meanwhile.
    QThreadPool::globalInstance()->start([value = m_value, generation = m_generation, self] {
        QString text = ui::formattedJSON(*value);
        // Posted to the application object, because the worker can't tell whether the viewer still
        // exists.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, text = std::move(text)] {
                if (self) {
                    self->jsonArrived(generation, text);
                }
            },
            Qt::QueuedConnection);
    });
}

void ApprovalPayloadView::jsonArrived(int generation, const QString& text)
{
    if (generation != m_generation) {
        return;
    }
    m_json = text;
    m_jsonReady = true;
    // The text can arrive while the tree is showing, for instance after a copy; it is then kept in
    // m_json for a later switch to JSON.
    if (m_jsonView) {
        m_jsonView->setLongText(m_json);
    }
    if (m_copyWhenReady) {
        // If this press took ticket 4 and another viewer's press then made the count 5, the text
        // is kept but not copied. A second press here renews the ticket, so that copy still goes
        // ahead.
        const bool stillWanted = m_copyTicket == payloadCopyPresses;
        cancelPendingCopy(QString());
        if (stillWanted) {
            copyNow();
        }
    }
}

void ApprovalPayloadView::copy()
{
    if (!m_value) {
        return;
    }
    // Counted even when the text is ready, so this press also outdates a copy still waiting in
    // another viewer.
    m_copyTicket = ++payloadCopyPresses;
    if (m_jsonReady) {
        copyNow();
        return;
    }
    // Set before the request. The result comes through the event queue, so it can't arrive before
    // this function has returned.
    m_copyWhenReady = true;
    m_copyStatus->setText(QStringLiteral("Preparing JSON\u2026"));
    m_copyStatus->show();
    requestJson();
}

void ApprovalPayloadView::copyNow()
{
    if (!m_model) {
        return;
    }
    m_copying = true;
    m_model->copyToClipboard(m_json);
    m_copying = false;
}

// Ends the wait but not the job, whose text is still stored when it arrives. An empty reason hides
// the status label.
void ApprovalPayloadView::cancelPendingCopy(const QString& reason)
{
    m_copyWhenReady = false;
    m_copyStatus->setText(reason);
    m_copyStatus->setVisible(!reason.isEmpty());
}

bool ApprovalPayloadView::isContentComplete() const
{
    // With no value, or before the first show, nothing is due to appear, so that counts as
    // complete.
    if (!m_value || !m_shown) {
        return true;
    }
    if (m_showsJSON) {
        return m_jsonReady && m_jsonView && m_jsonView->isComplete();
    }
    return m_tree && m_tree->isComplete();
}

PayloadTreeModel* ApprovalPayloadView::treeModel() const
{
    // Null in JSON mode and before the first show; a pointer from here goes stale at the next
    // rebuild().
    return m_tree ? m_tree->treeModel() : nullptr;
}

void ApprovalPayloadView::buildTree()
{
    m_tree = new PayloadTreeView(new PayloadTreeModel(*m_value));
    m_tree->setAccessibleName(m_title + QStringLiteral(" fields"));
    m_tree->setHeightChangedHandler([this] { fitTreeHeight(); });
    m_boxLayout->addWidget(m_tree);
    // Now rather than on a later turn, as a layout would: its first layout and paint are part
    // of showing the viewer.
    m_tree->show();
    fitTreeHeight();
}

// Runs once when the tree is built and again whenever the tree reports a new height. Content of 30
// pixels gets 66, 200 stays 200, and 900 is held at 406.
void ApprovalPayloadView::fitTreeHeight()
{
    if (!m_tree) {
        return;
    }
    const int most = payloadMaximumHeight - 2 * payloadPadding;
    m_tree->setFixedHeight(
        std::clamp(m_tree->contentHeight(most), payloadMinimumHeight - 2 * payloadPadding, most));
}

} // namespace quorvel::app::operations
