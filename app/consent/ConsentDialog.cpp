/*
 * Turns two command-line words into a request, puts that request to the owner in a window with two
 * buttons, and writes a changed answer into the store's authorization state. Only plain values
 * pass between the steps: the parsed request picks the window's text, a click leaves an exit
 * status in m_answer, and recordChangedAnswer takes that status once the window is done. The
 * numbers 0 and 1 are answers; 2 means nothing was decided and 3 that an answer was not recorded.
 * They have to keep their meaning from the click to the process's exit.
 */
#include "app/consent/ConsentDialog.h"

#include <cstdio>
#include <string_view>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/DecisionGuard.h"
#include "platform/eventstore/Authorization.h"
#include "platform/eventstore/StoreConfiguration.h"

namespace quorvel::app::consent {

namespace {

QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton* answerButton(QDialogButtonBox* buttons, const QString& title,
                          QDialogButtonBox::ButtonRole role)
{
    QPushButton* button = buttons->addButton(title, role);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return then presses
    // one of them. Both settings are turned off so that Return answers nothing.
    button->setAutoDefault(false);
    button->setDefault(false);
    // The question may open under a key or a click meant for another window.
    ui::guardDecision(button);
    return button;
}

} // namespace

std::optional<ConsentRequest> parseConsentArguments(const QStringList& arguments)
{
    // The program name is already cut off by main, so `--change reminders` counts as two. Fewer
    // words, extra words or an unknown word give no request, and main then ends with
    // undecidedStatus without opening a window.
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    ConsentRequest request;
    if (arguments[0] == QStringLiteral("--access")) {
        request.purpose = Purpose::ask;
    } else if (arguments[0] == QStringLiteral("--change")) {
        request.purpose = Purpose::change;
    } else {
        return std::nullopt;
    }
    if (arguments[1] == QStringLiteral("calendars")) {
        request.access = Access::calendars;
    } else if (arguments[1] == QStringLiteral("reminders")) {
        request.access = Access::reminders;
    } else {
        return std::nullopt;
    }
    return request;
}

ConsentDialog::ConsentDialog(ConsentRequest request, QWidget* parent) : QDialog(parent)
{
    const bool calendars = request.access == Access::calendars;
    setWindowTitle(QStringLiteral("Quorvel"));
    auto* layout = new QVBoxLayout(this);
    QLabel* text =
        plainLabel(calendars ? QStringLiteral("Quorvel would like full access to your calendars.")
                             : QStringLiteral("Quorvel would like full access to your reminders."));
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);
    layout->addWidget(text);
    layout->addWidget(plainLabel(
        QStringLiteral("Quorvel's agent reads and changes them only for the AI agents you allow, "
                       "and only in the %1 you choose for each of them.")
            .arg(calendars ? QStringLiteral("calendars") : QStringLiteral("reminder lists"))));
    if (request.purpose == Purpose::change) {
        layout->addWidget(plainLabel(QStringLiteral(
            "Your answer replaces the one you gave before. Closing this window changes nothing.")));
    }
    auto* buttons = new QDialogButtonBox;
    // Roles place the buttons as the desktop's style orders them; the answer is the button.
    m_refuse = answerButton(buttons, QStringLiteral("Don\u2019t Allow"), QDialogButtonBox::NoRole);
    m_allow = answerButton(buttons, QStringLiteral("Allow"), QDialogButtonBox::YesRole);
    layout->addWidget(buttons);

    connect(m_allow, &QPushButton::clicked, this, [this] {
        // Stored before done(), which emits finished(), so a slot on that signal already reads the
        // answer.
        m_answer = allowedStatus;
        done(QDialog::Accepted);
    });
    connect(m_refuse, &QPushButton::clicked, this, [this] {
        // Escape and closing the window also end a dialog as Rejected. Only m_answer tells a
        // refusal (1) from no decision (2).
        m_answer = refusedStatus;
        done(QDialog::Rejected);
    });
    setMinimumWidth(fontMetrics().averageCharWidth() * 64);
    // Changing window flags hides a widget that is already shown, so this belongs here, before
    // present() calls show().
    setWindowFlag(Qt::WindowStaysOnTopHint);
}

void ConsentDialog::present()
{
    show();
    activateWindow();
    // A stray key press should never grant access. The focus is set by the program, not by the
    // keyboard, and styles draw a focus frame only after keyboard navigation: the owner must see
    // which button a key press would answer with, so the window shows its frame from the start.
    setAttribute(Qt::WA_KeyboardFocusChange);
    m_refuse->setFocus(Qt::ActiveWindowFocusReason);
}

int recordChangedAnswer(Access access, int answer)
{
    // A question closed without an answer arrives as 2 and leaves as 2 before any file is looked
    // up, so the earlier answer stays.
    if (answer != allowedStatus && answer != refusedStatus) {
        return answer;
    }
    auto home = eventstore::StoreConfiguration::defaultHome();
    if (!home) {
        std::fprintf(stderr, "quorvel-consent: %s\n", home.error().message.c_str());
        return unrecordedStatus;
    }
    auto configuration = eventstore::StoreConfiguration::load(*home, [](std::string_view line) {
        // A string_view need not end in a null character, so the length goes along as the
        // precision.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    });
    if (!configuration) {
        std::fprintf(stderr, "quorvel-consent: %s\n", configuration.error().message.c_str());
        return unrecordedStatus;
    }
    eventstore::Authorization authorization(configuration->authorizationFile(), nullptr,
                                            [](std::string_view) {});
    // For example, calendars with answer 0 stores FullAccess for Event, and reminders with answer
    // 1 stores Denied for Reminder. The other entity type is not named in the call.
    const auto recorded = authorization.setStatus(
        access == Access::calendars ? eventstore::EntityType::Event
                                    : eventstore::EntityType::Reminder,
        answer == allowedStatus ? eventstore::AuthorizationStatus::FullAccess
                                : eventstore::AuthorizationStatus::Denied);
    if (!recorded) {
        std::fprintf(stderr, "quorvel-consent: %s\n", recorded.error().message.c_str());
        return unrecordedStatus;
    }
    return answer;
}

} // namespace quorvel::app::consent
