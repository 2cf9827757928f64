#pragma once

// The autosave object of one inline policy editor: the draft the editor shows and edits, and the
// policy last known to be stored in the core (the baseline). The model keeps one per
// PolicyEditorKey for its whole life and hands it every newly installed state through observe().
//
// It keeps at most one save, reconcile or reload running (the `saving` flag alone decides; a
// call made while one runs does nothing and is not queued). Edits made while a save runs are
// folded into one follow-up save of the latest draft. A failed save halts it with the failure
// text: nothing is saved or taken in until a reconcile accepts the stored policy or a reload
// replaces the draft.
//
// Threads: main thread only. The tasks it starts hold it through a QPointer, so it may go while
// a store or read is running; they catch everything, so `saving` never stays set.

#include <cstdint>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/model/AppError.h"
#include "app/model/InlinePolicyDraft.h"

namespace quorvel::app {

class PolicyAutosave final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(quorvel::app::InlinePolicyDraft draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(bool saving READ isSaving NOTIFY savingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool saved READ isSaved NOTIFY savedChanged)

public:
    // Starts with the draft as both draft and baseline, not saving, not saved, without error,
    // with the revision as the last one observed.
    PolicyAutosave(InlinePolicyDraft initial, std::uint64_t revision, QObject* parent = nullptr);

    // Stores a draft: nothing when the core accepted it, else the failure text to show.
    using Store = std::function<QCoro::Task<std::optional<QString>>(InlinePolicyDraft)>;
    // Reads the policy the core stores now.
    using Read = std::function<QCoro::Task<ActionResult<InlinePolicyDraft>>()>;

    const InlinePolicyDraft& draft() const { return m_draft; }
    // The editor's controls write here.
    void setDraft(const InlinePolicyDraft& draft);
    bool isSaving() const { return m_saving; }
    // The text of the last failure (null when none); while set, nothing is saved or taken in.
    const QString& error() const { return m_error; }
    bool isSaved() const { return m_saved; }

    // Takes in the draft read from a newly installed state of the given revision: a revision not
    // newer than the last one observed is ignored; otherwise it is recorded, and when nothing is
    // running, no error is shown and there are no local edits, the draft becomes both baseline
    // and draft. Local edits are never overwritten.
    void observe(const InlinePolicyDraft& fresh, std::uint64_t revision);

    // Starts storing the draft and returns at once; does nothing while something runs, while
    // halted or when the draft is what the core is known to store. After a success it calls
    // itself again with the same store, which stores edits made meanwhile.
    void save(Store store);
    // After a failure: reads the stored policy and accepts it when it equals the baseline, the
    // draft or the uncertain submission (clearing the error and keeping the draft); anything else
    // halts with the conflict text. The caller saves again afterwards.
    QCoro::Task<void> reconcile(Read read);
    // Replaces draft and baseline with the stored policy and clears the error.
    QCoro::Task<void> reload(Read read);

    // For inspection: the policy last known to be stored, and the draft of a save that runs or
    // of the last one that failed.
    const InlinePolicyDraft& baseline() const { return m_baseline; }
    const std::optional<InlinePolicyDraft>& uncertainSubmission() const
    {
        return m_uncertainSubmission;
    }

signals:
    void draftChanged();
    void savingChanged();
    void errorChanged();
    void savedChanged();

private:
    static QCoro::Task<void> runSave(QPointer<PolicyAutosave> self, Store store,
                                     InlinePolicyDraft submission);
    static QCoro::Task<ActionResult<InlinePolicyDraft>> readCatching(Read read);
    void finishSave(Store store, const InlinePolicyDraft& submission,
                    const std::optional<QString>& failure);
    void setSaving(bool saving);
    void setError(const QString& error);
    void setSaved(bool saved);

    InlinePolicyDraft m_draft;
    bool m_saving = false;
    QString m_error;
    bool m_saved = false;
    InlinePolicyDraft m_baseline;
    std::optional<InlinePolicyDraft> m_uncertainSubmission;
    std::uint64_t m_observedRevision = 0;
};

} // namespace quorvel::app
