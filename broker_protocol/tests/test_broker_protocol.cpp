#include "broker_protocol/BrokerProtocol.h"
#include "broker_protocol/tests/EnvelopeReference.h"

#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <string>

using namespace quorvel::broker_protocol;
using quorvel::foundation::parseJson;

namespace {

boost::json::object object(const std::string& bytes)
{
    auto parsed = parseJson(bytes);
    EXPECT_TRUE(parsed) << bytes;
    EXPECT_TRUE(parsed && parsed->is_object()) << bytes;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object();
}

std::string repeat(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"; // one flag, two code points

// Inputs every reader must survive: not JSON, not an object, deep, odd bytes.
const std::string hostileInputs[] = {
    "",
    "not json",
    "[1,2]",
    "\"text\"",
    "null",
    std::string("{\"id\":\"a\"}\0", 11),
    "{\"id\":\"\xFF\"}",
    std::string(100000, '['),
    "{\"id\":1e400}",
    "{\"type\":\"event\",\"payload\":[]}",
};

} // namespace

TEST(BrokerProtocol, Constants)
{
    EXPECT_EQ(quorvelCoreBrokerServiceName, "app.quorvel.core-broker");
    EXPECT_EQ(quorvelCoreProtocolVersion, 2);
    EXPECT_EQ(quorvelCoreMaximumResponseBytes, 16u * 1024 * 1024);
}

TEST(BrokerProtocol, InterfacesListTheSelectorsInOrder)
{
    const auto& broker = quorvelCoreBrokerXpcProtocol();
    ASSERT_EQ(broker.selectors.size(), 2u);
    EXPECT_EQ(broker.selectors[0].name, "authenticate:withReply:");
    ASSERT_TRUE(broker.selectors[0].reply);
    EXPECT_EQ(broker.selectors[0].reply->size(), 2u);
    EXPECT_TRUE((*broker.selectors[0].reply)[1].isOptional);
    EXPECT_EQ(broker.selectors[1].name, "sendRequest:withReply:");

    const auto& client = quorvelCoreBrokerClientProtocol();
    ASSERT_EQ(client.selectors.size(), 1u);
    EXPECT_EQ(client.selectors[0].name, "receiveEvent:");
    EXPECT_FALSE(client.selectors[0].reply);
}

TEST(BrokerProtocol, ErrorResponseHasExactlyTheListedMembers)
{
    auto response = object(coreErrorResponse("req/1", "core_not_authenticated", "Nope \"x\""));
    boost::json::object expected{
        {"protocol", 2},
        {"type", "response"},
        {"id", "req/1"},
        {"ok", false},
        {"error",
         {{"code", "core_not_authenticated"},
          {"message", "Nope \"x\""},
          {"resolved_path", nullptr}}},
    };
    EXPECT_EQ(response, expected);
    EXPECT_EQ(coreErrorResponse("\xFF", "c", "m"), "");
}

TEST(BrokerProtocol, TerminatedEvent)
{
    auto event = object(coreTerminatedEvent("quorvel-core exited with status 3."));
    boost::json::object expected{
        {"protocol", 2},
        {"type", "event"},
        {"event", "core.terminated"},
        {"payload",
         {{"code", "core_process_exited"}, {"message", "quorvel-core exited with status 3."}}},
    };
    EXPECT_EQ(event, expected);
}

TEST(BrokerProtocol, DisconnectRequestGetsAFreshIdEachTime)
{
    auto first = object(coreClientDisconnectedRequest("client-7"));
    auto second = object(coreClientDisconnectedRequest("client-7"));
    for (auto* request : {&first, &second}) {
        EXPECT_EQ(request->size(), 7u);
        EXPECT_EQ((*request)["protocol"], 2);
        EXPECT_EQ((*request)["type"], "request");
        EXPECT_EQ((*request)["method"], "client.disconnect");
        EXPECT_EQ((*request)["params"], boost::json::object());
        EXPECT_EQ((*request)["client_kind"], "mcp_stdio");
        EXPECT_EQ((*request)["client_id"], "client-7");
        std::string id((*request)["id"].as_string());
        ASSERT_EQ(id.size(), std::string("broker-disconnect-").size() + 36);
        EXPECT_EQ(id.rfind("broker-disconnect-", 0), 0u);
        auto uuid = id.substr(18);
        EXPECT_TRUE(quorvel::foundation::isUuidText(uuid));
        EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper case";
    }
    EXPECT_NE(first["id"], second["id"]);
}

TEST(BrokerProtocol, DisconnectRequestNamesTheKindOfClientThatLeft)
{
    EXPECT_EQ(object(coreClientDisconnectedRequest("client-8", "cli"))["client_kind"], "cli");
}

TEST(BrokerProtocol, MessageId)
{
    struct Row
    {
        const char* name;
        std::string message;
        std::string id;
    };
    const Row rows[] = {
        {"plain", R"({"id":"abc","type":"request"})", "abc"},
        {"empty id", R"({"id":""})", "unknown"},
        {"number id", R"({"id":5})", "unknown"},
        {"no id", R"({"type":"request"})", "unknown"},
        {"not JSON", "garbage", "unknown"},
        {"array", R"([{"id":"abc"}])", "unknown"},
        {"300 characters cut to 200", "{\"id\":\"" + std::string(300, 'x') + "\"}",
         std::string(200, 'x')},
        {"cut never splits a flag", "{\"id\":\"" + repeat(flag, 201) + "\"}", repeat(flag, 200)},
        {"white space is kept", R"({"id":" a "})", " a "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(coreMessageId(row.message), row.id);
    }
}

TEST(BrokerProtocol, RecoveredMessageIdNamesTheRequestTheStrictReadingRefuses)
{
    const std::string deep = repeat("[", 600) + repeat("]", 600);
    struct Row
    {
        const char* name;
        std::string message;
        std::string id;
    };
    const Row rows[] = {
        // Bytes that read strictly: what coreMessageId finds.
        {"plain", R"({"id":"abc","type":"request"})", "abc"},
        {"last of two", R"({"id":"a","id":"b"})", "b"},
        {"later id not a text", R"({"id":"a","id":5})", "unknown"},
        {"nested id only", R"({"params":{"id":"inner"}})", "unknown"},
        // Bytes the strict reading refuses.
        {"lone surrogate after the id", R"({"type":"request","id":"r1","params":{"t":"a\ud800b"}})",
         "r1"},
        {"lone surrogate before the id", R"({"params":"a\ud800b","id":"r2"})", "r2"},
        {"nesting beyond the limit after the id", R"({"id":"d1","params":)" + deep + "}", "d1"},
        {"nesting beyond the limit before the id", R"({"params":)" + deep + R"(,"id":"d2"})", "d2"},
        {"number that is not finite", R"({"id":"n1","n":1e400})", "n1"},
        {"quotes and brackets inside texts",
         R"({"p":"\"id\":\"no\" ] } [","q":["id","no"],"id":"r3","s":"\ud800"})", "r3"},
        {"escaped key", R"({"\u0069\u0064":"esc","p":"\ud800"})", "esc"},
        {"escaped id", R"({"id":"\u00e9","p":"\ud800"})", "\xC3\xA9"},
        {"id that does not read on its own", R"({"id":"a\ud800","p":1})", "unknown"},
        {"empty id", R"({"id":"","p":"\ud800"})", "unknown"},
        {"later id a number", R"({"id":"a","id":7,"p":"\ud800"})", "unknown"},
        {"later id an object", R"({"id":"a","id":{"id":"b"},"p":"\ud800"})", "unknown"},
        {"id nested only", R"({"params":{"id":"inner"},"p":"\ud800"})", "unknown"},
        {"cut off after the id", R"({"id":"cut","params":{"a":)", "cut"},
        {"string never closed", R"({"id":"open","p":"abc)", "open"},
        {"trailing bytes", R"({"id":"t"} {"id":"u"})", "t"},
        {"not an object", R"(["id","x"])", "unknown"},
        {"not JSON", "garbage", "unknown"},
        {"empty", "", "unknown"},
        {"300 characters cut to 200",
         "{\"id\":\"" + std::string(300, 'x') + "\",\"p\":\"\\ud800\"}", std::string(200, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(recoveredCoreMessageId(row.message), row.id);
    }
    for (const auto& input : hostileInputs) {
        SCOPED_TRACE(input.substr(0, 40));
        (void)recoveredCoreMessageId(input);
    }
}

TEST(BrokerProtocol, EventRoutingIdentifiers)
{
    struct Row
    {
        const char* name;
        std::string message;
        std::optional<std::string> requestId;
        std::optional<std::string> clientId;
    };
    const Row rows[] = {
        {"both", R"({"type":"event","payload":{"request_id":"r1","client_id":"c1"}})", "r1", "c1"},
        {"empty client id", R"({"type":"event","payload":{"request_id":"r1","client_id":""}})",
         "r1", std::nullopt},
        {"a response is not routed by its payload",
         R"({"type":"response","payload":{"request_id":"r1","client_id":"c1"}})", std::nullopt,
         std::nullopt},
        {"payload not an object", R"({"type":"event","payload":"c1"})", std::nullopt, std::nullopt},
        {"ids that are numbers", R"({"type":"event","payload":{"request_id":1,"client_id":2}})",
         std::nullopt, std::nullopt},
        {"long id cut",
         "{\"type\":\"event\",\"payload\":{\"client_id\":\"" + std::string(250, 'c') + "\"}}",
         std::nullopt, std::string(200, 'c')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(coreEventRequestId(row.message), row.requestId);
        EXPECT_EQ(coreEventClientId(row.message), row.clientId);
    }
}

TEST(BrokerProtocol, HandshakeReaders)
{
    const std::string token32(32, 't');
    struct Row
    {
        const char* name;
        std::string message;
        bool isHandshake;
        std::optional<std::string> token;
        std::optional<std::string> dataHome;
        std::optional<std::string> clientKind;
    };
    const Row rows[] = {
        {"complete",
         R"({"protocol":2,"type":"handshake","token":")" + token32 +
             R"(","data_home":"/home/a/.q","client_kind":"desktop"})",
         true, token32, "/home/a/.q", "desktop"},
        {"protocol 2.0 counts as 2",
         R"({"protocol":2.0,"type":"handshake","token":")" + token32 + R"(","client_kind":"cli"})",
         true, token32, std::nullopt, "cli"},
        {"protocol as text",
         R"({"protocol":"2","type":"handshake","token":")" + token32 +
             R"(","client_kind":"mcp_stdio"})",
         false, std::nullopt, std::nullopt, "mcp_stdio"},
        {"protocol 2.5", R"({"protocol":2.5,"type":"handshake","token":")" + token32 + R"("})",
         false, std::nullopt, std::nullopt, std::nullopt},
        {"protocol true", R"({"protocol":true,"type":"handshake"})", false, std::nullopt,
         std::nullopt, std::nullopt},
        {"token of 31 characters",
         R"({"protocol":2,"type":"handshake","token":")" + std::string(31, 't') + R"("})", true,
         std::nullopt, std::nullopt, std::nullopt},
        {"token counted in characters, not bytes",
         R"({"protocol":2,"type":"handshake","token":")" + repeat("é", 31) + R"("})", true,
         std::nullopt, std::nullopt, std::nullopt},
        {"token with leading spaces is kept whole",
         R"({"protocol":2,"type":"handshake","token":"  )" + token32 + R"("})", true,
         "  " + token32, std::nullopt, std::nullopt},
        {"data home of spaces only", R"({"data_home":"   \n\t"})", false, std::nullopt,
         std::nullopt, std::nullopt},
        {"data home trimmed, read without a handshake type",
         R"({"data_home":" \u2028/tmp/h \u3000"})", false, std::nullopt, "/tmp/h", std::nullopt},
        {"client kind with a hyphen", R"({"client_kind":"mcp-stdio"})", false, std::nullopt,
         std::nullopt, std::nullopt},
        {"client kind capitalised", R"({"client_kind":"Desktop"})", false, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isCoreHandshake(row.message), row.isHandshake);
        EXPECT_EQ(coreHandshakeToken(row.message), row.token);
        EXPECT_EQ(coreHandshakeDataHome(row.message), row.dataHome);
        EXPECT_EQ(coreHandshakeClientKind(row.message), row.clientKind);
    }
}

