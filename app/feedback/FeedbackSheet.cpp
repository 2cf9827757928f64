/*
 * Builds a dialog that shows one of two panels: a form for drafting feedback, or a thank-you note
 * once the model reports a submission. Edits go from the controls into the FeedbackModel, and its
 * changed signal comes back through updateFromModel, which brings the widgets in line with the
 * model. The m_updating flag breaks that circle, so a refresh is not mistaken for typing. A timer
 * that runs while the sheet is shown repeats updateButtonRow for the countdown on the send button.
 * Both panels must be built before the first refresh, which touches widgets of each.
 */
#include "app/feedback/FeedbackSheet.h"

#include "app/feedback/FeedbackModel.h"
#include "app/platform/PlatformServices.h"
#include "app/ui/CloseGuard.h"
#include "app/ui/PlainText.h"
#include "app/ui/Sheets.h"
#include "app/ui/Theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvel::feedback {

namespace {

using app::ui::SemanticColor;
using app::ui::TextStyle;

constexpr int sheetWidth = 560;
constexpr int messageEditorHeight = 170;

void setStyleFont(QWidget* widget, TextStyle style, bool bold = false)
{
    // From the application's font, so a label can switch styles back and forth.
    QFont font = app::ui::textStyleFont(style, QApplication::font(widget));
    if (bold) {
        font.setBold(true);
    }
    widget->setFont(font);
}

// Taken from the application's palette each time: the counter and the status line change colour
// over and over, and a colour derived from the widget's own palette would fade further each time.
void setColor(QWidget* widget, SemanticColor color)
{
    // Both roles are set because labels draw with WindowText and text fields with Text. The rest
    // of the widget's palette is kept.
    QPalette palette = widget->palette();
    const QColor value = app::ui::semanticColor(color, QApplication::palette(widget));
    palette.setColor(QPalette::WindowText, value);
    palette.setColor(QPalette::Text, value);
    widget->setPalette(palette);
}

QLabel* wrappedLabel(const QString& text)
{
    QLabel* label = app::ui::plainLabel(text);
    label->setWordWrap(true);
    return label;
}

// The style's spacing between related controls; some styles leave it to their layout spacing.
int verticalSpacing(const QStyle* style)
{
    const int metric = style->pixelMetric(QStyle::PM_LayoutVerticalSpacing);
    return metric >= 0 ? metric
                       : style->layoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType,
                                              Qt::Vertical);
}

QVBoxLayout* group(QVBoxLayout* parent, int spacing)
{
    auto* column = new QVBoxLayout;
    column->setSpacing(spacing);
    parent->addLayout(column);
    return column;
}

} // namespace

// A sheet can be built without a model: the texts that name the app then stay empty, and
// updateFromModel returns at once.
FeedbackSheet::FeedbackSheet(Options options, QWidget* parent)
    : QDialog(parent), m_model(options.model), m_platform(std::move(options.platform))
{
    setWindowTitle(QStringLiteral("Send feedback"));

    m_content = new QWidget;
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    m_form = makeForm();
    m_thanks = makeThanks();
    content->addWidget(m_form);
    content->addWidget(m_thanks);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_content);
    // A fixed width; the height follows what is shown.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const QMargins margins = layout->contentsMargins();
    // The margins come off so that the whole sheet, not its content, is sheetWidth wide: margins
    // of 11 on either side leave 560 - 11 - 11 = 538.
    m_content->setFixedWidth(sheetWidth - margins.left() - margins.right());

    m_tick = new QTimer(this);
    m_tick->setInterval(options.tickInterval);
    connect(m_tick, &QTimer::timeout, this, &FeedbackSheet::updateButtonRow);

    if (m_model) {
        connect(m_model, &FeedbackModel::changed, this, &FeedbackSheet::updateFromModel);
        const FeedbackApp& app = m_model->app();
        m_thanksText->setText(QStringLiteral("Thanks for helping us improve ") + app.name +
                              QStringLiteral("."));
        // This label has no member, so it is found by the object name set in makeForm; the two
        // spellings must match, as the result is dereferenced straight away.
        m_form->findChild<QLabel*>(QStringLiteral("feedbackQuestion"))
            ->setText(QStringLiteral("What could work better in ") + app.name +
                      QStringLiteral("?"));
        // The build speaks of Linux where a Mac would name its system.
        m_disclosure->setText(QStringLiteral("Includes ") + app.name + QLatin1Char(' ') +
                              app.version + QStringLiteral(" (") + app.build +
                              QStringLiteral(") and Linux ") + app.osVersion +
                              QStringLiteral(". No logs or files are attached. Your message and "
                                             "optional email are sent to the Quorvel team."));
    }
    updateFromModel();
}

FeedbackSheet::~FeedbackSheet() = default;

