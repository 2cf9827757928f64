#pragma once

// What the audit log page shows of an event, and which events it shows: the ten columns with
// their cells and tooltips, the scope and search texts, and the filter by profile, decision and
// free text. The search ignores case as the user's language does (full Unicode case folding, with
// the Turkic dotted and dotless i under Turkish and Azerbaijani), so both sides are folded; the
// folded texts of a whole list are built once, off the GUI thread (AuditSearchIndex), and a
// keystroke only scans them.
//
// Threads: every function is pure and may run on any thread; the index is immutable once built.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QLocale>
#include <QString>

#include "core_client/records/AuditEvent.h"

namespace quorvel::core_client {
struct CoreState;
} // namespace quorvel::core_client

namespace quorvel::app::operations {

enum class AuditColumn
{
    time,
    decision,
    action,
    scope,
    resource,
    interface,
    actor,
    actingProfile,
    targetProfile,
    bytes,
};
inline constexpr int auditColumnCount = 10;
inline constexpr std::array<AuditColumn, auditColumnCount> auditColumns{
    AuditColumn::time,  AuditColumn::decision,      AuditColumn::action,
    AuditColumn::scope, AuditColumn::resource,      AuditColumn::interface,
    AuditColumn::actor, AuditColumn::actingProfile, AuditColumn::targetProfile,
    AuditColumn::bytes};

struct AuditColumnSpec
{
    const char* id;    // the stored layout's key
    const char* title; // the header
    int minimum;       // width in pixels; the fixed width of a fixed column
    int ideal;         // the width the column starts with
    bool fixed;
};

const AuditColumnSpec& auditColumnSpec(AuditColumn column);
std::optional<AuditColumn> auditColumnFromID(std::string_view id);

// The value "all" of the profile and decision filters.
inline const QString allAuditValue = QStringLiteral("all");

struct AuditFilters
{
    QString profileID = allAuditValue; // "all" or a profile id
    QString decision = allAuditValue;  // "all", "allowed" or "denied"
    QString search;                    // as typed
};

// The metadata's "target_access_profile_id" when it is a JSON string; nothing otherwise.
std::optional<std::string> auditTargetProfileID(const core_client::AuditEvent& event);
// The person who acted through the mobile API: the metadata's "humanProfileId" of an event of
// the "mobile" interface, when it is a JSON string; nothing otherwise.
std::optional<std::string> auditHumanProfileID(const core_client::AuditEvent& event);

// The connector's name, else the folder's name, else "—"; an id that the state (which may be
// null) does not hold is shown as the id.
QString auditScope(const core_client::AuditEvent& event, const core_client::CoreState* state);
// `resourceId`, else `requestedPath`, else `resolvedPath`, else "—".
QString auditResourceText(const core_client::AuditEvent& event);
// The written count when there is one, else the returned count, in decimal units of the locale;
// "—" when there is neither.
QString auditBytesText(const core_client::AuditEvent& event, const QLocale& locale = QLocale());
// The 21 values the search box matches, present ones only, then the forms the screens show of
// them where those differ (names with their escapes, a server's tool quoted, the owner's records
// by their shown names), joined by single blanks.
QString auditSearchText(const core_client::AuditEvent& event, const core_client::CoreState* state);

// What happened, in one word the decision pill shows: for an agent's call under the owner's
// approval "asked", "waiting", "approved", "declined", "expired", "withdrawn", "interrupted",
// "running" or "ran"; "denied" for a call refused otherwise; else the event's own "allowed" or
// "denied".
QString auditOutcome(const core_client::AuditEvent& event);
// What an owner's change changed, in the core's words (the metadata's "change"): "Allow CLI
// commands: on". Empty when the event says nothing of it.
QString auditChange(const core_client::AuditEvent& event);
// The Interface column: `interfaceLabel`, and " over HTTP" for an agent's call that came over
// the MCP endpoint (the metadata's "transport" "http"), as the Inbox says it.
QString auditInterfaceText(const core_client::AuditEvent& event);
// Why it ended so, for the row itself: the denial reason, else the owner's reason for a decline
// (empty when none).
QString auditReason(const core_client::AuditEvent& event);
// The operation the event is about: the one the agent asked for (for the owner's decision on a
// request too), else the event's action. A local server's tool is its real name.
std::string auditOperationID(const core_client::AuditEvent& event);
// The real name of a local server's tool for such an operation id ("mcp.tools.<name>"); the
// screens show it as it is, never made readable.
std::optional<QString> serverToolName(std::string_view operationID);
// The operation as a row names it: "tool " and a server tool's real name (escaped and quoted,
// as every screen shows it), else the readable form of an id the core defines.
QString auditOperationText(const core_client::AuditEvent& event);

// A cell's text, and its tooltip's plain text, every value in it escaped (empty: no tooltip).
QString auditCellText(const core_client::AuditEvent& event, AuditColumn column,
                      const core_client::CoreState* state, const QLocale& locale = QLocale());
QString auditCellToolTip(const core_client::AuditEvent& event, AuditColumn column);

// "1 event shown", "0 events shown".
QString auditSubtitle(std::size_t shown);

// Whether the locale's case rules are the Turkic ones (Turkish, Azerbaijani).
bool usesTurkicCaseRules(const QLocale& locale);
// Full Unicode case folding; `turkic` folds I to ı and İ to i.
QString foldedForSearch(const QString& text, bool turkic);
// The search as the filter uses it: trimmed of Unicode white space, then folded.
QString foldedSearchTerm(const QString& search, bool turkic);

// What the filter scans of an event's search text: the text folded, then, apart from it, its
// look-alike form (ui::lookAlikeKey(), the form the name checks compare), so that a search finds a
// name written with look-alike or hidden characters: "sendmail" finds "send\u200Bmail", and
// "read_data" a name with a Cyrillic "а" in it.
QString auditSearchKey(const QString& searchText, bool turkic);

// Which pairs of adjacent characters a text holds, as a set of a few hundred bits: a text that
// lacks a pair of a search cannot hold the search, and is passed over without a scan.
struct AuditTextPairs
{
    std::array<std::uint64_t, 8> bits{};