TEST(BrokerProtocol, NotifyCoreOfDisconnectOnlyForReadyStdioClients)
{
    EXPECT_TRUE(shouldNotifyCoreOfClientDisconnect("mcp_stdio", true));
    EXPECT_FALSE(shouldNotifyCoreOfClientDisconnect("mcp_stdio", false));
    EXPECT_TRUE(shouldNotifyCoreOfClientDisconnect("cli", true));
    EXPECT_FALSE(shouldNotifyCoreOfClientDisconnect("cli", false));
    EXPECT_FALSE(shouldNotifyCoreOfClientDisconnect("desktop", true));
}

TEST(BrokerProtocol, RequestsAreRestampedWithTheConnectionsContext)
{
    auto stamped = coreRequestSettingClientContext(
        R"({"protocol":2,"type":"request","id":"a/b","method":"core.ping","params":{"x":[1,2.0]},"client_kind":"desktop","client_id":"forged"})",
        "cli", "conn-1");
    ASSERT_TRUE(stamped);
    auto request = object(*stamped);
    EXPECT_EQ(request["client_kind"], "cli");
    EXPECT_EQ(request["client_id"], "conn-1");
    EXPECT_EQ(request["id"], "a/b");
    EXPECT_EQ(request["method"], "core.ping");
    EXPECT_EQ(request.size(), 7u);

    auto added = coreRequestSettingClientContext(R"({"type":"request"})", "desktop", "c");
    ASSERT_TRUE(added);
    EXPECT_EQ(object(*added).size(), 3u);

    EXPECT_FALSE(coreRequestSettingClientContext(R"({"id":"x"})", "cli", "c"));
    EXPECT_FALSE(
        coreRequestSettingClientContext(R"({"type":"handshake","protocol":2})", "cli", "c"));
    EXPECT_FALSE(coreRequestSettingClientContext(R"({"type":"request"})", "cli", "\xFF"));
}