QMessageBox* FeedbackSheet::discardQuestion() const
{
    return m_discardQuestion.data();
}

// Creates the controls in the order they are shown and connects them to the model. Texts that
// depend on the model start empty; the constructor and updateFromModel fill them.
QWidget* FeedbackSheet::makeForm()
{
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("feedbackForm"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    const int groupSpacing = verticalSpacing(style());
    const int itemSpacing = groupSpacing * 2;
    column->setSpacing(itemSpacing);

    QLabel* heading = app::ui::plainLabel(QStringLiteral("Send feedback"));
    setStyleFont(heading, TextStyle::title2, true);
    column->addWidget(heading);
    QLabel* question = wrappedLabel(QString());
    question->setObjectName(QStringLiteral("feedbackQuestion"));
    setColor(question, SemanticColor::secondary);
    column->addWidget(question);

    auto* categoryRow = new QFormLayout;
    categoryRow->setContentsMargins(0, 0, 0, 0);
    m_category = new QComboBox;
    m_category->setAccessibleName(QStringLiteral("Category"));
    // Each entry carries its enum value as item data, which the handler below and updateFromModel
    // use instead of the row number. The list is filled before the handler is connected: adding
    // the first item to an empty box makes it current and emits currentIndexChanged, which would
    // otherwise overwrite the model's category.
    for (const FeedbackCategory category : allFeedbackCategories) {
        m_category->addItem(title(category), static_cast<int>(category));
    }
    categoryRow->addRow(QStringLiteral("C&ategory"), m_category);
    column->addLayout(categoryRow);
    // A row set by updateFromModel emits this signal too, hence the m_updating check. An index of
    // -1 means no selection.
    connect(m_category, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (m_model && !m_updating && index >= 0) {
            m_model->setCategory(
                static_cast<FeedbackCategory>(m_category->itemData(index).toInt()));
        }
    });

    m_securityNotice = app::ui::plainLabel(
        QStringLiteral("Security reports are sent privately to the Quorvel team."));
    m_securityNotice->setWordWrap(true);
    // The lock and the text share a row so they hide together. updateFromModel reaches the row as
    // the label's parentWidget, so the label must stay its direct child.
    auto* notice = new QWidget;
    notice->setObjectName(QStringLiteral("securityNoticeRow"));
    auto* noticeRow = new QHBoxLayout(notice);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    const int symbolSize = QFontMetrics(m_securityNotice->font()).height();
    noticeRow->addWidget(
        app::ui::symbolLabel(QStringLiteral("lock"), symbolSize, SemanticColor::primary));
    noticeRow->addWidget(m_securityNotice, 1);
    column->addWidget(notice);

    QVBoxLayout* messageGroup = group(column, groupSpacing);
    auto* messageLabel = new QLabel(QStringLiteral("&Message"));
    messageGroup->addWidget(messageLabel);
    m_message = new QPlainTextEdit;
    m_message->setAccessibleName(QStringLiteral("Feedback message"));
    m_message->setFixedHeight(messageEditorHeight);
    // Tab moves on to the next control, so the sheet stays usable from the keyboard.
    m_message->setTabChangesFocus(true);
    messageLabel->setBuddy(m_message);
    messageGroup->addWidget(m_message);
    m_counter = app::ui::plainLabel(QString());
    m_counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleFont(m_counter, TextStyle::caption);
    messageGroup->addWidget(m_counter);
    // textChanged also fires when updateFromModel calls setPlainText; m_updating keeps that text
    // from being written back to the model.
    connect(m_message, &QPlainTextEdit::textChanged, this, [this] {
        if (m_model && !m_updating) {
            m_model->setMessage(m_message->toPlainText());
        }
    });

    QVBoxLayout* replyGroup = group(column, groupSpacing);
    auto* replyLabel = new QLabel(QStringLiteral("&Email for a reply (optional)"));
    replyGroup->addWidget(replyLabel);
    m_reply = new QLineEdit;
    m_reply->setPlaceholderText(QStringLiteral("name@example.com"));
    m_reply->setAccessibleName(QStringLiteral("Email for a reply (optional)"));
    replyLabel->setBuddy(m_reply);
    replyGroup->addWidget(m_reply);
    // textEdited fires for typing but not for setText, so no m_updating check is needed.
    connect(m_reply, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_model) {
            m_model->setReplyEmail(text);
        }
    });

    m_disclosure = wrappedLabel(QString());
    setStyleFont(m_disclosure, TextStyle::caption);
    setColor(m_disclosure, SemanticColor::secondary);
    column->addWidget(m_disclosure);

    m_status = wrappedLabel(QString());
    m_status->setObjectName(QStringLiteral("feedbackStatus"));
    column->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    m_copy = new QPushButton(QStringLiteral("&Copy message"));
    m_discard = new QPushButton(QStringLiteral("&Discard\u2026"));
    m_close = new QPushButton(QStringLiteral("Close"));
    m_send = new QPushButton(QStringLiteral("Send feedback"));
    m_send->setObjectName(QStringLiteral("sendFeedbackButton"));
    // Wide enough for every label it shows, so the row does not jump as it counts down.
    m_send->setMinimumWidth(m_send->sizeHint().width());
    // A child of the button but in no layout: it lies over the button's face, where
    // updateButtonRow centres it.
    m_sending = new QProgressBar(m_send);
    m_sending->setRange(0, 0);
    m_sending->setTextVisible(false);
    m_sending->setAccessibleName(QStringLiteral("Sending"));
    m_sending->setFixedSize(m_send->minimumWidth() / 2,
                            style()->pixelMetric(QStyle::PM_SmallIconSize) / 2);
    m_sending->hide();
    buttons->addWidget(m_copy);
    buttons->addWidget(m_discard);
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    buttons->addWidget(m_send);
    column->addLayout(buttons);
    connect(m_copy, &QPushButton::clicked, this, &FeedbackSheet::copyMessage);
    connect(m_discard, &QPushButton::clicked, this, &FeedbackSheet::askToDiscard);
    connect(m_close, &QPushButton::clicked, this, &FeedbackSheet::reject);
    // The draft outlives the sheet (the model keeps it), so closing loses nothing typed; only
    // a message being sent holds the sheet.
    app::ui::CloseGuard::install(this,
                                 {.isBusy = [this] { return m_model && m_model->isSending(); }});
    connect(m_send, &QPushButton::clicked, this, &FeedbackSheet::send);
    return form;
}

