/*
 * Turns categories, the running app's details and a whole submission into the strings and JSON
 * that are sent, and reads a submission back. encoded adds the members one by one through a strict
 * UTF-8 conversion; decoded looks up the same names in the other direction. Both give an empty
 * optional on failure, not a partial record. rawValue is the one mapping of categories used both
 * ways, so a change there alters what is written and what is accepted.
 */
#include "app/feedback/FeedbackSubmission.h"

#include "app/feedback/QuorvelFeedbackSettings.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <QRegularExpression>
#include <QSysInfo>

#include <limits>
#include <string>
#include <string_view>

namespace quorvel::feedback {

namespace {

// QString::toUtf8 would turn an unpaired surrogate into a replacement character.
std::optional<std::string> utf8(const QString& text)
{
    // Each high surrogate must be followed at once by a low one, and the pair is skipped as a
    // whole. A letter "a" and an emoji outside the basic plane make three units: the first passes,
    // the second pairs with the third, and the result has 1 + 4 = 5 bytes. A high surrogate in
    // last place fails the size check and gives nothing.
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate()) {
            if (i + 1 < size && text.at(i + 1).isLowSurrogate()) {
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (unit.isLowSurrogate()) {
            return std::nullopt;
        }
    }
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Gives nothing both for a missing member and for one that is not a string. A caller that must
// tell the two apart has to check for the member first.
std::optional<QString> stringMember(const boost::json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value) {
        return std::nullopt;
    }
    const auto text = foundation::jsonString(*value);
    if (!text) {
        return std::nullopt;
    }
    return QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()));
}

} // namespace

QString rawValue(FeedbackCategory category)
{
    switch (category) {
    case FeedbackCategory::general:
        return QStringLiteral("general");
    case FeedbackCategory::bug:
        return QStringLiteral("bug");
    case FeedbackCategory::feature:
        return QStringLiteral("feature");
    case FeedbackCategory::security:
        return QStringLiteral("security");
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return QStringLiteral("general");
}

QString title(FeedbackCategory category)
{
    switch (category) {
    case FeedbackCategory::general:
        return QStringLiteral("General feedback");
    case FeedbackCategory::bug:
        return QStringLiteral("Bug report");
    case FeedbackCategory::feature:
        return QStringLiteral("Feature request");
    case FeedbackCategory::security:
        return QStringLiteral("Security issue");
    }
    return QStringLiteral("General feedback");
}

// Compares against rawValue instead of keeping a second table. A new category is recognised only
// once it is in allFeedbackCategories as well.
std::optional<FeedbackCategory> feedbackCategory(const QString& raw)
{
    for (const FeedbackCategory category : allFeedbackCategories) {
        if (raw == rawValue(category)) {
            return category;
        }
    }
    return std::nullopt;
}

FeedbackApp FeedbackApp::running(QString id, QString name)
{
    const QString build = QString::fromUtf8(quorvelFeedbackBuildNumber);
    return FeedbackApp{
        .id = std::move(id),
        .name = std::move(name),
        .version = QString::fromUtf8(quorvelFeedbackAppVersion),
        .build = build.isEmpty() ? QStringLiteral("development") : build,
        .osVersion = osVersionFromKernelVersion(QSysInfo::kernelVersion()),
    };
}

QString osVersionFromKernelVersion(const QString& kernelVersion)
{
    // Anchored at the start, with the second and third numbers optional. "5.15-rc1" captures 5, 15
    // and nothing; the empty capture fails to convert and counts as 0, giving "5.15.0". Text
    // without a leading number gives "0.0.0".
    static const QRegularExpression leadingNumbers(
        QStringLiteral("^([0-9]+)(?:\\.([0-9]+))?(?:\\.([0-9]+))?"));
    const QRegularExpressionMatch match = leadingNumbers.match(kernelVersion);
    QStringList parts;
    for (int group = 1; group <= 3; ++group) {
        // Written back as numbers, so "06" reads as 6 and an absurdly long run as 0.
        bool ok = false;
        const qulonglong number = match.captured(group).toULongLong(&ok);
        parts.append(QString::number(ok ? number : 0));
    }
    return parts.join(QLatin1Char('.'));
}

std::optional<QByteArray> FeedbackSubmission::encoded() const
{
    // boost::json::object keeps the order members were added in.
    boost::json::object object;
    const auto add = [&object](std::string_view key, const QString& text) {
        auto bytes = utf8(text);
        if (!bytes) {
            return false;
        }
        object.emplace(key, boost::json::string(*bytes));
        return true;
    };
    object.emplace("schemaVersion", static_cast<std::int64_t>(schemaVersion));
    // The order of these calls is the order of the members in the output. The first text that
    // cannot be converted stops the chain, and the half-filled object is dropped.
    if (!add("submissionId", submissionId) || !add("appId", appId) ||
        !add("appVersion", appVersion) || !add("appBuild", appBuild) ||
        !add("platform", platform) || !add("osVersion", osVersion) ||
        !add("category", rawValue(category)) || !add("message", message) ||
        (replyEmail && !add("replyEmail", *replyEmail))) {
        return std::nullopt;
    }
    const auto written = foundation::writeJson(object);
    if (!written) {
        return std::nullopt;
    }
    return QByteArray::fromStdString(written.value());
}

std::optional<FeedbackSubmission> FeedbackSubmission::decoded(const QByteArray& json)
{
    const auto parsed = foundation::parseJson(std::string_view(json.constData(), json.size()));
    if (!parsed || !parsed.value().is_object()) {
        return std::nullopt;
    }
    const boost::json::object& object = parsed.value().get_object();

    FeedbackSubmission submission;
    const auto* schema = object.if_contains("schemaVersion");
    const auto schemaVersion = schema ? foundation::jsonInteger(*schema) : std::nullopt;
    // Checked before the cast to int, which would change a larger number: 2147483648 is refused,
    // not wrapped. The version is not compared with the current one.
    if (!schemaVersion || *schemaVersion < std::numeric_limits<int>::min() ||
        *schemaVersion > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    submission.schemaVersion = static_cast<int>(*schemaVersion);

    // Pairs each required text with the field it fills, so one loop reads them all and stops at
    // the first that is missing or not a string.
    const std::pair<std::string_view, QString*> texts[] = {
        {"submissionId", &submission.submissionId}, {"appId", &submission.appId},
        {"appVersion", &submission.appVersion},     {"appBuild", &submission.appBuild},
        {"platform", &submission.platform},         {"osVersion", &submission.osVersion},
        {"message", &submission.message},
    };
    for (const auto& [key, field] : texts) {
        auto text = stringMember(object, key);
        if (!text) {
            return std::nullopt;
        }
        *field = std::move(*text);
    }
    const auto category = stringMember(object, "category");
    const auto known = category ? feedbackCategory(*category) : std::nullopt;
    if (!known) {
        return std::nullopt;
    }
    submission.category = *known;
    // A null address is an absent one, as for every optional member we read.
    if (const auto* reply = object.if_contains("replyEmail"); reply && !reply->is_null()) {
        // The member is known to be present and not null here, so an empty result means a wrong
        // type and fails the whole record.
        submission.replyEmail = stringMember(object, "replyEmail");
        if (!submission.replyEmail) {
            return std::nullopt;
        }
    }
    return submission;
}

} // namespace quorvel::feedback
