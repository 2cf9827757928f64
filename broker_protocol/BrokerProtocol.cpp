/*
 * Reads, builds and rewrites the JSON messages that pass between clients, the broker and the core,
 * and describes the two IPC interfaces they travel over. Handshakes are parsed into a whole
 * document, while the envelope readers run a streaming scanner that keeps only a few routing
 * texts. Stamping a request uses the same scanner first and then edits the message's own bytes, so
 * the skipping helpers it calls depend on the scanner having accepted the text. A message the
 * strict scanner refuses can still have its id recovered by a looser scan that follows only
 * strings and brackets.
 */
#include "broker_protocol/BrokerProtocol.h"

#include "foundation/Json.h"
#include "foundation/Text.h"
#include "foundation/Uuid.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel::broker_protocol {
namespace {

using foundation::jsonNumber;
using foundation::jsonString;

// A message that is not JSON or whose top level is not an object reads as nothing at all.
std::optional<boost::json::object> readObject(std::string_view message)
{
    auto parsed = foundation::parseJson(message);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    return std::move(parsed->as_object());
}

// A missing key and a value that is not a string both come back as nothing. The result is a view
// that owns no text, so callers that hand it on copy it into a std::string while the object is
// still alive.
std::optional<std::string_view> stringMember(const boost::json::object& object,
                                             std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value ? jsonString(*value) : std::nullopt;
}

bool hasStringMember(const boost::json::object& object, std::string_view key,
                     std::string_view expected)
{
    // An empty optional never equals a text, so an absent member fails the comparison without a
    // check of its own.
    return stringMember(object, key) == expected;
}

// Failure to write shows up as an empty string, which the message builders below pass on to their
// callers.
std::string serialized(const boost::json::object& object)
{
    auto written = foundation::writeJson(object);
    return written ? std::move(*written) : std::string();
}

// Shared by the two event readers, which pick the payload field through a pointer to member.
// Messages of another type, or with no type, give nothing, and an empty identifier counts as
// absent.
std::optional<std::string>
eventPayloadIdentifier(std::string_view message,
                       std::optional<std::string> CoreEnvelopeFields::*member)
{
    auto fields = scanCoreEnvelope(message);
    if (!fields || fields->type != "event") {
        return std::nullopt;
    }
    const auto& identifier = (*fields).*member;
    if (!identifier || identifier->empty()) {
        return std::nullopt;
    }
    return foundation::cutToGraphemes(*identifier, maximumIdentifierCharacters);
}

// Both the protocol number and the type must match. The version is compared as a double, and a
// member that is missing or not a number fails the test.
bool isHandshakeObject(const boost::json::object& object)
{
    const auto* protocol = object.if_contains("protocol");
    return protocol && jsonNumber(*protocol) == double(quorvelCoreProtocolVersion) &&
           hasStringMember(object, "type", "handshake");
}

// Reads the routing members while Boost.JSON's parser checks the bytes exactly as
// foundation::parseJson does (same options and limits); no document is built, and only the
// texts of the members asked for are kept.
class EnvelopeScanner final
{
public:
    // basic_parser requires these four constants of its handler and enforces them itself. Taking
    // them from the library's own containers keeps the limits those of a real document.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    CoreEnvelopeFields fields;
    bool topIsObject = false;
    bool nonFinite = false;
    // Set before parsing to look for a key written twice in any one object.
    bool checkDuplicates = false;
    bool duplicateKey = false;

