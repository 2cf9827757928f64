// Searching the whole audit log: "audit.recent" with a query reads the log newest first, a page
// at a time, and says where it stopped; the model keeps the pages of the search the audit page
// asked for last and reads more as the page asks. Like the audit refresh, none of this takes the
// operation lock or shows an error: the page asks again.

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/RequestParameters.h"

namespace quorvel::app {

namespace {

// Events a page holds at most.
constexpr int auditSearchPageSize = 250;

using core_client::JSONValue;

JSONValue auditSearchParams(const AuditSearchQuery& query, std::optional<std::int64_t> before,
                            std::optional<std::int64_t> after)
{
    JSONValue::Object filters;
    if (!query.text.isEmpty()) {
        filters["text"] = jsonText(query.text);
    }
    if (!query.decision.isEmpty()) {
        filters["decision"] = jsonText(query.decision);
    }
    if (!query.profileID.isEmpty()) {
        filters["profileId"] = jsonText(query.profileID);
    }
    if (before) {
        filters["before"] = JSONValue(*before);
    }
    if (after) {
        filters["after"] = JSONValue(*after);
    }
    return JSONValue(JSONValue::Object{{"limit", JSONValue(auditSearchPageSize)},
                                       {"query", JSONValue(std::move(filters))}});
}

// Where an older page goes on, unless the model holds its most.
void setOlder(AuditSearchResults& results, std::optional<std::int64_t> next)
{
    results.full = results.events->size() >= AppModel::maximumAuditSearchEvents;
    results.older = results.full ? std::nullopt : next;
}

} // namespace

QCoro::Task<void> AppModel::searchAudit(AuditSearchQuery query)
{
    // The same query again is read again only when its first page failed.
    if (m_auditSearchQuery == query &&
        (m_auditSearchReading || (m_auditSearch && m_auditSearch->query == query))) {
        co_return;
    }
    m_auditSearchQuery = query;
    const std::uint64_t generation = ++m_auditSearchGeneration;
    m_auditSearchReading = true;
    m_auditOlderLoading = false;
    m_auditNewerLoading = false;
    QPointer<AppModel> self(this);
    try {
        auto page = co_await m_client->call<core_client::AuditPage>(
            core_client::CoreMethod::auditRecent, auditSearchParams(query, {}, {}));
        if (!self || generation != m_auditSearchGeneration) {
            co_return;
        }
        m_auditSearchReading = false;
        if (!page) {
            noteAuditReading(&page.error());
            co_return;
        }
        noteAuditReading(nullptr);
        AuditSearchResults results{std::move(query), nullptr, std::nullopt, false, page->end};
        results.events =
            std::make_shared<const std::vector<core_client::AuditEvent>>(std::move(page->events));
        setOlder(results, page->next);
        m_auditSearch = std::move(results);
        emit auditSearchChanged();
    } catch (...) {
        // Silent by design: the page asks again.
        if (self && generation == m_auditSearchGeneration) {
            m_auditSearchReading = false;
        }
    }
}

QCoro::Task<void> AppModel::loadOlderAuditEvents()
{
    if (!m_auditSearch || !m_auditSearch->older || m_auditOlderLoading ||
        m_auditSearch->query != m_auditSearchQuery) {
        co_return;
    }
    const std::uint64_t generation = m_auditSearchGeneration;
    const std::int64_t before = *m_auditSearch->older;
    m_auditOlderLoading = true;
    QPointer<AppModel> self(this);
    try {
        auto page = co_await m_client->call<core_client::AuditPage>(
            core_client::CoreMethod::auditRecent,
            auditSearchParams(m_auditSearch->query, before, {}));
        if (!self) {
            co_return;
        }
        if (generation != m_auditSearchGeneration || !m_auditSearch ||
            m_auditSearch->older != before) {
            co_return;
        }
        m_auditOlderLoading = false;
        if (!page) {
            co_return;
        }
        // Older events go before the ones held: the list stays oldest first.
        auto events =
            std::make_shared<std::vector<core_client::AuditEvent>>(std::move(page->events));
        events->insert(events->end(), m_auditSearch->events->begin(), m_auditSearch->events->end());
        m_auditSearch->events = std::move(events);
        setOlder(*m_auditSearch, page->next);
        emit auditSearchChanged();
    } catch (...) {
        if (self && generation == m_auditSearchGeneration) {
            m_auditOlderLoading = false;
        }
    }
}

QCoro::Task<void> AppModel::refreshAuditSearch()
{
    if (!m_auditSearch || m_auditNewerLoading || m_auditSearch->query != m_auditSearchQuery) {
        co_return;
    }
    const std::uint64_t generation = m_auditSearchGeneration;
    const std::int64_t after = m_auditSearch->end;
    m_auditNewerLoading = true;
    QPointer<AppModel> self(this);
    try {
        auto page = co_await m_client->call<core_client::AuditPage>(
            core_client::CoreMethod::auditRecent,
            auditSearchParams(m_auditSearch->query, std::nullopt, after));
        if (!self || generation != m_auditSearchGeneration || !m_auditSearch) {
            co_return;
        }
        m_auditNewerLoading = false;
        if (!page || m_auditSearch->end != after) {
            co_return;
        }
        if (page->next) {
            // More came than one page: what lies between is not read, so the search starts
            // over from this page rather than show a gap.
            m_auditSearch->events = std::make_shared<const std::vector<core_client::AuditEvent>>(
                std::move(page->events));
            m_auditOlderLoading = false;
            setOlder(*m_auditSearch, page->next);
        } else if (!page->events.empty()) {
            auto events =
                std::make_shared<std::vector<core_client::AuditEvent>>(*m_auditSearch->events);
            std::move(page->events.begin(), page->events.end(), std::back_inserter(*events));
            // Held at its most, the oldest go.
            if (events->size() > maximumAuditSearchEvents) {
                events->erase(events->begin(),
                              events->begin() + static_cast<std::ptrdiff_t>(
                                                    events->size() - maximumAuditSearchEvents));
                m_auditSearch->full = true;
                m_auditSearch->older.reset();
            }
            m_auditSearch->events = std::move(events);
        }
        m_auditSearch->end = page->end;
        emit auditSearchChanged();
    } catch (...) {
        if (self && generation == m_auditSearchGeneration) {
            m_auditNewerLoading = false;
        }
    }
}

} // namespace quorvel::app
