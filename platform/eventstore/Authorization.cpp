/*
 * Keeps the access decision for each entity type in a small JSON file and runs the requests that
 * lead to one. The file is read again for every query, with no cached copy, and one mutex covers
 * reads and updates. A request is answered from the file when it is already decided; otherwise the
 * prompter is asked, and its answer is written before the requester hears it. Cancellation and the
 * answer may race from different threads, and a per-request object lets only the first of them
 * reach the completion.
 */
#include "platform/eventstore/Authorization.h"

#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "foundation/Json.h"
#include "platform/eventstore/VdirFiles.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

constexpr std::size_t maximumStateFileBytes = 4096;

Error cancelledError()
{
    return Error{"cancelled", "The access request was cancelled."};
}

} // namespace

// Held through a shared pointer, so a prompter's late answer can still be recorded after the
// Authorization object is gone.
struct Authorization::Shared
{
    std::filesystem::path path;
    LogSink log;
    mutable std::mutex mutex;

    // Both under `mutex`.
    boost::json::object readLocked() const
    {
        // The caller must already hold the mutex, which is not recursive. A directory or file that
        // can't be read quietly gives an empty object, meaning nothing is decided; only content
        // that is not a JSON object is logged.
        auto directory = vdir::openDirectory(path.parent_path());
        if (!directory) {
            return {};
        }
        const auto bytes =
            vdir::readSmallFile(directory->get(), path.filename().string(), maximumStateFileBytes);
        if (!bytes) {
            return {};
        }
        auto parsed = foundation::parseJson(*bytes);
        if (!parsed || !parsed->is_object()) {
            log("eventstore: the authorization state file " + path.string() +
                " is unreadable; nothing counts as decided.");
            return {};
        }
        return parsed->as_object();
    }

    AuthorizationStatus statusLocked(EntityType type) const
    {
        const auto state = readLocked();
        const auto* value = state.if_contains(entityTypeName(type));
        // A missing key, a value that is not a string and an unknown status name all count as
        // undecided, so a damaged entry leads to a new question rather than to access.
        if (value == nullptr || !value->is_string()) {
            return AuthorizationStatus::NotDetermined;
        }
        return authorizationStatusFromName(value->as_string())
            .value_or(AuthorizationStatus::NotDetermined);
    }

    Result<void> write(EntityType type, AuthorizationStatus status)
    {
        // One lock spans the read, the change and the replacement. Otherwise two writes for
        // different types could start from the same content and the later one would undo the
        // earlier.
        std::lock_guard lock(mutex);
        auto state = readLocked();
        state[entityTypeName(type)] = authorizationStatusName(status);
        auto text = foundation::writeJson(state, {.sortedKeys = true});
        if (!text) {
            return text.error();
        }
        return vdir::replaceFile(path, *text + "\n");
    }

    AuthorizationStatus read(EntityType type) const
    {
        std::lock_guard lock(mutex);
        return statusLocked(type);
    }
};

namespace {

// One request's single outcome: the answer, the prompter's error or the cancellation.
class Request final
{
public:
    explicit Request(Authorization::Completion completion) : m_completion(std::move(completion)) {}

    void keep(CancellationToken::Registration registration)
    {
        std::unique_lock lock(m_mutex);
        // The cancel callback exists before its registration is stored, so it may already have
        // finished the request. finish() then had no registration to release, and storing it now
        // would keep it for as long as the request lives.
        if (!m_finished) {
            m_registration = std::move(registration);
            return;
        }
        lock.unlock();
        // Already finished: the registration is dropped here, outside the lock.
    }

    bool isFinished() const
    {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

    void finish(Result<AuthorizationStatus> result)
    {
        // The first caller takes both members out under the lock, and later callers return without
        // effect. The completion runs unlocked, so it may cause another finish() on the same
        // request without deadlock.
        Authorization::Completion completion;
        CancellationToken::Registration registration;
        {
            std::lock_guard lock(m_mutex);
            if (m_finished) {
                return;
            }
            m_finished = true;
            completion = std::move(m_completion);
            registration = std::move(m_registration);
        }
        completion(std::move(result));
    }

private:
    mutable std::mutex m_mutex;
    bool m_finished = false;
    Authorization::Completion m_completion;
    CancellationToken::Registration m_registration;
};

} // namespace

Authorization::Authorization(std::filesystem::path stateFile,
                             std::shared_ptr<AccessPrompter> prompter, LogSink log)
    : m_shared(std::make_shared<Shared>()), m_prompter(std::move(prompter))
{
    m_shared->path = std::move(stateFile);
    m_shared->log = std::move(log);
}

AuthorizationStatus Authorization::status(EntityType type) const
{
    return m_shared->read(type);
}

Result<void> Authorization::setStatus(EntityType type, AuthorizationStatus status)
{
    return m_shared->write(type, status);
}

void Authorization::requestAccess(EntityType type, const CancellationToken& cancellation,
                                  Completion completion)
{
    // Cancellation comes before a stored decision: a cancelled token gives the error even when
    // access was already granted.
    if (cancellation.isCancelled()) {
        completion(cancelledError());
        return;
    }
    const AuthorizationStatus current = status(type);
    // WriteOnly is not in this list, so a request made with it goes on to the prompter, just as an
    // undecided one does.
    if (current == AuthorizationStatus::FullAccess || current == AuthorizationStatus::Restricted ||
        current == AuthorizationStatus::Denied) {
        completion(current);
        return;
    }
    auto request = std::make_shared<Request>(std::move(completion));
    request->keep(cancellation.onCancel([request] { request->finish(cancelledError()); }));
    if (request->isFinished()) {
        return; // cancelled before the prompt was shown: no prompt
    }
    // The callback captures the shared state rather than this object. Cancelling ends the request
    // but not the question: a later answer is still written to the file, and only its finish() has
    // no effect.
    m_prompter->prompt(type,
                       [shared = m_shared, request, type](Result<AuthorizationStatus> answer) {
                           if (!answer) {
                               request->finish(answer.error());
                               return;
                           }
                           // Nobody decided: nothing to record, the request ends with the
                           // status as it stands.
                           if (*answer == AuthorizationStatus::NotDetermined) {
                               // With WriteOnly on file and the dialog closed unanswered, the
                               // requester gets WriteOnly, not NotDetermined.
                               request->finish(shared->read(type));
                               return;
                           }
                           // Recording comes first, so nobody is told of access that the file
                           // doesn't hold. If the write fails, even a yes ends as an error; for a
                           // request already cancelled, the log line is the only trace of that.
                           if (auto recorded = shared->write(type, *answer); !recorded) {
                               shared->log("eventstore: the access answer could not be recorded: " +
                                           recorded.error().message);
                               request->finish(recorded.error());
                               return;
                           }
                           request->finish(shared->read(type));
                       });
}

} // namespace quorvel::eventstore
