/*
 * Builds a header line of title, count capsule and spare space, with the content below it. The
 * widgets start without a parent and get one when their layouts are attached. Only the count label
 * is kept, for later changes.
 */
#include "app/ui/DashboardSection.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include "app/ui/Capsule.h"
#include "app/ui/Theme.h"

namespace quorvel::app::ui {

DashboardSection::DashboardSection(const QString& title, qint64 count, QWidget* content,
                                   QWidget* parent)
    : QWidget(parent), m_count(new QLabel)
{
    auto* titleLabel = new QLabel;
    titleLabel->setObjectName(QStringLiteral("sectionTitle"));
    // Plain text, so that a title containing markup is shown as written.
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setText(title);
    titleLabel->setFont(textStyleFont(TextStyle::headline, font()));

    // The fill and the count's colour are computed here, from the palette at construction.
    auto* capsule = new Capsule(semanticColor(SemanticColor::quaternaryFill, palette()));
    m_count->setTextFormat(Qt::PlainText);
    m_count->setText(locale().toString(count));
    QFont countFont = textStyleFont(TextStyle::caption, font());
    countFont.setWeight(QFont::DemiBold);
    m_count->setFont(countFont);
    QPalette countPalette = m_count->palette();
    countPalette.setColor(QPalette::WindowText, semanticColor(SemanticColor::secondary, palette()));
    m_count->setPalette(countPalette);
    auto* capsuleLayout = new QHBoxLayout(capsule);
    capsuleLayout->setContentsMargins(7, 2, 7, 2);
    capsuleLayout->addWidget(m_count);
    // Fixed both ways, so the capsule keeps the size its number needs.
    capsule->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto* header = new QHBoxLayout;
    header->setSpacing(7);
    header->addWidget(titleLabel, 0, Qt::AlignVCenter);
    header->addWidget(capsule, 0, Qt::AlignVCenter);
    header->addStretch();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addLayout(header);
    // A null content leaves the header alone.
    if (content) {
        column->addWidget(content);
    }
}

void DashboardSection::setCount(qint64 count)
{
    // Formatted as in the constructor: 1200 reads "1,200" in a US English locale.
    m_count->setText(locale().toString(count));
}

} // namespace quorvel::app::ui
