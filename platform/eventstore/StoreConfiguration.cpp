/*
 * Finds the calendar store's home directory, prepares it and builds the list of roots to read.
 * load() creates missing directories, checks the home, gives a newly created one its two
 * collections and only then reads config.json, passing each entry through rootFrom. Trouble with
 * the home ends the load with an error, while a bad configuration entry costs only that entry and
 * the home root stays in the list.
 */
#include "platform/eventstore/StoreConfiguration.h"

#include <cstdlib>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "foundation/Json.h"
#include "foundation/SharedDirectories.h"
#include "platform/eventstore/Identifiers.h"
#include "platform/eventstore/TextChecks.h"
#include "platform/eventstore/VdirFiles.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

// 65,536 bytes, the limit load() hands to readSmallFile for config.json.
constexpr std::size_t maximumConfigurationBytes = 64 * 1024;

// load() also rewraps the errors of the vdir helpers with this, so its callers see a single error
// code whatever failed.
Error unavailable(const std::string& why)
{
    return Error{"store_unavailable", why};
}

// An unset, empty or relative value gives nothing, so defaultHome() falls back to the shared data
// directory.
std::optional<std::filesystem::path> absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

// mkdir -p, with every directory it creates private.
Result<bool> createPrivateDirectories(const std::filesystem::path& path)
{
    // Filled deepest first by walking up to the nearest existing ancestor, then created in
    // reverse, since mkdir needs the parent. With only /home/me present, /home/me/a/b collects a/b
    // and then a, and makes a before a/b.
    std::vector<std::filesystem::path> missing;
    for (auto current = path; !current.empty() && current != current.parent_path();
         current = current.parent_path()) {
        struct stat status
        {
        };
        if (::lstat(current.c_str(), &status) == 0) {
            break;
        }
        missing.push_back(current);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the directory since the lstat.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return unavailable("Cannot create " + it->string() + ".");
        }
    }
    // True when the walk found something missing; load() takes this as the sign of a first use.
    return !missing.empty();
}

// Errors are returned as the helpers gave them; load() turns them into its own code.
Result<void> createCollection(const std::filesystem::path& home, const std::string& directory,
                              const std::string& title, EntityType type)
{
    const auto path = home / directory;
    if (auto made = vdir::ensurePrivateDirectory(path); !made) {
        return made;
    }
    boost::json::object metadata{{"entity_type", entityTypeName(type)}, {"default", true}};
    auto text = foundation::writeJson(metadata, {.sortedKeys = true});
    if (!text) {
        return text.error();
    }
    if (auto written =
            vdir::replaceFile(path / std::string(collectionMetadataFileName), *text + "\n");
        !written) {
        return written;
    }
    return vdir::replaceFile(path / "displayname", title + "\n");
}

std::optional<RootConfiguration> rootFrom(const boost::json::value& value,
                                          std::set<std::string>& names, const LogSink& log)
{
    const auto refuse = [&](const std::string& why) -> std::optional<RootConfiguration> {
        log("eventstore: a root of the configuration file is ignored: " + why);
        return std::nullopt;
    };
    if (!value.is_object()) {
        return refuse("it is not an object.");
    }
    const auto& object = value.as_object();
    RootConfiguration root;
    const auto* name = object.if_contains("name");
    if (name == nullptr || !name->is_string() || !isValidRootName(name->as_string()) ||
        name->as_string() == homeRootName) {
        // The name is quoted in the log only if checkedText accepts it as a single line; otherwise
        // the message leaves it out.
        std::string shown;
        if (name != nullptr && name->is_string()) {
            auto checked = checkedText(name->as_string(), "name", TextLines::Single);
            shown = checked ? "\"" + *checked + "\" " : std::string();
        }
        return refuse("its name " + shown +
                      "must be [a-z0-9][a-z0-9_-]*, at most 32 bytes, and not \"local\".");
    }
    root.name = std::string(name->as_string());
    // The name is taken from here on, even if a later check refuses the entry, so a second entry
    // with that name is refused too.
    if (!names.insert(root.name).second) {
        return refuse("the name \"" + root.name + "\" is used twice.");
    }
    const auto* path = object.if_contains("path");
    // A JSON string can carry a NUL, at which system calls taking C strings would cut the path
    // short.
    if (path == nullptr || !path->is_string() || !path->as_string().starts_with("/") ||
        path->as_string().find('\0') != boost::json::string::npos) {
        return refuse("\"" + root.name + "\" needs an absolute path.");
    }
    root.path = std::string(path->as_string());
    root.title = root.name;
    if (const auto* title = object.if_contains("title")) {
        if (!title->is_string()) {
            return refuse("the title of \"" + root.name + "\" is not text.");
        }
        auto checked = checkedText(title->as_string(), "title", TextLines::Single);
        // An empty title is refused rather than replaced by the name, which stands in only when
        // the key is absent.
        if (!checked || checked->empty()) {
            return refuse("the title of \"" + root.name + "\" is not a line of text.");
        }
        root.title = *checked;
    }
    if (const auto* type = object.if_contains("entity_type")) {
        // "events" passes both tests and leaves the default, which already is Event.
        if (type->is_string() && type->as_string() == "reminders") {
            root.entityType = EntityType::Reminder;
        } else if (!type->is_string() || type->as_string() != "events") {
            return refuse("the entity_type of \"" + root.name +
                          "\" must be \"events\" or \"reminders\".");
        }
    }
    if (const auto* readOnly = object.if_contains("read_only")) {
        if (!readOnly->is_bool()) {
            return refuse("read_only of \"" + root.name + "\" must be true or false.");
        }
        root.readOnly = readOnly->as_bool();
    }
    return root;
}

} // namespace

