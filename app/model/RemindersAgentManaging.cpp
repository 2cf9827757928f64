/*
 * Maps a raw status number to a case and a case to its display text, without state or failure:
 * unexpected input ends as unknown.
 */
#include "app/model/RemindersAgentManaging.h"

namespace quorvel::app {

RemindersAgentRegistrationStatus remindersAgentRegistrationStatus(std::int64_t statusNumber)
{
    // The cast relies on the enum's order, so 3 becomes notFound, while -1 or 7 would match no
    // case and must be caught first.
    if (statusNumber < 0 || statusNumber > 3) {
        return RemindersAgentRegistrationStatus::unknown;
    }
    return static_cast<RemindersAgentRegistrationStatus>(statusNumber);
}

QString displayText(RemindersAgentRegistrationStatus status)
{
    switch (status) {
    case RemindersAgentRegistrationStatus::notRegistered:
        return QStringLiteral("Not registered");
    case RemindersAgentRegistrationStatus::enabled:
        return QStringLiteral("Enabled");
    case RemindersAgentRegistrationStatus::requiresApproval:
        return QStringLiteral("Requires approval");
    case RemindersAgentRegistrationStatus::notFound:
        return QStringLiteral("Registration record not found");
    case RemindersAgentRegistrationStatus::unknown:
        break;
    }
    return QStringLiteral("Unknown");
}

} // namespace quorvel::app
