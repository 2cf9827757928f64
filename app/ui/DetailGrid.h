#pragma once

// A two-column grid of labels and selectable values, one row per pair in list order (equal pairs
// are two rows). A value wraps to the width its column gets, between words or, for a path or a
// fingerprint without blanks, anywhere, so the grid never widens its page and never cuts a value
// the owner decides on.

#include <utility>
#include <vector>

#include <QWidget>

namespace quorvel::app::ui {

class DetailGrid final : public QWidget
{
public:
    using Rows = std::vector<std::pair<QString, QString>>;

    explicit DetailGrid(const Rows& rows, QWidget* parent = nullptr);

    int rowCount() const { return m_rowCount; }
    // Shows the values of the rows labelled `label` in the monospaced caption font.
    void setMonospaced(const QString& label);

private:
    int m_rowCount = 0;
};

} // namespace quorvel::app::ui
