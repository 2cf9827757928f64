#pragma once

// The plain records of bringing an agent in: the read-only source the owner chose, the wizard's
// stored progress and the error that carries one message for the owner.
//
// The progress record's JSON form is the app's own, stored in the user defaults: keys exactly as
// the field names, dates as seconds since 2001-01-01 00:00:00 UTC (a double, so a read and a save
// leave a stored value unchanged to the last digit), absent optionals left out. It never holds a
// token.
//
// Threads: main thread only.

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <QString>

#include <boost/json/fwd.hpp>

#include "app/onboarding/SetupResults.h"
#include "core_client/JSONValue.h"

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::onboarding {

// Seconds since 2001-01-01 00:00:00 UTC.
using ReferenceSeconds = double;
ReferenceSeconds referenceSeconds(std::chrono::system_clock::time_point instant);
// For an instant read from a record: microseconds reach years a clock's nanoseconds cannot.
ReferenceSeconds referenceSeconds(std::chrono::sys_time<std::chrono::microseconds> instant);

// One read-only source as chosen and reviewed by the owner.
struct SetupSourceSelection
{
    std::string kind; // "sample", "connector" or "root"
    std::optional<std::string> id;
    std::string name;
    std::optional<std::string> revision; // connector updatedAt, root createdAt
    std::optional<std::string> path;     // roots only

    friend bool operator==(const SetupSourceSelection&, const SetupSourceSelection&) = default;

    // The picker value "sample", "connector:<id>" or "root:<id>" read against the model's state
    // (connectors first); nothing for a value that matches nothing, or without a state unless it
    // is the sample.
    static std::optional<SetupSourceSelection> capture(const QString& choice,
                                                       const AppModel& model);

    // The wire form sent as "source": absent texts are empty strings, and any kind other than
    // "connector" or "root" is exactly {"kind":"sample"}.
    core_client::JSONValue params() const;
};

struct OnboardingProgress
{
    std::int64_t step = 0; // 0 App, 1 Source, 2 Permissions, 3 Try it
    std::string app = "My agent";
    std::string choice = "sample";
    std::string profileID;
    std::optional<std::string> credentialID;
    std::optional<std::string> pendingReplacementID;
    std::optional<SetupSourceSelection> review;
    std::optional<ReadOnlySetupSource> source;
    ReferenceSeconds startedAt = 0;
    std::optional<std::string> completedEventID;
    std::optional<ReferenceSeconds> completedAt;

    friend bool operator==(const OnboardingProgress&, const OnboardingProgress&) = default;

    // A new setup: "setup-" and a fresh lower-case UUID as profile id, started at `now`.
    static OnboardingProgress fresh(std::chrono::system_clock::time_point now);

    boost::json::value toJson() const;
    // Nothing when a required key is missing or any key holds the wrong kind of value.
    static std::optional<OnboardingProgress> fromJson(const boost::json::value& value);
};

boost::json::value toJson(const SetupSourceSelection& selection);
std::optional<SetupSourceSelection> selectionFromJson(const boost::json::value& value);
boost::json::value toJson(const ReadOnlySetupSource& source);
std::optional<ReadOnlySetupSource> sourceFromJson(const boost::json::value& value);

// The onboarding model's error with one message for the owner; its description is the message.
class SetupError final : public std::exception
{
public:
    explicit SetupError(QString message) : m_message(std::move(message)) {}
    const QString& localizedDescription() const { return m_message; }
    const char* what() const noexcept override { return "setup error"; }

    static QString reconnect();
    static QString reviewSource();
    static QString pairingCallback();
    static QString connectionConflict();
    static QString permissionsConflict();

private:
    QString m_message;
};

} // namespace quorvel::app::onboarding
