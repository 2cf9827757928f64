#pragma once

// The question quorvel-consent puts to the owner: whether Quorvel may use their calendars or their
// reminders. "Don't Allow" is focused when it opens, with a visible focus frame, so a stray key
// press never grants access; closing the window or pressing Escape decides nothing, and Return
// presses no button. The answer is the button pressed, nothing else.
//
// The program asks in two cases:
// - `--access calendars|reminders`: the calendars-and-reminders agent asks for a request nobody
//   has decided yet and records the answer it reads from the exit status;
// - `--change calendars|reminders`: the owner asks from a connection card to change the answer
//   given before (the stand-in for the system's privacy settings); the program records the
//   answer itself in the calendar store's authorization state, where the agent reads it.
//
// Threads: main thread only.

#include <optional>

#include <QDialog>
#include <QStringList>

class QPushButton;

namespace quorvel::app::consent {

// The exit statuses: the answer, or none.
inline constexpr int allowedStatus = 0;
inline constexpr int refusedStatus = 1;
inline constexpr int undecidedStatus = 2;
// --change only: the owner answered, but the answer could not be recorded.
inline constexpr int unrecordedStatus = 3;

enum class Access
{
    calendars,
    reminders,
};

enum class Purpose
{
    ask,    // --access
    change, // --change
};

struct ConsentRequest
{
    Purpose purpose = Purpose::ask;
    Access access = Access::calendars;
};

// The request the arguments (without the program name) make, or none.
std::optional<ConsentRequest> parseConsentArguments(const QStringList& arguments);

class ConsentDialog final : public QDialog
{
public:
    explicit ConsentDialog(ConsentRequest request, QWidget* parent = nullptr);

    // allowedStatus, refusedStatus, or undecidedStatus while no button was pressed.
    int answer() const { return m_answer; }
    QPushButton* allowButton() const { return m_allow; }
    QPushButton* refuseButton() const { return m_refuse; }

    // Shows the dialog above other windows with "Don't Allow" focused.
    void present();

private:
    int m_answer = undecidedStatus;
    QPushButton* m_allow;
    QPushButton* m_refuse;
};

// --change: records the answer in the calendar store's authorization state ("full_access" for
// allowedStatus, "denied" for refusedStatus; nothing for anything else). The exit status to end
// with: the answer, or unrecordedStatus with the reason on standard error.
int recordChangedAnswer(Access access, int answer);

} // namespace quorvel::app::consent
