#pragma once

// The rounded, bordered card that holds most content: the content unchanged, on the window
// background with a 1-point separator-coloured border and 12-point corners.

#include <QFrame>

namespace quorvel::app::ui {

class ContentCard : public QFrame
{
public:
    // Takes ownership of the content.
    explicit ContentCard(QWidget* content, QWidget* parent = nullptr);

    QWidget* content() const { return m_content; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The border colour; cards that ask for attention draw another.
    virtual QColor borderColor() const;

private:
    QWidget* m_content;
};

} // namespace quorvel::app::ui
