#include "platform/eventstore/AccessPrompter.h"

namespace quorvel::eventstore {

void GrantingPrompter::prompt(EntityType, Completion completion)
{
    completion(AuthorizationStatus::FullAccess);
}

} // namespace quorvel::eventstore
