/*
 * Decides which names may be part of a calendar or item identifier, and splits identifier text
 * into those names. Both parse functions bound the whole text, cut it at a slash and pass each
 * piece to a name check. ItemId::parse hands everything before its last slash to
 * CalendarId::parse, so the rules for the first two names exist once.
 */
#include "platform/eventstore/Identifiers.h"

#include "foundation/Text.h"

namespace quorvel::eventstore {

using foundation::Error;
using foundation::Result;

namespace {

bool isValidName(std::string_view name, std::size_t maximumBytes)
{
    // The empty test must come before front(), which needs at least one byte. Checking UTF-8 here
    // also lets the loop below take 0xc2 as the start of a two-byte character.
    if (name.empty() || name.size() > maximumBytes || name.front() == '.' ||
        !foundation::isValidUtf8(name)) {
        return false;
    }
    for (std::size_t index = 0; index < name.size(); ++index) {
        const auto byte = static_cast<unsigned char>(name[index]);
        if (byte < 0x20 || byte == 0x7f || byte == '/' || byte == '\\') {
            return false;
        }
        // U+0080 to U+009F are control characters too, encoded as 0xc2 followed by 0x80 to 0x9f.
        // The byte test above cannot see them: 0xc2 0x85 is refused here, while 0xc2 0xa9 passes.
        if (byte == 0xc2 && index + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[index + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return false;
            }
        }
    }
    // Callers trim identifiers they receive, so a name with white space at either end could
    // never be named again.
    return foundation::trimWhitespace(name).size() == name.size();
}

Error invalidIdentifier()
{
    return Error{"invalid_identifier",
                 "The identifier is not a valid calendar or item identifier."};
}

} // namespace

bool isValidRootName(std::string_view name)
{
    if (name.empty() || name.size() > maximumRootNameBytes) {
        return false;
    }
    for (std::size_t index = 0; index < name.size(); ++index) {
        const char c = name[index];
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // A hyphen or underscore is refused only in first place: "a-b" passes, "-ab" does not.
        // Capitals fail everywhere.
        if (!alphanumeric && (index == 0 || (c != '-' && c != '_'))) {
            return false;
        }
    }
    return true;
}

bool isValidCollectionName(std::string_view name)
{
    return isValidName(name, maximumCollectionNameBytes);
}

bool isValidItemFileName(std::string_view name)
{
    constexpr std::string_view suffix = ".ics";
    // The length test must precede substr: for a name shorter than the suffix the subtraction
    // would wrap round and substr would throw.
    return isValidName(name, maximumFileNameBytes) && name.size() > suffix.size() &&
           name.substr(name.size() - suffix.size()) == suffix;
}

Result<CalendarId> CalendarId::parse(std::string_view text)
{
    // Cutting at the first slash leaves any further one in the collection name, where isValidName
    // refuses it: "local/a/b" gives "local" and "a/b" and fails.
    const auto slash = text.find('/');
    if (text.size() > maximumIdentifierBytes || slash == std::string_view::npos) {
        return invalidIdentifier();
    }
    const auto root = text.substr(0, slash);
    const auto collection = text.substr(slash + 1);
    if (!isValidRootName(root) || !isValidCollectionName(collection)) {
        return invalidIdentifier();
    }
    return CalendarId{std::string(root), std::string(collection)};
}

Result<ItemId> ItemId::parse(std::string_view text)
{
    // Cutting at the last slash turns "local/reminders/A1B2.ics" into "local/reminders" and
    // "A1B2.ics". With only one slash, the calendar part has none left and CalendarId::parse
    // fails.
    const auto slash = text.rfind('/');
    if (text.size() > maximumIdentifierBytes || slash == std::string_view::npos) {
        return invalidIdentifier();
    }
    auto calendar = CalendarId::parse(text.substr(0, slash));
    const auto fileName = text.substr(slash + 1);
    if (!calendar || !isValidItemFileName(fileName)) {
        return invalidIdentifier();
    }
    return ItemId{std::move(*calendar), std::string(fileName)};
}

} // namespace quorvel::eventstore