Result<std::filesystem::path> StoreConfiguration::defaultHome()
{
    // The variable's path is the home itself, with no "calendars" appended as below.
    if (auto override = absoluteVariable("QUORVEL_EVENTSTORE_HOME")) {
        return *override;
    }
    // Where the app and the core's module find it too: the core and the agent it launches are
    // handed the home and data home that decide it.
    auto data = foundation::sharedDataDirectory();
    if (!data) {
        return unavailable("No home directory is known for the calendar store.");
    }
    return *data / "calendars";
}

Result<StoreConfiguration> StoreConfiguration::load(const std::filesystem::path& home,
                                                    const LogSink& log)
{
    if (!home.is_absolute()) {
        return unavailable("The calendar store's home must be an absolute path.");
    }
    auto created = createPrivateDirectories(home);
    if (!created) {
        return created.error();
    }
    // The walk above stops at whatever lstat finds, even a plain file or a link, so an existing
    // home is checked here as well.
    if (auto checked = vdir::ensurePrivateDirectory(home); !checked) {
        return unavailable("The calendar store's home " + home.string() +
                           " is not a directory of this user: " + checked.error().message);
    }
    // A home that already existed gets nothing added, so a default collection the user deleted
    // does not come back.
    if (*created) {
        if (auto made = createCollection(home, "reminders", "Reminders", EntityType::Reminder);
            !made) {
            return unavailable(made.error().message);
        }
        if (auto made = createCollection(home, "calendar", "Calendar", EntityType::Event); !made) {
            return unavailable(made.error().message);
        }
    }

    StoreConfiguration configuration;
    configuration.m_home = home;
    // Added before the configuration is read, so each return below includes it and it stays first.
    configuration.m_roots.push_back(
        RootConfiguration{std::string(homeRootName), home, "Local", EntityType::Event, false});

    auto directory = vdir::openDirectory(home);
    if (!directory) {
        return unavailable(directory.error().message);
    }
    const auto bytes =
        vdir::readSmallFile(directory->get(), "config.json", maximumConfigurationBytes);
    if (!bytes) {
        return configuration;
    }
    auto parsed = foundation::parseJson(*bytes);
    // Stays null for text that does not parse, a value that is no object and a missing key, so one
    // message covers them.
    const boost::json::value* roots = nullptr;
    if (parsed && parsed->is_object()) {
        roots = parsed->as_object().if_contains("roots");
    }
    if (roots == nullptr || !roots->is_array()) {
        log("eventstore: the configuration file " + (home / "config.json").string() +
            " is not an object with a \"roots\" array; only the home root is used.");
        return configuration;
    }
    std::set<std::string> names;
    // A refused entry is skipped and the rest keep their file order.
    for (const auto& value : roots->as_array()) {
        if (auto root = rootFrom(value, names, log)) {
            configuration.m_roots.push_back(std::move(*root));
        }
    }
    return configuration;
}

} // namespace quorvel::eventstore
