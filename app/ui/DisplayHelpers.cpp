/*
 * Turns the core's records, ids, timestamps and JSON into the text the screens show. Strings from
 * the core pass through fromUtf8() on their way to a QString, and a value that cannot be resolved
 * or formatted mostly falls back to something readable: its raw text, its id or noValueText. Names
 * come in two forms: shownNames() and the functions built on it add ids to names that read alike
 * and carry warnings, while profileLabel(), credentialLabel(), workspaceLabel() and
 * resourceLabel() give the plain name. The functions keep no state between calls except the date
 * format cached for each thread.
 */
#include "app/ui/DisplayHelpers.h"

#include "app/ui/OutsideText.h"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "foundation/Iso8601.h"
#include "foundation/Text.h"

#include <QDateTime>
#include <QHash>

namespace quorvel::app::ui {

namespace {

// Entries must be lower case: humanizedIdentifier() lowers a word before it looks here.
constexpr std::array<std::string_view, 8> acronyms{"api", "cli",   "http", "id",
                                                   "mcp", "oauth", "url",  "xpc"};

QString fromUtf8(std::string_view text)
{
    return fromOutsideUtf8(text);
}

// Upper-cases the first character (a whole code point, never half a surrogate pair) and
// lower-cases the rest.
QString capitalized(const QString& word)
{
    if (word.isEmpty()) {
        return word;
    }
    const qsizetype firstLength = word.at(0).isHighSurrogate() && word.size() > 1 ? 2 : 1;
    return word.left(firstLength).toUpper() + word.mid(firstLength).toLower();
}

// Returns the first record with this id, or null. The pointer leads into `records` itself, so it
// holds only while that vector lives and is not changed.
template <typename Record>
const Record* findByID(const std::vector<Record>& records, std::string_view id)
{
    const auto found = std::find_if(records.begin(), records.end(),
                                    [id](const Record& record) { return record.id == id; });
    return found == records.end() ? nullptr : &*found;
}

// Making an ICU date format costs far more than using one (a table of a few dozen timestamps
// would spend milliseconds on it), so each thread keeps the last one it made.
struct TimestampFormat
{
    QByteArray localeName;
    QByteArray zoneID;
    std::unique_ptr<icu::DateFormat> format;
};

// The cache keeps ownership of the format returned. A later call on the same thread with another
// locale or zone destroys it, so use the pointer at once and do not store it.
icu::DateFormat* timestampFormat(const QByteArray& localeName, const QByteArray& zoneID)
{
    thread_local TimestampFormat cached;
    if (cached.format && cached.localeName == localeName && cached.zoneID == zoneID) {
        return cached.format.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale = icu::Locale::forLanguageTag(localeName.constData(), status);
    // A language tag ICU cannot read still gets a format, in the root locale's neutral style.
    if (U_FAILURE(status)) {
        icuLocale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kMedium, icuLocale));
    // Leaves before the cache is touched, so a failure does not replace the format kept from an
    // earlier call.
    if (!format) {
        return nullptr;
    }
    // The format takes ownership of the zone. ICU answers an id it does not know with a zone that
    // behaves as GMT, not with null.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(zoneID.constData(), static_cast<int32_t>(zoneID.size())))));
    cached = TimestampFormat{localeName, zoneID, std::move(format)};
    return cached.format.get();
}

QString formatWithIcu(foundation::Timestamp instant, const QLocale& locale, const QTimeZone& zone)
{
    // Qt's own date formats have no abbreviated-month style; ICU's medium styles are exactly the
    // abbreviated date and the standard time with seconds.
    icu::DateFormat* format = timestampFormat(locale.bcp47Name().toUtf8(),
                                              zone.isValid() ? zone.id() : QByteArray("UTC"));
    if (!format) {
        return {};
    }
    // Rounds towards the past, also before 1970: half a millisecond before the epoch becomes -1,
    // still 23:59:59 in UTC, where cutting off the fraction would give 0 and the next day.
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(milliseconds), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return fromUtf8(utf8);
}

// A date or a time of day alone, in ICU's style for the locale, read on UTC's clock (the value
// is a wall-clock one, not an instant).
QString formatPartWithIcu(const QDate& date, const QTime& time, const QLocale& locale,
                          icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale =
        icu::Locale::forLanguageTag(locale.bcp47Name().toUtf8().constData(), status);
    if (U_FAILURE(status)) {
        icuLocale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, icuLocale));
    if (!format) {
        return {};
    }
    // getGMT() returns a zone ICU owns, while adoptTimeZone() deletes what it is given, hence the
    // clone. The zone must agree with the Qt::UTC below: 14:30 goes in and 14:30 comes out, with
    // no daylight-saving shift.
    format->adoptTimeZone(icu::TimeZone::getGMT()->clone());
    // formattedTimeOfDay() passes no date and formattedDate() no time, but an instant needs both.
    // The half left out is filled in here, and its style, kNone, keeps it out of the text.
    const QDateTime moment(date.isValid() ? date : QDate(2000, 1, 1),
                           time.isValid() ? time : QTime(0, 0), Qt::UTC);
    icu::UnicodeString text;
    format->format(static_cast<UDate>(moment.toMSecsSinceEpoch()), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return fromUtf8(utf8);
}

} // namespace

// If ICU yields nothing, the time shows on a 24-hour clock whatever the locale.
QString formattedTimeOfDay(const QTime& time, const QLocale& locale)
{
    const QString text =
        formatPartWithIcu(QDate(), time, locale, icu::DateFormat::kNone, icu::DateFormat::kShort);
    return text.isEmpty() ? time.toString(QStringLiteral("HH:mm")) : text;
}

// If ICU yields nothing, the date shows in ISO form, as in 2024-03-09.
QString formattedDate(const QDate& date, const QLocale& locale)
{
    const QString text =
        formatPartWithIcu(date, QTime(), locale, icu::DateFormat::kMedium, icu::DateFormat::kNone);
    return text.isEmpty() ? date.toString(Qt::ISODate) : text;
}

// Only an absent timestamp gives noValueText. One that does not parse, or that ICU cannot format,
// shows as it was received, so the reader still sees what the record holds.
QString formattedTimestamp(const std::optional<std::string>& timestamp, const QLocale& locale,
                           const QTimeZone& zone)
{
    if (!timestamp) {
        return noValueText;
    }
    // One strict parser covers both accepted shapes, with and without a fraction.
    const auto instant = foundation::parseRfc3339(*timestamp);
    if (!instant) {
        return fromUtf8(*timestamp);
    }
    const QString text = formatWithIcu(*instant, locale, zone);
    return text.isEmpty() ? fromUtf8(*timestamp) : text;
}

// Picks the largest unit that divides the seconds without remainder, so nothing is rounded away:
// 7200 is "2 hours", 5400 is "90 minutes" (1800 are left over after one hour) and 3661 stays "3661
// seconds". Zero divides evenly at the first test and gives "0 hours".
QString humanizedDuration(std::int64_t seconds)
{
    const auto phrase = [](std::int64_t count, const char* unit) {
        QString text = QString::number(count) + QLatin1Char(' ') + QLatin1String(unit);
        if (count != 1) {
            text += QLatin1Char('s');
        }
        return text;
    };
    if (seconds % 3600 == 0) {
        return phrase(seconds / 3600, "hour");
    }
    if (seconds % 60 == 0) {
        return phrase(seconds / 60, "minute");
    }
    return phrase(seconds, "second");
}

QString formattedJSON(const std::optional<core_client::JSONValue>& value)
{
    if (!value) {
        return noValueText;
    }
    // The writer refuses non-finite numbers and strings that are not UTF-8.
    const auto text = value->encode(foundation::prettyJson);
    if (!text) {
        return noValueText;
    }
    // The screens show it: what hides or moves text inside its strings shows as its escape.
    return jsonWithVisibleEscapes(fromUtf8(*text));
}

// Works in two passes: the first turns separators and case changes into blanks, the second sets
// the case of each word. "setup.issueCredential" becomes "setup issue Credential" and then "Setup
// Issue Credential"; "mcp_server-id" becomes "MCP Server ID".
QString humanizedIdentifier(std::string_view identifier)
{
    // The core's operation ids are lower camel case ("setup.issueCredential"), so a lower-case
    // letter followed by an upper-case one is a word boundary too; a run of capitals ("ID")
    // stays one word.
    const QString source = fromUtf8(identifier);
    QString text;
    text.reserve(source.size() + source.size() / 4);
    for (qsizetype index = 0; index < source.size(); ++index) {
        const QChar character = source.at(index);
        if (character == QLatin1Char('.') || character == QLatin1Char('_') ||
            character == QLatin1Char('-')) {
            text.append(QLatin1Char(' '));
            continue;
        }
        // Only a lower-case letter before the capital makes a boundary. A digit does not:
        // "oauth2Token" stays one word and ends as "Oauth2token".
        if (index > 0 && character.isUpper() && source.at(index - 1).isLower()) {
            text.append(QLatin1Char(' '));
        }
        text.append(character);
    }
    QStringList words;
    // Skipping empty parts lets doubled, leading or trailing separators vanish; an identifier made
    // only of separators gives an empty text.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QByteArray lower = word.toLower().toUtf8();
        const bool isAcronym =
            std::find(acronyms.begin(), acronyms.end(),
                      std::string_view(lower.constData(),
                                       static_cast<std::size_t>(lower.size()))) != acronyms.end();
        words.append(isAcronym ? word.toUpper() : capitalized(word));
    }
    return words.join(QLatin1Char(' '));
}

