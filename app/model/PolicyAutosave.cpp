/*
 * Saves a policy draft in the background, one store at a time, and tracks whether it still matches
 * what the core holds. An edit makes the draft differ from the baseline; save() submits it, and
 * success moves the baseline and submits again if the draft changed meanwhile. A failure sets an
 * error that blocks both saving and adopting fresh states until reconcile() or reload() has read
 * the stored policy. The saving flag also keeps those reads and the saves from overlapping.
 */
#include "app/model/PolicyAutosave.h"

namespace quorvel::app {

namespace {

const QString conflictText = QStringLiteral(
    "The saved policy changed elsewhere. Reload it before making further changes.");

// A failure must halt even when it comes without words: an empty text would read as no error.
QString autosaveFailureText(QString text)
{
    return text.isEmpty() ? QStringLiteral("Could not save this policy.") : text;
}

QString autosaveReadFailureText(QString text)
{
    return text.isEmpty() ? QStringLiteral("Could not read the saved policy.") : text;
}

} // namespace

// m_draft must stay declared ahead of m_baseline: members are initialized in declaration order,
// and the move empties `initial`.
PolicyAutosave::PolicyAutosave(InlinePolicyDraft initial, std::uint64_t revision, QObject* parent)
    : QObject(parent), m_draft(initial), m_baseline(std::move(initial)),
      m_observedRevision(revision)
{}

void PolicyAutosave::setDraft(const InlinePolicyDraft& draft)
{
    if (m_draft == draft) {
        return;
    }
    m_draft = draft;
    emit draftChanged();
}

void PolicyAutosave::setSaving(bool saving)
{
    if (m_saving == saving) {
        return;
    }
    m_saving = saving;
    emit savingChanged();
}

void PolicyAutosave::setError(const QString& error)
{
    // A null text means no error, yet QString compares null and empty as equal, so nullness is
    // compared too.
    if (m_error == error && m_error.isNull() == error.isNull()) {
        return;
    }
    m_error = error;
    emit errorChanged();
}

void PolicyAutosave::setSaved(bool saved)
{
    if (m_saved == saved) {
        return;
    }
    m_saved = saved;
    emit savedChanged();
}

void PolicyAutosave::observe(const InlinePolicyDraft& fresh, std::uint64_t revision)
{
    if (revision <= m_observedRevision) {
        return;
    }
    // The revision is recorded even when the state is then ignored. If revision 8 arrives during a
    // save, its content is not adopted, and only 9 or later can be.
    m_observedRevision = revision;
    if (m_saving || !m_error.isNull() || m_draft != m_baseline) {
        return;
    }
    m_baseline = fresh;
    setDraft(fresh);
}

void PolicyAutosave::save(Store store)
{
    if (m_saving || !m_error.isNull() || m_draft == m_baseline) {
        return;
    }
    // The draft may be edited while the store runs, so the submitted value is kept apart from it.
    InlinePolicyDraft submission = m_draft;
    m_uncertainSubmission = submission;
    // Set before the task starts: a store that answers at once ends the save inside this call.
    setSaving(true);
    setSaved(false);
    runSave(QPointer<PolicyAutosave>(this), std::move(store), std::move(submission));
}

QCoro::Task<void> PolicyAutosave::runSave(QPointer<PolicyAutosave> self, Store store,
                                          InlinePolicyDraft submission)
{
    std::optional<QString> failure;
    try {
        if (!store) {
            throw ActionFailure(AppError::other(QString()));
        }
        QCoro::Task<std::optional<QString>> storing = store(submission);
        auto result = co_await std::move(storing);
        failure = std::move(result);
    } catch (...) {
        failure = errorOfCurrentException().displayText();
    }
    // The object may have been destroyed while the store ran; from here on it is reached only
    // through the guarded pointer.
    if (!self) {
        co_return;
    }
    try {
        self->finishSave(std::move(store), submission, failure);
    } catch (...) {
        // A top-level task: nothing may escape it. finishSave has cleared `saving` first.
    }
}

void PolicyAutosave::finishSave(Store store, const InlinePolicyDraft& submission,
                                const std::optional<QString>& failure)
{
    if (failure) {
        // The core may or may not have applied it: the submission stays uncertain.
        setError(autosaveFailureText(*failure));
    } else {
        // The baseline becomes what was sent, not the current draft. If A was sent and the draft
        // is now B, they differ and the save() below sends B; if they are equal, that save()
        // returns and the chain ends.
        m_baseline = submission;
        m_uncertainSubmission.reset();
        setSaved(true);
    }
    // This must come before save(), which does nothing while a save is running.
    setSaving(false);
    if (m_error.isNull()) {
        save(std::move(store));
    }
}

// Turns an exception or an empty reader into an error result, so that the callers always reach the
// code that clears `saving`.
QCoro::Task<ActionResult<InlinePolicyDraft>> PolicyAutosave::readCatching(Read read)
{
    try {
        if (!read) {
            throw ActionFailure(AppError::other(QString()));
        }
        QCoro::Task<ActionResult<InlinePolicyDraft>> reading = read();
        auto result = co_await std::move(reading);
        co_return result;
    } catch (...) {
        co_return errorOfCurrentException();
    }
}

QCoro::Task<void> PolicyAutosave::reconcile(Read read)
{
    if (m_saving) {
        co_return;
    }
    setSaving(true);
    QPointer<PolicyAutosave> self(this);
    auto fresh = co_await readCatching(std::move(read));
    if (!self) {
        co_return;
    }
    if (!fresh) {
        setError(autosaveReadFailureText(fresh.error().localizedDescription()));
        setSaving(false);
        co_return;
    }
    // Take baseline A, a failed submission B and a draft now at C. Reading A means B was not
    // applied, reading B means it was, and C already matches the draft; a different value D is a
    // conflict.
    const bool accepted = *fresh == m_baseline || *fresh == m_draft ||
                          (m_uncertainSubmission && *fresh == *m_uncertainSubmission);
    if (!accepted) {
        setError(conflictText);
        setSaving(false);
        co_return;
    }
    m_baseline = *fresh;
    m_uncertainSubmission.reset();
    setError(QString());
    // The draft is kept, so it counts as saved only if it equals the stored policy. No save starts
    // here, but with the error cleared the next save() can send the difference.
    setSaved(m_draft == *fresh);
    setSaving(false);
}

// Unlike reconcile(), this accepts whatever is stored and drops local edits. A failed read leaves
// the draft and baseline untouched.
QCoro::Task<void> PolicyAutosave::reload(Read read)
{
    if (m_saving) {
        co_return;
    }
    setSaving(true);
    QPointer<PolicyAutosave> self(this);
    auto fresh = co_await readCatching(std::move(read));
    if (!self) {
        co_return;
    }
    if (!fresh) {
        setError(autosaveReadFailureText(fresh.error().localizedDescription()));
        setSaving(false);
        co_return;
    }
    // The baseline is set before the draft so that handlers of draftChanged() find the two equal.
    m_baseline = *fresh;
    m_uncertainSubmission.reset();
    setDraft(*fresh);
    setError(QString());
    setSaved(true);
    setSaving(false);
}

} // namespace quorvel::app

#include "moc_PolicyAutosave.cpp"
