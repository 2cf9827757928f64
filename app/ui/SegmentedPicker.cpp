/*
 * Lays out one checkable button per option and keeps their marks equal to a value the owner sets.
 * A click goes to the pick handler and leaves the value alone; setValue() stores it and refresh()
 * carries it to the buttons. Options and buttons are parallel lists, filled together in the
 * constructor, so one index serves both.
 */
#include "app/ui/SegmentedPicker.h"

#include <QPushButton>

#include "app/ui/FlowLayout.h"
#include "app/ui/PlainText.h"

namespace quorvel::app::ui {

SegmentedPicker::SegmentedPicker(const QString& accessibleName, std::vector<Option> options,
                                 QWidget* parent)
    : QWidget(parent), m_options(std::move(options))
{
    setAccessibleName(accessibleName);
    // Segments that do not fit on one line go on to the next, rather than widening the window.
    auto* row = new FlowLayout(this, 0, 4);
    row->setContentsMargins(0, 0, 0, 0);
    for (std::size_t index = 0; index < m_options.size(); ++index) {
        auto* button = new QPushButton(buttonTitle(m_options[index].title));
        button->setCheckable(true);
        button->setAccessibleName(m_options[index].title);
        // A click asks; the mark follows setValue() only.
        connect(button, &QPushButton::clicked, this, [this, index] {
            // The button has already toggled itself when clicked arrives; this puts the marks back
            // to m_value before the handler runs.
            refresh();
            if (m_handler) {
                // The copy stays alive if the handler replaces itself through setPickHandler().
                const auto handler = m_handler;
                handler(m_options[index].value);
            }
        });
        row->addWidget(button);
        m_segments.push_back(button);
    }
    refresh();
}

void SegmentedPicker::setValue(const QString& value)
{
    m_value = value;
    refresh();
}

QPushButton* SegmentedPicker::segment(const QString& value) const
{
    for (std::size_t index = 0; index < m_options.size(); ++index) {
        if (m_options[index].value == value) {
            return m_segments[index];
        }
    }
    return nullptr;
}

QString SegmentedPicker::markedValue() const
{
    for (std::size_t index = 0; index < m_options.size(); ++index) {
        // Reads the buttons, not m_value: with segments "a" and "b" and the value "c", none is
        // checked.
        if (m_segments[index]->isChecked()) {
            return m_options[index].value;
        }
    }
    return {};
}

void SegmentedPicker::refresh()
{
    for (std::size_t index = 0; index < m_options.size(); ++index) {
        // setChecked() does not emit clicked, so marking never calls the pick handler.
        m_segments[index]->setChecked(m_options[index].value == m_value);
    }
}

} // namespace quorvel::app::ui
