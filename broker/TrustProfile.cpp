/*
 * Hands two constants of the included trust profile out through C-linkage functions.
 */
#include "broker/TrustProfile.h"

#include "QuorvelTrustProfile.h"

extern "C" {

const char* quorvel_broker_trust_mode()
{
    return quorvel::trust_profile::trustMode;
}

const char* quorvel_broker_expected_team_id()
{
    return quorvel::trust_profile::teamIdentifier;
}
}
