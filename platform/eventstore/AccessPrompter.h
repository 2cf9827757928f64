#pragma once

// The question "may Quorvel use your reminders / calendars?", put to the user when access is
// requested and not yet decided. The store asks through this interface so that a desktop
// session can show a dialog and tests can script the answer.
//
// Thread safety: prompt() is called on the requesting thread. The completion may be called on
// any thread, at most once; a prompter may also never call it (the user never answers), in
// which case the request ends only when it is cancelled. The completion keeps what it needs
// alive by itself, so it may outlive the store.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "platform/eventstore/AuthorizationStatus.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class AccessPrompter
{
public:
    // The user's decision (FullAccess, WriteOnly or Denied), NotDetermined when nobody decided
    // (nobody could be asked, or the question was closed without an answer: nothing is
    // recorded), or an error from the prompt itself.
    using Completion = std::function<void(foundation::Result<AuthorizationStatus>)>;

    virtual ~AccessPrompter() = default;
    virtual void prompt(EntityType type, Completion completion) = 0;
};

// The code of a prompt that could not be put to the owner; its message says what is missing
// and what to do.
inline constexpr std::string_view consentUnavailableError = "consent_unavailable";

// The default: asks the owner through the bundle's consent program, a small signed dialog
// (Contents/MacOS/quorvel-consent) run as `quorvel-consent --access calendars|reminders`.
// Its exit status is the answer: 0 "Allow" (full access), 1 "Don't Allow" (denied), 2 the
// dialog closed without an answer (nothing decided). Nothing is decided either when no dialog
// can be shown, but the owner must learn why rather than see the question silently unanswered:
// without a display (neither WAYLAND_DISPLAY nor DISPLAY in the environment), outside an app
// bundle, when the program cannot start, or when it ends any other way (a display that is gone
// makes it abort), the completion gets a consentUnavailableError. Access is never granted
// without the owner's yes.
//
// The program gets an explicit environment: PATH=/usr/bin:/bin and, of the environment given,
// only what a desktop dialog needs (display, session, locale and home variables). A thread
// per open question waits for the program; the completion runs on it.
class ConsentProgramPrompter final : public AccessPrompter
{
public:
    struct Options
    {
        // Empty: the consent program of the bundle that holds this process's executable.
        std::filesystem::path program;
        // "NAME=value" entries the program's environment is chosen from; none: this process's.
        std::optional<std::vector<std::string>> environment;
    };

    ConsentProgramPrompter();
    explicit ConsentProgramPrompter(Options options);

    void prompt(EntityType type, Completion completion) override;

private:
    Options m_options;
};

} // namespace quorvel::eventstore
