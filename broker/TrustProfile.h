#pragma once

// The trust profile compiled into the broker: the mode ("official" or "development") and the
// maker's code-signing team identifier (empty in development builds).

extern "C" {
const char* quorvel_broker_trust_mode();
const char* quorvel_broker_expected_team_id();
}
