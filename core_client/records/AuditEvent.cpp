/*
 * Gives each audit event its identity after decoding. An event that carries its own eventId keeps
 * it; otherwise sixteen scalar fields and the metadata are written into one length-prefixed byte
 * string, which is hashed with SHA-256. The field order, separators and JSON options all feed the
 * hash, so changing one of them changes the identifiers of events without an eventId.
 */
#include "core_client/records/AuditEvent.h"

#include "foundation/Crypto.h"
#include "foundation/Json.h"

#include <boost/json/object.hpp>

#include <charconv>

namespace quorvel::core_client {
namespace detail {
namespace {

// All or nothing: one value that cannot become JSON empties the whole result, so the identifier
// then matches that of an event without metadata.
std::string metadataBytes(const JSONValue::Object& metadata)
{
    boost::json::object object;
    object.reserve(metadata.size());
    for (const auto& [key, value] : metadata) {
        auto json = value.toJson();
        if (!json) {
            return {};
        }
        object.emplace(key, std::move(*json));
    }
    // Sorted keys make the bytes independent of the map's iteration order.
    auto written =
        foundation::writeJson(object, {.sortedKeys = true, .escapeSlash = true, .pretty = false});
    return written ? std::move(*written) : std::string();
}

void appendLength(std::string& out, std::size_t length)
{
    // Room for the 20 digits of the largest 64-bit length; to_chars adds no terminator, so the
    // append stops at `end`.
    char buffer[24];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, length);
    out.append(buffer, end);
}

} // namespace

std::string legacyAuditPreimage(const LegacyAuditStrings& strings,
                                const JSONValue::Object* metadata)
{
    const std::string trailer = metadata ? metadataBytes(*metadata) : std::string();
    std::string preimage;
    // Only a capacity estimate: four bytes per field cover a two-digit length, ":" and "|", and
    // longer lengths just make the string grow.
    std::size_t size = 16 * 4 + 8 + trailer.size();
    for (const auto& text : strings) {
        size += text ? text->size() : 0;
    }
    preimage.reserve(size);
    bool first = true;
    for (const auto& text : strings) {
        if (!first) {
            preimage.push_back('|');
        }
        first = false;
        // Absent and empty texts both become "0:". The length keeps separators inside a text
        // unambiguous: "a|b" then an absent field gives "3:a|b|0:".
        const std::string_view piece = text.value_or(std::string_view());
        appendLength(preimage, piece.size());
        preimage.push_back(':');
        preimage.append(piece);
    }
    preimage.push_back('|');
    appendLength(preimage, trailer.size());
    preimage.push_back(':');
    preimage.append(trailer);
    return preimage;
}

std::string legacyAuditIdentifier(const LegacyAuditStrings& strings,
                                  const JSONValue::Object* metadata)
{
    const auto digest = foundation::sha256(legacyAuditPreimage(strings, metadata));
    return "legacy-" + foundation::hexEncode(digest);
}

} // namespace detail

namespace {

// The view points into the caller's string, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The decimal text of an integer, kept in `buffer`.
std::optional<std::string_view> decimal(const std::optional<std::int64_t>& number,
                                        std::array<char, 24>& buffer)
{
    if (!number) {
        return std::nullopt;
    }
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *number);
    return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

} // namespace

void AuditEvent::afterDecode()
{
    if (eventId) {
        m_id = *eventId;
        return;
    }
    // The decimal views point into these buffers, so each number needs its own, alive until the
    // hash is made.
    std::array<char, 24> returned{};
    std::array<char, 24> written{};
    const detail::LegacyAuditStrings strings{timestamp,
                                             actor,
                                             interface,
                                             action,
                                             view(rootId),
                                             view(requestedPath),
                                             view(resolvedPath),
                                             allowedOrDenied,
                                             decimal(bytesReturned, returned),
                                             decimal(bytesWritten, written),
                                             view(denialReason),
                                             view(connectorId),
                                             view(operationId),
                                             view(resourceId),
                                             view(accessProfileId),
                                             view(accessCredentialId)};
    // An absent map ends the hashed text with "0:", while an empty one is written as "{}" and ends
    // it with "2:{}".
    m_id = detail::legacyAuditIdentifier(strings, metadata ? &*metadata : nullptr);
}

} // namespace quorvel::core_client
