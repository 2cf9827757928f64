#pragma once

// How broker clients, the broker and the core talk: the broker's service name, the protocol
// version, the largest core line the broker accepts, the two interfaces between a client and
// the broker, and pure functions that read fields out of envelopes and build the few envelopes
// the broker writes itself.
//
// Every message is one JSON object in UTF-8, passed here as bytes. None of these functions
// fails: a reader that cannot read its field gives its fallback, and a builder that cannot
// serialize gives an empty buffer. Envelopes are written compactly with key order not fixed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/Interface.h"

namespace quorvel::broker_protocol {

inline constexpr std::string_view quorvelCoreBrokerServiceName = "app.quorvel.core-broker";
inline constexpr int quorvelCoreProtocolVersion = 2;
// Largest line, without its line feed, the broker accepts from the core; also the largest
// unterminated output it buffers.
inline constexpr std::size_t quorvelCoreMaximumResponseBytes = 16'777'216;

// Exported by the broker on every client connection:
//   authenticate:withReply:  (data handshake) -> (bool accepted, optional string refusal)
//   sendRequest:withReply:   (data request)   -> (data response)
const ipc::Interface& quorvelCoreBrokerXpcProtocol();

// Exported by every client on its connection to the broker:
//   receiveEvent:  (data event), one-way
const ipc::Interface& quorvelCoreBrokerClientProtocol();

inline constexpr std::string_view authenticateSelector = "authenticate:withReply:";
inline constexpr std::string_view sendRequestSelector = "sendRequest:withReply:";
inline constexpr std::string_view receiveEventSelector = "receiveEvent:";

// Longest id, request id or client id (in characters as a user sees them) that the readers
// hand on; longer values are cut.
inline constexpr std::size_t maximumIdentifierCharacters = 200;
// Shortest bootstrap token (in characters) that a handshake may carry.
inline constexpr std::size_t minimumTokenCharacters = 32;

std::string coreErrorResponse(std::string_view id, std::string_view code, std::string_view message);
std::string coreTerminatedEvent(std::string_view message);
std::string coreClientDisconnectedRequest(std::string_view clientId,
                                          std::string_view clientKind = "mcp_stdio");
// The broker's own request that a core's local services step aside: a client of another data
// home waits for the broker, so the core says they are idle as soon as nothing is in flight.
// Empty when no id could be made.
std::string coreLocalServicesYieldRequest();

// The top-level "id" when it is a non-empty text, cut to 200 characters; else "unknown".
std::string coreMessageId(std::string_view message);
// The id that an answer refusing the message must carry: coreMessageId for bytes that read
// strictly; for any others (a lone surrogate escape, nesting beyond the limit, a cut-off text)
// the last top-level "id" whose value reads as a non-empty text on its own, found by a scan that
// follows only strings and brackets, cut to 200 characters; else "unknown". Linear in the size,
// with no nesting limit of its own.
std::string recoveredCoreMessageId(std::string_view message);
// An event's payload "request_id" / "client_id" when it is a non-empty text, cut to 200
// characters; absent for anything that is not an event.
std::optional<std::string> coreEventRequestId(std::string_view message);
std::optional<std::string> coreEventClientId(std::string_view message);

bool isCoreHandshake(std::string_view message);
// The token, unchanged, when the message is a handshake and the token has at least 32
// characters.
std::optional<std::string> coreHandshakeToken(std::string_view message);
// "data_home" trimmed of white space when it is a text that is not blank.
std::optional<std::string> coreHandshakeDataHome(std::string_view message);
// "client_kind" when it is exactly "desktop", "cli" or "mcp_stdio".
std::optional<std::string> coreHandshakeClientKind(std::string_view message);

// The largest handshake the broker reads: a token, a data home, a kind and what a client adds
// (its version) fit many times over. A larger one is refused before it is parsed.
inline constexpr std::size_t maximumHandshakeBytes = 64 * 1024;
// The three readings above from one parse of the message.
struct CoreHandshakeFields
{
    std::optional<std::string> token;
    std::optional<std::string> dataHome;
    std::optional<std::string> clientKind;
};
CoreHandshakeFields readCoreHandshake(std::string_view message);

bool shouldNotifyCoreOfClientDisconnect(std::string_view clientKind, bool coreIsReady);

// The members the broker routes by, read in one validating pass without building a document:
// what a full reading of the same bytes would find (the last of duplicate members wins), each
// absent when it is missing or not a text. Texts are not cut.
struct CoreEnvelopeFields
{
    std::optional<std::string> type;
    std::optional<std::string> id;
    std::optional<std::string> event;
    // Of the top-level "payload" object.
    std::optional<std::string> payloadClientId;
    std::optional<std::string> payloadRequestId;
    // Of the top-level "error" object.
    std::optional<std::string> errorMessage;
};
// Absent exactly when the bytes do not read as a JSON object under the strict reading
// (foundation::parseJson): bad syntax or UTF-8, too deep, a number that is not finite.
std::optional<CoreEnvelopeFields> scanCoreEnvelope(std::string_view message);

// The request with "client_kind" and "client_id" replaced by the broker's record of the
// connection, serialized again; absent when the message is not a request.
std::optional<std::string> coreRequestSettingClientContext(std::string_view message,
                                                           std::string_view clientKind,
                                                           std::string_view clientId);

// The same from one reading of the request, with its id as coreMessageId reads it, so that
// nothing on the way to the core has to read the request again. The stamped request is `head`
// followed by `tail`: the client's own bytes stay in `head` (the members replaced are blanked
// out and line feeds, which only white space can hold, become spaces) and the stamped members
// go in the short `tail`, so that a large request is never copied. A request that writes a key
// twice in one object is written afresh instead, without the duplicates. The message is taken
// only when the result is present.
struct StampedCoreRequest
{
    std::string head;
    std::string tail;
    std::string id;

    std::string bytes() const { return head + tail; }
};
std::optional<StampedCoreRequest>
coreRequestStamped(std::string&& message, std::string_view clientKind, std::string_view clientId);

} // namespace quorvel::broker_protocol
