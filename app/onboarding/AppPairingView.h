#pragma once

// The consent sheet for one app-pairing request: who asks (as the other app claims), the
// verification text to compare, the one read-only source to share, and "Allow connection" or
// "Decline". Allowing asks the core for a read-only profile named after the app and opens the
// callback link the core returns, so that the other app finishes pairing; declining tells the
// core no. The owner cannot dismiss the sheet (Escape and the window's close button do nothing):
// it goes when the model's pairing request is cleared or replaced, and the root view removes it.
//
// The sheet counts down the time the request has left. The first "Allow connection" locks the
// choice for good; after a failure "Check saved setup and retry" repeats the same request (same
// request id, profile id and source). A request that ran out, that the core no longer holds
// open, or whose callback could not open (the sheet then takes the consent back, so nothing
// stays granted) ends the sheet: it says to start again from the other app and offers "Close",
// which only closes. Answers clear the
// model's pairing request only while it is still this sheet's request, so a newer sheet that
// replaced this one stays. A task this sheet started finishes its model steps even after the
// sheet went; it writes to the sheet only through a QPointer.
//
// Threads: main thread only.

#include <chrono>
#include <optional>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "app/model/AppPairing.h"
#include "app/onboarding/OnboardingRecords.h"
#include "app/ui/PageContext.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvel::app::onboarding {

class AppPairingView final : public QDialog
{
public:
    AppPairingView(const ui::PageContext& context, AppPairingRequest request,
                   QWidget* parent = nullptr);
    ~AppPairingView() override;

    const AppPairingRequest& request() const { return m_request; }
    // "setup-" and a lower-case UUID, made once for every approve of this sheet.
    const QString& profileID() const { return m_profileID; }
    const SetupSourceSelection& source() const { return m_source; }
    bool isBusy() const { return m_busy; }
    bool wasAttempted() const { return m_attempted; }
    // The request can no longer be allowed: it ran out, was closed, or was taken back.
    bool hasEnded() const { return m_ended; }

    // Shows the time left as the wall clock stands now; a timer calls it every second.
    void updateTimeLeft();

    // The owner cannot dismiss the sheet.
    void reject() override;

private:
    void approve();
    void decline();
    // Marks the request over, with the reason shown.
    void end(QString reason);
    void chooseSource(int index);
    void fillSourcePicker();
    void render();

    ui::PageContext m_context;
    const AppPairingRequest m_request;
    const QString m_profileID;
    QString m_choice = QStringLiteral("sample");
    SetupSourceSelection m_source;
    bool m_busy = false;
    bool m_attempted = false;
    bool m_ended = false;
    std::optional<QString> m_error;
    // When the core lets the request lapse; none when its text does not read.
    std::optional<std::chrono::system_clock::time_point> m_expiresAt;

    QWidget* m_content = nullptr;
    QComboBox* m_sourcePicker = nullptr;
    QLabel* m_errorLabel = nullptr;
    QLabel* m_timeLeft = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_decline = nullptr;
    QPushButton* m_retry = nullptr;
    QPushButton* m_allow = nullptr;
};

} // namespace quorvel::app::onboarding
