#pragma once

// Events the core (or the broker on its behalf) pushes to the app, as the client hands them to
// its event handler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core_client/CoreError.h"

namespace quorvel::core_client {

struct CoreEvent
{
    struct Ready
    {
        std::int64_t pid = 0;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // The core asks the app to open a sign-in page in the user's browser.
    struct OpenExternalURL
    {
        std::string url; // an absolute URL
        std::string requestID;
        friend bool operator==(const OpenExternalURL&, const OpenExternalURL&) = default;
    };
    struct StateIntegrityReady
    {
        std::string dataHome;
        friend bool operator==(const StateIntegrityReady&, const StateIntegrityReady&) = default;
    };
    struct Terminated
    {
        CoreError error;
        friend bool operator==(const Terminated&, const Terminated&) = default;
    };
    struct Unknown
    {
        std::string name;
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    std::variant<Ready, OpenExternalURL, StateIntegrityReady, Terminated, Unknown> value;

    friend bool operator==(const CoreEvent&, const CoreEvent&) = default;
};

// The event carried by the bytes, or nothing when they are not an event envelope of this
// protocol (such events are dropped without any effect).
std::optional<CoreEvent> readCoreEvent(std::string_view bytes);

} // namespace quorvel::core_client
