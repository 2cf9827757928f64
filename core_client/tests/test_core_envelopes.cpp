/*
 * Checks the messages exchanged with the core as plain text, without a client or a transport.
 * Handshakes and requests are encoded and parsed again, so that whole objects can be compared
 * regardless of member order. Responses go the other way: raw text and the expected request id go
 * into readCoreResponse, which yields a value or a CoreError. The last test covers the error
 * type's fixed texts, its equality and its JSON form.
 */
#include "core_client/CoreEnvelopes.h"

#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quorvel::core_client;
using namespace std::chrono_literals;

namespace {

// Records a failure for anything but an object and then goes on with an empty one, so the caller's
// comparisons fail instead of dereferencing nothing.
boost::json::object parsedObject(const std::string& bytes)
{
    auto parsed = quorvel::foundation::parseJson(bytes);
    EXPECT_TRUE(parsed && parsed->is_object()) << bytes;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

const std::string requestId = "mac-client-1-6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Builds an envelope that passes the protocol, type and id checks, so a row only spells out the
// members that differ. response(R"("ok":true)") ends in ,"ok":true} right after the id.
std::string response(const std::string& members)
{
    return R"({"protocol":2,"type":"response","id":")" + requestId + "\"," + members + "}";
}

} // namespace

// Unset members must be absent, not null: four members without them, six once both are set.
TEST(CoreHandshake, OptionalMembersAreLeftOut)
{
    CoreHandshake handshake;
    handshake.token = std::string(43, 'A');
    auto minimal = parsedObject(*handshake.encode());
    EXPECT_EQ(minimal, (boost::json::object{{"protocol", 2},
                                            {"type", "handshake"},
                                            {"token", std::string(43, 'A')},
                                            {"client_kind", "desktop"}}));

    handshake.dataHome = "/home/u/.quorvel-development";
    handshake.clientVersion = "1.2.3";
    auto full = parsedObject(*handshake.encode());
    EXPECT_EQ(full.size(), 6u);
    EXPECT_EQ(full["data_home"], "/home/u/.quorvel-development");
    EXPECT_EQ(full["client_version"], "1.2.3");
}

TEST(CoreRequest, IdAndMembers)
{
    auto id = CoreRequest::makeId("C1");
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 4 + 2 + 1 + 36u);
    EXPECT_EQ(id->rfind("mac-C1-", 0), 0u);
    // Skips the 7 characters of "mac-C1-", leaving the 36 of the UUID.
    EXPECT_TRUE(quorvel::foundation::isUuidText(id->substr(7)));
    EXPECT_NE(*id, *CoreRequest::makeId("C1"));

    CoreRequest request;
    request.id = *id;
    request.method = CoreMethod::profileCreate;
    request.params = JSONValue(JSONValue::Object{{"name", "Writer"}, {"count", 3}});
    request.clientID = "C1";
    auto object = parsedObject(*request.encode());
    // Comparing the whole object also catches a member that should not be there.
    EXPECT_EQ(object, (boost::json::object{{"protocol", 2},
                                           {"type", "request"},
                                           {"id", *id},
                                           {"method", "profile.create"},
                                           {"params", {{"name", "Writer"}, {"count", 3}}},
                                           {"client_kind", "desktop"},
                                           {"client_id", "C1"}}));

    // A default JSONValue is null. Unlike the handshake's optional members, params stays in the
    // message and is written as null.
    request.params = JSONValue();
    auto withNull = parsedObject(*request.encode());
    ASSERT_TRUE(withNull.contains("params"));
    EXPECT_TRUE(withNull["params"].is_null());
}

TEST(CoreRequest, NonFiniteParametersFailBeforeAnythingIsSent)
{
    CoreRequest request;
    request.id = "x";
    // The infinity sits inside an array, so checking only the outermost value would miss it.
    request.params =
        JSONValue(JSONValue::Array{JSONValue(std::numeric_limits<double>::infinity())});
    auto encoded = request.encode();
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().code, "core_request_unencodable");
}

