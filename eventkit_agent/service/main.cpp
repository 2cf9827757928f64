// app.quorvel.reminders-agent: the per-user launch agent that performs bounded, validated
// reminders and calendar operations for the signed core. See docs/ARCHITECTURE.md.

#include "eventkit_agent/service/RemindersAgentBuildConfiguration.h"
#include "eventkit_agent/service/RemindersAgentProgram.h"

int main()
{
    // Arguments and environment are ignored: everything the agent needs is compiled in or
    // arrives with each request.
    quorvel::eventkit::runRemindersAgent(quorvel::eventkit::compiledTrustProfile());
}
