/*
 * Builds the rows once, in the constructor, and keeps no list of them afterwards. Each value is
 * instead tagged with a shared object name and, as its accessible name, with its row's label;
 * setMonospaced() finds the values again by those two, so both tags must stay as they are set
 * here.
 */
#include "app/ui/DetailGrid.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>

#include "app/ui/Theme.h"
#include "app/ui/WrappingText.h"

namespace quorvel::app::ui {

DetailGrid::DetailGrid(const Rows& rows, QWidget* parent)
    : QWidget(parent), m_rowCount(static_cast<int>(rows.size()))
{
    const QFont caption = textStyleFont(TextStyle::caption, font());
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(7);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    int row = 0;
    for (const auto& [labelText, valueText] : rows) {
        auto* label = new QLabel;
        label->setObjectName(QStringLiteral("detailLabel"));
        // Keeps Qt from guessing at rich text, so a label that looks like markup shows as typed.
        label->setTextFormat(Qt::PlainText);
        label->setText(labelText);
        label->setFont(caption);
        QPalette labelPalette = label->palette();
        labelPalette.setColor(QPalette::WindowText,
                              semanticColor(SemanticColor::secondary, palette()));
        label->setPalette(labelPalette);

        auto* value = new WrappingText(valueText);
        value->setObjectName(QStringLiteral("detailValue"));
        value->setFont(caption);
        value->setAccessibleName(labelText);

        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        // No horizontal flag here: the value fills its column, and that width is what it wraps to.
        grid->addWidget(value, row, 1, Qt::AlignTop);
        ++row;
    }
    grid->setColumnStretch(1, 1);
}

void DetailGrid::setMonospaced(const QString& label)
{
    // The family comes from the system's fixed font, the size from the caption style, so the value
    // still matches its label.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(textStyleFont(TextStyle::caption, font()).pointSizeF());
    for (auto* value : findChildren<WrappingText*>(QStringLiteral("detailValue"))) {
        if (value->accessibleName() == label) {
            value->setFont(mono);
        }
    }
}

} // namespace quorvel::app::ui