    static AuditTextPairs of(const QString& text);
    // Whether every pair `needed` holds is held here too.
    bool holdsAll(const AuditTextPairs& needed) const;
};

// The folded search texts of one event list against one state, by position (auditSearchKey()),
// and the pairs each holds. The pairs are made with the whole index, off the GUI thread: an index
// continued as the list grows shares them, from `pairsFrom` on, and has none for the events it
// added (they are scanned).
struct AuditSearchIndex
{
    std::shared_ptr<const std::vector<core_client::AuditEvent>> events;
    std::shared_ptr<const core_client::CoreState> state;
    bool turkic = false;
    std::vector<QString> folded;
    std::shared_ptr<const std::vector<AuditTextPairs>> pairs;
    std::size_t pairsFrom = 0;

    // The pairs of the text at `position`, when known.
    const AuditTextPairs* pairsAt(std::size_t position) const
    {
        return pairs && position < folded.size() && pairsFrom + position < pairs->size()
                   ? &(*pairs)[pairsFrom + position]
                   : nullptr;
    }
};

std::shared_ptr<const AuditSearchIndex>
buildAuditSearchIndex(std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                      std::shared_ptr<const core_client::CoreState> state, bool turkic);

// How `newer`, a later copy of a list of the log's newest events, continues `older`: the number
// of `older`'s oldest events it no longer holds and of new events after the rest, when the rest
// of `older` begins `newer` unchanged and each number is at most `limit`. The log only grows at
// its end, so a kept part whose ends match is the same throughout: finding the step costs what
// changed, not the list's length. Nothing when `newer` does not continue `older` so.
struct AuditListStep
{
    std::size_t dropped = 0;
    std::size_t added = 0;
};
std::optional<AuditListStep> auditListStep(const std::vector<core_client::AuditEvent>& older,
                                           const std::vector<core_client::AuditEvent>& newer,
                                           std::size_t limit);

// The index of `events`, a list that continues the one `older` indexes by `step`, against the
// same state: the kept events' texts taken as they are, only the added ones' made.
std::shared_ptr<const AuditSearchIndex>
continuedAuditSearchIndex(const AuditSearchIndex& older,
                          std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                          AuditListStep step);

// The positions of the events shown, from the last event to the first. `index`, when given,
// holds each event's auditSearchKey() by position; without it the keys are made here. An event
// is found when its folded text holds the folded search, or its look-alike form the search's.
// `candidates`, when given, are the only positions looked at, in their order: the rows a narrower
// search found, which hold every row of a search that contains it.
std::vector<int> filterAuditEvents(const std::vector<core_client::AuditEvent>& events,
                                   const AuditFilters& filters, const core_client::CoreState* state,
                                   bool turkic, const AuditSearchIndex* index = nullptr,
                                   const std::vector<int>* candidates = nullptr);

// Drops a reference on the thread pool. The last reference to an event list or a state frees
// thousands of records, which would hold the GUI thread for milliseconds.
void releaseOnThreadPool(std::shared_ptr<const void> pointer);

} // namespace quorvel::app::operations
