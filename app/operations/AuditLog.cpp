/*
 * Turns audit events into the words, cells and tooltips of the audit table, and finds the events
 * that match a profile, a decision and a search. For searching, each event becomes one text, which
 * is case-folded and joined to its look-alike form as a key; a small bit set per key rules out
 * most hopeless scans. An index keeps the keys together with the events and state they were made
 * from, and can be continued when the log only moved on. The search term must be folded with the
 * same Turkic setting as the keys, or matches are lost.
 */
#include "app/operations/AuditLog.h"

#include <algorithm>
#include <array>

#include <QStringMatcher>
#include <QThreadPool>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/ui/DisplayHelpers.h"
#include "app/ui/OutsideText.h"
#include "app/ui/StatusPill.h"
#include "core_client/records/CoreState.h"

namespace quorvel::app::operations {

namespace {

// Indexed by the enumerator's value, so the entries must stay in the order of AuditColumn. The
// numbers are the minimum and the ideal width: time may shrink to 135 and starts at 150. Fixed
// columns give the same number twice, since their width is read from the minimum alone.
constexpr std::array<AuditColumnSpec, auditColumnCount> auditColumnSpecs{{
    {"time", "Time", 135, 150, false},
    {"decision", "Decision", 82, 82, true},
    {"action", "Action", 150, 190, false},
    {"scope", "Scope", 110, 150, false},
    {"resource", "Resource", 130, 180, false},
    // Wide enough for "MCP over HTTP".
    {"interface", "Interface", 110, 110, true},
    {"actor", "Actor", 100, 125, false},
    {"actingProfile", "Acting Profile", 115, 145, false},
    {"targetProfile", "Target Profile", 115, 145, false},
    {"bytes", "Bytes", 75, 75, true},
}};

QString auditText(const std::string& text)
{
    return ui::fromOutsideUtf8(text);
}

QString auditText(const std::optional<std::string>& text)
{
    return text ? auditText(*text) : QString();
}

// The result points into `records`, so it is valid only as long as the state that holds them. With
// duplicate ids the first record wins.
template <typename Record>
const Record* auditFind(const std::vector<Record>& records, const std::string& id)
{
    for (const Record& record : records) {
        if (record.id == id) {
            return &record;
        }
    }
    return nullptr;
}

// Returns a reference to one of its arguments, so pass fields of the event, not temporaries that
// must outlive the statement. Only an absent first value gives way to the second; a present but
// empty string still wins.
const std::optional<std::string>& auditFirst(const std::optional<std::string>& first,
                                             const std::optional<std::string>& second)
{
    return first ? first : second;
}

bool auditIsWhiteSpace(QChar high, QChar low, qsizetype& length)
{
    char32_t codePoint = high.unicode();
    length = 1;
    // A character outside the basic plane takes two UTF-16 units and is tested as one code point;
    // `length` tells the caller how many units to step over. An unpaired surrogate is tested
    // alone.
    if (high.isHighSurrogate() && low.isLowSurrogate()) {
        codePoint = QChar::surrogateToUcs4(high, low);
        length = 2;
    }
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

// Trims Unicode White_Space (not only what QString::trimmed() knows) from both ends.
QString auditTrimmed(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        qsizetype length = 1;
        const QChar next = begin + 1 < end ? text.at(begin + 1) : QChar();
        if (!auditIsWhiteSpace(text.at(begin), next, length)) {
            break;
        }
        begin += length;
    }
    // If the text is all white space, `begin` has already reached `end`, this loop does not run
    // and the result is empty.
    while (end > begin) {
        qsizetype length = 1;
        QChar high = text.at(end - 1);
        QChar low;
        // Walking backwards meets the low half of a pair first, so the two are swapped into place.
        // The bound on `begin` keeps the look-back inside the part not yet trimmed.
        if (high.isLowSurrogate() && end - 2 >= begin && text.at(end - 2).isHighSurrogate()) {
            low = high;
            high = text.at(end - 2);
        }
        if (!auditIsWhiteSpace(high, low, length)) {
            break;
        }
        end -= length;
    }
    return text.mid(begin, end - begin);
}

} // namespace

const AuditColumnSpec& auditColumnSpec(AuditColumn column)
{
    // at() throws for a value outside the table instead of reading past it.
    return auditColumnSpecs.at(static_cast<std::size_t>(column));
}

std::optional<AuditColumn> auditColumnFromID(std::string_view id)
{
    // The comparison is exact and case-sensitive; an unknown id gives nullopt, which the layout
    // reader uses to skip it.
    for (AuditColumn column : auditColumns) {
        if (id == auditColumnSpec(column).id) {
            return column;
        }
    }
    return std::nullopt;
}

std::optional<std::string> auditTargetProfileID(const core_client::AuditEvent& event)
{
    if (!event.metadata) {
        return std::nullopt;
    }
    const auto found = event.metadata->find("target_access_profile_id");
    if (found == event.metadata->end()) {
        return std::nullopt;
    }
    // A value under this key that is not a string counts as absent.
    if (const std::string* text = found->second.stringValue()) {
        return *text;
    }
    return std::nullopt;
}

std::optional<std::string> auditHumanProfileID(const core_client::AuditEvent& event)
{
    // The person is reported only for events of the mobile interface, even if another event's
    // metadata holds the same key.
    if (event.interface != "mobile" || !event.metadata) {
        return std::nullopt;
    }
    const auto found = event.metadata->find("humanProfileId");
    if (found == event.metadata->end()) {
        return std::nullopt;
    }
    if (const std::string* text = found->second.stringValue()) {
        return *text;
    }
    return std::nullopt;
}

QString auditScope(const core_client::AuditEvent& event, const core_client::CoreState* state)
{
    // A connector takes precedence over a folder. When the state is null or no longer holds the
    // record, the bare id is shown, so an event about a removed connector still says where it
    // happened.
    if (event.connectorId) {
        if (state) {
            if (const auto* connector = auditFind(state->connectors, *event.connectorId)) {
                return auditText(connector->name);
            }
        }
        return auditText(*event.connectorId);
    }
    if (event.rootId) {
        if (state) {
            if (const auto* root = auditFind(state->roots, *event.rootId)) {
                return auditText(root->name);
            }
        }
        return auditText(*event.rootId);
    }
    // The core keeps an id an agent named for a folder, and that names none, apart from rootId.
    if (event.metadata) {
        const auto found = event.metadata->find("unknownRootId");
        if (found != event.metadata->end()) {
            if (const std::string* text = found->second.stringValue()) {
                return QStringLiteral("Unknown folder \u201c") + auditText(*text) +
                       QStringLiteral("\u201d");
            }
        }
    }
    return ui::noValueText;
}

QString auditResourceText(const core_client::AuditEvent& event)
{
    // The first one present is taken: the resource id, then the path as requested, then the path
    // as resolved.
    const auto& resource =
        auditFirst(auditFirst(event.resourceId, event.requestedPath), event.resolvedPath);
    return resource ? auditText(*resource) : ui::noValueText;
}

QString auditBytesText(const core_client::AuditEvent& event, const QLocale& locale)
{
    // Bytes written win over bytes returned, even when the written count is 0, because only
    // presence is tested. SI units count in thousands: 1500000 reads as 1.5 MB in an English
    // locale.
    const std::optional<std::int64_t>& bytes =
        event.bytesWritten ? event.bytesWritten : event.bytesReturned;
    if (!bytes) {
        return ui::noValueText;
    }
    return locale.formattedDataSize(*bytes, 1, QLocale::DataSizeSIFormat);
}

// Joins stored ids, raw texts and displayed labels with spaces, so an event is found by its
// connector's id as well as by its name. The names come from `state`, so the text goes stale when
// a record is renamed.
QString auditSearchText(const core_client::AuditEvent& event, const core_client::CoreState* state)
{
    const std::optional<std::string> target = auditTargetProfileID(event);
    QStringList values;
    values.reserve(21);
    auto add = [&values](const std::optional<std::string>& value) {
        if (value) {
            values.append(auditText(*value));
        }
    };
    values.append(auditText(event.action));
    add(event.operationId);
    values.append(ui::humanizedIdentifier(event.operationId ? *event.operationId : event.action));
    values.append(auditText(event.interface));
    values.append(auditInterfaceText(event));
    values.append(auditText(event.actor));
    values.append(ui::actorLabel(event.actor, event.interface));
    if (const std::optional<std::string> person = auditHumanProfileID(event)) {
        values.append(ui::shownRecordName(state, ui::NamedRecord::humanProfile, person).text);
    }
    add(event.connectorId);
    add(event.resourceId);
    add(event.rootId);
    values.append(auditScope(event, state));
    values.append(auditResourceText(event));
    add(event.accessProfileId);
    values.append(ui::profileLabel(event.accessProfileId, state));
    values.append(ui::profileLabel(target, state));
    add(event.accessCredentialId);
    add(event.requestedPath);
    add(event.resolvedPath);
    add(event.denialReason);
    add(target);
    // The owner searches for what the screens show: a name holding a character drawn as an
    // escape is found by that form too (the owner's records by their names so shown), and a
    // server's tool by its quoted name. Only forms that differ from the stored ones are added.
    QStringList shown;
    // New forms are gathered in `shown` because the loop below walks `values`, which must not grow
    // while it is being iterated.
    const auto addShown = [&values, &shown](const QString& form) {
        if (!form.isEmpty() && !values.contains(form) && !shown.contains(form)) {
            shown.append(form);
        }
    };
    for (const QString& value : std::as_const(values)) {
        addShown(ui::visibleName(value));
    }
    addShown(ui::withoutIsolates(auditOperationText(event)));
    // The metadata is added after that loop, so no escaped form is made of the whole JSON text.
    values.append(event.metadata ? ui::formattedJSON(core_client::JSONValue(*event.metadata))
                                 : ui::noValueText);
    values.append(shown);
    return values.join(QLatin1Char(' '));
}

namespace {

// Null stands for no metadata, no such key or a value that is not a string. Otherwise the pointer
// leads into the event and must not outlive it.
const std::string* auditMetadataText(const core_client::AuditEvent& event, const char* key)
{
    if (!event.metadata) {
        return nullptr;
    }
    const auto found = event.metadata->find(key);
    if (found == event.metadata->end()) {
        return nullptr;
    }
    return found->second.stringValue();
}

} // namespace

QString auditOutcome(const core_client::AuditEvent& event)
{
    const std::string& action = event.action;
    // Anything but the exact word "allowed" counts as refused in the cases below.
    const bool allowed = event.allowedOrDenied == "allowed";
    if (action == "approval_request_create") {
        return QStringLiteral("asked");
    }
    if (action == "approval.approve") {
        return allowed ? QStringLiteral("approved") : QStringLiteral("denied");
    }
    if (action == "approval.decline") {
        return allowed ? QStringLiteral("declined") : QStringLiteral("denied");
    }
    if (action == "approval_request_expire") {
        return QStringLiteral("expired");
    }
    if (action == "approval_request_withdraw") {
        return QStringLiteral("withdrawn");
    }
    if (action == "approval_request_interrupt") {
        return QStringLiteral("interrupted");
    }
    if (action == "tools/call") {
        if (allowed) {
            // A call the server received that ended without its result says how it ended.
            const std::string* ended = auditMetadataText(event, "outcome");
            static const std::array<std::string_view, 3> endings{"timed_out", "interrupted",
                                                                 "unknown"};
            // Without an "outcome", or with one not in the list, an allowed call counts as having
            // run.
            for (const std::string_view ending : endings) {
                if (ended && *ended == ending) {
                    return QString::fromLatin1(ending.data(), qsizetype(ending.size()));
                }
            }
            return QStringLiteral("ran");
        }
        const std::string* code = auditMetadataText(event, "code");
        static const std::array<std::pair<std::string_view, const char*>, 5> byCode{{
            {"core_approval_pending", "waiting"},
            {"core_approval_running", "running"},
            {"core_approval_declined", "declined"},
            {"core_approval_expired", "expired"},
            {"core_call_withdrawn", "withdrawn"},
        }};
        // A refused call with the code "core_approval_pending" is shown as "waiting", since it is
        // not a final no. A missing or unlisted code stays "denied".
        for (const auto& [known, word] : byCode) {
            if (code && *code == known) {
                return QString::fromLatin1(word);
            }
        }
        return QStringLiteral("denied");
    }
    // For all other actions the stored decision is shown as it stands.
    return auditText(event.allowedOrDenied);
}

QString auditChange(const core_client::AuditEvent& event)
{
    if (const std::string* change = auditMetadataText(event, "change")) {
        return auditText(*change);
    }
    return {};
}

QString auditInterfaceText(const core_client::AuditEvent& event)
{
    const QString label = ui::interfaceLabel(event.interface);
    // An "mcp" event gets the suffix only if its metadata gives the transport as "http"; other or
    // missing transports show the plain label.
    if (event.interface == "mcp") {
        if (const std::string* transport = auditMetadataText(event, "transport");
            transport && *transport == "http") {
            return label + QStringLiteral(" over HTTP");
        }
    }
    return label;
}

QString auditReason(const core_client::AuditEvent& event)
{
    // An empty denial reason is treated like a missing one, so the metadata's reason still gets
    // its chance. Callers test the result for emptiness before adding a separator.
    if (event.denialReason && !event.denialReason->empty()) {
        return auditText(*event.denialReason);
    }
    if (const std::string* reason = auditMetadataText(event, "reason")) {
        return auditText(*reason);
    }
    return {};
}

std::string auditOperationID(const core_client::AuditEvent& event)
{
    if (event.operationId) {
        return *event.operationId;
    }
    // The owner's decision on a request and the core's own steps on it name the operation
    // asked for in their metadata.
    if (event.action.starts_with("approval")) {
        if (const std::string* operation = auditMetadataText(event, "operationId")) {
            return *operation;
        }
    }
    return event.action;
}

std::optional<QString> serverToolName(std::string_view operationID)
{
    constexpr std::string_view prefix = "mcp.tools.";
    // The bare prefix names no tool and is refused, so a returned name has at least one byte
    // behind it: "mcp.tools.search" gives "search".
    if (!operationID.starts_with(prefix) || operationID.size() == prefix.size()) {
        return std::nullopt;
    }
    operationID.remove_prefix(prefix.size());
    return ui::fromOutsideUtf8(operationID);
}

// A server's tool keeps its own name, quoted after the word "tool"; only other operation ids are
// turned into readable words.
QString auditOperationText(const core_client::AuditEvent& event)
{
    const std::string operation = auditOperationID(event);
    if (const std::optional<QString> tool = serverToolName(operation)) {
        return QStringLiteral("tool ") + ui::quotedToolName(*tool);
    }
    return ui::visibleText(ui::humanizedIdentifier(operation));
}

QString auditCellText(const core_client::AuditEvent& event, AuditColumn column,
                      const core_client::CoreState* state, const QLocale& locale)
{
    // There is no default case, so a compiler can warn when a new column is not handled here.
    switch (column) {
    case AuditColumn::time:
        return ui::formattedTimestamp(event.timestamp, locale);
    case AuditColumn::decision:
        return ui::statusDisplayText(auditOutcome(event));
    case AuditColumn::action: {
        // What happened, what it changed and why, in the row itself.
        QString text = auditOperationText(event);
        // Change and reason follow in this order, each only if it is not empty, as in "operation ·
        // change · reason". Each is escaped by itself, so the separators stay distinct from the
        // event's own text.
        for (const QString& said : {auditChange(event), auditReason(event)}) {
            if (!said.isEmpty()) {
                text += QStringLiteral(" \u00b7 ") + ui::visibleText(said);
            }
        }
        return text;
    }
    case AuditColumn::scope:
        return auditScope(event, state);
    case AuditColumn::resource:
        return auditResourceText(event);
    case AuditColumn::interface:
        return auditInterfaceText(event);
    case AuditColumn::actor:
        return auditText(event.actor);
    case AuditColumn::actingProfile:
        return ui::profileLabel(event.accessProfileId, state);
    case AuditColumn::targetProfile:
        return ui::profileLabel(auditTargetProfileID(event), state);
    case AuditColumn::bytes:
        return auditBytesText(event, locale);
    }
    return {};
}

QString auditCellToolTip(const core_client::AuditEvent& event, AuditColumn column)
{
    // Each value escaped on its own: a line break between two is Quorvel's, one inside a value
    // is shown as its escape.
    const auto shown = [](const QString& text) { return ui::visibleText(text); };
    switch (column) {
    case AuditColumn::decision:
        return shown(auditReason(event));
    case AuditColumn::action: {
        // A server's tool by its name, quoted as in the cell; an operation of Quorvel's by its id.
        const std::string operation = auditOperationID(event);
        QString named =
            serverToolName(operation) ? auditOperationText(event) : shown(auditText(operation));
        for (const QString& said : {auditChange(event), auditReason(event)}) {
            if (!said.isEmpty()) {
                named += QStringLiteral("\n") + shown(said);
            }
        }
        return named;
    }
    case AuditColumn::scope:
        // The cell shows a name where it can; the tooltip gives the id behind it, with the same
        // precedence of connector over folder.
        return shown(auditText(auditFirst(event.connectorId, event.rootId)));
    case AuditColumn::resource:
        // Prefers the resolved path, unlike the cell, which puts the resource id and the requested
        // path first. Hovering thus shows where a request really led.
        return ui::visibleName(auditText(auditFirst(event.resolvedPath, event.requestedPath)));
    case AuditColumn::actor:
        return shown(auditText(event.actor));
    case AuditColumn::actingProfile:
        return shown(auditText(event.accessProfileId));
    case AuditColumn::targetProfile:
        return shown(auditText(auditTargetProfileID(event)));
    case AuditColumn::interface:
        // The column is fixed: the whole text, should a style's font not fit it.
        return auditInterfaceText(event);
    case AuditColumn::time:
    case AuditColumn::bytes:
        break;
    }
    return {};
}

QString auditSubtitle(std::size_t shown)
{
    return QString::number(shown) +
           (shown == 1 ? QStringLiteral(" event shown") : QStringLiteral(" events shown"));
}

bool usesTurkicCaseRules(const QLocale& locale)
{
    return locale.language() == QLocale::Turkish || locale.language() == QLocale::Azerbaijani;
}

QString foldedForSearch(const QString& text, bool turkic)
{
    // The constructor only borrows the QString's buffer; the first argument says that a
    // terminating zero is not relied on.
    icu::UnicodeString unicode(false, reinterpret_cast<const char16_t*>(text.utf16()),
                               static_cast<int32_t>(text.size()));
    // The read-only alias is copied on write, so the QString is never touched.
    unicode.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    // The length is read back from the folded string because folding can change it: "ß" becomes
    // "ss".
    return QString(reinterpret_cast<const QChar*>(unicode.getBuffer()), unicode.length());
}

QString foldedSearchTerm(const QString& search, bool turkic)
{
    // Trimming comes first, so a stray space typed at either end does not prevent a match; spaces
    // inside the search stay and must match.
    return foldedForSearch(auditTrimmed(search), turkic);
}

namespace {

// Between the folded text and its look-alike form: a noncharacter, which a search never holds,
// so that no match spans the two.
constexpr QChar searchKeySeparator(0xFFFF);

QString withoutSeparator(QString term)
{
    // A pasted search could still contain the separator, and would then be able to match across
    // the two halves of a key.
    return term.remove(searchKeySeparator);
}

// The look-alike form of a folded text. Under the Turkic case rules the dotless ı is a letter of
// its own, which the search keeps apart from i: the parts between the ı are reduced, the ı kept.
QString lookAlikeForm(const QString& folded, bool turkic)
{
    if (!turkic || !folded.contains(QChar(0x0131))) {
        return ui::lookAlikeKey(folded);
    }
    // Under the Turkic rules "kısa" is split into "k" and "sa", each is reduced, and the ı is put
    // back between them.
    QStringList parts = folded.split(QChar(0x0131));
    for (QString& part : parts) {
        part = ui::lookAlikeKey(part);
    }
    return parts.join(QChar(0x0131));
}

} // namespace

QString auditSearchKey(const QString& searchText, bool turkic)
{
    // The look-alike form is made from the folded text, not the original, just as
    // filterAuditEvents() makes it from the folded term; the two have to be derived alike to be
    // comparable.
    const QString folded = foldedForSearch(searchText, turkic);
    return folded + searchKeySeparator + lookAlikeForm(folded, turkic);
}

// Records which neighbouring pairs of UTF-16 units occur in a text. A term contained in a text has
// all its pairs there too, so a missing bit proves that there is no match, while a set bit may
// come from a different pair with the same hash. A text of fewer than two units sets no bits and
// therefore rules nothing out.
AuditTextPairs AuditTextPairs::of(const QString& text)
{
    AuditTextPairs pairs;
    // The top 9 bits of a multiplicative hash pick one of the 512 bits.
    static_assert(std::tuple_size_v<decltype(pairs.bits)> * 64 == 512);
    for (qsizetype at = 1; at < text.size(); ++at) {
        // The first unit fills the upper 16 bits and the second the lower, so "ab" and "ba" are
        // different pairs.
        const std::uint32_t pair =
            (std::uint32_t(text.at(at - 1).unicode()) << 16) | text.at(at).unicode();
        // The product wraps at 32 bits, and shifting by 23 leaves 9 of them, a number from 0 to
        // 511. Bit 200, for example, is bit 8 of word 3.
        const std::size_t bit = (pair * 2654435761U) >> 23;
        pairs.bits[bit / 64] |= std::uint64_t(1) << (bit % 64);
    }
    return pairs;
}

bool AuditTextPairs::holdsAll(const AuditTextPairs& needed) const
{
    // A subset test: each bit set in `needed` must be set here as well; extra bits do not matter.
    for (std::size_t word = 0; word < bits.size(); ++word) {
        if ((bits[word] & needed.bits[word]) != needed.bits[word]) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<const AuditSearchIndex>
buildAuditSearchIndex(std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                      std::shared_ptr<const core_client::CoreState> state, bool turkic)
{
    // The keys and pairs are parallel to the events, so one position serves all three. Null events
    // give an empty index without pairs.
    auto index = std::make_shared<AuditSearchIndex>();
    index->turkic = turkic;
    if (events) {
        index->folded.reserve(events->size());
        auto pairs = std::make_shared<std::vector<AuditTextPairs>>();
        pairs->reserve(events->size());
        for (const core_client::AuditEvent& event : *events) {
            index->folded.push_back(auditSearchKey(auditSearchText(event, state.get()), turkic));
            pairs->push_back(AuditTextPairs::of(index->folded.back()));
        }
        index->pairs = std::move(pairs);
    }
    // The pointers are moved only now because the loop above still reads through them. Holding
    // both keeps the events and the state alive as long as the index.
    index->events = std::move(events);
    index->state = std::move(state);
    return index;
}

namespace {

bool sameAuditEvent(const core_client::AuditEvent& one, const core_client::AuditEvent& other)
{
    return one.id() == other.id() && one.timestamp == other.timestamp;
}

} // namespace

// Tells whether `newer` is `older` with some events dropped at the front and some added at the
// end, each at most `limit`. From a, b, c, d to c, d, e with a limit of 2, the first match is at
// c: two dropped, two kept, one added. Nullopt means that no such step was recognised.
std::optional<AuditListStep> auditListStep(const std::vector<core_client::AuditEvent>& older,
                                           const std::vector<core_client::AuditEvent>& newer,
                                           std::size_t limit)
{
    if (older.empty() || newer.empty()) {
        return std::nullopt;
    }
    for (std::size_t dropped = 0; dropped < older.size() && dropped <= limit; ++dropped) {
        if (!sameAuditEvent(older[dropped], newer.front())) {
            continue;
        }
        const std::size_t kept = older.size() - dropped;
        // The first comparison also protects the subtraction after it, which is unsigned and would
        // wrap if more were kept than `newer` holds.
        if (kept > newer.size() || newer.size() - kept > limit) {
            return std::nullopt;
        }
        // Both ends of the kept part, and its middle as a check on a list that is not the
        // log's (two events alike in both id and time).
        const std::size_t middle = kept / 2;
        if (sameAuditEvent(older.back(), newer[kept - 1]) &&
            sameAuditEvent(older[dropped + middle], newer[middle])) {
            return AuditListStep{dropped, newer.size() - kept};
        }
        // The first event that equals the new front decides; a failed check ends the search
        // instead of trying a later position.
        return std::nullopt;
    }
    return std::nullopt;
}

// Reuses the keys of the events that stayed and makes keys only for the added ones. The step must
// describe the way from the older index's events to `events`. The older state and Turkic setting
// are carried over, so after a change of either the index has to be built anew.
std::shared_ptr<const AuditSearchIndex>
continuedAuditSearchIndex(const AuditSearchIndex& older,
                          std::shared_ptr<const std::vector<core_client::AuditEvent>> events,
                          AuditListStep step)
{
    auto index = std::make_shared<AuditSearchIndex>();
    index->turkic = older.turkic;
    index->state = older.state;
    if (events) {
        // The inner minimums keep the unsigned subtractions from wrapping. With 3 events of which
        // 1 was added, and 4 older keys of which 2 were dropped, both sides give 2 kept.
        const std::size_t kept =
            std::min(events->size() - std::min(events->size(), step.added),
                     older.folded.size() - std::min(older.folded.size(), step.dropped));
        index->folded.reserve(events->size());
        index->folded.insert(
            index->folded.end(), older.folded.begin() + static_cast<std::ptrdiff_t>(step.dropped),
            older.folded.begin() + static_cast<std::ptrdiff_t>(step.dropped + kept));
        // The kept texts' pairs are the older index's, a step further on; the added ones have
        // none, and past the end of those pairs, ask for none.
        index->pairs = older.pairs;
        // The pairs are shared, not copied, so the offset adds up over successive steps: an older
        // offset of 5 and 2 dropped events make the first key's pairs entry 7.
        index->pairsFrom = older.pairsFrom + step.dropped;
        for (std::size_t position = kept; position < events->size(); ++position) {
            index->folded.push_back(auditSearchKey(
                auditSearchText((*events)[position], older.state.get()), older.turkic));
        }
    }
    index->events = std::move(events);
    return index;
}

// Returns the positions of matching events. The index only saves work: a position it has no key
// for gets its key built on the spot from `state`. The index must therefore belong to these events
// and have been made with the same Turkic setting.
std::vector<int> filterAuditEvents(const std::vector<core_client::AuditEvent>& events,
                                   const AuditFilters& filters, const core_client::CoreState* state,
                                   bool turkic, const AuditSearchIndex* index,
                                   const std::vector<int>* candidates)
{
    const std::vector<QString>* folded = index ? &index->folded : nullptr;
    const bool anyProfile = filters.profileID == allAuditValue;
    const bool anyDecision = filters.decision == allAuditValue;
    const std::string profileID = filters.profileID.toStdString();
    const std::string decision = filters.decision.toStdString();
    const QString term = withoutSeparator(foldedSearchTerm(filters.search, turkic));
    // A search of hidden characters only has no look-alike form: it finds what it holds.
    // A term that is its own look-alike form is looked for once.
    QString lookAlike = withoutSeparator(lookAlikeForm(term, turkic));
    if (lookAlike == term) {
        lookAlike.clear();
    }
    // One matcher for each form for the whole list: its table is made once, not for every text.
    const QStringMatcher matcher(term, Qt::CaseSensitive);
    const QStringMatcher lookAlikeMatcher(lookAlike, Qt::CaseSensitive);
    const auto finds = [&](const QString& key) {
        // The emptiness test is needed because an empty pattern is found in any text, which would
        // make each event a match.
        return matcher.indexIn(key) >= 0 ||
               (!lookAlike.isEmpty() && lookAlikeMatcher.indexIn(key) >= 0);
    };
    const AuditTextPairs termPairs = AuditTextPairs::of(term);
    const AuditTextPairs lookAlikePairs = AuditTextPairs::of(lookAlike);
    // Whether the key at `position` may hold either form: only then is it scanned.
    const auto mayFind = [&](std::size_t position) {
        // `index` is used without a null check, so call this only when there are folded keys, as
        // the loop below does. A key without recorded pairs must be scanned, since nothing is
        // known about it.
        const AuditTextPairs* held = index->pairsAt(position);
        return !held || held->holdsAll(termPairs) ||
               (!lookAlike.isEmpty() && held->holdsAll(lookAlikePairs));
    };
    std::vector<int> rows;
    const std::size_t count = candidates ? candidates->size() : events.size();
    for (std::size_t step = 0; step < count; ++step) {
        // Without candidates the list is walked from its end, which puts the last event first in
        // the result. Candidates keep their own order, so the rows of an earlier, wider search can
        // be narrowed without sorting.
        const std::size_t position =
            candidates ? static_cast<std::size_t>((*candidates)[step]) : events.size() - 1 - step;
        // Skips candidates that no longer exist in the list; a negative one becomes a huge
        // position in the cast and is skipped too.
        if (position >= events.size()) {
            continue;
        }
        const core_client::AuditEvent& event = events[position];
        // An event belongs to a profile that either acted or was acted upon. An absent id differs
        // from any string, so an event with neither is left out once a profile is chosen.
        if (!anyProfile && event.accessProfileId != profileID &&
            auditTargetProfileID(event) != profileID) {
            continue;
        }
        // Compares the stored decision, not the word from auditOutcome(): a call shown as
        // "waiting" is still found under its stored decision.
        if (!anyDecision && event.allowedOrDenied != decision) {
            continue;
        }
        // The text search comes last because it costs most; an empty term lets through whatever
        // passed the two filters.
        if (!term.isEmpty()) {
            const bool found = folded && position < folded->size()
                                   ? mayFind(position) && finds((*folded)[position])
                                   : finds(auditSearchKey(auditSearchText(event, state), turkic));
            if (!found) {
                continue;
            }
        }
        rows.push_back(static_cast<int>(position));
    }
    return rows;
}

// Gives up a reference on a pool thread, so that freeing a large list or index does not hold up
// the caller. If this is the last reference, the destructor runs there, so the object must not be
// tied to the calling thread. Through the void pointer the original deleter still runs.
void releaseOnThreadPool(std::shared_ptr<const void> pointer)
{
    if (!pointer) {
        return;
    }
    // The lambda is mutable because reset() changes the captured pointer.
    QThreadPool::globalInstance()->start(
        [dropped = std::move(pointer)]() mutable { dropped.reset(); });
}

} // namespace quorvel::app::operations
