#pragma once

// A push button whose title goes on to more lines at its blanks when its row is narrower than
// the title, instead of asking for the whole title's width: a long fixed title in a narrow
// window stays whole. The whole title is also its accessible name.
//
// Threads: main thread only.

#include <QPushButton>

namespace quorvel::app::ui {

class WrappingPushButton final : public QPushButton
{
public:
    // Shown as written ("&" is not a mnemonic).
    explicit WrappingPushButton(const QString& title, QWidget* parent = nullptr);

    const QString& fullText() const { return m_fullText; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The title's lines for a button this wide.
    QStringList lines(int width) const;
    QSize sizeFor(const QStringList& lines) const;
    void reflow();

    QString m_fullText;
};

} // namespace quorvel::app::ui