namespace {

// For each name, whether another of the list reads the same: the same name, or one that only
// looks alike ("Github", "G\u0456thub" with a Cyrillic letter).
std::vector<bool> readLikeAnother(const QStringList& names)
{
    // Two passes, because the counts must be complete before the first answer: with one pass, the
    // first name of an alike pair would still count as unique.
    QHash<QString, int> counts;
    QStringList keys;
    keys.reserve(names.size());
    for (const QString& name : names) {
        keys.append(lookAlikeKey(name));
        ++counts[keys.back()];
    }
    std::vector<bool> alike;
    alike.reserve(static_cast<std::size_t>(names.size()));
    for (const QString& key : keys) {
        alike.push_back(counts.value(key) > 1);
    }
    return alike;
}

} // namespace

// The two lists run in parallel, ids.at(i) belonging to names.at(i). Two names "Github" with ids
// "a1" and "b2" become "Github (a1)" and "Github (b2)"; a name that reads like no other is
// returned unchanged. Names and ids are joined as given, whereas shownNames() passes both through
// visibleName().
QStringList namesToldApart(const QStringList& names, const QStringList& ids)
{
    Q_ASSERT(names.size() == ids.size());
    const std::vector<bool> alike = readLikeAnother(names);
    QStringList shown;
    shown.reserve(names.size());
    for (qsizetype index = 0; index < names.size(); ++index) {
        const QString& name = names.at(index);
        shown.append(alike.at(static_cast<std::size_t>(index))
                         ? name + QStringLiteral(" (") + ids.value(index) + QLatin1Char(')')
                         : name);
    }
    return shown;
}

