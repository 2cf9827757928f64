/*
 * Checks how readCoreEvent turns the text of an event message into a typed CoreEvent. The first
 * test feeds it well-formed envelopes with good and bad payloads, which always produce some event;
 * the second feeds it faulty envelopes, which produce none. A sender's mistake inside the payload
 * thus costs a field or the event's type, but not the event.
 */
#include "core_client/CoreEvent.h"

#include <gtest/gtest.h>

using namespace quorvel::core_client;

namespace {

// The payload is inserted as raw JSON, so a row can also pass null or an array.
std::string event(const std::string& name, const std::string& payload)
{
    return R"({"protocol":2,"type":"event","event":")" + name + R"(","payload":)" + payload + "}";
}

} // namespace

TEST(CoreEvent, Mapping)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        CoreEvent expected;
    };
    // Ready is reported even without a usable pid, which then becomes 0. Fractions are cut toward
    // zero, so -7.9 gives -7, and 9223372036854775808 is one more than a signed 64-bit integer can
    // hold, so it gives 0. An OAuth event without a valid URL falls back to Unknown, while a bad
    // request_id only becomes empty. Terminated fills in a default code or message where one is
    // missing or not text, and drops any path.
    const Row rows[] = {
        {"ready", event("core.ready", R"({"pid":4242})"), {CoreEvent::Ready{4242}}},
        {"ready pid truncated", event("core.ready", R"({"pid":4242.9})"), {CoreEvent::Ready{4242}}},
        {"ready negative pid", event("core.ready", R"({"pid":-7})"), {CoreEvent::Ready{-7}}},
        {"ready negative fraction truncates toward zero",
         event("core.ready", R"({"pid":-7.9})"),
         {CoreEvent::Ready{-7}}},
        {"ready pid as text", event("core.ready", R"({"pid":"4242"})"), {CoreEvent::Ready{0}}},
        {"ready pid huge", event("core.ready", R"({"pid":1e300})"), {CoreEvent::Ready{0}}},
        {"ready pid 2^63",
         event("core.ready", R"({"pid":9223372036854775808})"),
         {CoreEvent::Ready{0}}},
        {"ready without pid", event("core.ready", "{}"), {CoreEvent::Ready{0}}},
        {"ready with null payload", event("core.ready", "null"), {CoreEvent::Ready{0}}},
        {"ready with array payload", event("core.ready", R"([{"pid":3}])"), {CoreEvent::Ready{0}}},
        {"open url",
         event("oauth.openExternalUrl",
               R"({"url":"https://example.com/auth?x=1","request_id":"r"})"),
         {CoreEvent::OpenExternalURL{"https://example.com/auth?x=1", "r"}}},
        {"open url without request id",
         event("oauth.openExternalUrl", R"({"url":"https://example.com/","request_id":5})"),
         {CoreEvent::OpenExternalURL{"https://example.com/", ""}}},
        {"open url with a number",
         event("oauth.openExternalUrl", R"({"url":17})"),
         {CoreEvent::Unknown{"oauth.openExternalUrl"}}},
        {"open url that is not a URL",
         event("oauth.openExternalUrl", R"({"url":"not a url"})"),
         {CoreEvent::Unknown{"oauth.openExternalUrl"}}},
        {"state integrity",
         event("state.integrityReady", R"({"data_home":"/h"})"),
         {CoreEvent::StateIntegrityReady{"/h"}}},
        {"state integrity without home",
         event("state.integrityReady", "null"),
         {CoreEvent::StateIntegrityReady{""}}},
        {"terminated",
         event("core.terminated", R"({"code":"core_process_exited","message":"Bye."})"),
         {CoreEvent::Terminated{{"core_process_exited", "Bye.", std::nullopt}}}},
        {"terminated with a code that is a number",
         event("core.terminated", R"({"code":3})"),
         {CoreEvent::Terminated{CoreError::processExited()}}},
        {"terminated keeps no path",
         event("core.terminated", R"({"code":"x","resolved_path":"/p"})"),
         {CoreEvent::Terminated{{"x", "quorvel-core terminated.", std::nullopt}}}},
        {"unknown", event("audit.appended", "{}"), {CoreEvent::Unknown{"audit.appended"}}},
        {"names are exact", event("Core.Ready", "{}"), {CoreEvent::Unknown{"Core.Ready"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto mapped = readCoreEvent(row.bytes);
        // Even an unknown name must yield an event; an empty result is reserved for envelopes that
        // cannot be used.
        ASSERT_TRUE(mapped);
        EXPECT_EQ(*mapped, row.expected);
    }
}

TEST(CoreEvent, EnvelopesThatAreDropped)
{
    // The payload member has to be present, although the test above accepts null as its value. As
    // with responses, the protocol must be the number 2 and not the text "2".
    const std::string rows[] = {
        R"({"protocol":1,"type":"event","event":"core.ready","payload":{}})",
        R"({"protocol":2,"type":"response","event":"core.ready","payload":{}})",
        R"({"protocol":2,"type":"event","event":"core.ready"})",
        R"({"protocol":2,"type":"event","payload":{}})",
        R"({"protocol":2,"type":"event","event":5,"payload":{}})",
        R"({"protocol":"2","type":"event","event":"core.ready","payload":{}})",
        R"({"type":"event","event":"core.ready","payload":{}})",
        "[]",
        "garbage",
        "",
    };
    for (const auto& bytes : rows) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(readCoreEvent(bytes));
    }
}
