#include "app/ui/DetailGrid.h"

#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QGridLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTextEdit>

#include "app/ui/Theme.h"

namespace quorvel::app::ui {

namespace {

// A read-only value that wraps between words, else anywhere, and is as high as its wrapped
// lines. A QLabel only wraps between words, so a long path would force its column wider or be cut
// at the column's edge. Selecting and copying take the text exactly as given.
class DetailValueText final : public QTextEdit
{
public:
    explicit DetailValueText(const QString& text)
    {
        setReadOnly(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setContextMenuPolicy(Qt::DefaultContextMenu);
        setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        document()->setDocumentMargin(0);
        setPlainText(text);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        QTextDocument measure;
        measure.setDefaultFont(font());
        measure.setDocumentMargin(0);
        QTextOption option = document()->defaultTextOption();
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        measure.setDefaultTextOption(option);
        measure.setPlainText(toPlainText());
        measure.setTextWidth(std::max(1, width));
        return static_cast<int>(std::ceil(measure.size().height()));
    }

    QSize sizeHint() const override
    {
        // As wide as the text on one line; the layout gives less and the value wraps.
        QTextDocument measure;
        measure.setDefaultFont(font());
        measure.setDocumentMargin(0);
        measure.setPlainText(toPlainText());
        const int width = static_cast<int>(std::ceil(measure.idealWidth())) + 1;
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override
    {
        const int width = fontMetrics().averageCharWidth() * 4;
        return {width, fontMetrics().lineSpacing()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QTextEdit::resizeEvent(event);
        // Not every layout between the grid and the page asks for a height for the width it
        // gives, so the value holds the height of its wrapped lines as its minimum.
        const int wanted = heightForWidth(event->size().width());
        if (minimumHeight() != wanted) {
            setMinimumHeight(wanted);
        }
    }
};

} // namespace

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
        label->setTextFormat(Qt::PlainText);
        label->setText(labelText);
        label->setFont(caption);
        QPalette labelPalette = label->palette();
        labelPalette.setColor(QPalette::WindowText,
                              semanticColor(SemanticColor::secondary, palette()));
        label->setPalette(labelPalette);

        auto* value = new DetailValueText(valueText);
        value->setObjectName(QStringLiteral("detailValue"));
        value->setFont(caption);
        value->setAccessibleName(labelText);

        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(value, row, 1, Qt::AlignTop);
        ++row;
    }
    grid->setColumnStretch(1, 1);
}

} // namespace quorvel::app::ui