// Warnings and likeness are worked out from the whole list of names as given, before visibleName()
// changes any of them. The result has one entry per name in the same order, which
// shownRecordNames() relies on to match names with ids.
std::vector<ShownName> shownNames(const QStringList& names, const QStringList& ids)
{
    Q_ASSERT(names.size() == ids.size());
    const std::vector<std::optional<QString>> warnings = nameWarnings(names);
    const std::vector<bool> alike = readLikeAnother(names);
    std::vector<ShownName> shown;
    shown.reserve(static_cast<std::size_t>(names.size()));
    for (qsizetype index = 0; index < names.size(); ++index) {
        const auto at = static_cast<std::size_t>(index);
        QString text = visibleName(names.at(index));
        if (alike.at(at)) {
            // Each part escaped on its own: a blank at the name's end stays a blank of the name.
            text += QStringLiteral(" (") + visibleName(ids.at(index)) + QLatin1Char(')');
        }
        shown.push_back({std::move(text), warnings.at(at)});
    }
    return shown;
}

namespace {

// Appends to both lists in step, so a name and its id share an index. The accessor `name` is a
// parameter because a workspace keeps its text in `title`, not `name`.
template <typename Record, typename Name>
void collectNames(const std::vector<Record>& records, Name name, QStringList& names,
                  QStringList& ids)
{
    for (const Record& record : records) {
        names.append(fromUtf8(name(record)));
        ids.append(fromUtf8(record.id));
    }
}

} // namespace

