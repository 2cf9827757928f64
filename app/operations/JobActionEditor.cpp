/*
 * Builds the form's widgets once in the constructor and passes what the owner does to three
 * optional handlers: a text change, a cancel click and a submit click. The key filter turns
 * Ctrl+Return into a click on the confirm button, so key and mouse reach the submit handler by one
 * path. setAction() swaps only the wording, while setText() replaces the text with signals
 * blocked, so the caller does not hear its own text back as an edit. Both routes by which the text
 * changes end in fitText(), which sets the field's height.
 */
#include "app/operations/JobActionEditor.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/ui/CloseGuard.h"
#include "app/ui/PlainText.h"
#include "app/ui/Theme.h"

namespace quorvel::app::operations {

JobActionEditor::JobActionEditor(Handlers handlers, QWidget* parent)
    : QWidget(parent), m_handlers(std::move(handlers)), m_title(ui::plainLabel(QString())),
      m_text(new QPlainTextEdit), m_cancel(new QPushButton(QStringLiteral("Cancel"))),
      m_confirm(new QPushButton)
{
    setObjectName(QStringLiteral("jobActionEditor"));
    // Quitting asks while a note or a reason is written and not confirmed.
    ui::CloseGuard::watchEditor(this, [this] { return !m_text->toPlainText().isEmpty(); });
    m_title->setObjectName(QStringLiteral("jobActionTitle"));
    ui::setTextStyle(m_title, ui::TextStyle::headline);
    m_text->setObjectName(QStringLiteral("jobActionText"));
    // Tab moves on to the buttons instead of putting a tab character into the note.
    m_text->setTabChangesFocus(true);
    m_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_text->installEventFilter(this);
    m_cancel->setObjectName(QStringLiteral("jobActionCancel"));
    m_confirm->setObjectName(QStringLiteral("jobActionConfirm"));
    m_confirm->setToolTip(ui::plainToolTip(QStringLiteral("Ctrl+Return")));

    // A handler may be left empty, so each is tested before its call: calling an empty
    // std::function throws.
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] {
        fitText();
        if (m_handlers.textEdited) {
            m_handlers.textEdited(m_text->toPlainText());
        }
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_handlers.cancel) {
            m_handlers.cancel();
        }
    });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        if (m_handlers.submit) {
            m_handlers.submit();
        }
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    column->addWidget(m_title);
    column->addWidget(m_text);
    column->addLayout(buttons);
    // The confirm button was made without a label and no textChanged has fired yet, so these two
    // calls give the empty form its wording and its first height.
    setAction(JobAction::complete);
    fitText();
}

// Touches the wording only; text already typed stays, and clearing it for a new action is the
// caller's part.
void JobActionEditor::setAction(JobAction action)
{
    m_action = action;
    const bool complete = action == JobAction::complete;
    m_title->setText(complete ? QStringLiteral("Complete Job") : QStringLiteral("Fail Job"));
    const QString placeholder = complete ? QStringLiteral("Optional completion note")
                                         : QStringLiteral("Optional failure reason");
    m_text->setPlaceholderText(placeholder);
    m_text->setAccessibleName(placeholder);
    m_confirm->setText(complete ? QStringLiteral("Mark Complete") : QStringLiteral("Mark Failed"));
}

void JobActionEditor::setText(const QString& text)
{
    // setPlainText() would reset the cursor and the undo history, so showing the text the field
    // already holds must leave it alone.
    if (m_text->toPlainText() == text) {
        return;
    }
    {
        // The blocker also silences the textChanged handler that fits the height, which is why
        // fitText() is called by hand once the block ends.
        const QSignalBlocker blocker(m_text);
        m_text->setPlainText(text);
    }
    fitText();
}

QString JobActionEditor::text() const
{
    return m_text->toPlainText();
}

bool JobActionEditor::eventFilter(QObject* watched, QEvent* event)
{
    // Return belongs to the note (a line break); Ctrl+Return confirms.
    if (watched == m_text && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Key_Enter is the keypad's key. Only the Ctrl flag is tested, so Ctrl+Shift+Return
        // confirms as well.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers().testFlag(Qt::ControlModifier)) {
            m_confirm->click();
            // Taking the event here keeps the text field from handling the same key press.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void JobActionEditor::paintEvent(QPaintEvent*)
{
    // The parent paints before its children, so this fill lies behind the form's widgets. The
    // colour is looked up at each paint and so follows a changed palette.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(
        ui::withOpacity(ui::semanticColor(ui::SemanticColor::quaternaryFill, palette()), 0.6));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

// A plain text edit's document gives its height in lines, not pixels, so it can be clamped
// directly: 1 line counts as 2, 4 stay 4, 9 count as 5. With a line spacing of 16, a document
// margin of 4 and no contents margins, 4 lines make 4 * 16 + 2 * 4 = 72 pixels.
void JobActionEditor::fitText()
{
    // Grows with its lines from 2 to 5, then scrolls.
    const int lines = std::clamp(static_cast<int>(m_text->document()->size().height()), 2, 5);
    const QMargins margins = m_text->contentsMargins();
    m_text->setFixedHeight(lines * m_text->fontMetrics().lineSpacing() +
                           static_cast<int>(2 * m_text->document()->documentMargin()) +
                           margins.top() + margins.bottom());
}

} // namespace quorvel::app::operations