QWidget* FeedbackSheet::makeThanks()
{
    auto* thanks = new QWidget;
    thanks->setObjectName(QStringLiteral("feedbackThanks"));
    auto* column = new QVBoxLayout(thanks);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(verticalSpacing(style()) * 2);

    auto* headingRow = new QHBoxLayout;
    QLabel* heading = app::ui::plainLabel(QStringLiteral("Feedback submitted"));
    setStyleFont(heading, TextStyle::title2, true);
    setColor(heading, SemanticColor::green);
    const int symbolSize = QFontMetrics(heading->font()).height();
    headingRow->addWidget(app::ui::symbolLabel(QStringLiteral("checkmark.circle.fill"), symbolSize,
                                               SemanticColor::green));
    headingRow->addWidget(heading, 1);
    column->addLayout(headingRow);
    m_thanksText = wrappedLabel(QString());
    column->addWidget(m_thanksText);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_done = new QPushButton(QStringLiteral("Done"));
    buttons->addWidget(m_done);
    column->addLayout(buttons);
    // Unlike reject, accept has no check for a running submission; the button sits in m_content,
    // which is disabled for that time.
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    return thanks;
}

// Brings the widgets in line with the model's whole state, whatever part of it changed. It may run
// in the middle of the user's typing, so it must not disturb the field being edited.
void FeedbackSheet::updateFromModel()
{
    if (!m_model) {
        return;
    }
    // Restores the earlier value on leaving, so a nested refresh does not clear the flag while the
    // outer one is still at work.
    const QScopedValueRollback<bool> updating(m_updating, true);
    const FeedbackModel& model = *m_model;
    const bool thanking = model.didSubmit();
    m_form->setVisible(!thanking);
    m_thanks->setVisible(thanking);
    (thanking ? m_done : m_send)->setDefault(true);
    // Disables the controls of both panels at once. The dialog itself stays enabled and still
    // receives Escape and close requests, so reject and closeEvent check isSending themselves.
    m_content->setEnabled(!model.isSending());

    m_category->setCurrentIndex(m_category->findData(static_cast<int>(model.category())));
    m_securityNotice->parentWidget()->setVisible(model.category() == FeedbackCategory::security);
    // Written only when the texts differ: setPlainText resets the cursor and the undo history,
    // which would spoil typing if it ran after each keystroke.
    if (m_message->toPlainText() != model.message()) {
        m_message->setPlainText(model.message());
    }
    // The number shown and the comparison below use the model's count, not the editor's. A message
    // of exactly maximumMessageLength keeps the secondary colour; one more turns it red. The limit
    // in the text is a literal, to be changed together with that constant.
    const qsizetype length = model.messageLength();
    m_counter->setText(QString::number(length) + QStringLiteral(" / 4,000"));
    setColor(m_counter, length > FeedbackModel::maximumMessageLength ? SemanticColor::red
                                                                     : SemanticColor::secondary);
    if (m_reply->text() != model.replyEmail()) {
        m_reply->setText(model.replyEmail());
    }

    // One text shows at a time, by rank: no service, then the model's error, then a validation
    // hint. The hint waits for a message, so an untouched form does not open with a complaint. The
    // branches that show the label set its font, colour and flags anew, because it keeps what an
    // earlier refresh gave it.
    const std::optional<QString> validation = model.validationMessage();
    if (!model.isServiceConfigured()) {
        // Offering to send would only end in a failure that says nothing true.
        m_status->setText(
            QStringLiteral("Feedback is not set up in this build, so it cannot be sent."));
        setStyleFont(m_status, TextStyle::body);
        setColor(m_status, SemanticColor::secondary);
        m_status->setTextInteractionFlags(Qt::NoTextInteraction);
        m_status->show();
    } else if (model.errorMessage()) {
        m_status->setText(*model.errorMessage());
        setStyleFont(m_status, TextStyle::body);
        setColor(m_status, SemanticColor::red);
        m_status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        m_status->show();
    } else if (!model.message().isEmpty() && validation) {
        m_status->setText(*validation);
        setStyleFont(m_status, TextStyle::caption);
        setColor(m_status, SemanticColor::secondary);
        m_status->setTextInteractionFlags(Qt::NoTextInteraction);
        m_status->show();
    } else {
        m_status->clear();
        m_status->hide();
    }
    updateButtonRow();
}

