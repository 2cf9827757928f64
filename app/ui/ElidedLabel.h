#pragma once

// A plain-text label that cuts its text to the width it is given (at the end, or in the middle
// for identifiers and addresses) instead of forcing its row wider; the whole text stays in
// fullText(), the tooltip and the accessible name.
//
// Threads: main thread only.

#include "app/ui/FullTextLabel.h"

namespace quorvel::app::ui {

class ElidedLabel final : public FullTextLabel
{
public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void fitText() override;

private:
    Qt::TextElideMode m_mode;
};

} // namespace quorvel::app::ui
