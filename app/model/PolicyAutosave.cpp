#include "app/model/PolicyAutosave.h"

namespace quorvel::app {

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

void PolicyAutosave::observe(const InlinePolicyDraft& fresh, std::uint64_t revision)
{
    if (revision <= m_observedRevision) {
        return;
    }
    m_observedRevision = revision;
    if (m_saving || !m_error.isNull() || m_draft != m_baseline) {
        return;
    }
    m_baseline = fresh;
    setDraft(fresh);
}

} // namespace quorvel::app