// The part of the refresh that depends on time. The timer calls it alone on each tick, which
// leaves the text fields untouched.
void FeedbackSheet::updateButtonRow()
{
    if (!m_model) {
        return;
    }
    const FeedbackModel& model = *m_model;
    const bool drafting = !model.message().isEmpty();
    m_copy->setVisible(drafting);
    m_discard->setVisible(drafting);
    m_send->setVisible(model.isServiceConfigured());
    m_send->setEnabled(model.canSubmit());
    m_sending->setVisible(model.isSending());
    if (model.isSending()) {
        // The button keeps its place through its minimum width while its text is empty. The first
        // refresh after sending puts a label back.
        m_send->setText(QString());
        m_sending->move((m_send->width() - m_sending->width()) / 2,
                        (m_send->height() - m_sending->height()) / 2);
        return;
    }
    // Less than one second means no wait: 12 gives "Wait 12s", 0 gives "Send feedback". Whether
    // the button can be clicked is decided by canSubmit above.
    const std::int64_t remaining = model.remainingSeconds();
    m_send->setText(remaining < 1 ? QStringLiteral("Send feedback")
                                  : QStringLiteral("Wait %1s").arg(remaining));
}

// Asks canSubmit again, since the button's enabled state dates from the last refresh and may be
// out of date.
void FeedbackSheet::send()
{
    if (m_model && m_model->canSubmit()) {
        // The model holds itself while the submission runs; the sheet follows its changes.
        m_model->submit();
    }
}

void FeedbackSheet::copyMessage()
{
    if (m_model && m_platform) {
        m_platform->copyToClipboard(m_model->message(),
                                    app::platform::PlatformServices::ClipboardContent::plainText);
    }
}

// Keeps to one question at a time: m_discardQuestion is set while a box exists and clears itself
// when the box is destroyed.
void FeedbackSheet::askToDiscard()
{
    if (m_discardQuestion) {
        return;
    }
    const app::ui::Confirmation question{
        .title = QStringLiteral("Discard this feedback?"),
        .text = QStringLiteral("Discard this feedback?"),
        .informativeText = QStringLiteral("Your message and email address will be cleared."),
        .confirmTitle = QStringLiteral("Discard"),
        .destructive = true,
    };
    // The draft is cleared only in the callback, after a yes, and before closing, which alone
    // would keep it. The model is checked again because its QPointer may have become null by then.
    m_discardQuestion = app::ui::confirm(this, question, this, [this](bool confirmed) {
        if (!confirmed || !m_model) {
            return;
        }
        m_model->discard();
        reject();
    });
}

// Escape and the Close button both arrive here. While sending, it returns before QDialog::reject,
// so the dialog stays open.
void FeedbackSheet::reject()
{
    if (m_model && m_model->isSending()) {
        return;
    }
    QDialog::reject();
}

// Refreshes at once because the first tick comes a full interval later, and a wait may have run
// down while the sheet was hidden.
void FeedbackSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    updateButtonRow();
    m_tick->start();
    // Tells whether the form is the panel chosen by updateFromModel; with the thank-you note up,
    // the hidden editor is not given the focus.
    if (m_form->isVisibleTo(this)) {
        m_message->setFocus(Qt::OtherFocusReason);
    }
}

void FeedbackSheet::hideEvent(QHideEvent* event)
{
    m_tick->stop();
    QDialog::hideEvent(event);
}

void FeedbackSheet::closeEvent(QCloseEvent* event)
{
    if (m_model && m_model->isSending()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace quorvel::feedback
