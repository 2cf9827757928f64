#pragma once

// A plain-text label that cuts its text to the width it is given (at the end, or in the middle
// for identifiers and addresses) instead of forcing its row wider; the whole text stays in
// fullText(), the tooltip and the accessible name.
//
// Threads: main thread only.

#include <QLabel>

namespace quorvel::app::ui {

class ElidedLabel final : public QLabel
{
public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    Qt::TextElideMode m_mode;
    QString m_fullText;
};

} // namespace quorvel::app::ui
