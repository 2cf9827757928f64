#pragma once

// The JSON of a core state with the parts the navigation shows chosen by the test (profile names
// and Configuration Mode, the counts behind the badges, the access switches), everything else as
// StateFixture makes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/model/tests/support/StateFixture.h"
#include "core_client/JSONValue.h"

namespace quorvel::app::shell::testing {

struct ProfileSpec
{
    std::string id;
    std::string name;
    bool enabled = false;
    std::optional<std::string> expirationMode;
    std::optional<std::string> expiresAt;
};

// A state with the parts these tests look at; everything else as StateFixture makes it.
struct StateSpec
{
    std::vector<ProfileSpec> profiles{{"default", "Default", false, {}, {}}};
    std::int64_t pendingApprovals = 0;
    std::int64_t unreadStatusUpdates = 0;
    std::int64_t activeTasks = 0;
    std::int64_t dueScheduledTaskRuns = 0;
    bool mcpEnabled = true;
    bool cliEnabled = true;
    bool mobileRunning = false;

    core_client::JSONValue json() const
    {
        app::testing::StateFixture fixture;
        fixture.profiles.clear();
        for (const auto& profile : profiles) {
            fixture.profiles.push_back({profile.id, {}, {}, {}, {}});
        }
        fixture.pendingApprovals = pendingApprovals;
        fixture.unreadStatusUpdates = unreadStatusUpdates;
        boost::json::value state = *fixture.json().toJson();
        auto& list = state.at("access_profiles").as_array();
        for (std::size_t index = 0; index < profiles.size(); ++index) {
            auto& object = list[index].as_object();
            object["name"] = profiles[index].name;
            boost::json::object mode{{"enabled", profiles[index].enabled},
                                     {"allowed_operations", boost::json::array()}};
            if (profiles[index].expirationMode) {
                mode["expiration_mode"] = *profiles[index].expirationMode;
            }
            if (profiles[index].expiresAt) {
                mode["expires_at"] = *profiles[index].expiresAt;
            }
            object["configuration_mode"] = std::move(mode);
        }
        auto& counts = state.at("operational_counts").as_object();
        counts["active_tasks"] = activeTasks;
        counts["due_scheduled_task_runs"] = dueScheduledTaskRuns;
        auto& network = state.at("network_access").as_object();
        network["mcp"].as_object()["enabled"] = mcpEnabled;
        network["cli"].as_object()["enabled"] = cliEnabled;
        state.at("local_services").as_object()["mobile_api"].as_object()["running"] = mobileRunning;
        return *core_client::JSONValue::fromJson(state);
    }
};

} // namespace quorvel::app::shell::testing