    // Returning true from a handler callback tells the parser to go on. None of the callbacks here
    // stops it early; what they find is left in the public flags for the caller to judge
    // afterwards.
    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&)
    {
        if (checkDuplicates) {
            m_objectKeys.emplace_back();
        }
        if (m_depth == 0) {
            topIsObject = true;
        } else {
            // The object is itself the value of a member one level up, so it must be handled
            // before the depth grows. For a second "payload" this clears what the first one left,
            // and only then is m_nested set for the members about to be read.
            memberValue();
            if (m_depth == 1) {
                m_nested = nestedOf(m_key);
            }
        }
        ++m_depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&)
    {
        if (checkDuplicates) {
            // Equal hashes are taken for equal keys: a collision only sends the message down
            // the slower path that reads and writes it whole, which is right for any message.
            auto& keys = m_objectKeys.back();
            // Sorting puts equal hashes side by side, so one pass over neighbours finds a repeat.
            // The check is made per object: the same key in two different objects is no duplicate.
            std::sort(keys.begin(), keys.end());
            duplicateKey =
                duplicateKey || std::adjacent_find(keys.begin(), keys.end()) != keys.end();
            m_objectKeys.pop_back();
        }
        --m_depth;
        // Back at the top-level members, so a later object does not count as the payload or error
        // just closed. Objects that close deeper inside leave m_nested alone, because the payload
        // around them is still open.
        if (m_depth == 1) {
            m_nested = Nested::None;
        }
        return true;
    }
    bool on_array_begin(boost::json::error_code&)
    {
        // An array in place of an expected text clears that slot. m_nested is not set here, so
        // texts inside a "payload" that is an array are never taken for payload members.
        memberValue();
        ++m_depth;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&)
    {
        --m_depth;
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        appendKey(s);
        if (checkDuplicates) {
            hashKeyPart(s);
        }
        return true;
    }
    // Receives the last or only piece of a key. The key stays readable in m_key while its value is
    // parsed, and m_keyDone makes the next piece start a new one.
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        appendKey(s);
        m_keyDone = true;
        if (checkDuplicates) {
            hashKeyPart(s);
            // Once a duplicate is known the answer cannot change, so further hashes are not
            // stored.
            if (!duplicateKey) {
                m_objectKeys.back().push_back(m_keyHash);
            }
            m_keyHash = fnvOffsetBasis;
        }
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        // Only the first piece of a string picks the slot and clears older values. The later
        // pieces, and on_string at the end, reuse that choice.
        if (!m_inString) {
            m_inString = true;
            m_textSlot = stringBegins();
        }
        if (m_textSlot) {
            m_text.append(s.data(), s.size());
        }
        return true;
    }
    // An empty string still fills its slot with an empty text, so a reader can tell "id":"" from
    // no id at all and must test for emptiness itself.
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        if (!m_inString) {
            m_textSlot = stringBegins();
        }
        if (m_textSlot) {
            m_text.append(s.data(), s.size());
            *m_textSlot = std::move(m_text);
        }
        // A moved-from string has an unspecified value, so it is cleared before the next string is
        // gathered in it.
        m_text.clear();
        m_textSlot = nullptr;
        m_inString = false;
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&)
    {
        memberValue();
        return true;
    }
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&)
    {
        memberValue();
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::json::error_code&)
    {
        // A number beyond the range of a double, such as 1e999, can arrive as infinity without a
        // parser error. The flag lets the callers refuse the message anyway.
        nonFinite = nonFinite || !std::isfinite(d);
        memberValue();
        return true;
    }
    bool on_bool(bool, boost::json::error_code&)
    {
        memberValue();
        return true;
    }
    bool on_null(boost::json::error_code&)
    {
        memberValue();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // Which top-level object, if any, the members at depth 2 belong to.
    enum class Nested
    {
        None,
        Payload,
        Error,
    };

    // Keys longer than any asked for are never kept whole.
    static constexpr std::size_t longestKey = 16;

    static Nested nestedOf(std::string_view key)
    {
        return key == "payload" ? Nested::Payload : key == "error" ? Nested::Error : Nested::None;
    }

    void clearNested(Nested nested)
    {
        if (nested == Nested::Payload) {
            fields.payloadClientId.reset();
            fields.payloadRequestId.reset();
        } else if (nested == Nested::Error) {
            fields.errorMessage.reset();
        }
    }

    void appendKey(boost::json::string_view s)
    {
        // This reset comes before the depth check, so a key too deep to be kept still removes the
        // old one. Otherwise m_key would go on naming a member that is already finished.
        if (m_keyDone) {
            m_key.clear();
            m_keyDone = false;
            m_keyTooLong = false;
        }
        if (m_depth > 2 || m_keyTooLong) {
            return;
        }
        // A key may come in pieces, so the limit is on their sum: pieces of 10 and 8 bytes make
        // 18, over 16, and the key is dropped. The flag then keeps later pieces from being read as
        // a short key of their own.
        if (m_key.size() + s.size() > longestKey) {
            m_keyTooLong = true;
            m_key.clear();
            return;
        }
        m_key.append(s.data(), s.size());
    }

    // The slot the value now being read belongs to, if any.
    std::optional<std::string>* slotOfValue()
    {
        if (m_keyTooLong) {
            return nullptr;
        }
        if (m_depth == 1) {
            if (m_key == "type") {
                return &fields.type;
            }
            if (m_key == "id") {
                return &fields.id;
            }
            if (m_key == "event") {
                return &fields.event;
            }
            return nullptr;
        }
        if (m_depth == 2 && m_nested == Nested::Payload) {
            if (m_key == "client_id") {
                return &fields.payloadClientId;
            }
            if (m_key == "request_id") {
                return &fields.payloadRequestId;
            }
        } else if (m_depth == 2 && m_nested == Nested::Error && m_key == "message") {
            return &fields.errorMessage;
        }
        return nullptr;
    }

    // A member's value replaces whatever an earlier member of the same name held.
    void replaceMember()
    {
        if (m_depth == 1) {
            clearNested(nestedOf(m_key));
        }
    }

    std::optional<std::string>* stringBegins()
    {
        replaceMember();
        return slotOfValue();
    }

    // A value that is not a text.
    void memberValue()
    {
        replaceMember();
        if (auto* slot = slotOfValue()) {
            slot->reset();
        }
    }

    // The number of objects and arrays open around the value now being read: 0 for the top value,
    // 1 for its members.
    std::size_t m_depth = 0;
    Nested m_nested = Nested::None;
    std::string m_key;
    // Starts as true so that the first key begins from an empty m_key like the later ones.
    bool m_keyDone = true;
    bool m_keyTooLong = false;
    std::string m_text;
    std::optional<std::string>* m_textSlot = nullptr;
    bool m_inString = false;
    // Keys are remembered as 64-bit hashes, only for the objects still open: at most eight bytes
    // for every key of the message, never a copy of the keys themselves.
    static constexpr std::uint64_t fnvOffsetBasis = 14695981039346656037ULL;
    void hashKeyPart(boost::json::string_view s)
    {
        for (const char c : s) {
            m_keyHash = (m_keyHash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
    }
    // One list for each open object, the innermost last. Arrays add none, so back() is the object
    // whose key is being read.
    std::vector<std::vector<std::uint64_t>> m_objectKeys;
    std::uint64_t m_keyHash = fnvOffsetBasis;
};

// Where a string that starts at `at` (its opening quote) ends: just past its closing quote.
// Only for text the strict reader has accepted.
std::size_t skipString(std::string_view text, std::size_t at)
{
    std::size_t from = at + 1;
    for (;;) {
        const std::size_t quote = text.find('"', from);
        std::size_t backslashes = 0;
        while (text[quote - 1 - backslashes] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return quote + 1;
        }
        from = quote + 1;
    }
}

std::size_t skipWhitespace(std::string_view text, std::size_t at)
{
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
        ++at;
    }
    return at;
}

// Just past the value that starts at `at`, in accepted text.
std::size_t skipValue(std::string_view text, std::size_t at)
{
    if (text[at] == '"') {
        return skipString(text, at);
    }
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() &&
               std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) {
            ++at;
        }
        return at;
    }
    std::size_t depth = 0;
    for (;;) {
        const char c = text[at];
        // Strings are jumped over whole so that brackets inside them do not disturb the depth.
        if (c == '"') {
            at = skipString(text, at);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
        ++at;
    }
}

