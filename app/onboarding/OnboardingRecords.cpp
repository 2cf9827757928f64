/*
 * Turns the onboarding records into JSON for the user defaults and back, captures a source choice
 * from the AppModel's state, and holds the texts of the setup errors. Writing leaves out optional
 * fields that are empty, and reading takes a missing or null one as empty, so a record survives
 * the round trip. Reading is all or nothing: one field of the wrong kind rejects the whole record,
 * and the onboarding model then starts a fresh one.
 */
#include "app/onboarding/OnboardingRecords.h"

#include <boost/json.hpp>

#include <QUuid>

#include "app/model/AppModel.h"
#include "core_client/records/CoreState.h"
#include "foundation/Json.h"

namespace quorvel::app::onboarding {
namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr std::int64_t referenceEpochUnixSeconds = 978307200;

// An empty optional leaves no key behind instead of writing null; readOptionalText() reads the
// missing key back as empty.
void putOptional(boost::json::object& object, std::string_view key,
                 const std::optional<std::string>& value)
{
    if (value) {
        object[key] = *value;
    }
}

// Kinds are checked strictly: a stored record is the app's own, so anything unexpected means the
// record is not one.
bool readText(const boost::json::object& object, std::string_view key, std::string& out)
{
    // A missing key and a wrong kind fail alike, and out is then left untouched.
    const auto* found = object.if_contains(key);
    if (!found || !found->is_string()) {
        return false;
    }
    out = std::string(found->get_string());
    return true;
}

bool readOptionalText(const boost::json::object& object, std::string_view key,
                      std::optional<std::string>& out)
{
    // Absent or null is a success with an empty result; only a value of another kind is a failure.
    // Callers can therefore chain these reads with the required ones and stop at the first false.
    const auto* found = object.if_contains(key);
    if (!found || found->is_null()) {
        out.reset();
        return true;
    }
    if (!found->is_string()) {
        return false;
    }
    out = std::string(found->get_string());
    return true;
}

bool readOptionalSeconds(const boost::json::object& object, std::string_view key,
                         std::optional<double>& out)
{
    const auto* found = object.if_contains(key);
    if (!found || found->is_null()) {
        out.reset();
        return true;
    }
    // Whole and fractional numbers both have to pass here, since a time that falls on a full
    // second may be stored without a fraction.
    auto number = foundation::jsonNumber(*found);
    if (!number) {
        return false;
    }
    out = *number;
    return true;
}

} // namespace

// Counts seconds from the start of 2001: an instant at Unix time 978307201.5 gives 1.5, and one
// before 2001 gives a negative number.
ReferenceSeconds referenceSeconds(std::chrono::system_clock::time_point instant)
{
    using namespace std::chrono;
    // The shift is done in whole nanoseconds and only the result becomes a double, so rounding
    // happens once and on the smaller number. In 64 bits, nanoseconds reach about 292 years either
    // side of 1970.
    const auto sinceUnix = duration_cast<nanoseconds>(instant.time_since_epoch());
    const auto sinceReference = sinceUnix - seconds(referenceEpochUnixSeconds);
    return duration<double>(sinceReference).count();
}

// The same shift for instants in microseconds, which is what the model passes for a parsed event
// timestamp. It also stays in integers until the last step.
ReferenceSeconds referenceSeconds(std::chrono::sys_time<std::chrono::microseconds> instant)
{
    using namespace std::chrono;
    const auto sinceReference = instant.time_since_epoch() -
                                duration_cast<microseconds>(seconds(referenceEpochUnixSeconds));
    return duration<double>(sinceReference).count();
}

