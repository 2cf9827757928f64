#pragma once

// The autosave object of one inline policy editor: the draft the editor shows and edits, and the
// policy last known to be stored in the core (the baseline). The model keeps one per
// PolicyEditorKey for its whole life and hands it every newly installed state through observe().
// The editor's saving, confirming and reloading build on the same state (saving, error, saved).
//
// Threads: main thread only.

#include <cstdint>
#include <optional>

#include <QObject>
#include <QString>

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

signals:
    void draftChanged();
    void savingChanged();
    void errorChanged();
    void savedChanged();

private:
    InlinePolicyDraft m_draft;
    bool m_saving = false;
    QString m_error;
    bool m_saved = false;
    InlinePolicyDraft m_baseline;
    std::optional<InlinePolicyDraft> m_uncertainSubmission;
    std::uint64_t m_observedRevision = 0;
};

} // namespace quorvel::app
