/*
 * Works out the data home path the app should use, from the environment, the trust mode in the
 * bundle's build profile and the user's home directory. The path text is made absolute, then its
 * links are followed on disk, and only such canonical paths are compared or returned. One function
 * holds the decision with its inputs passed in; thin wrappers feed it this process's values. A
 * second decision runs the first one twice, with and without the environment, to see whether a
 * started program needs to be told the path. An empty result means that no path is to be named.
 */
#include "app/model/DataHome.h"

#include "foundation/Files.h"
#include "foundation/PropertyList.h"
#include "foundation/SharedDirectories.h"
#include "foundation/Text.h"

#include <unicode/unistr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace quorvel::app {

namespace {

constexpr std::string_view officialTrustMode = "official";
// A build profile is a few hundred bytes; this only bounds the read.
constexpr std::size_t maximumBuildProfileBytes = 64 * 1024;

// lexically_normal() keeps a trailing separator, so it is cut here: "/a/./b/../c/" becomes "/a/c/"
// and then "/a/c". The size check leaves the root "/" whole.
std::filesystem::path standardized(const std::filesystem::path& path)
{
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The same bound as the kernel's for one lookup; a loop of links stops resolving there.
constexpr int maximumLinksFollowed = 40;

std::optional<std::filesystem::path> linkTarget(const std::filesystem::path& link)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    // readlink() writes no terminating zero, so the text is built from the returned length.
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

std::filesystem::path workingDirectory()
{
    // The error_code overload does not throw when the working directory has been deleted; relative
    // paths then count from "/".
    std::error_code error;
    auto current = std::filesystem::current_path(error);
    return error ? std::filesystem::path("/") : current;
}

// NFC, then full case folding (ICU), so "Ä" written precomposed or decomposed and in either case
// compares equal.
std::string comparisonForm(std::string_view path)
{
    const std::string composed = foundation::toNfc(path);
    auto text = icu::UnicodeString::fromUTF8(composed);
    text.foldCase();
    std::string folded;
    text.toUTF8String(folded);
    return folded;
}

std::filesystem::path userHomeDirectory()
{
    return foundation::homeDirectory().value_or("/");
}

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> environment;
    // environ itself can be null, for instance after clearenv(). Entries are split at the first
    // "=", so a value may contain more of them, and emplace() keeps the first of two entries with
    // the same name.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto separator = text.find('=');
        if (separator != std::string_view::npos) {
            environment.emplace(std::string(text.substr(0, separator)),
                                std::string(text.substr(separator + 1)));
        }
    }
    return environment;
}

} // namespace