// Freezes what the owner picked, together with the marks by which a later change can be noticed.
// The sample needs no state; any other choice gives nothing when no state is loaded or the item is
// no longer in it.
std::optional<SetupSourceSelection> SetupSourceSelection::capture(const QString& choice,
                                                                  const AppModel& model)
{
    if (choice == QLatin1String("sample")) {
        return SetupSourceSelection{"sample", std::nullopt, "Sample folder", std::nullopt,
                                    std::nullopt};
    }
    const auto& state = model.state();
    if (!state) {
        return std::nullopt;
    }
    const std::string wanted = choice.toStdString();
    for (const auto& connector : state->connectors) {
        if ("connector:" + connector.id == wanted) {
            // A connector is pinned by its time of last update, so any edit that moves that time
            // makes this selection outdated.
            return SetupSourceSelection{"connector", connector.id, connector.name,
                                        connector.updatedAt, std::nullopt};
        }
    }
    for (const auto& root : state->roots) {
        if ("root:" + root.id == wanted) {
            // A root is pinned by its creation time and path together, so one that was removed and
            // added again under the same id still differs.
            return SetupSourceSelection{"root", root.id, root.name, root.createdAt, root.path};
        }
    }
    return std::nullopt;
}

// Sends the captured marks as the expected values, so the core is told which version of the source
// was reviewed and not merely its id.
core_client::JSONValue SetupSourceSelection::params() const
{
    using core_client::JSONValue;
    if (kind == "connector") {
        // The fields are optional in a stored selection, so one read back without them sends empty
        // text here instead of failing on an empty optional.
        return JSONValue(JSONValue::Object{{"kind", "connector"},
                                           {"id", id.value_or("")},
                                           {"expectedUpdatedAt", revision.value_or("")}});
    }
    if (kind == "root") {
        return JSONValue(JSONValue::Object{{"kind", "root"},
                                           {"id", id.value_or("")},
                                           {"expectedPath", path.value_or("")},
                                           {"expectedCreatedAt", revision.value_or("")}});
    }
    // Any kind other than the two above ends up here and is sent without an id or expected values.
    return JSONValue(JSONValue::Object{{"kind", "sample"}});
}

boost::json::value toJson(const SetupSourceSelection& selection)
{
    boost::json::object object;
    object["kind"] = selection.kind;
    putOptional(object, "id", selection.id);
    object["name"] = selection.name;
    putOptional(object, "revision", selection.revision);
    putOptional(object, "path", selection.path);
    return object;
}

// Checks the shape only: the kind may be any text, and the optional fields may be missing whatever
// the kind is. The null test comes first because the reads after it dereference the object.
std::optional<SetupSourceSelection> selectionFromJson(const boost::json::value& value)
{
    const auto* object = value.if_object();
    SetupSourceSelection selection;
    if (!object || !readText(*object, "kind", selection.kind) ||
        !readOptionalText(*object, "id", selection.id) ||
        !readText(*object, "name", selection.name) ||
        !readOptionalText(*object, "revision", selection.revision) ||
        !readOptionalText(*object, "path", selection.path)) {
        return std::nullopt;
    }
    return selection;
}

boost::json::value toJson(const ReadOnlySetupSource& source)
{
    boost::json::array operations;
    for (const auto& operation : source.operationIds) {
        operations.emplace_back(operation);
    }
    return boost::json::object{{"kind", source.kind},
                               {"id", source.id},
                               {"name", source.name},
                               {"operationIds", std::move(operations)}};
}

// The operation list is required but may be empty. It decides which events check() accepts, so a
// single entry that is not text rejects the source instead of being dropped from the list.
std::optional<ReadOnlySetupSource> sourceFromJson(const boost::json::value& value)
{
    const auto* object = value.if_object();
    ReadOnlySetupSource source;
    if (!object || !readText(*object, "kind", source.kind) || !readText(*object, "id", source.id) ||
        !readText(*object, "name", source.name)) {
        return std::nullopt;
    }
    const auto* operations = object->if_contains("operationIds");
    if (!operations || !operations->is_array()) {
        return std::nullopt;
    }
    for (const auto& operation : operations->get_array()) {
        if (!operation.is_string()) {
            return std::nullopt;
        }
        source.operationIds.emplace_back(operation.get_string());
    }
    return source;
}

// Each call makes a new profile id, and that separates setups: profiles and credentials of an
// earlier one no longer match the lookups. Fields not set here keep their defaults.
OnboardingProgress OnboardingProgress::fresh(std::chrono::system_clock::time_point now)
{
    OnboardingProgress progress;
    // QUuid writes hexadecimal digits in lower case.
    progress.profileID =
        "setup-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    progress.startedAt = referenceSeconds(now);
    return progress;
}