// Whether a member's key as written (between its quotes) is one the broker stamps.
bool isStampedKey(std::string_view raw)
{
    const auto stamped = [](std::string_view key) {
        return key == "client_kind" || key == "client_id";
    };
    if (raw.find('\\') == std::string_view::npos) {
        return stamped(raw);
    }
    // Escapes spell a character of these keys in at most six bytes.
    if (raw.size() > 6 * 11) {
        return false;
    }
    auto parsed = foundation::parseJson("\"" + std::string(raw) + "\"");
    return parsed && parsed->is_string() && stamped(parsed->get_string());
}

// Just past the closing quote of the string that starts at `at`, in text that nobody has
// checked; npos when it never closes.
std::size_t skipUncheckedString(std::string_view text, std::size_t at)
{
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// A string as written between its quotes, when it reads strictly on its own.
std::optional<std::string> readLoneString(std::string_view raw)
{
    auto parsed = foundation::parseJson("\"" + std::string(raw) + "\"");
    if (!parsed || !parsed->is_string()) {
        return std::nullopt;
    }
    return std::string(parsed->get_string());
}

// The last top-level "id" whose value is a string that reads on its own, in a text the strict
// reader refused. Only strings and brackets are followed, so a bad escape or a depth beyond the
// limit elsewhere in the text does not hide the id.
std::optional<std::string> scanIdLeniently(std::string_view text)
{
    std::size_t at = skipWhitespace(text, 0);
    if (at >= text.size() || text[at] != '{') {
        return std::nullopt;
    }
    std::size_t depth = 0;
    // Of the top-level object: whether the next string is a key, and whether the value now
    // being read is that of an "id".
    bool expectingKey = true;
    bool readingId = false;
    std::optional<std::string> id;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            const std::size_t end = skipUncheckedString(text, at);
            if (end == std::string_view::npos) {
                break;
            }
            if (depth == 1) {
                // Here end is one past the closing quote, so the text between the quotes has end -
                // at - 2 bytes: for "id" starting at 1, end is 5 and the length 2.
                const std::string_view raw = text.substr(at + 1, end - at - 2);
                if (expectingKey) {
                    // "\u0069\u0064" is the longest way to write the key.
                    readingId = raw == "id" || (raw.size() <= 12 && raw.find('\\') != raw.npos &&
                                                readLoneString(raw) == "id");
                    expectingKey = false;
                } else if (readingId) {
                    id = readLoneString(raw);
                    readingId = false;
                }
            }
            at = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // An object or array as the value of "id" discards the id found so far, just as a
            // number does.
            if (depth == 1 && readingId) {
                id.reset();
                readingId = false;
            }
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) {
                break;
            }
        } else if (depth == 1) {
            // Only commas directly in the top-level object bring a new key; those inside nested
            // values are passed over because the depth is greater there.
            if (c == ',') {
                expectingKey = true;
                readingId = false;
            } else if (readingId && c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                // A number or a literal: the id is not a text.
                id.reset();
                readingId = false;
            }
        }
        ++at;
    }
    return id;
}