// Results follow the order of the records in `state`, and `ids`, when given, is overwritten with
// the ids in that same order. Some kinds are stored under another name: agentProfile reads
// accessProfiles and folder reads roots.
std::vector<ShownName> shownRecordNames(const core_client::CoreState& state, NamedRecord kind,
                                        QStringList* ids)
{
    QStringList names;
    QStringList recordIDs;
    const auto byName = [](const auto& record) -> const std::string& { return record.name; };
    switch (kind) {
    case NamedRecord::connector:
        collectNames(state.connectors, byName, names, recordIDs);
        break;
    case NamedRecord::agentProfile:
        collectNames(state.accessProfiles, byName, names, recordIDs);
        break;
    case NamedRecord::workspace:
        collectNames(
            state.workspaces,
            [](const core_client::Workspace& workspace) -> const std::string& {
                return workspace.title;
            },
            names, recordIDs);
        break;
    case NamedRecord::credential:
        collectNames(state.accessCredentials, byName, names, recordIDs);
        break;
    case NamedRecord::humanProfile:
        collectNames(state.humanProfiles, byName, names, recordIDs);
        break;
    case NamedRecord::folder:
        collectNames(state.roots, byName, names, recordIDs);
        break;
    }
    // Must come before recordIDs is moved out to the caller, since shownNames() still reads the
    // ids.
    std::vector<ShownName> shown = shownNames(names, recordIDs);
    if (ids) {
        *ids = std::move(recordIDs);
    }
    return shown;
}

// Builds the names of every record of the kind to find one, because the added id and the warning
// depend on the others. To label many records, call shownRecordNames() once instead.
ShownName shownRecordName(const core_client::CoreState* state, NamedRecord kind,
                          const std::optional<std::string>& id)
{
    if (!id) {
        return {noValueText, std::nullopt};
    }
    // Converted in the same way as the record ids in collectNames(), so the two sides compare
    // alike.
    const QString wanted = fromUtf8(*id);
    if (state) {
        QStringList ids;
        std::vector<ShownName> shown = shownRecordNames(*state, kind, &ids);
        const qsizetype at = ids.indexOf(wanted);
        if (at >= 0) {
            return std::move(shown.at(static_cast<std::size_t>(at)));
        }
    }
    // Reached both without a state and when no record has the id; the id then stands in for the
    // name.
    if (kind == NamedRecord::workspace) {
        return {QStringLiteral("Missing workspace (") + visibleName(wanted) + QLatin1Char(')'),
                std::nullopt};
    }
    return {visibleName(wanted), std::nullopt};
}

// Gives an empty text when there is no warning.
QString nameWarningLine(const std::optional<QString>& warning)
{
    return warning ? QStringLiteral("Check the name: ") + *warning : QString();
}