// Step, app, choice, profile id and start time are always written, because fromJson() refuses a
// record that lacks one of them.
boost::json::value OnboardingProgress::toJson() const
{
    boost::json::object object;
    object["step"] = step;
    object["app"] = app;
    object["choice"] = choice;
    object["profileID"] = profileID;
    putOptional(object, "credentialID", credentialID);
    putOptional(object, "pendingReplacementID", pendingReplacementID);
    if (review) {
        // The namespace has to be spelled out: inside this method a plain toJson would find the
        // member, which takes no argument, and hide the free functions.
        object["review"] = onboarding::toJson(*review);
    }
    if (source) {
        object["source"] = onboarding::toJson(*source);
    }
    object["startedAt"] = startedAt;
    putOptional(object, "completedEventID", completedEventID);
    if (completedAt) {
        object["completedAt"] = *completedAt;
    }
    return object;
}

// Fills a local record and returns it only when every part was read, so a caller never sees one
// that is half filled. The two numbers are read first and assigned after the checks.
std::optional<OnboardingProgress> OnboardingProgress::fromJson(const boost::json::value& value)
{
    const auto* object = value.if_object();
    if (!object) {
        return std::nullopt;
    }
    OnboardingProgress progress;
    const auto* step = object->if_contains("step");
    const auto stepValue = step ? foundation::jsonInteger(*step) : std::nullopt;
    const auto* startedAt = object->if_contains("startedAt");
    const auto startedAtValue = startedAt ? foundation::jsonNumber(*startedAt) : std::nullopt;
    if (!stepValue || !startedAtValue || !readText(*object, "app", progress.app) ||
        !readText(*object, "choice", progress.choice) ||
        !readText(*object, "profileID", progress.profileID) ||
        !readOptionalText(*object, "credentialID", progress.credentialID) ||
        !readOptionalText(*object, "pendingReplacementID", progress.pendingReplacementID) ||
        !readOptionalText(*object, "completedEventID", progress.completedEventID) ||
        !readOptionalSeconds(*object, "completedAt", progress.completedAt)) {
        return std::nullopt;
    }
    progress.step = *stepValue;
    progress.startedAt = *startedAtValue;
    // Missing or null means that nothing was reviewed yet. A review that is present but unreadable
    // rejects the record, since dropping it would look the same as never having reviewed.
    if (const auto* review = object->if_contains("review"); review && !review->is_null()) {
        progress.review = selectionFromJson(*review);
        if (!progress.review) {
            return std::nullopt;
        }
    }
    // Follows the same rule as the review: absent is fine, malformed is not.
    if (const auto* source = object->if_contains("source"); source && !source->is_null()) {
        progress.source = sourceFromJson(*source);
        if (!progress.source) {
            return std::nullopt;
        }
    }
    return progress;
}

// Shown when prepare() has no connection after its refresh. It speaks of checking because an
// earlier try may already have created the profile.
QString SetupError::reconnect()
{
    return QStringLiteral("Reconnect to Quorvel before checking whether setup was saved.");
}

// Shown when the profile does not exist yet and the progress holds no reviewed selection to create
// it from.
QString SetupError::reviewSource()
{
    return QStringLiteral(
        "Go back to Source and review your selection before creating the profile.");
}

// The text states that the consent was taken back, so it fits only after that has been done and
// not merely when the callback failed.
QString SetupError::pairingCallback()
{
    return QStringLiteral("The app callback could not open, so the connection was taken back "
                          "and nothing stays granted. Start again from the other app.");
}

// Promises that the draft is kept, so whoever shows it must leave the owner's edits in place until
// the saved settings are reloaded.
QString SetupError::connectionConflict()
{
    return QStringLiteral("The connection changed elsewhere. Your draft is kept; reload the saved "
                          "settings to resolve the conflict.");
}

// The counterpart for permissions, with the same promise about the draft.
QString SetupError::permissionsConflict()
{
    return QStringLiteral("Permissions changed elsewhere. Your draft is kept; reload the saved "
                          "settings to resolve the conflict.");
}

} // namespace quorvel::app::onboarding