ipc::Interface makeBrokerInterface()
{
    using ipc::ArgumentType;
    return ipc::Interface{
        .name = "QuorvelCoreBrokerXpcProtocol",
        .selectors = {
            {.name = std::string(authenticateSelector),
             .arguments = {{ArgumentType::Data}},
             .reply = std::vector<ipc::ArgumentSpec>{{ArgumentType::Bool},
                                                     {ArgumentType::String, true}}},
            {.name = std::string(sendRequestSelector),
             .arguments = {{ArgumentType::Data}},
             .reply = std::vector<ipc::ArgumentSpec>{{ArgumentType::Data}}},
        }};
}

// The event selector carries one block of data and declares no reply, while both selectors of the
// broker's interface declare one.
ipc::Interface makeClientInterface()
{
    return ipc::Interface{.name = "QuorvelCoreBrokerClientProtocol",
                          .selectors = {{.name = std::string(receiveEventSelector),
                                         .arguments = {{ipc::ArgumentType::Data}},
                                         .reply = std::nullopt}}};
}

} // namespace

const ipc::Interface& quorvelCoreBrokerXpcProtocol()
{
    // Never destroyed: connections of a module whose host is exiting may still use it.
    static const ipc::Interface* const interface = new ipc::Interface(makeBrokerInterface());
    return *interface;
}

