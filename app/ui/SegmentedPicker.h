#pragma once

// A row of exclusive segments, controlled by its owner: setValue() marks the segment of the value
// and never reads as an edit; a value no segment has marks none and is kept. A press hands the
// segment's value to the pick handler; the marked segment moves once the owner calls setValue().
// Segments that do not fit on one line wrap onto the next.
//
// Threads: main thread only.

#include <functional>
#include <vector>

#include <QString>
#include <QWidget>

class QPushButton;

namespace quorvel::app::ui {

class SegmentedPicker final : public QWidget
{
public:
    struct Option
    {
        QString value;
        QString title; // shown as written ("&" is not a mnemonic)
    };

    SegmentedPicker(const QString& accessibleName, std::vector<Option> options,
                    QWidget* parent = nullptr);

    const QString& value() const { return m_value; }
    void setValue(const QString& value);
    void setPickHandler(std::function<void(const QString&)> handler)
    {
        m_handler = std::move(handler);
    }

    // The segment of a value, or null.
    QPushButton* segment(const QString& value) const;
    // The marked segment's value, or a null string when none is marked.
    QString markedValue() const;

private:
    void refresh();

    std::vector<Option> m_options;
    std::vector<QPushButton*> m_segments;
    QString m_value;
    std::function<void(const QString&)> m_handler;
};

} // namespace quorvel::app::ui
