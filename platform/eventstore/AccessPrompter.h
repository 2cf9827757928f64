#pragma once

// The question "may Quorvel use your reminders / calendars?", put to the user when access is
// requested and not yet decided. The store asks through this interface so that a desktop
// session can show a dialog and tests can script the answer.
//
// Thread safety: prompt() is called on the requesting thread. The completion may be called on
// any thread, at most once; a prompter may also never call it (the user never answers), in
// which case the request ends only when it is cancelled. The completion keeps what it needs
// alive by itself, so it may outlive the store.

#include <functional>

#include "foundation/Result.h"
#include "platform/eventstore/AuthorizationStatus.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class AccessPrompter
{
public:
    // The user's decision (FullAccess, WriteOnly or Denied) or an error from the prompt itself.
    using Completion = std::function<void(foundation::Result<AuthorizationStatus>)>;

    virtual ~AccessPrompter() = default;
    virtual void prompt(EntityType type, Completion completion) = 0;
};

// The default: there is no system dialog on Linux, and a person who runs Quorvel's agent and
// asks it to connect their calendars has already said yes in Quorvel's own onboarding. It grants
// full access at once.
class GrantingPrompter final : public AccessPrompter
{
public:
    void prompt(EntityType type, Completion completion) override;
};

} // namespace quorvel::eventstore