const ipc::Interface& quorvelCoreBrokerClientProtocol()
{
    // Built on the first call, and only once even if several threads make that call together. Each
    // caller gets a reference to the same object.
    static const ipc::Interface* const interface = new ipc::Interface(makeClientInterface());
    return *interface;
}

// Builds a failed response whose error always carries a null resolved_path. The result is empty if
// the message cannot be written.
std::string coreErrorResponse(std::string_view id, std::string_view code, std::string_view message)
{
    boost::json::object error{{"code", code}, {"message", message}, {"resolved_path", nullptr}};
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "response"},
                       {"id", id},
                       {"ok", false},
                       {"error", std::move(error)}});
}

std::string coreTerminatedEvent(std::string_view message)
{
    boost::json::object payload{{"code", "core_process_exited"}, {"message", message}};
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "event"},
                       {"event", "core.terminated"},
                       {"payload", std::move(payload)}});
}

// A fresh uuid in the id keeps one notice apart from the next. An empty result means that no uuid
// could be made or the message could not be written.
std::string coreClientDisconnectedRequest(std::string_view clientId, std::string_view clientKind)
{
    auto uuid = foundation::randomUuid();
    if (!uuid) {
        return {};
    }
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "request"},
                       {"id", "broker-disconnect-" + *uuid},
                       {"method", "client.disconnect"},
                       {"params", boost::json::object()},
                       {"client_kind", clientKind},
                       {"client_id", clientId}});
}

// Carries no client_kind or client_id, unlike the disconnect request, and fails with an empty
// string in the same way.
std::string coreLocalServicesYieldRequest()
{
    auto uuid = foundation::randomUuid();
    if (!uuid) {
        return {};
    }
    return serialized({{"protocol", quorvelCoreProtocolVersion},
                       {"type", "request"},
                       {"id", "broker-yield-" + *uuid},
                       {"method", "localServices.yield"},
                       {"params", boost::json::object()}});
}

// Strict reading only: a message the scanner refuses, one without a text id and one with an empty
// id all give "unknown".
std::string coreMessageId(std::string_view message)
{
    if (auto fields = scanCoreEnvelope(message); fields && fields->id && !fields->id->empty()) {
        return foundation::cutToGraphemes(*fields->id, maximumIdentifierCharacters);
    }
    return "unknown";
}

// The looser scan runs only when the strict one refuses the message. If the strict scan accepts it
// and finds no id, that stands and the result is "unknown".
std::string recoveredCoreMessageId(std::string_view message)
{
    std::optional<std::string> id;
    if (auto fields = scanCoreEnvelope(message)) {
        id = std::move(fields->id);
    } else {
        id = scanIdLeniently(message);
    }
    if (id && !id->empty()) {
        return foundation::cutToGraphemes(*id, maximumIdentifierCharacters);
    }
    return "unknown";
}

std::optional<std::string> coreEventRequestId(std::string_view message)
{
    return eventPayloadIdentifier(message, &CoreEnvelopeFields::payloadRequestId);
}

std::optional<std::string> coreEventClientId(std::string_view message)
{
    return eventPayloadIdentifier(message, &CoreEnvelopeFields::payloadClientId);
}

bool isCoreHandshake(std::string_view message)
{
    auto object = readObject(message);
    return object && isHandshakeObject(*object);
}

// Gives a token only for an object that is a handshake as a whole. Length is counted in graphemes
// rather than bytes, so a character of several bytes counts once towards the minimum.
std::optional<std::string> handshakeToken(const boost::json::object& object)
{
    if (!isHandshakeObject(object)) {
        return std::nullopt;
    }
    auto token = stringMember(object, "token");
    if (!token || foundation::graphemeCount(*token) < minimumTokenCharacters) {
        return std::nullopt;
    }
    return std::string(*token);
}

