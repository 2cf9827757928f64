#pragma once

// The authorization state per entity type, kept in a small JSON state file
// ({"events":"full_access","reminders":"denied"}), and access requests answered by an
// AccessPrompter.
//
// A request behaves as the platform's does: with full access already granted it returns at once
// without prompting; a restricted or denied status is returned as it is (the user changes it in
// settings, not by being asked again); a status that is not determined or write-only asks the
// prompter, records the answer and returns the status read afresh (an answer that decides
// nothing — no display, the question closed — records nothing). The answer is recorded
// whenever it comes, even after the request was cancelled (the user did answer), but the
// request's completion runs exactly once: with the answer, with the prompter's error, or with
// "cancelled" when the token is cancelled first (the prompt is not withdrawn).
//
// A missing state file means nothing is decided; an unreadable one is logged and read the same
// way, so it can only ever deny. Writes are atomic (temporary file, fsync, rename, directory
// fsync), mode 0600.
//
// Thread safety: every member may be called from any thread; the state is guarded by a mutex
// that is never held while a prompter or a completion runs. Completions run on the
// requesting thread (an answer given at once), the prompter's thread or the cancelling thread.

#include <filesystem>
#include <functional>
#include <memory>

#include "foundation/Result.h"
#include "platform/eventstore/AccessPrompter.h"
#include "platform/eventstore/AuthorizationStatus.h"
#include "platform/eventstore/CancellationToken.h"
#include "platform/eventstore/StoreTypes.h"

namespace quorvel::eventstore {

class Authorization final
{
public:
    Authorization(std::filesystem::path stateFile, std::shared_ptr<AccessPrompter> prompter,
                  LogSink log);

    AuthorizationStatus status(EntityType type) const;

    // Records a status directly (tests; a settings tool). "io_failed" when it cannot be written.
    foundation::Result<void> setStatus(EntityType type, AuthorizationStatus status);

    using Completion = std::function<void(foundation::Result<AuthorizationStatus>)>;
    void requestAccess(EntityType type, const CancellationToken& cancellation,
                       Completion completion);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<AccessPrompter> m_prompter;
};

} // namespace quorvel::eventstore
