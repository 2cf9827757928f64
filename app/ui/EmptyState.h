#pragma once

// A symbol and a message where a list is empty, centred in the width offered, and optionally
// the one action that fills the list.

#include <functional>

#include <QWidget>

class QPushButton;

namespace quorvel::app::ui {

class EmptyState final : public QWidget
{
public:
    EmptyState(const QString& title, const QString& symbol, QWidget* parent = nullptr);

    // Adds the button under the message (object name "emptyStateAction"); `run` is called on
    // each click. One action per empty state.
    QPushButton* setAction(const QString& text, std::function<void()> run);
};

} // namespace quorvel::app::ui