// Looks at its own member only and does not ask whether the object is a handshake. A blank path
// counts as none, and surrounding whitespace is trimmed from the rest.
std::optional<std::string> handshakeDataHome(const boost::json::object& object)
{
    auto dataHome = stringMember(object, "data_home");
    if (!dataHome || foundation::isBlank(*dataHome)) {
        return std::nullopt;
    }
    return foundation::trimWhitespace(*dataHome);
}

// The kinds form a closed list compared exactly, so a missing, differently cased or unknown kind
// gives nothing.
std::optional<std::string> handshakeClientKind(const boost::json::object& object)
{
    auto kind = stringMember(object, "client_kind");
    if (kind == "desktop" || kind == "cli" || kind == "mcp_stdio") {
        return std::string(*kind);
    }
    return std::nullopt;
}

std::optional<std::string> coreHandshakeToken(std::string_view message)
{
    auto object = readObject(message);
    return object ? handshakeToken(*object) : std::nullopt;
}

std::optional<std::string> coreHandshakeDataHome(std::string_view message)
{
    auto object = readObject(message);
    return object ? handshakeDataHome(*object) : std::nullopt;
}

std::optional<std::string> coreHandshakeClientKind(std::string_view message)
{
    auto object = readObject(message);
    return object ? handshakeClientKind(*object) : std::nullopt;
}

// Parses once for all three fields, where the single readers above parse on each call. The fields
// are independent: a token that is too short leaves the data home and the client kind readable.
CoreHandshakeFields readCoreHandshake(std::string_view message)
{
    auto object = readObject(message);
    if (!object) {
        return {};
    }
    return {handshakeToken(*object), handshakeDataHome(*object), handshakeClientKind(*object)};
}

// A client of any other kind, "desktop" included, gives false whether or not the core is ready.
bool shouldNotifyCoreOfClientDisconnect(std::string_view clientKind, bool coreIsReady)
{
    // A command's client leaves what it asked for waiting as an agent's session does: a
    // command killed while its request waits for the owner withdraws it.
    return (clientKind == "mcp_stdio" || clientKind == "cli") && coreIsReady;
}

std::optional<CoreEnvelopeFields> scanCoreEnvelope(std::string_view message)
{
    boost::json::parse_options options;
    options.max_depth = foundation::jsonMaximumDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<EnvelopeScanner> parser(options);
    boost::json::error_code error;
    // The false says that no more input follows, so a message that breaks off is an error. The
    // parser stops after one complete value, so {}{} shows up as used being 2 of 4 bytes and is
    // refused just below.
    const std::size_t used = parser.write_some(false, message.data(), message.size(), error);
    const auto& scanner = parser.handler();
    if (error || used < message.size() || !scanner.topIsObject || scanner.nonFinite) {
        return std::nullopt;
    }
    return std::move(parser.handler().fields);
}

