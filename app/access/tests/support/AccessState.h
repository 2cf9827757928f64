#pragma once

// States for the access page tests: a fixture's JSON with a few fields changed, installed on the
// page harness the way a refresh installs it.

#include <functional>

#include <boost/json.hpp>

#include "app/model/tests/support/StateFixture.h"
#include "app/ui/tests/support/PageHarness.h"

namespace quorvel::app::access::testing {

inline core_client::JSONValue patchedState(const app::testing::StateFixture& fixture,
                                           const std::function<void(boost::json::object&)>& patch)
{
    auto json = fixture.json().toJson();
    if (!json || !json->is_object()) {
        return core_client::JSONValue();
    }
    patch(json->as_object());
    auto converted = core_client::JSONValue::fromJson(*json);
    return converted ? std::move(*converted) : core_client::JSONValue();
}

// Installs the state through a refresh and forgets the calls made so far.
inline void installJSON(ui::testing::PageHarness& h, core_client::JSONValue state)
{
    h.actions.stateJSON = std::move(state);
    h.actions.installState();
    h.settle();
}

// The object at a path of member names, for a patch to change in place.
inline boost::json::object& at(boost::json::object& root, std::initializer_list<const char*> path)
{
    boost::json::object* object = &root;
    for (const char* key : path) {
        object = &(*object)[key].as_object();
    }
    return *object;
}

} // namespace quorvel::app::access::testing