TEST(CoreResponse, ReadingFollowsTheFixedOrder)
{
    const CoreError coreError{"core_invalid_root", "No such root.", "/tmp/x"};
    struct Row
    {
        const char* name;
        std::string bytes;
        CoreResult<JSONValue> expected;
    };
    // Protocol, type and id are compared before "ok" is looked at, so protocol 3 with ok false is
    // a protocol error and not a rejection. With ok true the result counts, null if absent, and an
    // error beside it is ignored. With ok false the received error is passed on, or the general
    // rejection stands in when it is absent or null. The number 2.0 counts as protocol 2, and the
    // id must match in letter case too.
    const Row rows[] = {
        {"ok with result", response(R"("ok":true,"result":{"a":1})"),
         JSONValue(JSONValue::Object{{"a", 1}})},
        {"ok without result is null", response(R"("ok":true)"), JSONValue()},
        {"ok with null result", response(R"("ok":true,"result":null)"), JSONValue()},
        {"error as received",
         response(
             R"("ok":false,"error":{"code":"core_invalid_root","message":"No such root.","resolved_path":"/tmp/x"})"),
         coreError},
        {"error without a path",
         response(R"("ok":false,"error":{"code":"c","message":"m","resolved_path":null})"),
         CoreError{"c", "m", std::nullopt}},
        {"ok false without error", response(R"("ok":false)"), CoreError::rejected()},
        {"ok false with null error", response(R"("ok":false,"error":null)"), CoreError::rejected()},
        {"ok true wins over an error",
         response(R"("ok":true,"result":1,"error":{"code":"c","message":"m"})"), JSONValue(1)},
        {"id differs in letter case",
         R"({"protocol":2,"type":"response","id":"MAC-CLIENT-1-6F9619FF-8B86-D011-B42D-00C04FC964FF","ok":true})",
         CoreError::protocolError()},
        {"protocol 1", R"({"protocol":1,"type":"response","id":")" + requestId + R"(","ok":true})",
         CoreError::protocolError()},
        {"protocol 2.0",
         R"({"protocol":2.0,"type":"response","id":")" + requestId + R"(","ok":true})",
         JSONValue()},
        {"type event", R"({"protocol":2,"type":"event","id":")" + requestId + R"(","ok":true})",
         CoreError::protocolError()},
        {"wrong protocol checked before ok false",
         R"({"protocol":3,"type":"response","id":")" + requestId + R"(","ok":false})",
         CoreError::protocolError()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = readCoreResponse(row.bytes, requestId);
        // Both sides must agree on value or error before either is dereferenced below, hence the
        // assertion that ends the test.
        ASSERT_EQ(result.hasValue(), row.expected.hasValue())
            << (result ? "" : result.error().displayText());
        if (result) {
            EXPECT_EQ(*result, *row.expected);
        } else {
            EXPECT_EQ(result.error(), row.expected.error());
        }
    }
}

TEST(CoreResponse, EnvelopesThatCannotBeReadFailWithTheirOwnCode)
{
    // Members that are missing or of the wrong type are never converted: "2", 2.5 and "true" all
    // fail. Several rows carry the id "x", which is not the expected one, yet must still report
    // the unreadable envelope, so the types are checked before the id is compared. 1e400 is beyond
    // the range of a double.
    const std::string rows[] = {
        "",
        "not json",
        "[1]",
        R"({"type":"response","id":"x","ok":true})",
        R"({"protocol":"2","type":"response","id":"x","ok":true})",
        R"({"protocol":2.5,"type":"response","id":"x","ok":true})",
        R"({"protocol":2,"type":"response","id":7,"ok":true})",
        R"({"protocol":2,"type":"response","id":"x","ok":"true"})",
        R"({"protocol":2,"type":"response","id":"x","ok":null})",
        R"({"protocol":2,"type":null,"id":"x","ok":true})",
        response(R"("ok":false,"error":{"code":"c"})"),
        response(R"("ok":false,"error":{"code":"c","message":"m","resolved_path":3})"),
        response(R"("ok":false,"error":"bad"})"),
        response(R"("ok":true,"result":[1e400]})"),
    };
    for (const auto& bytes : rows) {
        SCOPED_TRACE(bytes);
        auto result = readCoreResponse(bytes, requestId);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "core_invalid_response");
        EXPECT_NE(result.error().code, "core_error");
    }
}

TEST(CoreError, TextsAndJson)
{
    EXPECT_EQ(CoreError::brokerTimeout(210s).message,
              "The Quorvel core broker did not respond within 210 seconds.");
    EXPECT_EQ(CoreError::brokerAuthenticationFailed(std::nullopt).message,
              "The Quorvel core broker rejected the native client.");
    EXPECT_EQ(CoreError::brokerAuthenticationFailed("Client kind refused.").message,
              "Client kind refused.");
    // The two share a code and still differ, so callers that need to tell them apart must compare
    // the whole error and not just the code.
    EXPECT_EQ(CoreError::brokerClosed().code, CoreError::brokerInvalidated().code);
    EXPECT_NE(CoreError::brokerClosed(), CoreError::brokerInvalidated());
    EXPECT_EQ(CoreError::rejected().displayText(),
              "core_error: quorvel-core rejected the request.");

    CoreError withPath{"c", "m", "/p"};
    EXPECT_EQ(withPath.toJson(),
              (boost::json::object{{"code", "c"}, {"message", "m"}, {"resolved_path", "/p"}}));
    CoreError withoutPath{"c", "m", std::nullopt};
    // A missing path is left out of the JSON, whereas responses from the core may carry it as
    // null.
    EXPECT_FALSE(withoutPath.toJson().contains("resolved_path"));
    EXPECT_EQ(CoreError::fromJson(withPath.toJson()), withPath);
    EXPECT_NE(withPath, withoutPath);
}