TEST(BrokerProtocol, ReadersSurviveHostileInput)
{
    for (const auto& input : hostileInputs) {
        SCOPED_TRACE(input.substr(0, 40));
        EXPECT_EQ(coreMessageId(input), "unknown");
        EXPECT_FALSE(coreEventRequestId(input));
        EXPECT_FALSE(coreEventClientId(input));
        EXPECT_FALSE(isCoreHandshake(input));
        EXPECT_FALSE(coreHandshakeToken(input));
        EXPECT_FALSE(coreHandshakeDataHome(input));
        EXPECT_FALSE(coreHandshakeClientKind(input));
        EXPECT_FALSE(coreRequestSettingClientContext(input, "cli", "c"));
    }
}

TEST(BrokerProtocol, EnvelopeScanFindsWhatTheFullReadingFinds)
{
    using reference::readEnvelopeFully;
    const std::string inputs[] = {
        R"({"protocol":2,"type":"response","id":"r1","ok":true,"result":{"id":"inner"}})",
        R"({"type":"response","id":"a","id":"b"})",
        R"({"type":"response","id":"a","id":5})",
        R"({"type":"response","id":"a","id":{"id":"c"}})",
        R"({"type":"response","id":"a","id":["c"]})",
        R"({"typ\u0065":"ev\u0065nt","\u0069d":"\ud83c\udde9"})",
        R"({"type":"event","payload":{"client_id":"c","request_id":"r"}})",
        R"({"type":"event","payload":{"client_id":"c"},"payload":{"request_id":"r"}})",
        R"({"type":"event","payload":{"client_id":"c"},"payload":"c"})",
        R"({"type":"event","payload":{"client_id":"c"},"payload":null})",
        R"({"type":"event","payload":{"inner":{"client_id":"deep"}}})",
        R"({"type":"event","payload":[{"client_id":"c"}]})",
        R"({"type":"event","list":[{"type":"x"}],"event":"core.ready"})",
        R"({"error":{"message":"first"},"error":{"code":"x"}})",
        R"({"error":{"message":"m","message":false}})",
        R"({"error":{"message":"m"},"payload":{"message":"p"}})",
        R"({"a_key_longer_than_any_asked_for":"x","id":"y"})",
        R"( {"id" : "spaced" } )",
        "{\"id\":\"" + std::string(70000, 'x') + "\"}",
        "{\"id\":\"" + std::string(70000, 'x') + "\\n\"}",
        R"({"id":"x","n":1e400})",
        R"({"id":"x","n":-1e400})",
        R"({"id":"x","n":-9223372036854775809})",
        R"({"id":"x","n":1e400,"n":1})",
        // Found by the fuzz target: an infinite value that a later duplicate key replaces.
        R"({",,,,,,,,,,,,,,,,,,,,,,,,,pt>>yl":-3e47,"^type":"request","iet>parayl":7e744,)"
        R"("t,,,,,,,,,,,,,,,,,,,pt>>yl":-3e47,"^typ1":"request","iet>parayl":7e-44,)"
        R"("type":"request","ietd":"|e.picore.ping","paype":"request","ietd":"|e.picore.ping",)"
        R"("params":{}})",
        R"({"id":"x"} trailing)",
        R"({"id":"x",})",
        R"({"id":"x" /* comment */})",
        "{\"id\":\"\xC3\"}",
        R"([{"id":"x"}])",
        R"("id")",
        "",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.substr(0, 80));
        EXPECT_TRUE(reference::sameFields(scanCoreEnvelope(input), readEnvelopeFully(input)));
    }
    for (const auto& input : hostileInputs) {
        SCOPED_TRACE(input.substr(0, 40));
        EXPECT_TRUE(reference::sameFields(scanCoreEnvelope(input), readEnvelopeFully(input)));
    }

    // The reference itself sees what these rows are about.
    auto replaced = scanCoreEnvelope(
        R"({"type":"event","payload":{"client_id":"c"},"payload":{"request_id":"r"}})");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->payloadClientId, std::nullopt);
    EXPECT_EQ(replaced->payloadRequestId, "r");
    auto last = scanCoreEnvelope(R"({"id":"a","id":"b","error":{"message":"m\u00e9"}})");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, "b");
    EXPECT_EQ(last->errorMessage, "m\xC3\xA9");
}

