#pragma once

// The sheet in which the owner writes and sends feedback: the form, or after a confirmed
// submission a thank-you note. Everything but the discard question and the focus lives in the
// FeedbackModel, so closing the sheet keeps the draft, the error text and any wait for the next
// time. While a submission runs the whole sheet is disabled and cannot be closed, Escape
// included. The button row follows the clock once a second while the sheet is shown.
//
// Threads: main thread only. The model and the platform services outlive the sheet; a
// submission the sheet started holds it through a QPointer.

#include <chrono>
#include <memory>

#include <QDialog>
#include <QPointer>

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace quorvel::app::platform {
class PlatformServices;
} // namespace quorvel::app::platform

namespace quorvel::feedback {

class FeedbackModel;

class FeedbackSheet final : public QDialog
{
public:
    struct Options
    {
        FeedbackModel* model = nullptr;
        std::shared_ptr<app::platform::PlatformServices> platform;
        // How often the button row follows the clock.
        std::chrono::milliseconds tickInterval{1000};
    };

    explicit FeedbackSheet(Options options, QWidget* parent = nullptr);
    ~FeedbackSheet() override;

    // Nothing while a submission runs; otherwise closes and keeps the draft.
    void reject() override;

    QWidget* form() const { return m_form; }
    QWidget* thanks() const { return m_thanks; }
    QComboBox* categoryPicker() const { return m_category; }
    QLabel* securityNotice() const { return m_securityNotice; }
    QPlainTextEdit* messageEditor() const { return m_message; }
    QLabel* counter() const { return m_counter; }
    QLineEdit* replyField() const { return m_reply; }
    QLabel* disclosure() const { return m_disclosure; }
    QLabel* statusLine() const { return m_status; }
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* discardButton() const { return m_discard; }
    QPushButton* closeButton() const { return m_close; }
    QPushButton* sendButton() const { return m_send; }
    QProgressBar* sendingIndicator() const { return m_sending; }
    QLabel* thanksText() const { return m_thanksText; }
    QPushButton* doneButton() const { return m_done; }
    // While the discard question is open.
    QMessageBox* discardQuestion() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeForm();
    QWidget* makeThanks();
    void updateFromModel();
    void updateButtonRow();
    void send();
    void copyMessage();
    void askToDiscard();

    QPointer<FeedbackModel> m_model;
    std::shared_ptr<app::platform::PlatformServices> m_platform;
    bool m_updating = false;

    QWidget* m_content = nullptr;
    QWidget* m_form = nullptr;
    QWidget* m_thanks = nullptr;
    QComboBox* m_category = nullptr;
    QLabel* m_securityNotice = nullptr;
    QPlainTextEdit* m_message = nullptr;
    QLabel* m_counter = nullptr;
    QLineEdit* m_reply = nullptr;
    QLabel* m_disclosure = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_discard = nullptr;
    QPushButton* m_close = nullptr;
    QPushButton* m_send = nullptr;
    QProgressBar* m_sending = nullptr;
    QLabel* m_thanksText = nullptr;
    QPushButton* m_done = nullptr;
    QTimer* m_tick = nullptr;
    QPointer<QMessageBox> m_discardQuestion;
};

} // namespace quorvel::feedback
