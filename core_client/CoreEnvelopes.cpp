/*
 * Writes the handshake and the request as JSON text and takes the reply apart again. Both writers
 * build an object and pass it to write, which turns a failure into a CoreError. Reading runs in a
 * fixed order: parse, check the shape of the members through EnvelopeReader, compare protocol,
 * type and id with what is expected, and only then let "ok" choose between result and error. A
 * shape fault is thus reported before a mismatch.
 */
#include "core_client/CoreEnvelopes.h"

#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <boost/json/object.hpp>

namespace quorvel::core_client {
namespace {

CoreResult<std::string> write(const boost::json::object& object)
{
    auto written = foundation::writeJson(object);
    if (!written) {
        return CoreError::requestUnencodable(written.error().message);
    }
    return std::move(*written);
}

// A required member of the envelope; the detail names what is wrong with it.
struct EnvelopeReader
{
    const boost::json::object& object;
    std::string problem;

    const boost::json::value* required(std::string_view key)
    {
        const auto* value = object.if_contains(key);
        // A null counts as missing, so {"id": null} gives the same detail as no "id".
        if (!value || value->is_null()) {
            fail(std::string("the required key \"") + std::string(key) + "\" is missing.");
            return nullptr;
        }
        return value;
    }

    std::optional<std::string> requiredString(std::string_view key)
    {
        const auto* value = required(key);
        if (value && !value->is_string()) {
            fail(std::string("\"") + std::string(key) + "\" is not a text.");
        }
        // Whenever this is empty, a problem has been recorded; readCoreResponseValue relies on
        // that before it dereferences the text.
        return value && value->is_string() ? std::optional(std::string(value->get_string()))
                                           : std::nullopt;
    }

    void fail(std::string detail)
    {
        // The first fault wins: with "type" a number and "id" absent, the detail speaks of "type"
        // alone.
        if (problem.empty()) {
            problem = std::move(detail);
        }
    }
};

} // namespace

CoreResult<std::string> CoreHandshake::encode() const
{
    boost::json::object object{{"protocol", protocolVersion},
                               {"type", type},
                               {"token", token},
                               {"client_kind", clientKind}};
    if (dataHome) {
        object["data_home"] = *dataHome;
    }
    if (clientVersion) {
        object["client_version"] = *clientVersion;
    }
    return write(object);
}

CoreResult<std::string> CoreRequest::makeId(std::string_view clientID)
{
    // No id is made without a UUID, since a reply is matched to its request by id.
    auto uuid = foundation::randomUuid();
    if (!uuid) {
        return CoreError::randomUnavailable();
    }
    return "mac-" + std::string(clientID) + "-" + *uuid;
}

CoreResult<std::string> CoreRequest::encode() const
{
    auto parameters = params.toJson();
    if (!parameters) {
        return CoreError::requestUnencodable(parameters.error().message);
    }
    return write({{"protocol", protocolVersion},
                  {"type", type},
                  {"id", id},
                  {"method", wireName(method)},
                  {"params", std::move(*parameters)},
                  {"client_kind", clientKind},
                  {"client_id", clientID}});
}

CoreResult<boost::json::value> readCoreResponseValue(std::string_view bytes,
                                                     std::string_view requestId)
{
    auto parsed = foundation::parseJson(bytes);
    if (!parsed) {
        return CoreError::invalidResponse(parsed.error().message);
    }
    if (!parsed->is_object()) {
        return CoreError::invalidResponse("the response is not a JSON object.");
    }
    // The reader refers to the object inside parsed, so parsed must stay alive and in place while
    // it is used.
    EnvelopeReader reader{parsed->get_object(), {}};

    std::optional<std::int64_t> protocol;
    if (const auto* value = reader.required("protocol")) {
        protocol = foundation::jsonInteger(*value);
        if (!protocol) {
            reader.fail("\"protocol\" is not an integer.");
        }
    }
    auto type = reader.requiredString("type");
    auto id = reader.requiredString("id");
    const auto* ok = reader.required("ok");
    if (ok && !ok->is_bool()) {
        reader.fail("\"ok\" is not a Boolean.");
    }
    // Not const, so that the result can be moved out below; a missing result is no fault.
    boost::json::value* result = parsed->get_object().if_contains("result");
    std::optional<CoreError> error;
    // An error of the wrong shape spoils the reply even when "ok" is true; a null one counts as
    // absent.
    if (const auto* value = reader.object.if_contains("error"); value && !value->is_null()) {
        error = CoreError::fromJson(*value);
        if (!error) {
            reader.fail("\"error\" is not an error object with a code and a message.");
        }
    }
    // Must come before the comparison: an empty problem is what proves that protocol, type, id and
    // ok hold values.
    if (!reader.problem.empty()) {
        return CoreError::invalidResponse(reader.problem);
    }

    if (*protocol != quorvelCoreProtocolVersion || *type != "response" || *id != requestId) {
        return CoreError::protocolError();
    }
    if (ok->get_bool()) {
        return result ? std::move(*result) : boost::json::value(nullptr);
    }
    if (error) {
        return std::move(*error);
    }
    return CoreError::rejected();
}

CoreResult<JSONValue> readCoreResponse(std::string_view bytes, std::string_view requestId)
{
    auto value = readCoreResponseValue(bytes, requestId);
    if (!value) {
        return value.error();
    }
    auto converted = JSONValue::fromJson(*value);
    if (!converted) {
        return CoreError::invalidResponse(converted.error().message);
    }
    return std::move(*converted);
}

} // namespace quorvel::core_client
