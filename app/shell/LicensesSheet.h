#pragma once

// The sheet that shows the licence notices of the outside components in this build.
//
// Threads: main thread only. Opened window-modal with open().

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

namespace quorvel::app::shell {

class LicensesSheet final : public QDialog
{
public:
    explicit LicensesSheet(const QString& notices, QWidget* parent = nullptr);

    QString noticesText() const;
    QPushButton* doneButton() const { return m_done; }

private:
    QPlainTextEdit* m_notices;
    QPushButton* m_done;
};

} // namespace quorvel::app::shell
