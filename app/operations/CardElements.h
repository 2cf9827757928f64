#pragma once

// Small pieces the operations cards share: a capsule for one piece of metadata, a titled
// scrolling box for a long detail, a single row of items that never wraps, and the binding that
// keeps a card's expansion as membership of its id in a set the page owns.
//
// Threads: main thread only.

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <initializer_list>
#include <optional>

#include "app/ui/AdaptiveRow.h"
#include "app/ui/Capsule.h"
#include "app/ui/DisclosureCard.h"

namespace quorvel::app::ui {
class ElidedLabel;
class FlowLayout;
class LongTextView;
} // namespace quorvel::app::ui

namespace quorvel::app::operations {

using ui::AdaptiveRow;

// One line of caption text on a capsule, cut at its end when the space runs out.
class MetadataPill final : public ui::Capsule
{
public:
    explicit MetadataPill(const QString& text, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    ui::ElidedLabel* label() const { return m_label; }

private:
    ui::ElidedLabel* m_label;
};

// A headline of at most two lines: a longer text ends in "…" on the second line (rather than being
// cut through the middle of a line), and the whole text is in fullText() and the tooltip. A name
// in it (a value isolated by ui::embedded() or ui::visibleSentence()) gives way first, in its
// middle, so the name's end always shows. The row decides its width; the label never asks for
// more.
class TwoLineHeadline final : public QLabel
{
public:
    explicit TwoLineHeadline(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }
    // The names shown beside this one (as the name in the text shows, escaped): a cut never
    // hides the only place where the name differs from one of them.
    void setNeighbours(const QStringList& neighbours);
    // Whether the name in the text (its first isolated value) is drawn in the fixed-width font,
    // as a server's tool name is wherever it shows; off by default.
    void setMonospacedName(bool monospaced);
    // The font the character at `position` of text() is drawn in.
    QFont fontAt(qsizetype position) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void reflow();
    // The fixed-width font of the name, or null when the name is drawn in the label's own.
    const QFont* nameFont() const;
    int lineHeight() const;

    QString m_fullText;
    QStringList m_neighbours;
    std::optional<QFont> m_nameFont;
};

// A headline title above the text in a monospaced, selectable box that is 70 to 230 points high
// and scrolls beyond that.
class DetailPanel final : public QWidget
{
public:
    DetailPanel(const QString& title, const QString& text, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setText(const QString& text);
    QString title() const;
    ui::LongTextView* textView() const { return m_text; }

private:
    QLabel* m_title;
    ui::LongTextView* m_text;
};

// Items side by side, centred vertically, `spacing` apart, on one line that never wraps. It asks
// its parent for no width: what does not fit is clipped.
class FlowLayout final : public QWidget
{
public:
    explicit FlowLayout(int spacing, QWidget* parent = nullptr);

    // The row takes ownership.
    void addItem(QWidget* item);
    // Deletes every item.
    void clear();
    int count() const;

private:
    ui::FlowLayout* m_row;
};

// A card's pills beside its headline, and the headline below them when the row is narrower than
// `breakpoint`. `pills` holds the pills only; the row takes ownership of both.
AdaptiveRow* pillsBesideHeadline(QHBoxLayout* pills, QWidget* headline, int breakpoint = 320);

// Lays a card's summary out in `summary`: its text beside its buttons, and the buttons below the
// text (wrapping) when the row is narrower than `breakpoint`, instead of widening the card.
void layCardSummary(QWidget* summary, QVBoxLayout* text,
                    std::initializer_list<QPushButton*> buttonsInOrder, int breakpoint = 420);

// The expansion of the card with this id as its membership in `set`: reading tests it, writing
// true inserts it, writing false removes it when present. `set` must outlive the binding.
ui::DisclosureBinding setBinding(const QString& id, QSet<QString>* set);

} // namespace quorvel::app::operations
