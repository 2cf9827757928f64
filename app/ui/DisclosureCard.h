#pragma once

// A card with a summary row and details that expand and collapse. The expansion flag belongs to
// the caller (typically one flag per item, such as a set of expanded ids), handed in as a binding:
// the card reads it to lay itself out and, when its chevron is clicked, writes only its negation.
// Only the chevron toggles; clicks on the summary do not.
//
// Threads: main thread only.

#include <functional>

#include <QAbstractButton>
#include <QVariantAnimation>

#include "app/ui/ContentCard.h"

class QFrame;

namespace quorvel::app::ui {

struct DisclosureBinding
{
    std::function<bool()> value;
    std::function<void(bool)> setValue;
};

// The chevron: rotated 90° (pointing down) while expanded.
class DisclosureButton final : public QAbstractButton
{
public:
    explicit DisclosureButton(QWidget* parent = nullptr);

    qreal angle() const { return m_angle; }
    void setExpanded(bool expanded, bool animated);

    QSize sizeHint() const override { return {18, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_angle = 0;
    QVariantAnimation m_animation;
};

class DisclosureCard final : public ContentCard
{
public:
    // The two builders run once, now; the card keeps their widgets.
    DisclosureCard(DisclosureBinding isExpanded, const std::function<QWidget*()>& summary,
                   const std::function<QWidget*()>& details, QWidget* parent = nullptr);

    // Lays the card out again from the binding, for callers whose flag changed elsewhere.
    void refresh();

    bool isShowingDetails() const;
    DisclosureButton* button() const { return m_button; }
    QWidget* details() const { return m_details; }

private:
    void toggle();
    void apply(bool animated);

    DisclosureBinding m_binding;
    DisclosureButton* m_button;
    QFrame* m_divider;
    QWidget* m_detailsFrame;
    QWidget* m_details;
};

} // namespace quorvel::app::ui