TEST(BrokerProtocol, StampedRequestCarriesTheIdOfItsOneReading)
{
    struct Row
    {
        const char* name;
        std::string message;
        std::string id;
    };
    const Row rows[] = {
        {"plain", R"({"type":"request","id":"abc"})", "abc"},
        {"last of two", R"({"type":"request","id":"a","id":"b"})", "b"},
        {"no id", R"({"type":"request"})", "unknown"},
        {"empty id", R"({"type":"request","id":""})", "unknown"},
        {"cut to 200", "{\"type\":\"request\",\"id\":\"" + std::string(300, 'x') + "\"}",
         std::string(200, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto stamped = coreRequestStamped(std::string(row.message), "cli", "conn-1");
        ASSERT_TRUE(stamped);
        EXPECT_EQ(stamped->id, row.id);
        EXPECT_EQ(stamped->id, coreMessageId(stamped->bytes()));
        EXPECT_EQ(stamped->bytes(), coreRequestSettingClientContext(row.message, "cli", "conn-1"));
    }
}

TEST(BrokerProtocol, StampingInPlaceGivesWhatReadingAndWritingWholeGives)
{
    using reference::stampedAsReference;
    const std::string inputs[] = {
        R"({"type":"request","id":"a"})",
        R"({"client_kind":"desktop","type":"request","id":"a"})",
        R"({"type":"request","client_kind":"desktop","id":"a"})",
        R"({"type":"request","id":"a","client_kind":"desktop"})",
        R"({"type":"request","id":"a","client_kind":"desktop","client_id":"x"})",
        R"({"client_id":"x","client_kind":"desktop","type":"request"})",
        R"({"client_id":"x","type":"request","client_kind":"desktop"})",
        R"({"type":"request","client\u005fkind":"desktop","client_i\u0064":"x"})",
        R"({"type":"request","params":{"client_kind":"nested","list":[{"client_id":"n"}]}})",
        R"({"type":"request","client_kind":{"a":["}",{"b":"]"}]},"client_id":[1,2]})",
        R"({"type":"request","client_kind":null,"n":-1.5e3,"t":true})",
        R"({"type":"request","s":"quote \" and backslash \\","client_id":"x"})",
        R"({"type":"request","s":"\\","client_id":"x\\"})",
        " {\n  \"type\" : \"request\" ,\n  \"client_kind\" : \"cli\" ,\n  \"id\" : \"a\"\n } \n",
        "{\"type\":\"request\",\"client_id\"\n:\n\"x\"\n}",
        R"({"type":"request","id":"a","id":"b","client_kind":"desktop"})",
        R"({"type":"request","params":{"a":1,"a":2}})",
        R"({"n":-14e4,"type":"request","m":1e-44,"type":"request","p":2.0})",
        R"({"type":"request","type":"request"})",
        R"({"type":"request","n":1e400})",
        R"({"type":"request","n":1e400,"n":1})",
        R"({"type":"handshake","client_kind":"cli"})",
        R"({"type":"request"} x)",
        R"([{"type":"request"}])",
        "{\"type\":\"request\",\"p\":\"" + std::string(100000, 'p') + "\"}",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.substr(0, 80));
        EXPECT_TRUE(stampedAsReference(coreRequestStamped(std::string(input), "cli", "conn-1"),
                                       input, "cli", "conn-1"));
    }
    EXPECT_FALSE(coreRequestStamped(R"({"type":"request"})", "cli", "\xFF"));

    // The client's bytes stay where they were; only the stamped members are added at the end.
    auto stamped =
        coreRequestStamped(R"({"type":"request","client_kind":"desktop","n":1.0})", "cli", "c");
    ASSERT_TRUE(stamped);
    EXPECT_EQ(stamped->bytes(), R"({"type":"request",)" + std::string(24, ' ') +
                                    R"("n":1.0,"client_kind":"cli","client_id":"c"})");
}

TEST(BrokerProtocol, OneReadingOfAHandshakeGivesWhatTheThreeReadingsGive)
{
    const std::string token(40, 'T');
    const std::string inputs[] = {
        R"({"protocol":2,"type":"handshake","token":")" + token +
            R"(","data_home":" /home/u ","client_kind":"cli"})",
        R"({"protocol":2,"type":"handshake","token":"short","client_kind":"desktop"})",
        R"({"protocol":"2","type":"handshake","token":")" + token + R"(","data_home":"  "})",
        R"({"type":"request","token":")" + token + R"(","client_kind":"mcp_stdio"})",
        R"({"protocol":2,"type":"handshake","token":")" + token +
            R"(","client_kind":"cli","client_kind":"desktop"})",
        "[1,2]",
        "not JSON",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto fields = readCoreHandshake(input);
        EXPECT_EQ(fields.token, coreHandshakeToken(input));
        EXPECT_EQ(fields.dataHome, coreHandshakeDataHome(input));
        EXPECT_EQ(fields.clientKind, coreHandshakeClientKind(input));
    }
}
