#pragma once

// A symbol and a message where a list is empty, centred in the width offered.

#include <QWidget>

namespace quorvel::app::ui {

class EmptyState final : public QWidget
{
public:
    EmptyState(const QString& title, const QString& symbol, QWidget* parent = nullptr);
};

} // namespace quorvel::app::ui
