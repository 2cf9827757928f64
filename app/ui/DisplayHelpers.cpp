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

#include <QHash>

namespace quorvel::app::ui {

namespace {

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

icu::DateFormat* timestampFormat(const QByteArray& localeName, const QByteArray& zoneID)
{
    thread_local TimestampFormat cached;
    if (cached.format && cached.localeName == localeName && cached.zoneID == zoneID) {
        return cached.format.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale = icu::Locale::forLanguageTag(localeName.constData(), status);
    if (U_FAILURE(status)) {
        icuLocale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kMedium, icuLocale));
    if (!format) {
        return nullptr;
    }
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
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(instant).time_since_epoch().count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(milliseconds), text);
    std::string utf8;
    text.toUTF8String(utf8);
    return fromUtf8(utf8);
}

} // namespace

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
        if (index > 0 && character.isUpper() && source.at(index - 1).isLower()) {
            text.append(QLatin1Char(' '));
        }
        text.append(character);
    }
    QStringList words;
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

QStringList namesToldApart(const QStringList& names, const QStringList& ids)
{
    Q_ASSERT(names.size() == ids.size());
    // Names that only look alike ("Github", "G\u0456thub" with a Cyrillic letter) count as the
    // same name.
    QHash<QString, int> counts;
    QStringList keys;
    keys.reserve(names.size());
    for (const QString& name : names) {
        keys.append(lookAlikeKey(name));
        ++counts[keys.back()];
    }
    QStringList shown;
    shown.reserve(names.size());
    for (qsizetype index = 0; index < names.size(); ++index) {
        const QString& name = names.at(index);
        shown.append(counts.value(keys.at(index)) > 1
                         ? name + QStringLiteral(" (") + ids.value(index) + QLatin1Char(')')
                         : name);
    }
    return shown;
}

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

QStringList commaSeparatedValues(QStringView text)
{
    QStringList values;
    for (const QStringView piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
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
