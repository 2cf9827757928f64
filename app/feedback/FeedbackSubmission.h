#pragma once

// What one piece of feedback is made of: its category, the description of the running app that
// goes with it, and the record sent to the feedback service with its JSON form.

#include <array>
#include <optional>

#include <QByteArray>
#include <QString>

namespace quorvel::feedback {

enum class FeedbackCategory
{
    general,
    bug,
    feature,
    security,
};

// In the order the picker lists them.
inline constexpr std::array<FeedbackCategory, 4> allFeedbackCategories{
    FeedbackCategory::general, FeedbackCategory::bug, FeedbackCategory::feature,
    FeedbackCategory::security};

// The value sent ("general", "bug", "feature", "security").
QString rawValue(FeedbackCategory category);
// The text shown ("General feedback", "Bug report", "Feature request", "Security issue").
QString title(FeedbackCategory category);
// Exactly one of the four raw values, case-sensitive; nothing for anything else.
std::optional<FeedbackCategory> feedbackCategory(const QString& raw);

// The running app, as the service and the sheet see it.
struct FeedbackApp
{
    QString id;
    QString name;
    QString version;
    QString build;
    // Three decimal numbers joined by full stops ("6.1.0").
    QString osVersion;

    // The app as this build and this system describe it: the project version, the build number
    // the build was given ("development" without one) and the kernel's version.
    static FeedbackApp running(QString id, QString name);

    friend bool operator==(const FeedbackApp&, const FeedbackApp&) = default;
};

// The leading "major.minor.patch" of a kernel release ("6.1.0-18-amd64" gives "6.1.0"); missing
// numbers count as 0.
QString osVersionFromKernelVersion(const QString& kernelVersion);

struct FeedbackSubmission
{
    int schemaVersion = 1;
    QString submissionId;
    QString appId;
    QString appVersion;
    QString appBuild;
    QString platform;
    QString osVersion;
    FeedbackCategory category = FeedbackCategory::general;
    QString message;
    // Left out of the JSON form when absent; never written as null.
    std::optional<QString> replyEmail = {};

    // One JSON object, members in the order of the fields above, compact. Nothing when a text
    // holds an unpaired surrogate, which has no UTF-8 form (it is not replaced: the user would
    // not have written what went out).
    std::optional<QByteArray> encoded() const;
    // Reads the members encode() writes, with the same types; "replyEmail" may be absent and
    // "category" must be one of the four raw values. Nothing else is checked.
    static std::optional<FeedbackSubmission> decoded(const QByteArray& json);

    friend bool operator==(const FeedbackSubmission&, const FeedbackSubmission&) = default;
};

} // namespace quorvel::feedback
