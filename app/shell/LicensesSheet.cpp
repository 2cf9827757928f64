/*
 * Lays out the licence sheet once, in its constructor, as a column of title, explanation,
 * scrolling notices and a Done button that accepts the dialog.
 */
#include "app/shell/LicensesSheet.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Theme.h"

namespace quorvel::app::shell {

// The text view and the button start without a parent; adding them to the column layout, which is
// built on the sheet, makes them its children, so they are deleted with it.
LicensesSheet::LicensesSheet(const QString& notices, QWidget* parent)
    : QDialog(parent), m_notices(new QPlainTextEdit),
      m_done(new QPushButton(QStringLiteral("Done")))
{
    setWindowTitle(QStringLiteral("Open Source Licenses"));
    setMinimumSize(720, 600);

    auto* title = new QLabel(QStringLiteral("Open Source Licenses"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = ui::textStyleFont(ui::TextStyle::title2, font());
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto* explanation = new QLabel(
        QStringLiteral("Quorvel includes the following third-party components. Their licenses "
                       "apply only to those components."));
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    // The label's palette is copied, changed in one role and set back, so its other colours stay.
    // The secondary colour is taken from the sheet's palette now and is not worked out again here.
    QPalette explanationPalette = explanation->palette();
    explanationPalette.setColor(QPalette::WindowText,
                                ui::semanticColor(ui::SemanticColor::secondary, palette()));
    explanation->setPalette(explanationPalette);

    // A read-only plain-text view: the notices are never interpreted as markup.
    m_notices->setReadOnly(true);
    m_notices->setPlainText(notices);
    m_notices->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(ui::textStyleFont(ui::TextStyle::caption, font()).pointSizeF());
    m_notices->setFont(mono);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_done);
    m_done->setDefault(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(title);
    column->addWidget(explanation);
    // The stretch of 1 gives the notices the spare height when the sheet grows.
    column->addWidget(m_notices, 1);
    column->addLayout(buttons);

    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
}

QString LicensesSheet::noticesText() const
{
    // Read back from the view, so line breaks come out as "\n" whatever the notices used.
    return m_notices->toPlainText();
}

} // namespace quorvel::app::shell