// Replaces whatever client_kind and client_id the message claims with the given ones. The result
// is a body, a tail that follows it and the id for replies; the body reuses the message's own
// buffer unless a key is repeated. A refusal leaves the caller's message unchanged, because no
// byte is altered until the last check has passed.
std::optional<StampedCoreRequest>
coreRequestStamped(std::string&& message, std::string_view clientKind, std::string_view clientId)
{
    boost::json::parse_options options;
    options.max_depth = foundation::jsonMaximumDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<EnvelopeScanner> parser(options);
    parser.handler().checkDuplicates = true;
    boost::json::error_code error;
    const std::size_t used = parser.write_some(false, message.data(), message.size(), error);
    const auto& scanned = parser.handler();
    if (error || used < message.size() || !scanned.topIsObject || scanned.nonFinite ||
        scanned.fields.type != "request") {
        return std::nullopt;
    }
    std::string id = "unknown";
    if (const auto& text = scanned.fields.id; text && !text->empty()) {
        id = foundation::cutToGraphemes(*text, maximumIdentifierCharacters);
    }

    // A repeated key at any depth leads here, not only one of the two stamped keys. The message is
    // rebuilt whole, so the tail stays empty.
    if (scanned.duplicateKey) {
        // Which of two equal keys counts is the reader's choice: the core gets one of each.
        auto object = readObject(message);
        if (!object) {
            return std::nullopt;
        }
        (*object)["client_kind"] = clientKind;
        (*object)["client_id"] = clientId;
        auto written = foundation::writeJson(*object);
        if (!written) {
            return std::nullopt;
        }
        return StampedCoreRequest{std::move(*written), {}, std::move(id)};
    }

    // Written by the JSON writer so that quotes or control characters in the values are escaped
    // before they are pasted into the tail.
    auto kind = foundation::writeJson(boost::json::value(clientKind));
    auto client = foundation::writeJson(boost::json::value(clientId));
    if (!kind || !client) {
        return std::nullopt;
    }
    // The top-level members, found in the accepted text. The client's own client_kind and
    // client_id (each there at most once) are blanked out, and so is every comma that no longer
    // stands between two members that stay.
    struct Member
    {
        std::size_t start;
        std::size_t end;
        std::size_t comma; // npos for the last member
        bool replaced;
    };
    std::vector<Member> members;
    const std::string_view text(message);
    // The inner call finds the opening brace, and the outer one goes from just behind it to the
    // first key.
    std::size_t at = skipWhitespace(text, skipWhitespace(text, 0) + 1);
    while (text[at] != '}') {
        const std::size_t keyEnd = skipString(text, at);
        const std::size_t valueStart = skipWhitespace(text, skipWhitespace(text, keyEnd) + 1);
        const std::size_t valueEnd = skipValue(text, valueStart);
        const std::size_t next = skipWhitespace(text, valueEnd);
        const bool comma = text[next] == ',';
        members.push_back({at, valueEnd, comma ? next : std::string::npos,
                           isStampedKey(text.substr(at + 1, keyEnd - at - 2))});
        // Without a comma the next character of accepted text is the closing brace, which ends the
        // loop.
        at = comma ? skipWhitespace(text, next + 1) : next;
    }
    const std::size_t close = at;
    std::size_t kept = 0;
    std::size_t lastKept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!members[i].replaced) {
            ++kept;
            lastKept = i;
        }
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& member = members[i];
        if (member.replaced) {
            std::fill(message.begin() + std::ptrdiff_t(member.start),
                      message.begin() + std::ptrdiff_t(member.end), ' ');
        }
        // Commas from the last kept member onwards go, since the tail brings its own. In
        // {"id":"7","client_id":"x"} the comma after "7" is blanked although its member stays;
        // left in place, it would be followed by the tail's comma.
        if (member.comma != std::string::npos && (member.replaced || i >= lastKept)) {
            message[member.comma] = ' ';
        }
    }
    // JSON allows no raw line feed inside a string, so those found here are whitespace between
    // tokens, and blanking them changes no value. The body then holds no line feed. Each search
    // resumes at the byte just blanked and ends when memchr returns null.
    for (char* lineFeed = message.data();
         (lineFeed = static_cast<char*>(
              std::memchr(lineFeed, '\n', message.data() + close - lineFeed)));) {
        *lineFeed = ' ';
    }
    // Drops the closing brace and whatever follows it; the tail supplies the new brace.
    message.resize(close);
    std::string tail = (kept > 0 ? "," : "") + std::string("\"client_kind\":") + *kind +
                       ",\"client_id\":" + *client + "}";
    return StampedCoreRequest{std::move(message), std::move(tail), std::move(id)};
}

std::optional<std::string> coreRequestSettingClientContext(std::string_view message,
                                                           std::string_view clientKind,
                                                           std::string_view clientId)
{
    // Stamping consumes its input, so the caller's text is copied first and stays as it was.
    auto stamped = coreRequestStamped(std::string(message), clientKind, clientId);
    if (!stamped) {
        return std::nullopt;
    }
    return stamped->bytes();
}

} // namespace quorvel::broker_protocol
