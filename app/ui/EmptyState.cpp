/*
 * Builds a centred column of a tinted symbol over a wrapping message, and later appends a button
 * to that same column if setAction() is called. The constructor must leave a QVBoxLayout on the
 * widget, since setAction() casts layout() to that type without a check.
 */
#include "app/ui/EmptyState.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

EmptyState::EmptyState(const QString& title, const QString& symbol, QWidget* parent)
    : QWidget(parent)
{
    const int symbolSize = QFontMetrics(textStyleFont(TextStyle::largeTitle, font())).height();
    auto* symbolLabel = new QLabel;
    symbolLabel->setObjectName(QStringLiteral("emptyStateSymbol"));
    symbolLabel->setAccessibleName(symbol);
    symbolLabel->setPixmap(symbolPixmap(symbol, symbolSize,
                                        semanticColor(SemanticColor::tertiary, palette()),
                                        devicePixelRatioF()));
    symbolLabel->setAlignment(Qt::AlignCenter);

    auto* message = new QLabel;
    message->setObjectName(QStringLiteral("emptyStateTitle"));
    // Set before the text, so a title holding markup such as "<b>" appears as typed.
    message->setTextFormat(Qt::PlainText);
    message->setText(title);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    QPalette messagePalette = message->palette();
    messagePalette.setColor(QPalette::WindowText,
                            semanticColor(SemanticColor::secondary, palette()));
    message->setPalette(messagePalette);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(10);
    column->addWidget(symbolLabel, 0, Qt::AlignHCenter);
    // The whole width, so a long message wraps and the layout gives it the height it needs;
    // the label centres each line itself.
    column->addWidget(message);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

QPushButton* EmptyState::setAction(const QString& text, std::function<void()> run)
{
    // Checked only where Q_ASSERT is active; elsewhere a second call would add a second button.
    Q_ASSERT(!findChild<QPushButton*>(QStringLiteral("emptyStateAction")));
    auto* button = new QPushButton(text);
    button->setObjectName(QStringLiteral("emptyStateAction"));
    connect(button, &QPushButton::clicked, this, [run = std::move(run)] {
        // An empty function is accepted: the button then shows but a click does nothing.
        if (run) {
            run();
        }
    });
    // Adding to the layout makes this widget the button's parent and owner; the returned pointer
    // is valid only as long as the button lives.
    static_cast<QVBoxLayout*>(layout())->addWidget(button, 0, Qt::AlignHCenter);
    return button;
}

} // namespace quorvel::app::ui
