#pragma once

// The opaque event identifier the calendar operations hand out: one occurrence of one calendar
// item, named by the item's identifier, the occurrence's start as the event record writes it,
// and its all-day flag. The agent keeps no table of issued identifiers, so the identifier carries
// everything needed to find the occurrence again.
//
// Wire form: standard base64 (padded, no line breaks) of the compact JSON object
// {"all_day":…,"item":"…","start":"…"} with its keys in ascending order. An overridden
// occurrence moved off its own start also carries "recurrence_id": the start it overrides, in
// the form of "start". Without it, an override moved onto another occurrence's start would
// share that occurrence's identifier. An event of a file that holds events of several UIDs
// also carries "uid_digest": the lower-case hexadecimal SHA-256 of its UID, since the file's
// item identifier names them all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::eventkit {

struct CalendarOccurrenceID
{
    std::string item;
    std::string start;
    bool allDay = false;
    std::optional<std::string> recurrenceId;
    std::optional<std::string> uidDigest;

    friend bool operator==(const CalendarOccurrenceID&, const CalendarOccurrenceID&) = default;
};

// Identifiers longer than this are never decoded.
inline constexpr std::size_t maximumEventIdentifierTextBytes = 2048;

std::string encodeOccurrenceID(const CalendarOccurrenceID& id);

// Nothing for text that is too long, not strict base64, not a JSON object, lacks one of the
// three keys with its type or has a "recurrence_id" or "uid_digest" that is not a string (other
// keys are ignored). The item is not checked here.
std::optional<CalendarOccurrenceID> decodeOccurrenceID(std::string_view text);

} // namespace quorvel::eventkit