std::string canonicalDataHomePath(std::string_view path)
{
    std::filesystem::path absolute(path);
    if (absolute.is_relative()) {
        absolute = workingDirectory() / absolute;
    }
    // The ".." components of the given path are removed here, before any link is looked at:
    // "/a/link/../b" becomes "/a/b" wherever the link points. A ".." met in the loop below
    // therefore comes from a link target.
    const std::filesystem::path start = standardized(absolute);

    // Symbolic links are resolved component by component from the root while the components
    // exist. A link whose target does not exist yet is followed too (realpath() would give up on
    // it), so that a link to a data home not yet created still names that data home. From the
    // first missing component on, the rest stays as written.
    std::deque<std::filesystem::path> remaining;
    for (const auto& component : start.relative_path()) {
        remaining.push_back(component);
    }
    std::filesystem::path resolved = "/";
    int linksFollowed = 0;
    while (!remaining.empty()) {
        const std::filesystem::path component = remaining.front();
        remaining.pop_front();
        if (component.empty() || component == ".") {
            continue;
        }
        // `resolved` holds the links' targets rather than the links by now, so its parent is the
        // real parent directory. The parent of "/" is "/" again, so a target with too many ".."
        // stops at the root.
        if (component == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const std::filesystem::path candidate = resolved / component;
        struct stat status
        {
        };
        // lstat() looks at the link itself, so a link with a missing target still succeeds here
        // and is followed. The walk ends at the first component that cannot be examined, or after
        // 40 links, which is what ends a cycle such as a -> b -> a. What remains is appended
        // unresolved, and the final standardized() tidies any ".." in it.
        if (::lstat(candidate.c_str(), &status) != 0 || linksFollowed >= maximumLinksFollowed) {
            resolved = candidate;
            for (const auto& rest : remaining) {
                resolved /= rest;
            }
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            resolved = candidate;
            continue;
        }
        ++linksFollowed;
        auto target = linkTarget(candidate);
        // A link that cannot be read is kept as an ordinary component and the walk goes on.
        if (!target) {
            resolved = candidate;
            continue;
        }
        // A relative target counts from the directory holding the link, which is what `resolved`
        // still names because the link was not appended to it. An absolute target starts again
        // from the root.
        if (target->is_absolute()) {
            resolved = "/";
        }
        const auto relative = target->relative_path();
        // The target goes in front of the components still waiting. With "/home/u/.quorvel" linked
        // to "/mnt/data", the path "/home/u/.quorvel/x" leaves mnt, data, x to walk and ends as
        // "/mnt/data/x".
        remaining.insert(remaining.begin(), relative.begin(), relative.end());
    }
    return standardized(resolved).string();
}

std::optional<std::string>
defaultDesktopDataHome(const std::map<std::string, std::string>& environment,
                       const std::optional<std::string>& buildProfileTrustMode,
                       const std::filesystem::path& homeDirectory)
{
    const std::string officialHome = canonicalDataHomePath((homeDirectory / ".quorvel").string());
    const std::string developmentHome =
        canonicalDataHomePath((homeDirectory / ".quorvel-development").string());
    // A missing trust mode compares unequal, so a build without a readable profile counts as a
    // development build.
    const bool official = buildProfileTrustMode == officialTrustMode;

    if (auto variable = environment.find(std::string(dataHomeVariable));
        variable != environment.end()) {
        const std::string trimmed = foundation::trimWhitespace(variable->second);
        // A variable holding only white space is treated as if it were not set.
        if (!trimmed.empty()) {
            std::string candidate = canonicalDataHomePath(trimmed);
            if (official) {
                return candidate;
            }
            // Case is folded whatever the file system does, so "/home/u/.QUORVEL" also counts as
            // the official home and is redirected. The folded text serves the comparison only; an
            // accepted path is returned in its own spelling.
            if (comparisonForm(candidate) == comparisonForm(officialHome)) {
                return developmentHome;
            }
            return candidate;
        }
    }
    if (official) {
        return std::nullopt;
    }
    return developmentHome;
}

std::optional<std::string> packagedBrokerTrustMode(const std::filesystem::path& resourcesDirectory)
{
    auto bytes = foundation::readFileLimited(resourcesDirectory / "QuorvelBuildProfile.plist",
                                             maximumBuildProfileBytes);
    if (!bytes) {
        return std::nullopt;
    }
    auto profile = foundation::parsePropertyList(*bytes);
    if (!profile || !profile->is_object()) {
        return std::nullopt;
    }
    const auto* mode = profile->as_object().if_contains("BrokerTrustMode");
    if (!mode || !mode->is_string()) {
        return std::nullopt;
    }
    return std::string(mode->as_string());
}

std::optional<std::string> defaultDataHome(const std::filesystem::path& resourcesDirectory)
{
    return defaultDesktopDataHome(processEnvironment(), packagedBrokerTrustMode(resourcesDirectory),
                                  userHomeDirectory());
}

std::optional<std::string>
dataHomeForStartedPrograms(const std::map<std::string, std::string>& environment,
                           const std::optional<std::string>& buildProfileTrustMode,
                           const std::filesystem::path& homeDirectory)
{
    auto own = defaultDesktopDataHome(environment, buildProfileTrustMode, homeDirectory);
    const auto unaided = defaultDesktopDataHome({}, buildProfileTrustMode, homeDirectory);
    // A development build without the variable gets the same path twice and hands over nothing.
    // With the variable set to "/data/q", the two differ and "/data/q" is returned. For an
    // official build the unaided answer is empty, so a path from the variable always differs from
    // it.
    if (own == unaided) {
        return std::nullopt;
    }
    return own;
}

std::optional<std::string>
dataHomeForStartedPrograms(const std::filesystem::path& resourcesDirectory)
{
    return dataHomeForStartedPrograms(processEnvironment(),
                                      packagedBrokerTrustMode(resourcesDirectory),
                                      userHomeDirectory());
}

} // namespace quorvel::app