// Matches are exact and case-sensitive; any other value is worded by humanizedIdentifier(), so
// "http_api" reads "HTTP API".
QString interfaceLabel(std::string_view interface)
{
    if (interface == "desktop") {
        return QStringLiteral("Desktop");
    }
    if (interface == "mcp") {
        return QStringLiteral("MCP");
    }
    if (interface == "mobile") {
        return QStringLiteral("Mobile");
    }
    if (interface == "cli") {
        return QStringLiteral("CLI");
    }
    return humanizedIdentifier(interface);
}

// The order of the tests matters. The desktop interface decides alone, whatever the actor, and
// "mcp-client" over MCP is caught before the general wording, which would make it "MCP Client".
QString actorLabel(std::string_view actor, std::string_view interface)
{
    if (interface == "desktop") {
        return QStringLiteral("Desktop app");
    }
    if (interface == "mcp" && actor == "mcp-client") {
        return QStringLiteral("MCP client");
    }
    if (!actor.empty()) {
        return humanizedIdentifier(actor);
    }
    return noValueText;
}

// Falls back to the id when there is no state or the profile is no longer in it. The name comes
// without the added id or warning that shownRecordName() gives.
QString profileLabel(const std::optional<std::string>& profileID,
                     const core_client::CoreState* state)
{
    if (!profileID) {
        return noValueText;
    }
    if (state) {
        if (const auto* profile = findByID(state->accessProfiles, *profileID)) {
            return fromUtf8(profile->name);
        }
    }
    return fromUtf8(*profileID);
}

// Same fallbacks as profileLabel(), looked up among the access credentials.
QString credentialLabel(const std::optional<std::string>& credentialID,
                        const core_client::CoreState* state)
{
    if (!credentialID) {
        return noValueText;
    }
    if (state) {
        if (const auto* credential = findByID(state->accessCredentials, *credentialID)) {
            return fromUtf8(credential->name);
        }
    }
    return fromUtf8(*credentialID);
}

// Here an absent id has a meaning of its own, "Unscoped", and an id that is not found is said to
// be missing instead of standing there bare.
QString workspaceLabel(const std::optional<std::string>& workspaceID,
                       const core_client::CoreState* state)
{
    if (!workspaceID) {
        return QStringLiteral("Unscoped");
    }
    if (state) {
        if (const auto* workspace = findByID(state->workspaces, *workspaceID)) {
            return fromUtf8(workspace->title);
        }
    }
    return QStringLiteral("Missing workspace (") + fromUtf8(*workspaceID) + QLatin1Char(')');
}

// Tries both names before any id, so a readable name wins: if the connector is gone but the root
// is still known, the root's name shows, not the connector's id. Among the bare ids the order is
// connector, root, resource, and an event with none of them is put down to the program itself.
QString resourceLabel(const core_client::AuditEvent& event, const core_client::CoreState* state)
{
    if (state) {
        if (event.connectorId) {
            if (const auto* connector = findByID(state->connectors, *event.connectorId)) {
                return fromUtf8(connector->name);
            }
        }
        if (event.rootId) {
            if (const auto* root = findByID(state->roots, *event.rootId)) {
                return fromUtf8(root->name);
            }
        }
    }
    if (event.connectorId) {
        return fromUtf8(*event.connectorId);
    }
    if (event.rootId) {
        return fromUtf8(*event.rootId);
    }
    if (event.resourceId) {
        return fromUtf8(*event.resourceId);
    }
    return QStringLiteral("Quorvel");
}

// Order and duplicates are kept, and pieces that are empty or blank are dropped: "a, ,b,a," gives
// "a", "b", "a". There is no quoting, so a value cannot contain a comma.
QStringList commaSeparatedValues(QStringView text)
{
    QStringList values;
    for (const QStringView piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // Kept in a variable because the string_view below points into its bytes.
        const QByteArray utf8 = piece.toUtf8();
        const std::string trimmed = foundation::trimWhitespace(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        if (!trimmed.empty()) {
            values.append(fromUtf8(trimmed));
        }
    }
    return values;
}

} // namespace quorvel::app::ui
